// A hub's live slots: the hub's `_slot_map`, from a signal id to its slot.
#pragma once

#include <Python.h>

#include "attributes.hpp"
#include "handle.hpp"

namespace event {

// The hub's `_slot_map`.
extern HotAttribute slot_map_attr;

// The map.  Each helper takes the hub and reads its `_slot_map` as it runs: code
// that ran since an earlier read may have bound the hub to another map.  The
// hub's own map is the dict its __init__ made; exact dicts take direct calls with
// the behaviour of the mapping protocol, anything else gets the protocol itself.
// Insertions and removals hold the hub's lock (hub_lock.hpp).

// Finds the slot stored for `id`: the containment test and the fetch act as one
// step, so an entry that vanishes in between reads as absent.  Returns 0 with
// `slot` set or empty, or -1 with an exception set.
int find_slot(PyObject* hub, PyObject* id, Ref& slot);

// Is `slot` still the map's entry for `id`? Returns 1, 0, or -1 with an exception set.
int is_current(PyObject* hub, PyObject* id, PyObject* slot);

// Stores `fresh` for `id` unless the map already has an entry (another thread may
// have stored one while we made ours), then fetches the map's entry into `entry`
// (empty if a mapping that is not a dict does not keep it).  `by_protocol` says
// whether the map was one whose failure may come after it stored `fresh`.
// Returns 0, or -1 with an exception set.
int publish(PyObject* hub, PyObject* id, PyObject* fresh, Ref& entry, bool& by_protocol);

// Deletes the entry for `id` only if it still refers to `slot`, never a newer slot
// that another waiter created.  Returns 0, or -1 with an exception set.
int remove_if_current(PyObject* hub, PyObject* id, PyObject* slot);

}  // namespace event
