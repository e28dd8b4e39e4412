// The parse tree: constructors, the pre-order search and release.  Nodes come zero-filled
// from memory pool 0.
#include <bit>
#include <cstring>
#include <vector>

#include "sql/sql.h"

namespace sqlfe {
namespace {

// Returns a zero-filled node from pool 0 with kind TLEAF and the given vtype, or null when the
// pool cannot supply one. Every other field stays zero, so len starts at 0.
sql_node *new_leaf(int vtype) {
    auto *n = static_cast<sql_node *>(zt_pool_zalloc(0, sizeof(sql_node)));
    if (n != nullptr) {
        n->kind = TLEAF;
        n->vtype = vtype;
    }
    return n;
}

// Releases what a leaf owns.
void free_payload(sql_node *leaf) {
    // Only VSTRING_ALLOC text and VITEM_ALLOC items belong to the leaf. Nulling the pointer makes
    // a second call on the same leaf do nothing.
    if (leaf->vtype == VSTRING_ALLOC && leaf->value.text != nullptr) {
        zt_pool_free(leaf->value.text);
        leaf->value.text = nullptr;
    } else if (leaf->vtype == VITEM_ALLOC && leaf->value.item != nullptr) {
        zt_pool_free(leaf->value.item);
        leaf->value.item = nullptr;
    }
}

// Set while a search has gone past the node it was asked to start after.
bool passed_after = false;

}  // namespace
}  // namespace sqlfe

using namespace sqlfe;

// A null text sets qor_errno to E_INVAL and yields null. The leaf keeps the caller's pointer as
// VSTRING, which free_payload never releases, so the text must outlive the node. len counts the
// terminator: "abc" gives 4.
sql_node *sql_sname(const char *text) {
    qor::Trace tr(M_RDB, "sql_sname");
    if (text == nullptr) {
        qor_errno = qor::E_INVAL;
        return tr.ret(static_cast<sql_node *>(nullptr));
    }
    sql_node *n = new_leaf(VSTRING);
    if (n != nullptr) {
        n->len = static_cast<int32_t>(std::strlen(text) + 1);
        n->value.text = const_cast<char *>(text);
    }
    return tr.ret(n);
}

sql_node *sql_bin(int32_t value) {
    qor::Trace tr(M_SQL, "sql_bin");
    sql_node *n = new_leaf(VBIN);
    if (n != nullptr) n->value.bin = value;
    return tr.ret(n);
}

sql_node *sql_long(int64_t value) {
    qor::Trace tr(M_SQL, "sql_long");
    sql_node *n = new_leaf(VLONG);
    if (n != nullptr) n->value.lng = value;
    return tr.ret(n);
}

sql_node *sql_number(int64_t value) {
    sql_node *n = sql_long(value);
    // The leaf keeps its bits and is only retyped. len stays 0 from the zero fill, which sql_minus
    // reads as positive.
    if (n != nullptr && sqlfe::number_unsigned) n->vtype = VULONG;
    return n;
}

sql_node *sql_float(double value) {
    qor::Trace tr(M_SQL, "sql_float");
    sql_node *n = new_leaf(VFLOAT);
    // The double is narrowed to float here, so digits beyond float precision are lost.
    if (n != nullptr) n->value.flt = static_cast<float>(value);
    return tr.ret(n);
}

// The children are stored as given, and either may be null. If allocation fails, the result is
// null and the children still belong to the caller.
sql_node *sql_tree(sql_node *left, int kind, sql_node *right) {
    qor::Trace tr(M_SQL, "sql_tree");
    auto *n = static_cast<sql_node *>(zt_pool_zalloc(0, sizeof(sql_node)));
    if (n != nullptr) {
        n->kind = kind;
        n->left = left;
        n->right = right;
    }
    return tr.ret(n);
}

