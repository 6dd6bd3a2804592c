// The hub's own lock (hub_lock.hpp) and the table that gives each hub its own.
#include "hub_lock.hpp"

#include <pythread.h>

#include <new>

#include "compat.hpp"

namespace event {

// One hub's lock: re-entrant for the thread that holds it.  Every field changes
// only while the interpreter lock is held, so taking a free lock is a store, and
// the PyThread lock `wake` serves only to block a thread that found it held: a
// waiter counts itself in `waiters`, and the thread that frees the lock posts
// `wake` (left unlocked) when someone waits and it is not posted yet.
struct LockRecord {
    PyThread_type_lock wake = nullptr;  // locked while nobody is being woken
    unsigned long owner = 0;            // the holding thread, or 0
    int depth = 0;
    int waiters = 0;
    bool posted = false;
};

namespace {

// How long a step waits for a lock that another thread holds, in slices after each
// of which a signal handler may run.
constexpr PY_TIMEOUT_T kSliceMicroseconds = static_cast<PY_TIMEOUT_T>(20) * 1000;
constexpr int kPatienceSlices = 250;  // kPatience: five seconds

const char kCapsuleName[] = "tavrik.pypack.system.event.hub_lock";

void free_record(PyObject* capsule) {
    auto* record = static_cast<LockRecord*>(PyCapsule_GetPointer(capsule, kCapsuleName));
    if (record == nullptr) {
        PyErr_Clear();
        return;
    }
    PyThread_free_lock(record->wake);
    PyMem_Free(record);
}

// A new lock in a capsule that frees it. Empty with an exception set on failure.
// The record is plain data in the interpreter's memory: the module links no C++
// runtime.
Ref new_record() {
    void* memory = PyMem_Malloc(sizeof(LockRecord));
    if (memory == nullptr) {
        PyErr_NoMemory();
        return Ref();
    }
    auto* record = new (memory) LockRecord();  // placement: no allocation of its own
    record->wake = PyThread_allocate_lock();
    if (record->wake == nullptr || !PyThread_acquire_lock(record->wake, NOWAIT_LOCK)) {
        if (record->wake != nullptr) PyThread_free_lock(record->wake);
        PyMem_Free(record);
        PyErr_NoMemory();
        return Ref();
    }
    Ref capsule = Ref::steal(PyCapsule_New(record, kCapsuleName, free_record));
    if (!capsule) {
        PyThread_release_lock(record->wake);
        PyThread_free_lock(record->wake);
        PyMem_Free(record);
    }
    return capsule;
}

LockRecord* record_in(PyObject* capsule) {
    return static_cast<LockRecord*>(PyCapsule_GetPointer(capsule, kCapsuleName));
}

// hub address (int) -> (weak reference to the hub, capsule of its lock)
PyObject* table = nullptr;
// The hub asked for last, its capsule and the record in it.  The hub is named by
// its address alone: the callback of its table entry's weak reference forgets it
// here while the hub is being freed, before anything else can get that address.
PyObject* last_hub = nullptr;
KeptRef last_keeper;
LockRecord* last_record = nullptr;
// The lock of every hub that cannot be referenced weakly.
KeptRef shared_keeper;

// Does the weak reference `ref` still lead to `hub`?
bool leads_to(PyObject* ref, PyObject* hub) {
    PyObject* referent = nullptr;
    const int alive = PyWeakref_GetRef(ref, &referent);
    Ref held = Ref::steal(referent);
    if (alive < 0) PyErr_Clear();
    return alive > 0 && referent == hub;
}

// The weak reference's callback, bound to the hub's key: drops the entry once its
// hub is gone, unless a newer hub at the same address has replaced it.
PyObject* forget_entry(PyObject* key, PyObject* ref) {
    if (last_hub != nullptr && last_hub == PyLong_AsVoidPtr(key)) {
        last_hub = nullptr;
        last_record = nullptr;
        Ref kept = last_keeper.replace(nullptr);
    }
    if (PyErr_Occurred()) return nullptr;
    PyObject* entry = PyDict_GetItemWithError(table, key);  // int keys: no code runs
    if (entry == nullptr) {
        if (PyErr_Occurred()) return nullptr;
        Py_RETURN_NONE;
    }
    if (PyTuple_GET_ITEM(entry, 0) == ref && PyDict_DelItem(table, key) < 0) return nullptr;
    Py_RETURN_NONE;
}

PyMethodDef forget_entry_def = {"forget_hub_lock", forget_entry, METH_O, nullptr};

// Remembers `hub`, whose table entry holds `keeper`, as the hub asked for last.
void remember_last(PyObject* hub, PyObject* keeper) {
    Ref old_keeper = last_keeper.replace(keeper);  // released last: releasing may run code
    last_hub = hub;
    last_record = record_in(keeper);
}

// The shared lock of the hubs that cannot be referenced weakly.
Ref shared_lock() {
    if (shared_keeper.get() == nullptr) {
        Ref made = new_record();
        if (!made) return Ref();
        Ref none = shared_keeper.replace(made.get());
    }
    return Ref::borrow(shared_keeper.get());
}

// The capsule of `hub`'s lock, from the table or made on first use (the caller
// has looked at the last hub asked for). Empty with an exception set.
Ref lock_of(PyObject* hub) {
    if (table == nullptr && (table = PyDict_New()) == nullptr) return Ref();
    Ref key = Ref::steal(PyLong_FromVoidPtr(hub));
    if (!key) return Ref();
    PyObject* entry = PyDict_GetItemWithError(table, key.get());
    if (entry != nullptr && leads_to(PyTuple_GET_ITEM(entry, 0), hub)) {
        Ref keeper = Ref::borrow(PyTuple_GET_ITEM(entry, 1));
        remember_last(hub, keeper.get());
        return keeper;
    }
    if (entry == nullptr && PyErr_Occurred()) return Ref();
    // A new hub, or a new one at the address of one whose entry outlived it.
    Ref forget = Ref::steal(PyCFunction_New(&forget_entry_def, key.get()));
    if (!forget) return Ref();
    Ref ref = Ref::steal(PyWeakref_NewRef(hub, forget.get()));
    if (!ref) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) return Ref();
        PyErr_Clear();  // cannot be referenced weakly
        return shared_lock();
    }
    Ref keeper = new_record();
    if (!keeper) return Ref();
    Ref fresh = Ref::steal(PyTuple_Pack(2, ref.get(), keeper.get()));
    if (!fresh || PyDict_SetItem(table, key.get(), fresh.get()) < 0) return Ref();
    remember_last(hub, keeper.get());
    return keeper;
}

