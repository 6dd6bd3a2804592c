// A hub's live slots (slot_map.hpp): the map from a signal id to its slot.
#include "slot_map.hpp"

#include "hub_lock.hpp"
#include "shared.hpp"

namespace event {

HotAttribute slot_map_attr(&names.slot_map);

namespace {

// find_slot on a map already read.  Inline: a call of its own cost the lost signal
// and the resets a tenth of their own code.
inline int find_in(PyObject* map, PyObject* id, Ref& slot) {
    if (PyDict_CheckExact(map)) {
#if PY_VERSION_HEX >= 0x030D0000
        PyObject* found = nullptr;
        const int present = PyDict_GetItemRef(map, id, &found);
        slot = Ref::steal(found);
        return present < 0 ? -1 : 0;
#elif PY_VERSION_HEX >= 0x030C0000
        // A miss would otherwise ask the thread state (a thread-local read from
        // 3.12 on) whether the lookup failed: the lost signal, the hot path,
        // takes the membership test alone, which says so by its result.
        slot.reset();
        const int present = PyDict_Contains(map, id);
        if (present <= 0) return present;
        slot = Ref::borrow(PyDict_GetItemWithError(map, id));
        return (!slot && PyErr_Occurred()) ? -1 : 0;
#else
        slot = Ref::borrow(PyDict_GetItemWithError(map, id));
        return (!slot && PyErr_Occurred()) ? -1 : 0;
#endif
    }
    slot.reset();
    int present = PySequence_Contains(map, id);
    if (present <= 0) return present;
    slot = Ref::steal(PyObject_GetItem(map, id));
    if (slot) return 0;
    if (!PyErr_ExceptionMatches(PyExc_KeyError)) return -1;
    PyErr_Clear();
    return 0;
}

// is_current on a map already read.
int holds(PyObject* map, PyObject* id, PyObject* slot) {
    if (PyDict_CheckExact(map)) {
        // Usually there: one lookup, and no question whether a miss failed.
        PyObject* entry = PyDict_GetItemWithError(map, id);
        if (entry != nullptr) return entry == slot;
        return PyErr_Occurred() ? -1 : 0;
    }
    Ref entry;
    if (find_in(map, id, entry) < 0) return -1;
    return entry.get() == slot;
}

}  // namespace

int find_slot(PyObject* hub, PyObject* id, Ref& slot) {
    Ref map = slot_map_attr.get(hub);
    return map ? find_in(map.get(), id, slot) : -1;
}

int is_current(PyObject* hub, PyObject* id, PyObject* slot) {
    Ref map = slot_map_attr.get(hub);
    return map ? holds(map.get(), id, slot) : -1;
}

int publish(PyObject* hub, PyObject* id, PyObject* fresh, Ref& entry, bool& by_protocol) {
    HubLock lock;
    if (lock.take(hub) < 0) return -1;
    Ref map = slot_map_attr.get(hub);
    if (!map) return -1;
    by_protocol = !PyDict_CheckExact(map.get());
    if (!by_protocol) {
        // Insert-if-absent and fetch in one dictionary operation.
        entry = Ref::borrow(PyDict_SetDefault(map.get(), id, fresh));
        return entry ? 0 : -1;
    }
    if (find_in(map.get(), id, entry) < 0) return -1;
    if (entry) return 0;
    if (PyObject_SetItem(map.get(), id, fresh) < 0) return -1;
    // The store ran the mapping's own code: the fetch reads the hub's map again.
    return find_slot(hub, id, entry);
}

int remove_if_current(PyObject* hub, PyObject* id, PyObject* slot) {
    HubLock lock;
    if (lock.take(hub) < 0) return -1;
    Ref map = slot_map_attr.get(hub);
    if (!map) return -1;
    int current = holds(map.get(), id, slot);
    if (current <= 0) return current;
    int removed = PyDict_CheckExact(map.get()) ? PyDict_DelItem(map.get(), id)
                                               : PyObject_DelItem(map.get(), id);
    if (removed == 0 || !PyErr_ExceptionMatches(PyExc_KeyError)) return removed;
    PyErr_Clear();  // gone already: retired is what we wanted
    return 0;
}

}  // namespace event
