// The database client calls: one request record per operation, sent on the port of a
// server link and answered by the server's reply (or replies).
//
// Every integer of a request or reply is 32-bit little-endian (64-bit for the LONG and
// ULONG item types); text fields are fixed-width and NUL-padded.  Public calls return
// 0, a count or a pointer on success, and -1 or a null pointer with qor_errno set.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "runtime/qor.h"
#include "transport/port.h"

constexpr int32_t RDB_FAMILY = 2;  // h_type of every database request
constexpr uint32_t RDB_LINK_TAG = 0x64626d6e;
constexpr uint32_t RDB_TABLE_TAG = 0x7461626c;
constexpr uint32_t RDB_USER_TAG = 0x75736572;

// Request codes.
enum : int32_t {
    RDB_LINK = 1,
    RDB_UNLINK = 2,
    RDB_CREATE = 3,
    RDB_DROP = 4,
    RDB_OPEN = 5,
    RDB_CLOSE = 6,
    RDB_INSERT = 9,
    RDB_FIND = 13,
    RDB_REWIND = 14,
    RDB_COMPRESS = 19,
    RDB_EVENT_WAIT = 20,
    RDB_EVENT_CANCEL = 21,
    RDB_NUMBER = 23,
    RDB_STOP = 24,
    RDB_RESTART = 25,
    RDB_LIST = 26,
    RDB_SEEK = 27,
    RDB_SHUTDOWN = 28,
    RDB_DUMP_POC = 30,
    RDB_DUMP_INF = 31,
    RDB_DUMP_RECORD = 32,
    RDB_DUMP_TABLE = 33,
    RDB_DUMP_USR = 34,
    RDB_DUMP_MEM = 35,
    RDB_SQL = 37,
};

// Item types.
enum : int32_t { HEX = 1, INT = 2, UINT = 3, FLOAT = 4, STRING = 5, LONG = 6, ULONG = 7 };

// Find flags: 0x100 and 0x200 go to the server; RDB_NOWAIT makes a busy record fail.
enum : int32_t { RDB_FIND_0100 = 0x100, RDB_FIND_0200 = 0x200, RDB_NOWAIT = 0x400 };

// Item (column) descriptor: 180 bytes, the same layout in memory and on the wire.
struct rdb_item_t {
    char name[128];  // NUL-terminated
    char attr[32];   // a second text supplied by the server
    int32_t type;    // HEX ... ULONG
    int32_t len;     // declared length of the value
    int32_t size;    // len rounded up to 4
    int32_t off;     // offset of the value within the record
    int32_t rsv;
};
static_assert(sizeof(rdb_item_t) == 180);

// The 12-byte header of every record.
struct rdb_rec_head_t {
    int32_t rel;
    int32_t abs;
    uint32_t stat;
};
static_assert(sizeof(rdb_rec_head_t) == 12);

// A count followed by that many item descriptors.
struct rdb_items_t {
    int32_t n;
    rdb_item_t item[];
};

struct rdb_link_t {
    dl_link_t link;  // the process's open links
    uint32_t l_tag;
    char l_name[32];  // the server name, at most 32 bytes, maybe without terminator
    p_port_t *l_port;
    dl_link_t l_tables;   // table descriptors opened on this link
    dl_link_t l_results;  // statement results received on this link
};

struct rdb_table_t {
    dl_link_t link;  // the link's l_tables
    uint32_t t_tag;
    char t_name[128];
    rdb_link_t *t_link;
    uint32_t td;
    uint32_t ud;
    rdb_items_t *t_items;
    int32_t t_recsize;
    int32_t t_max;
    int32_t t_count;
    uint8_t *t_data;  // records of a statement result
};

constexpr int RDB_USER_SIZE = 1600;
constexpr int RDB_INFO_SIZE = 704;        // dump-information reply, header included
constexpr int RDB_TABLE_DUMP_SIZE = 232;  // table status record
constexpr int RDB_SLOT_HEAD_SIZE = 16;
constexpr int RDB_LIST_ENTRY_SIZE = 1152;

// ---------------------------------------------------------------------------------
// Requests and links.
void rdb_head_init(void *record, int code, int total);
rdb_link_t *rdb_link(const char *myname, const char *name);
int rdb_unlink(rdb_link_t *link);

// Tables and records.
rdb_table_t *rdb_open(rdb_link_t *link, const char *name);
int rdb_close(rdb_table_t *desc);
int rdb_find(rdb_table_t *desc, int num, void *dest, int flags);
int rdb_rewind(rdb_table_t *desc);
int rdb_seek(rdb_table_t *desc, int position);
int rdb_number(rdb_table_t *desc, int mode);
int rdb_record_size(rdb_table_t *desc);
int rdb_event(rdb_table_t *desc, int event, int argument);
void *r_usr_alloc();
void r_usr_free(void *user);

