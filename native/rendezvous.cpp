// The signal rendezvous.
//
// `Slots` is the record kept per signal id while threads wait on it; `Event` is the
// hub whose `_slot_map` holds the live slots.  The hub's operations read in the
// order they are defined: validate, find or create the slot, register, wait,
// count out, retire.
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
#include "rendezvous.hpp"

#include "attributes.hpp"
#include "calls.hpp"
#include "function.hpp"
#include "handle.hpp"
#include "shared.hpp"

namespace event {
namespace {

// The attributes read and written on every operation.
HotAttribute slot_map_attr(&names.slot_map);
HotAttribute id_attr(&names.id_attr);
HotAttribute cond_attr(&names.cond);
HotAttribute num_attr(&names.num);
HotAttribute timeout_attr(&names.timeout_attr);
HotAttribute data_attr(&names.data);

// ---------------------------------------------------------------------------
// Timeout validation.

enum class NoneTest { kEquality, kIdentity };

// The first half of validation: an int or float (subclasses and bool included)
// for which `timeout >= 0` is true. Returns 1, 0, or -1 with an exception set.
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

// A timeout is valid when it is a non-negative number, or else when it passes the
// None test: `timeout == None` for waits, `timeout is None` for resets.
// Returns 1, 0, or -1 with an exception set.
int is_valid_timeout(PyObject* timeout, NoneTest none_test) {
    int valid = is_non_negative_number(timeout);
    if (valid != 0) return valid;
    if (none_test == NoneTest::kIdentity) return timeout == Py_None;
    return PyObject_RichCompareBool(timeout, Py_None, Py_EQ);
}

// ---------------------------------------------------------------------------
// The map. The hub's own map is the dict its __init__ made; exact dicts take
// direct calls with the behaviour of the mapping protocol, anything else gets the
// protocol itself.  The helpers that take the hub read its `_slot_map` themselves.

// Finds the slot stored for `id`: the containment test and the fetch act as one
// step, so an entry that vanishes in between reads as absent.  Returns 0 with
// `slot` set or empty, or -1 with an exception set.
int find_slot(PyObject* map, PyObject* id, Ref& slot) {
    if (PyDict_CheckExact(map)) {
#if PY_VERSION_HEX >= 0x030D0000
        PyObject* found = nullptr;
        const int present = PyDict_GetItemRef(map, id, &found);
        slot = Ref::steal(found);
        return present < 0 ? -1 : 0;
#elif PY_VERSION_HEX >= 0x030C0000
        // A miss would otherwise ask the thread state (a thread-local read from
        // 3.12 on) whether the lookup failed: the lost signal, the hot path,
        // takes the membership test alone, which says so by its result.
        slot.reset();
        const int present = PyDict_Contains(map, id);
        if (present <= 0) return present;
        slot = Ref::borrow(PyDict_GetItemWithError(map, id));
        return (!slot && PyErr_Occurred()) ? -1 : 0;
#else
        slot = Ref::borrow(PyDict_GetItemWithError(map, id));
        return (!slot && PyErr_Occurred()) ? -1 : 0;
#endif
    }
    slot.reset();
    int present = PySequence_Contains(map, id);
    if (present <= 0) return present;
    slot = Ref::steal(PyObject_GetItem(map, id));
    if (slot) return 0;
    if (!PyErr_ExceptionMatches(PyExc_KeyError)) return -1;
    PyErr_Clear();
    return 0;
}

// Is `slot` still the map's entry for `id`? Returns 1, 0, or -1 with an exception set.
int is_current(PyObject* map, PyObject* id, PyObject* slot) {
    if (PyDict_CheckExact(map)) {
        // Usually there: one lookup, and no question whether a miss failed.
        PyObject* entry = PyDict_GetItemWithError(map, id);
        if (entry != nullptr) return entry == slot;
        return PyErr_Occurred() ? -1 : 0;
    }
    Ref entry;
    if (find_slot(map, id, entry) < 0) return -1;
    return entry.get() == slot;
}

// Stores `fresh` for `id` in the hub's map unless it already has an entry (another
// thread may have stored one while we made ours), then fetches the map's entry into
// `entry` (empty if a mapping that is not a dict does not keep it).  `by_protocol`
// says whether the map was one whose failure may come after it stored `fresh`.
// Returns 0, or -1 with an exception set.
int publish(PyObject* hub, PyObject* id, PyObject* fresh, Ref& entry, bool& by_protocol) {
    Ref map = slot_map_attr.get(hub);
    if (!map) return -1;
    by_protocol = !PyDict_CheckExact(map.get());
    if (!by_protocol) {
        // Insert-if-absent and fetch in one dictionary operation.
        entry = Ref::borrow(PyDict_SetDefault(map.get(), id, fresh));
        return entry ? 0 : -1;
    }
    if (find_slot(map.get(), id, entry) < 0) return -1;
    if (entry) return 0;
    if (PyObject_SetItem(map.get(), id, fresh) < 0) return -1;
    // The store ran the mapping's own code: the fetch reads the hub's map again.
    map = slot_map_attr.get(hub);
    return map ? find_slot(map.get(), id, entry) : -1;
}

// Deletes the entry for `id` from the hub's map only if it still refers to `slot`,
// never a newer slot that another waiter created.  Returns 0, or -1 with an
// exception set.
int remove_if_current(PyObject* hub, PyObject* id, PyObject* slot) {
    Ref map = slot_map_attr.get(hub);
    if (!map) return -1;
    int current = is_current(map.get(), id, slot);
    if (current <= 0) return current;
    int removed = PyDict_CheckExact(map.get()) ? PyDict_DelItem(map.get(), id)
                                               : PyObject_DelItem(map.get(), id);
    if (removed == 0 || !PyErr_ExceptionMatches(PyExc_KeyError)) return removed;
    PyErr_Clear();  // gone already: retired is what we wanted
    return 0;
}

// How a retirement ended.  kAfterFailure and kFailed leave the first failure's
// exception set.
enum class Retired { kClean, kAfterFailure, kFailed };

// A failed step of counting out or retiring is tried again: the failure may not
// repeat (an interrupt that landed in the id's __hash__ or in the count's own
// arithmetic), and a slot left in the map with nobody waiting would outlive its
// waiters.
constexpr int kCleanupAttempts = 4;

// Runs `step` (0, or -1 with an exception set) until it succeeds, at most
// kCleanupAttempts times; the first failure's exception is kept in `first`.
// Returns 0 once the step succeeded, or -1 (nothing set) when every attempt failed.
template <typename Step>
int until_done(Step step, SavedError& first) {
    for (int attempt = 0; attempt < kCleanupAttempts; ++attempt) {
        if (step() == 0) return 0;
        first.keep_first();
    }
    return -1;
}

// The outcome of a cleanup that kept its first failure in `first` (set again).
Retired outcome(SavedError& first, bool done) {
    if (first.empty()) return Retired::kClean;
    first.restore();
    return done ? Retired::kAfterFailure : Retired::kFailed;
}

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

// Deletes the hub's entry for `id` if it is still `slot`, trying again after a
// failure; a removal that fails every attempt leaves the slot remembered as
// abandoned.  Called holding the slot's condition, with nobody counted in.
bool remove_retrying(PyObject* hub, PyObject* id, PyObject* slot, SavedError& first) {
    if (until_done([&] { return remove_if_current(hub, id, slot); }, first) == 0) return true;
    remember_abandoned(slot);
    return false;
}

// Retires `slot` (see remove_retrying).
Retired retire(PyObject* hub, PyObject* id, PyObject* slot) {
    SavedError first(SavedError::Empty{});
    bool done = remove_retrying(hub, id, slot, first);
    return outcome(first, done);
}

// ---------------------------------------------------------------------------
// The waiter count, changed only while the slot's condition is held.

// `count + 1` or `count - 1`, stored as `slot._num` (the interpreter's in-place
// operators).  Returns the new count, or an empty handle with an exception set.
Ref store_count(PyObject* slot, PyObject* count, bool up) {
    Ref changed = Ref::steal(up ? PyNumber_InPlaceAdd(count, names.one)
                                : PyNumber_InPlaceSubtract(count, names.one));
    if (!changed || num_attr.set(slot, changed.get()) < 0) return Ref();
    return changed;
}

int count_in(PyObject* slot) {
    Ref count = num_attr.get(slot);
    return count && store_count(slot, count.get(), true) ? 0 : -1;
}

// Counts the waiter out; the last one out retires the slot.  Each step is tried
// again after a failure, as retirement is.
Retired count_out(PyObject* hub, PyObject* id, PyObject* slot) {
    SavedError first(SavedError::Empty{});
    auto decrement = [&] {
        Ref count = num_attr.get(slot);
        return count && store_count(slot, count.get(), false) ? 0 : -1;
    };
    // `slot._num == 0` reads the count afresh: what was stored need not be what
    // reads back (a property, a setter that keeps its own value).
    int last = 0;
    auto is_last = [&] {
        Ref count = num_attr.get(slot);
        last = count ? PyObject_RichCompareBool(count.get(), names.zero, Py_EQ) : -1;
        return last < 0 ? -1 : 0;
    };
    bool done = until_done(decrement, first) == 0 && until_done(is_last, first) == 0 &&
                (!last || remove_retrying(hub, id, slot, first));
    return outcome(first, done);
}

// Counts out a waiter that leaves because of the exception now set (an interrupt,
// a timeout the condition rejects), so that its slot does not outlive it.  The
// original exception stays set, or the cleanup's own with the original as its
// context when the cleanup failed for good.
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
// Registration.

enum class Registration {
    kRegistered,  // holding the slot's condition, counted in
    kJoin,        // `slot` is an existing entry to join; nothing held
    kRetry,       // start over; nothing held
    kFailed,      // exception set; the block is held if `block.entered()`
};

// `Slots(id)` with its `_timeout` then set to `timeout`. Empty with an exception
// set on failure.
Ref make_slot(PyObject* slots_class, PyObject* id, PyObject* timeout) {
    Ref fresh = call(slots_class, id);
    if (!fresh || timeout_attr.set(fresh.get(), timeout) < 0) return Ref();
    return fresh;
}

// Makes a slot for `id` and publishes it, holding its condition and counted in
// before any other thread can see it: nobody can join it, signal it or retire it
// before its creator waits, and a creator that fails never leaves a slot that
// someone else already joined.  If another thread published first, our slot is
// dropped unseen and `slot` is theirs to join.
Registration create_slot(PyObject* globals, PyObject* hub, PyObject* id, PyObject* timeout,
                         Ref& slot, WithBlock& block) {
    Ref slots_class = lookup_global(globals, names.Slots);
    if (!slots_class) return Registration::kFailed;
    Ref fresh = make_slot(slots_class.get(), id, timeout);
    if (!fresh) return Registration::kFailed;
    Ref cond = cond_attr.get(fresh.get());
    if (!cond || block.enter(cond.get()) < 0 || count_in(fresh.get()) < 0) {
        return Registration::kFailed;
    }
    // Slots(id) and the steps since ran code: the store and the fetch use the map
    // the hub holds now.
    Ref entry;
    bool by_protocol = false;
    if (publish(hub, id, fresh.get(), entry, by_protocol) < 0) {
        // A mapping that is not a dict may have stored our slot and then failed the
        // fetch that follows: counted in with nobody waiting, it would never retire.
        if (by_protocol) count_out_on_error(hub, id, fresh.get());
        return Registration::kFailed;
    }
    if (entry.get() == fresh.get()) {
        slot = std::move(fresh);
        return Registration::kRegistered;
    }
    if (block.exit_normally() < 0) return Registration::kFailed;
    if (!entry) return Registration::kRetry;  // a mapping that does not keep what it is given
    slot = std::move(entry);
    return Registration::kJoin;
}

// Joins the existing slot `slot`: takes its condition, then (when `check`) makes
// sure that it is still the map's entry and has a waiter, and counts in.
Registration join_slot(PyObject* hub, PyObject* id, PyObject* slot, bool check, WithBlock& block) {
    Ref cond = cond_attr.get(slot);
    if (!cond || block.enter(cond.get()) < 0) return Registration::kFailed;
    // Its last waiter may have retired it between our fetch and our taking its lock;
    // nobody would ever signal a retired slot.  The hub's map is read again: taking
    // the lock ran the condition's code.
    int current = 1;
    if (check) {
        Ref map = slot_map_attr.get(hub);
        current = map ? is_current(map.get(), id, slot) : -1;
    }
    if (current < 0) return Registration::kFailed;
    Ref count = num_attr.get(slot);
    if (!count) return Registration::kFailed;
    if (check) {
        int empty = current ? PyObject_RichCompareBool(count.get(), names.zero, Py_EQ) : 0;
        if (empty < 0) return Registration::kFailed;
        // Left behind by a retirement that kept failing: its stored timeout must not
        // govern our wait.  Retire it, then start over with a slot of our own.
        const bool abandoned = empty && abandoned_index(slot) >= 0;
        if (abandoned) {
            Retired retired = retire(hub, id, slot);
            if (retired != Retired::kFailed) forget_abandoned(slot);
            if (retired != Retired::kClean) return Registration::kFailed;
        }
        if (!current || abandoned) {
            if (block.exit_normally() < 0) return Registration::kFailed;
            return Registration::kRetry;
        }
    }
    return store_count(slot, count.get(), true) ? Registration::kRegistered : Registration::kFailed;
}

// ---------------------------------------------------------------------------
// Waiting.

// `slot._cond.wait(timeout=slot._timeout)`. Returns 1 when notified, 0 when the
// timeout elapsed, or -1 with an exception set.
int wait_on(PyObject* slot) {
    Ref cond = cond_attr.get(slot);
    if (!cond) return -1;
    Ref timeout = timeout_attr.get(slot);
    if (!timeout) return -1;
    Ref woken = call_method_keyword(cond.get(), names.wait, timeout.get(), names.timeout_kwnames);
    return woken ? PyObject_IsTrue(woken.get()) : -1;
}

// Registration starts over only when the map changed between our fetch and our
// holding the slot's condition; a race with other threads settles in one or two
// rounds.  A map that keeps contradicting itself (a mapping that never shows what
// was stored, an id whose hashing rewrites the map) gets one last plain round that
// takes the slot it is given, as the steps read without the check.
constexpr int kRegistrationRounds = 8;

// Finds or makes the slot for `id` in the hub's map as it is now, and registers on
// it, holding its condition.
Registration register_waiter(PyObject* globals, PyObject* hub, PyObject* id, PyObject* timeout,
                             bool last_round, Ref& slot, WithBlock& block) {
    Ref map = slot_map_attr.get(hub);
    if (!map || find_slot(map.get(), id, slot) < 0) return Registration::kFailed;
    map.reset();  // what follows runs code: each later use reads the map again
    if (!slot) {
        Registration made = create_slot(globals, hub, id, timeout, slot, block);
        if (made != Registration::kJoin) return made;
    }
    return join_slot(hub, id, slot.get(), !last_round, block);
}

// The last round's plain `_slot_map[id]`, for a map that never keeps a slot: its
// own answer, or KeyError.  Empty with an exception set on failure.
Ref fetch_slot(PyObject* hub, PyObject* id) {
    Ref map = slot_map_attr.get(hub);
    return map ? Ref::steal(PyObject_GetItem(map.get(), id)) : Ref();
}

// Leaves the held block because of the exception now set.  If __exit__ swallows
// it, the method carries on after the block as a `with` statement would: it
// returns the payload it read, and otherwise fails as reading an unset local does.
PyObject* leave_with_error(WithBlock& block, Ref data) {
    if (block.exit_with_error() < 0) return nullptr;
    if (data) return data.release();
    PyErr_Format(PyExc_UnboundLocalError, "local variable '%s' referenced before assignment",
                 "data");
    return nullptr;
}

// ---------------------------------------------------------------------------
// The methods.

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

// `slot._data = data; slot._cond.notify_all()`. Returns 0, or -1 with an exception set.
int deliver(PyObject* slot, PyObject* data) {
    if (data_attr.set(slot, data) < 0) return -1;
    Ref cond = cond_attr.get(slot);
    if (!cond) return -1;
    return call_method(cond.get(), names.notify_all) ? 0 : -1;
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
// The classes.

// clang-format off
const char kSlotsDoc[] =
    "Waiter slot of one signal id, alive while threads wait on it.\n\n"
    "Holds the condition the waiters block on (_cond), their number (_num),\n"
    "the timeout every wait on the slot uses (_timeout) and the payload of\n"
    "the last signal (_data).";

constexpr FunctionSpec kSlotsMethods[] = {
    {"__init__", "Slots.__init__",
     "Initialise a slot for id with a fresh condition, no waiters and no\n"
     "payload; timeout (seconds, or None) is stored as it is.",
     {"self", "id", "timeout"}, 3, 2, slots_init},
};

const char kEventDoc[] =
    "A signal hub: threads wait on ids, other threads signal them.\n\n"
    "Signals are not queued: a signal for an id nobody waits on is lost.";

constexpr FunctionSpec kEventMethods[] = {
    {"__init__", "Event.__init__",
     "Initialise a hub with no waiters.",
     {"self"}, 1, 1, event_init},
    {"wait_for_signal", "Event.wait_for_signal",
     "Block until create_signal(id, data) is called for id; return data.\n\n"
     "Returns None when the wait times out (or the payload is None).\n"
     "timeout, in seconds or None for no limit, applies only if no thread\n"
     "waits on id yet: otherwise the live slot's stored timeout governs.\n"
     "An invalid timeout prints \"set timeout error\" and returns None.",
     {"self", "id", "timeout"}, 3, 2, wait_for_signal},
    {"create_signal", "Event.create_signal",
     "Wake every thread now waiting on id; each returns data.\n\n"
     "A signal for an id nobody waits on is lost. Returns None.",
     {"self", "id", "data"}, 3, 3, create_signal},
    {"reset_timeout", "Event.reset_timeout",
     "Change the stored timeout of the live slot for id.\n\n"
     "Only waits that start afterwards use it, not threads already\n"
     "waiting. Ignored when nobody waits on id or the timeout is invalid.\n"
     "Returns None.",
     {"self", "id", "timeout"}, 3, 3, reset_timeout},
};
// clang-format on
static_assert(specs_fit(kSlotsMethods) && specs_fit(kEventMethods),
              "a method the binder cannot bind");

// type(name, (), namespace) with `methods` in the namespace.
Ref make_class(const char* name, const char* doc, const FunctionSpec* methods, size_t count,
               PyObject* globals) {
    Ref class_name = Ref::steal(PyUnicode_InternFromString(name));
    Ref class_doc = Ref::steal(PyUnicode_FromString(doc));
    Ref ns = Ref::steal(PyDict_New());
    if (!class_name || !class_doc || !ns) return Ref();
    if (PyDict_SetItem(ns.get(), names.dunder_module, names.full_name) < 0 ||
        PyDict_SetItem(ns.get(), names.dunder_qualname, class_name.get()) < 0 ||
        PyDict_SetItemString(ns.get(), "__doc__", class_doc.get()) < 0) {
        return Ref();
    }
    for (size_t i = 0; i < count; ++i) {
        Ref function = make_function(methods[i], globals);
        if (!function) return Ref();
        if (PyDict_SetItemString(ns.get(), methods[i].name, function.get()) < 0) return Ref();
    }
    return call(reinterpret_cast<PyObject*>(&PyType_Type), class_name.get(), names.empty_tuple,
                ns.get());
}

}  // namespace

Ref make_slots_class(PyObject* globals) {
    return make_class("Slots", kSlotsDoc, kSlotsMethods,
                      sizeof kSlotsMethods / sizeof kSlotsMethods[0], globals);
}

Ref make_event_class(PyObject* globals) {
    return make_class("Event", kEventDoc, kEventMethods,
                      sizeof kEventMethods / sizeof kEventMethods[0], globals);
}

}  // namespace event
