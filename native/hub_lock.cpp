// The hub's own lock (hub_lock.hpp) and the table that gives each hub its own.
#include "hub_lock.hpp"

#include <pythread.h>

#include <atomic>
#include <new>

#include "compat.hpp"

namespace event {

// One hub's lock: re-entrant for the thread that holds it.  The owner and depth
// change only while the interpreter lock is held (the owner is atomic so that a
// free-threaded build reads it soundly too).
struct LockRecord {
    PyThread_type_lock lock = nullptr;
    std::atomic<unsigned long> owner{0};
    int depth = 0;
};

namespace {

// How long a step waits for a lock that another thread holds, in slices after each
// of which a signal handler may run.
constexpr PY_TIMEOUT_T kSliceMicroseconds = 20 * 1000;
constexpr int kPatienceSlices = 250;  // kPatience: five seconds

const char kCapsuleName[] = "tavrik.pypack.system.event.hub_lock";

void free_record(PyObject* capsule) {
    auto* record = static_cast<LockRecord*>(PyCapsule_GetPointer(capsule, kCapsuleName));
    if (record == nullptr) {
        PyErr_Clear();
        return;
    }
    PyThread_free_lock(record->lock);
    delete record;
}

// A new lock in a capsule that frees it. Empty with an exception set on failure.
Ref new_record() {
    auto* record = new (std::nothrow) LockRecord();
    if (record == nullptr) {
        PyErr_NoMemory();
        return Ref();
    }
    record->lock = PyThread_allocate_lock();
    if (record->lock == nullptr) {
        delete record;
        PyErr_NoMemory();
        return Ref();
    }
    Ref capsule = Ref::steal(PyCapsule_New(record, kCapsuleName, free_record));
    if (!capsule) {
        PyThread_free_lock(record->lock);
        delete record;
    }
    return capsule;
}

LockRecord* record_in(PyObject* capsule) {
    return static_cast<LockRecord*>(PyCapsule_GetPointer(capsule, kCapsuleName));
}

// hub address (int) -> (weak reference to the hub, capsule of its lock)
PyObject* table = nullptr;
// The hub asked for last, by a weak reference, and its capsule.
KeptRef last_hub;
KeptRef last_keeper;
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
    PyObject* entry = PyDict_GetItemWithError(table, key);  // int keys: no code runs
    if (entry == nullptr) {
        if (PyErr_Occurred()) return nullptr;
        Py_RETURN_NONE;
    }
    if (PyTuple_GET_ITEM(entry, 0) == ref && PyDict_DelItem(table, key) < 0) return nullptr;
    Py_RETURN_NONE;
}

PyMethodDef forget_entry_def = {"forget_hub_lock", forget_entry, METH_O, nullptr};

// Remembers `ref` and `keeper` as the hub asked for last.
void remember_last(PyObject* ref, PyObject* keeper) {
    Ref old_hub = last_hub.replace(ref);  // released last: releasing may run code
    Ref old_keeper = last_keeper.replace(keeper);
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

// The capsule of `hub`'s lock, made on first use. Empty with an exception set.
Ref lock_of(PyObject* hub) {
    if (last_hub.get() != nullptr && leads_to(last_hub.get(), hub)) {
        return Ref::borrow(last_keeper.get());
    }
    if (table == nullptr && (table = PyDict_New()) == nullptr) return Ref();
    Ref key = Ref::steal(PyLong_FromVoidPtr(hub));
    if (!key) return Ref();
    PyObject* entry = PyDict_GetItemWithError(table, key.get());
    if (entry != nullptr && leads_to(PyTuple_GET_ITEM(entry, 0), hub)) {
        Ref keeper = Ref::borrow(PyTuple_GET_ITEM(entry, 1));
        remember_last(PyTuple_GET_ITEM(entry, 0), keeper.get());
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
    remember_last(ref.get(), keeper.get());
    return keeper;
}

// Waits for `lock` with the interpreter lock released.  Returns 1 once taken, 0
// when kPatience ran out, or -1 with a signal handler's exception set.
int wait_for(PyThread_type_lock lock) {
    for (int slice = 0; slice < kPatienceSlices; ++slice) {
        PyLockStatus got;
        Py_BEGIN_ALLOW_THREADS
        got = PyThread_acquire_lock_timed(lock, kSliceMicroseconds, 1);
        Py_END_ALLOW_THREADS
        if (got == PY_LOCK_ACQUIRED) return 1;
        if (PyErr_CheckSignals() < 0) return -1;
    }
    return 0;
}

}  // namespace

int HubLock::take(PyObject* hub) {
    Ref keeper = lock_of(hub);
    if (!keeper) return -1;
    LockRecord* record = record_in(keeper.get());
    if (record == nullptr) return -1;
    const unsigned long me = PyThread_get_thread_ident();
    if (record->owner.load(std::memory_order_relaxed) != me) {
        if (!PyThread_acquire_lock(record->lock, NOWAIT_LOCK)) {
            const int taken = wait_for(record->lock);
            if (taken <= 0) return taken;  // ran out of patience: go on without it
        }
        record->owner.store(me, std::memory_order_relaxed);
    }
    ++record->depth;
    record_ = record;
    keeper_ = std::move(keeper);
    return 0;
}

void HubLock::release() {
    if (record_ == nullptr) return;
    if (--record_->depth == 0) {
        record_->owner.store(0, std::memory_order_relaxed);
        PyThread_release_lock(record_->lock);
    }
    record_ = nullptr;
    keeper_.reset();
}

}  // namespace event
