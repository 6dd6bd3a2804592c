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

namespace event {

class HotAttribute {
public:
    constexpr explicit HotAttribute(PyObject* const* name) noexcept : name_(name) {}
    // Returns a new reference, or NULL with an exception set.
    PyObject* get(PyObject* obj);
    // Returns 0, or -1 with an exception set.
    int set(PyObject* obj, PyObject* value);

    // The direct halves of get and set. Each returns 1 when the instance's storage
    // decided (`value` holds a new reference for a read), 0 when it does not decide
    // and the object protocol must, or -1 with an exception set.
    int read_storage(PyObject* obj, PyObject** value);
    int write_storage(PyObject* obj, PyObject* value);

private:
    // Does the type, with every base, define no attribute of this name?
    bool type_lacks_name(PyTypeObject* type);
    // Where the instance keeps this attribute's value outside any dict, or NULL.
    PyObject** value_entry(PyObject* obj, PyTypeObject* type, bool for_write);

    PyObject* const* name_;
    PyTypeObject* lacking_type_ = nullptr;  // a type known not to define the name
    unsigned int lacking_version_ = 0;      // ... as of this version tag
    const void* keys_ = nullptr;            // that type's shared instance keys
    Py_ssize_t index_ = -1;                 // ... and the name's place in them, or -1
};

// Is the type's version tag one that will change when the type or a base is
// modified?  A check of the type remembered with such a tag holds while it stays.
bool version_tag_valid(PyTypeObject* type);

// Compares the direct reads and writes with the object protocol on a probe
// instance of a plain class; if they disagree, every later access takes the object
// protocol.  Run once at import, after the interned names exist.  Returns 0, or -1
// with an exception set (making the probe failed).
int verify_attribute_storage();

}  // namespace event
