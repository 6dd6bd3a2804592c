// What every layer of the module shares, below all of them: the interned names and
// constants made at initialisation, the process-wide state that the shell records,
// and the resolution of module-level names at the moment of use.
//
// The names and constants are made once and never released, and what the shell
// records is released only when the shell replaces it (the captured `print`, taken
// again by each exec step; the module, forgotten when its exec step fails).  So no
// destructor of ours runs at process exit, and an interpreter that replaces a
// finalised one never sees these objects (the create step refuses it first).
#pragma once

#include <Python.h>

#include "handle.hpp"
#include "remembered_name.hpp"

// The module's full dotted name, as one literal that others are made from.
#define EVENT_FULL_NAME "tavrik.pypack.system.event"

namespace event {

// name in C++, text
// clang-format off
#define EVENT_INTERNED_NAMES(X)                                    \
    X(slot_map, "_slot_map")                                       \
    X(signal_map, "_signal_map")                                   \
    X(id_attr, "_id")                                              \
    X(cond, "_cond")                                               \
    X(num, "_num")                                                 \
    X(timeout_attr, "_timeout")                                    \
    X(data, "_data")                                               \
    X(enter, "__enter__")                                          \
    X(exit, "__exit__")                                            \
    X(dunder_init, "__init__")                                     \
    X(wait, "wait")                                                \
    X(notify_all, "notify_all")                                    \
    X(timeout, "timeout")                                          \
    X(Condition, "Condition")                                      \
    X(Slots, "Slots")                                              \
    X(Event, "Event")                                              \
    X(threading, "threading")                                      \
    X(print, "print")                                              \
    X(dunder_name, "__name__")                                     \
    X(dunder_main, "__main__")                                     \
    X(dunder_builtins, "__builtins__")                             \
    X(dunder_module, "__module__")                                 \
    X(dunder_qualname, "__qualname__")                             \
    X(dunder_spec, "__spec__")                                     \
    X(initializing, "_initializing")                               \
    X(name, "name")                                                \
    X(loader, "loader")                                            \
    X(origin, "origin")                                            \
    X(parent, "parent")                                            \
    X(submodule_search_locations, "submodule_search_locations")    \
    X(dunder_loader, "__loader__")                                 \
    X(dunder_file, "__file__")                                     \
    X(dunder_package, "__package__")                               \
    X(dunder_path, "__path__")                                     \
    X(full_name, EVENT_FULL_NAME)                                  \
    X(set_timeout_error, "set timeout error")                      \
    X(end, "end")                                                  \
    X(newline, "\n")                                               \
    X(empty_string, "")
// clang-format on

// For an X-macro table of names: interns `text` into `made.member`, and returns -1
// from the enclosing function (exception set) when that fails.
#define EVENT_INTERN_NAME(member, text)             \
    made.member = PyUnicode_InternFromString(text); \
    if (made.member == nullptr) return -1;

struct Names {
#define EVENT_DECLARE_NAME(member, text) PyObject* member;
    EVENT_INTERNED_NAMES(EVENT_DECLARE_NAME)
#undef EVENT_DECLARE_NAME
    // Constants
    PyObject* zero;
    PyObject* one;
    PyObject* two;
    PyObject* empty_tuple;
    PyObject* timeout_kwnames;  // ("timeout",)
    PyObject* end_kwnames;      // ("end",)
};

extern Names names;

// Makes the names and constants on the first call. Returns 0, or -1 with an
// exception set.
int init_names();

// Process-wide state recorded by the module shell (module.cpp), which alone
// replaces an entry.
struct ProcessState {
    PyInterpreterState* interpreter;  // the interpreter that first loaded the module
    PyObject* module;                 // the initialised (or initialising) module object
    PyObject* builtins;               // the builtins module
    PyObject* print;                  // the built-in print, captured at initialisation
};

extern ProcessState process;

// Major and minor number of the running interpreter, from its version string
// (which may differ from the headers the module was compiled against).
void running_version(int* major, int* minor);

// Raises NameError "name '...' is not defined". Returns -1.
int raise_name_error(PyObject* name);

// Resolves a module-level name at the moment of use: the module namespace first,
// then the builtins.  Empty with NameError (or the lookup's own error) set when
// neither has it.  `globals` may be NULL (a cleared function).
Ref lookup_global(PyObject* globals, PyObject* name);
// The same, the module namespace's entry remembered (remembered_name.hpp).
Ref lookup_global(PyObject* globals, RememberedName& name);

// The import rule of the module body: an entry of sys.modules that is not still
// initialising is used as it is, otherwise the interpreter's import function is
// called with `globals`, empty locals, no from-list and level 0.  Empty with an
// exception set on failure.
Ref import_absolute(PyObject* name, PyObject* globals);

// Binds `name` in `ns` to `value`, the result of a call (empty: the call failed).
// Returns 0, or -1 with an exception set.
int bind_global(PyObject* ns, PyObject* name, const Ref& value);

}  // namespace event
