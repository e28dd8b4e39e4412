// The list of the server's tables, handed whole to the caller.
#include "dbclient/rdb_intern.h"

// exchange_variable peeks the reply's leading part, allocates room for the whole reply and reads
// it. Null means no reply is held, so there is nothing to free.
int rdb_list(rdb_link_t *link, uint8_t **reply) {
    qor::Trace tr(M_RDB, "rdb_list");
    if (!rdb::link_ok(link)) {
        qor_errno = rdb::E_SERVER;
        return tr.ret(-1);
    }
    rdb::Request req(RDB_LIST);
    int len = 0;
    uint8_t *list = rdb::exchange_variable(link->l_port, req, &len);
    if (list == nullptr) return tr.ret(-1);
    rdb::ListReply entries{};
    // The reply reaches the caller only once its entry count matches its length exactly. A reply
    // that does not match is released here and the call fails.
    if (!rdb::decode(list, static_cast<size_t>(len), &entries)) {
        qor_free(list);
        return tr.ret(-1);
    }
    *reply = list;
    return tr.ret(0);
}
