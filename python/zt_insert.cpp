// executemany of a plain INSERT sent as records: the rows of such a statement are
// converted here into the very records the server would build from their literals, and
// sent in batches by the insert request the import program uses, rather than one
// statement each.  A value this side cannot place exactly as the server would goes as
// its statement instead, so every refusal is still the server's own.
#include <strings.h>

#include <algorithm>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstring>

#include "python/zt_core.h"

namespace ztpy {

namespace {

constexpr size_t kBatchBytes = 256 * 1024;
constexpr int kMaxBatch = 4096;

// ---------------------------------------------------------------------------------
// The statement's shape: INSERT INTO name [(column, ...)] VALUES (?, ...) [;], in the
// words and blanks of the statement language.
class Scanner {
  public:
    explicit Scanner(std::string_view text) : s_(text) {}
    void blanks() {
        while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n')) ++i_;
    }
    bool name(std::string *out) {
        blanks();
        const size_t start = i_;
        if (i_ >= s_.size() || !alpha(s_[i_])) return false;
        while (i_ < s_.size() && (alpha(s_[i_]) || digit(s_[i_]) || s_[i_] == '_')) ++i_;
        *out = std::string(s_.substr(start, i_ - start));
        return true;
    }
    bool word(const char *w) {
        const size_t at = i_;
        std::string n;
        if (name(&n) && strcasecmp(n.c_str(), w) == 0) return true;
        i_ = at;
        return false;
    }
    bool mark(char c) {
        blanks();
        if (i_ < s_.size() && s_[i_] == c) {
            ++i_;
            return true;
        }
        return false;
    }
    bool at_end() {
        blanks();
        return i_ == s_.size();
    }

