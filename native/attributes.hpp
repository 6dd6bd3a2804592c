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
// there the MRO tuple and the versions of the dicts of the heap types along it
// stand in: a dict's version changes with every change to it, no two dicts ever
// share one, and the dict of a static type cannot be changed from Python code.
class TypeStamp {
public:
    constexpr TypeStamp() = default;
    // The stamp of `type` now.
    static TypeStamp of(PyTypeObject* type);
    bool valid() const;
    bool operator==(const TypeStamp& other) const;
    bool operator!=(const TypeStamp& other) const { return !(*this == other); }
    // Is `type`, the type this stamp was taken of, unmodified since?  The same as
    // `*this == of(type)`, cheaper; valid only while what `kept()` names lives.
    bool still(PyTypeObject* type) const;
    // What must be kept alive while this stamp is kept (NULL for nothing).
    PyObject* kept() const;

private:
#if PY_VERSION_HEX >= 0x030B0000
    unsigned int tag_ = 0;  // 0: none
#else
    // A longer MRO gets no stamp: its accesses take the object protocol.
    static constexpr Py_ssize_t kMaxDepth = 8;
    PyObject* mro_ = nullptr;  // NULL: none
    Py_ssize_t depth_ = 0;
    PyObject* entries_[kMaxDepth] = {};
    Py_ssize_t heap_types_ = 0;
    PyDictObject* dicts_[kMaxDepth] = {};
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

inline bool TypeStamp::still(PyTypeObject* type) const {
    return tag_ != 0 && *this == of(type);
}

inline PyObject* TypeStamp::kept() const {
    return nullptr;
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
        auto* base_type = reinterpret_cast<PyTypeObject*>(base);
        stamp.entries_[i] = base;
        PyObject* dict = base_type->tp_dict;
        if (dict == nullptr || !PyDict_Check(dict)) return stamp;
        if (!PyType_HasFeature(base_type, Py_TPFLAGS_HEAPTYPE)) continue;
        stamp.dicts_[stamp.heap_types_] = reinterpret_cast<PyDictObject*>(dict);
        stamp.versions_[stamp.heap_types_] = stamp.dicts_[stamp.heap_types_]->ma_version_tag;
        ++stamp.heap_types_;
    }
    stamp.mro_ = mro;
    stamp.depth_ = depth;
    return stamp;
}

inline bool TypeStamp::valid() const {
    return mro_ != nullptr;
}

// Compares addresses and numbers only: either stamp may name what is gone.
inline bool TypeStamp::operator==(const TypeStamp& other) const {
    if (mro_ != other.mro_ || depth_ != other.depth_ || heap_types_ != other.heap_types_) {
        return false;
    }
    for (Py_ssize_t i = 0; i < depth_; ++i) {
        if (entries_[i] != other.entries_[i]) return false;
    }
    for (Py_ssize_t i = 0; i < heap_types_; ++i) {
        if (dicts_[i] != other.dicts_[i] || versions_[i] != other.versions_[i]) return false;
    }
    return true;
}

// With the MRO kept alive, the same tuple is still the type's only if nothing
// replaced it, and the dicts it leads to are alive.
inline bool TypeStamp::still(PyTypeObject* type) const {
    if (mro_ == nullptr || type->tp_mro != mro_) return false;
    for (Py_ssize_t i = 0; i < heap_types_; ++i) {
        if (dicts_[i]->ma_version_tag != versions_[i]) return false;
    }
    return true;
}

inline PyObject* TypeStamp::kept() const {
    return mro_;
}

#endif

// What a process-wide cache lets go of when it learns or forgets a type, for the
// caller to release once the access is done (releasing may run any code).
struct Dropped {
    Ref type;
    Ref kept;
};

// A type that a process-wide cache remembers, with the stamp that vouches for what
// was learnt about it.  It keeps the type (and what the stamp needs) alive, so that
// no other type can take its address while it is remembered.
class RememberedType {
public:
    constexpr RememberedType() = default;
    // Is `type` the one remembered, unmodified since?
    bool is(PyTypeObject* type) const {
        return reinterpret_cast<PyObject*>(type) == type_.get() && stamp_.still(type);
    }
    // Remembers `type` as of `stamp`, taken of it before the check it vouches for.
    void remember(PyTypeObject* type, const TypeStamp& stamp, Dropped& dropped) {
        dropped.type = type_.replace(reinterpret_cast<PyObject*>(type));
        dropped.kept = kept_.replace(stamp.kept());
        stamp_ = stamp;
    }
    void forget(Dropped& dropped) {
        stamp_ = TypeStamp();
        dropped.type = type_.replace(nullptr);
        dropped.kept = kept_.replace(nullptr);
    }

private:
    KeptRef type_;
    KeptRef kept_;
    TypeStamp stamp_;
};

class HotAttribute {
public:
    constexpr explicit HotAttribute(PyObject* const* name) noexcept : name_(name) {}
    // Empty with an exception set on failure.
    Ref get(PyObject* obj);
    // Returns 0, or -1 with an exception set.
    int set(PyObject* obj, PyObject* value);

    // The direct halves of get and set. Each returns 1 when the instance's storage
    // decided (`value` holds a new reference for a read), 0 when it does not decide
    // and the object protocol must, or -1 with an exception set.  What this
    // attribute knew before is handed to `dropped`, for the caller to release
    // after the access.
    int read_storage(PyObject* obj, PyObject** value, Dropped& dropped);
    int write_storage(PyObject* obj, PyObject* value, Dropped& dropped);

    // Forgets the type it knows, handing it to `dropped`.
    void forget(Dropped& dropped);

private:
    // Learns `type` if it and its bases define no attribute of this name, judged
    // between two equal stamps.  Returns false when the instance's storage cannot
    // decide for this type (and then knows no type).
    bool learn(PyTypeObject* type, Dropped& dropped);
    // This attribute's entry in the instance's values array, or NULL when the
    // instance keeps its attributes in a dict (or none).  For a write, NULL also
    // when an entry that is not set yet cannot be added.
    PyObject** value_entry(PyObject* obj, bool for_write);

    PyObject* const* name_;
    RememberedType known_;        // a type known not to define the name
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
