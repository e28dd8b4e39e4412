// The compiled core of the Python package: the client library's runtime made ready
// inside a Python process, links to servers, statement lists and their results.  The
// shape of the driver (connections, cursors, exceptions) is the Python module's.
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <thread>

#include "python/zt_core.h"
#include "dbclient/rdb_wire.h"
#include "sql/sql.h"

namespace ztpy {

namespace {

py::object g_error_factory;  // (kind, code, message) -> the exception to raise

// The client library's runtime made ready without taking the process over (Python
// keeps its own signal handlers); its memory areas are mapped on first use.
void init_runtime() {
    qor_init_embedded("python");
    _dl_init(&_p_port_list);
}

// Releases a descriptor without a word to the server (whose side is already gone).
void forget_table(rdb_table_t *desc) {
    if (desc->t_data != nullptr) qor_free(desc->t_data);
    desc->t_data = nullptr;
    _dl_remove(&desc->link);
    rdb::free_table(desc);
}

void forget_all(dl_link_t *list) {
    while (list->next != nullptr && list->next != list) {
        forget_table(reinterpret_cast<rdb_table_t *>(list->next));
    }
}

}  // namespace

std::mutex &library_lock() {
    static std::mutex lock;
    return lock;
}

void fail(std::string kind, std::string message, int code) {
    throw Failure{std::move(kind), code, std::move(message)};
}

std::string error_text(int code) {
    const int saved = qor_errno;
    qor_errno = code;
    std::string text = qor_errstr();
    qor_errno = saved;
    const size_t bracket = text.rfind('[');
    if (bracket != std::string::npos && bracket > 0) text.erase(bracket);
    return text;
}

void fail_code(int code, const std::string &what) {
    const std::string text = error_text(code);
    fail("", what.empty() ? text : what + ": " + text, code);
}

// ---------------------------------------------------------------------------------
Link::Link(const std::string &server) : server_(server) {
    if (server.find('\0') != std::string::npos || server.empty()) {
        fail("InterfaceError", "invalid server name");
    }
    int code = 0;
    {
        py::gil_scoped_release nogil;
        std::lock_guard<std::mutex> lock(library_lock());
        link_ = rdb_link("CLIENT", server.c_str());
        if (link_ == nullptr) code = qor_errno != 0 ? qor_errno : rdb::E_SERVER;
    }
    if (link_ == nullptr) fail_code(code, "cannot link to server " + server);
}

Link::~Link() {
    if (link_ == nullptr) return;
    py::gil_scoped_release nogil;
    std::lock_guard<std::mutex> lock(library_lock());
    close();
}

void Link::check() const {
    if (link_ == nullptr) fail("InterfaceError", "the connection is closed");
}

void Link::settle() {
    Outstanding *o = outstanding_;
    outstanding_ = nullptr;
    if (o != nullptr) o->take();
}

rdb_link_t *Link::get() {
    check();
    settle();
    return link_;
}

bool Link::alive() const {
    if (link_ == nullptr || link_->l_port == nullptr) return false;
    const auto stat = static_cast<uint32_t>(port::state_of(link_->l_port));
    return (stat & PD_LINKED) != 0 && (stat & PD_DOWN) == 0;
}

void Link::close() {
    if (link_ == nullptr) return;
    settle();
    rdb_link_t *l = link_;
    link_ = nullptr;
    // Results and tables still open die with the link; the server forgets them on unlink.
    forget_all(&l->l_results);
    forget_all(&l->l_tables);
    if (rdb_unlink(l) != 0 && rdb::link_ok(l)) {
        // The unlink was not answered: the port is let go all the same.
        l->l_tag = 0;
        p_close(l->l_port);
        _dl_remove(&l->link);
        qor_free(l);
    }
}

// ---------------------------------------------------------------------------------
// A result table of a select: its records are read from the server in batches as they
// are asked for, so a result of any size never needs more than two batches in memory.
// The next batch is asked for as soon as one arrives, so that the server reads it while
// Python makes this one into rows.
class Result : public Outstanding {
  public:
    Result(std::shared_ptr<Link> link, rdb_table_t *desc) : link_(std::move(link)), desc_(desc) {
        columns_ = columns_of(desc->t_items);
        recsize_ = desc->t_recsize;
        total_ = std::max(desc->t_count, 0);
        if (desc->t_data != nullptr) {
            // Carried in the reply itself: all there is.
            total_ = std::max(desc->t_max, 0);
            buffer_.assign(desc->t_data, desc->t_data + static_cast<size_t>(total_) *
                                                            static_cast<size_t>(recsize_));
            buffered_ = total_;
            received_ = total_;
        }
    }
    virtual ~Result() {
        if (desc_ == nullptr) return;
        py::gil_scoped_release nogil;
        std::lock_guard<std::mutex> lock(library_lock());
        release();
    }

