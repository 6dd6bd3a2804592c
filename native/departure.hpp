// How a waiter leaves its slot: it counts itself out whichever way it leaves, by
// a return or by an exception, and the last one out retires the slot (the policy
// and its reasons are at the top of departure.cpp).
#pragma once

#include <Python.h>

#include "handle.hpp"

namespace event {

// How a retirement ended.  kAfterFailure and kFailed leave the first failure's
// exception set.
enum class Retired { kClean, kAfterFailure, kFailed };

// Counts the waiter out (slot.hpp says when that is tried again); the last one
// out retires the slot, trying the removal again after a failure.
Retired count_out(PyObject* hub, PyObject* id, PyObject* slot);

// Counts out a waiter that leaves because of the exception now set (an interrupt,
// a timeout the condition rejects), so that its slot does not outlive it.  The
// original exception stays set, or the cleanup's own with the original as its
// context when the cleanup failed for good.
void count_out_on_error(PyObject* hub, PyObject* id, PyObject* slot);

// For a waiter about to join `slot`, found current with nobody counted in: if the
// slot was left behind by a retirement that kept failing, retires it now, so that
// its stored timeout does not govern a wait nobody else shares.  Called holding
// the slot's condition.  Returns 1 when it was such a slot and is now retired, 0
// when it is not one, or -1 with an exception set.
int retire_if_abandoned(PyObject* hub, PyObject* id, PyObject* slot);

}  // namespace event
