// The hub's own lock over the changes to its map: publishing a new slot and
// removing a retired one.
//
// One dict operation is not atomic once comparing a key runs Python code: an
// insertion held in an id's __eq__ while another thread inserts an equal id can
// file a second entry for it, and the waiters of one of the two slots would never
// be signalled.  So every insertion and removal that a hub makes holds that hub's
// lock.  Lookups need none: a lookup that another thread's change overtakes reads
// as if it ran before that change, and a waiter checks under its slot's condition
// that the slot it found is still the map's.
//
// A free lock is taken at once; a held one is waited for with the interpreter lock
// released.  It is held only across the map's own step, never across a wait.  The
// thread that holds it may take it again (an id's __eq__ that calls back into the
// same hub).  It waits at most kPatience (five seconds): a step that found the lock held longer
// than that by another thread runs without it, as a plain dict operation would,
// so that code that makes the holder wait for this thread cannot deadlock them.
//
// Each hub's lock lives as long as the hub, in a table of the module's keyed by the
// hub's address and checked by a weak reference to it; a hub that cannot be
// referenced weakly shares one lock with every other such hub.
#pragma once

#include <Python.h>

#include "handle.hpp"

namespace event {

struct LockRecord;

class HubLock {
public:
    HubLock() = default;
    HubLock(const HubLock&) = delete;
    HubLock& operator=(const HubLock&) = delete;
    ~HubLock() { release(); }

    // Takes the lock of `hub`, waiting at most kPatience.  Returns 0, holding it or
    // not (after the wait ran out), or -1 with an exception set (a signal handler's,
    // or a failure to make the lock).
    int take(PyObject* hub);

private:
    void release();

    LockRecord* record_ = nullptr;
    Ref keeper_;  // keeps the record alive while it is held, whatever the hub does
};

}  // namespace event
