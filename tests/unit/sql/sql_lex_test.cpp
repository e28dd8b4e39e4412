// The lexer: token streams, values, texts and the diagnostics it writes to the trace log.
#include <cmath>

#include "sql_support.h"

namespace {

using sqltest::kind_text;
using sqltest::TraceLog;

// Turns one token code into text using the value yylex left in yylval: s for names and strings, l
// for integers, d for floats. A code below 256 is the character itself; any other code is named by
// kind_text.
std::string token_text(int code) {
    char text[96];
    switch (code) {
        case SNAME:
            return std::string("SNAME(") + yylval.s + ")";
        case SSTRING:
            return std::string("SSTRING(") + yylval.s + ")";
        case SNUM:
            return "SNUM(" + std::to_string(yylval.l) + ")";
        case SFLOAT:
            // %g keeps six significant digits, which is why 18446744073709551617 shows as
            // 1.84467e+19 in the rows.
            std::snprintf(text, sizeof text, "SFLOAT(%g)", yylval.d);
            return text;
        default:
            if (code > 0 && code < 256) return std::string(1, static_cast<char>(code));
            return kind_text(code);
    }
}

// Scans the whole text and renders its tokens, separated by blanks.  The text buffer is
// exactly capacity + 1 bytes of heap, so that the sanitizer sees any write past it.
std::string scan(const std::string &text, int capacity = -1) {
    // Twice the text length plus two, the size DiagnosticCase calls the one the SQL client gives.
    if (capacity < 0) capacity = 2 * static_cast<int>(text.size()) + 2;
    std::vector<char> buffer(static_cast<size_t>(capacity) + 1);
    lex_classes();
    lex_init(text.c_str(), buffer.data(), capacity);
    std::string out;
    // The guard ends the scan after 1000 tokens, so a lexer that never returns 0 fails the
    // comparison instead of hanging the test.
    for (int code, guard = 0; (code = yylex()) != 0 && guard < 1000; ++guard) {
        if (!out.empty()) out += ' ';
        out += token_text(code);
    }
    return out;
}

struct TokenCase {
    const char *input;
    const char *tokens;
};
void PrintTo(const TokenCase &c, std::ostream *os) {
    *os << sqltest::case_name(c.input);
}

class TokenStream : public testing::TestWithParam<TokenCase> {};

TEST_P(TokenStream, ScansToTheExpectedTokens) {
    // Each row is scanned on its own buffer; lex_init resets the lexer, so no state carries over
    // between rows.
    EXPECT_EQ(scan(GetParam().input), GetParam().tokens) << "input: " << GetParam().input;
}

// A bare '=' is the character token while '==' is SEQ. Keywords match in any case. A 64-bit
// all-ones hex constant comes back as -1 through the signed yylval.l. An exponent is not read
// ("1.5e3" is a float and a name). '%', '\r' and bytes from 0x80 outside quotes are dropped, while
// inside quotes they are kept.
INSTANTIATE_TEST_SUITE_P(
    SqlLexer, TokenStream,
    testing::Values(
        TokenCase{"select * from T where a<>1;",
                  "SSELECT * SFROM SNAME(T) SWHERE SNAME(a) SNE SNUM(1) ;"},
        TokenCase{"a != 1", "SNAME(a) SNE SNUM(1)"}, TokenCase{"a==1", "SNAME(a) SEQ SNUM(1)"},
        TokenCase{"a=1", "SNAME(a) = SNUM(1)"},
        TokenCase{"a<b>c<=d>=e", "SNAME(a) SLT SNAME(b) SGT SNAME(c) SLE SNAME(d) SGE SNAME(e)"},
        TokenCase{"a&&b||c AND d or e",
                  "SNAME(a) SAND SNAME(b) SOR SNAME(c) SAND SNAME(d) SOR SNAME(e)"},
        // '<' or '>' before a character that makes no two-character operator with it is
        // still the comparison token (SLT, SGT), never the bare character: the operator
        // table decides.  The grammar refuses "a<&b" and "a>>b" in either form, so no
        // statement means something else for it.
        TokenCase{"a<&b", "SNAME(a) SLT & SNAME(b)"},
        TokenCase{"a>>b", "SNAME(a) SGT SGT SNAME(b)"}, TokenCase{"! | & ~", "! | & ~"},
        TokenCase{"(),.*+-/;", "( ) , . * + - / ;"},
        TokenCase{"select Select SELECT sElEcT", "SSELECT SSELECT SSELECT SSELECT"},
        TokenCase{"create drop view table as from where delete insert into values update set",
                  "SCREATE SDROP SVIEW STABLE SAS SFROM SWHERE SDELETE SINSERT SINTO SVALUES "
                  "SUPDATE SSET"},
        TokenCase{"begin commit rollback order by asc desc primary key union all like not escape",
                  "SBEGIN SCOMMIT SROLLBACK SORDER SBY SASC SDESC SPRIMARY SKEY SUNION SALL "
                  "SLIKE SNOT SESCAPE"},
        TokenCase{"0x1f 0X1F 31", "SNUM(31) SNUM(31) SNUM(31)"},
        TokenCase{"0xffffffffffffffff", "SNUM(-1)"},
        // Beyond 64 bits a constant is the float it is nearest, never a wrapped integer.
        TokenCase{"18446744073709551617", "SFLOAT(1.84467e+19)"},
        TokenCase{"18446744073709551615 99999999999999999999.5", "SNUM(-1) SFLOAT(1e+20)"},
        TokenCase{"3.25 .5 5.", "SFLOAT(3.25) SFLOAT(0.5) SFLOAT(5)"},
        TokenCase{"1.5e3", "SFLOAT(1.5) SNAME(e3)"}, TokenCase{"1.5.3", "SFLOAT(1.5) SFLOAT(0.3)"},
        TokenCase{"t.a", "SNAME(t) . SNAME(a)"}, TokenCase{"12abc;", "SNUM(12) ;"},
        TokenCase{"12AB x", "SNUM(12) SNAME(x)"}, TokenCase{"'it''s'", "SSTRING(it's)"},
        TokenCase{"''", "SSTRING()"}, TokenCase{"'x'y", "SSTRING(x) SNAME(Y)"},
        TokenCase{"'abc'x", "SSTRING(abc) SNAME(X)"}, TokenCase{"'p%' ;", "SSTRING(p%) ;"},
        TokenCase{"'abc", "SSTRING(ab)"}, TokenCase{"'\x80\xff'", "SSTRING(\x80\xff)"},
        TokenCase{"a % b", "SNAME(a) SNAME(b)"}, TokenCase{"a\r\nb", "SNAME(a) SNAME(b)"},
        TokenCase{"a \x80 b", "SNAME(a) SNAME(b)"}, TokenCase{"_abc a_b", "SNAME(abc) SNAME(a_b)"},
        TokenCase{"MyTable", "SNAME(MyTable)"}, TokenCase{" \t\n", ""}, TokenCase{"", ""}),
    sqltest::CaseName{});

// A keyword's yylval.s is its text as typed, not the canonical spelling. The buffer holds 64 bytes
// while the lexer is told 32, so it cannot write past the array.
TEST(SqlLexer, KeywordValueIsItsTextInTheInputCase) {
    zt_pool_init(0);
    char buffer[64];
    lex_classes();
    lex_init("Select", buffer, 32);
    ASSERT_EQ(yylex(), SSELECT);
    EXPECT_STREQ(yylval.s, "Select");
}

// Operator tokens put their own code in yylval.i, both the two-character ones and single
// characters such as '=' and '('.
TEST(SqlLexer, OperatorValueIsItsTokenCode) {
    const struct {
        const char *input;
        int code;
        int value;
    } cases[] = {
        {"<>", SNE, SNE}, {"&&", SAND, SAND}, {"=", '=', '='}, {"<", SLT, SLT}, {"(", '(', '('}};
    for (const auto &c : cases) {
        char buffer[16];
        lex_classes();
        lex_init(c.input, buffer, 8);
        EXPECT_EQ(yylex(), c.code) << c.input;
        EXPECT_EQ(yylval.i, c.value) << c.input;
    }
}

// After the end the lexer keeps returning 0, so a parser asking again past the end sees no stray
// token.
TEST(SqlLexer, KeepsReturningEndOfInput) {
    char buffer[16];
    lex_classes();
    lex_init("a", buffer, 4);
    EXPECT_EQ(yylex(), SNAME);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(yylex(), 0);
}

// Token texts are copied one after another into the buffer, so earlier pointers stay valid while
// later tokens are read. 42 is twice the 20-character input plus two.
TEST(SqlLexer, TokenTextsStayValidWhileLaterTokensAreRead) {
    char buffer[64];
    lex_classes();
    lex_init("alpha 'be''ta' gamma", buffer, 42);
    ASSERT_EQ(yylex(), SNAME);
    const char *first = yylval.s;
    ASSERT_EQ(yylex(), SSTRING);
    const char *second = yylval.s;
    ASSERT_EQ(yylex(), SNAME);
    EXPECT_STREQ(first, "alpha");
    EXPECT_STREQ(second, "be'ta");
    EXPECT_STREQ(yylval.s, "gamma");
}

// sql_keyword returns the token code or 0. Prefixes, extensions, the empty string and node-kind
// words such as "node" or "statement" all give 0.
TEST(SqlKeywords, EveryKeywordIsFoundInAnyCaseAndNothingElse) {
    const struct {
        const char *text;
        int code;
    } cases[] = {
        {"create", SCREATE},
        {"DROP", SDROP},
        {"View", SVIEW},
        {"table", STABLE},
        {"as", SAS},
        {"select", SSELECT},
        {"from", SFROM},
        {"where", SWHERE},
        {"delete", SDELETE},
        {"insert", SINSERT},
        {"into", SINTO},
        {"values", SVALUES},
        {"update", SUPDATE},
        {"set", SSET},
        {"and", SAND},
        {"or", SOR},
        {"begin", SBEGIN},
        {"commit", SCOMMIT},
        {"rollback", SROLLBACK},
        {"order", SORDER},
        {"by", SBY},
        {"asc", SASC},
        {"desc", SDESC},
        {"primary", SPRIMARY},
        {"key", SKEY},
        {"union", SUNION},
        {"all", SALL},
        {"like", SLIKE},
        {"not", SNOT},
        {"escape", SESCAPE},
        {"selec", 0},
        {"selects", 0},
        {"", 0},
        {"node", 0},
        {"statement", 0},
        {"select_", 0},
    };
    for (const auto &c : cases) EXPECT_EQ(sql_keyword(c.text), c.code) << c.text;
    // Only the first 32 characters are compared, so a long identifier is never a keyword.
    EXPECT_EQ(sql_keyword(std::string(40, 'a').c_str()), 0);
}

// The class masks are compared whole, so a flag added to or dropped from any of these characters
// fails here. '\r' and '%' have class 0, the characters the lexer reports as unknown.
TEST(SqlCharClasses, DigitsLettersAndOperatorsCarryTheirFlags) {
    lex_classes();
    EXPECT_EQ(char_class['0'], 0xe08);
    EXPECT_EQ(char_class['9'], 0xe08);
    EXPECT_EQ(char_class['g'], 0x204);
    EXPECT_EQ(char_class['A'], 0xa04);
    EXPECT_EQ(char_class['f'], 0xa04);
    EXPECT_EQ(char_class['X'], 0xe04);
    EXPECT_EQ(char_class['x'], 0xe04);
    EXPECT_EQ(char_class['_'], 0x200);
    EXPECT_EQ(char_class['<'], LEX_OPER | LEX_OP2);
    EXPECT_EQ(char_class['~'], LEX_OPER);
    EXPECT_EQ(char_class[' '], LEX_BLANK);
    EXPECT_EQ(char_class['\t'], LEX_BLANK);
    EXPECT_EQ(char_class['\n'], LEX_BLANK);
    EXPECT_EQ(char_class['\r'], 0);
    EXPECT_EQ(char_class['\''], LEX_QUOTE);
    EXPECT_EQ(char_class['%'], 0);
    lex_classes();  // idempotent
    EXPECT_EQ(char_class['0'], 0xe08);
}

// One lexer diagnostic: the input, the buffer capacity to scan with, the tokens still produced,
// and the trace line with how often it must appear.
struct DiagnosticCase {
    const char *input;
    int capacity;        // -1: the size the SQL client gives
    const char *tokens;  // what is still scanned
    const char *line;    // the trace line expected
    int times;           // how often; 0: at least once
};
void PrintTo(const DiagnosticCase &c, std::ostream *os) {
    *os << sqltest::case_name(c.input);
}

class Diagnostics : public testing::TestWithParam<DiagnosticCase> {};

// Scanning continues past each diagnostic, so the token list and the trace line are both checked
// for the same run.
TEST_P(Diagnostics, AreTracedAtLevelAAndScanningGoesOn) {
    const DiagnosticCase &c = GetParam();
    TraceLog log("A");
    EXPECT_EQ(scan(c.input, c.capacity), c.tokens) << c.input;
    int seen = log.count(c.line);
    if (c.times == 0) {
        EXPECT_GT(seen, 0) << log.text();
    } else {
        EXPECT_EQ(seen, c.times) << log.text();
    }
}

// "0x1fg" keeps 31 and reports the trailing 'g', so a bad suffix never changes the number already
// read. A leading '_' is reported and dropped, leaving "abc".
INSTANTIATE_TEST_SUITE_P(
    SqlLexer, Diagnostics,
    testing::Values(
        DiagnosticCase{"12abc;", -1, "SNUM(12) ;", "lex:bad constant abc\n", 1},
        DiagnosticCase{"12AB x", -1, "SNUM(12) SNAME(x)", "lex:bad constant AB\n", 1},
        DiagnosticCase{"0x1fg", -1, "SNUM(31)", "lex:bad constant g\n", 1},
        DiagnosticCase{"a % b", -1, "SNAME(a) SNAME(b)", "lex:Unknown character %\n", 1},
        DiagnosticCase{"a\rb", -1, "SNAME(a) SNAME(b)", "lex:Unknown character \r\n", 1},
        DiagnosticCase{"_abc", -1, "SNAME(abc)", "lex:Unknown character _\n", 1},
        DiagnosticCase{"\x80", -1, "", "lex:Unknown character \x80\n", 1},
        // A buffer smaller than the client gives cuts token texts short, never more.
        DiagnosticCase{"select", 4, "SNAME(se)", "lex:text_buffer overflow\n", 0},
        DiagnosticCase{"1", 0, "SNUM(1)", "lex:text_buffer underflow\n", 0}),
    sqltest::CaseName{});

// Every capacity from 0 to the client's size is tried. The numeric values must survive each one,
// even when token texts are cut or the buffer underflows.
TEST(SqlLexer, SmallTextBuffersCutTextsButNeverValuesOrBounds) {
    const std::string input = "12abc 0x1f 3.25 .5 'it''s' a<>b 'x'y _q % 7";
    for (int capacity = 0; capacity <= 2 * static_cast<int>(input.size()) + 2; ++capacity) {
        std::string tokens = scan(input, capacity);
        std::string numbers;
        // Collects the SNUM entries before the SFLOAT ones, so the expected string is grouped by
        // kind, not by position in the input.
        for (const char *kind : {"SNUM(", "SFLOAT("}) {
            for (size_t at = tokens.find(kind); at != std::string::npos;
                 at = tokens.find(kind, at + 1)) {
                numbers += tokens.substr(at, tokens.find(')', at) - at + 1) + " ";
            }
        }
        EXPECT_EQ(numbers, "SNUM(12) SNUM(31) SNUM(7) SFLOAT(3.25) SFLOAT(0.5) ") << capacity;
    }
}

// A statement using names, a string, a float and two-character operators must scan with no "lex:"
// line at level A.
TEST(SqlLexer, CleanInputWritesNoDiagnostics) {
    TraceLog log("A");
    EXPECT_EQ(scan("select a, 'x' from t where b >= 2.5;"),
              "SSELECT SNAME(a) , SSTRING(x) SFROM SNAME(t) SWHERE SNAME(b) SGE SFLOAT(2.5) ;");
    EXPECT_EQ(log.count("lex:"), 0);
}

}  // namespace
