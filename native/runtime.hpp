// What the module's parts share: interned names and constants, the process-wide
// state kept by the module shell, and small helpers over the object protocol.
//
// Everything here lives for the rest of the process once the module has been
// initialised: it is never released, so nothing of ours touches an interpreter
// object after the interpreter has been finalised.
#pragma once

#include <Python.h>

#include "handle.hpp"

#if PY_VERSION_HEX >= 0x03080000
#define EVENT_HAVE_VECTORCALL 1
#else
#define EVENT_HAVE_VECTORCALL 0
#endif

namespace event {

extern const char kFullName[];  // "tavrik.pypack.system.event"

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
    X(builtins, "builtins")                                        \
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
    X(full_name, "tavrik.pypack.system.event")                     \
    X(set_timeout_error, "set timeout error")                      \
    X(time, "time")                                                \
    X(sleep, "sleep")                                              \
    X(state, "state")                                              \
    X(SysState, "SysState")                                        \
    X(heartbeat, "P_State_GetHeartbeat")                           \
    X(event_global, "_event")                                      \
    X(thread_global, "_thread")                                    \
    X(thread1, "thread1")                                          \
    X(thread2, "thread2")                                          \
    X(Thread, "Thread")                                            \
    X(target, "target")                                            \
    X(setDaemon, "setDaemon")                                      \
    X(start, "start")                                              \
    X(wait_for_signal, "wait_for_signal")                          \
    X(create_signal, "create_signal")                              \
    X(inspect, "inspect")                                          \
    X(Parameter, "Parameter")                                      \
    X(Signature, "Signature")                                      \
    X(POSITIONAL_OR_KEYWORD, "POSITIONAL_OR_KEYWORD")              \
    X(default_kw, "default")                                       \
    X(end, "end")                                                  \
    X(newline, "\n")                                               \
    X(empty_string, "")
// clang-format on

struct Names {
#define EVENT_DECLARE_NAME(member, text) PyObject* member;
    EVENT_INTERNED_NAMES(EVENT_DECLARE_NAME)
#undef EVENT_DECLARE_NAME
    // Constants
    PyObject* zero;
    PyObject* one;
    PyObject* two;
    PyObject* payload_2222;
    PyObject* empty_tuple;
    PyObject* timeout_kwnames;  // ("timeout",)
    PyObject* thread_kwnames;   // ("target", "name")
    PyObject* end_kwnames;      // ("end",)
};

extern Names names;

// Makes the names and constants on the first call. Returns 0, or -1 with an
// exception set.
int init_names();

// Process-wide state recorded by the module shell.
struct ProcessState {
    PyInterpreterState* interpreter;  // the interpreter that first loaded the module
    PyObject* module;                 // the initialised (or initialising) module object
    PyObject* builtins;               // the builtins module
    PyObject* print;                  // the built-in print, captured at initialisation
};

extern ProcessState process;

// Resolves a module-level name at the moment of use: the module namespace first,
// then the builtins.  Returns a new reference, or NULL with NameError (or the
// lookup's own error) set.  `globals` may be NULL (a cleared function).
PyObject* lookup_global(PyObject* globals, PyObject* name);

// The import rule of the module body: an entry of sys.modules that is not still
// initialising is used as it is, otherwise the interpreter's import function is
// called with `globals`, empty locals, no from-list and level 0.  Returns a new
// reference, or NULL with an exception set.
PyObject* import_absolute(PyObject* name, PyObject* globals);

// Writes str(value) as one line through the captured print, text and line end in
// a single write so that lines of threads printing at once never interleave.  Returns 0, or -1 with
// an exception set.
int print_line(PyObject* value);

// Calls; each returns a new reference, or NULL with an exception set.
PyObject* call_no_args(PyObject* callable);
PyObject* call_one_arg(PyObject* callable, PyObject* arg);
PyObject* call_with_keywords(PyObject* callable, PyObject* const* values, PyObject* kwnames);
PyObject* call_method_no_args(PyObject* obj, PyObject* name);
PyObject* call_method_args(PyObject* obj, PyObject* name, PyObject* const* args, Py_ssize_t nargs);
// obj.name(**dict(zip(kwnames, values))) without positional arguments.
PyObject* call_method_keywords(PyObject* obj, PyObject* name, PyObject* const* values,
                               PyObject* kwnames);

// A `with` block over a context manager, entered and left the way the interpreter's
// own `with` statement does: `__exit__` and then `__enter__` are looked up on the
// manager's type before anything is called; a plain Python function found there
// is called with the manager as first argument.
class WithBlock {
public:
    // Returns 0 with the block entered, or -1 with an exception set (AttributeError
    // when the manager lacks __exit__ or __enter__); the block is not entered then.
    int enter(PyObject* manager);
    // Leaves the block with __exit__(None, None, None). Returns 0, or -1 with an
    // exception set.
    int exit_normally();
    // Leaves the block because of the exception now set, handing it to __exit__.
    // Returns 1 when __exit__ answered true and swallowed it (nothing set), or -1
    // with the original exception, or the one __exit__ raised, set.
    int exit_with_error();
    bool entered() const { return static_cast<bool>(exit_); }

private:
    Ref exit_;
    Ref exit_self_;  // the manager, when exit_ is its type's plain function
};

}  // namespace event
