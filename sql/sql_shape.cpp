// Named views of the statement trees the grammar builds: which child holds what.
#include "sql/sql.h"

namespace sql {

// False for null, so callers can pass missing children directly.
bool is_leaf(const sql_node *n) {
    return n != nullptr && n->kind == TLEAF;
}

// Empty for null, inner nodes, non-string leaves and a null text, so a missing name or alias reads
// as an empty string.
std::string leaf_text(const sql_node *n) {
    return is_leaf(n) && (n->vtype == VSTRING || n->vtype == VSTRING_ALLOC) && n->value.text
               ? std::string(n->value.text)
               : std::string();
}

// Flattens a left-leaning SNODE chain into source order. It walks left collecting each right
// child, pushes the bottom member, then flattens each right in reverse. Example:
// SNODE(SNODE(a,b),c) yields a, b, c. A null right adds nothing.
void chain_members(const sql_node *n, std::vector<const sql_node *> *out) {
    std::vector<const sql_node *> rights;
    for (; n != nullptr && n->kind == SNODE; n = n->left) rights.push_back(n->right);
    if (n != nullptr) out->push_back(n);
    for (auto it = rights.rbegin(); it != rights.rend(); ++it) chain_members(*it, out);
}

// SSELECT(select list '*', FROM) or SSELECT('*', SNODE(FROM, rest)) where rest is a
// WHERE, an ORDER BY, or SNODE(WHERE, ORDER BY).
bool select_parts(const sql_node *sel, SelectParts *out) {
    if (sel == nullptr || sel->kind != SSELECT || sel->left == nullptr) return false;
    *out = SelectParts{};
    // The select list is the left child of sel's left node.
    out->columns = sel->left->left;
    const sql_node *from = sel->right;
    const sql_node *where = nullptr;
    // Only an SNODE right child carries more than FROM; otherwise where and order stay null.
    if (from != nullptr && from->kind == SNODE) {
        const sql_node *rest = from->right;
        from = from->left;
        if (rest != nullptr && rest->kind == SNODE) {
            where = rest->left;
            out->order = rest->right;
        } else if (rest != nullptr && rest->kind == SWHERE) {
            where = rest;
        } else {
            // A rest that is neither SNODE nor WHERE is taken as the ORDER BY, and a null rest
            // gives no order.
            out->order = rest;
        }
    }
    // Returning false here leaves out partly set.
    if (from == nullptr || from->kind != SFROM) return false;
    out->tables = from->left;
    if (where != nullptr) out->where = where->left;
    // Unwraps the WHERE and ORDER nodes to their left children: the condition and the column list.
    if (out->order != nullptr) out->order = out->order->left;
    return true;
}

bool table_ref(const sql_node *t, TableRef *out) {
    if (t == nullptr || t->kind != N_TABLE) return false;
    out->name = leaf_text(t->left);
    out->alias = leaf_text(t->right);
    return true;
}

bool column_def(const sql_node *e, ColumnDef *out) {
    if (e == nullptr || e->kind != N_ELEMENT || e->right == nullptr || e->right->kind != N_TYPE)
        return false;
    out->name = leaf_text(e->left);
    out->type = leaf_text(e->right->left);
    // A length is present only when the type node has a leaf on its right. It is then read from
    // value.bin; otherwise it is 0.
    out->sized = is_leaf(e->right->right);
    out->length = out->sized ? e->right->right->value.bin : 0;
    return true;
}

bool order_column(const sql_node *o, OrderColumn *out) {
    if (o == nullptr || o->kind != N_ORDER) return false;
    out->column = o->left;
    // Any right child other than a leaf holding SDESC, including null, means ascending.
    out->descending = is_leaf(o->right) && o->right->value.bin == SDESC;
    return true;
}

// SINSERT(name, values) or SINSERT(name, SVALUES(names, values)).
bool insert_parts(const sql_node *ins, InsertParts *out) {
    if (ins == nullptr || ins->kind != SINSERT) return false;
    out->table = leaf_text(ins->left);
    out->names = nullptr;
    out->values = ins->right;
    // Without SVALUES, the right child is the value list itself and names stays null.
    if (out->values != nullptr && out->values->kind == SVALUES) {
        out->names = out->values->left;
        out->values = out->values->right;
    }
    return true;
}

// SUPDATE(name, sets) or SUPDATE(name, SNODE(sets, WHERE)); SDELETE(name, WHERE or null).
bool change_parts(const sql_node *n, ChangeParts *out) {
    if (n == nullptr || (n->kind != SUPDATE && n->kind != SDELETE)) return false;
    out->table = leaf_text(n->left);
    out->sets = nullptr;
    const sql_node *where = nullptr;
    if (n->kind == SUPDATE) {
        out->sets = n->right;
        // An SNODE whose right child is not a WHERE is kept whole as the sets.
        if (out->sets != nullptr && out->sets->kind == SNODE && out->sets->right != nullptr &&
            out->sets->right->kind == SWHERE) {
            where = out->sets->right;
            out->sets = out->sets->left;
        }
    } else {
        where = n->right;
    }
    // Only a DELETE can fail here, since an UPDATE's where is only ever set to a WHERE node.
    if (where != nullptr && where->kind != SWHERE) return false;
    out->where = where != nullptr ? where->left : nullptr;
    return true;
}

void union_members(const sql_node *body, std::vector<const sql_node *> *out) {
    // SUNION(first, rest): the chain leans left, its last member on the right.
    std::vector<const sql_node *> rights;
    for (; body != nullptr && body->kind == SUNION; body = body->left)
        rights.push_back(body->right);
    // Unlike chain_members, this pushes the bottom member even when it is null.
    out->push_back(body);
    for (auto it = rights.rbegin(); it != rights.rend(); ++it) union_members(*it, out);
}

}  // namespace sql
