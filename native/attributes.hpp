// Attribute access for the attributes the hub reads and writes on every operation.
#pragma once

#include <Python.h>

#include "handle.hpp"

namespace event {

// An attribute the hub reads and writes on every operation (`_slot_map`, `_cond`,
// `_num`, ...), with the behaviour of PyObject_GetAttr and PyObject_SetAttr.
// Where the instance dict alone decides the outcome (an instance with the generic
// attribute protocol whose type and bases define no attribute of that name, so no
// property or other descriptor of a subclass is involved) the dict is read or
// updated directly; the type check is remembered while the type's version tag,
// which changes whenever the type or a base is modified, stays the same.
class HotAttribute {
public:
    constexpr explicit HotAttribute(PyObject* const* name) noexcept : name_(name) {}
    // Empty with an exception set on failure.
    Ref get(PyObject* obj);
    // Returns 0, or -1 with an exception set.
    int set(PyObject* obj, PyObject* value);

private:
    // The instance dict of `obj` if it alone decides this attribute, else NULL.
    PyObject* deciding_dict(PyObject* obj, bool for_write);

    PyObject* const* name_;
    PyTypeObject* lacking_type_ = nullptr;  // a type known not to define the name
    unsigned int lacking_version_ = 0;      // ... as of this version tag
};

}  // namespace event
