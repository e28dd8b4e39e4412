// Codecs of the records shared by every layer above the transport: the item descriptor
// and the record header.
#include <cstring>

#include "dbclient/rdb_wire.h"

namespace rdb {

// Writes an item's wire form: the name bytes from offset 0, the attribute bytes from 128, then
// type, len, size, off and rsv as 32-bit integers at 160, 164, 168, 172 and 176 through
// port::put_i32. get_item reads the same layout back, so the two must change together.
void put_item(uint8_t *dst, const rdb_item_t &item) {
    std::memcpy(dst, item.name, sizeof item.name);
    std::memcpy(dst + 128, item.attr, sizeof item.attr);
    port::put_i32(dst + 160, item.type);
    port::put_i32(dst + 164, item.len);
    port::put_i32(dst + 168, item.size);
    port::put_i32(dst + 172, item.off);
    port::put_i32(dst + 176, item.rsv);
}

// Every field comes from src, so nothing of the uninitialised local is returned. No check is made
// here; item_fits judges the result.
rdb_item_t get_item(const uint8_t *src) {
    rdb_item_t item;
    std::memcpy(item.name, src, sizeof item.name);
    std::memcpy(item.attr, src + 128, sizeof item.attr);
    item.type = port::get_i32(src + 160);
    item.len = port::get_i32(src + 164);
    item.size = port::get_i32(src + 168);
    item.off = port::get_i32(src + 172);
    item.rsv = port::get_i32(src + 176);
    return item;
}

// rel and abs go through put_i32 but stat goes through put_le32, so stat keeps little-endian order
// whatever put_i32 uses. get_rec_head mirrors this choice field by field.
void put_rec_head(uint8_t *dst, const rdb_rec_head_t &head) {
    port::put_i32(dst, head.rel);
    port::put_i32(dst + 4, head.abs);
    port::put_le32(dst + 8, head.stat);
}

// The braces fill members in declaration order, so rel, abs and stat must stay the first three
// members of rdb_rec_head_t.
rdb_rec_head_t get_rec_head(const uint8_t *src) {
    return {port::get_i32(src), port::get_i32(src + 4), port::get_le32(src + 8)};
}

// The length must suit the type: 4 for HEX, INT, UINT and FLOAT, 8 for LONG and ULONG, and any
// positive length for STRING. Every other type fails. The item must then also pass the size and
// placement checks below.
bool item_fits(const rdb_item_t &item, int32_t recsize) {
    switch (item.type) {
        case HEX:
        case INT:
        case UINT:
        case FLOAT:
            if (item.len != 4) return false;
            break;
        case LONG:
        case ULONG:
            if (item.len != 8) return false;
            break;
        case STRING:
            if (item.len <= 0) return false;
            break;
        default:
            return false;
    }
    // The storage size must cover the length. An offset below the record header's size would
    // overlap the header.
    if (item.size < item.len || item.off < static_cast<int32_t>(sizeof(rdb_rec_head_t))) {
        return false;
    }
    // The sum is taken in 64 bits so a large off plus size cannot wrap. For example, off 16 with
    // size 8 fits a recsize of 24 but not 23.
    return static_cast<int64_t>(item.off) + item.size <= recsize;
}

// This is a linear search by name. The strlen test refuses a name as long as the field or longer,
// which strncmp alone could match against a stored name that fills the field unterminated. A null
// item table or a null name gives null.
const rdb_item_t *find_item(const rdb_table_t *desc, const char *name) {
    if (desc->t_items == nullptr || name == nullptr) return nullptr;
    for (int i = 0; i < desc->t_items->n; ++i) {
        const rdb_item_t &item = desc->t_items->item[i];
        if (std::strncmp(item.name, name, sizeof item.name) == 0 &&
            std::strlen(name) < sizeof item.name) {
            return &item;
        }
    }
    return nullptr;
}

// A link counts only if it is non-null and its tag matches.
bool link_ok(const rdb_link_t *link) {
    return link != nullptr && link->l_tag == RDB_LINK_TAG;
}

// free_table zeroes t_tag before freeing, so table_ok fails on a descriptor being released.
bool table_ok(const rdb_table_t *desc) {
    return desc != nullptr && desc->t_tag == RDB_TABLE_TAG;
}

rdb_table_t *first_table(rdb_link_t *link) {
    return reinterpret_cast<rdb_table_t *>(_dl_head(&link->l_tables));
}

// The walk ends with null when the next link is the list head l_tables itself.
rdb_table_t *next_table(rdb_link_t *link, rdb_table_t *desc) {
    dl_link_t *next = desc->link.next;
    return next == &link->l_tables ? nullptr : reinterpret_cast<rdb_table_t *>(next);
}

}  // namespace rdb

