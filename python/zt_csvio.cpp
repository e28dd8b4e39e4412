// The CSV paths of the package: a whole table written out and lines read into a table,
// in the form and with the reasons of the export and import programs (whose CSV code
// this is).  A target or source is a path, or a Python callable that writes or reads
// bytes; the library is used under its lock, Python only outside it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "python/zt_core.h"
#include "tools/zt_csv.h"

namespace ztpy {

namespace {

constexpr size_t kFlushAt = 1 << 20;

std::string unix_text(int host_errno) {
    return std::strerror(host_errno);
}

// A file descriptor that is closed once.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// Where bytes go: a file opened here, or a callable of the caller's.
class Sink {
  public:
    Sink(const py::object &target, std::string &label) {
        if (py::isinstance<py::str>(target)) {
            label = target.cast<std::string>();
            fd_.fd = ::open(label.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            if (fd_.fd < 0) {
                const int e = errno;
                fail("OperationalError", label + ": cannot create: " + unix_text(e), e);
            }
        } else {
            writer_ = target;
            label = "<writer>";
        }
    }
    // Writes the bytes (with Python's lock held).
    void write(const std::string &bytes, const std::string &label) {
        if (bytes.empty()) return;
        if (writer_) {
            writer_(py::bytes(bytes));
            return;
        }
        int e = 0;
        {
            py::gil_scoped_release nogil;
            for (size_t done = 0; done < bytes.size();) {
                const ssize_t n = ::write(fd_.fd, bytes.data() + done, bytes.size() - done);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) {
                    e = n < 0 ? errno : EIO;
                    break;
                }
                done += static_cast<size_t>(n);
            }
        }
        if (e != 0) fail("OperationalError", label + ": cannot write: " + unix_text(e), e);
    }
    void close(const std::string &label) {
        if (fd_.fd < 0) return;
        const int fd = fd_.fd;
        fd_.fd = -1;
        if (::close(fd) != 0) {
            const int e = errno;
            fail("OperationalError", label + ": cannot write: " + unix_text(e), e);
        }
    }

  private:
    Fd fd_;
    py::object writer_;
};

// Whole lines from a file or a reader callable, by the import program's line reader.
class LineSource {
  public:
    LineSource(const py::object &source, std::string &label)
        : reader_lines_([this](char *into, size_t room) { return read(into, room); }) {
        if (py::isinstance<py::str>(source)) {
            label = source.cast<std::string>();
            fd_.fd = ::open(label.c_str(), O_RDONLY | O_CLOEXEC);
            struct stat st;
            int e = fd_.fd < 0 ? errno : 0;
            if (e == 0 && fstat(fd_.fd, &st) == 0 && S_ISDIR(st.st_mode)) e = EISDIR;
            if (e != 0) fail("OperationalError", label + ": cannot open: " + unix_text(e), e);
        } else {
            reader_ = source;
            label = "<reader>";
        }
    }
    LineSource(const LineSource &) = delete;
    LineSource &operator=(const LineSource &) = delete;
    using Got = ztcsv::LineReader::Got;
    Got next(const char *&line, size_t &len, bool &had_lf) {
        return reader_lines_.next(line, len, had_lf);
    }
    std::string why() const { return reader_lines_.too_long() ? "line longer than 64 MiB" : why_; }

  private:
    // The next bytes, with Python's lock held: a file is read without it.
    long read(char *into, size_t room) {
        if (reader_) return read_reader(into, room);
        for (;;) {
            ssize_t n;
            {
                py::gil_scoped_release nogil;
                n = ::read(fd_.fd, into, room);
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) why_ = "cannot read: " + unix_text(errno);
            return static_cast<long>(n);
        }
    }
    // A reader may give more than was asked for: the rest waits for the next call.
    long read_reader(char *into, size_t room) {
        if (held_at_ == held_.size()) {
            py::object chunk = reader_(room);
            if (chunk.is_none()) return 0;
            held_ = text_bytes(chunk);
            held_at_ = 0;
            if (held_.empty()) return 0;
        }
        const size_t n = std::min(room, held_.size() - held_at_);
        std::memcpy(into, held_.data() + held_at_, n);
        held_at_ += n;
        return static_cast<long>(n);
    }
    Fd fd_;
    py::object reader_;
    std::string held_;
    size_t held_at_ = 0;
    std::string why_;
    ztcsv::LineReader reader_lines_;
};

// A table opened for one of the paths, closed (or let go) at the end.
class OpenTable {
  public:
    OpenTable(Link &link, const std::string &name) : link_(link) {
        if (name.find('\0') != std::string::npos) {
            fail("ProgrammingError", "a table name may not hold a NUL character");
        }
        int code = 0;
        {
            py::gil_scoped_release nogil;
            std::lock_guard<std::mutex> lock(library_lock());
            desc_ = rdb_open(link.get(), name.c_str());
            if (desc_ == nullptr) code = qor_errno != 0 ? qor_errno : rdb::E_CONFUSED;
        }
        if (desc_ == nullptr) fail_code(code, "cannot open table '" + name + "'");
    }
    ~OpenTable() {
        if (desc_ == nullptr) return;
        py::gil_scoped_release nogil;
        std::lock_guard<std::mutex> lock(library_lock());
        if (!link_.open()) return;
        link_.get();
        rdb_close(desc_);
    }
    // Closes the table; the error word when the server refused (under the lock).
    int close() {
        rdb_table_t *desc = desc_;
        desc_ = nullptr;
        if (!link_.open()) return rdb::E_SERVER;
        link_.get();
        return rdb_close(desc) == 0 ? 0 : (qor_errno != 0 ? qor_errno : rdb::E_CONFUSED);
    }
    rdb_table_t *get() const { return desc_; }

