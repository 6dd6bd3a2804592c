// A module-level name's value, remembered while the namespace that holds it stays
// as it was: what the interpreter's own specialised global and module-attribute
// loads do, so that the names the wait looks up at every call (`Slots`,
// `threading`, `threading.Condition`) cost a compare, not a dict lookup.
//
// From 3.12 on a dict watcher tells of every change to a watched namespace
// (an entry added, replaced or removed, the dict cleared, cloned or freed), and any
// change forgets what was remembered of it.  A namespace is remembered only while
// it is an exact dict whose keys are all exact strings: a lookup there compares
// strings alone and runs no code, so skipping it skips nothing a caller could see.
// Before 3.12, and on a free-threaded build, every lookup is made.
#pragma once

#include <Python.h>

namespace event {

#if PY_VERSION_HEX >= 0x030C0000 && !defined(Py_GIL_DISABLED)
#define EVENT_REMEMBERED_NAMES 1
#else
#define EVENT_REMEMBERED_NAMES 0
#endif

class RememberedName {
public:
    constexpr explicit RememberedName(PyObject* const* name) noexcept : name_(name) {}

    // `namespace_dict[name]`, borrowed (the dict holds it), as PyDict_GetItemWithError
    // gives it: NULL without an exception when absent, NULL with one on failure.
    PyObject* find(PyObject* namespace_dict) {
#if EVENT_REMEMBERED_NAMES
        if (namespace_dict == dict_ && value_ != nullptr) return value_;
#endif
        return learn(namespace_dict);
    }

    PyObject* name() const { return *name_; }

    // Forgets what it remembers of `dict` (the watcher's callback).
    void forget(PyObject* dict) {
        if (dict == dict_) {
            dict_ = nullptr;
            value_ = nullptr;
        }
    }

private:
    PyObject* learn(PyObject* namespace_dict);

    PyObject* const* name_;
    PyObject* dict_ = nullptr;   // the namespace remembered; compared, never followed
    PyObject* value_ = nullptr;  // its entry, held by it while it stays unchanged
};

}  // namespace event
