// The wire codec of the database requests and replies, shared by the client calls, the
// SQL client, the tools and the server; and the descriptor helpers the calls share.
// Internal to this suite: not installed with the library, whose users call the rdb_*
// functions of dbclient/rdb.h and never see a request's bytes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "dbclient/rdb.h"

namespace rdb {
// An item descriptor into its 180 bytes on the wire, and back.
void put_item(uint8_t *dst, const rdb_item_t &item);
rdb_item_t get_item(const uint8_t *src);

// True when an item a server described is usable in records of `recsize` bytes:
// a known type, a length that fits the type, and a value inside the record.
bool item_fits(const rdb_item_t &item, int32_t recsize);

// An item table decoded from `n` descriptors at `src`, each checked against the record
// size; null with E_CONFUSED (an item that does not fit) or E_NOMEM.
rdb_items_t *decode_items(const uint8_t *src, int n, int32_t recsize);
// The same in two steps: an item table with room for `n` items, and then at most that
// many decoded into it (false with E_CONFUSED).
rdb_items_t *new_items(int n);
bool fill_items(rdb_items_t *items, const uint8_t *src, int n, int32_t recsize);

// A new descriptor (zero-filled, tagged), or null with E_NOMEM.
rdb_table_t *new_table();
// Frees a descriptor and its item table; the tag is cleared first.
void free_table(rdb_table_t *desc);

// Descriptor checks shared by every call.
bool link_ok(const rdb_link_t *link);
bool table_ok(const rdb_table_t *desc);

// Walks of a link's list of tables.
rdb_table_t *first_table(rdb_link_t *link);
rdb_table_t *next_table(rdb_link_t *link, rdb_table_t *desc);
}  // namespace rdb

// ---------------------------------------------------------------------------------
// Request and reply layouts: one encoder and one decoder per request code and per reply,
// shared by the client calls, the SQL client and the server.  A record always starts
// with the 40-byte header, written by rdb_head_init (requests) or by the server
// (replies); the encoders write the body behind it.  The decoders take the record and
// the number of bytes that arrived, read only within them, and fail with E_CONFUSED
// ("server status is confused") when the record is shorter or longer than its own
// fields say.
namespace rdb {
constexpr int HEAD = static_cast<int>(port::HEAD_SIZE);

// Fields read in order from the bytes that arrived.  A read past the end fails the
// reader and gives zeros, so a decoder checks once, at the end.
class Reader {
  public:
    Reader(const uint8_t *record, size_t size) : at_(record), left_(size) {}
    int32_t i32();
    uint32_t u32();
    const uint8_t *bytes(size_t n);        // n bytes in place, or null past the end
    void text(char *field, size_t width);  // a fixed-width text field, copied as it is
    void skip(size_t n) { bytes(n); }
    bool ok() const { return ok_; }
    size_t left() const { return left_; }
    // True when no read failed and every byte was read; otherwise E_CONFUSED.
    bool done();

  private:
    const uint8_t *at_;
    size_t left_;
    bool ok_ = true;
};

// Fields written in order into a record of a size computed beforehand.
class Writer {
  public:
    Writer(uint8_t *record, size_t size) : at_(record), left_(size) {}
    void i32(int32_t v);
    void u32(uint32_t v);
    void bytes(const void *src, size_t n);
    // At most `width` bytes of the text, the rest NUL; a text of `width` or more
    // characters is stored without terminator.
    void text(const char *text, size_t width);
    void zero(size_t n);
    uint8_t *here() const { return at_; }