sql_node *sql_minus(sql_node *leaf) {
    qor::Trace tr(M_SQL, "sql_minus");
    // Negation happens in place, and the same leaf is returned. Nodes that are not leaves pass
    // through unchanged.
    if (leaf == nullptr || leaf->kind != TLEAF) return tr.ret(leaf);
    // Negation through unsigned arithmetic: the most negative value stays itself.
    switch (leaf->vtype) {
        case VBIN:
            leaf->value.bin = static_cast<int32_t>(0u - static_cast<uint32_t>(leaf->value.bin));
            break;
        case VLONG:
            leaf->value.lng = static_cast<int64_t>(0ull - static_cast<uint64_t>(leaf->value.lng));
            break;
        case VULONG:
            // The most negative integer is signed; below it a constant keeps its magnitude
            // and len 1 marks it negative.
            if (leaf->len == 0 && static_cast<uint64_t>(leaf->value.lng) == (1ull << 63)) {
                leaf->vtype = VLONG;
            } else {
                leaf->len = leaf->len == 0 ? 1 : 0;
            }
            break;
        case VFLOAT:
            // Flipping the sign bit also turns 0.0 into -0.0.
            leaf->value.flt =
                std::bit_cast<float>(std::bit_cast<uint32_t>(leaf->value.flt) ^ 0x80000000u);
            break;
        default:
            break;
    }
    return tr.ret(leaf);
}

sql_node *sql_getnode(sql_node *tree, sql_node *after, int kind) {
    qor::Trace tr(M_SQL, "sql_getnode");
    // Clearing the flag first keeps a finished or abandoned search from leaking into this one.
    // Passing the previous result as after walks every node of a kind in pre-order.
    passed_after = false;
    return tr.ret(sql_findnode(tree, after, kind));
}

sql_node *sql_findnode(sql_node *node, sql_node *after, int kind) {
    qor::Trace tr(M_SQL, "sql_findnode");
    if (node == nullptr) return tr.ret(static_cast<sql_node *>(nullptr));
    // The after node is tested before the flag is set, so it is never returned itself; the search
    // resumes with its descendants. If after is not in the tree, nothing matches.
    if ((after == nullptr || passed_after) && node->kind == kind) return tr.ret(node);
    if (node == after) passed_after = true;
    if (node->kind == TLEAF) return tr.ret(static_cast<sql_node *>(nullptr));
    if (node->left != nullptr) {
        if (sql_node *found = sql_findnode(node->left, after, kind)) return tr.ret(found);
    }
    if (node->right != nullptr) {
        if (sql_node *found = sql_findnode(node->right, after, kind)) return tr.ret(found);
    }
    return tr.ret(static_cast<sql_node *>(nullptr));
}

// Frees the descendants and a leaf's payload, but not node itself. Its links are cleared, and 0 is
// returned in every case.
int sql_free1(sql_node *node) {
    qor::Trace tr(M_SQL, "sql_free1");
    if (node == nullptr) return tr.ret(0);
    if (node->kind == TLEAF) {
        free_payload(node);
        return tr.ret(0);
    }
    // The descendants go without recursion: a tree read from a stream may be as deep as
    // pool 0 is large.
    std::vector<sql_node *> todo;
    if (node->left) todo.push_back(node->left);
    if (node->right) todo.push_back(node->right);
    node->left = nullptr;
    node->right = nullptr;
    while (!todo.empty()) {
        sql_node *n = todo.back();
        todo.pop_back();
        if (n->kind == TLEAF) {
            free_payload(n);
        } else {
            if (n->left) todo.push_back(n->left);
            if (n->right) todo.push_back(n->right);
        }
        // Each node is freed only after its children have been pushed, because its fields cannot
        // be read once it is released.
        zt_pool_free(n);
    }
    return tr.ret(0);
}

// Releases the whole tree, root included; a null tree is ignored.
void sql_free(sql_node *node) {
    qor::Trace tr(M_SQL, "sql_free");
    if (node != nullptr) {
        sql_free1(node);
        zt_pool_free(node);
    }
    tr.ret();
}