    const std::vector<Column> &columns() const { return columns_; }
    int total() const { return total_; }

    // Up to `n` rows (all that remain when n < 0), in a list made at its size: the
    // result says how many rows it has.
    py::list fetch(long n) {
        const long remaining = std::max<long>(total_ - (received_ - buffered_ + pos_), 0);
        const long want = n < 0 ? remaining : std::min(n, remaining);
        PyObject *list = PyList_New(static_cast<Py_ssize_t>(want));
        if (list == nullptr) throw py::error_already_set();
        py::list rows = py::reinterpret_steal<py::list>(list);
        long filled = 0;
        while (filled < want) {
            if (pos_ == buffered_ && !refill(n < 0 ? -1 : want - filled)) break;
            const long count = std::min<long>(buffered_ - pos_, want - filled);
            for (long i = 0; i < count; ++i, ++pos_) {
                const uint8_t *record = buffer_.data() + static_cast<size_t>(pos_) * recsize_;
                PyObject *row = new_row(columns_, record);
                if (row == nullptr) throw py::error_already_set();
                PyList_SET_ITEM(list, static_cast<Py_ssize_t>(filled++), row);
            }
        }
        // The server had fewer than it said: the list ends at the last row.
        if (filled < want && PyList_SetSlice(list, filled, want, nullptr) != 0)
            throw py::error_already_set();
        return rows;
    }
    py::object fetchone() {
        if (pos_ == buffered_ && !refill(1)) return py::none();
        const uint8_t *record = buffer_.data() + static_cast<size_t>(pos_) * recsize_;
        ++pos_;
        return row_of(columns_, record);
    }

    void close() {
        py::gil_scoped_release nogil;
        std::lock_guard<std::mutex> lock(library_lock());
        release();
    }

    // The batch asked for ahead, read off the link (under the library lock).
    void take() override {
        if (asked_ == 0) return;
        const int n = rdb::find_receive(desc_, asked_, ahead_.data(), 0);
        asked_ = 0;
        ahead_count_ = n;
        ahead_code_ = n < 0 ? (qor_errno != 0 ? qor_errno : rdb::E_CONFUSED) : 0;
    }

  private:
    long batch_for(long want) const {
        long batch = std::max<long>(kBatchBytes / std::max(recsize_, 1), 1);
        if (want > batch) batch = want;
        return std::min<long>(batch, total_ - received_);
    }

    // The records of the batch that arrives next, asked for now unless asked for ahead;
    // under the library lock.  The count, or -1 with the error word in *code.
    int arrive(long want, int *code) {
        link_->get();  // takes off whatever the link owes, this result's batch included
        if (ahead_count_ < 0 && ahead_code_ == 0) {
            const long batch = batch_for(want);
            ahead_.resize(static_cast<size_t>(batch) * static_cast<size_t>(recsize_));
            asked_ = static_cast<int>(batch);
            if (rdb::find_send(desc_, asked_, 0) != 0) {
                asked_ = 0;
                *code = qor_errno != 0 ? qor_errno : rdb::E_CONFUSED;
                return -1;
            }
            take();
        }
        const int got = ahead_count_;
        *code = ahead_code_;
        ahead_count_ = -1;
        ahead_code_ = 0;
        return *code != 0 ? -1 : got;
    }

    // Asks for the batch after this one, when there is one; under the library lock.
    void ask_ahead() {
        const long batch = batch_for(-1);
        if (batch <= 0) return;
        ahead_.resize(static_cast<size_t>(batch) * static_cast<size_t>(recsize_));
        if (rdb::find_send(desc_, static_cast<int>(batch), 0) != 0) {
            ahead_count_ = -1;
            ahead_code_ = qor_errno != 0 ? qor_errno : rdb::E_CONFUSED;
            return;
        }
        asked_ = static_cast<int>(batch);
        link_->expect(this);
    }

