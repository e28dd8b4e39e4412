// ztImport db_man table_nm csv_file_nm [rec_num_once]: inserts the lines of a CSV file
// (as ztExport writes them) into an existing table, rec_num_once records per request.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <string>
#include <vector>

#include "tools/zt_csv.h"
#include "tools/zt_tool.h"

namespace {

// A line longer than this is refused: far beyond any record, short of exhausting memory.
constexpr size_t kMaxLine = size_t{64} << 20;
constexpr size_t kReadChunk = 1 << 20;

// Whole lines of a file, whatever their length; only a real line feed is taken off.
class LineReader {
  public:
    bool open(const char *path) {
        fd_ = ::open(path, O_RDONLY | O_CLOEXEC);
        if (fd_ < 0) {
            qor_errno = qor_unix_errno();
            return false;
        }
        struct stat st;
        if (fstat(fd_, &st) != 0 || S_ISDIR(st.st_mode)) {
            qor_errno = S_ISDIR(st.st_mode) ? 21 : qor_unix_errno();  // "Is a directory"
            return false;
        }
        return true;
    }
    ~LineReader() {
        if (fd_ >= 0) ::close(fd_);
    }
    enum class Got { line, end, failed };
    // The next line in `line`/`len` (valid until the next call); `had_lf` tells whether it
    // ended in a line feed.
    Got next(const char *&line, size_t &len, bool &had_lf) {
        for (;;) {
            void *lf =
                end_ > start_ ? std::memchr(buf_.data() + start_, '\n', end_ - start_) : nullptr;
            if (lf != nullptr) {
                const size_t at = static_cast<size_t>(static_cast<char *>(lf) - buf_.data());
                line = buf_.data() + start_;
                len = at - start_;
                had_lf = true;
                start_ = at + 1;
                return Got::line;
            }
            if (end_ - start_ > kMaxLine) {
                too_long_ = true;
                return Got::failed;
            }
            const ssize_t n = fill();
            if (n < 0) return Got::failed;
            if (n == 0) {
                if (end_ == start_) return Got::end;
                line = buf_.data() + start_;
                len = end_ - start_;
                had_lf = false;
                start_ = end_;
                return Got::line;
            }
        }
    }

    // Why next() failed: a line beyond the limit, or the read error in qor_errno.
    bool too_long() const { return too_long_; }

  private:
    ssize_t fill() {
        if (start_ > 0) {  // keep only the partial line
            std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
            end_ -= start_;
            start_ = 0;
        }
        if (buf_.size() - end_ < kReadChunk) buf_.resize(end_ + kReadChunk);
        for (;;) {
            const ssize_t n = ::read(fd_, buf_.data() + end_, buf_.size() - end_);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) qor_errno = qor_unix_errno();
            if (n > 0) end_ += static_cast<size_t>(n);
            return n;
        }
    }
    int fd_ = -1;
    std::vector<char> buf_;
    size_t start_ = 0;
    size_t end_ = 0;
    bool too_long_ = false;
};

// The failure path: the error traced, the link closed (the table is left open).
int fail(const qor::Trace &tr, rdb_link_t *link) {
    const int result = zttool::fail(tr, link, false);
    std::printf("ztImport FAIL\n");
    return result;
}

void report_line(const char *line, size_t len, bool had_lf) {
    std::printf("error in line [");
    std::fwrite(line, 1, len, stdout);
    std::printf("%s]\n", had_lf ? "\n" : "");
}

const char *type_name(int32_t type) {
    static constexpr const char *kNames[] = {"HEX",    "INT",  "UINT", "FLOAT",
                                             "STRING", "LONG", "ULONG"};
    return type >= HEX && type <= ULONG ? kNames[type - HEX] : "unknown type";
}

// Where the import stands, for the messages that tell the user what failed and what
// the table holds by then.
struct Position {
    const char *file;
    long line = 0;      // lines read so far: the current one
    long inserted = 0;  // records the server has taken
};

void say_at(const Position &at, const std::string &what) {
    zttool::say("%s:%ld: %s", at.file, at.line, what.c_str());
}

void say_inserted(const Position &at) {
    zttool::say("%ld record%s inserted before the failure", at.inserted,
                at.inserted == 1 ? "" : "s");
}

// The first field that store_value refused, by number, name and type.
std::string field_problem(const rdb_items_t &items, const std::vector<ztcsv::Field> &fields,
                          int index) {
    const rdb_item_t &item = items.item[index];
    char text[256];
    std::snprintf(text, sizeof text, "field %d (%.*s, %s) %s", index + 1,
                  static_cast<int>(strnlen(item.name, sizeof item.name)), item.name,
                  type_name(item.type),
                  ztcsv::value_problem(item, fields[static_cast<size_t>(index)]));
    return text;
}

}  // namespace

