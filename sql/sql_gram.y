/* The SQL grammar: a list of statements, each ended by ';', parsed into one tree.
 *
 * LALR(1) with default reductions.  Two consequences are part of the language: after a
 * complete statement, a token that cannot begin another one ends the list (the rest of
 * the input is not read), and an input whose first token cannot begin a statement is
 * abandoned quietly, without a syntax error.
 */
%code requires {
#include "sql/sql.h"
}

%{
#include <string_view>

#include "sql/sql.h"

// The parser stack starts at 200 entries and doubles up to 10000.
#define YYINITDEPTH 200
#define YYMAXDEPTH 10000

namespace sqlfe {
// The parser's own messages, as this system words them.
constexpr const char *parser_text(const char *message) {
    return std::string_view(message) == "memory exhausted" ? "parser stack overflow" : message;
}
}  // namespace sqlfe
#define YY_(message) sqlfe::parser_text(message)

// Every action whose node cannot be made abandons the parse; what was built so far
// stays in pool 0, which the caller resets as a whole.
#define NEED(node)                            \
    do {                                      \
        if ((node) == nullptr) {              \
            sqlfe::parse_out_of_memory = true; \
            YYABORT;                          \
        }                                     \
    } while (0)

sql_node *sql_parse_root;
bool sqlfe::parse_out_of_memory = false;
%}

%define api.token.prefix {TOK_}
%expect 0

/* Token numbers start at 258, in this order; sql.h holds the same numbers. */
%token TLEAF VITEM VITEM_ALLOC VSTRING VSTRING_ALLOC VBIN VINT VUINT VLONG VULONG VFLOAT VBOOL
%token <s> SNAME SSTRING
%token <l> SNUM
%token <d> SFLOAT
%token <i> SOR SAND SLT SGT SLE SGE SEQ SNE
%token STR_EQ STR_NE STR_GT STR_LT STR_GE STR_LE
%token <s> SCREATE SDROP STABLE SVIEW SAS SSELECT SFROM SWHERE SDELETE SINSERT SINTO SVALUES
%token <s> SUPDATE SSET
%token SNODE SDROP_TABLE SDROP_VIEW SCREATE_TABLE SCREATE_VIEW SSTATEMENT
%token <s> SBEGIN SCOMMIT SROLLBACK SORDER SBY SASC SDESC SPRIMARY SKEY SUNION SALL SLIKE SNOT
%token SNOTLIKE
%token <s> SESCAPE

%left SOR
%left SAND
%left '+' '-'
%left '*' '/'

%type <node> statements statement transaction_statement schema_statement union
%type <node> table_element_list table_element data_statement delete_statement
%type <node> insert_statement value_list value name_list update_statement set_list
%type <node> query_expr select_list select_sublists select_sublist column_name from_clause
%type <node> tables table where_clause order_by_clause order_lists order_column
%type <node> search_condition expr uexpr arith_expr neg
%type <i> relop table_element_restriction

%start program

%%

program
    : %empty      { YYABORT; }
    | statements  { sql_parse_root = $1; YYACCEPT; }
    ;

statements
    : statement             { NEED($$ = sql_tree($1, SSTATEMENT, nullptr)); }
    | statements statement  {
          sql_node *s;
          NEED(s = sql_tree($2, SSTATEMENT, nullptr));
          NEED($$ = sql_tree($1, SNODE, s));
      }
    ;

statement
    : schema_statement ';'       { $$ = $1; sqlfe::note_statement(yychar != TOK_YYEMPTY); }
    | data_statement ';'         { $$ = $1; sqlfe::note_statement(yychar != TOK_YYEMPTY); }
    | transaction_statement ';'  { $$ = $1; sqlfe::note_statement(yychar != TOK_YYEMPTY); }
    ;

transaction_statement
    : SBEGIN     { NEED($$ = sql_tree(nullptr, SBEGIN, nullptr)); }
    | SCOMMIT    { NEED($$ = sql_tree(nullptr, SCOMMIT, nullptr)); }
    | SROLLBACK  { NEED($$ = sql_tree(nullptr, SROLLBACK, nullptr)); }
    ;

