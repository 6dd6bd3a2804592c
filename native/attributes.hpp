// Attribute access for the attributes the hub reads and writes on every operation
// (`_slot_map`, `_id`, `_cond`, `_num`, `_timeout`, `_data`): the cache that each
// attribute keeps, and its inline hit path.
//
// The behaviour is that of PyObject_GetAttr and PyObject_SetAttr.  Where the
// instance's own storage alone decides the outcome, it is read or updated directly:
// the instance's type has the generic attribute protocol, and neither it nor a base
// defines an attribute of that name (so no property or other descriptor of a
// subclass is involved).  Anything else goes through the object protocol, so the
// interpreter raises its own errors.
//
// As in the interpreter's own specialised instance-attribute access, each attribute
// remembers one type, learnt on a miss: from 3.11 on by its version tag alone, with
// the place of the value in the type's instance values, so that a hit is a compare
// of the tag, a check that the values are in place, and one load or store there.
// Before 3.11 instances keep a dict, and the type remembered is kept alive.  The
// storage itself is read through layout_readers.hpp; the direct paths stay off
// until the check at import (attribute_check.cpp) has passed.
#pragma once

#include <Python.h>

#include <cstdint>

#include "handle.hpp"
#include "layout_readers.hpp"

namespace event {

#if PY_VERSION_HEX >= 0x030B0000

// What vouches that a type still answers a lookup as it did when a check ran, from
// 3.11 on: its version tag, which the interpreter zeroes whenever the type or a
// base changes and replaces by a new one at the next lookup (0: none).
//
// No tag is ever given out twice while the module's interpreter lives (the module
// serves only the one that first loaded it, see module.cpp).  In 3.11 one counter
// serves every type; from 3.12 on static types take theirs from the runtime's
// counter, kept below 2**17, and heap types from the interpreter's, starting
// there.  The counters only go up, the type cache's clear leaves them alone, and
// once one runs out no more tags are given (from 3.13 on, neither are they to a
// type that has used up its own share, `tp_versions_used`).  A freed type takes its tag with it,
// and a type made at its address gets another.  So, as in the interpreter's own caches, the tag
// alone names the type: nothing is kept alive.
class TypeStamp {
public:
    constexpr TypeStamp() = default;
    static TypeStamp of(PyTypeObject* type) {
#if PY_VERSION_HEX < 0x030D0000
        // 3.11 and 3.12 also flag a tag as valid once every base has one: a type
        // whose base could get none keeps its tag when that base changes.
        if (!PyType_HasFeature(type, Py_TPFLAGS_VALID_VERSION_TAG)) return TypeStamp();
#endif
        return TypeStamp(type->tp_version_tag);
    }
    bool valid() const { return tag_ != 0; }
    bool operator==(const TypeStamp& other) const { return tag_ == other.tag_; }
    bool operator!=(const TypeStamp& other) const { return tag_ != other.tag_; }
    // Is `type` the type this valid stamp was taken of, unmodified since?  Its tag
    // alone says so: a change to it or a base takes the tag away.
    bool still(PyTypeObject* type) const { return tag_ != 0 && type->tp_version_tag == tag_; }

private:
    constexpr explicit TypeStamp(unsigned int tag) : tag_(tag) {}
    unsigned int tag_ = 0;
};

#else

// What vouches that a type still answers a lookup as it did when a check ran,
// before 3.11: a cache clear restarts the tag counter there, so an old tag can
// come back.  The MRO tuple and the versions of the dicts of the heap types along
// it stand in: a dict's version changes with every change to it, no two dicts
// ever share one, and the dict of a static type cannot be changed from Python
// code.  Two stamps are equal only if they name the same objects and versions;
// `still` holds only while the MRO the stamp names is kept alive.
class TypeStamp {
public:
    constexpr TypeStamp() = default;
    static TypeStamp of(PyTypeObject* type);
    bool valid() const { return mro_ != nullptr; }
    // Compares addresses and numbers only: either stamp may name what is gone.
    bool operator==(const TypeStamp& other) const;
    bool operator!=(const TypeStamp& other) const { return !(*this == other); }
    // Is `type`, the type this stamp was taken of, unmodified since?  The same as
    // `*this == of(type)`, cheaper: the same MRO tuple, kept alive, is still the
    // type's only if nothing replaced it, and the dicts it leads to are alive.
    bool still(PyTypeObject* type) const;
    // What must be kept alive while this stamp is kept.
    PyObject* kept() const { return mro_; }

private:
    // A longer MRO gets no stamp: its accesses take the object protocol.
    static constexpr Py_ssize_t kMaxDepth = 8;
    PyObject* mro_ = nullptr;  // NULL: none
    Py_ssize_t depth_ = 0;
    PyObject* entries_[kMaxDepth] = {};
    Py_ssize_t heap_types_ = 0;
    PyDictObject* dicts_[kMaxDepth] = {};
    uint64_t versions_[kMaxDepth] = {};
};

#endif

// What a forgotten type lets go of, for the caller to release once the access is
// done (releasing may run any code).
struct Dropped {
#if PY_VERSION_HEX < 0x030B0000
    Ref type;
    Ref kept;
#endif
};

// The type an attribute remembers, with its stamp.  Before 3.11 it keeps the type
// (and what the stamp needs) alive, so that no other type can take its address
// meanwhile; from 3.11 on the tag alone names it.
class KnownType {
public:
    constexpr KnownType() = default;
    // Is `type` the one remembered, unmodified since?
    bool is(PyTypeObject* type) const {
#if PY_VERSION_HEX < 0x030B0000
        if (reinterpret_cast<PyObject*>(type) != type_.get()) return false;
#endif
        return stamp_.still(type);
    }
    // Remembers `type` as of `stamp`, taken of it before the check it vouches for.
    void remember(PyTypeObject* type, const TypeStamp& stamp, Dropped& dropped) {
#if PY_VERSION_HEX < 0x030B0000
        dropped.type = type_.replace(reinterpret_cast<PyObject*>(type));
        dropped.kept = kept_.replace(stamp.kept());
#else
        (void)type;
        (void)dropped;
#endif
        stamp_ = stamp;
    }
    void forget(Dropped& dropped) {
        stamp_ = TypeStamp();
#if PY_VERSION_HEX < 0x030B0000
        dropped.type = type_.replace(nullptr);
        dropped.kept = kept_.replace(nullptr);
#else
        (void)dropped;
#endif
    }

private:
#if PY_VERSION_HEX < 0x030B0000
    KeptRef type_;
    KeptRef kept_;
#endif
    TypeStamp stamp_;
};

class HotAttribute {
public:
    constexpr explicit HotAttribute(PyObject* const* name) noexcept : name_(name) {}