  private:
    uint8_t *reserve(size_t n);
    uint8_t *at_;
    size_t left_;
};

// The length of a request of `code` (-1: its body varies), and the length of its
// reply: the whole reply when it is fixed, the leading part a client peeks at when
// it varies.  An error reply has this length too.
bool request_known(int32_t code);
int32_t request_size(int32_t code);
int32_t reply_size(int32_t code);

// The i-th of the item descriptors whose bytes start at `items`.
rdb_item_t item_at(const uint8_t *items, int i);

// --- Requests.  encode writes the body of a record of the request's size; decode
// checks that size and reads the body.

// Link (1): who the client is.
struct LinkRequest {
    char proc[32];
    int32_t pid;
    char port[32];
    char host[32];
    uint32_t handle;
};
// Open (5): a table by name, and the handle of the client's new descriptor.
struct OpenRequest {
    char name[128];
    uint32_t handle;
};
// Drop (4).
struct DropRequest {
    char name[128];
};
// Create (3): 180 + 180 x n bytes.
struct CreateRequest {
    char name[128];
    uint32_t handle;
    int32_t capacity;
    int32_t n;
    const uint8_t *items;  // decoded: the n descriptors as they arrived
};
// Close (6), rewind (14), number (23), compress (19): one opening of a table.
struct TableRequest {
    uint32_t td;
    uint32_t ud;
};
// Find (13).
struct FindRequest {
    uint32_t td;
    uint32_t ud;
    int32_t num;
    int32_t flags;
};
// Seek (27) and dump-record (32): an opening and a position or slot.
struct SeekRequest {
    uint32_t td;
    uint32_t ud;
    int32_t position;
};
// Event wait (20) and cancel (21): the event first, unlike the other table requests.
struct EventRequest {
    int32_t event;
    int32_t argument;
    uint32_t td;
    uint32_t ud;
};
// Insert (9): 60 + records x record size + names x 128 bytes.
struct InsertRequest {
    uint32_t td;
    uint32_t ud;
    int32_t flags;
    int32_t records;
    int32_t names;
    const uint8_t *body;  // decoded: the records, then the names
    size_t body_size;
};
// Restart (25).
struct RestartRequest {
    char path[256];
};
// Dump table (33).
struct DumpTableRequest {
    uint32_t td;
};
// Dump user (34).
struct DumpUsrRequest {
    uint32_t td;
    int32_t index;
};
// Dump memory (35).
struct DumpMemRequest {
    uint32_t address;
    int32_t length;
};
// Statement list (37): the text and its NUL.
struct SqlRequest {
    const char *text;
    size_t length;  // without the NUL
};

int32_t create_request_size(int32_t n);  // -1 when too large for a packet
int64_t insert_request_size(int32_t records, int32_t recsize, int32_t names);
int64_t sql_request_size(size_t length);

void encode(uint8_t *record, const LinkRequest &req);
void encode(uint8_t *record, const OpenRequest &req);
void encode(uint8_t *record, const DropRequest &req);
void encode(uint8_t *record, const CreateRequest &req, const rdb_item_t *items);
void encode(uint8_t *record, const TableRequest &req);
void encode(uint8_t *record, const FindRequest &req);
void encode(uint8_t *record, const SeekRequest &req);
void encode(uint8_t *record, const EventRequest &req);
// Writes the counts and returns where the records go; the names follow them.
uint8_t *encode(uint8_t *record, const InsertRequest &req);
void encode(uint8_t *record, const RestartRequest &req);
void encode(uint8_t *record, const DumpTableRequest &req);
void encode(uint8_t *record, const DumpUsrRequest &req);
void encode(uint8_t *record, const DumpMemRequest &req);
void encode(uint8_t *record, const SqlRequest &req);

bool decode(const uint8_t *record, size_t size, LinkRequest *req);
bool decode(const uint8_t *record, size_t size, OpenRequest *req);
bool decode(const uint8_t *record, size_t size, DropRequest *req);
bool decode(const uint8_t *record, size_t size, CreateRequest *req);
bool decode(const uint8_t *record, size_t size, TableRequest *req);
bool decode(const uint8_t *record, size_t size, FindRequest *req);
bool decode(const uint8_t *record, size_t size, SeekRequest *req);
bool decode(const uint8_t *record, size_t size, EventRequest *req);
bool decode(const uint8_t *record, size_t size, InsertRequest *req);
bool decode(const uint8_t *record, size_t size, RestartRequest *req);
bool decode(const uint8_t *record, size_t size, DumpTableRequest *req);
bool decode(const uint8_t *record, size_t size, DumpUsrRequest *req);
bool decode(const uint8_t *record, size_t size, DumpMemRequest *req);
// A text with its NUL somewhere in the body.
bool decode(const uint8_t *record, size_t size, SqlRequest *req);

// The records and names of an insert whose table has records of `recsize` bytes;
// false when the body is not exactly that long.
bool insert_parts(const InsertRequest &req, int32_t recsize, const uint8_t **records,
                  const char **names);
// The i-th name of the names `insert_parts` found (128 bytes, maybe without NUL).
const char *insert_name(const char *names, int i);
char *insert_name(char *names, int i);

// --- Replies.

// Open (5), also a result table announced by a statement list: 64 + 180 x n bytes.
struct OpenReply {
    uint32_t td;
    uint32_t ud;
    int32_t capacity;
    int32_t count;
    int32_t recsize;
    int32_t n;
    const uint8_t *items;
};
// Create (3): 60 + 180 x n bytes.
struct CreateReply {
    uint32_t td;
    uint32_t ud;
    int32_t capacity;
    int32_t recsize;
    int32_t n;
    const uint8_t *items;
};
// One reply to a find (13): 48 + count x record size bytes.
struct FindReply {
    int32_t count;
    int32_t more;
    const uint8_t *records;
};
// Number (23).
struct NumberReply {
    int32_t capacity;
    int32_t count;
};
// Insert (9): the counts and the header of the first record stored.
struct InsertReply {
    int32_t capacity;
    int32_t count;
    rdb_rec_head_t head;
};
// Compress (19).
struct CompressReply {
    uint32_t td;
    uint32_t ud;
    int32_t capacity;
};
// List (26): 44 + 1152 x n bytes.
struct ListReply {
    int32_t n;
    const uint8_t *entries;
};
// Statement (37): 40 bytes (an error), 44 (rows affected), or a result carried whole:
// 60 + 180 x items + carried x record size bytes.
struct StatementReply {
    bool has_result;
    int32_t affected;  // the word at 40; not read for a result
    int32_t count;
    int32_t carried;
    int32_t recsize;
    int32_t n;
    const uint8_t *items;
    const uint8_t *records;
};
// Dump record (32): 56 + record size bytes.
struct DumpRecordReply {
    const uint8_t *slot_head;  // RDB_SLOT_HEAD_SIZE bytes
    const uint8_t *record;
};
// Dump table (33): 272 bytes.
struct DumpTableReply {
    const uint8_t *table;  // RDB_TABLE_DUMP_SIZE bytes
};
// Dump user (34): 1648 bytes.
struct DumpUsrReply {
    const uint8_t *user;  // RDB_USER_SIZE bytes
    uint32_t address;
};
// Dump memory (35): 44 + n bytes.
struct DumpMemReply {
    int32_t n;
    const uint8_t *bytes;
};
// Dump information (31): RDB_INFO_SIZE bytes.
struct DumpInfReply {
    const uint8_t *info;  // RDB_INFO_SIZE - 40 bytes
    int32_t segments;
};

int32_t open_reply_size(int32_t n);
int32_t create_reply_size(int32_t n);
int64_t find_reply_size(int32_t count, int32_t recsize);
int32_t list_reply_size(int32_t n);
int64_t statement_reply_size(const StatementReply &reply);
int64_t dump_record_reply_size(int32_t recsize);
int64_t dump_mem_reply_size(int32_t n);

void encode(uint8_t *record, const OpenReply &reply, const rdb_item_t *items);
void encode(uint8_t *record, const CreateReply &reply, const rdb_item_t *items);
// Writes the counts and returns where the records go.
uint8_t *encode(uint8_t *record, const FindReply &reply);
void encode(uint8_t *record, const NumberReply &reply);
void encode(uint8_t *record, const InsertReply &reply);
void encode(uint8_t *record, const CompressReply &reply);
// Writes the count; the entries are written with encode_list_entry.
void encode(uint8_t *record, const ListReply &reply);
void encode_list_entry(uint8_t *record, int i, const char *name, const char *kind);
// Rows affected (a 44-byte reply) or a result, whose records go where it returns.
uint8_t *encode(uint8_t *record, const StatementReply &reply, const rdb_item_t *items);
// Returns where the record goes, after the slot header.
uint8_t *encode(uint8_t *record, const DumpRecordReply &reply);
void encode(uint8_t *record, const DumpTableReply &reply);
void encode(uint8_t *record, const DumpUsrReply &reply);
void encode(uint8_t *record, const DumpMemReply &reply);
void encode(uint8_t *record, const DumpInfReply &reply);

bool decode(const uint8_t *record, size_t size, OpenReply *reply);
bool decode(const uint8_t *record, size_t size, CreateReply *reply);
bool decode(const uint8_t *record, size_t size, int32_t recsize, FindReply *reply);
bool decode(const uint8_t *record, size_t size, NumberReply *reply);
bool decode(const uint8_t *record, size_t size, InsertReply *reply);
bool decode(const uint8_t *record, size_t size, CompressReply *reply);
bool decode(const uint8_t *record, size_t size, ListReply *reply);
bool decode(const uint8_t *record, size_t size, StatementReply *reply);
bool decode(const uint8_t *record, size_t size, int32_t recsize, DumpRecordReply *reply);
bool decode(const uint8_t *record, size_t size, DumpTableReply *reply);
bool decode(const uint8_t *record, size_t size, DumpUsrReply *reply);
bool decode(const uint8_t *record, size_t size, DumpMemReply *reply);
bool decode(const uint8_t *record, size_t size, DumpInfReply *reply);

// The leading fields of a reply peeked at before it is taken off the port: the opening
// an open reply names (its client must close it even when the whole reply cannot be
// kept), and whether another find reply follows this one.  False when the bytes that
// arrived do not hold them.
struct OpenLead {
    uint32_t td;
    uint32_t ud;
};
struct FindLead {
    int32_t count;
    int32_t more;
};
bool decode_lead(const uint8_t *record, size_t size, OpenLead *lead);
bool decode_lead(const uint8_t *record, size_t size, FindLead *lead);

// --- The server's objects that the dumps bring back: a table's status, a record slot's
// header, a user record, and what a walk through server memory reads by address (list
// heads, port descriptors, port entries, wait records, name arrays).  Each has a fixed
// size; encode writes all of it (the fields not named here stay zero) and decode takes
// exactly that many bytes, failing with E_CONFUSED otherwise.  The server's lists are
// circular and each link holds the server address of the link field it points to, so a
// walk finds a record at its link's address minus the link's offset.

constexpr int LIST_HEAD_SIZE = 8;
constexpr int INFO_BODY_SIZE = RDB_INFO_SIZE - HEAD;
constexpr int PORT_RECORD_SIZE = 372;
constexpr int PORT_ENTRY_SIZE = 120;
constexpr int WAIT_RECORD_SIZE = 64;
constexpr int NAME_ENTRY_SIZE = 132;
constexpr int MAX_SEGMENTS = 16;
// Where the links of the server's lists lie within their records.
constexpr uint32_t USER_ENTRY_LINK = 8;  // a user record in its port entry's list
constexpr uint32_t USER_WAIT_LINK = 16;  // a user record in its wait record's list
constexpr uint32_t WAIT_USERS = 8;       // the head of a wait record's list of users

// A list head, or the links of a list member: server addresses.
struct ListLinks {
    uint32_t next;
    uint32_t prev;
};
// The information body (the dump-information reply after its header).
struct InfoBody {
    uint32_t table_head;
    uint32_t first_table;  // table_head when no table is open
    int32_t status;        // 0 active, anything else stopped
    char path[513];        // 512 on the wire, NUL-terminated there
    uint32_t port_head;
    int32_t segments;  // 0 .. MAX_SEGMENTS
    struct Segment {
        int32_t alloc;
        int32_t free;
    } segment[MAX_SEGMENTS];
};
// A table's status record (RDB_TABLE_DUMP_SIZE bytes), also what a table address holds.
struct TableStatus {
    ListLinks links;
    char name[129];  // 128 on the wire, not always terminated there
    uint32_t stat;
    int32_t users;
    uint32_t lock_user;
    int32_t waits;
    int32_t recsize;
    int32_t total;
    int32_t used;
    int32_t in_file;
    uint32_t tag;
    uint32_t atime;
    uint32_t mtime;
    int32_t type;
    uint32_t names;  // server address of the name array, 0 when none
};
// The header of a record slot (RDB_SLOT_HEAD_SIZE bytes).
struct SlotHead {
    uint32_t flags;
    uint32_t h;
    uint32_t a;
    uint32_t w;
};
// A user record (RDB_USER_SIZE bytes): the server's record of one opening of a table,
// and the client's r_usr_t.
struct UserRecord {
    ListLinks link0;
    ListLinks in_entry;  // at USER_ENTRY_LINK
    ListLinks in_wait;   // at USER_WAIT_LINK
    ListLinks link3;
    uint32_t tag;
    uint32_t stat;
    uint32_t port;  // server address of the user's port descriptor
    uint32_t my_td;
    uint32_t remote_td;
    int32_t limit;     // 50 in a new record; the tools do not read it
    char search[257];  // 256 on the wire
    int32_t cursor;
    uint32_t mode;
    int32_t index;
    int32_t added;
    int32_t inserted;
    int32_t updated;
    int32_t deleted;
};
// A port descriptor as the server's memory shows it.
struct PortRecord {
    ListLinks links;
    uint32_t entry;  // server address of the port entry, 0 when none
    port::PortWords words;
    p_attr_t local;
    p_attr_t remote;
};
// A port entry: who is on the other end of a port, laid out like a link request's body.
struct PortEntry {
    ListLinks users;  // user records, linked at USER_ENTRY_LINK
    uint32_t twait;   // server address of a wait record, 0 when none
    char proc[33];
    int32_t pid;
    char port[33];
    char host[33];
    uint32_t handle;
    int32_t txn_mode;
};
// A wait record: the users waiting on one table.
struct WaitRecord {
    ListLinks users;  // at WAIT_USERS; users linked at USER_WAIT_LINK
    uint32_t table;   // server address of the table waited for
};
// One entry of a name array (a count, then the entries).
struct NameEntry {
    char name[129];  // 128 on the wire
    uint32_t time;
};

void encode(uint8_t *record, const InfoBody &body);
void encode(uint8_t *record, const ListLinks &head);
void encode(uint8_t *record, const TableStatus &table);
void encode(uint8_t *record, const SlotHead &head);
void encode(uint8_t *record, const UserRecord &user);
void encode(uint8_t *record, const PortRecord &pd);
void encode(uint8_t *record, const PortEntry &entry);
void encode(uint8_t *record, const WaitRecord &wait);
void encode(uint8_t *record, const NameEntry &entry);

bool decode(const uint8_t *record, size_t size, InfoBody *body);
bool decode(const uint8_t *record, size_t size, ListLinks *head);
bool decode(const uint8_t *record, size_t size, TableStatus *table);
bool decode(const uint8_t *record, size_t size, SlotHead *head);
bool decode(const uint8_t *record, size_t size, UserRecord *user);
bool decode(const uint8_t *record, size_t size, PortRecord *pd);
bool decode(const uint8_t *record, size_t size, PortEntry *entry);
bool decode(const uint8_t *record, size_t size, WaitRecord *wait);
bool decode(const uint8_t *record, size_t size, NameEntry *entry);

// A name array: its count from its first 4 bytes (refused when negative or more than a
// reply could carry), and its size with that many entries.
bool decode_name_count(const uint8_t *record, size_t size, int32_t *count);
size_t name_array_size(int32_t count);
// The i-th entry of a name array of name_array_size(count) bytes.
bool decode_name_entry(const uint8_t *array, size_t size, int i, NameEntry *entry);

// The number of entries of a list reply that rdb_list accepted.
int32_t list_count(const uint8_t *record);

// The table name and the second text of the i-th entry of a list reply, each within
// its width (not always terminated there).
constexpr int LIST_NAME_WIDTH = 128;
constexpr int LIST_KIND_WIDTH = RDB_LIST_ENTRY_SIZE - LIST_NAME_WIDTH;
const char *list_entry_name(const uint8_t *record, int i);
const char *list_entry_kind(const uint8_t *record, int i);

// --- What the SQL client shares with the calls.

// Pattern B after the request went out: peeks `peek_len` bytes of the next reply,
// takes it off the port whole (also when it cannot be stored: a reply whose length
// is negative, or one there is no memory for, is dropped), and checks its h_err.
// The reply (free it with qor_free) and its length, or null with qor_errno set.
uint8_t *read_variable(p_port_t *port, int peek_len, int *reply_len, bool *made = nullptr);

// Takes the next reply off the port whatever its size, keeping nothing (qor_errno too):
// a reply that cannot be kept must still leave the port, or the next request's reply
// would be read in its place.
void drop_reply(p_port_t *port);

// Fills a descriptor from an open reply (or a result table): ids, counts, record size
// and a new item table.  0, or -1 with E_CONFUSED or E_NOMEM.
int describe(rdb_table_t *desc, const uint8_t *reply, int reply_len);
int describe(rdb_table_t *desc, const OpenReply &open);
}  // namespace rdb