schema_statement
    : SCREATE STABLE SNAME '(' table_element_list ')'  {
          sql_node *name;
          NEED(name = sql_sname($3));
          NEED($$ = sql_tree(name, SCREATE_TABLE, $5));
      }
    | SCREATE SVIEW SNAME SAS query_expr  {
          sql_node *name, *view;
          NEED(name = sql_sname($3));
          NEED(view = sql_tree(name, SVIEW, nullptr));
          NEED($$ = sql_tree(view, SCREATE_VIEW, $5));
      }
    | SCREATE SVIEW SNAME SAS query_expr union  {
          sql_node *name, *view, *all;
          NEED(name = sql_sname($3));
          NEED(view = sql_tree(name, SVIEW, nullptr));
          NEED(all = sql_tree($5, SUNION, $6));
          NEED($$ = sql_tree(view, SCREATE_VIEW, all));
      }
    | SDROP STABLE SNAME  {
          sql_node *name;
          NEED(name = sql_sname($3));
          NEED($$ = sql_tree(name, SDROP_TABLE, nullptr));
      }
    | SDROP SVIEW SNAME  {
          sql_node *name;
          NEED(name = sql_sname($3));
          NEED($$ = sql_tree(name, SDROP_VIEW, nullptr));
      }
    ;

union
    : SUNION SALL query_expr        { $$ = $3; }
    | union SUNION SALL query_expr  { NEED($$ = sql_tree($1, SUNION, $4)); }
    ;

table_element_list
    : table_element                         { $$ = $1; }
    | table_element_list ',' table_element  { NEED($$ = sql_tree($1, SNODE, $3)); }
    ;

/* A column's size is kept; a second number (a scale) and a primary-key marking are
   accepted and not represented in the tree. */
table_element
    : SNAME SNAME '(' SNUM ')' table_element_restriction  {
          sql_node *name, *type, *size, *t;
          NEED(name = sql_sname($1));
          NEED(type = sql_sname($2));
          NEED(size = sql_bin(static_cast<int32_t>($4)));
          NEED(t = sql_tree(type, 'T', size));
          NEED($$ = sql_tree(name, 'E', t));
      }
    | SNAME SNAME '(' SNUM ',' SNUM ')' table_element_restriction  {
          sql_node *name, *type, *size, *t;
          NEED(name = sql_sname($1));
          NEED(type = sql_sname($2));
          NEED(size = sql_bin(static_cast<int32_t>($4)));
          NEED(t = sql_tree(type, 'T', size));
          NEED($$ = sql_tree(name, 'E', t));
      }
    | SNAME SNAME table_element_restriction  {
          sql_node *name, *type, *t;
          NEED(name = sql_sname($1));
          NEED(type = sql_sname($2));
          NEED(t = sql_tree(type, 'T', nullptr));
          NEED($$ = sql_tree(name, 'E', t));
      }
    ;

table_element_restriction
    : %empty        { $$ = 0; }
    | SPRIMARY SKEY { $$ = SPRIMARY; }
    ;

data_statement
    : delete_statement  { $$ = $1; }
    | insert_statement  { $$ = $1; }
    | update_statement  { $$ = $1; }
    | query_expr        { $$ = $1; }
    ;

delete_statement
    : SDELETE SFROM SNAME  {
          sql_node *name;
          NEED(name = sql_sname($3));
          NEED($$ = sql_tree(name, SDELETE, nullptr));
      }
    | SDELETE SFROM SNAME where_clause  {
          sql_node *name;
          NEED(name = sql_sname($3));
          NEED($$ = sql_tree(name, SDELETE, $4));
      }
    ;

insert_statement
    : SINSERT SINTO SNAME SVALUES '(' value_list ')'  {
          sql_node *name;
          NEED(name = sql_sname($3));
          NEED($$ = sql_tree(name, SINSERT, $6));
      }
    | SINSERT SINTO SNAME '(' name_list ')' SVALUES '(' value_list ')'  {
          sql_node *name, *values;
          NEED(name = sql_sname($3));
          NEED(values = sql_tree($5, SVALUES, $9));
          NEED($$ = sql_tree(name, SINSERT, values));
      }
    ;

value_list
    : value                 { $$ = $1; }
    | value_list ',' value  { NEED($$ = sql_tree($1, SNODE, $3)); }
    ;

