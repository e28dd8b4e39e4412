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
    Py_VISIT(Py_TYPE(self));
    return 0;
}

int clear(PyObject *self) {
    Py_CLEAR(as_base(self)->ahead);
    return 0;
}

void dealloc(PyObject *self) {
    PyTypeObject *type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    clear(self);
    type->tp_free(self);
    Py_DECREF(type);  // a heap type is held by each of its objects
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

PyType_Slot slots[] = {{Py_tp_new, reinterpret_cast<void *>(PyType_GenericNew)},
                       {Py_tp_dealloc, reinterpret_cast<void *>(dealloc)},
                       {Py_tp_traverse, reinterpret_cast<void *>(traverse)},
                       {Py_tp_clear, reinterpret_cast<void *>(clear)},
                       {Py_tp_iter, reinterpret_cast<void *>(PyObject_SelfIter)},
                       {Py_tp_iternext, reinterpret_cast<void *>(next_row)},
                       {Py_tp_members, members},
                       {0, nullptr}};

PyType_Spec spec = {"zt._zt.CursorBase", sizeof(CursorBase), 0,
                    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC, slots};

}  // namespace

py::object cursor_base_type() {
    PyObject *type = PyType_FromSpec(&spec);
    if (type == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(type);
}

}  // namespace ztpy
