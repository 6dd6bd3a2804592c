// Attribute access for the attributes the hub reads and writes on every operation
// (`_slot_map`, `_cond`, `_num`, `_timeout`, `_data`).
//
// The behaviour is that of PyObject_GetAttr and PyObject_SetAttr.  Where the
// instance's own storage alone decides the outcome, it is read or updated directly:
// the instance has the generic attribute protocol, and its exact type and bases
// define no attribute of that name (so no property or other descriptor of a
// subclass is involved), as of the type's version tag, which changes whenever the
// type or a base is modified.  Anything else goes through the object protocol, so
// the interpreter raises its own errors.
//
// Building with EVENT_GENERIC_ATTRIBUTES defined compiles the object protocol only.
#pragma once

#include <Python.h>

#include "handle.hpp"

namespace event {

// Is the type's version tag one that will change when the type or a base is
// modified?  A check of the type remembered with such a tag holds while it stays.
inline bool version_tag_valid(PyTypeObject* type) {
    // Before 3.10 PyType_Modified clears the flag but leaves the number; 3.13 no
    // longer sets the flag and zeroes the number instead.
#if PY_VERSION_HEX >= 0x030D0000
    return type->tp_version_tag != 0;
#else
    return PyType_HasFeature(type, Py_TPFLAGS_VALID_VERSION_TAG);
#endif
}

class HotAttribute {
public:
    constexpr explicit HotAttribute(PyObject* const* name) noexcept : name_(name) {}
    // Empty with an exception set on failure.
    Ref get(PyObject* obj);
    // Returns 0, or -1 with an exception set.
    int set(PyObject* obj, PyObject* value);

    // The direct halves of get and set. Each returns 1 when the instance's storage
    // decided (`value` holds a new reference for a read), 0 when it does not decide
    // and the object protocol must, or -1 with an exception set.
    int read_storage(PyObject* obj, PyObject** value);
    int write_storage(PyObject* obj, PyObject* value);

private:
    // Is `type` the one remembered, with the same version tag?
    bool knows(PyTypeObject* type) const {
        return type == type_ && type->tp_version_tag == version_ && version_tag_valid(type);
    }
    // Remembers `type` if it and its bases define no attribute of this name.
    // Returns false when the instance's storage cannot decide for this type.
    bool learn(PyTypeObject* type);
    // This attribute's entry in the instance's values array, or NULL when the
    // instance keeps its attributes in a dict (or none).  For a write, NULL also
    // when an entry that is not set yet cannot be added.
    PyObject** value_entry(PyObject* obj, bool for_write);

    PyObject* const* name_;
    PyTypeObject* type_ = nullptr;  // a type known not to define the name
    unsigned int version_ = 0;      // ... as of this version tag
    bool values_ = false;           // its instances may keep a values array
    Py_ssize_t index_ = -1;         // the name's place in that array, or -1
};

// Compares the direct reads and writes with the object protocol on a probe
// instance of a plain class; if they disagree, every later access takes the object
// protocol.  Run once at import, after the interned names exist.  Returns 0, or -1
// with an exception set (making the probe failed).
int verify_attribute_storage();

}  // namespace event
