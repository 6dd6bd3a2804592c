// The readers of the interpreter's private layouts, in one place: which of them
// this build compiles, and the reads and writes of an instance's storage that the
// attribute cache (attributes.hpp) and the check at import (attribute_check.cpp)
// make through them.  Inline, so that the cache's hit path needs no call.
//
// Building with EVENT_GENERIC_ATTRIBUTES defined compiles the object protocol only.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>

#include "layout.h"

#if defined(EVENT_GENERIC_ATTRIBUTES) || defined(Py_GIL_DISABLED)
// The object protocol only (a free-threaded build has no lock that would make a
// borrowed read of another object's storage safe).
#define EVENT_DIRECT_STORAGE 0
#define EVENT_VALUES_LAYOUT 0
#else
#define EVENT_DIRECT_STORAGE 1
// The values-array layout of layout.h, compiled only when the build checked its
// mirrors against the interpreter's own internal headers (EVENT_LAYOUT_CHECKED,
// set by setup.py); its value is the minor version.
#if defined(EVENT_LAYOUT_CHECKED) && defined(EVENT_LAYOUT_MINOR)
#define EVENT_VALUES_LAYOUT EVENT_LAYOUT_MINOR
#else
#define EVENT_VALUES_LAYOUT 0
#endif
#endif

