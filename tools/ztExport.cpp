// ztExport db_man table_nm [rec_num_once] [-o FILE]: writes every record of a table to
// table_nm.csv (or FILE; "-" is standard output), fetching rec_num_once records per
// request.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#include "tools/zt_csv.h"
#include "tools/zt_tool.h"

namespace {

constexpr size_t kFlushAt = 1 << 20;

// The output file, written in large pieces.  A file is written whole under a new name
// beside its target and renamed over it once complete: a link or a FIFO planted under
// the target's name is replaced, never followed or opened, and an export that fails
// leaves the old file as it was.  Standard output ("-") is written directly.
class CsvFile {
  public:
    explicit CsvFile(std::string path) : path_(std::move(path)) {}

    bool open() {
        if (path_ == "-") {
            fd_ = STDOUT_FILENO;
            return true;
        }
        struct stat old {};
        if (::lstat(path_.c_str(), &old) == 0 && !replaceable(old.st_mode)) {
            errno = S_ISDIR(old.st_mode) ? EISDIR : EINVAL;
            qor_errno = qor_unix_errno();
            refused_ = !S_ISDIR(old.st_mode);
            return false;
        }
        const bool ours = S_ISREG(old.st_mode) && old.st_uid == ::geteuid();
        std::random_device random;
        for (int attempt = 0; attempt < 100; ++attempt) {
            char suffix[16];
            std::snprintf(suffix, sizeof suffix, ".%08x", static_cast<unsigned>(random()));
            temp_ = directory() + "." + base() + suffix;
            fd_ = ::open(temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
            if (fd_ >= 0 || errno != EEXIST) break;
        }
        if (fd_ < 0) {
            qor_errno = qor_unix_errno();
            temp_.clear();
            return false;
        }
        // A file of ours keeps its permissions, as it did when it was written over.
        if (ours) (void)::fchmod(fd_, old.st_mode & 07777);
        return true;
    }
    const std::string &path() const { return path_; }
    // Why open() failed, for the user.
    std::string why_not() const {
        return refused_ ? "not a file, a link or a FIFO that can be replaced (-o - writes on "
                          "standard output)"
                        : zttool::reason();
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
    // The file complete, on disk, under its name.
    bool close() {
        if (!flush()) return false;
        if (temp_.empty()) return true;  // standard output
        const bool ok = ::fsync(fd_) == 0 && ::close(fd_) == 0;
        fd_ = -1;
        if (!ok || ::rename(temp_.c_str(), path_.c_str()) != 0) {
            qor_errno = qor_unix_errno();
            return false;
        }
        temp_.clear();
        return true;
    }
    ~CsvFile() {
        if (temp_.empty()) return;
        if (fd_ >= 0) ::close(fd_);
        ::unlink(temp_.c_str());
    }

  private:
    // What may be replaced: a file, a link, a FIFO; never a directory or a device.
    static bool replaceable(mode_t mode) {
        return S_ISREG(mode) || S_ISLNK(mode) || S_ISFIFO(mode);
    }
    std::string directory() const {
        const size_t slash = path_.rfind('/');
        return slash == std::string::npos ? "" : path_.substr(0, slash + 1);
    }
    std::string base() const {
        const size_t slash = path_.rfind('/');
        return slash == std::string::npos ? path_ : path_.substr(slash + 1);
    }

    std::string path_;
    std::string temp_;  // the new file until it takes the target's place
    bool refused_ = false;
    int fd_ = -1;
    std::string pending_;
};

// The command line: server, table, an optional batch size, and -o FILE anywhere.
struct Arguments {
    const char *server = nullptr;
    const char *table = nullptr;
    const char *batch = nullptr;
    const char *output = nullptr;
};

// False (after saying why) when the words do not make a command line ztExport understands.
bool parse_arguments(int argc, char **argv, Arguments *a) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "-o") == 0) {
            if (a->output != nullptr) {
                zttool::say("-o is given twice");
                return false;
            }
            if (i + 1 == argc || *argv[i + 1] == '\0') {
                zttool::say("-o needs a file name");
                return false;
            }
            a->output = argv[++i];
        } else if (a->server == nullptr) {
            a->server = argv[i];
        } else if (a->table == nullptr) {
            a->table = argv[i];
        } else if (a->batch == nullptr) {
            a->batch = argv[i];
        } else {
            zttool::say("more words than server, table and batch size");
            return false;
        }
    }
    return a->table != nullptr;
}

// The batch size: decimal digits only, from 1 up; 0 when the text is not such a number.
int batch_size(const char *text) {
    if (text == nullptr) return 100;
    long value = 0;
    for (const char *p = text; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') return 0;
        value = value * 10 + (*p - '0');
        if (value > INT_MAX) return 0;
    }
    return static_cast<int>(value);
}

int usage() {
    std::printf("usage:ztExport db_man table_nm [rec_num_once]\n");
    zttool::say(
        "usage: ztExport db_man table_nm [rec_num_once] [-o FILE]: rec_num_once is a "
        "positive number (100 by default); FILE replaces table_nm.csv, - is standard "
        "output");
    qor_exit(1);
    return 1;
}

// With the records on standard output, the word that ends the run goes to standard error.
FILE *status_stream = stdout;

// The failure path: the error traced, the link closed (the table is left open).
int fail(const qor::Trace &tr, rdb_link_t *link) {
    const int result = zttool::fail(tr, link, false);
    std::fprintf(status_stream, "ztExport FAIL\n");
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
    if (zttool::answer_info_option(
            argc, argv,
            "write a table's records to a CSV file (TABLE.csv, or -o FILE; - for standard output)",
            "SERVER TABLE [RECORDS_PER_BATCH] [-o FILE]"))
        return 0;
    qor::Trace tr(M_RDB, "qor_main");
    Arguments args;
    if (argc < 3 || !parse_arguments(argc, argv, &args)) return tr.ret(usage());
    QOR_NOTE(tr, qor::LV_A, "db_man=[%s],table=[%s]\n", args.server, args.table);
    // A batch size that is not a positive number is refused before anything is written:
    // taken as 0 it would leave an empty file that reads as a complete export.
    const int batch = batch_size(args.batch);
    if (batch < 1) {
        zttool::say("the batch size '%s' is not a positive number", args.batch);
        return tr.ret(usage());
    }
    const std::string table = args.table;
    const bool to_stdout = args.output != nullptr && std::strcmp(args.output, "-") == 0;
    if (to_stdout) status_stream = stderr;
    CsvFile file(args.output != nullptr ? args.output : table + ".csv");

    rdb_link_t *link = zttool::link(args.server);
    if (link == nullptr) return fail(tr, nullptr);
    rdb_table_t *t = rdb_open(link, args.table);
    if (t == nullptr) {
        zttool::report(link, ("cannot open table '" + table + "'").c_str());
        return fail(tr, link);
    }
    if (!file.open()) {
        zttool::say("%s: cannot create: %s", file.path().c_str(), file.why_not().c_str());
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

    // An empty table ends at once, with an empty file.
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
    if (!written) {
        zttool::say("%s: cannot write: %s", file.path().c_str(), zttool::reason().c_str());
        return fail(tr, link);
    }
    if (rdb_close(t) != 0) {
        zttool::report(link, ("cannot close table '" + table + "'").c_str());
        return fail(tr, link);
    }
    // Only a complete export takes the old file's place.
    if (!file.close()) {
        zttool::say("%s: cannot write: %s", file.path().c_str(), zttool::reason().c_str());
        return fail(tr, link);
    }
    rdb_unlink(link);
    std::fprintf(status_stream, "ztExport OK\n");
    return tr.ret(0);
}
