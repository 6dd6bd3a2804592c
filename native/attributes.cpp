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

#include "calls.hpp"
#include "handle.hpp"
#include "module.hpp"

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

// The place of `name` among the type's shared keys (`ht_cached_keys` of
// PyHeapTypeObject), or -1.  Keys are only ever appended to shared keys, so a
// place once found stays valid for the type's lifetime.
Py_ssize_t shared_key_index(PyTypeObject* type, PyObject* name) {
    const void* shared = reinterpret_cast<PyHeapTypeObject*>(type)->ht_cached_keys;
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

#if EVENT_VALUES_LAYOUT == 11 || EVENT_VALUES_LAYOUT == 12
// 3.11 and 3.12: the values array of `struct _dictvalues` is preceded by bytes
// of its own: [-1] the size of that prefix, [-2] the number of values set, and
// below them the insertion order (`_PyDictValues_AddToInsertionOrder`,
// Include/internal/pycore_dict.h).
bool in_range(PyObject** /*values*/, Py_ssize_t /*index*/) {
    // Every array of a type holds as many entries as its shared keys can.
    return true;
}

bool add_to_insertion_order(PyObject** values, Py_ssize_t index) {
    uint8_t* size = reinterpret_cast<uint8_t*>(values) - 2;
    const int used = *size;
    if (used + 2 >= size[1]) return false;
    size[-(used + 1)] = static_cast<uint8_t>(index);
    *size = static_cast<uint8_t>(used + 1);
    return true;
}
#endif

#if EVENT_VALUES_LAYOUT == 11
// 3.11, Include/internal/pycore_object.h: `_PyObject_ValuesPointer` is the fourth
// word before the header (a `PyDictValues*`), `_PyObject_ManagedDictPointer` the
// third; at most one of them is set.
bool type_has_values(PyTypeObject* /*type*/) {
    return true;
}

PyObject* managed_dict(PyObject* obj) {
    return *reinterpret_cast<PyObject**>(pre_header(obj, 3));
}

PyObject** values_array(PyObject* obj, bool for_write) {
    PyObject** values = *reinterpret_cast<PyObject***>(pre_header(obj, 4));
    if (for_write && values != nullptr && managed_dict(obj) != nullptr) return nullptr;
    return values;
}
#elif EVENT_VALUES_LAYOUT == 12
// 3.12, Include/internal/pycore_object.h: `_PyObject_DictOrValuesPointer` is the
// third word before the header, the union `PyDictOrValues`: the dict, or the
// values array less one byte, told apart by the lowest bit
// (`_PyDictOrValues_IsValues`, `_PyDictOrValues_GetValues`).
bool type_has_values(PyTypeObject* /*type*/) {
    return true;
}

uintptr_t dict_or_values(PyObject* obj) {
    return *reinterpret_cast<uintptr_t*>(pre_header(obj, 3));
}

PyObject* managed_dict(PyObject* obj) {
    const uintptr_t word = dict_or_values(obj);
    return (word & 1) ? nullptr : reinterpret_cast<PyObject*>(word);
}

PyObject** values_array(PyObject* obj, bool /*for_write*/) {
    const uintptr_t word = dict_or_values(obj);
    return (word & 1) ? reinterpret_cast<PyObject**>(word + 1) : nullptr;
}
#elif EVENT_VALUES_LAYOUT == 13
// 3.13, Include/internal/pycore_object.h: `_PyObject_ManagedDictPointer` is the
// third word before the header (MANAGED_DICT_OFFSET); `_PyObject_InlineValues`
// follows the header, for types with Py_TPFLAGS_INLINE_VALUES.
bool type_has_values(PyTypeObject* type) {
    return PyType_HasFeature(type, Py_TPFLAGS_INLINE_VALUES) &&
           type->tp_basicsize == static_cast<Py_ssize_t>(sizeof(PyObject));
}

PyObject* managed_dict(PyObject* obj) {
    return *reinterpret_cast<PyObject**>(pre_header(obj, 3));
}

// Mirrors `struct _dictvalues` (Include/internal/pycore_dict.h, 3.13); the
// insertion order follows the `capacity` values (`get_insertion_order_array`).
struct InlineValues {
    uint8_t capacity;
    uint8_t size;
    uint8_t embedded;
    uint8_t valid;  // 0 once a dict has taken the values over
    PyObject* values[1];
};

InlineValues* header_of(PyObject** values) {
    return reinterpret_cast<InlineValues*>(reinterpret_cast<char*>(values) -
                                           offsetof(InlineValues, values));
}

PyObject** values_array(PyObject* obj, bool for_write) {
    auto* inline_values =
        reinterpret_cast<InlineValues*>(reinterpret_cast<char*>(obj) + sizeof(PyObject));
    if (!inline_values->valid) return nullptr;
    // While a dict shares the values, a store must also tell the dict's watchers
    // and count: the dict's own store does.
    if (for_write && managed_dict(obj) != nullptr) return nullptr;
    return reinterpret_cast<PyObject**>(reinterpret_cast<char*>(inline_values) +
                                        offsetof(InlineValues, values));
}

bool in_range(PyObject** values, Py_ssize_t index) {
    return index < header_of(values)->capacity;
}

bool add_to_insertion_order(PyObject** values, Py_ssize_t index) {
    InlineValues* header = header_of(values);
    if (header->size >= header->capacity) return false;
    uint8_t* order = reinterpret_cast<uint8_t*>(values + header->capacity);
    order[header->size] = static_cast<uint8_t>(index);
    header->size = static_cast<uint8_t>(header->size + 1);
    return true;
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

bool HotAttribute::learn(PyTypeObject* type) {
    if (!direct_storage) return false;
    if (_PyType_Lookup(type, *name_) != nullptr) return false;
    // The lookup gives the type a version tag if it can; without one the answer
    // holds for this access only.
    if (!version_tag_valid(type)) return true;
    if (type != type_) {
        type_ = type;
#if EVENT_VALUES_LAYOUT
        values_ = PyType_HasFeature(type, Py_TPFLAGS_MANAGED_DICT) &&
                  PyType_HasFeature(type, Py_TPFLAGS_HEAPTYPE) && layout::type_has_values(type);
#endif
        index_ = -1;
    }
    version_ = type->tp_version_tag;
    return true;
}

PyObject** HotAttribute::value_entry(PyObject* obj, bool for_write) {
#if EVENT_VALUES_LAYOUT
    if (!values_ || Py_TYPE(obj) != type_) return nullptr;
    PyObject** values = layout::values_array(obj, for_write);
    if (values == nullptr) return nullptr;
    if (index_ < 0) {
        // Not among the shared keys when last looked: perhaps now.
        index_ = layout::shared_key_index(type_, *name_);
        if (index_ < 0) return nullptr;
    }
    if (!layout::in_range(values, index_)) return nullptr;
    PyObject** entry = values + index_;
    // A first store also goes into the values' insertion order.
    if (for_write && *entry == nullptr && !layout::add_to_insertion_order(values, index_)) {
        return nullptr;
    }
    return entry;
#else
    (void)obj;
    (void)for_write;
    return nullptr;
#endif
}

int HotAttribute::read_storage(PyObject* obj, PyObject** value) {
    PyTypeObject* type = Py_TYPE(obj);
    if (type->tp_getattro != PyObject_GenericGetAttr) return 0;
    if (!knows(type) && !learn(type)) return 0;
    if (PyObject** entry = value_entry(obj, false)) {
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
    PyTypeObject* type = Py_TYPE(obj);
    if (type->tp_setattro != PyObject_GenericSetAttr) return 0;
    if (!knows(type) && !learn(type)) return 0;
    if (PyObject** entry = value_entry(obj, true)) {
        Ref old = Ref::steal(*entry);
        *entry = Ref::borrow(value).release();
        return 1;  // the old value goes last: releasing it may run any code
    }
    Ref dict = Ref::borrow(instance_dict(obj, type));
    if (!dict) return 0;
    return PyDict_SetItem(dict.get(), *name_, value) < 0 ? -1 : 1;
}

#else  // the object protocol only

int HotAttribute::read_storage(PyObject* /*obj*/, PyObject** /*value*/) {
    return 0;
}
int HotAttribute::write_storage(PyObject* /*obj*/, PyObject* /*value*/) {
    return 0;
}

#endif

Ref HotAttribute::get(PyObject* obj) {
    PyObject* value = nullptr;
    const int decided = read_storage(obj, &value);
    if (decided != 0) return Ref::steal(value);  // empty with an exception set when it failed
    return Ref::steal(PyObject_GetAttr(obj, *name_));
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

#if EVENT_VALUES_LAYOUT
// On a fresh instance whose class knows `_id` and `_num`: the first stores, made
// directly and in the opposite order, must read back through the instance dict
// as the object protocol would have made it, in the order of the stores.
// Returns 1, 0 or -1 as storage_agrees.
int first_stores_agree(PyObject* fresh, PyObject* first, PyObject* second) {
    HotAttribute id_attr(&names.id_attr);
    HotAttribute num_attr(&names.num);
    const int written = num_attr.write_storage(fresh, second);
    if (written <= 0) return written;
    if (id_attr.write_storage(fresh, first) < 0) return -1;
    int agree = reads_agree(id_attr, fresh, names.id_attr, first);
    if (agree <= 0) return agree;
    Ref dict = Ref::steal(PyObject_GenericGetDict(fresh, nullptr));
    if (!dict) return -1;
    Ref items = Ref::steal(PyDict_Items(dict.get()));
    if (!items) return -1;
    Ref expected = Ref::steal(Py_BuildValue("[(OO)(OO)]", names.num, second, names.id_attr, first));
    if (!expected) return -1;
    return PyObject_RichCompareBool(items.get(), expected.get(), Py_EQ);
}
#endif

// A plain class, as `Slots` and `Event` are, and instances with two attributes.
// Returns 1, 0 or -1 as storage_agrees.
int probe_storage() {
    Ref ns = Ref::steal(PyDict_New());
    if (!ns || PyDict_SetItem(ns.get(), names.dunder_module, names.full_name) < 0) return -1;
    Ref cls = Ref::steal(PyObject_CallFunction(reinterpret_cast<PyObject*>(&PyType_Type), "s()O",
                                               "probe", ns.get()));
    if (!cls) return -1;
    Ref probe = call(cls.get());
    if (!probe) return -1;
    Ref first = Ref::steal(PyList_New(0));
    if (!first) return -1;
    Ref second = Ref::steal(PyList_New(0));
    if (!second) return -1;
    if (PyObject_SetAttr(probe.get(), names.id_attr, first.get()) < 0 ||
        PyObject_SetAttr(probe.get(), names.num, second.get()) < 0) {
        return -1;
    }
    const int agree = storage_agrees(probe.get(), first.get(), second.get());
#if EVENT_VALUES_LAYOUT
    if (agree <= 0) return agree;
    Ref fresh = call(cls.get());
    if (!fresh) return -1;
    return first_stores_agree(fresh.get(), first.get(), second.get());
#else
    // Without a values array a fresh instance has no storage to write to.
    return agree;
#endif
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
