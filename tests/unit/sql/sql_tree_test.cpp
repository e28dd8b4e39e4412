// The parse tree: constructors, negation in place, the pre-order search, and the sideways
// printer.
#include <cfloat>
#include <climits>
#include <cmath>

#include "sql_support.h"

namespace {

using sqltest::show;
using sqltest::StdoutCapture;

// Pool 0 is initialised before each test; a nonzero result stops the test.
class SqlTree : public testing::Test {
  protected:
    void SetUp() override { ASSERT_EQ(zt_pool_init(0), 0); }
};

TEST_F(SqlTree, StringLeafPointsAtTheGivenTextAndCountsItsTerminator) {
    const char text[] = "ab";
    sql_node *n = sql_sname(text);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->kind, TLEAF);
    EXPECT_EQ(n->vtype, VSTRING);
    // len counts the terminator: 'a', 'b', '\0' is 3. The text pointer is the caller's array, not
    // a copy.
    EXPECT_EQ(n->len, 3);
    EXPECT_EQ(n->value.text, text);
    EXPECT_EQ(n->zero, 0);
}

TEST_F(SqlTree, NumberLeavesKeepTheirValues) {
    sql_node *b = sql_bin(-7);
    sql_node *l = sql_long(INT64_C(1) << 40);
    sql_node *f = sql_float(0.1);
    ASSERT_TRUE(b && l && f);
    EXPECT_EQ(b->vtype, VBIN);
    EXPECT_EQ(b->value.bin, -7);
    EXPECT_EQ(l->vtype, VLONG);
    EXPECT_EQ(l->value.lng, INT64_C(1) << 40);
    EXPECT_EQ(f->vtype, VFLOAT);
    EXPECT_EQ(f->value.flt, 0.1f);  // kept in single precision
}

TEST_F(SqlTree, InnerNodeHoldsKindAndChildren) {
    sql_node *a = sql_long(1);
    sql_node *n = sql_tree(a, SNODE, nullptr);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->kind, SNODE);
    EXPECT_EQ(n->left, a);
    EXPECT_EQ(n->right, nullptr);
}

TEST_F(SqlTree, ConstructorsReturnNullWhenThePoolIsFull) {
    // Large blocks go first, then 16-byte ones to use up the remainder, so not even a small node
    // still fits.
    while (zt_pool_malloc(0, 4096) != nullptr) {
    }
    while (zt_pool_malloc(0, 16) != nullptr) {
    }
    EXPECT_EQ(sql_long(1), nullptr);
    EXPECT_EQ(sql_sname("a"), nullptr);
    EXPECT_EQ(sql_tree(nullptr, SNODE, nullptr), nullptr);
}

TEST_F(SqlTree, MinusNegatesNumberLeavesAndLeavesOthersAlone) {
    struct {
        sql_node *leaf;
        const char *after;
    } cases[] = {
        {sql_long(5), "long(-5)"},
        {sql_float(2.5), "float(-2.5)"},
        {sql_float(-2.5), "float(2.5)"},
        {sql_bin(0), "bin(0)"},
        {sql_bin(7), "bin(-7)"},
        {sql_sname("x"), "str(x)"},
        // The most negative values stay themselves rather than overflow.
        {sql_long(INT64_MIN), "long(-9223372036854775808)"},
        {sql_bin(INT32_MIN), "bin(-2147483648)"},
        {sql_tree(sql_long(1), '+', sql_long(2)), "'+'(long(1), long(2))"},
    };
    // Each call must return the very node it was given, since negation is done in place; the
    // result is checked through show.
    for (auto &c : cases) {
        EXPECT_EQ(sql_minus(c.leaf), c.leaf);
        EXPECT_EQ(show(c.leaf), c.after);
    }
    EXPECT_EQ(sql_minus(nullptr), nullptr);
    // Negating 0.0 gives -0.0, which compares equal to 0.0, so only signbit can tell them apart.
    sql_node *zero = sql_float(0.0);
    sql_minus(zero);
    EXPECT_TRUE(std::signbit(zero->value.flt));  // the sign bit alone is inverted
}

TEST_F(SqlTree, GetnodeEnumeratesNodesOfAKindInPreOrder) {
    sql_node *s1 = sql_tree(sql_sname("a"), SSTATEMENT, nullptr);
    sql_node *s2 = sql_tree(sql_sname("b"), SSTATEMENT, nullptr);
    sql_node *root = sql_tree(s1, SNODE, s2);
    // sql_getnode(root, prev, kind) gives the first node of kind after prev in pre-order, and a
    // null prev means from the start. The root itself counts; a kind not present, or a null root,
    // gives null.
    EXPECT_EQ(sql_getnode(root, nullptr, SSTATEMENT), s1);
    EXPECT_EQ(sql_getnode(root, s1, SSTATEMENT), s2);
    EXPECT_EQ(sql_getnode(root, s2, SSTATEMENT), nullptr);
    EXPECT_EQ(sql_getnode(root, nullptr, SNODE), root);
    EXPECT_EQ(sql_getnode(root, root, SNODE), nullptr);
    EXPECT_EQ(sql_getnode(root, nullptr, SSELECT), nullptr);
    EXPECT_EQ(sql_getnode(nullptr, nullptr, SNODE), nullptr);
}

