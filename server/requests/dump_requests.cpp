// Dump requests: a record's slot, an open table, a user, server memory by address and
// the information record, each in the layout the dump clients read.
#include <cstring>

#include "server/requests/requests.h"
#include "server/state/server.h"

namespace ztserver {

// Answers with the slot head and record of one slot of the opening named in the body; the slot
// number comes from the position field of a seek body. A result is read from its kept records,
// anything else through the link's store session.
Served do_dump_record(Link &l, const Bytes &req) {
    rdb::SeekRequest dump{};
    User *u = nullptr;
    if (int code = opening_of(l, req, &dump, &u); code) return fail(l, req, code);
    const int32_t slot = dump.position;
    const TableRef def = def_of(*u->table);
    if (def == nullptr) return fail(l, req, rdb::E_NOENT);
    if (slot < 0) return fail(l, req, rdb::E_INVAL);
    Row row;
    bool found = false;
    // A result's capacity is its record count instead of the definition's: with 5 kept records,
    // slots 5 and above are never found and fail with E_NOENT.
    int64_t capacity = def->capacity;
    if (u->table->result) {
        const ResultRecords &records = u->table->records;
        capacity = records.size();
        if (slot < capacity) {
            const uint8_t *rec = records.at(slot);
            row.record.assign(rec, rec + records.recsize());
            row.stat = rdb::get_rec_head(rec).stat;
            found = true;
        }
    } else {
        // A store read that reports kBusy is answered as E_LOCKED; other store codes pass through
        // unchanged.
        if (int code = l.session->read_slot(*def, slot, &row, &found); code != 0)
            return fail(l, req, code == kBusy ? rdb::E_LOCKED : code);
    }
    // Only a slot past the capacity that was not read fails. An unfound slot within capacity still
    // gets a reply, with an all-zero slot head and no record bytes copied.
    if (slot >= capacity && !found) return fail(l, req, rdb::E_NOENT);
    Bytes r = reply_of(req, static_cast<int32_t>(rdb::dump_record_reply_size(def->recsize)), 0);
    uint8_t slot_head[RDB_SLOT_HEAD_SIZE] = {};
    if (found) {
        // Bit 0x1 marks a found slot, 0x2 repeats bit 0x2 of the row's stat, and 0x8 is set when
        // busy_for reports the range [slot, slot + 1) busy; a result's slots are never checked.
        uint32_t flags = 0x1;
        if (row.stat & 0x2) flags |= 0x2;
        if (!u->table->result && busy_for(l, *def, slot, slot + 1)) flags |= 0x8;
        rdb::encode(slot_head, rdb::SlotHead{flags, 0, 0, 0});
    }
    uint8_t *to = rdb::encode(r.data(), rdb::DumpRecordReply{slot_head, nullptr});
    if (found) std::memcpy(to, row.record.data(), static_cast<std::size_t>(def->recsize));
    return ok(l, r);
}

// Dumps the open table named by td in the dump-table layout; an unknown td fails with E_TABLE.
Served do_dump_table(Link &l, const Bytes &req) {
    rdb::DumpTableRequest dump{};
    if (!body_of(req, &dump)) return fail(l, req, rdb::E_INVAL);
    OpenTable *t = table_by_td(dump.td);
    if (t == nullptr) return fail(l, req, rdb::E_TABLE);
    Bytes r = reply_of(req, rdb::reply_size(RDB_DUMP_TABLE), 0);
    const Bytes rec = dump_table_record(*t);
    rdb::encode(r.data(), rdb::DumpTableReply{rec.data()});
    return ok(l, r);
}

// The index counts the table's users in the order their openings were added; an index out of range
// fails with E_NOENT. The reply carries the user's address beside its record.
Served do_dump_usr(Link &l, const Bytes &req) {
    rdb::DumpUsrRequest dump{};
    if (!body_of(req, &dump)) return fail(l, req, rdb::E_INVAL);
    OpenTable *t = table_by_td(dump.td);
    if (t == nullptr) return fail(l, req, rdb::E_TABLE);
    const int32_t index = dump.index;
    if (index < 0 || index >= static_cast<int32_t>(t->users.size()))
        return fail(l, req, rdb::E_NOENT);
    const User &u = *t->users[static_cast<std::size_t>(index)];
    Bytes r = reply_of(req, rdb::reply_size(RDB_DUMP_USR), 0);
    const Bytes rec = dump_user_record(u);
    rdb::encode(r.data(), rdb::DumpUsrReply{rec.data(), u.addr});
    return ok(l, r);
}

// A negative length fails with E_INVAL, and a range dump_mem refuses fails with E_NOENT.
Served do_dump_mem(Link &l, const Bytes &req) {
    rdb::DumpMemRequest dump{};
    if (!body_of(req, &dump) || dump.length < 0) return fail(l, req, rdb::E_INVAL);
    Bytes bytes;
    if (!dump_mem(dump.address, dump.length, &bytes)) return fail(l, req, rdb::E_NOENT);
    // The reply is sized by the bytes dump_mem returned, not by the length asked for.
    const auto n = static_cast<int32_t>(bytes.size());
    Bytes r = reply_of(req, static_cast<int32_t>(rdb::dump_mem_reply_size(n)), 0);
    rdb::encode(r.data(), rdb::DumpMemReply{n, bytes.data()});
    return ok(l, r);
}

// Needs no body, so the request is never decoded.
Served do_dump_inf(Link &l, const Bytes &req) {
    Bytes r = reply_of(req, rdb::reply_size(RDB_DUMP_INF), 0);
    const Bytes body = dump_info();
    rdb::encode(r.data(), rdb::DumpInfReply{body.data(), 0});
    return ok(l, r);
}

}  // namespace ztserver