// Waits until the record's lock is free and takes it for `me`, with the
// interpreter lock released while blocked.  Returns 1 once taken, 0 when
// kPatience ran out, or -1 with a signal handler's exception set.
int wait_for(LockRecord* record, unsigned long me) {
    ++record->waiters;
    int taken = 0;
    for (int slice = 0; slice < kPatienceSlices; ++slice) {
        PyLockStatus woken;
        Py_BEGIN_ALLOW_THREADS
        woken = PyThread_acquire_lock_timed(record->wake, kSliceMicroseconds, 1);
        Py_END_ALLOW_THREADS
        if (woken == PY_LOCK_ACQUIRED) record->posted = false;  // the post is ours
        if (record->owner == 0) {
            record->owner = me;
            taken = 1;
            break;
        }
        if (PyErr_CheckSignals() < 0) {
            taken = -1;
            break;
        }
    }
    --record->waiters;
    return taken;
}

}  // namespace

int HubLock::take(PyObject* hub) {
    Ref keeper;
    LockRecord* record = nullptr;
    if (hub == last_hub) {
        keeper = Ref::borrow(last_keeper.get());
        record = last_record;
    } else {
        keeper = lock_of(hub);
        if (!keeper) return -1;
        record = record_in(keeper.get());
    }
    if (record == nullptr) return -1;
    const unsigned long me = PyThread_get_thread_ident();
    if (record->owner == 0) {
        record->owner = me;
    } else if (record->owner != me) {
        const int taken = wait_for(record, me);
        if (taken <= 0) return taken;  // ran out of patience: go on without it
    }
    ++record->depth;
    record_ = record;
    keeper_ = std::move(keeper);
    return 0;
}

void HubLock::release() {
    if (record_ == nullptr) return;
    if (--record_->depth == 0) {
        record_->owner = 0;
        if (record_->waiters > 0 && !record_->posted) {
            record_->posted = true;
            PyThread_release_lock(record_->wake);
        }
    }
    record_ = nullptr;
    keeper_.reset();
}

}  // namespace event
