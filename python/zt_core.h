// What the parts of the compiled core share: the one lock over the client library, the
// failure that becomes a Python exception, a server link, and the rendering of values.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "dbclient/rdb.h"

namespace ztpy {

namespace py = pybind11;

// The client library keeps process-wide state (the error word, the port list, memory
// pool 0, the parser), so one thread at a time is inside it.  Python's lock is given up
// before this one is taken, so that a thread waiting for the server never holds up the
// interpreter.
std::mutex &library_lock();

// A failure on its way to Python: `kind` names the exception class when it is decided
// here ("InterfaceError", "DataError" ...); empty, the class follows from `code`, the
// error word of the library.
struct Failure {
    std::string kind;
    int code = 0;
    std::string message;
};
[[noreturn]] void fail(std::string kind, std::string message, int code = 0);
// A failure of the library: its error word and text, after `what` when given.
[[noreturn]] void fail_code(int code, const std::string &what = {});
// The library's text of an error word, without the code after it.
std::string error_text(int code);

// An answer the server owes on a link while Python runs (a batch of records asked for
// ahead, an insert on its way).  Whatever uses the link next takes it off first, so that
// every request reads its own answer.
class Outstanding {
  public:
    virtual void take() = 0;  // under the library lock

  protected:
    ~Outstanding() = default;
};

// A link to a server, owned by a Connection.  Every call that uses it is made under the
// library lock; the link is closed at most once.
class Link {
  public:
    explicit Link(const std::string &server);
    ~Link();
    Link(const Link &) = delete;
    Link &operator=(const Link &) = delete;

    // The open link with no answer outstanding on it, or an InterfaceError; under the
    // library lock.
    rdb_link_t *get();
    void check() const;  // an InterfaceError when closed
    // `o` owes the next answer on the link; forget: no longer (under the library lock).
    void expect(Outstanding *o) { outstanding_ = o; }
    void forget(const Outstanding *o) {
        if (outstanding_ == o) outstanding_ = nullptr;
    }
    bool open() const { return link_ != nullptr; }
    // False when the server is gone from under the link.
    bool alive() const;
    void close();  // under the library lock
    const std::string &server() const { return server_; }

  private:
    void settle();
    rdb_link_t *link_ = nullptr;
    Outstanding *outstanding_ = nullptr;
    std::string server_;
};

// The items of a result, copied out of the library's descriptor.
struct Column {
    std::string name;
    std::string attr;
    int32_t type;
    int32_t len;
    int32_t off;
};
std::vector<Column> columns_of(const rdb_items_t *items);

// A record's values as a Python tuple.
py::tuple row_of(const std::vector<Column> &columns, const uint8_t *record);
// The same as a new reference, null with the Python error set when it fails.
PyObject *new_row(const std::vector<Column> &columns, const uint8_t *record);

// Values rendered as literals of the statement language.
struct Template {
    std::vector<std::string> pieces;  // the text around the placeholders: one more than them
};
// The statement's text split at its placeholders: a "?" outside a quoted text.
Template parse_template(const std::string &sql);
// The statement with `params` (a sequence) in its placeholders, appended to `out`.
void render(const Template &t, const py::handle &params, std::string &out);
// A Python str or bytes as the bytes the server stores (str by UTF-8, with the
// surrogates of undecodable bytes turned back into those bytes).
std::string text_bytes(const py::handle &value);

// A statement of the form INSERT INTO table [(column, ...)] VALUES (?, ...): the rows of
// an executemany of it can go as records.
struct InsertShape {
    std::string table;
    std::vector<std::string> columns;  // empty: every item in order
    size_t values = 0;                 // placeholders
};
bool insert_shape(const std::string &sql, InsertShape *shape);

// The rows of such an insert, converted into records and sent in batches, each batch on
// its way while the next is filled.  Its table is open as long as it lives.
class RecordInsert : public Outstanding {
  public:
    // Null when the table cannot be opened under that name or the columns are not its
    // own: the statements then go as statements.
    static std::unique_ptr<RecordInsert> open(const std::shared_ptr<Link> &link,
                                              const InsertShape &shape);
    virtual ~RecordInsert();
    RecordInsert(const RecordInsert &) = delete;
    RecordInsert &operator=(const RecordInsert &) = delete;

    // The row made into the next record; false (nothing added) when one of its values
    // is not one this side places exactly as the server would: the row goes as its
    // statement then.
    bool add(const py::handle &row);
    bool full() const { return filled_ == batch_; }
    // Sends the records filled so far once the batch before them is settled; the error
    // word that ended the inserts, 0: none.
    int send();
    // Sends what is filled and waits for every batch to be stored.
    int finish();
    long inserted() const { return inserted_; }
    bool lost() const { return lost_; }
    void take() override { settle(); }

  private:
    RecordInsert(std::shared_ptr<Link> link, rdb_table_t *desc, std::vector<rdb_item_t> targets);
    static bool put(const py::handle &value, const rdb_item_t &item, uint8_t *record);
    int settle();  // under the library lock
    std::shared_ptr<Link> link_;
    rdb_table_t *desc_;
    std::vector<rdb_item_t> targets_;
    size_t recsize_ = 0;
    int batch_ = 0;
    std::vector<uint8_t> filling_;
    std::vector<uint8_t> sending_;
    int filled_ = 0;
    int sent_ = 0;  // records of the insert on its way
    long inserted_ = 0;
    int code_ = 0;
    bool lost_ = false;
};

// The base class of the Python Cursor: the rows iteration hands out, one C call each.
py::object cursor_base_type();

// The CSV paths: a whole table to a file or writer, and lines into a table.
long export_table(Link &link, const std::string &table, const py::object &target, int batch);
long import_table(Link &link, const std::string &table, const py::object &source, int batch);

}  // namespace ztpy
