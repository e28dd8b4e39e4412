// ztTable server TABLE [start_rec end_rec]: a table's status, its items and its record
// slots from start_rec to end_rec.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tools/zt_tool.h"

namespace {

// Indexes kLetters by the type value itself, so position 0 is never reached for a valid type; any
// value outside HEX..ULONG gives '?'.
char type_letter(int32_t type) {
    static constexpr char kLetters[] = "?HIUFSLU";
    return type >= HEX && type <= ULONG ? kLetters[type] : '?';
}

// Mixes two sources: counts and record size come straight from the open table handle, while type,
// stat, modified time and the count of original used records come from the decoded dump; each item
// row caps its name at the name field's width.
void print_status(const rdb_table_t *t, const char *name, const rdb::TableStatus &status) {
    std::printf("TABLE[%s(td=0x%x)]\n\n", name, t->td);
    std::printf("TYPE             \t   = %d\n", status.type);
    std::printf("STAT                       = 0x%x", status.stat);
    zttool::print_stat_names(status.stat);
    std::printf("\n");
    std::printf("MODIFIED TIME    \t   = %s", zttool::ctime_text(status.mtime));
    std::printf("NUMBER OF RECORDS\t   = %d\n", t->t_max);
    std::printf("NUMBER OF ORI USED RECORDS = %d\n", status.in_file);
    std::printf("NUMBER OF USED RECORDS\t   = %d\n", t->t_count);
    std::printf("SIZE OF RECORD\t\t   = %d\n", t->t_recsize);
    std::printf("NUMBER OF ITEMS\t\t   = %d\n\n", t->t_items->n);
    for (int i = 0; i < t->t_items->n; ++i) {
        const rdb_item_t &it = t->t_items->item[i];
        std::printf("%3d.[%-32.*s](%c) len(%3d) size(%3d) off(%3d)\n", i,
                    static_cast<int>(strnlen(it.name, sizeof it.name)), it.name,
                    type_letter(it.type), it.len, it.size, it.off);
    }
    std::printf("\n");
}

// Reads the item's value at its offset within the record, decoding by type through the port
// helpers; a type outside the known cases prints nothing, so the row simply omits that value.
void print_value(const rdb_item_t &it, const uint8_t *record) {
    const uint8_t *v = record + it.off;
    switch (it.type) {
        case HEX:
            std::printf(" 0x%x", port::get_le32(v));
            break;
        case INT:
            std::printf(" %d", port::get_i32(v));
            break;
        case UINT:
            std::printf(" %u", port::get_le32(v));
            break;
        case FLOAT:
            std::printf(" %f", static_cast<double>(port::get_float(v)));
            break;
        case STRING:
            std::printf(" [%.*s]", ZT_TEXT(record, it.off, it.len));
            break;
        case LONG:
            std::printf(" %lld", static_cast<long long>(port::get_le64(v)));
            break;
        case ULONG:
            std::printf(" %llu", static_cast<unsigned long long>(port::get_le64(v)));
            break;
        default:
            break;
    }
}

// Prints the slot head (flags as letters and hex, then a, w, h), the record head's rel, abs and
// stat, and every item's value in item order.
void print_slot(const rdb_table_t *t, int slot, const rdb::SlotHead &head, const uint8_t *record) {
    char slot_flags[7];
    char stat_flags[7];
    const rdb_rec_head_t rh = rdb::get_rec_head(record);
    zttool::flag_letters(head.flags, slot_flags);
    zttool::flag_letters(rh.stat, stat_flags);
    std::printf("%d.[%s(%lx),a(%x),w(%x),h(%x) ", slot, slot_flags,
                static_cast<unsigned long>(head.flags), head.a, head.w, head.h);
    std::printf("[%d,%d,%s(%lx)]", rh.rel, rh.abs, stat_flags, static_cast<unsigned long>(rh.stat));
    for (int i = 0; i < t->t_items->n; ++i) print_value(t->t_items->item[i], record);
    std::printf("\n");
}

}  // namespace

int qor_main(int argc, char **argv) {
    if (zttool::answer_info_option(argc, argv, "print a table's status, items and record slots",
                                   "SERVER TABLE [START_REC END_REC]"))
        return 0;
    qor::Trace tr(M_RDB, "qor_main");
    if (argc < 3) {
        std::printf("usage:table server TABLE [start_rec end_rec]\n");
        qor_exit(1);
        return tr.ret(1);
    }
    // atoi gives 0 for a missing or non-numeric bound, which the range checks below turn into the
    // defaults.
    int start = argc > 3 ? std::atoi(argv[3]) : 0;
    int end = argc > 4 ? std::atoi(argv[4]) : 0;
    rdb_link_t *link = zttool::link(argv[1]);
    if (link == nullptr) return zttool::fail(tr, nullptr, false);
    rdb_table_t *t = rdb_open(link, argv[2]);
    if (t == nullptr) {
        std::printf("%s is not found.\n", argv[2]);
        return zttool::fail(tr, link, false);
    }
    uint8_t dumped[RDB_TABLE_DUMP_SIZE];
    rdb::TableStatus status{};
    // A failed dump or a dump that does not decode into TableStatus both end the run through the
    // common failure path.
    if (rdb_dump_table(t, dumped) != 0 || !rdb::decode(dumped, sizeof dumped, &status))
        return zttool::fail(tr, link, false);
    print_status(t, argv[2], status);

    // One record buffer of the table's record size is reused for every slot.
    auto *record = static_cast<uint8_t *>(qor_malloc(t->t_recsize));
    if (record == nullptr) return zttool::fail(tr, link, false);
    // Bounds outside 1..t_max-1 fall back to the full range: with t_max 100, start 0 or 150
    // becomes 0, and end 0 or 150 becomes 99. A start above the end, such as 50 and 10, prints no
    // slots.
    if (!(start > 0 && start < t->t_max)) start = 0;
    if (!(end > 0 && end < t->t_max)) end = t->t_max - 1;
    for (int slot = start; slot <= end; ++slot) {
        // Shadows the table dump buffer; it holds only this slot's head bytes.
        uint8_t dumped[RDB_SLOT_HEAD_SIZE];
        rdb::SlotHead head{};
        if (rdb_dump_record(t, slot, dumped, record) != 0 ||
            !rdb::decode(dumped, sizeof dumped, &head)) {
            // The record buffer is released before failing, since the failure path does not know
            // about it.
            qor_free(record);
            return zttool::fail(tr, link, false);
        }
        print_slot(t, slot, head, record);
    }
    qor_free(record);
    // The table is closed before the link is dropped; a failed close still goes through the
    // failure path.
    if (rdb_close(t) != 0) return zttool::fail(tr, link, false);
    rdb_unlink(link);
    return tr.ret(0);
}
