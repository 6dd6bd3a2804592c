// The waiter slot (slot.hpp): its attributes, its constructor and its count.
#include "slot.hpp"

#include <climits>

#include "calls.hpp"
#include "shared.hpp"

namespace event {

HotAttribute id_attr(&names.id_attr);
HotAttribute cond_attr(&names.cond);
HotAttribute num_attr(&names.num);
HotAttribute timeout_attr(&names.timeout_attr);
HotAttribute data_attr(&names.data);

namespace {

RememberedName threading_name(&names.threading);
RememberedName condition_name(&names.Condition);

}  // namespace

PyObject* slots_init(PyObject* globals, PyObject* const* args) {
    PyObject* self = args[0];
    PyObject* id = args[1];
    PyObject* timeout = args[2];
    if (id_attr.set(self, id) < 0) return nullptr;
    Ref threading = lookup_global(globals, threading_name);
    if (!threading) return nullptr;
    Ref condition_class;
    if (PyModule_CheckExact(threading.get())) {
        // What the module type's attribute lookup finds first: no attribute of the
        // module type itself is called Condition.
        Ref dict = Ref::borrow(PyModule_GetDict(threading.get()));
        condition_class = Ref::borrow(condition_name.find(dict.get()));
        if (!condition_class && PyErr_Occurred()) return nullptr;
    }
    if (!condition_class) {
        condition_class = Ref::steal(PyObject_GetAttr(threading.get(), names.Condition));
        if (!condition_class) return nullptr;
    }
    Ref cond = call_class(condition_class.get());
    if (!cond) return nullptr;
    if (cond_attr.set(self, cond.get()) < 0 || num_attr.set(self, names.zero) < 0 ||
        timeout_attr.set(self, timeout) < 0 || data_attr.set(self, Py_None) < 0) {
        return nullptr;
    }
    Py_RETURN_NONE;
}

namespace {

// A failed store that surely did not happen is tried again: the failure may not
// repeat (an interrupt that landed in a comparison of the instance dict's keys).
constexpr int kStoreAttempts = 4;

// May a failed store of `count`'s successor be told from one that took effect?
// Only for an exact int (whose arithmetic runs no code) kept in storage that the
// slot's type leaves alone.
bool is_plain_count(PyObject* slot, PyObject* count) {
    return PyLong_CheckExact(count) && num_attr.storage_decides(Py_TYPE(slot));
}

// The end of a step that kept its first failure (if any) in `first`.
Counted done(SavedError& first) {
    if (first.empty()) return Counted::kDone;
    first.restore();
    return Counted::kDoneAfterFailure;
}

// Stores `fresh` over the plain count `old`, reading the count back after each
// failure to learn whether the store took effect.
Counted store_plain(PyObject* slot, PyObject* old, PyObject* fresh) {
    SavedError first(SavedError::Empty{});
    for (int attempt = 0; attempt < kStoreAttempts; ++attempt) {
        if (num_attr.set(slot, fresh) == 0) return done(first);
        first.keep_first();
        Ref now = num_attr.get(slot);
        if (!now) {
            first.keep_first();
            break;
        }
        if (now.get() == fresh) return done(first);
        if (now.get() != old) break;  // changed by someone else: nothing is known
    }
    first.restore();
    return Counted::kFailed;
}

}  // namespace

Counted change_count(PyObject* slot, bool up) {
    Ref count = num_attr.get(slot);
    return count ? step_count(slot, count.get(), up) : Counted::kFailed;
}

namespace {

// `count + 1` or `count - 1`, as the in-place operator computes it.  An exact int
// has no in-place operator of its own: its sum is made directly, without the
// number protocol's dispatch.
Ref stepped(PyObject* count, bool up) {
#if PY_VERSION_HEX >= 0x030C0000
    // A count of one digit (every count there is) reads without a call.
    if (PyLong_CheckExact(count) &&
        PyUnstable_Long_IsCompact(reinterpret_cast<PyLongObject*>(count))) {
        const Py_ssize_t value =
            PyUnstable_Long_CompactValue(reinterpret_cast<PyLongObject*>(count));
        return Ref::steal(PyLong_FromSsize_t(up ? value + 1 : value - 1));
    }
#endif
    if (PyLong_CheckExact(count)) {
        int overflow = 0;
        const long value = PyLong_AsLongAndOverflow(count, &overflow);
        if (overflow == 0 && value > LONG_MIN + 1 && value < LONG_MAX - 1) {
            return Ref::steal(PyLong_FromLong(up ? value + 1 : value - 1));
        }
        if (value == -1 && PyErr_Occurred()) return Ref();
    }
    return Ref::steal(up ? PyNumber_InPlaceAdd(count, names.one)
                         : PyNumber_InPlaceSubtract(count, names.one));
}

}  // namespace

Counted step_count(PyObject* slot, PyObject* count, bool up) {
    Ref fresh = stepped(count, up);
    if (!fresh) return Counted::kFailed;
    if (is_plain_count(slot, count)) return store_plain(slot, count, fresh.get());
    return num_attr.set(slot, fresh.get()) == 0 ? Counted::kDone : Counted::kFailed;
}

int count_is_zero(PyObject* slot) {
    Ref count = num_attr.get(slot);
    return count ? PyObject_RichCompareBool(count.get(), names.zero, Py_EQ) : -1;
}

}  // namespace event