  private:
    static bool alpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
    static bool digit(char c) { return c >= '0' && c <= '9'; }
    std::string_view s_;
    size_t i_ = 0;
};

// The column names in parentheses (or the placeholders, as "?"): false when the list
// is not one.
bool paren_list(Scanner &sc, bool placeholders, std::vector<std::string> *out) {
    if (!sc.mark('(')) return false;
    do {
        std::string n;
        if (placeholders ? !sc.mark('?') : !sc.name(&n)) return false;
        out->push_back(placeholders ? "?" : n);
    } while (sc.mark(','));
    return sc.mark(')');
}

// Numbers as the statement language reads the literals the driver writes for them.
// A float literal: its digits summed as the lexer sums them, kept as a 32-bit float.
float float_literal_value(double d) {
    char buf[400];
    const auto end =
        std::to_chars(buf, buf + sizeof buf, std::fabs(d), std::chars_format::fixed).ptr;
    uint64_t whole = 0;
    const char *p = buf;
    for (; p < end && *p != '.'; ++p) whole = whole * 10 + static_cast<uint64_t>(*p - '0');
    double value = static_cast<double>(whole);
    double div = 10.0;
    if (p < end) ++p;
    for (; p < end; ++p) {
        value += (*p - '0') / div;
        div *= 10.0;
    }
    const auto f = static_cast<float>(value);
    return d < 0 ? -f : f;
}

// What an integer item takes as it is: writes outside it are refused by the server.
bool integer_fits(int32_t type, long long v) {
    switch (type) {
        case INT:
            return v >= INT32_MIN && v <= INT32_MAX;
        case HEX:
        case UINT:
            return v >= 0 && v <= static_cast<long long>(UINT32_MAX);
        case ULONG:
            return v >= 0;
        case LONG:
            return true;
        default:
            return false;
    }
}

}  // namespace

bool insert_shape(const std::string &sql, InsertShape *shape) {
    Scanner sc(sql);
    if (!sc.word("insert") || !sc.word("into") || !sc.name(&shape->table)) return false;
    std::vector<std::string> placeholders;
    if (!sc.word("values")) {
        if (!paren_list(sc, false, &shape->columns) || !sc.word("values")) return false;
    }
    if (!paren_list(sc, true, &placeholders)) return false;
    sc.mark(';');
    if (!sc.at_end()) return false;
    if (!shape->columns.empty() && shape->columns.size() != placeholders.size()) return false;
    shape->values = placeholders.size();
    return true;
}

// ---------------------------------------------------------------------------------
RecordInsert::RecordInsert(std::shared_ptr<Link> link, rdb_table_t *desc,
                           std::vector<rdb_item_t> targets)
    : link_(std::move(link)), desc_(desc), targets_(std::move(targets)) {
    recsize_ = static_cast<size_t>(desc->t_recsize);
    batch_ = static_cast<int>(std::clamp<size_t>(kBatchBytes / recsize_, 1, kMaxBatch));
    filling_.resize(static_cast<size_t>(batch_) * recsize_);
    sending_.resize(filling_.size());
}

std::unique_ptr<RecordInsert> RecordInsert::open(const std::shared_ptr<Link> &link,
                                                 const InsertShape &shape) {
    rdb_table_t *desc = nullptr;
    {
        py::gil_scoped_release nogil;
        std::lock_guard<std::mutex> lock(library_lock());
        desc = rdb_open(link->get(), shape.table.c_str());
    }
    // A name the table has only in another case, a view: the statements go their way.
    if (desc == nullptr) return nullptr;
    std::vector<rdb_item_t> targets;
    const rdb_items_t &items = *desc->t_items;
    bool usable = desc->t_recsize > 0;
    if (shape.columns.empty()) {
        usable = usable && static_cast<size_t>(items.n) == shape.values;
        for (int i = 0; usable && i < items.n; ++i) targets.push_back(items.item[i]);
    } else {
        for (const std::string &name : shape.columns) {
            const rdb_item_t *item = rdb::find_item(desc, name.c_str());
            for (const rdb_item_t &t : targets)
                if (item != nullptr && std::strncmp(t.name, item->name, sizeof t.name) == 0)
                    item = nullptr;  // named twice
            if (item == nullptr) usable = false;
            if (!usable) break;
            targets.push_back(*item);
        }
    }
    auto inserter = std::unique_ptr<RecordInsert>(new RecordInsert(link, desc, std::move(targets)));
    if (!usable) return nullptr;  // closes the table
    return inserter;
}

RecordInsert::~RecordInsert() {
    py::gil_scoped_release nogil;
    std::lock_guard<std::mutex> lock(library_lock());
    settle();
    if (!link_->open()) return;
    link_->get();  // whatever else the link owes comes off before the close
    rdb_close(desc_);
}

bool RecordInsert::put(const py::handle &value, const rdb_item_t &item, uint8_t *record) {
    uint8_t *at = record + item.off;
    PyObject *v = value.ptr();
    if (PyLong_Check(v)) {
        int overflow = 0;
        const long long i = PyLong_AsLongLongAndOverflow(v, &overflow);
        if (overflow != 0 || (i == -1 && PyErr_Occurred())) {
            PyErr_Clear();
            return false;
        }
        if (item.type == FLOAT) {
            const auto f = static_cast<float>(static_cast<double>(i));
            port::put_float(at, f == 0 ? 0.0f : f);
            return true;
        }
        if (item.type == STRING) {
            char buf[32];
            const auto end = std::to_chars(buf, buf + sizeof buf, i).ptr;
            const auto n = static_cast<size_t>(end - buf);
            if (n > static_cast<size_t>(item.len)) return false;
            std::memcpy(at, buf, n);
            return true;
        }
        if (!integer_fits(item.type, i)) return false;
        if (item.type == LONG || item.type == ULONG) {
            port::put_le64(at, static_cast<uint64_t>(i));
        } else {
            port::put_le32(at, static_cast<uint32_t>(i));
        }
        return true;
    }
    if (PyFloat_Check(v)) {
        const double d = PyFloat_AS_DOUBLE(v);
        // Into a float item only; the literal's own refusals are the statement's.
        if (item.type != FLOAT || !std::isfinite(d) || std::fabs(d) >= 9223372036854775808.0)
            return false;
        const float f = float_literal_value(d);
        port::put_float(at, f == 0 ? 0.0f : f);
        return true;
    }
    if (item.type != STRING) return false;
    std::string_view bytes;
    if (PyBytes_Check(v)) {
        bytes = std::string_view(PyBytes_AS_STRING(v), static_cast<size_t>(PyBytes_GET_SIZE(v)));
    } else if (PyByteArray_Check(v)) {
        bytes = std::string_view(PyByteArray_AS_STRING(v),
                                 static_cast<size_t>(PyByteArray_GET_SIZE(v)));
    } else if (PyUnicode_Check(v)) {
        Py_ssize_t n = 0;
        const char *utf8 = PyUnicode_AsUTF8AndSize(v, &n);
        if (utf8 == nullptr) {
            PyErr_Clear();  // undecodable bytes kept as surrogates: the statement's way
            return false;
        }
        bytes = std::string_view(utf8, static_cast<size_t>(n));
    } else {
        return false;
    }
    if (bytes.size() > static_cast<size_t>(item.len) || bytes.find('\0') != std::string_view::npos)
        return false;
    std::memcpy(at, bytes.data(), bytes.size());
    return true;
}

bool RecordInsert::add(const py::handle &row) {
    PyObject *p = row.ptr();
    if (PyUnicode_Check(p) || PyBytes_Check(p) || !PySequence_Check(p)) return false;
    PyObject *seq = PySequence_Fast(p, "");
    if (seq == nullptr) {
        PyErr_Clear();
        return false;
    }
    const py::object owned = py::reinterpret_steal<py::object>(seq);
    if (static_cast<size_t>(PySequence_Fast_GET_SIZE(seq)) != targets_.size()) return false;
    PyObject **values = PySequence_Fast_ITEMS(seq);
    uint8_t *record = filling_.data() + static_cast<size_t>(filled_) * recsize_;
    std::memset(record, 0, recsize_);
    for (size_t i = 0; i < targets_.size(); ++i) {
        // True and False are the ints 1 and 0, as their literals are.
        if (!put(values[i], targets_[i], record)) return false;
    }
    ++filled_;
    return true;
}

int RecordInsert::settle() {
    link_->forget(this);
    if (sent_ == 0) return 0;
    const int records = sent_;
    sent_ = 0;
    if (!link_->open()) return code_ = rdb::E_SERVER;
    if (rdb::insert_receive(desc_, records, sending_.data()) != 0) {
        code_ = qor_errno != 0 ? qor_errno : rdb::E_CONFUSED;
        lost_ = !link_->alive();
        return code_;
    }
    inserted_ += records;
    return 0;
}

int RecordInsert::send() {
    if (code_ != 0) return code_;
    py::gil_scoped_release nogil;
    std::lock_guard<std::mutex> lock(library_lock());
    if (settle() != 0) return code_;
    if (filled_ == 0) return 0;
    if (!link_->open()) return code_ = rdb::E_SERVER;
    link_->get();
    filling_.swap(sending_);
    sent_ = filled_;
    filled_ = 0;
    if (rdb::insert_send(desc_, sent_, sending_.data()) != 0) {
        sent_ = 0;
        code_ = qor_errno != 0 ? qor_errno : rdb::E_CONFUSED;
        lost_ = !link_->alive();
        return code_;
    }
    link_->expect(this);
    return 0;
}

int RecordInsert::finish() {
    if (send() != 0) return code_;
    py::gil_scoped_release nogil;
    std::lock_guard<std::mutex> lock(library_lock());
    return settle();
}

}  // namespace ztpy
