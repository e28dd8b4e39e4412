// The SQL front end: the lexer, the grammar (an LALR(1) parser), the parse tree with its
// constructors, search, release and sideways printer, and the tree stream that writes a
// parse tree to a file descriptor and reads it back.
//
// One statement list is scanned and parsed at a time: the lexer state, the parser's
// globals (yylval, sql_parse_root), the "passed" flag of the tree search and the printer's
// line slots are process-wide.  Parse trees and the lexer's text buffer live in memory
// pool 0 and are discarded as a whole when the pool is reset.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "dbclient/rdb.h"
#include "runtime/qor.h"

// ---------------------------------------------------------------------------------
// Token codes, shared by the lexer, the grammar and the parse tree.  Character tokens are
// their own character code; the named codes run consecutively from 258.  Several of them
// only serve the tree as node kinds and leaf value types.
enum : int {
    TLEAF = 258,  // node kind of every leaf
    VITEM,        // leaf value types ...
    VITEM_ALLOC,
    VSTRING,
    VSTRING_ALLOC,
    VBIN,
    VINT,
    VUINT,
    VLONG,
    VULONG,
    VFLOAT,
    VBOOL,  // 269
    SNAME,  // 270
    SSTRING,
    SNUM,
    SFLOAT,
    SOR,  // 274
    SAND,
    SLT,
    SGT,
    SLE,
    SGE,
    SEQ,
    SNE,  // 281
    STR_EQ,
    STR_NE,
    STR_GT,
    STR_LT,
    STR_GE,
    STR_LE,   // 287
    SCREATE,  // 288
    SDROP,
    STABLE,
    SVIEW,
    SAS,
    SSELECT,
    SFROM,
    SWHERE,
    SDELETE,
    SINSERT,
    SINTO,
    SVALUES,
    SUPDATE,
    SSET,
    SNODE,  // 302
    SDROP_TABLE,
    SDROP_VIEW,
    SCREATE_TABLE,
    SCREATE_VIEW,
    SSTATEMENT,  // 307
    SBEGIN,
    SCOMMIT,
    SROLLBACK,
    SORDER,
    SBY,
    SASC,
    SDESC,
    SPRIMARY,
    SKEY,
    SUNION,
    SALL,
    SLIKE,
    SNOT,
    SNOTLIKE,
    SESCAPE,  // 322
};
static_assert(VBOOL == 269 && SNAME == 270 && STR_LE == 287 && SNODE == 302 && SSTATEMENT == 307 &&
              SESCAPE == 322);

struct sql_node;

// The semantic value of a token or grammar symbol (8 bytes).
union YYSTYPE {
    int i;           // character tokens, comparison codes, relop
    char *s;         // SNAME, keywords, SSTRING: text in the lexer's text buffer
    int64_t l;       // SNUM
    double d;        // SFLOAT
    sql_node *node;  // grammar symbols that build the tree
};
static_assert(sizeof(YYSTYPE) == 8);
#define YYSTYPE_IS_DECLARED 1
#define YYSTYPE_IS_TRIVIAL 1

// ---------------------------------------------------------------------------------
// Lexer.

// Where a token or a statement lies in the text being parsed: byte offsets [begin, end).
struct sql_span {
    int begin;
    int end;
};

// Character classes (low byte) and flags of char_class.
constexpr int LEX_BLANK = 1;
constexpr int LEX_OPER = 2;
constexpr int LEX_ALPHA = 4;
constexpr int LEX_DIGIT = 8;
constexpr int LEX_QUOTE = 16;
constexpr int LEX_OP2 = 0x100;    // may begin a two-character operator
constexpr int LEX_IDENT = 0x200;  // continues an identifier
constexpr int LEX_DEC = 0x400;    // continues a decimal constant
constexpr int LEX_HEX = 0x800;    // continues a hexadecimal constant

// One word per 7-bit character code; bytes of 0x80 and above have no class.
extern int char_class[128];
extern YYSTYPE yylval;

void lex_classes();
// Makes `text` (NUL-terminated) the source and `buffer` the text buffer that keeps every
// token's text.  The buffer must hold capacity + 1 bytes: the byte after its end takes
// the terminator of a full buffer.  Twice the text's length plus 2 is always enough.
void lex_init(const char *text, char *buffer, int capacity);
int yylex();
int read_token(int mode);
int sql_keyword(const char *text);
void yyerror(const char *message);
// A lexer diagnostic: the formatted text at trace level A.
void error(const char *format, ...) QOR_PRINTF(1, 2);