    // Makes the next batch current, at least `want` records when there are (a batch's
    // worth when want < 0); false at the end of the result.
    bool refill(long want) {
        if (received_ >= total_ || desc_ == nullptr) return false;
        int got = 0;
        int code = 0;
        {
            py::gil_scoped_release nogil;
            std::lock_guard<std::mutex> lock(library_lock());
            if (!link_->open()) {
                code = -1;
            } else {
                got = arrive(want, &code);
                if (got > 0) {
                    buffer_.swap(ahead_);
                    received_ += got;
                    if (received_ < total_) ask_ahead();
                }
                if (code != 0) release();
            }
        }
        if (code == -1) {
            desc_ = nullptr;
            fail("InterfaceError", "the connection is closed");
        }
        if (code != 0) {
            fail_code(code, "fetching rows failed after " + std::to_string(received_) + " rows");
        }
        if (got <= 0) {
            total_ = received_;  // the server has no more than this
            return false;
        }
        buffered_ = got;
        pos_ = 0;
        return true;
    }

    // Under the library lock.
    void release() {
        if (desc_ == nullptr) return;
        rdb_table_t *desc = desc_;
        // A closed link took its descriptors with it.
        if (!link_->open()) {
            desc_ = nullptr;
            return;
        }
        link_->get();  // a batch asked for ahead comes off the link first
        desc_ = nullptr;
        if (desc->t_link != nullptr && rdb_close(desc) == 0) return;
        forget_table(desc);
    }

    static constexpr long kBatchBytes = 256 * 1024;
    std::shared_ptr<Link> link_;
    rdb_table_t *desc_;
    std::vector<Column> columns_;
    int recsize_ = 0;
    int total_ = 0;     // records in the result
    int received_ = 0;  // records read from the server so far
    std::vector<uint8_t> buffer_;
    int buffered_ = 0;            // records in the buffer
    int pos_ = 0;                 // the next record of the buffer
    std::vector<uint8_t> ahead_;  // the batch asked for ahead
    int asked_ = 0;               // its records asked for and not yet read off the link
    int ahead_count_ = -1;        // its records read off the link, -1: none yet
    int ahead_code_ = 0;          // the error that reading it ended with
};

// ---------------------------------------------------------------------------------
namespace {

// The statements of a list, counted by the same parser the server uses; -1 when it does
// not parse.  Run on the parser's thread.
int parse_count(const std::string &text, int *code) {
    if (zt_pool_init(0) != 0) {
        *code = qor_errno;
        return -2;
    }
    const int capacity = 2 * static_cast<int>(text.size() + 1);
    auto *buffer = static_cast<char *>(zt_pool_malloc(0, capacity + 1));
    if (buffer == nullptr) {
        *code = qor_errno != 0 ? qor_errno : qor::E_NOMEM;
        return -2;
    }
    lex_classes();
    lex_init(text.c_str(), buffer, capacity);
    sqlfe::parse_out_of_memory = false;
    if (yyparse() != 0) {
        *code = sqlfe::parse_out_of_memory ? qor::E_NOMEM : sql::E_PARSE;
        return -1;
    }
    int statements = 0;
    for (sql_node *n = nullptr; (n = sql_getnode(sql_parse_root, n, SSTATEMENT)) != nullptr;)
        ++statements;
    zt_pool_init(0);
    return statements;
}

// The parser keeps its tree in memory pool 0, which is each thread's own and is given
// back when its thread ends.  Python's threads come and go, so every list is parsed on
// one thread that lives as long as the process, and the pool is made once.
class ParserThread {
  public:
    ParserThread() : owner_(getpid()), thread_([this] { serve(); }) { thread_.detach(); }
    // Under the library lock, so one list at a time.
    int count(const std::string &text, int *code) {
        std::unique_lock<std::mutex> lock(mutex_);
        text_ = &text;
        done_ = false;
        wake_.notify_all();
        wake_.wait(lock, [this] { return done_; });
        *code = code_;
        return result_;
    }
    pid_t owner() const { return owner_; }

