// The hub's operations, each read top to bottom as its steps: validate the
// timeout, find or create the slot and register on it (registration.cpp), wait,
// count out, and the last one out retires the slot (departure.cpp, which also
// says why a waiter that leaves by an exception counts itself out).  The map and
// the attributes every step reads are in slot_map.cpp.
//
// No lock of our own exists: every step runs under the interpreter lock, and the
// only places where other threads run are interpreter code (an id's __hash__ or
// __eq__, the condition's methods, a replaced attribute) and the condition's wait.
// Registration and retirement stay atomic with respect to each other because both
// happen while holding the slot's own condition, and a waiter checks there that
// its slot is still the map's entry before it counts itself in.
//
// Each step that uses the map reads the hub's `_slot_map` as it runs, as the steps
// say: code that ran since the previous read (a Slots.__init__, the condition's
// methods, an id's __eq__) may have bound the hub to another map.
#include "hub.hpp"

#include "calls.hpp"
#include "departure.hpp"
#include "handle.hpp"
#include "registration.hpp"
#include "shared.hpp"
#include "slot_map.hpp"

namespace event {
namespace {

// The steps of the operations, defined after them.

enum class NoneTest { kEquality, kIdentity };

// The first half of validation: an int or float (subclasses and bool included)
// for which `timeout >= 0` is true. Returns 1, 0, or -1 with an exception set.
int is_non_negative_number(PyObject* timeout);

// A timeout is valid when it is a non-negative number, or else when it passes the
// None test: `timeout == None` for waits, `timeout is None` for resets.
// Returns 1, 0, or -1 with an exception set.
int is_valid_timeout(PyObject* timeout, NoneTest none_test);

// `slot._cond.wait(timeout=slot._timeout)`. Returns 1 when notified, 0 when the
// timeout elapsed, or -1 with an exception set.
int wait_on(PyObject* slot);

// Leaves the held block because of the exception now set.  If __exit__ swallows
// it, the method carries on after the block as a `with` statement would: it
// returns the payload it read, and otherwise fails as reading an unset local does.
PyObject* leave_with_error(WithBlock& block, Ref data);

// `slot._data = data; slot._cond.notify_all()`. Returns 0, or -1 with an exception set.
int deliver(PyObject* slot, PyObject* data);

}  // namespace

// ---------------------------------------------------------------------------
// The operations.

PyObject* wait_for_signal(PyObject* globals, PyObject* const* args) {
    PyObject* self = args[0];
    PyObject* id = args[1];
    PyObject* timeout = args[2];

    int valid = is_valid_timeout(timeout, NoneTest::kEquality);
    if (valid < 0) return nullptr;
    if (!valid) {
        if (print_line(names.set_timeout_error) < 0) return nullptr;
        Py_RETURN_NONE;
    }
    for (int round = 1;; ++round) {
        Ref slot;
        WithBlock block;
        switch (register_waiter(globals, self, id, timeout, round == kRegistrationRounds, slot,
                                block)) {
            case Registration::kRegistered:
                break;
            case Registration::kRetry:
                if (round == kRegistrationRounds) {
                    slot = fetch_slot(self, id);
                    if (!slot) return nullptr;
                    if (join_slot(self, id, slot.get(), false, block) ==
                        Registration::kRegistered) {
                        break;
                    }
                    return block.entered() ? leave_with_error(block, Ref()) : nullptr;
                }
                if (PyErr_CheckSignals() < 0) return nullptr;
                continue;
            case Registration::kJoin:  // not returned by register_waiter
            case Registration::kFailed:
                return block.entered() ? leave_with_error(block, Ref()) : nullptr;
        }

        // Registered: wait, read the payload, count out; the last one out retires.
        Ref data;
        int woken = wait_on(slot.get());
        if (woken > 0) {
            data = data_attr.get(slot.get());
            if (!data) woken = -1;
        }
        if (woken < 0) {
            count_out_on_error(self, id, slot.get());
            return leave_with_error(block, std::move(data));
        }
        if (count_out(self, id, slot.get()) != Retired::kClean) {
            return leave_with_error(block, std::move(data));
        }
        if (block.exit_normally() < 0) return nullptr;
        if (!woken) Py_RETURN_NONE;
        return data.release();
    }
}

PyObject* create_signal(PyObject* /*globals*/, PyObject* const* args) {
    PyObject* self = args[0];
    PyObject* id = args[1];
    PyObject* data = args[2];

    Ref map = slot_map_attr.get(self);
    if (!map) return nullptr;
    Ref slot;
    if (find_slot(map.get(), id, slot) < 0) return nullptr;
    if (!slot) Py_RETURN_NONE;  // nobody waits: the signal is lost

    Ref cond = cond_attr.get(slot.get());
    if (!cond) return nullptr;
    WithBlock block;
    if (block.enter(cond.get()) < 0) return nullptr;
    if (deliver(slot.get(), data) < 0) {
        if (block.exit_with_error() < 0) return nullptr;
        Py_RETURN_NONE;
    }
    if (block.exit_normally() < 0) return nullptr;
    Py_RETURN_NONE;
}

PyObject* reset_timeout(PyObject* /*globals*/, PyObject* const* args) {
    PyObject* self = args[0];
    PyObject* id = args[1];
    PyObject* timeout = args[2];

    int valid = is_valid_timeout(timeout, NoneTest::kIdentity);
    if (valid < 0) return nullptr;
    if (!valid) Py_RETURN_NONE;  // ignored without a word
    Ref map = slot_map_attr.get(self);
    if (!map) return nullptr;
    Ref slot;
    if (find_slot(map.get(), id, slot) < 0) return nullptr;
    if (slot && timeout_attr.set(slot.get(), timeout) < 0) return nullptr;
    Py_RETURN_NONE;
}

// ---------------------------------------------------------------------------
// Construction.

PyObject* event_init(PyObject* /*globals*/, PyObject* const* args) {
    PyObject* self = args[0];
    Ref slot_map = Ref::steal(PyDict_New());
    if (!slot_map || PyObject_SetAttr(self, names.slot_map, slot_map.get()) < 0) return nullptr;
    Ref signal_map = Ref::steal(PyDict_New());
    if (!signal_map || PyObject_SetAttr(self, names.signal_map, signal_map.get()) < 0) {
        return nullptr;
    }
    Py_RETURN_NONE;
}

PyObject* slots_init(PyObject* globals, PyObject* const* args) {
    PyObject* self = args[0];
    PyObject* id = args[1];
    PyObject* timeout = args[2];
    if (id_attr.set(self, id) < 0) return nullptr;
    Ref threading = lookup_global(globals, names.threading);
    if (!threading) return nullptr;
    Ref condition_class;
    if (PyModule_CheckExact(threading.get())) {
        // What the module type's attribute lookup finds first: no attribute of the
        // module type itself is called Condition.
        Ref dict = Ref::borrow(PyModule_GetDict(threading.get()));
        condition_class = Ref::borrow(PyDict_GetItemWithError(dict.get(), names.Condition));
        if (!condition_class && PyErr_Occurred()) return nullptr;
    }
    if (!condition_class) {
        condition_class = Ref::steal(PyObject_GetAttr(threading.get(), names.Condition));
        if (!condition_class) return nullptr;
    }
    Ref cond = call(condition_class.get());
    if (!cond) return nullptr;
    if (cond_attr.set(self, cond.get()) < 0 || num_attr.set(self, names.zero) < 0 ||
        timeout_attr.set(self, timeout) < 0 || data_attr.set(self, Py_None) < 0) {
        return nullptr;
    }
    Py_RETURN_NONE;
}

// ---------------------------------------------------------------------------
// The steps.

namespace {

int is_non_negative_number(PyObject* timeout) {
    if (PyFloat_CheckExact(timeout)) return PyFloat_AS_DOUBLE(timeout) >= 0.0;  // NaN fails
    if (PyLong_CheckExact(timeout)) {
        int overflow = 0;
        long value = PyLong_AsLongAndOverflow(timeout, &overflow);
        return overflow != 0 ? overflow > 0 : value >= 0;
    }
    if (!PyLong_Check(timeout) && !PyFloat_Check(timeout)) return 0;
    Ref answer = Ref::steal(PyObject_RichCompare(timeout, names.zero, Py_GE));
    return answer ? PyObject_IsTrue(answer.get()) : -1;
}

int is_valid_timeout(PyObject* timeout, NoneTest none_test) {
    int valid = is_non_negative_number(timeout);
    if (valid != 0) return valid;
    if (none_test == NoneTest::kIdentity) return timeout == Py_None;
    return PyObject_RichCompareBool(timeout, Py_None, Py_EQ);
}

int wait_on(PyObject* slot) {
    Ref cond = cond_attr.get(slot);
    if (!cond) return -1;
    Ref timeout = timeout_attr.get(slot);
    if (!timeout) return -1;
    Ref woken = call_method_keyword(cond.get(), names.wait, timeout.get(), names.timeout_kwnames);
    return woken ? PyObject_IsTrue(woken.get()) : -1;
}

PyObject* leave_with_error(WithBlock& block, Ref data) {
    if (block.exit_with_error() < 0) return nullptr;
    if (data) return data.release();
    PyErr_Format(PyExc_UnboundLocalError, "local variable '%s' referenced before assignment",
                 "data");
    return nullptr;
}

int deliver(PyObject* slot, PyObject* data) {
    if (data_attr.set(slot, data) < 0) return -1;
    Ref cond = cond_attr.get(slot);
    if (!cond) return -1;
    return call_method(cond.get(), names.notify_all) ? 0 : -1;
}

}  // namespace

}  // namespace event
