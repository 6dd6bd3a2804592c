// Attribute access: the object protocol, and the guarded direct reads and writes of
// an instance's own storage.
//
// Up to 3.10 an instance of a plain class keeps its attributes in its instance dict,
// found at the type's tp_dictoffset.  From 3.11 on it keeps them, until something
// asks for its __dict__, in a values array indexed like the type's shared keys; no
// public API reaches that array.  The code that reads the interpreter's private
// layouts for it is in this file alone, compiled only for the minor versions it was
// checked against (3.11, 3.12, 3.13; never a free-threaded build), and used only
// after a check at import has shown that it reads what the object protocol reads.
#include "attributes.hpp"

#include <cstddef>
#include <cstdint>

#include "handle.hpp"
#include "runtime.hpp"

#if defined(EVENT_GENERIC_ATTRIBUTES) || defined(Py_GIL_DISABLED)
// The object protocol only (a free-threaded build has no lock that would make a
// borrowed read of another object's storage safe).
#define EVENT_DIRECT_STORAGE 0
#define EVENT_VALUES_LAYOUT 0
#else
#define EVENT_DIRECT_STORAGE 1
#if PY_MAJOR_VERSION == 3 && PY_MINOR_VERSION >= 11 && PY_MINOR_VERSION <= 13
#define EVENT_VALUES_LAYOUT PY_MINOR_VERSION
#else
#define EVENT_VALUES_LAYOUT 0
#endif
#endif