  private:
    void serve() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            wake_.wait(lock, [this] { return text_ != nullptr; });
            code_ = 0;
            result_ = parse_count(*text_, &code_);
            text_ = nullptr;
            done_ = true;
            wake_.notify_all();
        }
    }
    pid_t owner_;
    std::mutex mutex_;
    std::condition_variable wake_;
    const std::string *text_ = nullptr;
    bool done_ = false;
    int result_ = 0;
    int code_ = 0;
    std::thread thread_;
};

// Under the library lock.  A child process made by fork has no parser thread: it
// parses on its own thread.
int count_statements(const std::string &text, int *code) {
    // Never destroyed: the thread it serves on runs until the process ends.
    static ParserThread *parser = new ParserThread;
    if (parser->owner() != getpid()) return parse_count(text, code);
    return parser->count(text, code);
}

struct Outcome {
    long affected = 0;
    rdb_table_t *result = nullptr;
};

struct ListRun {
    std::vector<Outcome> outcomes;  // one per statement that the server carried out
    int statements = 0;
    int code = 0;            // the error that ended the list, 0: none
    bool transport = false;  // the error is the link's, not the server's answer
};

// One reply of the list: an outcome, or false with the error that ends the list.
bool read_reply(rdb_link_t *link, ListRun &run) {
    uint8_t peek[rdb::HEAD];
    if (p_peek(link->l_port, peek, rdb::HEAD, 1) < rdb::HEAD) {
        run.code = qor_errno != 0 ? qor_errno : port::E_DOWN;
        run.transport = true;
        return false;
    }
    const p_head_t head = port::get_head(peek);
    int length = 0;
    uint8_t *reply = rdb::read_variable(link->l_port, rdb::HEAD, &length);
    if (reply == nullptr) {
        run.code = head.h_err != 0 ? head.h_err : (qor_errno != 0 ? qor_errno : rdb::E_CONFUSED);
        run.transport = head.h_err == 0 && !rdb::link_ok(link);
        return false;
    }
    Outcome out;
    bool ok = true;
    if (head.h_cmd == RDB_OPEN) {
        rdb_table_t *result = rdb::new_table();
        if (result == nullptr || rdb::describe(result, reply, length) != 0) {
            run.code = qor_errno != 0 ? qor_errno : rdb::E_CONFUSED;
            if (result != nullptr) rdb::free_table(result);
            ok = false;
        } else {
            result->t_link = link;
            _dl_insert(&result->link, &link->l_results);
            out.result = result;
        }
    } else if (head.h_cmd == RDB_SQL) {
        rdb::StatementReply statement{};
        if (!rdb::decode(reply, static_cast<size_t>(length), &statement)) {
            run.code = rdb::E_CONFUSED;
            ok = false;
        } else if (statement.has_result) {
            rdb_table_t *result = rdb::new_table();
            const size_t bytes =
                static_cast<size_t>(statement.carried) * static_cast<size_t>(statement.recsize);
            if (result != nullptr) {
                result->t_items =
                    rdb::decode_items(statement.items, statement.n, statement.recsize);
                result->t_data = static_cast<uint8_t *>(qor_malloc(static_cast<long>(bytes + 1)));
            }
            if (result == nullptr || result->t_items == nullptr || result->t_data == nullptr) {
                run.code = qor_errno != 0 ? qor_errno : rdb::E_NOMEM;
                if (result != nullptr) forget_table(result);
                ok = false;
            } else {
                std::memcpy(result->t_data, statement.records, bytes);
                result->t_count = statement.count;
                result->t_max = statement.carried;
                result->t_recsize = statement.recsize;
                // Kept with the link's results, so that closing the link frees it too.
                _dl_insert(&result->link, &link->l_results);
                out.result = result;
            }
        } else {
            out.affected = statement.affected;
        }
    } else {
        run.code = rdb::E_CONFUSED;
        ok = false;
    }
    qor_free(reply);
    if (ok) run.outcomes.push_back(out);
    return ok;
}

// The statements a text ends with ";", counted outside quoted texts; -1 when the text
// ends inside one.
int count_terminators(const std::string &text) {
    int n = 0;
    bool quoted = false;
    for (const char c : text) {
        if (c == '\'') quoted = !quoted;
        if (c == ';' && !quoted) ++n;
    }
    return quoted ? -1 : n;
}

