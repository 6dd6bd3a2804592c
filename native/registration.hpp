// Registration: a waiter finds the slot for its id, or creates and publishes one,
// takes the slot's condition and counts itself in.
#pragma once

#include <Python.h>

#include "calls.hpp"
#include "handle.hpp"

namespace event {

enum class Registration {
    kRegistered,  // holding the slot's condition, counted in
    kJoin,        // `slot` is an existing entry to join; nothing held
    kRetry,       // start over; nothing held
    kFailed,      // exception set; the block is held if `block.entered()`
};

// Registration starts over only when the map changed between our fetch and our
// holding the slot's condition; a race with other threads settles in one or two
// rounds.  A map that keeps contradicting itself (a mapping that never shows what
// was stored, an id whose hashing rewrites the map) gets one last plain round that
// takes the slot it is given, as the steps read without the check.
constexpr int kRegistrationRounds = 8;

// Finds or makes the slot for `id` in the hub's map as it is now, and registers on
// it, holding its condition.  Never returns kJoin.
Registration register_waiter(PyObject* globals, PyObject* hub, PyObject* id, PyObject* timeout,
                             bool last_round, Ref& slot, WithBlock& block);

// Joins the existing slot `slot`: takes its condition, then (when `check`) makes
// sure that it is still the map's entry and has a waiter, and counts in.
Registration join_slot(PyObject* hub, PyObject* id, PyObject* slot, bool check, WithBlock& block);

// The last round's plain `_slot_map[id]`, for a map that never keeps a slot: its
// own answer, or KeyError.  Empty with an exception set on failure.
Ref fetch_slot(PyObject* hub, PyObject* id);

}  // namespace event
