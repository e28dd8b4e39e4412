// Values between Python and the statement language: parameters rendered as literals, and
// records read back as tuples.
#include <charconv>
#include <cmath>
#include <cstring>

#include "python/zt_core.h"

namespace ztpy {

namespace {

// Numbers the lexer reads back exactly: an integer part below 2^63 (it is kept in a
// signed 64-bit word on its way to a fraction), and no exponent form.
constexpr double kFloatLimit = 9223372036854775808.0;

// A reference that is given back when it goes out of scope.
struct Owned {
    // May hold null, since Py_XDECREF skips it, so a call's result can be wrapped before it is
    // checked.
    PyObject *p;
    explicit Owned(PyObject *o) : p(o) {}
    ~Owned() { Py_XDECREF(p); }
    // Copies are deleted so that two holders never give back the same reference.
    Owned(const Owned &) = delete;
    Owned &operator=(const Owned &) = delete;
};

std::string type_name(const py::handle &value) {
    return Py_TYPE(value.ptr())->tp_name;
}

// Integer constants run from -2^63 to 2^64-1 (the top half for ULONG columns); anything
// beyond is refused rather than changed.
void append_integer(const py::handle &value, std::string &out) {
    // Outside the long long range, PyLong_AsLongLongAndOverflow sets overflow to 1 or -1 instead
    // of raising. A -1 result with an error set is some other failure. For example, 2**63 sets
    // overflow to 1 and is written as the unsigned 9223372036854775808.
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    char buf[32];
    char *end = nullptr;
    if (overflow == 0) {
        end = std::to_chars(buf, buf + sizeof buf, v).ptr;
    } else {
        const unsigned long long u = overflow > 0 ? PyLong_AsUnsignedLongLong(value.ptr())
                                                  : static_cast<unsigned long long>(-1);
        // For 2**64, PyLong_AsUnsignedLongLong returns all ones with an error set, so it is
        // refused. A true 2**64-1 also returns all ones, but with no error, so it passes. Any
        // negative overflow is refused whatever u holds.
        if (overflow < 0 || (u == static_cast<unsigned long long>(-1) && PyErr_Occurred())) {
            PyErr_Clear();
            fail("DataError", "integer " + py::str(value).cast<std::string>() +
                                  " has no literal: the SQL takes integers from -2**63 to 2**64-1");
        }
        end = std::to_chars(buf, buf + sizeof buf, u).ptr;
    }
    out.append(buf, end);
}

// Fixed notation writes every integer digit and never an exponent. Shortest round-trip digits turn
// 2.5 into "2.5" and 3.0 into "3". 400 bytes hold the longest fixed form below the limit, which is
// a tiny subnormal with hundreds of fraction digits.
void append_float(double d, std::string &out) {
    if (!std::isfinite(d) || std::fabs(d) >= kFloatLimit) {
        fail("DataError", "float " + std::to_string(d) +
                              " has no literal: it must be finite and below 2**63 in magnitude");
    }
    char buf[400];
    const auto end = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed).ptr;
    std::string_view text(buf, static_cast<size_t>(end - buf));
    out.append(text);
    // Without a point the lexer would read an integer constant.
    if (text.find('.') == std::string_view::npos) out.append(".0");
}

// A quote inside the text is doubled, so it's becomes 'it''s'.
void append_text(std::string_view bytes, std::string &out) {
    if (bytes.find('\0') != std::string_view::npos) {
        // The statement list travels NUL-terminated: a NUL would end it early.
        fail("DataError", "a text value may not hold a NUL character");
    }
    out.push_back('\'');
    for (const char c : bytes) {
        if (c == '\'') out.push_back('\'');
        out.push_back(c);
    }
    out.push_back('\'');
}

void append_value(const py::handle &value, std::string &out) {
    PyObject *v = value.ptr();
    if (v == Py_None) {
        fail("NotSupportedError", "None (NULL) has no literal in this SQL: every value is set");
    }
    // bool is a subclass of int, so this test comes before the int branch.
    if (PyBool_Check(v)) {
        out.push_back(v == Py_True ? '1' : '0');
    } else if (PyLong_Check(v)) {
        append_integer(value, out);
    } else if (PyFloat_Check(v)) {
        append_float(PyFloat_AS_DOUBLE(v), out);
    } else if (PyUnicode_Check(v) || PyBytes_Check(v) || PyByteArray_Check(v)) {
        append_text(text_bytes(value), out);
    } else {
        fail("ProgrammingError", "a value of type " + type_name(value) +
                                     " has no literal: use int, float, str or bytes");
    }
}

}  // namespace

// bytes and bytearray are copied as they are, and str is copied as UTF-8. A str holding lone
// surrogates fails the UTF-8 conversion and is encoded with surrogateescape instead. That gives
// back the bytes value_of decoded it from, so text read from a record can be written back
// unchanged.
std::string text_bytes(const py::handle &value) {
    PyObject *v = value.ptr();
    if (PyBytes_Check(v)) return std::string(PyBytes_AS_STRING(v), PyBytes_GET_SIZE(v));
    if (PyByteArray_Check(v)) return std::string(PyByteArray_AS_STRING(v), PyByteArray_GET_SIZE(v));
    Py_ssize_t n = 0;
    if (const char *utf8 = PyUnicode_AsUTF8AndSize(v, &n)) return std::string(utf8, n);
    PyErr_Clear();
    // Bytes that were not text when they were read come back as they were.
    Owned encoded(PyUnicode_AsEncodedString(v, "utf-8", "surrogateescape"));
    if (encoded.p == nullptr) throw py::error_already_set();
    return std::string(PyBytes_AS_STRING(encoded.p), PyBytes_GET_SIZE(encoded.p));
}