// Sends a statement list and reads its replies; under the library lock.  The server
// answers each statement in turn and stops at the first that fails.
void run_list(rdb_link_t *link, const std::string &text, ListRun &run) {
    run.statements = count_statements(text, &run.code);
    if (run.statements < 0) return;
    // The parser takes the statements it recognised and leaves the rest of the text
    // unread: a list whose every statement did not parse is refused whole here, or a
    // mistyped statement after good ones would pass unnoticed.
    if (count_terminators(text) != run.statements) {
        run.code = sql::E_PARSE;
        run.statements = -1;
        return;
    }
    const int64_t total = rdb::sql_request_size(text.size());
    if (total <= 0 || total > INT32_MAX / 2) {
        run.code = rdb::E_INVAL;
        return;
    }
    auto *request = static_cast<uint8_t *>(qor_zalloc(static_cast<long>(total)));
    if (request == nullptr) {
        run.code = qor::E_NOMEM;
        return;
    }
    rdb_head_init(request, RDB_SQL, static_cast<int>(total));
    rdb::encode(request, rdb::SqlRequest{text.c_str(), text.size()});
    const int sent = p_request(link->l_port, request, static_cast<int>(total));
    qor_free(request);
    if (sent != 0) {
        run.code = qor_errno != 0 ? qor_errno : port::E_DOWN;
        run.transport = true;
        return;
    }
    for (int i = 0; i < run.statements; ++i) {
        if (!read_reply(link, run)) break;
    }
}

// Every statement of the language ends in ";"; the last one of a text may go without.
void terminate(std::string &text) {
    size_t end = text.size();
    while (end > 0 && (text[end - 1] == ' ' || text[end - 1] == '\t' || text[end - 1] == '\n'))
        --end;
    if (end == 0 || text[end - 1] != ';') text.push_back(';');
}

}  // namespace

// ---------------------------------------------------------------------------------
// A statement list on a link: (outcomes, statements, error code, link lost), each
// outcome the count of records a statement touched or its Result.
py::tuple execute(const std::shared_ptr<Link> &link, const py::handle &sql) {
    std::string text = text_bytes(sql);
    if (text.find('\0') != std::string::npos) {
        fail("ProgrammingError", "a statement may not hold a NUL character");
    }
    terminate(text);
    ListRun run;
    {
        py::gil_scoped_release nogil;
        std::lock_guard<std::mutex> lock(library_lock());
        run_list(link->get(), text, run);
    }
    py::list outcomes;
    for (const Outcome &o : run.outcomes) {
        if (o.result != nullptr) {
            outcomes.append(py::cast(std::make_shared<Result>(link, o.result)));
        } else {
            outcomes.append(o.affected);
        }
    }
    return py::make_tuple(outcomes, run.statements, run.code, run.transport || !link->alive());
}

