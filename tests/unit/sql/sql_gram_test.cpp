// The grammar: the trees it builds, precedence, how it ends or abandons a statement list,
// and its stack limit.
#include "sql_support.h"

namespace {

using sqltest::parse;
using sqltest::show;
using sqltest::TraceLog;

// A statement text and the rendering show gives for its tree. In that rendering each node is its
// kind with left and right children in parentheses, '-' marks an empty child, and leaves show
// their value as str, long, float or bin.
struct TreeCase {
    const char *input;
    const char *tree;
};
// Names each parameterised case after its input, so a failure report points at the statement text
// rather than an index.
void PrintTo(const TreeCase &c, std::ostream *os) {
    *os << sqltest::case_name(c.input);
}

class TreeShape : public testing::TestWithParam<TreeCase> {};

// The tree is only compared after a zero result, since a failed parse leaves no tree worth
// rendering.
TEST_P(TreeShape, ParsesIntoTheExpectedTree) {
    sqltest::Parse p = parse(GetParam().input);
    ASSERT_EQ(p.rc, 0) << GetParam().input;
    EXPECT_EQ(show(p.root), GetParam().tree) << GetParam().input;
}

// The rows show several rules. Lists chain left-nested through SNODE. A selected column without an
// alias gets its own name as alias. ORDER BY defaults to SASC. A type's first size is kept and a
// second is dropped (numeric(10, 2) gives bin(10)). PRIMARY KEY leaves no mark in the tree. A
// doubled quote in a string becomes one quote. UNION ALL nests to the right.
INSTANTIATE_TEST_SUITE_P(
    SqlStatements, TreeShape,
    testing::Values(
        TreeCase{"select * from t;", "SSTATEMENT(SSELECT('*'(-, -), SFROM('T'(str(t), -), -)), -)"},
        TreeCase{"select a from t;",
                 "SSTATEMENT(SSELECT('*'(SAS('.'(-, str(a)), str(a)), -), "
                 "SFROM('T'(str(t), -), -)), -)"},
        TreeCase{"select x.a as b, c from t x where a = 1 and c like 'p%' order by a desc;",
                 "SSTATEMENT(SSELECT('*'(SNODE(SAS('.'(str(x), str(a)), str(b)), "
                 "SAS('.'(-, str(c)), str(c))), -), SNODE(SFROM('T'(str(t), str(x)), -), "
                 "SNODE(SWHERE(SAND(SEQ('.'(-, str(a)), long(1)), SLIKE('.'(-, str(c)), "
                 "SESCAPE(str(p%), -))), -), SORDER('O'('.'(-, str(a)), bin(SDESC)), -)))), -)"},
        TreeCase{"select t.a b from t, u where a > 2 order by a, b asc;",
                 "SSTATEMENT(SSELECT('*'(SAS('.'(str(t), str(a)), str(b)), -), "
                 "SNODE(SFROM(SNODE('T'(str(t), -), 'T'(str(u), -)), -), "
                 "SNODE(SWHERE(SGT('.'(-, str(a)), long(2)), -), "
                 "SORDER(SNODE('O'('.'(-, str(a)), bin(SASC)), 'O'('.'(-, str(b)), bin(SASC))), "
                 "-)))), -)"},
        TreeCase{"select * from t order by a;",
                 "SSTATEMENT(SSELECT('*'(-, -), SNODE(SFROM('T'(str(t), -), -), "
                 "SORDER('O'('.'(-, str(a)), bin(SASC)), -))), -)"},
        TreeCase{"insert into t (a, b) values (1, -2.5);",
                 "SSTATEMENT(SINSERT(str(t), SVALUES(SNODE(str(a), str(b)), "
                 "SNODE(long(1), float(-2.5)))), -)"},
        TreeCase{"insert into t values (1, 'a''b', 2.5);",
                 "SSTATEMENT(SINSERT(str(t), SNODE(SNODE(long(1), str(a'b)), float(2.5))), -)"},
        TreeCase{"update t set a = (a + 1) * 2, b = 'x' where a < 3;",
                 "SSTATEMENT(SUPDATE(str(t), SNODE(SNODE(SSET(str(a), '*'('+'('.'(-, str(a)), "
                 "long(1)), long(2))), SSET(str(b), str(x))), SWHERE(SLT('.'(-, str(a)), "
                 "long(3)), -))), -)"},
        TreeCase{"update t set a = 1;", "SSTATEMENT(SUPDATE(str(t), SSET(str(a), long(1))), -)"},
        TreeCase{"create table t (a int(4) primary key, b text);",
                 "SSTATEMENT(SCREATE_TABLE(str(t), SNODE('E'(str(a), 'T'(str(int), bin(4))), "
                 "'E'(str(b), 'T'(str(text), -)))), -)"},
        TreeCase{"create table t (n numeric(10, 2), m char(8), k int primary key);",
                 "SSTATEMENT(SCREATE_TABLE(str(t), SNODE(SNODE('E'(str(n), 'T'(str(numeric), "
                 "bin(10))), 'E'(str(m), 'T'(str(char), bin(8)))), 'E'(str(k), 'T'(str(int), "
                 "-)))), -)"},
        TreeCase{"create view v as select a from t;",
                 "SSTATEMENT(SCREATE_VIEW(SVIEW(str(v), -), SSELECT('*'(SAS('.'(-, str(a)), "
                 "str(a)), -), SFROM('T'(str(t), -), -))), -)"},
        TreeCase{"create view v as select * from t union all select * from u "
                 "union all select * from w;",
                 "SSTATEMENT(SCREATE_VIEW(SVIEW(str(v), -), SUNION(SSELECT('*'(-, -), "
                 "SFROM('T'(str(t), -), -)), SUNION(SSELECT('*'(-, -), SFROM('T'(str(u), -), "
                 "-)), SSELECT('*'(-, -), SFROM('T'(str(w), -), -))))), -)"},
        TreeCase{"create view v as select * from t union all select * from u;",
                 "SSTATEMENT(SCREATE_VIEW(SVIEW(str(v), -), SUNION(SSELECT('*'(-, -), "
                 "SFROM('T'(str(t), -), -)), SSELECT('*'(-, -), SFROM('T'(str(u), -), -)))), "
                 "-)"},
        TreeCase{"drop table t;", "SSTATEMENT(SDROP_TABLE(str(t), -), -)"},
        TreeCase{"DROP VIEW v;", "SSTATEMENT(SDROP_VIEW(str(v), -), -)"},
        TreeCase{"delete from t;", "SSTATEMENT(SDELETE(str(t), -), -)"},
        TreeCase{"delete from t where 1 = a;",
                 "SSTATEMENT(SDELETE(str(t), SWHERE(SEQ(long(1), '.'(-, str(a))), -)), -)"},
        TreeCase{"select * from t; select * from u;",
                 "SNODE(SSTATEMENT(SSELECT('*'(-, -), SFROM('T'(str(t), -), -)), -), "
                 "SSTATEMENT(SSELECT('*'(-, -), SFROM('T'(str(u), -), -)), -))"},
        TreeCase{"begin; commit; rollback;",
                 "SNODE(SNODE(SSTATEMENT(SBEGIN(-, -), -), SSTATEMENT(SCOMMIT(-, -), -)), "
                 "SSTATEMENT(SROLLBACK(-, -), -))"},
        // After a complete statement, what cannot begin another one ends the list.
        TreeCase{"select * from t; foo",
                 "SSTATEMENT(SSELECT('*'(-, -), SFROM('T'(str(t), -), -)), -)"},
        TreeCase{"begin; ; commit;", "SSTATEMENT(SBEGIN(-, -), -)"}),
    sqltest::CaseName{});

// The condition of "select * from t where COND;".
std::string condition(const std::string &cond) {
    // A failed parse becomes "rc N", so the comparison fails with the result code in the message
    // instead of following a null tree. With a null start, sql_getnode gives the first node of the
    // kind.
    sqltest::Parse p = parse("select * from t where " + cond + ";");
    if (p.rc != 0) return "rc " + std::to_string(p.rc);
    return show(sql_getnode(p.root, nullptr, SWHERE)->left);
}

// The value of "update t set x = EXPR;".
std::string arith(const std::string &expr) {
    // Same as condition, but takes the right side of the first SSET node, which is the assigned
    // expression.
    sqltest::Parse p = parse("update t set x = " + expr + ";");
    if (p.rc != 0) return "rc " + std::to_string(p.rc);
    return show(sql_getnode(p.root, nullptr, SSET)->right);
}

struct ExprCase {
    const char *input;
    const char *tree;
};
void PrintTo(const ExprCase &c, std::ostream *os) {
    *os << sqltest::case_name(c.input);
}

class Conditions : public testing::TestWithParam<ExprCase> {};
// The condition is compared as a whole tree, so both grouping and the comparison kind are checked
// at once.
TEST_P(Conditions, GroupAndCompareAsExpected) {
    EXPECT_EQ(condition(GetParam().input), GetParam().tree) << GetParam().input;
}
// AND binds tighter than OR unless parentheses say otherwise. "&&" and "||" build the same nodes
// as the words, "==" the same as "=", and "!=" the same as "<>". A negative literal after a
// comparison is folded into the constant.
INSTANTIATE_TEST_SUITE_P(
    SqlWhere, Conditions,
    testing::Values(
        ExprCase{"a = 1 and b = 2 or c = 3",
                 "SOR(SAND(SEQ('.'(-, str(a)), long(1)), SEQ('.'(-, str(b)), long(2))), "
                 "SEQ('.'(-, str(c)), long(3)))"},
        ExprCase{"a = 1 or b = 2 and c = 3",
                 "SOR(SEQ('.'(-, str(a)), long(1)), SAND(SEQ('.'(-, str(b)), long(2)), "
                 "SEQ('.'(-, str(c)), long(3))))"},
        ExprCase{"(a = 1 or b = 2) and c = 3",
                 "SAND(SOR(SEQ('.'(-, str(a)), long(1)), SEQ('.'(-, str(b)), long(2))), "
                 "SEQ('.'(-, str(c)), long(3)))"},
        ExprCase{"a = 1 || b = 2 && c = 3",
                 "SOR(SEQ('.'(-, str(a)), long(1)), SAND(SEQ('.'(-, str(b)), long(2)), "
                 "SEQ('.'(-, str(c)), long(3))))"},
        ExprCase{"a == b", "SEQ('.'(-, str(a)), '.'(-, str(b)))"},
        ExprCase{"a <> 'x'", "SNE('.'(-, str(a)), str(x))"},
        ExprCase{"a != 1", "SNE('.'(-, str(a)), long(1))"},
        ExprCase{"a < 1", "SLT('.'(-, str(a)), long(1))"},
        ExprCase{"a > 1", "SGT('.'(-, str(a)), long(1))"},
        ExprCase{"a <= 1", "SLE('.'(-, str(a)), long(1))"},
        ExprCase{"a >= -1.5", "SGE('.'(-, str(a)), float(-1.5))"},
        ExprCase{"1 = 2", "SEQ(long(1), long(2))"},
        ExprCase{"a = -5", "SEQ('.'(-, str(a)), long(-5))"},
        ExprCase{"a not like 'p%'", "SNOTLIKE('.'(-, str(a)), SESCAPE(str(p%), -))"},
        ExprCase{"a like 'p!%' escape '!'", "SLIKE('.'(-, str(a)), SESCAPE(str(p!%), str(!)))"},
        ExprCase{"a not like 'p!%' escape '!'",
                 "SNOTLIKE('.'(-, str(a)), SESCAPE(str(p!%), str(!)))"}),
    sqltest::CaseName{});

class Arithmetic : public testing::TestWithParam<ExprCase> {};
// Each row fixes one precedence or folding outcome. Unary minus over a product covers the whole
// product ("-a*b"), yet it binds tighter than '+' ("-a+b"). A minus right before a number folds
// into the constant ("-5*a", "- - 5"), but not through parentheses ("-(5)"). Subtraction and
// division group to the left.
TEST_P(Arithmetic, FollowsPrecedenceAndAssociativity) {
    EXPECT_EQ(arith(GetParam().input), GetParam().tree) << GetParam().input;
}
// "a - 18446744073709551617" shows a constant beyond 64 bits arriving as a float, printed with
// %g's six significant digits.
INSTANTIATE_TEST_SUITE_P(
    SqlSet, Arithmetic,
    testing::Values(
        ExprCase{"-a*b", "'-'(-, '*'('.'(-, str(a)), '.'(-, str(b))))"},
        ExprCase{"-a+b", "'+'('-'(-, '.'(-, str(a))), '.'(-, str(b)))"},
        ExprCase{"-5*a", "'*'(long(-5), '.'(-, str(a)))"},
        ExprCase{"a-b-c", "'-'('-'('.'(-, str(a)), '.'(-, str(b))), '.'(-, str(c)))"},
        ExprCase{"a+b*c", "'+'('.'(-, str(a)), '*'('.'(-, str(b)), '.'(-, str(c))))"},
        ExprCase{"a/b*c", "'*'('/'('.'(-, str(a)), '.'(-, str(b))), '.'(-, str(c)))"},
        ExprCase{"a*-b*c", "'*'('.'(-, str(a)), '-'(-, '*'('.'(-, str(b)), '.'(-, str(c)))))"},
        ExprCase{"-a*b/c+d",
                 "'+'('-'(-, '/'('*'('.'(-, str(a)), '.'(-, str(b))), '.'(-, str(c)))), "
                 "'.'(-, str(d)))"},
        ExprCase{"- - a", "'-'(-, '-'(-, '.'(-, str(a))))"}, ExprCase{"- - 5", "long(5)"},
        ExprCase{"-(5)", "'-'(-, long(5))"},
        ExprCase{"-(a)*b", "'-'(-, '*'('.'(-, str(a)), '.'(-, str(b))))"},
        ExprCase{"a - -5", "'-'('.'(-, str(a)), long(-5))"}, ExprCase{"-2.5", "float(-2.5)"},
        ExprCase{"-9223372036854775808", "long(-9223372036854775808)"},
        // Above the signed range a constant keeps its magnitude; below it, its sign.
        ExprCase{"9223372036854775808", "ulong(9223372036854775808)"},
        ExprCase{"18446744073709551615", "ulong(18446744073709551615)"},
        ExprCase{"-9223372036854775809", "-ulong(9223372036854775809)"},
        ExprCase{"a - 18446744073709551617", "'-'('.'(-, str(a)), float(1.84467e+19))"},
        ExprCase{"t.a * 2", "'*'('.'(str(t), str(a)), long(2))"}),
    sqltest::CaseName{});

// A text, the rc parse must return (0 success, 1 failure), and the exact number of syntax-error
// lines the trace must hold.
struct ResultCase {
    const char *input;
    int rc;
    int syntax_errors;  // "syntax error" lines in the trace
};
void PrintTo(const ResultCase &c, std::ostream *os) {
    *os << sqltest::case_name(c.input);
}

class Results : public testing::TestWithParam<ResultCase> {};
// TraceLog("A") captures the trace at level A, where the parser's syntax-error reports are
// written, for as long as the log object lives.
TEST_P(Results, EndWithTheExpectedResultAndReports) {
    TraceLog log("A");
    EXPECT_EQ(parse(GetParam().input).rc, GetParam().rc) << GetParam().input;
    EXPECT_EQ(log.count("yacc:[syntax error]"), GetParam().syntax_errors) << log.text();
}
// The rows split failures in two. Text that never starts a statement (empty, blanks, ";", "foo;")
// fails with rc 1 but writes no syntax-error line. A statement that is begun and then broken or
// left unterminated writes exactly one. A complete statement followed by junk succeeds.
INSTANTIATE_TEST_SUITE_P(SqlLists, Results,
                         testing::Values(ResultCase{"select * from t; foo", 0, 0},
                                         ResultCase{"select * from t; select", 1, 1},
                                         ResultCase{"select * from t", 1, 1}, ResultCase{";", 1, 0},
                                         ResultCase{"  \n\t ", 1, 0}, ResultCase{"", 1, 0},
                                         ResultCase{"foo;", 1, 0},
                                         ResultCase{"select a, from t;", 1, 1},
                                         ResultCase{"select * from t where a = !1;", 1, 1},
                                         ResultCase{"select * from t where a <& b;", 1, 1},
                                         ResultCase{"select * from t where a like b;", 1, 1},
                                         ResultCase{"select * from t where a + 1 = 2;", 1, 1},
                                         ResultCase{"create table t (a int primary);", 1, 1},
                                         ResultCase{"insert into t values ();", 1, 1},
                                         ResultCase{"update t set a = 1 where (a = 1;", 1, 1},
                                         ResultCase{"drop index i;", 1, 1},
                                         ResultCase{"begin", 1, 1}),
                         sqltest::CaseName{});

// The report carries the token the parser stopped at as yytext, here "from" right after the
// dangling comma. The whole line, prefix and newline included, must match.
TEST(SqlGrammar, SyntaxErrorNamesTheOffendingToken) {
    TraceLog log("A");
    EXPECT_EQ(parse("select a, from t;").rc, 1);
    EXPECT_EQ(log.count("db_lex-1:yacc:[syntax error] yytext=[from]\n"), 1) << log.text();
}

// sql_parse_root is a global that a successful parse points at its tree.
TEST(SqlGrammar, SetsTheRootOnlyOnSuccess) {
    sqltest::Parse ok = parse("begin;");
    ASSERT_EQ(ok.rc, 0);
    EXPECT_EQ(sql_parse_root, ok.root);
    // Clearing it first makes the second check meaningful: a failed parse must leave it untouched
    // rather than point at a stale tree.
    sql_parse_root = nullptr;
    EXPECT_EQ(parse("begin").rc, 1);
    EXPECT_EQ(sql_parse_root, nullptr);
}

// Passing the previous match to sql_getnode continues the search after it, so the loop visits
// statements in text order even though the list is left-nested.
TEST(SqlGrammar, StatementsAreFoundInOrder) {
    sqltest::Parse p = parse("begin; delete from t; commit;");
    ASSERT_EQ(p.rc, 0);
    std::vector<int> kinds;
    for (sql_node *s = sql_getnode(p.root, nullptr, SSTATEMENT); s != nullptr;
         s = sql_getnode(p.root, s, SSTATEMENT)) {
        // A statement node holds its body on the left, as in SSTATEMENT(SBEGIN(-, -), -), so the
        // body's kind names the statement.
        kinds.push_back(s->left->kind);
    }
    EXPECT_EQ(kinds, (std::vector<int>{SBEGIN, SDELETE, SCOMMIT}));
}

// Where each statement of a list lies in its text, what follows the last one unparsed,
// and where a parse that failed stopped.
struct SpanCase {
    // Offsets from statement_spans, unrun_text and last_token are half-open byte ranges into this
    // text, and are cut out with substr.
    std::string text;
    int rc;
    std::vector<std::string> statements;  // each statement's text, as found
    std::string unrun;                    // the text after the list that was not taken
    std::string stopped_at;               // the last token read (a failed parse)
};

// In the rows, leading blanks and trailing newlines lie outside a statement's span, and a ';'
// inside quotes does not end one. The first thing that cannot begin a statement leaves everything
// from there unrun, down to a lone ';' or a comment. A failed parse keeps the spans of the
// statements completed before the error. An unterminated quote makes the rest of the text one
// token.
TEST(SqlGrammar, StatementsAndTheTextAfterThemAreLocated) {
    const std::vector<SpanCase> cases = {
        {"begin;", 0, {"begin;"}, "", ""},
        {"  select a\nfrom t ;\n\n", 0, {"select a\nfrom t ;"}, "", ""},
        {"begin; delete from t where a = 'x;y';commit;",
         0,
         {"begin;", "delete from t where a = 'x;y';", "commit;"},
         "",
         ""},
        {"insert into t values (7); insrt into t values (8);",
         0,
         {"insert into t values (7);"},
         "insrt into t values (8);",
         ""},
        {"select a from t; \nwhere a > 0;", 0, {"select a from t;"}, "where a > 0;", ""},
        {"commit;;", 0, {"commit;"}, ";", ""},
        {"begin; -- note\n", 0, {"begin;"}, "-- note\n", ""},
        {"form t;", 1, {}, "", "form"},
        {"select a\nfrom t\nwhere a > ;", 1, {}, "", ";"},
        {"begin; select a, from t;", 1, {"begin;"}, "", "from"},
        {"select 'abc;", 1, {}, "", "'abc;"},
        {"select\t\"x;", 1, {}, "", ";"},
    };
    for (const SpanCase &c : cases) {
        // Pool 0 is reinitialised per case, so every parse runs against the same fresh pool.
        zt_pool_init(0);
        sqltest::Parse p = parse(c.text);
        ASSERT_EQ(p.rc, c.rc) << c.text;
        std::vector<std::string> found;
        for (const sql_span &span : sql::statement_spans())
            found.push_back(c.text.substr(static_cast<size_t>(span.begin),
                                          static_cast<size_t>(span.end - span.begin)));
        EXPECT_EQ(found, c.statements) << c.text;
        if (c.rc == 0) {
            // A negative offset means nothing follows the list, and maps to the empty string.
            // Otherwise it is where the untaken text starts.
            const int at = sql::unrun_text(c.text.c_str());
            EXPECT_EQ(at < 0 ? "" : c.text.substr(static_cast<size_t>(at)), c.unrun) << c.text;
        } else {
            // Only a failed parse is checked for its last token: the token in hand when the parser
            // gave up, such as "form" in "form t;".
            const sql_span last = sql::last_token();
            EXPECT_EQ(c.text.substr(static_cast<size_t>(last.begin),
                                    static_cast<size_t>(last.end - last.begin)),
                      c.stopped_at)
                << c.text;
        }
    }
}

// Wraps "a = 1" in depth pairs of parentheses. For depth 2 this gives "select * from t where ((a =
// 1));".
std::string nested(int depth) {
    return "select * from t where " + std::string(depth, '(') + "a = 1" + std::string(depth, ')') +
           ";";
}

// Five thousand open parentheses are pending at once, so the parse succeeds only if the parser
// stack grows. Parentheses leave no node, so the tree is the bare comparison.
TEST(SqlGrammar, StackGrowsForDeepNesting) {
    sqltest::Parse p = parse(nested(5000));
    ASSERT_EQ(p.rc, 0);
    EXPECT_EQ(show(sql_getnode(p.root, nullptr, SWHERE)->left), "SEQ('.'(-, str(a)), long(1))");
}

// 10001 levels pass the stack limit. The parse returns 2, not the 1 of a syntax error, and writes
// only the overflow line.
TEST(SqlGrammar, NestingBeyondTheStackLimitIsAStackOverflow) {
    TraceLog log("A");
    EXPECT_EQ(parse(nested(10001)).rc, 2);
    EXPECT_EQ(log.count("db_lex-1:yacc:[parser stack overflow]"), 1) << log.text();
    EXPECT_EQ(log.count("syntax error"), 0);
}

// A node allocation that fails must end the parse with 1 and write no syntax-error line, so
// running out of memory is never reported as bad SQL.
TEST(SqlGrammar, NoMemoryForANodeAbandonsTheParseQuietly) {
    TraceLog log("A");
    const std::string text = "select a, b, c from t where a = 1;";
    zt_pool_init(0);
    // The lexer's text buffer is taken before the pool is drained. Its 2 * size + 3 bytes cover
    // the capacity of 2 * size + 2 given below plus one byte.
    auto *buffer = static_cast<char *>(zt_pool_malloc(0, 2 * static_cast<long>(text.size()) + 3));
    ASSERT_NE(buffer, nullptr);
    // Leave the pool with room for a handful of nodes only.
    while (zt_pool_malloc(0, 4096) != nullptr) {
    }
    // Large blocks first, then 200-byte ones, until neither fits. What is left is too small for a
    // 200-byte block, so node allocation runs out partway through the statement.
    while (zt_pool_malloc(0, 200) != nullptr) {
    }
    // The character classes are set before lex_init, as in every scanning test here.
    lex_classes();
    lex_init(text.c_str(), buffer, 2 * static_cast<int>(text.size()) + 2);
    EXPECT_EQ(yyparse(), 1);
    EXPECT_EQ(log.count("syntax error"), 0);
}

}  // namespace

namespace {

// At level T the trace gets entry and exit lines for traced functions, and at level A the
// diagnostics. This test checks which functions appear and that none of the diagnostics do.
TEST(SqlTracing, FunctionsTraceEntryAndExitUnderTheSqlClass) {
    TraceLog log("T");
    ASSERT_EQ(parse("select a from t;").rc, 0);
    std::string text = log.text();
    EXPECT_NE(text.find("<< Enter : yylex >>"), std::string::npos);
    EXPECT_NE(text.find("<< Exit  : yylex ("), std::string::npos);
    EXPECT_NE(text.find("<< Enter : sql_tree >>"), std::string::npos);
    EXPECT_NE(text.find("<< Exit  : sql_keyword ("), std::string::npos);
    // read_token writes its entry only, and string leaves trace under the client class.
    EXPECT_NE(text.find("<< Enter : read_token >>"), std::string::npos);
    EXPECT_EQ(text.find("<< Exit  : read_token"), std::string::npos);
    EXPECT_EQ(text.find("sql_sname"), std::string::npos);
    // Level T alone: no diagnostics.
    EXPECT_EQ(text.find("lex:"), std::string::npos);
}

}  // namespace
