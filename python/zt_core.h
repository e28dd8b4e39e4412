// What the parts of the compiled core share: the one lock over the client library, the
// failure that becomes a Python exception, a server link, and the rendering of values.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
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

// A link to a server, owned by a Connection.  Every call that uses it is made under the
// library lock; the link is closed at most once.
class Link {
  public:
    explicit Link(const std::string &server);
    ~Link();
    Link(const Link &) = delete;
    Link &operator=(const Link &) = delete;

    rdb_link_t *get();  // the open link, or an InterfaceError
    bool open() const { return link_ != nullptr; }
    // False when the server is gone from under the link.
    bool alive() const;
    void close();  // under the library lock
    const std::string &server() const { return server_; }

  private:
    rdb_link_t *link_ = nullptr;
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

// The CSV paths: a whole table to a file or writer, and lines into a table.
long export_table(Link &link, const std::string &table, const py::object &target, int batch);
long import_table(Link &link, const std::string &table, const py::object &source, int batch);

}  // namespace ztpy