// Record writing.
int rdb_insert(rdb_table_t *desc, int records, const void *buffer, int names,
               const char (*name)[128], int flags);
int rdb_set(rdb_table_t *desc, void *record, const char *item, const void *value);
int rdb_get(rdb_table_t *desc, const void *record, const char *item, void *dest, int *length);

// Table definition and maintenance.
rdb_table_t *rdb_create(rdb_link_t *link, const char *name, int capacity, int n, rdb_item_t *items);
int rdb_drop(rdb_link_t *link, const char *name);
int rdb_compress(rdb_table_t *desc);

// Server control and listing.  rdb_list hands the whole reply (header included) to the
// caller, who frees it with qor_free.
int rdb_stop(rdb_link_t *link);
int rdb_shutdown(rdb_link_t *link);
int rdb_restart(rdb_link_t *link, const char *path);
int rdb_list(rdb_link_t *link, uint8_t **reply);

// Dumps.
int rdb_dump_poc(rdb_link_t *link);
int rdb_dump_inf(rdb_link_t *link, uint8_t *buffer);  // RDB_INFO_SIZE bytes
int rdb_dump_record(rdb_table_t *desc, int slot, uint8_t *slot_head, uint8_t *record);
int rdb_dump_table(rdb_table_t *desc, uint8_t *buffer);  // RDB_TABLE_DUMP_SIZE bytes
int rdb_dump_usr(rdb_table_t *desc, int index, uint8_t *buffer, uint32_t *address);
int rdb_dump_mem(rdb_link_t *link, uint32_t address, int length, uint8_t *dest);

// ---------------------------------------------------------------------------------
namespace rdb {
// Error codes of the database calls (class M_RDB).
constexpr int E_NOMEM = qor::code(M_RDB, 1);     // "no memory"
constexpr int E_TBUSY = qor::code(M_RDB, 2);     // "table is busy"
constexpr int E_RBUSY = qor::code(M_RDB, 3);     // "record is busy"
constexpr int E_CONFUSED = qor::code(M_RDB, 4);  // "server status is confused"
constexpr int E_SERVER = qor::code(M_RDB, 5);    // "invalid server-ID"
constexpr int E_EXIST = qor::code(M_RDB, 6);     // "already exist"
constexpr int E_INVAL = qor::code(M_RDB, 7);     // "invalid argument"
constexpr int E_TABLE = qor::code(M_RDB, 9);     // "invalid table-ID"
constexpr int E_USER = qor::code(M_RDB, 10);     // "invalid user-ID"
constexpr int E_ITEM = qor::code(M_RDB, 14);     // "cannot find item name"
constexpr int E_NOENT = qor::code(M_RDB, 15);    // "no entry"
constexpr int E_STOP = qor::code(M_RDB, 17);     // "server stop"
constexpr int E_PROTO = qor::code(M_RDB, 18);    // "invalid protocol type"
constexpr int E_LOCKED = qor::code(M_RDB, 20);   // "table is locked"

// A record's header from the bytes of a record, and into them (little-endian).
void put_rec_head(uint8_t *dst, const rdb_rec_head_t &head);
rdb_rec_head_t get_rec_head(const uint8_t *src);

// The storage size of a value of `len` bytes.
constexpr int32_t item_size(int32_t len) {
    return (len + 3) & ~3;
}
// The table's item of exactly this name, or null.
const rdb_item_t *find_item(const rdb_table_t *desc, const char *name);

// rdb_find in two halves, for a program that works on one batch while the server reads
// the next: find_send checks the arguments and sends the request, find_receive reads its
// replies into `dest` (waiting for busy records and asking again, as rdb_find does).
// Together they put on the wire exactly what rdb_find does; nothing else may be sent on
// the link between them, so one request is outstanding at a time as ever.
int find_send(rdb_table_t *desc, int num, int flags);
int find_receive(rdb_table_t *desc, int num, void *dest, int flags);
// rdb_insert of records (no item names, no flags) in two halves, for a program that
// fills the next batch while the server stores this one: insert_send sends the records
// (the buffer may be filled again as soon as it returns), insert_receive reads the reply
// and copies the server's header for the first record into `buffer`, as rdb_insert does.
int insert_send(rdb_table_t *desc, int records, const void *buffer);
int insert_receive(rdb_table_t *desc, int records, void *buffer);
}  // namespace rdb