    // PyObject_GetAttr(obj, name): empty with an exception set on failure.
    Ref get(PyObject* obj) {
        if (PyObject** values = hit(obj, false)) {
            if (PyObject* value = values[index_]) return Ref::borrow(value);
        }
        return get_by_type(obj);
    }
    // PyObject_SetAttr(obj, name, value): 0, or -1 with an exception set.
    int set(PyObject* obj, PyObject* value) {
        PyObject** values = hit(obj, true);
        if (values != nullptr && store(values, value)) return 0;
        return set_by_type(obj, value);
    }

    // The direct halves of get and set, learning the type on a miss.  Each returns
    // 1 when the instance's storage decided (`value` holds a new reference for a
    // read), 0 when it does not decide and the object protocol must, or -1 with an
    // exception set.  What this attribute knew before is handed to `dropped`, for
    // the caller to release after the access.
    int read_storage(PyObject* obj, PyObject** value, Dropped& dropped);
    int write_storage(PyObject* obj, PyObject* value, Dropped& dropped);

    // Does the instance's own storage alone decide this attribute for every
    // instance of `type`: the generic attribute protocol, and no attribute of this
    // name on the type or a base?  Judged from the type, between two equal stamps
    // (a lookup that ran code and changed the type answers false).  True means a
    // read or store of the attribute runs no code of the type's.
    bool storage_decides(PyTypeObject* type);

