// Registration (registration.hpp): find the slot or create and publish one, take
// its condition, check that it is still the map's, count in.
#include "registration.hpp"

#include "departure.hpp"
#include "shared.hpp"
#include "slot.hpp"
#include "slot_map.hpp"

namespace event {
namespace {

RememberedName slots_class_name(&names.Slots);

// `Slots(id)` with its `_timeout` then set to `timeout`. Empty with an exception
// set on failure.
Ref make_slot(PyObject* slots_class, PyObject* id, PyObject* timeout) {
    Ref fresh = call_class(slots_class, id);
    if (!fresh || timeout_attr.set(fresh.get(), timeout) < 0) return Ref();
    return fresh;
}

// Makes a slot for `id` and publishes it, holding its condition and counted in
// before any other thread can see it: nobody can join it, signal it or retire it
// before its creator waits, and a creator that fails never leaves a slot that
// someone else already joined.  If another thread published first, our slot is
// dropped unseen and `slot` is theirs to join (kRetry with `slot` set).
Registration create_slot(PyObject* globals, PyObject* hub, PyObject* id, PyObject* timeout,
                         Ref& slot, WithBlock& block) {
    Ref slots_class = lookup_global(globals, slots_class_name);
    if (!slots_class) return Registration::kFailed;
    Ref fresh = make_slot(slots_class.get(), id, timeout);
    if (!fresh) return Registration::kFailed;
    Ref cond = cond_attr.get(fresh.get());
    if (!cond || block.enter(cond.get()) < 0 || change_count(fresh.get(), true) != Counted::kDone) {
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
    slot = std::move(entry);  // empty: a mapping that does not keep what it is given
    return Registration::kRetry;
}

// Joins the existing slot `slot`: takes its condition, makes sure that it is still
// the map's entry and has a waiter, and counts in.
Registration join_slot(PyObject* hub, PyObject* id, PyObject* slot, WithBlock& block) {
    Ref cond = cond_attr.get(slot);
    if (!cond || block.enter(cond.get()) < 0) return Registration::kFailed;
    // Its last waiter may have retired it between our fetch and our taking its lock;
    // nobody would ever signal a retired slot.  The hub's map is read again: taking
    // the lock ran the condition's code.
    const int current = is_current(hub, id, slot);
    if (current < 0) return Registration::kFailed;
    Ref count = num_attr.get(slot);
    if (!count) return Registration::kFailed;
    int empty = current ? PyObject_RichCompareBool(count.get(), names.zero, Py_EQ) : 0;
    if (empty < 0) return Registration::kFailed;
    // Left behind by a retirement that kept failing: its stored timeout must not
    // govern our wait.  Retire it, then start over with a slot of our own.
    const int abandoned = empty ? retire_if_abandoned(hub, id, slot) : 0;
    if (abandoned < 0) return Registration::kFailed;
    if (!current || abandoned) {
        if (block.exit_normally() < 0) return Registration::kFailed;
        return Registration::kRetry;
    }
    switch (step_count(slot, count.get(), true)) {
        case Counted::kDone:
            return Registration::kRegistered;
        case Counted::kDoneAfterFailure:
            // Counted in, and leaving by the failure: counted out again.
            count_out_on_error(hub, id, slot);
            return Registration::kFailed;
        case Counted::kFailed:
            break;
    }
    return Registration::kFailed;
}

}  // namespace

Registration register_waiter(PyObject* globals, PyObject* hub, PyObject* id, PyObject* timeout,
                             Ref& slot, WithBlock& block) {
    if (find_slot(hub, id, slot) < 0) return Registration::kFailed;
    if (!slot) {
        Registration made = create_slot(globals, hub, id, timeout, slot, block);
        if (made != Registration::kRetry || !slot) return made;
    }
    return join_slot(hub, id, slot.get(), block);
}

}  // namespace event
