// The SQL lexer: splits one statement list into tokens for the parser.  It never stops on
// bad input: unknown characters are skipped and malformed constants cut short, each such
// event going to the trace log at level A through error().
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "sql/sql.h"

int char_class[128];

namespace sqlfe {
namespace {

constexpr int kPushbackMax = 256;

// The scanner of the one statement list being parsed.
struct LexState {
    const char *src = "";  // next unread source character; stays on the final NUL
    int pushback[kPushbackMax] = {};
    int npush = 0;
    char *buf = nullptr;    // text buffer: start
    char *end = nullptr;    // start + capacity; one spare byte lies beyond it
    char *wpos = nullptr;   // where the next character is recorded
    char *token = nullptr;  // start of the current token's text
    const char *text = "";  // the whole source
    int pos = 0;            // source characters consumed, less those pushed back
    int begin = 0;          // where the token being read began
    sql_span token_read{0, 0};
    sql_span token_before{0, 0};
    std::vector<sql_span> statements;
};

LexState lx;
char empty_buffer[1];  // stands in when a caller gives no buffer at all

// Class and flags of a character; bytes above 0x7f have none.
int class_of(int c) {
    return (c >= 0 && c < 128) ? char_class[c] : 0;
}
int class_only(int c) {
    return class_of(c) & 0xff;
}

// The write position never leaves [buf, end]; *end is the spare byte.
void advance_write() {
    if (lx.wpos < lx.end) ++lx.wpos;
}

int lex_input() {
    int c;
    if (lx.npush > 0) {
        c = lx.pushback[--lx.npush];
    } else {
        c = static_cast<unsigned char>(*lx.src);
        if (c != 0) ++lx.src;
    }
    if (c != 0) ++lx.pos;
    if (lx.wpos < lx.end) {
        *lx.wpos++ = static_cast<char>(c);
        *lx.wpos = '\0';
    } else {
        error("lex:text_buffer overflow\n");
    }
    return c;
}

// Takes the last recorded character off the text buffer.
void drop_last_recorded() {
    if (lx.wpos > lx.buf) {
        *--lx.wpos = '\0';
    } else {
        error("lex:text_buffer underflow\n");
    }
}

void lex_unput(int c) {
    if (c != 0) --lx.pos;
    if (lx.npush < kPushbackMax) {
        lx.pushback[lx.npush++] = c;
    } else {
        error("lex:pushback overflow\n");
    }
    drop_last_recorded();
}

int lex_operator2(int c, int c2) {
    if (c2 == '=') {
        switch (c) {
            case '<':
                return SLE;
            case '>':
                return SGE;
            case '=':
                return SEQ;
            case '!':
                return SNE;
            default:
                break;
        }
    } else if (c2 == '>' && c == '<') {
        return SNE;
    } else if (c2 == '&' && c == '&') {
        return SAND;
    } else if (c2 == '|' && c == '|') {
        return SOR;
    }
    lex_unput(c2);
    if (c == '<') return SLT;
    if (c == '>') return SGT;
    return c;
}

int lex_string() {
    qor::Trace tr(M_SQL, "lex_string");
    int c;
    for (;;) {
        c = lex_input();
        if (c == 0) break;
        if (c != '\'') continue;
        c = lex_input();
        if (c != '\'') break;
        drop_last_recorded();  // a doubled quote stands for one quote
    }
    // The character after the closing quote is read again, upper-cased.
    lex_unput((c >= 'a' && c <= 'z') ? c - 'a' + 'A' : c);
    // The closing quote gives way to the terminator.  In a full buffer neither quote may
    // have been recorded: nothing of an earlier token is touched then, and the value
    // points at the terminator at the buffer's end.
    if (lx.wpos > lx.token) lx.wpos[-1] = '\0';
    yylval.s = lx.token < lx.end ? lx.token + 1 : lx.end;
    return tr.ret(static_cast<int>(SSTRING));
}

int hex_digit(int c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return c - 'A' + 10;
}

// A decimal constant ran into a '.': the digits after it are the fraction.
int read_fraction(double whole) {
    qor::Trace tr(M_SQL, "read_fraction");
    double d = whole;
    double div = 10.0;
    int c;
    while (class_only(c = lex_input()) == LEX_DIGIT) {
        d += (c - '0') / div;
        div *= 10.0;
    }
    lex_unput(c);
    yylval.d = d;
    return tr.ret(static_cast<int>(SFLOAT));
}

// A constant followed straight by identifier characters: they are consumed and reported.
void skip_bad_constant() {
    qor::Trace tr(M_SQL, "skip_bad_constant");
    advance_write();  // keeps the constant's text terminated
    const char *trailing = lx.wpos;
    int c;
    while (class_of(c = lex_input()) & LEX_IDENT) {
    }
    lex_unput(c);
    error("lex:bad constant %s\n", trailing);
    tr.ret();
}

}  // namespace
}  // namespace sqlfe

