// Remembered names (remembered_name.hpp): learning one, and the dict watcher that
// forgets it.
#include "remembered_name.hpp"

namespace event {

#if EVENT_REMEMBERED_NAMES

namespace {

// Every name that has remembered something, for the watcher to tell.
constexpr int kMostNames = 8;
RememberedName* names_known[kMostNames];
int names_known_count = 0;

// The watcher's id; -1 before the first try, -2 when the interpreter had none left.
int watcher_id = -1;

// Called before the change: the next lookup of any name of `dict` is made afresh.
int on_namespace_change(PyDict_WatchEvent /*event*/, PyObject* dict, PyObject* /*key*/,
                        PyObject* /*new_value*/) {
    for (int i = 0; i < names_known_count; ++i) names_known[i]->forget(dict);
    return 0;
}

bool have_watcher() {
    if (watcher_id == -1) {
        watcher_id = PyDict_AddWatcher(on_namespace_change);
        if (watcher_id < 0) {
            PyErr_Clear();  // none left: every lookup is made
            watcher_id = -2;
        }
    }
    return watcher_id >= 0;
}

// A lookup in a dict whose keys are all exact strings compares strings alone.
bool keys_are_exact_strings(PyObject* dict) {
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    while (PyDict_Next(dict, &pos, &key, nullptr)) {
        if (!PyUnicode_CheckExact(key)) return false;
    }
    return true;
}

bool is_known(const RememberedName* name) {
    for (int i = 0; i < names_known_count; ++i) {
        if (names_known[i] == name) return true;
    }
    return false;
}

}  // namespace

PyObject* RememberedName::learn(PyObject* namespace_dict) {
    dict_ = nullptr;
    value_ = nullptr;
    PyObject* value = PyDict_GetItemWithError(namespace_dict, *name_);
    if (value == nullptr) return nullptr;
    // Nothing runs between the lookup and these checks: what they see is what the
    // lookup saw, and from here on the watcher hears of every change.
    if (!PyDict_CheckExact(namespace_dict) || !keys_are_exact_strings(namespace_dict) ||
        !have_watcher()) {
        return value;
    }
    if (!is_known(this)) {
        if (names_known_count == kMostNames) return value;
        names_known[names_known_count++] = this;
    }
    if (PyDict_Watch(watcher_id, namespace_dict) < 0) {
        PyErr_Clear();
        return value;
    }
    dict_ = namespace_dict;
    value_ = value;
    return value;
}

#else

PyObject* RememberedName::learn(PyObject* namespace_dict) {
    return PyDict_GetItemWithError(namespace_dict, *name_);
}

#endif

}  // namespace event