  private:
    Link &link_;
    rdb_table_t *desc_ = nullptr;
};

// A batch of records asked for ahead, or an insert on its way: another request on the
// link (from another thread, or from the caller's reader or writer) takes its answer off
// first, and the outcome waits here to be told.
struct FindAhead final : Outstanding {
    rdb_table_t *desc = nullptr;
    uint8_t *dest = nullptr;
    int asked = 0;
    int got = 0;
    int code = 0;
    void take() override {
        if (asked == 0) return;
        got = rdb::find_receive(desc, asked, dest, 0);
        code = got < 0 ? (qor_errno != 0 ? qor_errno : rdb::E_CONFUSED) : 0;
        asked = 0;
    }
};

struct InsertOnItsWay final : Outstanding {
    rdb_table_t *desc = nullptr;
    uint8_t *head = nullptr;
    int records = 0;  // on their way
    int stored = 0;   // taken off and stored, not yet counted
    int code = 0;
    void take() override {
        if (records == 0) return;
        if (rdb::insert_receive(desc, records, head) != 0) {
            code = qor_errno != 0 ? qor_errno : rdb::E_CONFUSED;
        } else {
            stored += records;
        }
        records = 0;
    }
};

// On every way out of a path, an answer still owed comes off the link.
struct TakenAtExit {
    Link &link;
    Outstanding &owed;
    TakenAtExit(Link &l, Outstanding &o) : link(l), owed(o) {}
    ~TakenAtExit() {
        py::gil_scoped_release nogil;
        std::lock_guard<std::mutex> lock(library_lock());
        link.forget(&owed);
        if (link.open()) owed.take();
    }
    TakenAtExit(const TakenAtExit &) = delete;
    TakenAtExit &operator=(const TakenAtExit &) = delete;
};

void check_batch(int batch) {
    if (batch < 1) fail("ProgrammingError", "the batch size must be a positive number");
}

const char *type_name(int32_t type) {
    static constexpr const char *kNames[] = {"HEX",    "INT",  "UINT", "FLOAT",
                                             "STRING", "LONG", "ULONG"};
    return type >= HEX && type <= ULONG ? kNames[type - HEX] : "unknown type";
}

std::string inserted_text(long inserted) {
    return std::to_string(inserted) + (inserted == 1 ? " record" : " records") +
           " inserted before the failure";
}

}  // namespace

long export_table(Link &link, const std::string &table, const py::object &target, int batch) {
    check_batch(batch);
    link.check();
    std::string label;
    OpenTable t(link, table);
    Sink sink(target, label);
    int recsize = 0;
    int count = 0;
    int code = 0;
    {
        py::gil_scoped_release nogil;
        std::lock_guard<std::mutex> lock(library_lock());
        link.get();
        recsize = rdb_record_size(t.get());
        count = rdb_number(t.get(), 1);
        if (recsize <= 0 || count < 0) code = qor_errno != 0 ? qor_errno : rdb::E_CONFUSED;
    }
    if (code != 0) fail_code(code, "cannot count the records of table '" + table + "'");
    const int num = std::min(batch, count);
    std::vector<uint8_t> records(static_cast<size_t>(std::max(num, 1)) * recsize);
    std::string text;
    long exported = 0;
    bool asked = false;
    FindAhead ahead;
    ahead.desc = t.get();
    ahead.dest = records.data();
    const TakenAtExit ahead_taken(link, ahead);
    // Under the library lock.
    auto ask = [&]() {
        link.get();
        asked = rdb::find_send(t.get(), num, 0) == 0;
        if (!asked) {
            code = qor_errno != 0 ? qor_errno : rdb::E_CONFUSED;
            return;
        }
        ahead.asked = num;
        link.expect(&ahead);
    };
    auto arrived = [&]() {
        link.forget(&ahead);
        ahead.take();
        return ahead.code != 0 ? -1 : ahead.got;
    };
    if (num > 0) {
        py::gil_scoped_release nogil;
        std::lock_guard<std::mutex> lock(library_lock());
        ask();
    }
    // Each batch is asked for before the one received is written, so that the server
    // reads the next records while this side formats and writes.
    while (asked) {
        int n = 0;
        {
            py::gil_scoped_release nogil;
            std::lock_guard<std::mutex> lock(library_lock());
            n = arrived();
            if (n < 0) code = ahead.code;
            asked = false;
            if (n > 0) ask();
            for (int i = 0; i < n; ++i) {
                ztcsv::append_record(text, *t.get()->t_items,
                                     records.data() + static_cast<size_t>(i) * recsize);
            }
        }
        if (n <= 0) break;
        exported += n;
        if (text.size() >= kFlushAt) {
            try {
                sink.write(text, label);
            } catch (...) {
                // The answer to the find already sent is taken off the link first.
                if (asked) {
                    py::gil_scoped_release nogil;
                    std::lock_guard<std::mutex> lock(library_lock());
                    arrived();
                }
                throw;
            }
            text.clear();
        }
    }
    if (code != 0) {
        fail_code(code, "fetching records failed after " + std::to_string(exported) + " records");
    }
    sink.write(text, label);
    sink.close(label);
    {
        py::gil_scoped_release nogil;
        std::lock_guard<std::mutex> lock(library_lock());
        code = t.close();
    }
    if (code != 0) fail_code(code, "cannot close table '" + table + "'");
    return exported;
}

long import_table(Link &link, const std::string &table, const py::object &source, int batch) {
    check_batch(batch);
    link.check();
    std::string label;
    LineSource input(source, label);
    OpenTable t(link, table);
    const size_t recsize = static_cast<size_t>(t.get()->t_recsize);
    if (static_cast<size_t>(batch) + 2 > SIZE_MAX / recsize ||
        (static_cast<size_t>(batch) + 2) * recsize > static_cast<size_t>(LONG_MAX)) {
        fail("ProgrammingError", "a batch of " + std::to_string(batch) + " records is too large");
    }
    const rdb_items_t &items = *t.get()->t_items;
    std::vector<uint8_t> records(static_cast<size_t>(batch) * recsize);
    std::vector<uint8_t> scratch_head(recsize);
    std::vector<ztcsv::Field> fields;
    std::vector<char> scratch;
    long line_no = 0;
    long inserted = 0;
    int sent = 0;           // records of the insert on its way
    long sent_through = 0;  // the line that ended them
    InsertOnItsWay way;
    way.desc = t.get();
    way.head = scratch_head.data();
    const TakenAtExit way_taken(link, way);
    // The insert on its way, settled: 0 or its error word (under the lock).
    auto settle = [&]() -> int {
        link.forget(&way);
        way.take();
        inserted += way.stored;
        way.stored = 0;
        if (way.code != 0) return way.code;
        sent = 0;
        return 0;
    };
    auto settle_locked = [&]() {
        py::gil_scoped_release nogil;
        std::lock_guard<std::mutex> lock(library_lock());
        return settle();
    };
    // The insert on its way refused, told at the last line it carried.
    auto refused = [&](int code) {
        fail_code(code, label + ":" + std::to_string(sent_through) + ": cannot insert lines " +
                            std::to_string(sent_through - sent + 1) + "-" +
                            std::to_string(sent_through) + "; " + inserted_text(inserted));
    };
    auto failed = [&](const std::string &kind, const std::string &what) {
        if (const int code = settle_locked(); code != 0) refused(code);
        fail(kind,
             label + ":" + std::to_string(line_no) + ": " + what + "; " + inserted_text(inserted));
    };
    for (;;) {
        int count = 0;
        while (count != batch) {
            const char *line = nullptr;
            size_t len = 0;
            bool had_lf = false;
            const LineSource::Got got = input.next(line, len, had_lf);
            if (got == LineSource::Got::end) break;
            ++line_no;
            if (got == LineSource::Got::failed) failed("OperationalError", input.why());
            if (!ztcsv::split_line(line, len, items.n, fields, scratch)) {
                failed("DataError", "wrong number of fields: found " +
                                        std::to_string(ztcsv::count_fields(line, len)) +
                                        ", expected " + std::to_string(items.n));
            }
            uint8_t *record = records.data() + static_cast<size_t>(count) * recsize;
            std::memset(record, 0, recsize);
            for (int i = 0; i < items.n; ++i) {
                const rdb_item_t &item = items.item[i];
                if (!ztcsv::store_value(item, fields[static_cast<size_t>(i)], record)) {
                    failed("DataError",
                           "field " + std::to_string(i + 1) + " (" +
                               std::string(item.name, strnlen(item.name, sizeof item.name)) + ", " +
                               type_name(item.type) + ") " +
                               ztcsv::value_problem(item, fields[static_cast<size_t>(i)]));
                }
            }
            ++count;
        }
        int code = 0;
        {
            py::gil_scoped_release nogil;
            std::lock_guard<std::mutex> lock(library_lock());
            code = settle();
            if (code == 0 && count > 0) {
                link.get();
                sent = count;
                sent_through = line_no;
                if (rdb::insert_send(t.get(), count, records.data()) != 0) {
                    code = qor_errno != 0 ? qor_errno : rdb::E_CONFUSED;
                } else {
                    way.records = count;
                    link.expect(&way);
                }
            }
        }
        if (code != 0) refused(code);
        if (count != batch) break;
    }
    if (const int code = settle_locked(); code != 0) refused(code);
    int code = 0;
    {
        py::gil_scoped_release nogil;
        std::lock_guard<std::mutex> lock(library_lock());
        code = t.close();
    }
    if (code != 0) fail_code(code, "cannot close table '" + table + "'");
    return inserted;
}

}  // namespace ztpy
