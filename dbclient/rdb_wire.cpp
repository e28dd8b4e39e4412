// The request and reply layouts, field by field.  Nothing else computes where a field
// of a database record lies: the client calls, the SQL client and the server all go
// through these encoders and decoders.
#include <cstdlib>
#include <cstring>

#include "dbclient/rdb_wire.h"

namespace rdb {
namespace {
// Items travel as sizeof(rdb_item_t) bytes each, so the wire width of an item follows the struct.
constexpr size_t kItem = sizeof(rdb_item_t);
constexpr size_t kListEntry = RDB_LIST_ENTRY_SIZE;
constexpr size_t kListHead = 44;
// Each head is the header plus the fixed fields its encoder writes. The open reply's 64 is 40 plus
// six 32-bit words. Create's 180 is 40, a 128-byte name and three words. The insert request's 60
// is 40 plus five words.
constexpr size_t kOpenHead = 64;
constexpr size_t kCreateHead = 180;
constexpr size_t kCreateReplyHead = 60;
constexpr size_t kFindReplyHead = 48;
constexpr size_t kInsertHead = 60;
constexpr size_t kResultHead = 60;
constexpr size_t kAffected = 44;
constexpr size_t kDumpRecordHead = 40 + RDB_SLOT_HEAD_SIZE;
constexpr size_t kDumpMemHead = 44;
constexpr size_t kNameField = 128;

// Request length (-1: varies) and reply length (the peeked part when it varies).
struct Shape {
    int32_t code;
    int32_t request;
    int32_t reply;
};
// shape_of searches this table linearly. A code missing from it gets request_size -1 and
// reply_size HEAD. Every length includes the 40-byte header, so UNLINK at 40/40 is header only
// both ways.
constexpr Shape kShapes[] = {
    {RDB_LINK, 144, 144},
    {RDB_UNLINK, 40, 40},
    {RDB_CREATE, -1, static_cast<int32_t>(kCreateReplyHead)},
    {RDB_DROP, 168, 40},
    {RDB_OPEN, 172, 40},
    {RDB_CLOSE, 48, 40},
    {RDB_INSERT, -1, 60},
    {RDB_FIND, 56, static_cast<int32_t>(kFindReplyHead)},
    {RDB_REWIND, 48, 40},
    {RDB_COMPRESS, 48, 52},
    {RDB_EVENT_WAIT, 56, 40},
    {RDB_EVENT_CANCEL, 56, 40},
    {RDB_NUMBER, 48, 48},
    {RDB_STOP, 40, 40},
    {RDB_RESTART, 296, 40},
    {RDB_LIST, 40, 40},
    {RDB_SEEK, 52, 40},
    {RDB_SHUTDOWN, 40, 40},
    {RDB_DUMP_POC, 40, 40},
    {RDB_DUMP_INF, 40, RDB_INFO_SIZE},
    {RDB_DUMP_RECORD, 52, static_cast<int32_t>(kDumpRecordHead)},
    {RDB_DUMP_TABLE, 44, 40 + RDB_TABLE_DUMP_SIZE},
    {RDB_DUMP_USR, 48, 48 + RDB_USER_SIZE},
    {RDB_DUMP_MEM, 48, static_cast<int32_t>(kDumpMemHead)},
    {RDB_SQL, -1, 40},
};

// The first row whose code matches wins. A repeated code would never reach its later rows.
const Shape *shape_of(int32_t code) {
    for (const Shape &s : kShapes)
        if (s.code == code) return &s;
    return nullptr;
}

// size is the whole record, header included. The writer covers only what follows the header, which
// rdb_head_init fills. If an encoder writes more than its shape, reserve aborts.
Writer body(uint8_t *record, size_t size) {
    return Writer(record + HEAD, size - static_cast<size_t>(HEAD));
}

// True when a request of a fixed length has that length.
bool fixed(size_t got, int32_t code) {
    // fixed is used only by decoders of fixed-length requests. A length that differs from the
    // shape is E_CONFUSED.
    if (got == static_cast<size_t>(request_size(code))) return true;
    qor_errno = E_CONFUSED;
    return false;
}

// A reader over the body of a record; failed at once when not even the header came.
Reader body_of(const uint8_t *record, size_t size) {
    // A reader in the failed state returns null from bytes, 0 from u32 and i32, and zeros from
    // text. A decoder can therefore read every field and rely on a single done() at the end.
    if (size >= static_cast<size_t>(HEAD)) return Reader(record + HEAD, size - HEAD);
    Reader r(record, 0);
    r.skip(1);
    return r;
}

// confused returns false so that callers can write both "return confused();" and "ok ||
// confused()".
bool confused() {
    qor_errno = E_CONFUSED;
    return false;
}

// Items of a reply: n descriptors that must be there in full.
const uint8_t *items_of(Reader &r, int32_t n) {
    // The product is formed in 64 bits, so a huge n cannot wrap. A negative or oversized n fails
    // the reader, and done() then reports it. The result points into the record itself; each item
    // is read later with item_at.
    if (n < 0 || static_cast<uint64_t>(n) * kItem > r.left()) {
        r.skip(r.left() + 1);
        return nullptr;
    }
    return r.bytes(static_cast<size_t>(n) * kItem);
}

// put_item writes in place at here(). zero(kItem) then only moves the writer past those bytes.
void put_items(Writer &w, const rdb_item_t *items, int32_t n) {
    for (int32_t i = 0; i < n; ++i) {
        put_item(w.here(), items[i]);
        w.zero(kItem);
    }
}
}  // namespace

// ---------------------------------------------------------------------------------

int32_t Reader::i32() {
    // The little-endian word is reinterpreted as signed. A failed read gives 0.
    return static_cast<int32_t>(u32());
}

uint32_t Reader::u32() {
    const uint8_t *p = bytes(4);
    return p != nullptr ? port::get_le32(p) : 0;
}

// A failure is permanent: ok_ stays false and left_ drops to 0, so every later read fails as well.
// A request for 0 bytes succeeds and returns the current position.
const uint8_t *Reader::bytes(size_t n) {
    if (!ok_ || n > left_) {
        ok_ = false;
        left_ = 0;
        return nullptr;
    }
    const uint8_t *p = at_;
    at_ += n;
    left_ -= n;
    return p;
}

// Exactly width bytes are copied and no terminator is added. Decoders that need one pass sizeof
// minus 1 into a field they zeroed first.
void Reader::text(char *field, size_t width) {
    const uint8_t *p = bytes(width);
    if (p != nullptr)
        std::memcpy(field, p, width);
    else
        std::memset(field, 0, width);
}

// done is true only when nothing failed and every byte was read. Trailing bytes count as
// E_CONFUSED just as short ones do.
bool Reader::done() {
    if (ok_ && left_ == 0) return true;
    return confused();
}

// reserve has no failure path. Overrunning the record stops the process rather than writing past
// it.
uint8_t *Writer::reserve(size_t n) {
    // The record was sized from the same layout: running over it is a fault of ours.
    if (n > left_) std::abort();
    uint8_t *p = at_;
    at_ += n;
    left_ -= n;
    return p;
}

void Writer::i32(int32_t v) {
    port::put_i32(reserve(4), v);
}

void Writer::u32(uint32_t v) {
    port::put_le32(reserve(4), v);
}

void Writer::bytes(const void *src, size_t n) {
    if (n > 0) std::memcpy(reserve(n), src, n);
}

// text follows the same rule as copy_bounded: "ab" in width 4 becomes a, b, 0, 0. The full width
// is always consumed, whatever the text's length.
void Writer::text(const char *text, size_t width) {
    const size_t n = text != nullptr ? strnlen(text, width) : 0;
    uint8_t *p = reserve(width);
    if (n > 0) std::memcpy(p, text, n);
    std::memset(p + n, 0, width - n);
}

// zero only advances. The skipped bytes keep their content, so they read as zero only in a record
// that was zeroed beforehand, as whole does.
void Writer::zero(size_t n) {
    reserve(n);
}

bool request_known(int32_t code) {
    return shape_of(code) != nullptr;
}

// request_size gives -1 both for a request whose length varies and for an unknown code.
int32_t request_size(int32_t code) {
    const Shape *s = shape_of(code);
    return s != nullptr ? s->request : -1;
}

// For a reply of varying length, reply_size is the leading part to peek. For an unknown code it is
// the bare header.
int32_t reply_size(int32_t code) {
    const Shape *s = shape_of(code);
    return s != nullptr ? s->reply : HEAD;
}

// item_at does no bounds check. i must stay below the n that items_of accepted.
rdb_item_t item_at(const uint8_t *items, int i) {
    return get_item(items + static_cast<size_t>(i) * kItem);
}

// ---------------------------------------------------------------------------------
// Requests.

int32_t create_request_size(int32_t n) {
    // The sum is formed in 64 bits: a negative n, or one that would pass INT32_MAX, gives -1
    // instead of a wrapped length.
    const int64_t size = static_cast<int64_t>(kCreateHead) + static_cast<int64_t>(kItem) * n;
    return n < 0 || size > INT32_MAX ? -1 : static_cast<int32_t>(size);
}

// The size is unchecked and 64-bit; callers bound it. Example: 3 records of 100 bytes and 1 name
// give 60 + 300 + 128 = 488.
int64_t insert_request_size(int32_t records, int32_t recsize, int32_t names) {
    return static_cast<int64_t>(kInsertHead) + int64_t{records} * recsize +
           int64_t{names} * static_cast<int64_t>(kNameField);
}

// The size is the text, one NUL byte and the header. Example: 10 characters give 51.
int64_t sql_request_size(size_t length) {
    return static_cast<int64_t>(length) + 1 + HEAD;
}

// The 144 bytes are the header plus proc, pid, port, host and handle. host is copied raw, while
// proc and port are bounded texts.
void encode(uint8_t *record, const LinkRequest &req) {
    Writer w = body(record, 144);
    w.text(req.proc, sizeof req.proc);
    w.i32(req.pid);
    w.text(req.port, sizeof req.port);
    w.bytes(req.host, sizeof req.host);
    w.u32(req.handle);
}

void encode(uint8_t *record, const OpenRequest &req) {
    Writer w = body(record, 172);
    w.text(req.name, sizeof req.name);
    w.u32(req.handle);
}

void encode(uint8_t *record, const DropRequest &req) {
    Writer w = body(record, 168);
    w.text(req.name, sizeof req.name);
}

// The record is sized from req.n, so items must hold exactly req.n descriptors.
void encode(uint8_t *record, const CreateRequest &req, const rdb_item_t *items) {
    Writer w = body(record, static_cast<size_t>(create_request_size(req.n)));
    w.text(req.name, sizeof req.name);
    w.u32(req.handle);
    w.i32(req.capacity);
    w.i32(req.n);
    put_items(w, items, req.n);
}

void encode(uint8_t *record, const TableRequest &req) {
    Writer w = body(record, 48);
    w.u32(req.td);
    w.u32(req.ud);
}

void encode(uint8_t *record, const FindRequest &req) {
    Writer w = body(record, 56);
    w.u32(req.td);
    w.u32(req.ud);
    w.i32(req.num);
    w.i32(req.flags);
}

void encode(uint8_t *record, const SeekRequest &req) {
    Writer w = body(record, 52);
    w.u32(req.td);
    w.u32(req.ud);
    w.i32(req.position);
}

void encode(uint8_t *record, const EventRequest &req) {
    Writer w = body(record, 56);
    w.i32(req.event);
    w.i32(req.argument);
    w.u32(req.td);
    w.u32(req.ud);
}

// encode returns the position just after the five words, 60 bytes into the record, where the
// caller lays the records and then the names.
uint8_t *encode(uint8_t *record, const InsertRequest &req) {
    Writer w = body(record, kInsertHead);
    w.u32(req.td);
    w.u32(req.ud);
    w.i32(req.flags);
    w.i32(req.records);
    w.i32(req.names);
    return w.here();
}

void encode(uint8_t *record, const RestartRequest &req) {
    Writer w = body(record, 296);
    w.text(req.path, sizeof req.path);
}

void encode(uint8_t *record, const DumpTableRequest &req) {
    Writer w = body(record, 44);
    w.u32(req.td);
}

void encode(uint8_t *record, const DumpUsrRequest &req) {
    Writer w = body(record, 48);
    w.u32(req.td);
    w.i32(req.index);
}

void encode(uint8_t *record, const DumpMemRequest &req) {
    Writer w = body(record, 48);
    w.u32(req.address);
    w.i32(req.length);
}

// The byte reserved after the text is where decode requires a NUL within the body.
void encode(uint8_t *record, const SqlRequest &req) {
    Writer w = body(record, static_cast<size_t>(sql_request_size(req.length)));
    w.bytes(req.text, req.length);
    w.zero(1);
}

// Length is checked against the shape first, then each field is read in the order encode wrote it.
bool decode(const uint8_t *record, size_t size, LinkRequest *req) {
    if (!fixed(size, RDB_LINK)) return false;
    Reader r = body_of(record, size);
    r.text(req->proc, sizeof req->proc);
    req->pid = r.i32();
    r.text(req->port, sizeof req->port);
    r.text(req->host, sizeof req->host);
    req->handle = r.u32();
    return r.done();
}

bool decode(const uint8_t *record, size_t size, OpenRequest *req) {
    if (!fixed(size, RDB_OPEN)) return false;
    Reader r = body_of(record, size);
    r.text(req->name, sizeof req->name);
    req->handle = r.u32();
    return r.done();
}

bool decode(const uint8_t *record, size_t size, DropRequest *req) {
    if (!fixed(size, RDB_DROP)) return false;
    Reader r = body_of(record, size);
    r.text(req->name, sizeof req->name);
    return r.done();
}

// No length check comes first. done() after items_of demands that exactly n items follow the fixed
// fields.
bool decode(const uint8_t *record, size_t size, CreateRequest *req) {
    Reader r = body_of(record, size);
    r.text(req->name, sizeof req->name);
    req->handle = r.u32();
    req->capacity = r.i32();
    req->n = r.i32();
    req->items = items_of(r, req->n);
    return r.done();
}

// The length is compared with 48 directly because several codes share this body: close, rewind,
// number and compress.
bool decode(const uint8_t *record, size_t size, TableRequest *req) {
    if (size != 48) return confused();
    Reader r = body_of(record, size);
    req->td = r.u32();
    req->ud = r.u32();
    return r.done();
}

bool decode(const uint8_t *record, size_t size, FindRequest *req) {
    if (!fixed(size, RDB_FIND)) return false;
    Reader r = body_of(record, size);
    req->td = r.u32();
    req->ud = r.u32();
    req->num = r.i32();
    req->flags = r.i32();
    return r.done();
}

bool decode(const uint8_t *record, size_t size, SeekRequest *req) {
    if (size != 52) return confused();
    Reader r = body_of(record, size);
    req->td = r.u32();
    req->ud = r.u32();
    req->position = r.i32();
    return r.done();
}

bool decode(const uint8_t *record, size_t size, EventRequest *req) {
    if (size != 56) return confused();
    Reader r = body_of(record, size);
    req->event = r.i32();
    req->argument = r.i32();
    req->td = r.u32();
    req->ud = r.u32();
    return r.done();
}

// decode keeps the rest as body without splitting it. Only insert_parts can check the split, since
// it needs the table's record size.
bool decode(const uint8_t *record, size_t size, InsertRequest *req) {
    Reader r = body_of(record, size);
    req->td = r.u32();
    req->ud = r.u32();
    req->flags = r.i32();
    req->records = r.i32();
    req->names = r.i32();
    req->body_size = r.left();
    req->body = r.bytes(req->body_size);
    return r.done();
}

bool decode(const uint8_t *record, size_t size, RestartRequest *req) {
    if (!fixed(size, RDB_RESTART)) return false;
    Reader r = body_of(record, size);
    r.text(req->path, sizeof req->path);
    return r.done();
}

bool decode(const uint8_t *record, size_t size, DumpTableRequest *req) {
    if (!fixed(size, RDB_DUMP_TABLE)) return false;
    Reader r = body_of(record, size);
    req->td = r.u32();
    return r.done();
}

bool decode(const uint8_t *record, size_t size, DumpUsrRequest *req) {
    if (!fixed(size, RDB_DUMP_USR)) return false;
    Reader r = body_of(record, size);
    req->td = r.u32();
    req->index = r.i32();
    return r.done();
}

bool decode(const uint8_t *record, size_t size, DumpMemRequest *req) {
    if (!fixed(size, RDB_DUMP_MEM)) return false;
    Reader r = body_of(record, size);
    req->address = r.u32();
    req->length = r.i32();
    return r.done();
}

// The body needs at least one byte and a NUL inside it. length runs up to the first NUL, so a body
// of "ab", NUL, "x" gives 2.
bool decode(const uint8_t *record, size_t size, SqlRequest *req) {
    Reader r = body_of(record, size);
    const size_t n = r.left();
    const auto *text = reinterpret_cast<const char *>(r.bytes(n));
    if (text == nullptr || n == 0) return confused();
    req->text = text;
    req->length = strnlen(text, n);
    if (req->length == n) return confused();  // no NUL
    return r.done();
}

bool insert_parts(const InsertRequest &req, int32_t recsize, const uint8_t **records,
                  const char **names) {
    // Negatives are refused before any multiplication. The body must then equal the computed size
    // exactly. Example: 2 records of 50 bytes and 1 name need a body of 228, with the names
    // starting 100 bytes in.
    if (req.records < 0 || req.names < 0 || recsize < 0) return confused();
    const int64_t record_bytes = int64_t{req.records} * recsize;
    if (insert_request_size(req.records, recsize, req.names) - static_cast<int64_t>(kInsertHead) !=
        static_cast<int64_t>(req.body_size)) {
        return confused();
    }
    *records = req.body;
    *names = reinterpret_cast<const char *>(req.body + record_bytes);
    return true;
}

// Names sit in fixed 128-byte slots, name i at i × 128. A name that fills its slot carries no
// terminator.
const char *insert_name(const char *names, int i) {
    return names + static_cast<size_t>(i) * kNameField;
}

char *insert_name(char *names, int i) {
    return names + static_cast<size_t>(i) * kNameField;
}

// ---------------------------------------------------------------------------------
// Replies.

int32_t open_reply_size(int32_t n) {
    // The arithmetic is 32-bit with no range check. n is expected to be a count already accepted.
    return static_cast<int32_t>(kOpenHead + kItem * static_cast<size_t>(n));
}

int32_t create_reply_size(int32_t n) {
    return static_cast<int32_t>(kCreateReplyHead + kItem * static_cast<size_t>(n));
}

// The size is 64-bit. Example: 3 records of 20 bytes give 48 + 60 = 108.
int64_t find_reply_size(int32_t count, int32_t recsize) {
    return static_cast<int64_t>(kFindReplyHead) + int64_t{count} * recsize;
}

int32_t list_reply_size(int32_t n) {
    return static_cast<int32_t>(kListHead + kListEntry * static_cast<size_t>(n));
}

// Without a result set the reply is the 44-byte affected count. With one it is the head, the n
// items and the carried records.
int64_t statement_reply_size(const StatementReply &reply) {
    if (!reply.has_result) return static_cast<int64_t>(kAffected);
    return static_cast<int64_t>(kResultHead) + static_cast<int64_t>(kItem) * reply.n +
           int64_t{reply.carried} * reply.recsize;
}

int64_t dump_record_reply_size(int32_t recsize) {
    return static_cast<int64_t>(kDumpRecordHead) + recsize;
}

int64_t dump_mem_reply_size(int32_t n) {
    return static_cast<int64_t>(kDumpMemHead) + n;
}

void encode(uint8_t *record, const OpenReply &reply, const rdb_item_t *items) {
    Writer w = body(record, static_cast<size_t>(open_reply_size(reply.n)));
    w.u32(reply.td);
    w.u32(reply.ud);
    w.i32(reply.capacity);
    w.i32(reply.count);
    w.i32(reply.recsize);
    w.i32(reply.n);
    put_items(w, items, reply.n);
}

void encode(uint8_t *record, const CreateReply &reply, const rdb_item_t *items) {
    Writer w = body(record, static_cast<size_t>(create_reply_size(reply.n)));
    w.u32(reply.td);
    w.u32(reply.ud);
    w.i32(reply.capacity);
    w.i32(reply.recsize);
    w.i32(reply.n);
    put_items(w, items, reply.n);
}

// encode returns the position after count and more, where the found records are written.
uint8_t *encode(uint8_t *record, const FindReply &reply) {
    Writer w = body(record, kFindReplyHead);
    w.i32(reply.count);
    w.i32(reply.more);
    return w.here();
}

void encode(uint8_t *record, const NumberReply &reply) {
    Writer w = body(record, 48);
    w.i32(reply.capacity);
    w.i32(reply.count);
}

// The record head fills whatever 60 leaves after the header and two words. put_rec_head writes it
// in place, and zero moves past it.
void encode(uint8_t *record, const InsertReply &reply) {
    Writer w = body(record, 60);
    w.i32(reply.capacity);
    w.i32(reply.count);
    put_rec_head(w.here(), reply.head);
    w.zero(sizeof(rdb_rec_head_t));
}

void encode(uint8_t *record, const CompressReply &reply) {
    Writer w = body(record, 52);
    w.u32(reply.td);
    w.u32(reply.ud);
    w.i32(reply.capacity);
}

void encode(uint8_t *record, const ListReply &reply) {
    Writer w = body(record, kListHead);
    w.i32(reply.n);
}

void encode_list_entry(uint8_t *record, int i, const char *name, const char *kind) {
    // Entry i starts at 44 + i × kListEntry. The name takes 127 text bytes plus one reserved byte,
    // so 128 bytes precede the kind.
    Writer w(record + kListHead + static_cast<size_t>(i) * kListEntry, kListEntry);
    // Both texts keep their NUL.
    w.text(name, kNameField - 1);
    w.zero(1);
    w.text(kind, 31);
}

uint8_t *encode(uint8_t *record, const StatementReply &reply, const rdb_item_t *items) {
    if (!reply.has_result) {
        Writer w = body(record, kAffected);
        w.i32(reply.affected);
        return w.here();
    }
    // The writer is sized for the head and items only. The carried records go at the returned
    // position.
    Writer w = body(record, kResultHead + kItem * static_cast<size_t>(reply.n));
    w.i32(reply.affected);
    w.i32(reply.count);
    w.i32(reply.carried);
    w.i32(reply.recsize);
    w.i32(reply.n);
    put_items(w, items, reply.n);
    return w.here();
}

uint8_t *encode(uint8_t *record, const DumpRecordReply &reply) {
    Writer w = body(record, kDumpRecordHead);
    w.bytes(reply.slot_head, RDB_SLOT_HEAD_SIZE);
    return w.here();
}

void encode(uint8_t *record, const DumpTableReply &reply) {
    Writer w = body(record, 40 + RDB_TABLE_DUMP_SIZE);
    w.bytes(reply.table, RDB_TABLE_DUMP_SIZE);
}

void encode(uint8_t *record, const DumpUsrReply &reply) {
    Writer w = body(record, 48 + RDB_USER_SIZE);
    w.bytes(reply.user, RDB_USER_SIZE);
    w.u32(reply.address);
}

void encode(uint8_t *record, const DumpMemReply &reply) {
    Writer w = body(record, static_cast<size_t>(dump_mem_reply_size(reply.n)));
    w.i32(reply.n);
    w.bytes(reply.bytes, static_cast<size_t>(reply.n));
}

void encode(uint8_t *record, const DumpInfReply &reply) {
    Writer w = body(record, RDB_INFO_SIZE);
    // Everything after the header is the info body, copied as is.
    w.bytes(reply.info, RDB_INFO_SIZE - HEAD);
}

// No length check comes first. The items must fill the rest of the reply exactly.
bool decode(const uint8_t *record, size_t size, OpenReply *reply) {
    Reader r = body_of(record, size);
    reply->td = r.u32();
    reply->ud = r.u32();
    reply->capacity = r.i32();
    reply->count = r.i32();
    reply->recsize = r.i32();
    reply->n = r.i32();
    reply->items = items_of(r, reply->n);
    return r.done();
}

// decode_lead checks only ok(), not done(). A peeked lead is a prefix, so bytes after td and ud
// are expected.
bool decode_lead(const uint8_t *record, size_t size, OpenLead *lead) {
    Reader r = body_of(record, size);
    lead->td = r.u32();
    lead->ud = r.u32();
    return r.ok();
}

bool decode_lead(const uint8_t *record, size_t size, FindLead *lead) {
    Reader r = body_of(record, size);
    lead->count = r.i32();
    lead->more = r.i32();
    return r.ok();
}

bool decode(const uint8_t *record, size_t size, CreateReply *reply) {
    Reader r = body_of(record, size);
    reply->td = r.u32();
    reply->ud = r.u32();
    reply->capacity = r.i32();
    reply->recsize = r.i32();
    reply->n = r.i32();
    reply->items = items_of(r, reply->n);
    return r.done();
}

// recsize comes from the caller's descriptor, not from the reply. The total must equal 48 + count
// × recsize. more is passed through unchecked.
bool decode(const uint8_t *record, size_t size, int32_t recsize, FindReply *reply) {
    Reader r = body_of(record, size);
    reply->count = r.i32();
    reply->more = r.i32();
    // ok() is tested first, so a count read from a truncated record is never used in the size
    // check.
    if (!r.ok() || reply->count < 0 || recsize < 0 ||
        find_reply_size(reply->count, recsize) != static_cast<int64_t>(size)) {
        return confused();
    }
    reply->records = r.bytes(r.left());
    return r.done();
}

bool decode(const uint8_t *record, size_t size, NumberReply *reply) {
    Reader r = body_of(record, size);
    reply->capacity = r.i32();
    reply->count = r.i32();
    return r.done();
}

bool decode(const uint8_t *record, size_t size, InsertReply *reply) {
    Reader r = body_of(record, size);
    reply->capacity = r.i32();
    reply->count = r.i32();
    const uint8_t *head = r.bytes(sizeof(rdb_rec_head_t));
    // A record too short for the head leaves a zeroed head, and done() then reports E_CONFUSED.
    reply->head = head != nullptr ? get_rec_head(head) : rdb_rec_head_t{};
    return r.done();
}

bool decode(const uint8_t *record, size_t size, CompressReply *reply) {
    Reader r = body_of(record, size);
    reply->td = r.u32();
    reply->ud = r.u32();
    reply->capacity = r.i32();
    return r.done();
}

bool decode(const uint8_t *record, size_t size, ListReply *reply) {
    Reader r = body_of(record, size);
    reply->n = r.i32();
    // The entry count times the entry width must equal what remains, with the product formed in 64
    // bits. Example: 2 entries need exactly 2 × kListEntry bytes after the count.
    if (!r.ok() || reply->n < 0 || static_cast<uint64_t>(reply->n) * kListEntry != r.left())
        return confused();
    reply->entries = r.bytes(r.left());
    return r.done();
}

bool decode(const uint8_t *record, size_t size, StatementReply *reply) {
    *reply = StatementReply{};
    Reader r = body_of(record, size);
    // The length alone picks the shape. Up to 44 bytes means no result set; 44 carries the
    // affected count.
    if (size <= kAffected) {
        // No result: at most the number of rows the statement touched.
        if (size == kAffected) reply->affected = r.i32();
        // At least the header is required here. A bare 40-byte reply leaves affected at 0.
        return size >= static_cast<size_t>(HEAD) || confused();
    }
    reply->has_result = true;
    reply->affected = r.i32();
    reply->count = r.i32();
    reply->carried = r.i32();
    reply->recsize = r.i32();
    reply->n = r.i32();
    reply->items = items_of(r, reply->n);
    // count is not compared with carried. Only the carried records must be present, exactly
    // carried × recsize bytes after the items.
    if (!r.ok() || reply->count < 0 || reply->carried < 0 || reply->recsize < 0 ||
        static_cast<int64_t>(r.left()) != int64_t{reply->carried} * reply->recsize) {
        return confused();
    }
    reply->records = r.bytes(r.left());
    return r.done();
}

bool decode(const uint8_t *record, size_t size, int32_t recsize, DumpRecordReply *reply) {
    // The whole length is checked before reading. Example: recsize 100 needs kDumpRecordHead + 100
    // bytes.
    if (recsize < 0 || dump_record_reply_size(recsize) != static_cast<int64_t>(size))
        return confused();
    Reader r = body_of(record, size);
    reply->slot_head = r.bytes(RDB_SLOT_HEAD_SIZE);
    reply->record = r.bytes(static_cast<size_t>(recsize));
    return r.done();
}

bool decode(const uint8_t *record, size_t size, DumpTableReply *reply) {
    Reader r = body_of(record, size);
    reply->table = r.bytes(RDB_TABLE_DUMP_SIZE);
    return r.done();
}

bool decode(const uint8_t *record, size_t size, DumpUsrReply *reply) {
    Reader r = body_of(record, size);
    reply->user = r.bytes(RDB_USER_SIZE);
    reply->address = r.u32();
    // 48 + RDB_USER_SIZE is the header, the user record, the address and 4 trailing bytes, which
    // are skipped so that done() sees them consumed.
    r.skip(4);
    return r.done();
}

bool decode(const uint8_t *record, size_t size, DumpMemReply *reply) {
    Reader r = body_of(record, size);
    reply->n = r.i32();
    // n must equal the remaining bytes exactly, so the memory bytes cannot be read past the
    // record.
    if (!r.ok() || reply->n < 0 || static_cast<size_t>(reply->n) != r.left()) return confused();
    reply->bytes = r.bytes(r.left());
    return r.done();
}

bool decode(const uint8_t *record, size_t size, DumpInfReply *reply) {
    Reader r = body_of(record, size);
    // The reply framing is checked first. The info body is then decoded on its own, so its segment
    // count is range-checked before it is copied out.
    reply->info = r.bytes(INFO_BODY_SIZE);
    if (!r.done()) return false;
    InfoBody body{};
    if (!decode(reply->info, INFO_BODY_SIZE, &body)) return false;
    reply->segments = body.segments;
    return true;
}

// ---------------------------------------------------------------------------------
// The server's objects.

namespace {
// List links are two 32-bit words, next then prev, in the server's layout.
void put_links(Writer &w, const ListLinks &links) {
    w.u32(links.next);
    w.u32(links.prev);
}

ListLinks get_links(Reader &r) {
    ListLinks links{};
    links.next = r.u32();
    links.prev = r.u32();
    return links;
}

void put_attr(Writer &w, const p_attr_t &attr) {
    // port::put_attr writes ATTR_SIZE bytes in place, and zero moves the writer past them.
    port::put_attr(w.here(), attr);
    w.zero(port::ATTR_SIZE);
}

p_attr_t get_attr(Reader &r) {
    const uint8_t *p = r.bytes(port::ATTR_SIZE);
    // A short record yields a default-constructed attribute, and the reader stays failed.
    return p != nullptr ? port::get_attr(p) : p_attr_t{};
}

// An object's writer: the fields it does not name are zero.
Writer whole(uint8_t *record, int object_size) {
    // Zeroing the whole object first makes every gap the encoder skips with zero() read as 0.
    std::memset(record, 0, static_cast<size_t>(object_size));
    return Writer(record, static_cast<size_t>(object_size));
}

// An object's reader: the whole object must be there, and nothing more.
Reader exactly(const uint8_t *record, size_t size, int object_size) {
    // The size must be exactly the object's size. Anything else gives a failed reader, and done()
    // reports E_CONFUSED.
    if (size == static_cast<size_t>(object_size)) return Reader(record, size);
    Reader r(record, 0);
    r.skip(1);
    return r;
}

// What follows the last field a dump names in a port descriptor (its addresses start at
// 40) and in a wait record.
constexpr size_t kPortTail = PORT_RECORD_SIZE - 40 - 2 * port::ATTR_SIZE;
// The port record's 40 is its links (8), entry (4) and seven words (28). A wait record is unnamed
// up to WAIT_USERS, then has its users links and one table word.
constexpr size_t kWaitTail = WAIT_RECORD_SIZE - WAIT_USERS - LIST_HEAD_SIZE - 4;
// This is the largest name count decode_name_count accepts.
constexpr int32_t kMaxNames = 1000000;
// The 4-byte count that leads a name array.
constexpr size_t kNameCount = 4;
}  // namespace

void encode(uint8_t *record, const InfoBody &body) {
    Writer w = whole(record, INFO_BODY_SIZE);
    w.u32(body.table_head);
    w.u32(body.first_table);
    w.zero(4);
    w.i32(body.status);
    // Always terminated: the path is printed as a C text.
    w.text(body.path, sizeof body.path - 2);
    w.zero(1);
    w.u32(body.port_head);
    w.i32(body.segments);
    // Every segment slot is written, whatever segments says.
    for (const InfoBody::Segment &s : body.segment) {
        w.i32(s.alloc);
        w.i32(s.free);
    }
}

bool decode(const uint8_t *record, size_t size, InfoBody *body) {
    *body = InfoBody{};
    Reader r = exactly(record, size, INFO_BODY_SIZE);
    body->table_head = r.u32();
    body->first_table = r.u32();
    r.skip(4);
    body->status = r.i32();
    // decode reads sizeof minus 1 bytes, so the last byte of the zeroed field stays a terminator.
    r.text(body->path, sizeof body->path - 1);
    body->port_head = r.u32();
    body->segments = r.i32();
    for (InfoBody::Segment &s : body->segment) {
        s.alloc = r.i32();
        s.free = r.i32();
    }
    if (!r.done()) return false;
    // segments is bounded by MAX_SEGMENTS, so callers can use it as a count over the segment
    // array.
    return (body->segments >= 0 && body->segments <= MAX_SEGMENTS) || confused();
}

void encode(uint8_t *record, const ListLinks &head) {
    Writer w = whole(record, LIST_HEAD_SIZE);
    put_links(w, head);
}

bool decode(const uint8_t *record, size_t size, ListLinks *head) {
    Reader r = exactly(record, size, LIST_HEAD_SIZE);
    *head = get_links(r);
    return r.done();
}

void encode(uint8_t *record, const TableStatus &table) {
    // The zero() calls step over fields the dump does not name. whole has already cleared them.
    Writer w = whole(record, RDB_TABLE_DUMP_SIZE);
    put_links(w, table.links);
    w.zero(4);
    w.text(table.name, kNameField);
    w.u32(table.stat);
    w.zero(4);
    w.i32(table.users);
    w.zero(8);
    w.u32(table.lock_user);
    w.i32(table.waits);
    w.zero(20);
    w.i32(table.recsize);
    w.i32(table.total);
    w.i32(table.used);
    w.i32(table.in_file);
    w.zero(8);
    w.u32(table.tag);
    w.u32(table.atime);
    w.u32(table.mtime);
    w.i32(table.type);
    w.u32(table.names);
}

bool decode(const uint8_t *record, size_t size, TableStatus *table) {
    *table = TableStatus{};
    Reader r = exactly(record, size, RDB_TABLE_DUMP_SIZE);
    table->links = get_links(r);
    r.skip(4);
    r.text(table->name, kNameField);
    table->stat = r.u32();
    r.skip(4);
    table->users = r.i32();
    r.skip(8);
    table->lock_user = r.u32();
    table->waits = r.i32();
    r.skip(20);
    table->recsize = r.i32();
    table->total = r.i32();
    table->used = r.i32();
    table->in_file = r.i32();
    r.skip(8);
    table->tag = r.u32();
    table->atime = r.u32();
    table->mtime = r.u32();
    table->type = r.i32();
    table->names = r.u32();
    return r.done();
}

void encode(uint8_t *record, const SlotHead &head) {
    Writer w = whole(record, RDB_SLOT_HEAD_SIZE);
    w.u32(head.flags);
    w.u32(head.h);
    w.u32(head.a);
    w.u32(head.w);
}

bool decode(const uint8_t *record, size_t size, SlotHead *head) {
    Reader r = exactly(record, size, RDB_SLOT_HEAD_SIZE);
    head->flags = r.u32();
    head->h = r.u32();
    head->a = r.u32();
    head->w = r.u32();
    return r.done();
}

void encode(uint8_t *record, const UserRecord &user) {
    // Fields are written in the order decode reads them back. The four list heads come first, and
    // the 40-, 8-, 1208- and 4-byte gaps stay zero.
    Writer w = whole(record, RDB_USER_SIZE);
    for (const ListLinks &links : {user.link0, user.in_entry, user.in_wait, user.link3})
        put_links(w, links);
    w.u32(user.tag);
    w.u32(user.stat);
    w.u32(user.port);
    w.zero(40);
    w.u32(user.my_td);
    w.u32(user.remote_td);
    w.zero(8);
    w.i32(user.limit);
    w.zero(1208);
    // The search text keeps one byte of its field back, so a decoded search always ends in NUL.
    w.text(user.search, sizeof user.search - 1);
    w.i32(user.cursor);
    w.u32(user.mode);
    w.i32(user.index);
    w.i32(user.added);
    w.i32(user.inserted);
    w.i32(user.updated);
    w.i32(user.deleted);
    w.zero(4);
}

bool decode(const uint8_t *record, size_t size, UserRecord *user) {
    *user = UserRecord{};
    Reader r = exactly(record, size, RDB_USER_SIZE);
    for (ListLinks *links : {&user->link0, &user->in_entry, &user->in_wait, &user->link3})
        *links = get_links(r);
    user->tag = r.u32();
    user->stat = r.u32();
    user->port = r.u32();
    r.skip(40);
    user->my_td = r.u32();
    user->remote_td = r.u32();
    r.skip(8);
    user->limit = r.i32();
    r.skip(1208);
    r.text(user->search, sizeof user->search - 1);
    user->cursor = r.i32();
    user->mode = r.u32();
    user->index = r.i32();
    user->added = r.i32();
    user->inserted = r.i32();
    user->updated = r.i32();
    user->deleted = r.i32();
    r.skip(4);
    return r.done();
}

void encode(uint8_t *record, const PortRecord &pd) {
    Writer w = whole(record, PORT_RECORD_SIZE);
    put_links(w, pd.links);
    w.u32(pd.entry);
    const port::PortWords &p = pd.words;
    // The seven port words keep this order on both sides; the decoder's list must match it.
    for (int32_t word : {p.id, p.stat, p.err, p.busy, p.sfd, p.rfd, p.cfd}) w.i32(word);
    put_attr(w, pd.local);
    put_attr(w, pd.remote);
    w.zero(kPortTail);
}

bool decode(const uint8_t *record, size_t size, PortRecord *pd) {
    *pd = PortRecord{};
    Reader r = exactly(record, size, PORT_RECORD_SIZE);
    pd->links = get_links(r);
    pd->entry = r.u32();
    port::PortWords &p = pd->words;
    for (int32_t *word : {&p.id, &p.stat, &p.err, &p.busy, &p.sfd, &p.rfd, &p.cfd}) *word = r.i32();
    pd->local = get_attr(r);
    pd->remote = get_attr(r);
    r.skip(kPortTail);
    return r.done();
}

void encode(uint8_t *record, const PortEntry &entry) {
    Writer w = whole(record, PORT_ENTRY_SIZE);
    put_links(w, entry.users);
    w.u32(entry.twait);
    // Each text keeps its field's last byte back, so the decoded copies stay terminated.
    w.text(entry.proc, sizeof entry.proc - 1);
    w.i32(entry.pid);
    w.text(entry.port, sizeof entry.port - 1);
    w.text(entry.host, sizeof entry.host - 1);
    w.u32(entry.handle);
    w.i32(entry.txn_mode);
}

bool decode(const uint8_t *record, size_t size, PortEntry *entry) {
    *entry = PortEntry{};
    Reader r = exactly(record, size, PORT_ENTRY_SIZE);
    entry->users = get_links(r);
    entry->twait = r.u32();
    r.text(entry->proc, sizeof entry->proc - 1);
    entry->pid = r.i32();
    r.text(entry->port, sizeof entry->port - 1);
    r.text(entry->host, sizeof entry->host - 1);
    entry->handle = r.u32();
    entry->txn_mode = r.i32();
    return r.done();
}

void encode(uint8_t *record, const WaitRecord &wait) {
    Writer w = whole(record, WAIT_RECORD_SIZE);
    // The leading WAIT_USERS bytes are unnamed and left zero.
    w.zero(WAIT_USERS);
    put_links(w, wait.users);
    w.u32(wait.table);
    w.zero(kWaitTail);
}

bool decode(const uint8_t *record, size_t size, WaitRecord *wait) {
    Reader r = exactly(record, size, WAIT_RECORD_SIZE);
    r.skip(WAIT_USERS);
    wait->users = get_links(r);
    wait->table = r.u32();
    r.skip(kWaitTail);
    return r.done();
}

void encode(uint8_t *record, const NameEntry &entry) {
    // The name fills its full 128 bytes and may be stored without a terminator.
    Writer w = whole(record, NAME_ENTRY_SIZE);
    w.text(entry.name, kNameField);
    w.u32(entry.time);
}

bool decode(const uint8_t *record, size_t size, NameEntry *entry) {
    *entry = NameEntry{};
    Reader r = exactly(record, size, NAME_ENTRY_SIZE);
    r.text(entry->name, kNameField);
    entry->time = r.u32();
    return r.done();
}

bool decode_name_count(const uint8_t *record, size_t size, int32_t *count) {
    // The count word must be exactly 4 bytes long. The range check follows only after it decoded.
    Reader r = exactly(record, size, kNameCount);
    *count = r.i32();
    if (!r.done()) return false;
    return (*count >= 0 && *count <= kMaxNames) || confused();
}

// Example: a count of 3 gives 4 + 3 × NAME_ENTRY_SIZE.
size_t name_array_size(int32_t count) {
    return kNameCount + NAME_ENTRY_SIZE * static_cast<size_t>(count);
}

bool decode_name_entry(const uint8_t *array, size_t size, int i, NameEntry *entry) {
    // Entry i starts where an array of i entries ends. The check keeps the whole entry inside
    // size.
    if (i < 0 || name_array_size(i) + NAME_ENTRY_SIZE > size) return confused();
    return decode(array + name_array_size(i), NAME_ENTRY_SIZE, entry);
}

int32_t list_count(const uint8_t *record) {
    // list_count trusts the record to hold at least the list head. decode(ListReply) is what
    // checks a list.
    Reader r = body_of(record, kListHead);
    return r.i32();
}

const char *list_entry_name(const uint8_t *record, int i) {
    // No bounds check is made here. i must be below a count that decode(ListReply) accepted.
    return reinterpret_cast<const char *>(record + kListHead + static_cast<size_t>(i) * kListEntry);
}

const char *list_entry_kind(const uint8_t *record, int i) {
    // The kind starts LIST_NAME_WIDTH bytes into an entry, after the name.
    return list_entry_name(record, i) + LIST_NAME_WIDTH;
}

}  // namespace rdb