bool sqlfe::number_unsigned = false;

using namespace sqlfe;

void lex_classes() {
    qor::Trace tr(M_SQL, "lex_classes");
    std::memset(char_class, 0, sizeof char_class);
    auto mark = [](const char *chars, int bits, bool both_cases) {
        for (const char *p = chars; *p; ++p) {
            char_class[static_cast<unsigned char>(*p)] |= bits;
            if (both_cases) char_class[*p - 'A' + 'a'] |= bits;
        }
    };
    mark("=-()<>!|&~;,.*+/", LEX_OPER, false);
    mark("<>=!|&", LEX_OP2, false);
    mark("0123456789", LEX_DIGIT | LEX_IDENT | LEX_DEC | LEX_HEX, false);
    mark("ABCDEFGHIJKLMNOPQRSTUVWXYZ", LEX_ALPHA | LEX_IDENT, true);
    mark("XABCDEF", LEX_HEX, true);
    mark("X", LEX_DEC, true);
    mark(" \t\n", LEX_BLANK, false);
    mark("'", LEX_QUOTE, false);
    mark("_", LEX_IDENT, false);
    tr.ret();
}

void lex_init(const char *text, char *buffer, int capacity) {
    qor::Trace tr(M_SQL, "lex_init");
    std::vector<sql_span> statements = std::move(lx.statements);  // its room is kept
    statements.clear();
    lx = LexState{};
    lx.statements = std::move(statements);
    lx.src = text ? text : "";
    lx.text = lx.src;
    if (buffer == nullptr || capacity < 0) {
        buffer = empty_buffer;
        capacity = 0;
    }
    lx.buf = buffer;
    lx.end = buffer + capacity;
    lx.wpos = buffer;
    lx.token = buffer;
    buffer[0] = '\0';
    buffer[capacity] = '\0';
    tr.ret();
}

namespace {
int next_token() {
    qor::Trace tr(M_SQL, "yylex");
    if (lx.buf == nullptr) lex_init(nullptr, nullptr, 0);
    advance_write();  // the previous token's terminator survives
    lx.token = lx.wpos;
    for (;;) {
        lx.begin = lx.pos;
        int c = lex_input();
        if (c == 0) return tr.ret(0);
        int cls = class_of(c);
        if ((cls & LEX_OP2) && (cls & 0xff) == LEX_OPER) {
            yylval.i = lex_operator2(c, lex_input());
            return tr.ret(yylval.i);
        }
        switch (cls & 0xff) {
            case LEX_BLANK:
                break;
            case LEX_QUOTE:
                return tr.ret(lex_string());
            case LEX_OPER:
                if (c == '.') {
                    int c2 = lex_input();
                    lex_unput(c2);
                    if (class_only(c2) == LEX_DIGIT) {  // a constant such as .5
                        lex_unput(c);
                        return tr.ret(read_token(LEX_DEC));
                    }
                }
                yylval.i = c;
                return tr.ret(c);
            case LEX_ALPHA:
                return tr.ret(read_token(LEX_IDENT));
            case LEX_DIGIT:
                lex_unput(c);
                return tr.ret(read_token(LEX_DEC));
            default:
                error("lex:Unknown character %c\n", c);
                break;
        }
        lx.wpos = lx.token;  // skipped characters take no room
        *lx.wpos = '\0';
    }
}
}  // namespace

int yylex() {
    const int token = next_token();
    lx.token_before = lx.token_read;
    lx.token_read = {lx.begin, lx.pos};
    return token;
}

const std::vector<sql_span> &sql::statement_spans() {
    return lx.statements;
}

sql_span sql::last_token() {
    return lx.token_read;
}

// Only what is said about a list is lost when there is no memory for it: the parse
// itself goes on.
void sqlfe::note_statement(bool lookahead) {
    // A statement begins where the one before it ended, after the blanks between them.
    int begin = lx.statements.empty() ? 0 : lx.statements.back().end;
    while (std::strchr(" \t\n\r", lx.text[begin]) != nullptr && lx.text[begin] != '\0') ++begin;
    const int end = (lookahead ? lx.token_before : lx.token_read).end;
    try {
        lx.statements.push_back({begin, end});
    } catch (const std::bad_alloc &) {
    }
}