namespace event {

bool version_tag_valid(PyTypeObject* type) {
    // Before 3.10 PyType_Modified clears the flag but leaves the number; 3.13 no
    // longer sets the flag and zeroes the number instead.
#if PY_VERSION_HEX >= 0x030D0000
    return type->tp_version_tag != 0;
#else
    return PyType_HasFeature(type, Py_TPFLAGS_VALID_VERSION_TAG);
#endif
}

namespace {

#if EVENT_DIRECT_STORAGE

// Off until the check at import has passed.
bool direct_storage = false;

#if EVENT_VALUES_LAYOUT
namespace layout {

// Mirrors `struct _dictkeysobject` (Include/internal/pycore_dict.h, 3.11-3.13,
// builds with the GIL): the header, then dk_indices, whose size in bytes is
// 1 << dk_log2_index_bytes, then the entries.
struct DictKeys {
    Py_ssize_t dk_refcnt;
    uint8_t dk_log2_size;
    uint8_t dk_log2_index_bytes;
    uint8_t dk_kind;
    uint32_t dk_version;
    Py_ssize_t dk_usable;
    Py_ssize_t dk_nentries;
    char dk_indices[1];
};

// Mirrors `DICT_KEYS_SPLIT` of `enum DictKeysKind` (same header): the keys a type
// shares among its instances.
constexpr uint8_t kSplitKeys = 2;

// Mirrors `PyDictUnicodeEntry` (same header), the entry of split keys.
struct UnicodeEntry {
    PyObject* me_key;
    PyObject* me_value;
};

// The place of `name` among the type's shared keys, or -1.  Keys are only ever
// appended to shared keys, so a place once found stays valid.
Py_ssize_t shared_key_index(const void* shared, PyObject* name) {
    if (shared == nullptr) return -1;
    const auto* keys = static_cast<const DictKeys*>(shared);
    if (keys->dk_kind != kSplitKeys) return -1;
    const char* indices = static_cast<const char*>(shared) + offsetof(DictKeys, dk_indices);
    const auto* entries =
        reinterpret_cast<const UnicodeEntry*>(indices + (size_t{1} << keys->dk_log2_index_bytes));
    for (Py_ssize_t i = 0; i < keys->dk_nentries; ++i) {
        if (entries[i].me_key == name) return i;
    }
    return -1;
}

// The word `words` pointers before the object header (the pre-header that the
// interpreter allocates for types with Py_TPFLAGS_MANAGED_DICT).
char* pre_header(PyObject* obj, int words) {
    return reinterpret_cast<char*>(obj) - words * static_cast<std::ptrdiff_t>(sizeof(void*));
}

#if EVENT_VALUES_LAYOUT == 11
// 3.11, Include/internal/pycore_object.h: `_PyObject_ValuesPointer` is the fourth
// word before the header (a `PyDictValues*`, whose `values` member is the array),
// `_PyObject_ManagedDictPointer` the third; at most one of them is set.
PyObject* managed_dict(PyObject* obj) { return *reinterpret_cast<PyObject**>(pre_header(obj, 3)); }

PyObject** values_array(PyObject* obj, PyTypeObject* /*type*/, Py_ssize_t /*index*/,
                        bool /*for_write*/) {
    return *reinterpret_cast<PyObject***>(pre_header(obj, 4));
}
#elif EVENT_VALUES_LAYOUT == 12
// 3.12, Include/internal/pycore_object.h: `_PyObject_DictOrValuesPointer` is the
// third word before the header, the union `PyDictOrValues`: the dict, or the
// values array (`PyDictValues*`) less one byte, told apart by the lowest bit
// (`_PyDictOrValues_IsValues`, `_PyDictOrValues_GetValues`).
uintptr_t dict_or_values(PyObject* obj) { return *reinterpret_cast<uintptr_t*>(pre_header(obj, 3)); }

PyObject* managed_dict(PyObject* obj) {
    uintptr_t word = dict_or_values(obj);
    return (word & 1) ? nullptr : reinterpret_cast<PyObject*>(word);
}

PyObject** values_array(PyObject* obj, PyTypeObject* /*type*/, Py_ssize_t /*index*/,
                        bool /*for_write*/) {
    uintptr_t word = dict_or_values(obj);
    return (word & 1) ? reinterpret_cast<PyObject**>(word + 1) : nullptr;
}
#elif EVENT_VALUES_LAYOUT == 13
// 3.13, Include/internal/pycore_object.h: `_PyObject_ManagedDictPointer` is the
// third word before the header (MANAGED_DICT_OFFSET); `_PyObject_InlineValues`
// right after the header, for types with Py_TPFLAGS_INLINE_VALUES.
PyObject* managed_dict(PyObject* obj) { return *reinterpret_cast<PyObject**>(pre_header(obj, 3)); }

// Mirrors `struct _dictvalues` (Include/internal/pycore_dict.h, 3.13).
struct InlineValues {
    uint8_t capacity;
    uint8_t size;
    uint8_t embedded;
    uint8_t valid;  // 0 once a dict has taken the values over
    PyObject* values[1];
};

PyObject** values_array(PyObject* obj, PyTypeObject* type, Py_ssize_t index, bool for_write) {
    if (!PyType_HasFeature(type, Py_TPFLAGS_INLINE_VALUES) ||
        type->tp_basicsize != static_cast<Py_ssize_t>(sizeof(PyObject))) {
        return nullptr;
    }
    auto* inline_values = reinterpret_cast<InlineValues*>(reinterpret_cast<char*>(obj) + sizeof(PyObject));
    if (!inline_values->valid || index >= inline_values->capacity) return nullptr;
    // While a dict shares the values, a store must also tell the dict's watchers:
    // the dict's own store does.
    if (for_write && managed_dict(obj) != nullptr) return nullptr;
    return reinterpret_cast<PyObject**>(reinterpret_cast<char*>(inline_values) +
                                        offsetof(InlineValues, values));
}
#endif

}  // namespace layout
#endif  // EVENT_VALUES_LAYOUT

// The instance dict of `obj` if it has one now, else NULL. Borrowed.
PyObject* instance_dict(PyObject* obj, PyTypeObject* type) {
#if EVENT_VALUES_LAYOUT
    if (PyType_HasFeature(type, Py_TPFLAGS_MANAGED_DICT)) return layout::managed_dict(obj);
#endif
    const Py_ssize_t offset = type->tp_dictoffset;
    if (offset <= 0) return nullptr;  // none, or at the end of a variable-size object
    return *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(obj) + offset);
}

#endif  // EVENT_DIRECT_STORAGE

}  // namespace

