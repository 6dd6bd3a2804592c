// The module shell: the exported initialisation function, the create and exec
// steps of multi-phase initialisation, and the module body.
#include <Python.h>

#include "attribute_check.hpp"
#include "classes.hpp"
#include "compat.hpp"
#include "demo.hpp"
#include "function.hpp"
#include "handle.hpp"
#include "shared.hpp"

// The interpreter version the module was built against; a test build may claim
// another one to exercise the mismatch warning.
#ifndef EVENT_BUILT_MAJOR
#define EVENT_BUILT_MAJOR PY_MAJOR_VERSION
#endif
#ifndef EVENT_BUILT_MINOR
#define EVENT_BUILT_MINOR PY_MINOR_VERSION
#endif

namespace event {

namespace {

// ---------------------------------------------------------------------------
// Create step.

#if PY_VERSION_HEX >= 0x03080000
// The interpreter's own dict carries a mark while that interpreter lives; a new
// interpreter starts without one, even where it reuses the memory of a finalised one.
constexpr char kLoadedMark[] = EVENT_FULL_NAME " loaded here";

// Returns 1 if `interpreter` carries the mark, 0 if not, -1 with an exception set.
// With `set` the mark is made.
int loaded_mark(PyInterpreterState* interpreter, bool set) {
    PyObject* dict = PyInterpreterState_GetDict(interpreter);
    if (dict == nullptr) {
        PyErr_NoMemory();  // the interpreter could not make its dict
        return -1;
    }
    Ref held = Ref::borrow(dict);
    Ref key = Ref::steal(PyUnicode_FromString(kLoadedMark));
    if (!key) return -1;
    if (set) return PyDict_SetItem(dict, key.get(), Py_True) < 0 ? -1 : 1;
    PyObject* mark = PyDict_GetItemWithError(dict, key.get());
    if (mark == nullptr) return PyErr_Occurred() ? -1 : 0;
    return 1;
}
#endif

// Is `interpreter` the live interpreter that first loaded the module?  A finalised
// one may leave its address to a new interpreter, whose import must not get the
// old, cleared module.  Returns 1, 0, or -1 with an exception set.
int is_first_interpreter(PyInterpreterState* interpreter) {
    if (interpreter != process.interpreter) return 0;
#if PY_VERSION_HEX >= 0x03080000
    return loaded_mark(interpreter, false);
#else
    // No per-interpreter storage before 3.8: a finalised interpreter has cleared
    // the namespace of the module it loaded (every value None).
    if (process.module == nullptr) return 1;
    PyObject* name = PyDict_GetItem(PyModule_GetDict(process.module), names.dunder_name);
    return name != nullptr && PyUnicode_Check(name);
#endif
}

// Copies one attribute of the module spec into the namespace; a missing attribute
// is skipped, and so is a None one when `skip_none`. Returns 0, or -1 with an
// exception set.
int copy_spec_attribute(PyObject* spec, PyObject* ns, PyObject* from, PyObject* to,
                        bool skip_none) {
    Ref value = Ref::steal(PyObject_GetAttr(spec, from));
    if (!value) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
        PyErr_Clear();
        return 0;
    }
    if (skip_none && value.get() == Py_None) return 0;
    return PyDict_SetItem(ns, to, value.get());
}

PyObject* create_module(PyObject* spec, PyModuleDef* /*def*/) {
    PyInterpreterState* interpreter = PyInterpreterState_Get();
    if (process.interpreter == nullptr) {
#if PY_VERSION_HEX >= 0x03080000
        if (loaded_mark(interpreter, true) < 0) return nullptr;
#endif
        process.interpreter = interpreter;
    } else {
        // Nothing recorded is touched for another interpreter: it may belong to
        // one that is gone.
        int first = is_first_interpreter(interpreter);
        if (first < 0) return nullptr;
        if (!first) {
            PyErr_SetString(PyExc_ImportError,
                            "Interpreter change detected - this module can only be loaded into "
                            "one interpreter per process.");
            return nullptr;
        }
    }
    if (process.module != nullptr) return Py_NewRef(process.module);
    if (init_names() < 0 || ready_function_type() < 0) return nullptr;

    Ref name = Ref::steal(PyObject_GetAttr(spec, names.name));
    if (!name) return nullptr;
    Ref module = Ref::steal(PyModule_NewObject(name.get()));
    if (!module) return nullptr;
    // spec attribute, module attribute, skipped when None
    const struct {
        PyObject* from;
        PyObject* to;
        bool skip_none;
    } copies[] = {
        {names.loader, names.dunder_loader, false},
        {names.origin, names.dunder_file, false},
        {names.parent, names.dunder_package, false},
        {names.submodule_search_locations, names.dunder_path, true},
    };
    PyObject* ns = PyModule_GetDict(module.get());
    for (const auto& copy : copies) {
        if (copy_spec_attribute(spec, ns, copy.from, copy.to, copy.skip_none) < 0) return nullptr;
    }
    return module.release();
}

// ---------------------------------------------------------------------------
// Exec step.

int warn_on_version_mismatch() {
    int major, minor;
    running_version(&major, &minor);
    if (major == EVENT_BUILT_MAJOR && minor == EVENT_BUILT_MINOR) return 0;
    return PyErr_WarnFormat(PyExc_RuntimeWarning, 1,
                            "compile time Python version %d.%d of module '%.100s' %s runtime "
                            "version %d.%d",
                            EVENT_BUILT_MAJOR, EVENT_BUILT_MINOR, EVENT_FULL_NAME, "does not match",
                            major, minor);
}

// Adds the module to sys.modules under its dotted name unless an entry exists.
int register_in_sys_modules(PyObject* module) {
    Ref modules = Ref::borrow(PyImport_GetModuleDict());
    int present = PySequence_Contains(modules.get(), names.full_name);
    if (present != 0) return present < 0 ? -1 : 0;
    return PyObject_SetItem(modules.get(), names.full_name, module);
}

int capture_builtins(PyObject* module) {
    if (process.builtins == nullptr) {
        process.builtins = PyImport_ImportModule("builtins");
        if (process.builtins == nullptr) return -1;
    }
    return PyObject_SetAttr(module, names.dunder_builtins, process.builtins);
}

int capture_print() {
    PyObject* builtins = PyModule_GetDict(process.builtins);
    Ref print = Ref::borrow(PyDict_GetItemWithError(builtins, names.print));
    if (!print) return PyErr_Occurred() ? -1 : raise_name_error(names.print);
    Ref previous = Ref::steal(process.print);
    process.print = print.release();
    return 0;
}

// threading, Slots, Event; then the demonstration when run as the main program.
int run_module_body(PyObject* ns) {
    if (bind_global(ns, names.threading, import_absolute(names.threading, ns)) < 0 ||
        bind_global(ns, names.Slots, make_slots_class(ns)) < 0 ||
        bind_global(ns, names.Event, make_event_class(ns)) < 0) {
        return -1;
    }
    Ref name = lookup_global(ns, names.dunder_name);
    if (!name) return -1;
    int is_main = PyObject_RichCompareBool(name.get(), names.dunder_main, Py_EQ);
    if (is_main < 0) return -1;
    return is_main ? run_demonstration(ns) : 0;
}

int exec_steps(PyObject* module) {
    PyObject* ns = PyModule_GetDict(module);
    if (capture_builtins(module) < 0) return -1;
    if (warn_on_version_mismatch() < 0) return -1;
    if (register_in_sys_modules(module) < 0) return -1;
    if (capture_print() < 0) return -1;
    if (verify_attribute_storage() < 0) return -1;
    return run_module_body(ns);
}

int exec_module(PyObject* module) {
    if (process.module != nullptr) {
        if (process.module == module) return 0;
        PyErr_SetString(PyExc_RuntimeError,
                        "Module 'event' has already been imported. Re-initialisation is not "
                        "supported.");
        return -1;
    }
    process.module = Py_NewRef(module);
    if (exec_steps(module) < 0) {
        // Forgotten, so that a later import starts from a fresh module.
        Ref failed = Ref::steal(process.module);
        process.module = nullptr;
        return -1;
    }
    return 0;
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_create, reinterpret_cast<void*>(create_module)},
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "event",       // m_name
    nullptr,       // m_doc
    0,             // m_size
    nullptr,       // m_methods
    module_slots,  // m_slots
    nullptr,       // m_traverse
    nullptr,       // m_clear
    nullptr,       // m_free
};

}  // namespace

}  // namespace event

// setup.py compiles with hidden visibility; from 3.9 on PyMODINIT_FUNC exports
// the function itself, while Python.h of 3.6-3.8 leaves it to the default.
#if PY_VERSION_HEX < 0x03090000 && !defined(_WIN32)
extern "C" __attribute__((visibility("default"))) PyObject* PyInit_event(void);
#endif

PyMODINIT_FUNC PyInit_event(void) {
    return PyModuleDef_Init(&event::module_def);
}