// ---------------------------------------------------------------------------------
// Grammar.

// 0: a statement list was recognised and sql_parse_root holds its tree; 1: the parse was
// abandoned (syntax error, nothing that can begin a statement, no memory for a node);
// 2: the parser stack outgrew its 10000 entries.
int yyparse();
extern sql_node *sql_parse_root;
namespace sql {
// The statements of the list last parsed (or being parsed), in order, each from its first
// token to its ';'.
const std::vector<sql_span> &statement_spans();
// The last token the lexer read: where a parse that was abandoned stopped.  Empty
// (begin == end) at the end of the text.
sql_span last_token();
}  // namespace sql
namespace sqlfe {
// Called by the grammar for every statement it recognises, as it takes the statement's
// ';': the token read last, unless the parser has read one more to decide (`lookahead`).
void note_statement(bool lookahead);
// Set when the last parse was abandoned because pool 0 had no room for a node: the text
// may be valid, so its caller reports "no memory", not "parse error".
extern bool parse_out_of_memory;
// Set by the lexer for each integer constant: true when it is above the signed 64-bit
// range (and within the unsigned one).
extern bool number_unsigned;
}  // namespace sqlfe

// ---------------------------------------------------------------------------------
// Parse tree.  A leaf has kind TLEAF and a typed value; an inner node has a kind (a token
// or character code) and two children, either of which may be null.

constexpr int SQL_ITEM_SIZE = 180;       // an item record (the column description)
constexpr int SQL_ITEM_NAME_SIZE = 128;  // its first field: the item's name

// The value of a leaf, by vtype.
union sql_value {
    int32_t bin;          // VBIN, VBOOL
    int64_t lng;          // VLONG, VULONG
    float flt;            // VFLOAT
    char *text;           // VSTRING, VSTRING_ALLOC: NUL-terminated
    unsigned char *item;  // VITEM, VITEM_ALLOC: an SQL_ITEM_SIZE-byte item record
};
static_assert(sizeof(sql_value) == 8);

struct sql_node {
    int32_t kind;
    int32_t zero;  // always 0
    union {
        struct {  // inner node
            sql_node *left;
            sql_node *right;
        };
        struct {  // leaf
            int32_t vtype;
            int32_t len;  // VSTRING, VSTRING_ALLOC: length of the text + 1; else 0
            sql_value value;
        };
    };
};
static_assert(sizeof(sql_node) == 24);

sql_node *sql_sname(const char *text);  // the text is not copied
sql_node *sql_bin(int32_t value);
sql_node *sql_long(int64_t value);
// The constant the lexer read last: VULONG when it passed the signed 64-bit range
// (`value` is then its bits).
sql_node *sql_number(int64_t value);
sql_node *sql_float(double value);  // kept in single precision
sql_node *sql_tree(sql_node *left, int kind, sql_node *right);
sql_node *sql_minus(sql_node *leaf);  // negates a number leaf in place

// Pre-order search: the first node of `kind` after `after` (from the start when null).
sql_node *sql_getnode(sql_node *tree, sql_node *after, int kind);
sql_node *sql_findnode(sql_node *node, sql_node *after, int kind);

int sql_free1(sql_node *node);  // releases what the node owns, not the node
void sql_free(sql_node *node);

// Sideways printer on standard output, one column of 12 characters per depth.  It keeps
// SQL_PRINT_SLOTS depths of SQL_PRINT_TEXT-byte labels: longer labels are cut to 127
// characters, and below the last depth a subtree is replaced by "..." after its root.
constexpr int SQL_PRINT_SLOTS = 20;
constexpr int SQL_PRINT_TEXT = 128;
void sql_print_tree(sql_node *tree);
void sql_print_node(sql_node *node, int depth);
void sql_print_line(int depth);

