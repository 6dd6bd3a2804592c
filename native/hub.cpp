// The hub's operations, each read top to bottom as its steps: validate the
// timeout, find or create the slot and register on it (registration.cpp), wait,
// count out, and the last one out retires the slot (departure.cpp, which also
// says why a waiter that leaves by an exception counts itself out).  The map and
// the attributes every step reads are in slot_map.cpp.
//
// Registration and retirement stay atomic with respect to each other because both
// happen while holding the slot's own condition, and a waiter checks there that
// its slot is still the map's entry before it counts itself in.  The map's own
// insertions and removals hold the hub's lock (hub_lock.hpp), so that two waiters
// that start together cannot be filed under two entries for one id.  A wait blocks
// only on its slot's condition.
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
#include "slot.hpp"
#include "slot_map.hpp"

namespace event {
namespace {

// `slot._cond.wait`, as its type gives it.
HotMethod wait_method(&names.wait);

// The steps of the operations, defined after them.

enum class NoneTest { kEquality, kIdentity };

// The first half of validation: an int or float (subclasses and bool included)
// for which `timeout >= 0` is true. Returns 1, 0, or -1 with an exception set.
int is_non_negative_number(PyObject* timeout);

// A timeout is valid when it is a non-negative number, or else when it passes the
// None test: `timeout == None` for waits, `timeout is None` for resets.
// Returns 1, 0, or -1 with an exception set.
int is_valid_timeout(PyObject* timeout, NoneTest none_test);

// `slot._cond.wait(timeout=slot._timeout)`, `wait` looked up before `_timeout` is
// read. Returns 1 when notified, 0 when the timeout elapsed, or -1 with an
// exception set.
int wait_on(PyObject* slot);

// The last round's failure: KeyError(id), as fetching a vanished entry raises.
PyObject* raise_key_error(PyObject* id);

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
        const Registration registered = register_waiter(globals, self, id, timeout, slot, block);
        if (registered == Registration::kRetry) {
            if (round == kRegistrationRounds) return raise_key_error(id);
            if (PyErr_CheckSignals() < 0) return nullptr;
            continue;
        }
        if (registered == Registration::kFailed) {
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

    Ref slot;
    if (find_slot(self, id, slot) < 0) return nullptr;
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
    Ref slot;
    if (find_slot(self, id, slot) < 0) return nullptr;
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

// ---------------------------------------------------------------------------
// The steps.

namespace {

int is_non_negative_number(PyObject* timeout) {
    if (PyFloat_CheckExact(timeout)) return PyFloat_AS_DOUBLE(timeout) >= 0.0;  // NaN fails
    if (PyLong_CheckExact(timeout)) {
#if PY_VERSION_HEX >= 0x030C0000
        // One digit (every timeout there is): its sign is read without a call.
        auto* number = reinterpret_cast<PyLongObject*>(timeout);
        if (PyUnstable_Long_IsCompact(number)) return PyUnstable_Long_CompactValue(number) >= 0;
#endif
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
    Method wait;
    if (wait.look_up(cond.get(), wait_method) < 0) return -1;
    Ref timeout = timeout_attr.get(slot);
    if (!timeout) return -1;
    Ref woken = wait.call_keyword(timeout.get(), names.timeout_kwnames);
    return woken ? PyObject_IsTrue(woken.get()) : -1;
}

PyObject* raise_key_error(PyObject* id) {
    Ref args = Ref::steal(PyTuple_Pack(1, id));
    if (args) PyErr_SetObject(PyExc_KeyError, args.get());
    return nullptr;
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
