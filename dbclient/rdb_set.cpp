// Filling and reading items of a record in the caller's memory.
#include <cstring>

#include "dbclient/rdb_intern.h"

namespace {
// The item of a valid descriptor named exactly `name`; null with the reason set.
const rdb_item_t *named_item(rdb_table_t *desc, const char *name) {
    if (!rdb::table_ok(desc)) {
        qor_errno = rdb::E_TABLE;
        return nullptr;
    }
    const rdb_item_t *it = rdb::find_item(desc, name);
    if (it == nullptr) qor_errno = rdb::E_ITEM;
    return it;
}
}  // namespace

int rdb_set(rdb_table_t *desc, void *record, const char *item, const void *value) {
    qor::Trace tr(M_RDB, "rdb_set");
    const rdb_item_t *it = named_item(desc, item);
    if (it == nullptr) return tr.ret(-1);
    std::memcpy(static_cast<uint8_t *>(record) + it->off, value, static_cast<size_t>(it->len));
    return tr.ret(0);
}

int rdb_get(rdb_table_t *desc, const void *record, const char *item, void *dest, int *length) {
    qor::Trace tr(M_RDB, "rdb_get");
    const rdb_item_t *it = named_item(desc, item);
    if (it == nullptr) return tr.ret(-1);
    *length = it->len;
    std::memcpy(dest, static_cast<const uint8_t *>(record) + it->off, static_cast<size_t>(it->len));
    return tr.ret(0);
}
