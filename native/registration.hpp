// Registration: a waiter finds the slot for its id, or creates and publishes one,
// takes the slot's condition and counts itself in.
#pragma once

#include <Python.h>

#include "calls.hpp"
#include "handle.hpp"

namespace event {

enum class Registration {
    kRegistered,  // holding the slot's condition, counted in
    kRetry,       // start over; nothing held
    kFailed,      // exception set; the block is held if `block.entered()`
};

// Registration starts over only when the slot it found stopped being the map's
// entry before we held its condition; a race with other threads settles in one or
// two rounds.  A map that keeps contradicting itself (a mapping that never shows
// what was stored, an id whose hashing rewrites the map) fails the last round with
// KeyError, as a fetch of a vanished entry does.
constexpr int kRegistrationRounds = 8;

// Finds or makes the slot for `id` in the hub's map as it is now, and registers on
// it, holding its condition.
Registration register_waiter(PyObject* globals, PyObject* hub, PyObject* id, PyObject* timeout,
                             Ref& slot, WithBlock& block);

}  // namespace event