/* A minus straight before a constant makes a negative constant. */
value
    : SNUM       { NEED($$ = sql_number($1)); }
    | SSTRING    { NEED($$ = sql_sname($1)); }
    | SFLOAT     { NEED($$ = sql_float($1)); }
    | '-' value  { $$ = sql_minus($2); }
    ;

name_list
    : SNAME                { NEED($$ = sql_sname($1)); }
    | name_list ',' SNAME  {
          sql_node *name;
          NEED(name = sql_sname($3));
          NEED($$ = sql_tree($1, SNODE, name));
      }
    ;

update_statement
    : SUPDATE SNAME SSET set_list  {
          sql_node *name;
          NEED(name = sql_sname($2));
          NEED($$ = sql_tree(name, SUPDATE, $4));
      }
    | SUPDATE SNAME SSET set_list where_clause  {
          sql_node *name, *rest;
          NEED(name = sql_sname($2));
          NEED(rest = sql_tree($4, SNODE, $5));
          NEED($$ = sql_tree(name, SUPDATE, rest));
      }
    ;

set_list
    : SNAME '=' arith_expr  {
          sql_node *name;
          NEED(name = sql_sname($1));
          NEED($$ = sql_tree(name, SSET, $3));
      }
    | set_list ',' SNAME '=' arith_expr  {
          sql_node *name, *set;
          NEED(name = sql_sname($3));
          NEED(set = sql_tree(name, SSET, $5));
          NEED($$ = sql_tree($1, SNODE, set));
      }
    ;

query_expr
    : SSELECT select_list from_clause  { NEED($$ = sql_tree($2, SSELECT, $3)); }
    | SSELECT select_list from_clause where_clause  {
          sql_node *rest;
          NEED(rest = sql_tree($3, SNODE, $4));
          NEED($$ = sql_tree($2, SSELECT, rest));
      }
    | SSELECT select_list from_clause order_by_clause  {
          sql_node *rest;
          NEED(rest = sql_tree($3, SNODE, $4));
          NEED($$ = sql_tree($2, SSELECT, rest));
      }
    | SSELECT select_list from_clause where_clause order_by_clause  {
          sql_node *tail, *rest;
          NEED(tail = sql_tree($4, SNODE, $5));
          NEED(rest = sql_tree($3, SNODE, tail));
          NEED($$ = sql_tree($2, SSELECT, rest));
      }
    ;

select_list
    : '*'              { NEED($$ = sql_tree(nullptr, '*', nullptr)); }
    | select_sublists  { NEED($$ = sql_tree($1, '*', nullptr)); }
    ;

select_sublists
    : select_sublist                      { $$ = $1; }
    | select_sublists ',' select_sublist  { NEED($$ = sql_tree($1, SNODE, $3)); }
    ;

/* A column without an alias is named after itself. */
select_sublist
    : column_name  {
          sql_node *column = sql_getnode($1, nullptr, '.');
          sql_node *name;
          NEED(name = sql_sname(column->right->value.text));
          NEED($$ = sql_tree($1, SAS, name));
      }
    | column_name SAS SNAME  {
          sql_node *name;
          NEED(name = sql_sname($3));
          NEED($$ = sql_tree($1, SAS, name));
      }
    | column_name SNAME  {
          sql_node *name;
          NEED(name = sql_sname($2));
          NEED($$ = sql_tree($1, SAS, name));
      }
    ;

column_name
    : SNAME  {
          sql_node *name;
          NEED(name = sql_sname($1));
          NEED($$ = sql_tree(nullptr, '.', name));
      }
    | SNAME '.' SNAME  {
          sql_node *table, *name;
          NEED(table = sql_sname($1));
          NEED(name = sql_sname($3));
          NEED($$ = sql_tree(table, '.', name));
      }
    ;

from_clause
    : SFROM tables  { NEED($$ = sql_tree($2, SFROM, nullptr)); }
    ;

tables
    : table             { $$ = $1; }
    | tables ',' table  { NEED($$ = sql_tree($1, SNODE, $3)); }
    ;

table
    : SNAME  {
          sql_node *name;
          NEED(name = sql_sname($1));
          NEED($$ = sql_tree(name, 'T', nullptr));
      }
    | SNAME SNAME  {
          sql_node *name, *alias;
          NEED(name = sql_sname($1));
          NEED(alias = sql_sname($2));
          NEED($$ = sql_tree(name, 'T', alias));
      }
    ;

