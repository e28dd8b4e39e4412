// Defining a new table (left open on the link) and dropping one.
#include <cstring>

#include "dbclient/rdb_intern.h"

namespace {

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

// Takes the table's description from a create reply into the item table made for it:
// as many items as were sent.
int describe_created(rdb_table_t *desc, const rdb::CreateReply &created, int n) {
    if (created.n != n || !rdb::fill_items(desc->t_items, created.items, n, created.recsize)) {
        qor_errno = rdb::E_CONFUSED;
        return -1;
    }
    desc->td = created.td;
    desc->ud = created.ud;
    desc->t_max = created.capacity;
    desc->t_recsize = created.recsize;
    return 0;
}

// Sends the create request and reads its reply into the buffers made for them.  When the
// server made the table but its reply cannot be taken over, the opening is given back.
int exchange_create(rdb_link_t *link, rdb_table_t *desc, const char *name, int capacity, int n,
                    const rdb_item_t *items, uint8_t *req, uint8_t *reply) {
    const int request_len = rdb::create_request_size(n);
    const int reply_len = rdb::create_reply_size(n);
    rdb_head_init(req, RDB_CREATE, request_len);
    rdb::CreateRequest body{};
    rdb::copy_bounded(body.name, name, sizeof body.name);
    body.handle = rdb::new_client_handle();
    body.capacity = capacity;
    body.n = n;
    rdb::encode(req, body, items);
    if (rdb::exchange_fixed(link->l_port, req, request_len, reply, reply_len) != 0) return -1;
    rdb::CreateReply created{};
    if (!rdb::decode(reply, static_cast<size_t>(reply_len), &created)) return -1;
    if (describe_created(desc, created, n) != 0) {
        rdb::release_opening(link->l_port, created.td, created.ud);
        return -1;
    }
    return 0;
}
}  // namespace

rdb_table_t *rdb_create(rdb_link_t *link, const char *name, int capacity, int n,
                        rdb_item_t *items) {
    qor::Trace tr(M_RDB, "rdb_create");
    if (capacity <= 0 || n <= 0 || rdb::create_request_size(n) < 0 || items == nullptr ||
        name == nullptr || std::strlen(name) >= 128) {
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

    // Everything the call needs is made before anything is sent, so that a table the
    // server has made never waits on memory the client cannot get.
    rdb_table_t *desc = rdb::new_table();
    if (desc == nullptr) return tr.ret(desc);
    desc->t_items = rdb::new_items(n);
    auto *req = desc->t_items != nullptr
                    ? static_cast<uint8_t *>(qor_zalloc(rdb::create_request_size(n)))
                    : nullptr;
    auto *reply =
        req != nullptr ? static_cast<uint8_t *>(qor_zalloc(rdb::create_reply_size(n))) : nullptr;
    if (desc->t_items != nullptr && reply == nullptr) qor_errno = rdb::E_NOMEM;
    const bool failed =
        reply == nullptr || exchange_create(link, desc, name, capacity, n, items, req, reply) != 0;
    // On failure everything is released newest first, each under its label: the reply
    // buffer (err5), the request (err4), the item table (err3), the descriptor (err2).
    if (reply != nullptr) {
        if (failed) tr.point("err5");
        qor_free(reply);
    }
    if (req != nullptr) {
        if (failed) tr.point("err4");
        qor_free(req);
    }
    if (failed) {
        if (desc->t_items != nullptr) tr.point("err3");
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
    rdb::Request req(RDB_DROP);
    rdb::DropRequest body{};
    rdb::copy_bounded(body.name, name, sizeof body.name);
    rdb::encode(req.bytes, body);
    rdb::Reply reply;
    return tr.ret(rdb::exchange_fixed(link->l_port, req, reply));
}

int rdb_compress(rdb_table_t *desc) {
    qor::Trace tr(M_RDB, "rdb_compress");
    rdb::Reply reply;
    rdb::CompressReply fresh{};
    if (rdb::table_exchange(desc, RDB_COMPRESS, reply, rdb::ids) != 0 ||
        !rdb::decode(reply.bytes, static_cast<size_t>(reply.size), &fresh)) {
        return tr.ret(-1);
    }
    desc->td = fresh.td;
    desc->ud = fresh.ud;
    desc->t_max = fresh.capacity;
    return tr.ret(0);
}
