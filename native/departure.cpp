// How a waiter leaves its slot.
//
// Every waiter that counted itself in on a slot counts itself out again, however
// it leaves: woken, timed out, or by an exception (an interrupt in the wait, a
// timeout the condition rejects, a payload that cannot be read).  The last one out
// retires the slot: it deletes the map's entry for the id if that entry is still
// this slot.  A waiter that leaves by an exception is counted out too so that no
// slot is stranded: a slot whose count never falls back to zero would keep its
// map entry forever, and every later waiter on that id would join it and wait
// with the timeout stored in it rather than its own.  The exception that made the
// waiter leave is what its caller sees.
//
// Counting out is `slot._num -= 1` and `slot._num == 0`, each done once, as the
// statements are (slot.hpp: only a plain count's store is tried again, and only
// when it surely did not happen).  The removal runs code that can fail in turn
// (the id's __hash__ and __eq__, a mapping's own methods) and is idempotent: it
// checks again that the entry is this slot before each attempt, so it is tried up
// to kCleanupAttempts times.  A slot whose retirement failed every time, or whose
// `== 0` could not be decided, is remembered as abandoned; the next waiter that
// finds it, empty, retires it before waiting.
//
// A departure that failed and still got its steps done raises the first failure
// all the same, as the statements would have: the waiter's payload is lost then,
// unless the condition's __exit__ swallows the exception.
#include "departure.hpp"

#include "compat.hpp"
#include "shared.hpp"
#include "slot.hpp"
#include "slot_map.hpp"

namespace event {
namespace {

// ---------------------------------------------------------------------------
// Retrying a failed removal.

// A failed removal is tried again: the failure may not repeat (an interrupt that
// landed in the id's __hash__), and a slot left in the map with nobody waiting
// would outlive its waiters.
constexpr int kCleanupAttempts = 4;

// The outcome of a cleanup that kept its first failure in `first` (set again).
Retired outcome(SavedError& first, bool done) {
    if (first.empty()) return Retired::kClean;
    first.restore();
    return done ? Retired::kAfterFailure : Retired::kFailed;
}

// ---------------------------------------------------------------------------
// Abandoned slots.

// Slots whose retirement kept failing, left in their map with nobody counted in.
// The next waiter that finds one retires it before waiting, rather than letting
// its stored timeout govern a wait nobody else shares.  A list of weak references
// that lives as long as the process: a slot dies with its map as it would have
// anyway, and its entry here is dropped at the next look.  A slot that cannot be
// referenced weakly (a `Slots` replaced by a class without weak references) is
// not remembered; it then behaves as a slot whose creator is about to count in.
PyObject* abandoned_slots = nullptr;

// The index of `slot` in the list, or -1; entries of dead slots are dropped on the
// way.  Called with no exception set; never fails.
Py_ssize_t abandoned_index(PyObject* slot) {
    if (abandoned_slots == nullptr) return -1;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(abandoned_slots);) {
        PyObject* referent = nullptr;
        int alive = PyWeakref_GetRef(PyList_GET_ITEM(abandoned_slots, i), &referent);
        Ref held = Ref::steal(referent);
        if (alive > 0 && referent == slot) return i;
        if (alive == 0) {
            // Dropping a dead reference runs no code of its referent.
            if (PySequence_DelItem(abandoned_slots, i) < 0) PyErr_Clear();
            continue;
        }
        if (alive < 0) PyErr_Clear();
        ++i;
    }
    return -1;
}

// Called with no exception set; a failure to remember is dropped.
void remember_abandoned(PyObject* slot) {
    if (abandoned_index(slot) >= 0) return;
    if (abandoned_slots == nullptr && (abandoned_slots = PyList_New(0)) == nullptr) {
        PyErr_Clear();
        return;
    }
    Ref ref = Ref::steal(PyWeakref_NewRef(slot, nullptr));
    if (!ref || PyList_Append(abandoned_slots, ref.get()) < 0) PyErr_Clear();
}

void forget_abandoned(PyObject* slot) {
    SavedError pending(SavedError::Empty{});
    if (PyErr_Occurred()) pending.keep_first();
    Py_ssize_t index = abandoned_index(slot);
    if (index >= 0 && PySequence_DelItem(abandoned_slots, index) < 0) PyErr_Clear();
    if (!pending.empty()) pending.restore();
}

// ---------------------------------------------------------------------------
// Retirement.

// Deletes the hub's entry for `id` if it is still `slot`, trying again after a
// failure; a removal that fails every attempt leaves the slot remembered as
// abandoned.  Called holding the slot's condition, with nobody counted in.
bool remove_retrying(PyObject* hub, PyObject* id, PyObject* slot, SavedError& first) {
    for (int attempt = 0; attempt < kCleanupAttempts; ++attempt) {
        if (remove_if_current(hub, id, slot) == 0) return true;
        first.keep_first();  // the first failure is the one reported
    }
    remember_abandoned(slot);
    return false;
}

// Retires `slot` (see remove_retrying).
Retired retire(PyObject* hub, PyObject* id, PyObject* slot) {
    SavedError first(SavedError::Empty{});
    bool done = remove_retrying(hub, id, slot, first);
    return outcome(first, done);
}

}  // namespace

// ---------------------------------------------------------------------------
// Counting out.

Retired count_out(PyObject* hub, PyObject* id, PyObject* slot) {
    SavedError first(SavedError::Empty{});
    switch (change_count(slot, false)) {
        case Counted::kDone:
            break;
        case Counted::kDoneAfterFailure:
            first.keep_first();
            break;
        case Counted::kFailed:
            return Retired::kFailed;
    }
    const int last = count_is_zero(slot);
    if (last < 0) {
        first.keep_first();
        remember_abandoned(slot);  // whoever finds it empty retires it
        first.restore();
        return Retired::kFailed;
    }
    const bool done = !last || remove_retrying(hub, id, slot, first);
    return outcome(first, done);
}

// ---------------------------------------------------------------------------
// Leaving by an exception.

void count_out_on_error(PyObject* hub, PyObject* id, PyObject* slot) {
    SavedError error;
    switch (count_out(hub, id, slot)) {
        case Retired::kClean:
            break;
        case Retired::kAfterFailure:
            PyErr_Clear();  // the retry succeeded: only the original matters
            break;
        case Retired::kFailed:
            error.become_context_of_current();
            return;
    }
    error.restore();
}

// ---------------------------------------------------------------------------
// A slot left behind, found by the next waiter.

int retire_if_abandoned(PyObject* hub, PyObject* id, PyObject* slot) {
    if (abandoned_index(slot) < 0) return 0;
    Retired retired = retire(hub, id, slot);
    if (retired != Retired::kFailed) forget_abandoned(slot);
    return retired == Retired::kClean ? 1 : -1;
}

}  // namespace event
