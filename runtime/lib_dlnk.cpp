// The one list primitive of the system: circular doubly linked lists whose records
// begin with their links.  A static head that was never initialised (both links null)
// counts as empty.
#include "runtime/qor.h"

void _dl_init(dl_link_t *list) {
    qor::Trace tr(M_UTL, "_dl_init");
    list->next = list;
    list->prev = list;
    tr.ret();
}

void _dl_insert(dl_link_t *node, dl_link_t *pos) {
    qor::Trace tr(M_UTL, "_dl_insert");
    node->prev = pos->prev;
    node->next = pos;
    if (pos->prev != nullptr) pos->prev->next = node;
    pos->prev = node;
    tr.ret();
}

void _dl_append(dl_link_t *node, dl_link_t *pos) {
    qor::Trace tr(M_UTL, "_dl_append");
    node->prev = pos;
    node->next = pos->next;
    if (pos->next != nullptr) pos->next->prev = node;
    pos->next = node;
    tr.ret();
}

void _dl_remove(dl_link_t *node) {
    qor::Trace tr(M_UTL, "_dl_remove");
    if (node->prev != nullptr) node->prev->next = node->next;
    if (node->next != nullptr) node->next->prev = node->prev;
    tr.ret();
}

dl_link_t *_dl_head(dl_link_t *list) {
    qor::Trace tr(M_UTL, "_dl_head");
    dl_link_t *first = list->next;
    return tr.ret(first == nullptr || first == list ? nullptr : first);
}

dl_link_t *_dl_tail(dl_link_t *list) {
    qor::Trace tr(M_UTL, "_dl_tail");
    dl_link_t *last = list->prev;
    return tr.ret(last == nullptr || last == list ? nullptr : last);
}
