// What the request handlers share: replies, the bodies of requests and the openings
// they name, and the handlers themselves, one group per file.  Internal to server/.
#pragma once

#include <cstring>
#include <string>

#include "server/state/server.h"

namespace ztserver {

// An error reply of the length the client reads for that request, sent.
Served fail(Link &l, const Bytes &req, int err) REQUIRES(server_lock);
Served ok(Link &l, Bytes &reply) REQUIRES(server_lock);
// A refusal after which nothing more is read from the peer.
Served refuse_and_cut(Link &l, const Bytes &req, int err) REQUIRES(server_lock);

// A NUL-terminated text of a fixed-width field; false when the field has no NUL.
template <std::size_t N>
bool text_field(const char (&field)[N], std::string *out) {
    const std::size_t n = strnlen(field, N);
    if (n == N) return false;
    out->assign(field, n);
    return true;
}

// The body of a request whose length the dispatcher has checked (or that decodes
// variable lengths itself); false when it disagrees with its own fields.
template <typename Body>
bool body_of(const Bytes &req, Body *body) {
    return rdb::decode(req.data(), req.size(), body);
}

// The definition an opening reads by: a result's own, or the catalogue's.
// Held across store calls: the catalogue may change meanwhile.
TableRef def_of(const OpenTable &t) REQUIRES(server_lock);
// The user `ud` of this link opened on table `td`.
int find_user(Link &l, uint32_t td, uint32_t ud, User **out) REQUIRES(server_lock);

// The opening named by the td and ud of a request's body, decoded into `body`.
template <typename Body>
int opening_of(Link &l, const Bytes &req, Body *body, User **out) REQUIRES(server_lock) {
    if (!body_of(req, body)) return rdb::E_INVAL;
    return find_user(l, body->td, body->ud, out);
}

// The same for a request that carries nothing else.
int opening_of(Link &l, const Bytes &req, User **out) REQUIRES(server_lock);

OpenTable *open_table_named(const std::string &name) REQUIRES(server_lock);
OpenTable *table_by_td(uint32_t td) REQUIRES(server_lock);

// Links and the server itself (control.cpp).
Served do_link(Link &l, const Bytes &req) REQUIRES(server_lock);
Served do_unlink(Link &l, const Bytes &req) REQUIRES(server_lock);
Served do_restart(Link &l, const Bytes &req) REQUIRES(server_lock);

// Tables and their openings (tables.cpp).
Served do_create(Link &l, const Bytes &req) REQUIRES(server_lock);
Served do_drop(Link &l, const Bytes &req) REQUIRES(server_lock);
Served do_open(Link &l, const Bytes &req) REQUIRES(server_lock);
Served do_close(Link &l, const Bytes &req) REQUIRES(server_lock);
Served do_number(Link &l, const Bytes &req) REQUIRES(server_lock);
Served do_compress(Link &l, const Bytes &req) REQUIRES(server_lock);
Served do_list(Link &l, const Bytes &req) REQUIRES(server_lock);

// Records: insert, find and the read position (records.cpp).
Served do_insert(Link &l, const Bytes &req) REQUIRES(server_lock);
Served do_find(Link &l, const Bytes &req) REQUIRES(server_lock);
Served do_rewind(Link &l, const Bytes &req) REQUIRES(server_lock);
Served do_seek(Link &l, const Bytes &req) REQUIRES(server_lock);

// Event waits on busy records (txn.cpp).
Served do_event_wait(Link &l, const Bytes &req) REQUIRES(server_lock);
Served do_event_cancel(Link &l, const Bytes &req) REQUIRES(server_lock);

// Dumps of server objects (dump_requests.cpp).
Served do_dump_record(Link &l, const Bytes &req) REQUIRES(server_lock);
Served do_dump_table(Link &l, const Bytes &req) REQUIRES(server_lock);
Served do_dump_usr(Link &l, const Bytes &req) REQUIRES(server_lock);
Served do_dump_mem(Link &l, const Bytes &req) REQUIRES(server_lock);
Served do_dump_inf(Link &l, const Bytes &req) REQUIRES(server_lock);

}  // namespace ztserver