// ---------------------------------------------------------------------------------
// Shapes of the statement trees, named, for those who translate them.  Besides the token
// kinds the grammar builds three node kinds of its own: a table of FROM (and a column's
// type), a column definition of CREATE TABLE, and a column of ORDER BY.
namespace sql {
constexpr int N_TABLE = 'T';    // left: name leaf; right: alias leaf or null
constexpr int N_TYPE = 'T';     // left: type name leaf; right: length leaf or null
constexpr int N_ELEMENT = 'E';  // left: name leaf; right: N_TYPE node
constexpr int N_ORDER = 'O';    // left: column ('.'); right: SASC or SDESC leaf

bool is_leaf(const sql_node *n);
// The text of a string leaf; empty for any other node.
std::string leaf_text(const sql_node *n);
// The members of a left-leaning SNODE chain, in order (a single node is a chain of one).
// The spine is walked without recursion: a list is as long as its text allows.
void chain_members(const sql_node *chain, std::vector<const sql_node *> *out);

struct SelectParts {
    const sql_node *columns = nullptr;  // chain of SAS nodes; null: every column ('*')
    const sql_node *tables = nullptr;   // chain of N_TABLE nodes
    const sql_node *where = nullptr;    // the condition, or null
    const sql_node *order = nullptr;    // chain of N_ORDER nodes, or null
};
// False when `sel` is not a SELECT with a FROM.
bool select_parts(const sql_node *sel, SelectParts *out);

struct TableRef {
    std::string name;
    std::string alias;  // empty: none
};
bool table_ref(const sql_node *t, TableRef *out);

struct ColumnDef {
    std::string name;
    std::string type;    // as written
    bool sized = false;  // a length was written
    int32_t length = 0;
};
bool column_def(const sql_node *e, ColumnDef *out);

struct OrderColumn {
    const sql_node *column = nullptr;  // a '.' node
    bool descending = false;
};
bool order_column(const sql_node *o, OrderColumn *out);

struct InsertParts {
    std::string table;
    const sql_node *names = nullptr;   // chain of name leaves; null: every item in order
    const sql_node *values = nullptr;  // chain of value leaves
};
bool insert_parts(const sql_node *ins, InsertParts *out);

// UPDATE and DELETE.
struct ChangeParts {
    std::string table;
    const sql_node *sets = nullptr;   // chain of SSET nodes (UPDATE only)
    const sql_node *where = nullptr;  // the condition, or null
};
// False when the statement's WHERE is not where the grammar puts it.
bool change_parts(const sql_node *n, ChangeParts *out);

// The SELECTs of a view's body, in order (UNION ALL chains flattened).
void union_members(const sql_node *body, std::vector<const sql_node *> *out);
}  // namespace sql

// ---------------------------------------------------------------------------------
// Tree stream: the nodes in pre-order as 24-byte little-endian records, each leaf's
// record followed by its payload.

// 0 on success; else the error word (also left in qor_errno).
int sql_write_tree(int fd, sql_node *tree);
// The tree read, with string and item leaves owning their payloads (release it with
// sql_free); null when the stream is short, corrupt or memory runs out.
sql_node *sql_read_tree(int fd);

// ---------------------------------------------------------------------------------
// Statement execution: a statement list checked locally, sent as one request and
// answered by one reply per statement; results are kept in the link's l_results.

// 0 with the results in l_results (qor_errno tells whether the server reported an error;
// a list that does not parse leaves "parse error" and sends nothing); -1 on a local or
// transport failure.
int sql_execute(rdb_link_t *link, const char *text);
namespace sql {
constexpr int E_PARSE = qor::code(M_SQL, 1);  // "parse error"
// After sql_execute: the index of the statement of the list whose reply reported an
// error (or could not be kept), -1 when there is none.
int failed_statement();
// After a list was parsed from `text`: where text that follows its last statement and
// was not run begins (blanks skipped), -1 when nothing but blanks follows it.
int unrun_text(const char *text);
}  // namespace sql
rdb_table_t *sql_query(rdb_link_t *link, const char *text);
rdb_table_t *sql_update(rdb_link_t *link, const char *text);
// Fetches the records of a result table; 0 or the error word.
int sql_select(p_port_t *port, rdb_table_t *result);
void sql_close(rdb_table_t *result);
rdb_table_t *sql_read_result(p_port_t *port, const p_head_t *header);
rdb_table_t *sql_read_table(p_port_t *port, const p_head_t *header);
void sql_print_record(int index, const uint8_t *record, int m, const rdb_item_t *items);
// The header line and the records of one result.
void sql_print_result(const rdb_table_t *result);