// Splits the statement at every ? outside a quoted text, so there is always one more piece than
// there are placeholders. For example, "a=? and b='?'" gives the pieces "a=" and " and b='?'".
Template parse_template(const std::string &sql) {
    Template t;
    t.pieces.emplace_back();
    bool quoted = false;
    for (const char c : sql) {
        // A doubled quote inside a text leaves it and enters it again: still inside.
        if (c == '\'') quoted = !quoted;
        if (c == '?' && !quoted) {
            t.pieces.emplace_back();
            continue;
        }
        t.pieces.back().push_back(c);
    }
    return t;
}

// None stands for no parameters only when the statement has no placeholders. str and bytes are
// refused even though they are sequences, so "abc" is never read as three values. For example, the
// pieces "a=" and "" with (5,) give "a= 5 ".
void render(const Template &t, const py::handle &params, std::string &out) {
    const size_t wanted = t.pieces.size() - 1;
    PyObject *p = params.ptr();
    if (p == Py_None || PyUnicode_Check(p) || PyBytes_Check(p) || !PySequence_Check(p)) {
        if (wanted == 0 && p == Py_None) {
            out += t.pieces[0];
            return;
        }
        fail("ProgrammingError",
             "parameters must be a sequence (a tuple or a list), not " + type_name(params));
    }
    // Owned gives the list or tuple back on every exit, including an exception thrown while a
    // value is rendered.
    Owned seq(PySequence_Fast(p, "parameters must be a sequence"));
    if (seq.p == nullptr) throw py::error_already_set();
    const auto n = static_cast<size_t>(PySequence_Fast_GET_SIZE(seq.p));
    if (n != wanted) {
        fail("ProgrammingError", "the statement has " + std::to_string(wanted) +
                                     " placeholders but " + std::to_string(n) +
                                     " parameters were given");
    }
    PyObject **items = PySequence_Fast_ITEMS(seq.p);
    out += t.pieces[0];
    for (size_t i = 0; i < n; ++i) {
        // Blanks around the literal: it never runs into the text beside it.
        out.push_back(' ');
        append_value(items[i], out);
        out.push_back(' ');
        out += t.pieces[i + 1];
    }
}

// Names and attributes are copied up to their first NUL or their full field size, since a field
// may be filled with no NUL at all. A null items pointer gives no columns.
std::vector<Column> columns_of(const rdb_items_t *items) {
    std::vector<Column> columns;
    if (items == nullptr) return columns;
    for (int i = 0; i < items->n; ++i) {
        const rdb_item_t &it = items->item[i];
        columns.push_back(Column{std::string(it.name, strnlen(it.name, sizeof it.name)),
                                 std::string(it.attr, strnlen(it.attr, sizeof it.attr)), it.type,
                                 it.len, it.off});
    }
    return columns;
}

namespace {
// Returns a new reference, or null with an error set. Items of an unknown type come back as None.
// STRING values end at a NUL or at the column's length. They are decoded with surrogateescape so
// that bytes that are not UTF-8 survive the trip back through text_bytes.
PyObject *value_of(const Column &c, const uint8_t *record) {
    const uint8_t *v = record + c.off;
    switch (c.type) {
        case HEX:
        case UINT:
            // HEX and UINT are read as unsigned 32-bit values, while INT is read as signed.
            return PyLong_FromUnsignedLong(port::get_le32(v));
        case INT:
            return PyLong_FromLong(port::get_i32(v));
        case FLOAT:
            return PyFloat_FromDouble(static_cast<double>(port::get_float(v)));
        case STRING: {
            const auto *text = reinterpret_cast<const char *>(v);
            const size_t n = strnlen(text, static_cast<size_t>(c.len));
            return PyUnicode_DecodeUTF8(text, static_cast<Py_ssize_t>(n), "surrogateescape");
        }
        case LONG:
            return PyLong_FromLongLong(static_cast<long long>(port::get_le64(v)));
        case ULONG:
            return PyLong_FromUnsignedLongLong(port::get_le64(v));
        default:
            Py_RETURN_NONE;
    }
}
}  // namespace

// PyTuple_SET_ITEM takes over each value. On a failure, the partly filled tuple is released, and
// tuple deallocation skips the slots that are still null.
PyObject *new_row(const std::vector<Column> &columns, const uint8_t *record) {
    PyObject *row = PyTuple_New(static_cast<Py_ssize_t>(columns.size()));
    if (row == nullptr) return nullptr;
    for (size_t i = 0; i < columns.size(); ++i) {
        PyObject *value = value_of(columns[i], record);
        if (value == nullptr) {
            Py_DECREF(row);
            return nullptr;
        }
        PyTuple_SET_ITEM(row, static_cast<Py_ssize_t>(i), value);
    }
    return row;
}

// new_row returns a new reference, so it is stolen rather than borrowed. Its null result becomes
// the pending Python exception.
py::tuple row_of(const std::vector<Column> &columns, const uint8_t *record) {
    PyObject *row = new_row(columns, record);
    if (row == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::tuple>(row);
}

}  // namespace ztpy
