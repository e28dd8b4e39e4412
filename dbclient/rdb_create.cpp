// Defining a new table (left open on the link) and dropping one.
#include <climits>
#include <cstring>

#include "dbclient/rdb_intern.h"

namespace {
constexpr int kCreateHead = 180;
constexpr int kCreateReplyHead = 60;
constexpr int kItemSize = static_cast<int>(sizeof(rdb_item_t));
constexpr int kMaxItems = (INT_MAX - kCreateHead) / kItemSize;

bool has_duplicate_names(int n, const rdb_item_t *items) {
    for (int i = 0; i < n; ++i) {
        for (int j = i + 1; j < n; ++j) {
            if (std::memcmp(items[i].name, items[j].name, sizeof items[i].name) == 0) return true;
        }
    }
    return false;
}

// Checks the caller's items and fills in their storage sizes.
bool prepare_items(int n, rdb_item_t *items) {
    for (int i = 0; i < n; ++i) {
        rdb_item_t &item = items[i];
        if (item.len <= 0 || item.len > INT32_MAX - 3 ||
            strnlen(item.name, sizeof item.name) >= 128 || item.type < HEX || item.type > ULONG) {
            return false;
        }
        item.size = rdb::item_size(item.len);
    }
    return true;
}

bool open_on_link(rdb_link_t *link, const char *name) {
    for (rdb_table_t *t = rdb::first_table(link); t != nullptr; t = rdb::next_table(link, t)) {
        if (std::strncmp(t->t_name, name, sizeof t->t_name) == 0) return true;
    }
    return false;
}

// What a create reply says, checked against what was asked.
int describe(rdb_table_t *desc, const uint8_t *reply, int n) {
    const int m = port::get_i32(reply + 56);
    const int32_t recsize = port::get_i32(reply + 52);
    if (m != n) {
        qor_errno = rdb::E_CONFUSED;
        return -1;
    }
    desc->t_items = rdb::decode_items(reply + kCreateReplyHead, m, recsize);
    if (desc->t_items == nullptr) return -1;
    desc->td = port::get_le32(reply + 40);
    desc->ud = port::get_le32(reply + 44);
    desc->t_max = port::get_i32(reply + 48);
    desc->t_recsize = recsize;
    return 0;
}
}  // namespace

rdb_table_t *rdb_create(rdb_link_t *link, const char *name, int capacity, int n,
                        rdb_item_t *items) {
    qor::Trace tr(M_RDB, "rdb_create");
    if (capacity <= 0 || n <= 0 || n > kMaxItems || items == nullptr || name == nullptr ||
        std::strlen(name) >= 128) {
        qor_errno = rdb::E_INVAL;
        return tr.ret<rdb_table_t *>(nullptr);
    }
    if (!rdb::link_ok(link)) {
        qor_errno = rdb::E_SERVER;
        return tr.ret<rdb_table_t *>(nullptr);
    }
    if (has_duplicate_names(n, items)) {
        qor_errno = rdb::E_EXIST;
        return tr.ret<rdb_table_t *>(nullptr);
    }
    if (!prepare_items(n, items)) {
        qor_errno = rdb::E_INVAL;
        return tr.ret<rdb_table_t *>(nullptr);
    }
    if (open_on_link(link, name)) {
        qor_errno = rdb::E_EXIST;
        return tr.ret<rdb_table_t *>(nullptr);
    }

    const int request_len = kCreateHead + kItemSize * n;
    const long reply_len = kCreateReplyHead + static_cast<long>(kItemSize) * n;
    rdb_table_t *desc = rdb::new_table();
    if (desc == nullptr) return tr.ret(desc);
    auto *req = static_cast<uint8_t *>(qor_zalloc(request_len));
    auto *reply = req != nullptr ? static_cast<uint8_t *>(qor_zalloc(reply_len)) : nullptr;
    int result = -1;
    if (reply == nullptr) {
        qor_errno = rdb::E_NOMEM;
    } else {
        rdb_head_init(req, RDB_CREATE, request_len);
        rdb::copy_bounded(reinterpret_cast<char *>(req + 40), name, 128);
        port::put_le32(req + 168, rdb::new_client_handle());
        port::put_i32(req + 172, capacity);
        port::put_i32(req + 176, n);
        for (int i = 0; i < n; ++i) rdb::put_item(req + kCreateHead + kItemSize * i, items[i]);
        if (rdb::exchange_fixed(link->l_port, req, request_len, reply,
                                static_cast<int>(reply_len)) == 0) {
            result = describe(desc, reply, n);
        }
    }
    // On failure everything is released newest first, each under its label: the reply
    // buffer (err5), the request (err4), the item table (err3), the descriptor (err2).
    const bool failed = result != 0;
    if (reply != nullptr) {
        if (failed) tr.point("err5");
        qor_free(reply);
    }
    if (req != nullptr) {
        if (failed) tr.point("err4");
        qor_free(req);
    }
    if (failed) {
        tr.point("err3");
        tr.point("err2");
        rdb::free_table(desc);
        return tr.ret<rdb_table_t *>(nullptr);
    }
    rdb::copy_bounded(desc->t_name, name, sizeof desc->t_name);
    desc->t_link = link;
    _dl_insert(&desc->link, &link->l_tables);
    return tr.ret(desc);
}

int rdb_drop(rdb_link_t *link, const char *name) {
    qor::Trace tr(M_RDB, "rdb_drop");
    if (name == nullptr || std::strlen(name) >= 128) {
        qor_errno = rdb::E_INVAL;
        return tr.ret(-1);
    }
    if (!rdb::link_ok(link)) {
        qor_errno = rdb::E_SERVER;
        return tr.ret(-1);
    }
    if (open_on_link(link, name)) {
        qor_errno = rdb::E_TBUSY;
        return tr.ret(-1);
    }
    rdb::Request<168> req(RDB_DROP);
    req.put_text(40, name, 128);
    rdb::Reply<40> reply;
    return tr.ret(rdb::exchange_fixed(link->l_port, req.bytes, 168, reply.bytes, 40));
}

int rdb_compress(rdb_table_t *desc) {
    qor::Trace tr(M_RDB, "rdb_compress");
    p_port_t *port = rdb::table_port(desc);
    if (port == nullptr) return tr.ret(-1);
    rdb::Request<48> req(RDB_COMPRESS);
    req.put_u(40, desc->td);
    req.put_u(44, desc->ud);
    rdb::Reply<52> reply;
    if (rdb::exchange_fixed(port, req.bytes, 48, reply.bytes, 52) != 0) return tr.ret(-1);
    desc->td = reply.at_u(40);
    desc->ud = reply.at_u(44);
    desc->t_max = reply.at(48);
    return tr.ret(0);
}