namespace event {
namespace layout {

#if EVENT_VALUES_LAYOUT
// From 3.11 on an instance of a plain class keeps its attributes, until something
// asks for its __dict__, in a values array indexed like the type's shared keys; no
// public API reaches that array.

// The `word`th pointer-sized word before the object header (the pre-header that
// the interpreter allocates for types with Py_TPFLAGS_MANAGED_DICT), read as a
// plain pointer: no reference is taken to what it may point to.
inline void* pre_header_word(PyObject* obj, int word) {
    void* const* at = reinterpret_cast<void* const*>(obj) - word;
    return *at;
}

// The managed-dict word as bits, for comparisons.
inline uintptr_t dict_word(PyObject* obj) {
    return reinterpret_cast<uintptr_t>(pre_header_word(obj, EVENT_MANAGED_DICT_WORD));
}

// The instance's managed dict, or NULL while it has none.  3.11, and 3.13 on:
// the third word before the header, `_PyObject_ManagedDictPointer` and
// `MANAGED_DICT_OFFSET`; 3.12: the same word holds `PyDictOrValues`, the dict or the
// values array less one byte, told apart by the lowest bit (`_PyDictOrValues_IsValues`).
inline PyObject* managed_dict(PyObject* obj) {
    void* word = pre_header_word(obj, EVENT_MANAGED_DICT_WORD);
#if EVENT_VALUES_LAYOUT == 12
    if (reinterpret_cast<uintptr_t>(word) & 1) return nullptr;
#endif
    return static_cast<PyObject*>(word);
}

#if EVENT_VALUES_LAYOUT == 11 || EVENT_VALUES_LAYOUT == 12
// 3.11 and 3.12: the values array is preceded by bytes of its own: [-1] the size
// of that prefix, [-2] the number of values set, and below them the insertion
// order (`_PyDictValues_AddToInsertionOrder`).  The prefix is the array's
// capacity plus two, rounded up to whole pointers (checked at import).

#if EVENT_VALUES_LAYOUT == 11
// `_PyObject_ValuesPointer` is the fourth word before the header.  While a dict
// exists beside the values, a store must go through it.
inline PyObject** values_array(PyObject* obj, bool for_write) {
    auto** values = static_cast<PyObject**>(pre_header_word(obj, EVENT_VALUES_WORD));
    if (for_write && values != nullptr && managed_dict(obj) != nullptr) return nullptr;
    return values;
}
#else
// The values of `PyDictOrValues` (`_PyDictOrValues_GetValues`).
inline PyObject** values_array(PyObject* obj, bool /*for_write*/) {
    void* word = pre_header_word(obj, EVENT_MANAGED_DICT_WORD);
    if ((reinterpret_cast<uintptr_t>(word) & 1) == 0) return nullptr;
    return reinterpret_cast<PyObject**>(static_cast<char*>(word) + 1);
}
#endif

inline const uint8_t* prefix_of(PyObject** values) {
    return reinterpret_cast<const uint8_t*>(values);
}

// These versions record no capacity, and the prefix bounds it only to within 7
// entries.  What keeps a remembered index inside every array of its type is the
// keys: it was below their entry count when learnt, and each array holds entries
// plus room as they were when it was made, a sum that never grows (a new key moves
// one from room to entries, a new instance takes one from the room).  The
// interpreter's own specialised access relies on that alone; this bound only
// refuses an index past the prefix.
inline bool in_bounds(PyObject** values, Py_ssize_t index) {
    return index + 2 < prefix_of(values)[-1];
}

inline bool add_to_insertion_order(PyObject** values, Py_ssize_t index) {
    uint8_t* size = reinterpret_cast<uint8_t*>(values) - 2;
    const int used = *size;
    if (used + 2 >= size[1]) return false;
    size[-(used + 1)] = static_cast<uint8_t>(index);
    *size = static_cast<uint8_t>(used + 1);
    return true;
}

// Was `values` made for `usable` values?  Its prefix says so, rounded.
inline bool made_for(PyObject** values, Py_ssize_t usable) {
    constexpr Py_ssize_t kWord = sizeof(void*);
    return prefix_of(values)[-1] == (usable + 2 + kWord - 1) / kWord * kWord;
}

// How many values are set, and the place of the `nth` one set.
inline int values_set(PyObject** values) {
    return prefix_of(values)[-2];
}
inline int inserted(PyObject** values, int nth) {
    return prefix_of(values)[-3 - nth];
}

#else
// 3.13 on: `_PyObject_InlineValues` follows the header, for types with
// Py_TPFLAGS_INLINE_VALUES whose instances have nothing else after it; the
// insertion order follows its `capacity` values.
using InlineValues = event_inline_values;

inline InlineValues* header_of(PyObject** values) {
    return reinterpret_cast<InlineValues*>(reinterpret_cast<char*>(values) -
                                           offsetof(InlineValues, values));
}

inline PyObject** values_array(PyObject* obj, bool for_write) {
    auto* header = reinterpret_cast<InlineValues*>(reinterpret_cast<char*>(obj) + sizeof(PyObject));
    if (!header->valid) return nullptr;  // a dict has taken the values over
    // While a dict shares the values, a store must also tell the dict's watchers
    // and count: the dict's own store does.
    if (for_write && managed_dict(obj) != nullptr) return nullptr;
    return reinterpret_cast<PyObject**>(reinterpret_cast<char*>(header) +
                                        offsetof(InlineValues, values));
}

inline uint8_t* insertion_order(InlineValues* header) {
    return reinterpret_cast<uint8_t*>(header->values + header->capacity);
}

inline bool in_bounds(PyObject** values, Py_ssize_t index) {
    return index < header_of(values)->capacity;
}

inline bool add_to_insertion_order(PyObject** values, Py_ssize_t index) {
    InlineValues* header = header_of(values);
    if (header->size >= header->capacity) return false;  // the order array is full
    insertion_order(header)[header->size] = static_cast<uint8_t>(index);
    header->size = static_cast<uint8_t>(header->size + 1);
    return true;
}

// Was `values` made for `usable` values, inside the instance?
inline bool made_for(PyObject** values, Py_ssize_t usable) {
    const InlineValues* header = header_of(values);
    return header->embedded && header->capacity == usable;
}

// How many values are set, and the place of the `nth` one set.
inline int values_set(PyObject** values) {
    return header_of(values)->size;
}
inline int inserted(PyObject** values, int nth) {
    return insertion_order(header_of(values))[nth];
}
#endif

using DictKeys = event_dict_keys;
using UnicodeEntry = event_unicode_entry;

// The keys a heap type shares among its instances, or NULL when it has none.
inline const DictKeys* shared_keys(PyTypeObject* type) {
    const void* shared = reinterpret_cast<PyHeapTypeObject*>(type)->ht_cached_keys;
    if (shared == nullptr) return nullptr;
    const auto* keys = static_cast<const DictKeys*>(shared);
    return keys->dk_kind == EVENT_SPLIT_KEYS ? keys : nullptr;
}

inline const UnicodeEntry* entries_of(const DictKeys* keys) {
    const char* indices = reinterpret_cast<const char*>(keys) + offsetof(DictKeys, dk_indices);
    return reinterpret_cast<const UnicodeEntry*>(indices +
                                                 (size_t{1} << keys->dk_log2_index_bytes));
}

// How many values an array made now holds: the keys' entries plus their room left.
// The sum never grows (see in_bounds), so an array made earlier holds at least as
// many.
inline Py_ssize_t usable_size(const DictKeys* keys) {
    return keys->dk_nentries + keys->dk_usable;
}

// The place of `name` among the type's shared keys, or -1.
inline Py_ssize_t shared_key_index(PyTypeObject* type, PyObject* name) {
    const DictKeys* keys = shared_keys(type);
    if (keys == nullptr) return -1;
    const UnicodeEntry* entries = entries_of(keys);
    for (Py_ssize_t i = 0; i < keys->dk_nentries; ++i) {
        if (entries[i].me_key == name) return i;
    }
    return -1;
}

// May the type's instances keep a values array?
inline bool type_has_values(PyTypeObject* type) {
    if (!PyType_HasFeature(type, Py_TPFLAGS_MANAGED_DICT) ||
        !PyType_HasFeature(type, Py_TPFLAGS_HEAPTYPE)) {
        return false;
    }
#if EVENT_VALUES_LAYOUT >= 13
    return PyType_HasFeature(type, Py_TPFLAGS_INLINE_VALUES) &&
           type->tp_basicsize == static_cast<Py_ssize_t>(sizeof(PyObject));
#else
    return true;
#endif
}
#endif  // EVENT_VALUES_LAYOUT

#if EVENT_DIRECT_STORAGE
// The instance dict of `obj` if it has one now, else NULL. Borrowed.
inline PyObject* instance_dict(PyObject* obj, PyTypeObject* type) {
#if EVENT_VALUES_LAYOUT
    if (PyType_HasFeature(type, Py_TPFLAGS_MANAGED_DICT)) return managed_dict(obj);
#endif
    // (A managed dict without the layout above has no positive offset.)
    const Py_ssize_t offset = type->tp_dictoffset;
    if (offset <= 0) return nullptr;  // none, or at the end of a variable-size object
    return *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(obj) + offset);
}
#endif  // EVENT_DIRECT_STORAGE

}  // namespace layout
}  // namespace event
