// Attribute access for the attributes the hub reads and writes on every operation
// (`_slot_map`, `_cond`, `_num`, `_timeout`, `_data`).
//
// The behaviour is that of PyObject_GetAttr and PyObject_SetAttr.  Where the
// instance's own storage alone decides the outcome, it is read or updated directly:
// the instance has the generic attribute protocol, and its exact type and bases
// define no attribute of that name (so no property or other descriptor of a
// subclass is involved).  What was learnt about a type is kept with the type itself
// (so its address cannot pass to another) and with a stamp that changes whenever
// the type or a base is modified.  Anything else goes through the object protocol,
// so the interpreter raises its own errors.
//
// Building with EVENT_GENERIC_ATTRIBUTES defined compiles the object protocol only.
#pragma once

#include <Python.h>

#include <cstdint>

#include "handle.hpp"

namespace event {

// What vouches that a type still answers a lookup as it did when a check ran: two
// stamps of one live type are equal only if neither it nor a base was modified in
// between.
//
// From 3.11 on that is the version tag, which the interpreter never gives out twice
// in a process and takes away whenever the type or a base changes; a type without
// one (its tags used up, or its attribute cache disabled) has no valid stamp.
// Before 3.11 a cache clear restarts the tag counter, so an old tag can come back;
// there the versions of the dicts along the type's MRO stand in: a dict's version
// changes with every change to it, and no two dicts ever share one.
class TypeStamp {
public:
    constexpr TypeStamp() = default;
    static TypeStamp of(PyTypeObject* type);
    bool valid() const;
    bool operator==(const TypeStamp& other) const;
    bool operator!=(const TypeStamp& other) const { return !(*this == other); }

private:
#if PY_VERSION_HEX >= 0x030B0000
    unsigned int tag_ = 0;  // 0: none
#else
    // A longer MRO gets no stamp: its accesses take the object protocol.
    static constexpr Py_ssize_t kMaxDepth = 8;
    Py_ssize_t depth_ = 0;  // 0: none
    uint64_t versions_[kMaxDepth] = {};
#endif
};

// Read on every access: defined here, so that they inline.
#if PY_VERSION_HEX >= 0x030B0000

inline TypeStamp TypeStamp::of(PyTypeObject* type) {
    TypeStamp stamp;
    // 3.11 and 3.12 clear the flag when the type is modified; 3.13 no longer sets
    // the flag and zeroes the number instead.
#if PY_VERSION_HEX < 0x030D0000
    if (!PyType_HasFeature(type, Py_TPFLAGS_VALID_VERSION_TAG)) return stamp;
#endif
    stamp.tag_ = type->tp_version_tag;
    return stamp;
}

inline bool TypeStamp::valid() const {
    return tag_ != 0;
}

inline bool TypeStamp::operator==(const TypeStamp& other) const {
    return tag_ == other.tag_;
}

#else

inline TypeStamp TypeStamp::of(PyTypeObject* type) {
    TypeStamp stamp;
    PyObject* mro = type->tp_mro;
    if (mro == nullptr || !PyTuple_Check(mro)) return stamp;
    const Py_ssize_t depth = PyTuple_GET_SIZE(mro);
    if (depth == 0 || depth > kMaxDepth) return stamp;
    for (Py_ssize_t i = 0; i < depth; ++i) {
        PyObject* base = PyTuple_GET_ITEM(mro, i);
        if (!PyType_Check(base)) return stamp;
        PyObject* dict = reinterpret_cast<PyTypeObject*>(base)->tp_dict;
        if (dict == nullptr || !PyDict_Check(dict)) return stamp;
        stamp.versions_[i] = reinterpret_cast<PyDictObject*>(dict)->ma_version_tag;
    }
    stamp.depth_ = depth;
    return stamp;
}

inline bool TypeStamp::valid() const {
    return depth_ != 0;
}

inline bool TypeStamp::operator==(const TypeStamp& other) const {
    if (depth_ != other.depth_) return false;
    for (Py_ssize_t i = 0; i < depth_; ++i) {
        if (versions_[i] != other.versions_[i]) return false;
    }
    return true;
}

#endif

class HotAttribute {
public:
    constexpr explicit HotAttribute(PyObject* const* name) noexcept : name_(name) {}
    // Empty with an exception set on failure.
    Ref get(PyObject* obj);
    // Returns 0, or -1 with an exception set.
    int set(PyObject* obj, PyObject* value);

    // The direct halves of get and set. Each returns 1 when the instance's storage
    // decided (`value` holds a new reference for a read), 0 when it does not decide
    // and the object protocol must, or -1 with an exception set.  A type this
    // attribute knew before is handed to `dropped`: the caller releases it after
    // the access, since releasing may run any code.
    int read_storage(PyObject* obj, PyObject** value, Ref& dropped);
    int write_storage(PyObject* obj, PyObject* value, Ref& dropped);

    // Forgets the type it knows, which the caller then releases.
    Ref forget();

private:
    // Is `type` the one known, unmodified since?
    bool knows(PyTypeObject* type) const {
        return reinterpret_cast<PyObject*>(type) == type_.get() && stamp_.valid() &&
               stamp_ == TypeStamp::of(type);
    }
    // Learns `type` if it and its bases define no attribute of this name, judged
    // between two equal stamps.  Returns false when the instance's storage cannot
    // decide for this type (and then knows no type).
    bool learn(PyTypeObject* type, Ref& dropped);
    // This attribute's entry in the instance's values array, or NULL when the
    // instance keeps its attributes in a dict (or none).  For a write, NULL also
    // when an entry that is not set yet cannot be added.
    PyObject** value_entry(PyObject* obj, bool for_write);

    PyObject* const* name_;
    KeptRef type_;                // a type known not to define the name
    TypeStamp stamp_;             // ... as of this stamp
    bool values_ = false;         // its instances may keep a values array
    Py_ssize_t index_hint_ = -1;  // the name's place among its shared keys when last found
};

// Turns the direct paths on, after comparing the direct reads and writes with the
// object protocol on probe instances of a plain class; they stay off when the
// running interpreter is not the minor version the module was compiled against, or
// when anything disagrees.  Run once at import, after the interned names exist.
// Returns 0, or -1 with an exception set (making the probe failed).
int verify_attribute_storage();

}  // namespace event