#if EVENT_DIRECT_STORAGE

bool HotAttribute::type_lacks_name(PyTypeObject* type) {
    if (type == lacking_type_ && version_tag_valid(type) &&
        type->tp_version_tag == lacking_version_) {
        return true;
    }
    if (_PyType_Lookup(type, *name_) != nullptr) return false;
    // The lookup gives the type a version tag if it can; without one the answer
    // holds for this access only.
    if (version_tag_valid(type)) {
        if (type != lacking_type_) {
            keys_ = nullptr;
            index_ = -1;
        }
        lacking_type_ = type;
        lacking_version_ = type->tp_version_tag;
    }
    return true;
}

PyObject** HotAttribute::value_entry(PyObject* obj, PyTypeObject* type, bool for_write) {
#if EVENT_VALUES_LAYOUT
    if (!PyType_HasFeature(type, Py_TPFLAGS_MANAGED_DICT) ||
        !PyType_HasFeature(type, Py_TPFLAGS_HEAPTYPE)) {
        return nullptr;
    }
    const void* keys = reinterpret_cast<PyHeapTypeObject*>(type)->ht_cached_keys;
    if (keys != keys_ || index_ < 0) {
        keys_ = keys;
        index_ = layout::shared_key_index(keys, *name_);
    }
    if (index_ < 0) return nullptr;
    PyObject** values = layout::values_array(obj, type, index_, for_write);
    if (values == nullptr) return nullptr;
#if EVENT_VALUES_LAYOUT == 11
    if (for_write && layout::managed_dict(obj) != nullptr) return nullptr;
#endif
    return values + index_;
#else
    (void)obj;
    (void)type;
    (void)for_write;
    return nullptr;
#endif
}

int HotAttribute::read_storage(PyObject* obj, PyObject** value) {
    if (!direct_storage) return 0;
    PyTypeObject* type = Py_TYPE(obj);
    if (type->tp_getattro != PyObject_GenericGetAttr || !type_lacks_name(type)) return 0;
    if (PyObject** entry = value_entry(obj, type, false)) {
        if (*entry == nullptr) return 0;  // not set: the interpreter raises its own error
        *value = Ref::borrow(*entry).release();
        return 1;
    }
    // Held: comparing a key of the dict may run code that replaces obj.__dict__.
    Ref dict = Ref::borrow(instance_dict(obj, type));
    if (!dict) return 0;
    PyObject* found = PyDict_GetItemWithError(dict.get(), *name_);
    if (found == nullptr) return PyErr_Occurred() ? -1 : 0;
    *value = Ref::borrow(found).release();
    return 1;
}

int HotAttribute::write_storage(PyObject* obj, PyObject* value) {
    if (!direct_storage) return 0;
    PyTypeObject* type = Py_TYPE(obj);
    if (type->tp_setattro != PyObject_GenericSetAttr || !type_lacks_name(type)) return 0;
    if (PyObject** entry = value_entry(obj, type, true)) {
        // A new attribute also goes into the values' insertion order, which the
        // interpreter keeps: only a replacement is done here.
        if (*entry == nullptr) return 0;
        Ref old = Ref::steal(*entry);
        *entry = Ref::borrow(value).release();
        return 1;  // the old value goes last: releasing it may run any code
    }
    Ref dict = Ref::borrow(instance_dict(obj, type));
    if (!dict) return 0;
    return PyDict_SetItem(dict.get(), *name_, value) < 0 ? -1 : 1;
}

#else  // the object protocol only

int HotAttribute::read_storage(PyObject* /*obj*/, PyObject** /*value*/) { return 0; }
int HotAttribute::write_storage(PyObject* /*obj*/, PyObject* /*value*/) { return 0; }

#endif

