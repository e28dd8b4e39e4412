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

// The file the lines come from, read as they are wanted.
class InputFile {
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
    ~InputFile() {
        if (fd_ >= 0) ::close(fd_);
    }
    // A source for the line reader: a failure leaves its reason in qor_errno.
    long read(char *into, size_t room) {
        for (;;) {
            const ssize_t n = ::read(fd_, into, room);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) qor_errno = qor_unix_errno();
            return static_cast<long>(n);
        }
    }

  private:
    int fd_ = -1;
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
    InputFile file;
    if (!file.open(argv[3])) {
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
    ztcsv::LineReader input([&file](char *into, size_t room) { return file.read(into, room); });
    const int items = t->t_items->n;
    std::vector<ztcsv::Field> fields;
    std::vector<char> scratch;
    for (;;) {
        int count = 0;
        while (count != batch) {
            const char *line = nullptr;
            size_t len = 0;
            bool had_lf = false;
            const ztcsv::LineReader::Got got = input.next(line, len, had_lf);
            if (got == ztcsv::LineReader::Got::end) break;
            ++at.line;
            if (got == ztcsv::LineReader::Got::failed) {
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
