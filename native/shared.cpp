// What every layer shares: the interned names and constants, the process-wide
// state, and the resolution of module-level names (shared.hpp).
#include "shared.hpp"

#include <cstdlib>

#include "compat.hpp"

namespace event {

Names names;
ProcessState process;

namespace {

PyObject* make_tuple(PyObject* const* items, Py_ssize_t count) {
    PyObject* tuple = PyTuple_New(count);
    if (tuple == nullptr) return nullptr;
    for (Py_ssize_t i = 0; i < count; ++i) PyTuple_SET_ITEM(tuple, i, Py_NewRef(items[i]));
    return tuple;
}

// Is this module still running its body? Errors count as "no", as for the
// interpreter's own check.
bool is_initialising(PyObject* module) {
    Ref spec = Ref::steal(PyObject_GetAttr(module, names.dunder_spec));
    if (!spec) {
        PyErr_Clear();
        return false;
    }
    Ref flag = Ref::steal(PyObject_GetAttr(spec.get(), names.initializing));
    if (!flag) {
        PyErr_Clear();
        return false;
    }
    int truth = PyObject_IsTrue(flag.get());
    if (truth < 0) PyErr_Clear();
    return truth > 0;
}

}  // namespace

int init_names() {
    if (names.empty_tuple != nullptr) return 0;
    Names made{};
    EVENT_INTERNED_NAMES(EVENT_INTERN_NAME)
    if (!(made.zero = PyLong_FromLong(0))) return -1;
    if (!(made.one = PyLong_FromLong(1))) return -1;
    if (!(made.two = PyLong_FromLong(2))) return -1;
    if (!(made.empty_tuple = PyTuple_New(0))) return -1;
    if (!(made.timeout_kwnames = make_tuple(&made.timeout, 1))) return -1;
    if (!(made.end_kwnames = make_tuple(&made.end, 1))) return -1;
    // A failure above leaves the earlier objects allocated: a failed import is rare
    // and a retry makes a fresh set.
    names = made;
    return 0;
}

int raise_name_error(PyObject* name) {
    PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
    return -1;
}

namespace {

// The second half of a module-level name's resolution: the builtins.
Ref lookup_builtin(PyObject* name) {
    if (process.builtins != nullptr) {
        PyObject* builtins = PyModule_GetDict(process.builtins);
        Ref value = Ref::borrow(PyDict_GetItemWithError(builtins, name));
        if (value || PyErr_Occurred()) return value;
    }
    raise_name_error(name);
    return Ref();
}

}  // namespace

Ref lookup_global(PyObject* globals, PyObject* name) {
    if (globals != nullptr) {
        Ref value = Ref::borrow(PyDict_GetItemWithError(globals, name));
        if (value || PyErr_Occurred()) return value;
    }
    return lookup_builtin(name);
}

Ref lookup_global(PyObject* globals, RememberedName& name) {
    if (globals != nullptr) {
        Ref value = Ref::borrow(name.find(globals));
        if (value || PyErr_Occurred()) return value;
    }
    return lookup_builtin(name.name());
}

Ref import_absolute(PyObject* name, PyObject* globals) {
    Ref modules = Ref::borrow(PyImport_GetModuleDict());
    Ref module;
    if (PyDict_Check(modules.get())) {
        module = Ref::borrow(PyDict_GetItemWithError(modules.get(), name));
        if (!module && PyErr_Occurred()) return Ref();
    } else {
        module = Ref::steal(PyObject_GetItem(modules.get(), name));
        if (!module) {
            if (!PyErr_ExceptionMatches(PyExc_KeyError)) return Ref();
            PyErr_Clear();
        }
    }
    if (module && module.get() != Py_None && !is_initialising(module.get())) return module;
    Ref locals = Ref::steal(PyDict_New());
    if (!locals) return Ref();
    return Ref::steal(PyImport_ImportModuleLevelObject(name, globals, locals.get(), nullptr, 0));
}

int bind_global(PyObject* ns, PyObject* name, const Ref& value) {
    if (!value) return -1;
    return PyDict_SetItem(ns, name, value.get());
}

void running_version(int* major, int* minor) {
    const char* text = Py_GetVersion();
    char* end = nullptr;
    *major = static_cast<int>(std::strtol(text, &end, 10));
    *minor =
        (end != nullptr && *end == '.') ? static_cast<int>(std::strtol(end + 1, nullptr, 10)) : 0;
}

}  // namespace event
