// The sideways tree printer, a debugging aid: one line per leaf or childless inner node,
// one 12-character column per depth, each label printed on the first line it belongs to.
#include <cstdio>

#include "sql/sql.h"

namespace sqlfe {
namespace {

// One column per depth. filled marks a label that is set but not yet printed, and sql_print_line
// clears it once printed, so each label appears only on the first line of its subtree.
struct Slot {
    bool filled;
    char text[SQL_PRINT_TEXT];
};
// sql_print_node and sql_print_line share these slots across calls, indexed by depth, so a tree
// shows at most SQL_PRINT_SLOTS columns.
Slot slots[SQL_PRINT_SLOTS];

struct KindName {
    int kind;
    const char *name;
};
constexpr KindName kKindNames[] = {
    {SSELECT, "SELECT"},
    {SFROM, "FROM"},
    {SNODE, "node"},
    {SAS, "AS"},
    {SWHERE, "WHERE"},
    {SOR, "OR"},
    {SAND, "AND"},
    {SEQ, "EQ"},
    {SNE, "NE"},
    {SLT, "LT"},
    {SLE, "LE"},
    {SGT, "GT"},
    {SGE, "GE"},
    {SDROP_TABLE, "DROP_TABLE"},
    {SDROP_VIEW, "DROP_VIEW"},
    {SCREATE_TABLE, "CREATE_TABLE"},
    {SCREATE_VIEW, "CREATE_VIEW"},
    {SDELETE, "DELETE"},
    {SINSERT, "INSERT"},
    {SVALUES, "VALUES"},
    {SUPDATE, "UPDATE"},
    {SSET, "SET"},
    {SVIEW, "VIEW"},
    {SSTATEMENT, "STATEMENT"},
    {SBEGIN, "BEGIN"},
    {SCOMMIT, "COMMIT"},
    {SROLLBACK, "ROLLBACK"},
    {SORDER, "ORDER"},
    {SBY, "BY"},
    {SASC, "ASC"},
    {SDESC, "DESC"},
    {SUNION, "UNION"},
    {SALL, "ALL"},
    {SLIKE, "LIKE"},
    {SNOTLIKE, "NOT_LIKE"},
    {SESCAPE, "ESCAPE"},
};

// Searches the table in order and returns nullptr for any kind it does not list.
const char *kind_name(int kind) {
    for (const KindName &k : kKindNames) {
        if (k.kind == kind) return k.name;
    }
    return nullptr;
}

// snprintf keeps every label within its slot: longer ones are cut to 127 characters.
void leaf_label(const sql_node *leaf, char *text) {
    const sql_value &v = leaf->value;
    switch (leaf->vtype) {
        case VBIN:
        case VBOOL:
            std::snprintf(text, SQL_PRINT_TEXT, "[B:%d-0x%x]", v.bin, static_cast<unsigned>(v.bin));
            break;
        case VSTRING:
        case VSTRING_ALLOC:
            std::snprintf(text, SQL_PRINT_TEXT, "[S:%s]", v.text ? v.text : "");
            break;
        case VITEM:
        case VITEM_ALLOC:
            // The name field need not be terminated: never read past it.
            std::snprintf(text, SQL_PRINT_TEXT, "[V:%.*s]", v.item ? SQL_ITEM_NAME_SIZE : 0,
                          v.item ? reinterpret_cast<const char *>(v.item) : "");
            break;
        case VLONG:
        case VULONG:
            std::snprintf(text, SQL_PRINT_TEXT, "[L:%lld-0x%llx]", static_cast<long long>(v.lng),
                          static_cast<unsigned long long>(v.lng));
            break;
        case VFLOAT:
            std::snprintf(text, SQL_PRINT_TEXT, "[F:%f]", static_cast<double>(v.flt));
            break;
        default:
            std::snprintf(text, SQL_PRINT_TEXT, "[Unknown leaf type]");
            break;
    }
}

void inner_label(const sql_node *node, char *text) {
    if (const char *name = kind_name(node->kind)) {
        std::snprintf(text, SQL_PRINT_TEXT, "<%s>", name);
    } else {
        // A kind missing from the table is printed as the single character of its value.
        std::snprintf(text, SQL_PRINT_TEXT, "<%c>", node->kind);
    }
}

}  // namespace
}  // namespace sqlfe

using namespace sqlfe;

void sql_print_tree(sql_node *tree) {
    sql_print_node(tree, 0);
}

void sql_print_node(sql_node *node, int depth) {
    // A node past the last column is skipped without printing a line.
    if (node == nullptr || depth < 0 || depth >= SQL_PRINT_SLOTS) return;
    Slot &slot = slots[depth];
    slot.filled = true;
    if (node->kind == TLEAF) {
        leaf_label(node, slot.text);
        sql_print_line(depth);
        return;
    }
    char label[SQL_PRINT_TEXT];
    inner_label(node, label);
    bool has_children = node->left != nullptr || node->right != nullptr;
    // At the last column, %.124s plus the three dots keeps the label within the 127 characters any
    // slot holds.
    if (depth == SQL_PRINT_SLOTS - 1 && has_children) {
        // No column is left for the children: the subtree is shown as cut.
        std::snprintf(slot.text, SQL_PRINT_TEXT, "%.124s...", label);
        sql_print_line(depth);
        return;
    }
    std::snprintf(slot.text, SQL_PRINT_TEXT, "%s", label);
    // The first line printed by the left subtree carries this label. With no left child the node
    // ends a line of its own, so a node with only a right child gets one line and the right child
    // the next. Example: AND(EQ(a,b),c) prints "<AND> <EQ> [S:a]", then [S:b] under the third
    // column, then [S:c] under the second.
    if (node->left != nullptr) {
        sql_print_node(node->left, depth + 1);
    } else {
        sql_print_line(depth);
    }
    // This label was cleared by the earlier line, so the right subtree's lines show this column
    // blank.
    if (node->right != nullptr) sql_print_node(node->right, depth + 1);
}

void sql_print_line(int depth) {
    // A depth past the last column is printed as a line for the last column.
    if (depth >= SQL_PRINT_SLOTS) depth = SQL_PRINT_SLOTS - 1;
    for (int i = 0; i <= depth; ++i) {
        if (slots[i].filled) {
            // Labels wider than 12 characters are not cut here and push the later columns right.
            std::printf("%-12s", slots[i].text);
            slots[i].filled = false;
        } else {
            std::printf("%12s", "");
        }
    }
    std::printf("\n");
}