where_clause
    : SWHERE search_condition  { NEED($$ = sql_tree($2, SWHERE, nullptr)); }
    ;

order_by_clause
    : SORDER SBY order_lists  { NEED($$ = sql_tree($3, SORDER, nullptr)); }
    ;

order_lists
    : order_column                  { $$ = $1; }
    | order_lists ',' order_column  { NEED($$ = sql_tree($1, SNODE, $3)); }
    ;

order_column
    : column_name  {
          sql_node *dir;
          NEED(dir = sql_bin(SASC));
          NEED($$ = sql_tree($1, 'O', dir));
      }
    | column_name SASC  {
          sql_node *dir;
          NEED(dir = sql_bin(SASC));
          NEED($$ = sql_tree($1, 'O', dir));
      }
    | column_name SDESC  {
          sql_node *dir;
          NEED(dir = sql_bin(SDESC));
          NEED($$ = sql_tree($1, 'O', dir));
      }
    ;

search_condition
    : expr  { $$ = $1; }
    ;

expr
    : uexpr         { $$ = $1; }
    | '(' expr ')'  { $$ = $2; }
    ;

uexpr
    : expr SOR expr                  { NEED($$ = sql_tree($1, SOR, $3)); }
    | expr SAND expr                 { NEED($$ = sql_tree($1, SAND, $3)); }
    | column_name relop column_name  { NEED($$ = sql_tree($1, $2, $3)); }
    | column_name relop value        { NEED($$ = sql_tree($1, $2, $3)); }
    | value relop column_name        { NEED($$ = sql_tree($1, $2, $3)); }
    | value relop value              { NEED($$ = sql_tree($1, $2, $3)); }
    | column_name SLIKE SSTRING  {
          sql_node *pattern, *escape;
          NEED(pattern = sql_sname($3));
          NEED(escape = sql_tree(pattern, SESCAPE, nullptr));
          NEED($$ = sql_tree($1, SLIKE, escape));
      }
    | column_name SNOT SLIKE SSTRING  {
          sql_node *pattern, *escape;
          NEED(pattern = sql_sname($4));
          NEED(escape = sql_tree(pattern, SESCAPE, nullptr));
          NEED($$ = sql_tree($1, SNOTLIKE, escape));
      }
    | column_name SLIKE SSTRING SESCAPE SSTRING  {
          sql_node *pattern, *with, *escape;
          NEED(pattern = sql_sname($3));
          NEED(with = sql_sname($5));
          NEED(escape = sql_tree(pattern, SESCAPE, with));
          NEED($$ = sql_tree($1, SLIKE, escape));
      }
    | column_name SNOT SLIKE SSTRING SESCAPE SSTRING  {
          sql_node *pattern, *with, *escape;
          NEED(pattern = sql_sname($4));
          NEED(with = sql_sname($6));
          NEED(escape = sql_tree(pattern, SESCAPE, with));
          NEED($$ = sql_tree($1, SNOTLIKE, escape));
      }
    ;

relop
    : SEQ  { $$ = $1; }
    | SGT  { $$ = $1; }
    | SLT  { $$ = $1; }
    | SGE  { $$ = $1; }
    | SLE  { $$ = $1; }
    | SNE  { $$ = $1; }
    | '='  { $$ = SEQ; }
    ;

/* Unary minus has the precedence of '-': it takes a whole product (-a*b is -(a*b)) and
   gives way to a following sum (-a+b is (-a)+b).  A minus straight before a constant is
   part of the constant instead (value), so what may follow the arithmetic minus (neg) is
   everything that does not begin with a constant. */
arith_expr
    : '(' arith_expr ')'          { $$ = $2; }
    | arith_expr '+' arith_expr  { NEED($$ = sql_tree($1, '+', $3)); }
    | arith_expr '-' arith_expr  { NEED($$ = sql_tree($1, '-', $3)); }
    | arith_expr '*' arith_expr  { NEED($$ = sql_tree($1, '*', $3)); }
    | arith_expr '/' arith_expr  { NEED($$ = sql_tree($1, '/', $3)); }
    | '-' neg                    { NEED($$ = sql_tree(nullptr, '-', $2)); }
    | value                      { $$ = $1; }
    | column_name                { $$ = $1; }
    ;

