// Exit handlers: registered under a unique class, run once in registration order when
// the process ends through qor_exit.
#include "runtime/qor.h"

namespace {
// Each record is reached by casting its dl_link_t pointer, so link must stay the first member or
// the casts in first_handler and next_handler break.
struct epilog_t {
    dl_link_t link;
    int cls;
    qor_epilogfunc func;
};

// A self-linked sentinel: an empty list points at itself, and next_handler returns null once the
// next link is this sentinel.
dl_link_t _qor_epilog_list = {&_qor_epilog_list, &_qor_epilog_list};

epilog_t *first_handler() {
    return reinterpret_cast<epilog_t *>(_dl_head(&_qor_epilog_list));
}

epilog_t *next_handler(epilog_t *e) {
    dl_link_t *next = e->link.next;
    return next == &_qor_epilog_list ? nullptr : reinterpret_cast<epilog_t *>(next);
}

epilog_t *find_handler(int cls) {
    for (epilog_t *e = first_handler(); e != nullptr; e = next_handler(e)) {
        if (e->cls == cls) return e;
    }
    return nullptr;
}
}  // namespace

void _qor_init_epilog() {
    qor::Trace tr(M_SKL, "_qor_init_epilog");
    _dl_init(&_qor_epilog_list);
    tr.ret();
}

int qor_set_epilog(int cls, qor_epilogfunc func) {
    qor::Trace tr(M_SKL, "qor_set_epilog");
    QOR_NOTE(tr, qor::LV_C, "class=%d\n", cls);
    // Classes 0 to 199 inclusive are accepted; 200 or -1 fail with E_INVAL.
    if (cls < 0 || cls > 199 || func == nullptr) {
        qor_errno = qor::E_INVAL;
        return tr.ret(-1);
    }
    // At most one handler per class, so a class number alone identifies the record that
    // qor_del_epilog removes.
    if (find_handler(cls) != nullptr) {
        tr.point("ERR: Duplicate class");
        qor_errno = qor::E_INVAL;
        return tr.ret(-1);
    }
    auto *e = static_cast<epilog_t *>(qor_malloc(sizeof(epilog_t)));
    // On allocation failure it returns -1 without setting qor_errno itself.
    if (e == nullptr) return tr.ret(-1);
    e->cls = cls;
    e->func = func;
    // Inserting before the sentinel puts the record at the tail, which gives the registration
    // order that _qor_exec_epilog walks.
    _dl_insert(&e->link, &_qor_epilog_list);
    return tr.ret(0);
}

int qor_del_epilog(int cls) {
    qor::Trace tr(M_SKL, "qor_del_epilog");
    QOR_NOTE(tr, qor::LV_C, "class=%d\n", cls);
    epilog_t *e = find_handler(cls);
    if (e == nullptr) {
        tr.point("ERR: Not found class");
        qor_errno = qor::E_INVAL;
        return tr.ret(-1);
    }
    _dl_remove(&e->link);
    qor_free(e);
    return tr.ret(0);
}

void _qor_exec_epilog() {
    qor::Trace tr(M_SKL, "_qor_exec_epilog");
    // The next record is taken after the call, so that a handler registered by a running
    // handler runs too.
    for (epilog_t *e = first_handler(); e != nullptr;) {
        QOR_NOTE(tr, qor::LV_C, "exec class=%d\n", e->cls);
        e->func();
        epilog_t *next = next_handler(e);
        // Each record is unlinked and freed after it runs, so a handler runs once and a second
        // call finds nothing left.
        _dl_remove(&e->link);
        qor_free(e);
        e = next;
    }
    tr.ret();
}
