// A hub's live slots: the attributes of the hub and of its slots that every
// operation reads and writes, and the hub's map from a signal id to its slot.
#pragma once

#include <Python.h>

#include "attributes.hpp"
#include "handle.hpp"

namespace event {

// The hub's `_slot_map`, and a slot's `_id`, `_cond`, `_num`, `_timeout`, `_data`.
extern HotAttribute slot_map_attr;
extern HotAttribute id_attr;
extern HotAttribute cond_attr;
extern HotAttribute num_attr;
extern HotAttribute timeout_attr;
extern HotAttribute data_attr;

// The map. The hub's own map is the dict its __init__ made; exact dicts take
// direct calls with the behaviour of the mapping protocol, anything else gets the
// protocol itself.  The helpers that take the hub read its `_slot_map` themselves.

// Finds the slot stored for `id`: the containment test and the fetch act as one
// step, so an entry that vanishes in between reads as absent.  Returns 0 with
// `slot` set or empty, or -1 with an exception set.
int find_slot(PyObject* map, PyObject* id, Ref& slot);

// Is `slot` still the map's entry for `id`? Returns 1, 0, or -1 with an exception set.
int is_current(PyObject* map, PyObject* id, PyObject* slot);

// Stores `fresh` for `id` in the hub's map unless it already has an entry (another
// thread may have stored one while we made ours), then fetches the map's entry into
// `entry` (empty if a mapping that is not a dict does not keep it).  `by_protocol`
// says whether the map was one whose failure may come after it stored `fresh`.
// Returns 0, or -1 with an exception set.
int publish(PyObject* hub, PyObject* id, PyObject* fresh, Ref& entry, bool& by_protocol);

// Deletes the entry for `id` from the hub's map only if it still refers to `slot`,
// never a newer slot that another waiter created.  Returns 0, or -1 with an
// exception set.
int remove_if_current(PyObject* hub, PyObject* id, PyObject* slot);

}  // namespace event