int qor_main(int argc, char **argv) {
    if (zttool::answer_info_option(argc, argv, "insert the lines of a CSV file into a table",
                                   "SERVER TABLE CSV_FILE [RECORDS_PER_BATCH]"))
        return 0;
    qor::Trace tr(M_RDB, "qor_main");
    if (argc < 4) {
        std::printf("usage:ztImport db_man table_nm csv_file_nm [rec_num_once]\n");
        qor_exit(1);
        return tr.ret(1);
    }
    QOR_NOTE(tr, qor::LV_A, "db_man=[%s],table=[%s] file[%s]\n", argv[1], argv[2], argv[3]);
    const int batch = argc > 4 ? std::atoi(argv[4]) : 100;
    if (batch < 1) {
        qor_errno = rdb::E_INVAL;
        zttool::say("the batch size '%s' is not a positive number", argv[4]);
        return fail(tr, nullptr);
    }
    Position at{argv[3]};
    LineReader input;
    if (!input.open(argv[3])) {
        zttool::say("%s: cannot open: %s", argv[3], zttool::reason().c_str());
        return fail(tr, nullptr);
    }
    rdb_link_t *link = zttool::link(argv[1]);
    if (link == nullptr) return fail(tr, nullptr);
    rdb_table_t *t = rdb_open(link, argv[2]);
    if (t == nullptr) {
        zttool::report(link, ("cannot open table '" + std::string(argv[2]) + "'").c_str());
        return fail(tr, link);
    }
    const size_t recsize = static_cast<size_t>(t->t_recsize);
    if (static_cast<size_t>(batch) + 2 > SIZE_MAX / recsize ||
        (static_cast<size_t>(batch) + 2) * recsize > static_cast<size_t>(LONG_MAX)) {
        qor_errno = rdb::E_INVAL;
        zttool::say("a batch of %d records is too large", batch);
        return fail(tr, link);
    }
    auto *records = static_cast<uint8_t *>(
        qor_zalloc(static_cast<long>((static_cast<size_t>(batch) + 2) * recsize)));
    if (records == nullptr) {
        zttool::say("no memory for a batch of %d records", batch);
        return fail(tr, link);
    }

    zttool::Progress progress;
    // Every failure from here on: what went wrong (at the current line, unless said
    // already) and how far the import got.
    auto failed = [&](const std::string &what) {
        progress.finish();
        if (!what.empty()) say_at(at, what);
        say_inserted(at);
        qor_free(records);
        return fail(tr, link);
    };
    // Each batch is sent before the next is read and converted, so that the server stores
    // it meanwhile; its answer is read before anything else happens on the link, and
    // before any failure of a later line is told, so the outcome is told as if each
    // insert had been waited for at once.
    int sent = 0;           // records of the insert on its way
    long sent_through = 0;  // the line that ended them
    auto settled = [&]() {
        if (sent == 0) return true;
        if (rdb::insert_receive(t, sent, records) != 0) return false;
        at.inserted += sent;
        progress.add(sent);
        sent = 0;
        return true;
    };
    // The insert on its way refused, told at the last line it carried.
    auto refused = [&]() {
        progress.finish();
        at.line = sent_through;
        if (zttool::report_if_lost(link)) return failed("");
        return failed("cannot insert lines " + std::to_string(sent_through - sent + 1) + "-" +
                      std::to_string(sent_through) + ": " + zttool::reason());
    };
    const int items = t->t_items->n;
    std::vector<ztcsv::Field> fields;
    std::vector<char> scratch;
    for (;;) {
        int count = 0;
        while (count != batch) {
            const char *line = nullptr;
            size_t len = 0;
            bool had_lf = false;
            const LineReader::Got got = input.next(line, len, had_lf);
            if (got == LineReader::Got::end) break;
            ++at.line;
            if (got == LineReader::Got::failed) {
                if (!settled()) return refused();
                return failed(input.too_long() ? "line longer than 64 MiB"
                                               : "cannot read: " + zttool::reason());
            }
            if (!ztcsv::split_line(line, len, items, fields, scratch)) {
                if (!settled()) return refused();
                progress.finish();
                report_line(line, len, had_lf);
                return failed("wrong number of fields: found " +
                              std::to_string(ztcsv::count_fields(line, len)) + ", expected " +
                              std::to_string(items));
            }
            uint8_t *record = records + static_cast<size_t>(count) * recsize;
            for (int i = 0; i < items; ++i) {
                if (!ztcsv::store_value(t->t_items->item[i], fields[static_cast<size_t>(i)],
                                        record)) {
                    if (!settled()) return refused();
                    return failed(field_problem(*t->t_items, fields, i));
                }
            }
            ++count;
        }
        if (!settled()) return refused();
        if (count > 0) {
            sent = count;
            sent_through = at.line;
            if (rdb::insert_send(t, count, records) != 0) return refused();
        }
        if (count != batch) break;
    }
    if (!settled()) return refused();
    progress.finish();
    qor_free(records);
    if (rdb_close(t) != 0) {
        zttool::report(link, ("cannot close table '" + std::string(argv[2]) + "'").c_str());
        return fail(tr, link);
    }
    rdb_unlink(link);
    std::printf("ztImport OK\n");
    return tr.ret(0);
}