// A list of statements, each `sql` with one row of `rows` in its placeholders, sent in
// lists of about `list_bytes`: (records touched, statements done, error code, link lost).
py::tuple execute_many(const std::shared_ptr<Link> &link, const py::handle &sql,
                       const py::iterable &rows, size_t list_bytes) {
    const std::string base = text_bytes(sql);
    if (base.find('\0') != std::string::npos) {
        fail("ProgrammingError", "a statement may not hold a NUL character");
    }
    const Template t = parse_template(base);
    long affected = 0;
    long done = 0;
    std::string text;
    // Sends the list built so far: an empty tuple, or the outcome when it failed.
    auto flush = [&]() -> py::tuple {
        ListRun run;
        {
            py::gil_scoped_release nogil;
            std::lock_guard<std::mutex> lock(library_lock());
            run_list(link->get(), text, run);
            // A select among them has nothing to give back here.
            for (Outcome &o : run.outcomes) {
                if (o.result != nullptr) {
                    if (o.result->t_link == nullptr || rdb_close(o.result) != 0)
                        forget_table(o.result);
                    o.result = nullptr;
                }
            }
        }
        for (const Outcome &o : run.outcomes) affected += o.affected;
        done += static_cast<long>(run.outcomes.size());
        text.clear();
        if (run.code != 0) {
            return py::make_tuple(affected, done, run.code, run.transport || !link->alive());
        }
        return py::tuple();
    };
    // A plain insert goes as records once its first row, sent as a statement, has shown
    // that the server takes it.
    InsertShape shape;
    const bool plain_insert = insert_shape(base, &shape);
    std::unique_ptr<RecordInsert> records;
    long counted = 0;  // records already in `affected` and `done`
    // The records stored so far counted (some may be settled by another request on the
    // link): an empty tuple, or the outcome when `code` ended them.
    auto records_counted = [&](int code) -> py::tuple {
        affected += records->inserted() - counted;
        done += records->inserted() - counted;
        counted = records->inserted();
        if (code != 0) {
            return py::make_tuple(affected, done, code, records->lost() || !link->alive());
        }
        return py::tuple();
    };
    auto records_done = [&]() { return records_counted(records->finish()); };
    for (const py::handle row : rows) {
        if (records) {
            if (!text.empty()) {
                py::tuple stop = flush();
                if (!stop.empty()) return stop;
            }
            if (records->add(row)) {
                if (records->full()) {
                    py::tuple stop = records_counted(records->send());
                    if (!stop.empty()) return stop;
                }
                continue;
            }
            // This row goes as its statement, after the records before it.
            py::tuple stop = records_done();
            if (!stop.empty()) return stop;
        }
        render(t, row, text);
        terminate(text);
        if (plain_insert && done == 0) {
            py::tuple stop = flush();
            if (!stop.empty()) return stop;
            records = RecordInsert::open(link, shape);
            continue;
        }
        if (text.size() >= list_bytes) {
            py::tuple stop = flush();
            if (!stop.empty()) return stop;
        }
    }
    if (records) {
        py::tuple stop = records_done();
        if (!stop.empty()) return stop;
    }
    if (!text.empty()) {
        py::tuple stop = flush();
        if (!stop.empty()) return stop;
    }
    return py::make_tuple(affected, done, 0, false);
}

}  // namespace ztpy

// ---------------------------------------------------------------------------------
PYBIND11_MODULE(_zt, m) {
    using namespace ztpy;
    m.doc() = "The compiled core of the zt package; use the zt module.";
    init_runtime();

    py::register_exception_translator([](std::exception_ptr p) {
        try {
            if (p) std::rethrow_exception(p);
        } catch (const Failure &f) {
            if (!g_error_factory) {
                PyErr_SetString(PyExc_RuntimeError, f.message.c_str());
                return;
            }
            py::object exc = g_error_factory(f.kind, f.code, f.message);
            PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(exc.ptr())), exc.ptr());
        }
    });
    m.def("_set_error_factory", [](py::object factory) { g_error_factory = std::move(factory); });
    m.add_object("_cleanup", py::capsule([]() { g_error_factory = py::object(); }));
    m.def("render", [](const py::handle &sql, const py::handle &params) {
        std::string text;
        render(parse_template(text_bytes(sql)), params, text);
        return py::bytes(text);
    });
    m.def("error_text", [](int code) {
        std::lock_guard<std::mutex> lock(library_lock());
        return error_text(code);
    });

    m.attr("CursorBase") = cursor_base_type();

    py::class_<Link, std::shared_ptr<Link>>(m, "Link")
        .def(py::init<const std::string &>())
        .def_property_readonly("open", &Link::open)
        .def_property_readonly("alive",
                               [](const Link &l) {
                                   std::lock_guard<std::mutex> lock(library_lock());
                                   return l.alive();
                               })
        .def_property_readonly("server", &Link::server)
        .def("close",
             [](Link &l) {
                 py::gil_scoped_release nogil;
                 std::lock_guard<std::mutex> lock(library_lock());
                 l.close();
             })
        .def("execute", &execute)
        .def("execute_many", &execute_many)
        .def("export", &export_table)
        .def("import_", &import_table);

    py::class_<Result, std::shared_ptr<Result>>(m, "Result")
        .def_property_readonly("total", &Result::total)
        .def_property_readonly("columns",
                               [](const Result &r) {
                                   py::list out;
                                   for (const Column &c : r.columns()) {
                                       out.append(py::make_tuple(c.name, c.attr, c.type, c.len));
                                   }
                                   return out;
                               })
        .def("fetch", &Result::fetch)
        .def("fetchone", &Result::fetchone)
        .def("close", &Result::close);
}