TEST_F(SqlTree, GetnodeFindsLeavesInOrderLeftBeforeRight) {
    sqltest::Parse p = sqltest::parse("insert into t (a, b) values (1, 'x');");
    ASSERT_EQ(p.rc, 0);
    std::vector<std::string> leaves;
    // Feeding each result back in as prev walks every leaf: the table name, then the column names,
    // then the values.
    for (sql_node *n = sql_getnode(p.root, nullptr, TLEAF); n != nullptr;
         n = sql_getnode(p.root, n, TLEAF)) {
        leaves.push_back(show(n));
    }
    EXPECT_EQ(leaves,
              (std::vector<std::string>{"str(t)", "str(a)", "str(b)", "long(1)", "str(x)"}));
}

// Standard output is captured only for this one print, and out.text() restores it before
// returning.
std::string printed(sql_node *tree) {
    StdoutCapture out;
    sql_print_tree(tree);
    return out.text();
}

TEST_F(SqlTree, PrinterShowsTheTreeSideways) {
    sqltest::Parse p = sqltest::parse("select * from t;");
    ASSERT_EQ(p.rc, 0);
    // Each label fills a 12-column slot. A node's left child goes on the same line; its right
    // child starts a new line in the child's column, as FROM does under the * column.
    EXPECT_EQ(printed(p.root),
              "<STATEMENT> <SELECT>    <*>         \n"
              "                        <FROM>      <T>         [S:t]       \n");
}

TEST_F(SqlTree, PrinterLabelsEveryLeafTypeAndUnnamedKinds) {
    unsigned char item[SQL_ITEM_SIZE] = {};
    std::memcpy(item, "price", 6);
    sql_node *item_leaf = sql_bin(0);
    item_leaf->vtype = VITEM;
    item_leaf->value.item = item;
    sql_node *odd = sql_bin(0);
    odd->vtype = VINT;
    struct {
        sql_node *tree;
        const char *out;
    } cases[] = {
        {sql_bin(-1), "[B:-1-0xffffffff]\n"},
        {sql_long(-5), "[L:-5-0xfffffffffffffffb]\n"},
        {sql_float(2.5), "[F:2.500000]\n"},
        {sql_sname("name"), "[S:name]    \n"},
        {item_leaf, "[V:price]   \n"},
        {odd, "[Unknown leaf type]\n"},
        {sql_tree(nullptr, 'E', nullptr), "<E>         \n"},
        {sql_tree(nullptr, SNOTLIKE, nullptr), "<NOT_LIKE>  \n"},
        {sql_tree(nullptr, SCREATE_TABLE, nullptr), "<CREATE_TABLE>\n"},
    };
    for (auto &c : cases) EXPECT_EQ(printed(c.tree), c.out);
}

TEST_F(SqlTree, PrinterCutsLongLabelsToTheirSlot) {
    std::string text(300, 'x');
    std::string out = printed(sql_sname(text.c_str()));
    // A label holds at most 127 characters, "[S:" plus 124 letters, so the 300-character string is
    // cut there.
    EXPECT_EQ(out, "[S:" + std::string(124, 'x') + "\n");
}

TEST_F(SqlTree, PrinterItemNameIsReadOnlyWithinItsField) {
    unsigned char item[SQL_ITEM_SIZE];
    std::memset(item, 'n', sizeof item);  // a name that fills its field unterminated
    sql_node *leaf = sql_bin(0);
    leaf->vtype = VITEM;
    leaf->value.item = item;
    // Only 124 bytes of the name are read, even though the item has no terminator inside its
    // field.
    EXPECT_EQ(printed(leaf), "[V:" + std::string(124, 'n') + "\n");
}

TEST_F(SqlTree, PrinterCutsSubtreesBelowItsLastColumn) {
    sql_node *tree = sql_sname("deep");
    // The 31 levels reach past the printer's last column, which shows <node>... and nothing below
    // it.
    for (int i = 0; i < 30; ++i) tree = sql_tree(tree, SNODE, nullptr);
    std::string expected;
    for (int i = 0; i < SQL_PRINT_SLOTS - 1; ++i) expected += "<node>      ";
    expected += "<node>...   \n";
    EXPECT_EQ(printed(tree), expected);
    // The slots are left clean for the next tree.
    EXPECT_EQ(printed(sql_long(1)), "[L:1-0x1]   \n");
}

TEST_F(SqlTree, PrinterKeepsATreeThatFitsWhole) {
    sql_node *tree = sql_sname("leaf");
    // Exactly SQL_PRINT_SLOTS levels: SQL_PRINT_SLOTS - 1 nodes, then the leaf in the last column,
    // with no cut marker.
    for (int i = 0; i < SQL_PRINT_SLOTS - 1; ++i) tree = sql_tree(tree, SNODE, nullptr);
    std::string expected;
    for (int i = 0; i < SQL_PRINT_SLOTS - 1; ++i) expected += "<node>      ";
    expected += "[S:leaf]    \n";
    EXPECT_EQ(printed(tree), expected);
}

}  // namespace