PyObject* HotAttribute::get(PyObject* obj) {
    PyObject* value = nullptr;
    const int decided = read_storage(obj, &value);
    if (decided != 0) return value;  // NULL with an exception set when it failed
    return PyObject_GetAttr(obj, *name_);
}

int HotAttribute::set(PyObject* obj, PyObject* value) {
    const int decided = write_storage(obj, value);
    if (decided != 0) return decided > 0 ? 0 : -1;
    return PyObject_SetAttr(obj, *name_, value);
}

namespace {

#if EVENT_DIRECT_STORAGE

// Reads `attr` on `probe` directly and through the object protocol. Returns 1 when
// both give `expected` (the direct read deciding), 0 when they disagree, or -1 with
// an exception set.
int reads_agree(HotAttribute& attr, PyObject* probe, PyObject* name, PyObject* expected) {
    PyObject* direct = nullptr;
    const int decided = attr.read_storage(probe, &direct);
    Ref held = Ref::steal(direct);
    if (decided < 0) return -1;
    Ref generic = Ref::steal(PyObject_GetAttr(probe, name));
    if (!generic) return -1;
    return decided > 0 && held.get() == expected && generic.get() == expected;
}

// Returns 1 when the direct paths agree with the object protocol on `probe`, whose
// `_id` is `first` and `_num` `second`, and which has no `_data`; 0 when they
// disagree; -1 with an exception set.
int storage_agrees(PyObject* probe, PyObject* first, PyObject* second) {
    HotAttribute id_attr(&names.id_attr);
    HotAttribute num_attr(&names.num);
    HotAttribute data_attr(&names.data);
    Ref third = Ref::steal(PyList_New(0));
    if (!third) return -1;
    // Once as the instance was made, once after its __dict__ has been asked for.
    for (int round = 0; round < 2; ++round) {
        int agree = reads_agree(id_attr, probe, names.id_attr, first);
        if (agree <= 0) return agree;
        agree = reads_agree(num_attr, probe, names.num, second);
        if (agree <= 0) return agree;
        PyObject* missing = nullptr;
        const int decided = data_attr.read_storage(probe, &missing);
        Ref held = Ref::steal(missing);
        if (decided != 0) return decided < 0 ? -1 : 0;

        const int written = num_attr.write_storage(probe, third.get());
        if (written <= 0) return written;
        agree = reads_agree(num_attr, probe, names.num, third.get());
        if (agree <= 0) return agree;
        if (PyObject_SetAttr(probe, names.num, second) < 0) return -1;

        if (round == 0) {
            Ref dict = Ref::steal(PyObject_GenericGetDict(probe, nullptr));
            if (!dict) return -1;
        }
    }
    return 1;
}

// A plain class, as `Slots` and `Event` are, and an instance with two attributes.
// Returns 1, 0 or -1 as storage_agrees.
int probe_storage() {
    Ref ns = Ref::steal(PyDict_New());
    if (!ns) return -1;
    Ref cls = Ref::steal(PyObject_CallFunction(reinterpret_cast<PyObject*>(&PyType_Type), "s()O",
                                               "probe", ns.get()));
    if (!cls) return -1;
    Ref probe = Ref::steal(call_no_args(cls.get()));
    Ref first = Ref::steal(PyList_New(0));
    Ref second = Ref::steal(PyList_New(0));
    if (!probe || !first || !second) return -1;
    if (PyObject_SetAttr(probe.get(), names.id_attr, first.get()) < 0 ||
        PyObject_SetAttr(probe.get(), names.num, second.get()) < 0) {
        return -1;
    }
    return storage_agrees(probe.get(), first.get(), second.get());
}

#endif

}  // namespace

int verify_attribute_storage() {
#if EVENT_DIRECT_STORAGE
    direct_storage = true;
    const int agree = probe_storage();
    direct_storage = agree > 0;
    if (agree < 0) return -1;
#endif
    return 0;
}

}  // namespace event