    // Forgets the type it knows, handing what it kept to `dropped`.
    void forget(Dropped& dropped) {
        index_ = -1;
        known_.forget(dropped);
    }

private:
    // The values array of `obj` when what was learnt holds for it: its type is the
    // one known, its instances keep this attribute at `index_`, and the array is
    // in place (for a store, with no dict beside it).  NULL otherwise.
    PyObject** hit(PyObject* obj, bool for_write) const {
#if EVENT_VALUES_LAYOUT
        if (index_ < 0 || !known_.is(Py_TYPE(obj))) return nullptr;
        PyObject** values = layout::values_array(obj, for_write);
        return values != nullptr && layout::in_bounds(values, index_) ? values : nullptr;
#else
        (void)obj;
        (void)for_write;
        return nullptr;
#endif
    }
    // Stores `value` at `index_` of `values`; false, with nothing changed, when a
    // first store finds the insertion order full.
    bool store(PyObject** values, PyObject* value) {
#if EVENT_VALUES_LAYOUT
        PyObject** entry = values + index_;
        if (*entry == nullptr && !layout::add_to_insertion_order(values, index_)) return false;
        Ref old = Ref::steal(*entry);  // released last: releasing may run any code
        *entry = Py_NewRef(value);
        return true;
#else
        (void)values;
        (void)value;
        return false;
#endif
    }
    // The misses: the type learnt, the instance's dict, or the object protocol.
    Ref get_by_type(PyObject* obj);
    int set_by_type(PyObject* obj, PyObject* value);
    // Learns `type` if it has the generic attribute protocol and neither it nor a
    // base defines this name, judged between two equal stamps.  Returns false when
    // the instance's storage cannot decide for this type (and then knows none).
    bool learn(PyTypeObject* type, Dropped& dropped);

    PyObject* const* name_;
    KnownType known_;
    // The value's place in the values array of the known type's instances; -1 when
    // they keep a dict (or nothing is known).
    Py_ssize_t index_ = -1;
};

// A method found on the type, for one name: `obj.name` on an instance whose own
// storage lacks the name, where the type's attribute is a function that binds as
// a method (so that calling it with `obj` first is calling what `obj.name` gives).
// As in the interpreter's own specialised method loads, one type is remembered,
// by its version tag alone (3.11 on, with the values-array layout; nothing is
// remembered otherwise), with the function, which the type holds while its tag
// stays; an instance lacks the name when its values array is in place, with no
// dict beside it, and the name is not among the type's shared keys or has no
// value there.  Learnt from a lookup through the object protocol.
class HotMethod {
public:
    constexpr explicit HotMethod(PyObject* const* name) noexcept : name_(name) {}
    PyObject* name() const { return *name_; }

    // The function that `obj.name` gives bound to `obj`, borrowed from the type,
    // when that is known without a lookup; NULL otherwise.
    PyObject* find(PyObject* obj) const {
#if EVENT_VALUES_LAYOUT
        if (function_ == nullptr || !stamp_.still(Py_TYPE(obj))) return nullptr;
        PyObject** values = layout::values_array(obj, true);
        if (values == nullptr) return nullptr;
        const Py_ssize_t index = layout::shared_key_index(Py_TYPE(obj), *name_);
        if (index >= 0 && (!layout::in_bounds(values, index) || values[index] != nullptr)) {
            return nullptr;
        }
        return function_;
#else
        (void)obj;
        return nullptr;
#endif
    }

#if EVENT_VALUES_LAYOUT
    // Learns from a lookup of `obj.name` through the object protocol that gave
    // `function` bound to `obj`, `before` the stamp of obj's type taken before it.
    void learn(PyObject* obj, const TypeStamp& before, PyObject* function);
#endif

private:
    PyObject* const* name_;
#if EVENT_VALUES_LAYOUT
    TypeStamp stamp_;
    PyObject* function_ = nullptr;  // held by the type while its tag is stamp_'s
#endif
};

// Turns the direct paths on or off for every attribute; they start off.  Only the
// check at import (attribute_check.cpp) turns them on.
void set_direct_storage(bool on);

}  // namespace event
