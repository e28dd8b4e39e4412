// ztExport db_man table_nm [rec_num_once]: writes every record of a table to
// table_nm.csv, fetching rec_num_once records per request.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "tools/zt_csv.h"
#include "tools/zt_tool.h"

namespace {

constexpr size_t kFlushAt = 1 << 20;

// The output file, written in large pieces.
class CsvFile {
  public:
    bool open(const char *table) {
        const std::string path = std::string(table) + ".csv";
        fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd_ < 0) qor_errno = qor_unix_errno();
        return fd_ >= 0;
    }
    std::string &buffer() { return pending_; }
    bool flush_if_full() { return pending_.size() < kFlushAt || flush(); }
    bool flush() {
        for (size_t done = 0; done < pending_.size();) {
            const ssize_t n = ::write(fd_, pending_.data() + done, pending_.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                qor_errno = qor_unix_errno();
                return false;
            }
            done += static_cast<size_t>(n);
        }
        pending_.clear();
        return true;
    }
    bool close() {
        const bool ok = flush() && ::close(fd_) == 0;
        fd_ = -1;
        return ok;
    }
    ~CsvFile() {
        if (fd_ >= 0) ::close(fd_);
    }

  private:
    int fd_ = -1;
    std::string pending_;
};

// The failure path: the error traced, the link closed (the table is left open).
int fail(const qor::Trace &tr, rdb_link_t *link) {
    const int result = zttool::fail(tr, link, false);
    std::printf("ztExport FAIL\n");
    return result;
}

void trace_record(const qor::Trace &tr, const uint8_t *record, int recsize) {
    if (!qor::trace_on(tr.cls(), qor::LV_A)) return;
    const rdb_rec_head_t h = rdb::get_rec_head(record);
    QOR_NOTE(tr, qor::LV_A, "rec(rel=%d,abs=%d,stat=0x%x[%.*s])\n", h.rel, h.abs, h.stat,
             ZT_TEXT(record, 12, recsize - 12));
}

}  // namespace

int qor_main(int argc, char **argv) {
    if (zttool::answer_info_option(argc, argv, "write a table's records to a CSV file, TABLE.csv",
                                   "SERVER TABLE [RECORDS_PER_BATCH]"))
        return 0;
    qor::Trace tr(M_RDB, "qor_main");
    if (argc < 3) {
        std::printf("usage:ztExport db_man table_nm [rec_num_once]\n");
        qor_exit(1);
        return tr.ret(1);
    }
    QOR_NOTE(tr, qor::LV_A, "db_man=[%s],table=[%s]\n", argv[1], argv[2]);
    const int batch = argc > 3 ? std::atoi(argv[3]) : 100;

    rdb_link_t *link = zttool::link(argv[1]);
    if (link == nullptr) return fail(tr, nullptr);
    const std::string table = argv[2];
    rdb_table_t *t = rdb_open(link, argv[2]);
    if (t == nullptr) {
        zttool::report(link, ("cannot open table '" + table + "'").c_str());
        return fail(tr, link);
    }
    CsvFile file;
    if (!file.open(argv[2])) {
        zttool::say("%s.csv: cannot create: %s", argv[2], zttool::reason().c_str());
        return fail(tr, link);
    }
    const int recsize = rdb_record_size(t);
    const int count = rdb_number(t, 1);
    if (recsize <= 0 || count < 0) {
        zttool::report(link, ("cannot count the records of table '" + table + "'").c_str());
        return fail(tr, link);
    }
    const int num = batch < count ? batch : count;
    QOR_NOTE(tr, qor::LV_A, "size=%d,num=%d\n", recsize, num);

    // An empty table or a batch of 0 ends at once, with an empty file.
    uint8_t *records = nullptr;
    if (num > 0) {
        const size_t bytes = static_cast<size_t>(num) * static_cast<size_t>(recsize);
        records = static_cast<uint8_t *>(qor_malloc(static_cast<long>(bytes)));
        if (records == nullptr) {
            zttool::say("no memory for a batch of %d records", num);
            return fail(tr, link);
        }
    }
    zttool::Progress progress;
    long exported = 0;
    int n = 0;
    bool written = true;
    // Each batch is asked for before the one received is written, so that the server
    // reads the next records while this side formats; the reply waits on the link
    // until it is read into the same buffer.
    bool asked = num > 0 && rdb::find_send(t, num, 0) == 0;
    if (num > 0 && !asked) n = -1;
    while (asked && (n = rdb::find_receive(t, num, records, 0)) > 0) {
        QOR_NOTE(tr, qor::LV_A, "n=%d\n", n);
        asked = rdb::find_send(t, num, 0) == 0;
        for (int i = 0; i < n; ++i) {
            const uint8_t *record = records + static_cast<size_t>(i) * static_cast<size_t>(recsize);
            trace_record(tr, record, recsize);
            ztcsv::append_record(file.buffer(), *t->t_items, record);
        }
        exported += n;
        progress.add(n);
        written = file.flush_if_full();
        if (!written) {
            // The answer to the find already sent is taken off the link before it closes.
            const int why = qor_errno;
            if (asked) rdb::find_receive(t, num, records, 0);
            qor_errno = why;
            break;
        }
        if (!asked) n = -1;
    }
    progress.finish();
    QOR_NOTE(tr, qor::LV_A, "n=%d,qor_errno = 0x%x\n", n, static_cast<unsigned>(qor_errno));
    if (records != nullptr) qor_free(records);
    // A find that failed is a lost export, not its end.
    if (n < 0) {
        zttool::report(
            link,
            ("fetching records failed after " + std::to_string(exported) + " records").c_str());
        return fail(tr, link);
    }
    if (!written || !file.close()) {
        zttool::say("%s.csv: cannot write: %s", argv[2], zttool::reason().c_str());
        return fail(tr, link);
    }
    if (rdb_close(t) != 0) {
        zttool::report(link, ("cannot close table '" + table + "'").c_str());
        return fail(tr, link);
    }
    rdb_unlink(link);
    std::printf("ztExport OK\n");
    return tr.ret(0);
}