neg
    : '(' arith_expr ')'  { $$ = $2; }
    | neg '*' arith_expr  { NEED($$ = sql_tree($1, '*', $3)); }
    | neg '/' arith_expr  { NEED($$ = sql_tree($1, '/', $3)); }
    | '-' neg             { NEED($$ = sql_tree(nullptr, '-', $2)); }
    | column_name         { $$ = $1; }
    ;

%%

// The token numbers Bison gives must be those of sql.h.
constexpr bool same_code(int bison, int ours) { return bison == ours; }
static_assert(same_code(TOK_TLEAF, TLEAF) && same_code(TOK_VITEM, VITEM) &&
              same_code(TOK_VITEM_ALLOC, VITEM_ALLOC) && same_code(TOK_VSTRING, VSTRING) &&
              same_code(TOK_VSTRING_ALLOC, VSTRING_ALLOC) && same_code(TOK_VBIN, VBIN) &&
              same_code(TOK_VINT, VINT) && same_code(TOK_VUINT, VUINT) &&
              same_code(TOK_VLONG, VLONG) && same_code(TOK_VULONG, VULONG) &&
              same_code(TOK_VFLOAT, VFLOAT) && same_code(TOK_VBOOL, VBOOL) &&
              same_code(TOK_SNAME, SNAME) && same_code(TOK_SSTRING, SSTRING) &&
              same_code(TOK_SNUM, SNUM) && same_code(TOK_SFLOAT, SFLOAT) &&
              same_code(TOK_SOR, SOR) && same_code(TOK_SAND, SAND) && same_code(TOK_SLT, SLT) &&
              same_code(TOK_SGT, SGT) && same_code(TOK_SLE, SLE) && same_code(TOK_SGE, SGE) &&
              same_code(TOK_SEQ, SEQ) && same_code(TOK_SNE, SNE) && same_code(TOK_STR_EQ, STR_EQ) &&
              same_code(TOK_STR_NE, STR_NE) && same_code(TOK_STR_GT, STR_GT) &&
              same_code(TOK_STR_LT, STR_LT) && same_code(TOK_STR_GE, STR_GE) &&
              same_code(TOK_STR_LE, STR_LE) && same_code(TOK_SCREATE, SCREATE) &&
              same_code(TOK_SDROP, SDROP) && same_code(TOK_STABLE, STABLE) &&
              same_code(TOK_SVIEW, SVIEW) && same_code(TOK_SAS, SAS) &&
              same_code(TOK_SSELECT, SSELECT) && same_code(TOK_SFROM, SFROM) &&
              same_code(TOK_SWHERE, SWHERE) && same_code(TOK_SDELETE, SDELETE) &&
              same_code(TOK_SINSERT, SINSERT) && same_code(TOK_SINTO, SINTO) &&
              same_code(TOK_SVALUES, SVALUES) && same_code(TOK_SUPDATE, SUPDATE) &&
              same_code(TOK_SSET, SSET) && same_code(TOK_SNODE, SNODE) &&
              same_code(TOK_SDROP_TABLE, SDROP_TABLE) && same_code(TOK_SDROP_VIEW, SDROP_VIEW) &&
              same_code(TOK_SCREATE_TABLE, SCREATE_TABLE) &&
              same_code(TOK_SCREATE_VIEW, SCREATE_VIEW) && same_code(TOK_SSTATEMENT, SSTATEMENT) &&
              same_code(TOK_SBEGIN, SBEGIN) && same_code(TOK_SCOMMIT, SCOMMIT) &&
              same_code(TOK_SROLLBACK, SROLLBACK) && same_code(TOK_SORDER, SORDER) &&
              same_code(TOK_SBY, SBY) && same_code(TOK_SASC, SASC) && same_code(TOK_SDESC, SDESC) &&
              same_code(TOK_SPRIMARY, SPRIMARY) && same_code(TOK_SKEY, SKEY) &&
              same_code(TOK_SUNION, SUNION) && same_code(TOK_SALL, SALL) &&
              same_code(TOK_SLIKE, SLIKE) && same_code(TOK_SNOT, SNOT) &&
              same_code(TOK_SNOTLIKE, SNOTLIKE) && same_code(TOK_SESCAPE, SESCAPE));