#include "dbclient/rdb_intern.h"

namespace rdb {

// Allocates the header and n items in one block and records n; the items are left unfilled.
// Negative n sets E_CONFUSED, and a failed allocation sets E_NOMEM. With n of 0 the block holds
// only the header.
rdb_items_t *new_items(int n) {
    if (n < 0) {
        qor_errno = E_CONFUSED;
        return nullptr;
    }
    auto *items = static_cast<rdb_items_t *>(qor_malloc(
        static_cast<long>(sizeof(rdb_items_t) + sizeof(rdb_item_t) * static_cast<size_t>(n))));
    if (items == nullptr) {
        qor_errno = E_NOMEM;
        return nullptr;
    }
    items->n = n;
    return items;
}

// n may not exceed the count the block was made for, and recsize must hold at least a record
// header. items->n is set before decoding, so when a later item fails it already counts entries
// that were never filled.
bool fill_items(rdb_items_t *items, const uint8_t *src, int n, int32_t recsize) {
    if (n < 0 || n > items->n || recsize < static_cast<int32_t>(sizeof(rdb_rec_head_t))) {
        qor_errno = E_CONFUSED;
        return false;
    }
    items->n = n;
    for (int i = 0; i < n; ++i) {
        items->item[i] = item_at(src, i);
        if (!item_fits(items->item[i], recsize)) {
            qor_errno = E_CONFUSED;
            return false;
        }
    }
    return true;
}

// A failure in new_items has already set qor_errno. A failure in fill_items frees the block, so no
// half-checked table is returned.
rdb_items_t *decode_items(const uint8_t *src, int n, int32_t recsize) {
    rdb_items_t *items = new_items(n);
    if (items != nullptr && !fill_items(items, src, n, recsize)) {
        qor_free(items);
        return nullptr;
    }
    return items;
}

// The items are decoded first. On failure t_items becomes null, the other fields keep their old
// values, and -1 is returned.
int describe(rdb_table_t *desc, const OpenReply &open) {
    desc->t_items = decode_items(open.items, open.n, open.recsize);
    if (desc->t_items == nullptr) return -1;
    desc->td = open.td;
    desc->ud = open.ud;
    desc->t_max = open.capacity;
    desc->t_count = open.count;
    desc->t_recsize = open.recsize;
    return 0;
}

int describe(rdb_table_t *desc, const uint8_t *reply, int reply_len) {
    OpenReply open{};
    if (!decode(reply, static_cast<size_t>(reply_len), &open)) return -1;
    return describe(desc, open);
}

// Sets E_TABLE for a bad descriptor and E_SERVER for a bad link.
p_port_t *table_port(rdb_table_t *desc) {
    if (!table_ok(desc)) {
        qor_errno = E_TABLE;
        return nullptr;
    }
    if (!link_ok(desc->t_link)) {
        qor_errno = E_SERVER;
        return nullptr;
    }
    return desc->t_link->l_port;
}

// Only the tag is set here. Every other field is as qor_zalloc leaves it.
rdb_table_t *new_table() {
    auto *desc = static_cast<rdb_table_t *>(qor_zalloc(sizeof(rdb_table_t)));
    if (desc == nullptr) {
        qor_errno = E_NOMEM;
        return nullptr;
    }
    desc->t_tag = RDB_TABLE_TAG;
    return desc;
}

void free_table(rdb_table_t *desc) {
    desc->t_tag = 0;
    if (desc->t_items != nullptr) qor_free(desc->t_items);
    if (desc->t_data != nullptr) qor_free(desc->t_data);
    qor_free(desc);
}

}  // namespace rdb
