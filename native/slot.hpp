// The waiter slot: its attributes, `Slots.__init__`, and its waiter count, which
// waiters change while they hold the slot's condition.
#pragma once

#include <Python.h>

#include "attributes.hpp"
#include "handle.hpp"

namespace event {

// A slot's `_id`, `_cond`, `_num`, `_timeout`, `_data`.
extern HotAttribute id_attr;
extern HotAttribute cond_attr;
extern HotAttribute num_attr;
extern HotAttribute timeout_attr;
extern HotAttribute data_attr;

// Slots.__init__(self, id, timeout), as the class table binds it (function.hpp).
PyObject* slots_init(PyObject* globals, PyObject* const* args);

// ---------------------------------------------------------------------------
// The waiter count.
//
// `slot._num += 1`, `slot._num -= 1` and `slot._num == 0` are each done once, as
// the statements are, and fail as they would.  A step is tried again only where
// the module can tell that it did not take effect: the count is an exact int and
// the slot's type leaves `_num` to the instance's own storage (the generic
// attribute protocol, no `_num` of its own).  Then the new count is computed and
// stored, and a failed store is read back: the old count means nothing happened,
// and the store is tried again; the new one means it took effect, and the step is
// done (its failure is still reported); anything else ends the step as failed.

// How a change of the count ended.
enum class Counted {
    kDone,              // stored; nothing set
    kDoneAfterFailure,  // stored, after a failure whose exception is set
    kFailed,            // not stored, or not known to be: exception set
};

// `slot._num += 1` (`up`) or `slot._num -= 1`.
Counted change_count(PyObject* slot, bool up);

// The same, with `count` the value that `slot._num` has just read for it.
Counted step_count(PyObject* slot, PyObject* count, bool up);

// `slot._num == 0`, the count read afresh. Returns 1, 0, or -1 with an exception set.
int count_is_zero(PyObject* slot);

}  // namespace event
