// Today's C API names on the older interpreters we support, so that the logic is
// written once against the newest API.  Each stand-in is named after the call it
// replaces and behaves as that call does.
#pragma once

#include <Python.h>

#if PY_VERSION_HEX >= 0x03080000
#define EVENT_HAVE_VECTORCALL 1
#else
#define EVENT_HAVE_VECTORCALL 0
#endif

#if PY_VERSION_HEX < 0x030A0000
// 3.10
static inline PyObject* Py_NewRef(PyObject* obj) {
    Py_INCREF(obj);
    return obj;
}

static inline PyObject* Py_XNewRef(PyObject* obj) {
    Py_XINCREF(obj);
    return obj;
}
#endif

#if PY_VERSION_HEX < 0x03090000
// 3.9
static inline PyInterpreterState* PyInterpreterState_Get() {
    return PyThreadState_Get()->interp;
}

#if !EVENT_HAVE_VECTORCALL
// Before 3.8 the private fast call stands in for vectorcall: it takes a plain
// array, as vectorcall does, with the same keyword-names tuple.
static inline Py_ssize_t PyVectorcall_NARGS(size_t nargsf) {
    return static_cast<Py_ssize_t>(nargsf);
}
#endif

static inline PyObject* PyObject_Vectorcall(PyObject* callable, PyObject* const* args,
                                            size_t nargsf, PyObject* kwnames) {
#if EVENT_HAVE_VECTORCALL
    return _PyObject_Vectorcall(callable, args, nargsf, kwnames);
#else
    return _PyObject_FastCallKeywords(callable, const_cast<PyObject**>(args),
                                      PyVectorcall_NARGS(nargsf), kwnames);
#endif
}

// `args[0]` is the object whose method `name` is called with the rest.  A bound
// method is unpacked, as the interpreter's own method call does, so that none
// stays alive for the length of the call (a wait, say).
static inline PyObject* PyObject_VectorcallMethod(PyObject* name, PyObject* const* args,
                                                  size_t nargsf, PyObject* kwnames) {
    PyObject* self = args[0];
    PyObject* method = PyObject_GetAttr(self, name);
    if (method == nullptr) return nullptr;
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    PyObject* result;
    if (PyMethod_Check(method) && PyMethod_GET_SELF(method) == self) {
        PyObject* function = Py_NewRef(PyMethod_GET_FUNCTION(method));
        Py_DECREF(method);
        result = PyObject_Vectorcall(function, args, static_cast<size_t>(nargs), kwnames);
        Py_DECREF(function);
    } else {
        result = PyObject_Vectorcall(method, args + 1, static_cast<size_t>(nargs - 1), kwnames);
        Py_DECREF(method);
    }
    return result;
}
#endif

#if PY_VERSION_HEX < 0x030D0000
// 3.13: a strong reference to the referent of `ref` in `*obj`, or NULL when it is
// gone.  Returns 1, 0 when gone, or -1 with an exception set.
static inline int PyWeakref_GetRef(PyObject* ref, PyObject** obj) {
    if (!PyWeakref_Check(ref)) {
        *obj = nullptr;
        PyErr_SetString(PyExc_TypeError, "expected a weakref");
        return -1;
    }
    PyObject* referent = PyWeakref_GET_OBJECT(ref);
    if (referent == Py_None) {
        *obj = nullptr;
        return 0;
    }
    *obj = Py_NewRef(referent);
    return 1;
}
#endif
