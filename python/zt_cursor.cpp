// The part of a cursor that iteration runs through, in C: a loop over a cursor asks it
// for each row, and a Python call per row would cost more than making the row.  The rows
// are taken from the result a batch at a time by the Python part (its _iter_rows) and
// handed out from here.
#include "python/zt_core.h"  // Python's headers first

#include <structmember.h>

#include <cstddef>

namespace ztpy {
namespace {

struct CursorBase {
    PyObject_HEAD PyObject *ahead;  // the rows taken ahead, a list, in their order
    Py_ssize_t ahead_at;            // the next of them to hand out
    Py_ssize_t rows_fetched;        // rows handed out since the result came, by any method
};

CursorBase *as_base(PyObject *self) {
    return reinterpret_cast<CursorBase *>(self);
}

int traverse(PyObject *self, visitproc visit, void *arg) {
    Py_VISIT(as_base(self)->ahead);
    return 0;
}

int clear(PyObject *self) {
    Py_CLEAR(as_base(self)->ahead);
    return 0;
}

// The type is static: the Python Cursor made from it, a heap type, is let go by
// Python's own dealloc of subclasses.
void dealloc(PyObject *self) {
    PyObject_GC_UnTrack(self);
    clear(self);
    Py_TYPE(self)->tp_free(self);
}

// The next row; null without an error at the end of the result.  A row handed out
// leaves None in its place, so that the list does not keep rows the caller let go.
PyObject *next_row(PyObject *self) {
    CursorBase *c = as_base(self);
    while (true) {
        PyObject *ahead = c->ahead;
        if (ahead != nullptr && PyList_CheckExact(ahead) && c->ahead_at >= 0 &&
            c->ahead_at < PyList_GET_SIZE(ahead)) {
            PyObject *row = PyList_GET_ITEM(ahead, c->ahead_at);
            Py_INCREF(Py_None);
            PyList_SET_ITEM(ahead, c->ahead_at, Py_None);
            ++c->ahead_at;
            ++c->rows_fetched;
            return row;
        }
        PyObject *more = PyObject_CallMethod(self, "_iter_rows", nullptr);
        if (more == nullptr) return nullptr;
        const int any = PyObject_IsTrue(more);
        Py_DECREF(more);
        if (any <= 0) return nullptr;
    }
}

PyMemberDef members[] = {
    {"_ahead", T_OBJECT, offsetof(CursorBase, ahead), 0, nullptr},
    {"_ahead_at", T_PYSSIZET, offsetof(CursorBase, ahead_at), 0, nullptr},
    {"_rows_fetched", T_PYSSIZET, offsetof(CursorBase, rows_fetched), 0, nullptr},
    {nullptr, 0, 0, 0, nullptr}};

PyTypeObject cursor_base{};

}  // namespace

py::object cursor_base_type() {
    PyTypeObject &t = cursor_base;
    if (t.tp_name == nullptr) {
        Py_SET_REFCNT(reinterpret_cast<PyObject *>(&t), 1);
        t.tp_name = "zt._zt.CursorBase";
        t.tp_basicsize = sizeof(CursorBase);
        t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC;
        t.tp_new = PyType_GenericNew;
        t.tp_dealloc = dealloc;
        t.tp_free = PyObject_GC_Del;
        t.tp_traverse = traverse;
        t.tp_clear = clear;
        t.tp_iter = PyObject_SelfIter;
        t.tp_iternext = next_row;
        t.tp_members = members;
        if (PyType_Ready(&t) < 0) throw py::error_already_set();
    }
    return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&t));
}

}  // namespace ztpy