int read_token(int mode) {
    qor::Trace tr(M_SQL, "read_token");
    uint64_t value = 0;
    double approx = 0;    // the same constant, kept when it passes 64 bits
    bool beyond = false;  // it did
    int c;
    while (class_of(c = lex_input()) & mode) {
        if (mode == LEX_IDENT) continue;
        const unsigned base = mode == LEX_DEC ? 10 : 16;
        if (c == 'X' || c == 'x') {
            mode = LEX_HEX;
            continue;
        }
        const auto digit = static_cast<uint64_t>(mode == LEX_DEC ? c - '0' : hex_digit(c));
        approx = approx * base + static_cast<double>(digit);
        beyond = beyond || __builtin_mul_overflow(value, base, &value) ||
                 __builtin_add_overflow(value, digit, &value);
    }
    if (mode == LEX_DEC && c == '.') return read_fraction(beyond ? approx : double(value));
    lex_unput(c);
    if (mode != LEX_IDENT && (class_of(c) & LEX_IDENT)) skip_bad_constant();
    if (mode != LEX_IDENT) {
        // A constant no 64-bit integer holds is a number all the same, never a wrapped
        // one: it becomes the nearest float, which no integer column takes.
        if (beyond) {
            yylval.d = approx;
            return SFLOAT;
        }
        sqlfe::number_unsigned = value > static_cast<uint64_t>(INT64_MAX);
        yylval.l = static_cast<int64_t>(value);
        return SNUM;
    }
    yylval.s = lx.token;
    int code = sql_keyword(lx.token);
    return code != 0 ? code : static_cast<int>(SNAME);
}

namespace sqlfe {
namespace {
struct Keyword {
    const char *text;
    int code;
};
constexpr Keyword kKeywords[] = {
    {"CREATE", SCREATE}, {"DROP", SDROP},     {"VIEW", SVIEW},         {"TABLE", STABLE},
    {"AS", SAS},         {"SELECT", SSELECT}, {"FROM", SFROM},         {"WHERE", SWHERE},
    {"DELETE", SDELETE}, {"INSERT", SINSERT}, {"INTO", SINTO},         {"VALUES", SVALUES},
    {"UPDATE", SUPDATE}, {"SET", SSET},       {"AND", SAND},           {"OR", SOR},
    {"BEGIN", SBEGIN},   {"COMMIT", SCOMMIT}, {"ROLLBACK", SROLLBACK}, {"ORDER", SORDER},
    {"BY", SBY},         {"ASC", SASC},       {"DESC", SDESC},         {"PRIMARY", SPRIMARY},
    {"KEY", SKEY},       {"UNION", SUNION},   {"ALL", SALL},           {"LIKE", SLIKE},
    {"NOT", SNOT},       {"ESCAPE", SESCAPE},
};
constexpr int kKeywordMax = 32;  // longer identifiers are compared on their start only
}  // namespace
}  // namespace sqlfe

int sql_keyword(const char *text) {
    qor::Trace tr(M_SQL, "sql_keyword");
    if (text == nullptr) return tr.ret(0);
    char upper[kKeywordMax + 1];
    int n = 0;
    for (; n < kKeywordMax && text[n] != '\0'; ++n) {
        char c = text[n];
        upper[n] = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    }
    upper[n] = '\0';
    for (const Keyword &k : kKeywords) {
        if (std::strcmp(upper, k.text) == 0) return tr.ret(k.code);
    }
    return tr.ret(0);
}

void yyerror(const char *message) {
    qor::Trace tr(M_SQL, "yyerror");
    QOR_NOTE(tr, qor::LV_A, "db_lex-1:yacc:[%s] yytext=[%s]\n", message ? message : "",
             lx.token ? lx.token : "");
    tr.ret();
}

void error(const char *format, ...) {
    qor::Trace tr(M_SQL, "error");
    if (dbg_fp != nullptr && format != nullptr) {
        char text[1024];
        va_list ap;
        va_start(ap, format);
        std::vsnprintf(text, sizeof text, format, ap);
        va_end(ap);
        QOR_NOTE(tr, qor::LV_A, "%s", text);
    }
    tr.ret();
}
