// Registration (registration.hpp): find the slot or create and publish one, take
// its condition, check that it is still the map's, count in.
#include "registration.hpp"

#include "departure.hpp"
#include "shared.hpp"
#include "slot_map.hpp"

namespace event {
namespace {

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

}  // namespace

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
        const int abandoned = empty ? retire_if_abandoned(hub, id, slot) : 0;
        if (abandoned < 0) return Registration::kFailed;
        if (!current || abandoned) {
            if (block.exit_normally() < 0) return Registration::kFailed;
            return Registration::kRetry;
        }
    }
    return store_count(slot, count.get(), true) ? Registration::kRegistered : Registration::kFailed;
}

Ref fetch_slot(PyObject* hub, PyObject* id) {
    Ref map = slot_map_attr.get(hub);
    return map ? Ref::steal(PyObject_GetItem(map.get(), id)) : Ref();
}

}  // namespace event
