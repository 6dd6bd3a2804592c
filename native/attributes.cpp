// Attribute access: the object protocol, and the guarded direct reads and writes of
// an instance's own storage.
//
// Up to 3.10 an instance of a plain class keeps its attributes in its instance dict,
// found at the type's tp_dictoffset.  From 3.11 on it keeps them, until something
// asks for its __dict__, in a values array indexed like the type's shared keys; no
// public API reaches that array.  The code that reads the interpreter's private
// layouts for it is in this file alone, compiled only when the build found the
// mirrors of layout.h equal to the interpreter's own internal headers
// (EVENT_LAYOUT_CHECKED, set by setup.py), and used only when the running
// interpreter is the minor version it was compiled against and a check at import
// has shown that it reads what the object protocol reads.
#include "attributes.hpp"

#include <cstddef>
#include <cstdint>

#include "calls.hpp"
#include "handle.hpp"
#include "layout.h"
#include "shared.hpp"

#if defined(EVENT_GENERIC_ATTRIBUTES) || defined(Py_GIL_DISABLED)
// The object protocol only (a free-threaded build has no lock that would make a
// borrowed read of another object's storage safe).
#define EVENT_DIRECT_STORAGE 0
#define EVENT_VALUES_LAYOUT 0
#else
#define EVENT_DIRECT_STORAGE 1
#if defined(EVENT_LAYOUT_CHECKED) && defined(EVENT_LAYOUT_MINOR)
#define EVENT_VALUES_LAYOUT EVENT_LAYOUT_MINOR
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

using DictKeys = event_dict_keys;
using UnicodeEntry = event_unicode_entry;

const DictKeys* shared_keys(PyTypeObject* type) {
    const void* shared = reinterpret_cast<PyHeapTypeObject*>(type)->ht_cached_keys;
    if (shared == nullptr) return nullptr;
    const auto* keys = static_cast<const DictKeys*>(shared);
    return keys->dk_kind == EVENT_SPLIT_KEYS ? keys : nullptr;
}

const UnicodeEntry* entries_of(const DictKeys* keys) {
    const char* indices = reinterpret_cast<const char*>(keys) + offsetof(DictKeys, dk_indices);
    return reinterpret_cast<const UnicodeEntry*>(indices +
                                                 (size_t{1} << keys->dk_log2_index_bytes));
}

// How many values an instance's array holds for these keys: entries are only ever
// appended to shared keys, so entries and room left always add up to the same.
Py_ssize_t usable_size(const DictKeys* keys) {
    return keys->dk_nentries + keys->dk_usable;
}

// The place of `name` among the type's shared keys, or -1.  `hint`, the place found
// last time, is checked first.
Py_ssize_t shared_key_index(PyTypeObject* type, PyObject* name, Py_ssize_t hint) {
    const DictKeys* keys = shared_keys(type);
    if (keys == nullptr) return -1;
    const UnicodeEntry* entries = entries_of(keys);
    if (hint >= 0 && hint < keys->dk_nentries && entries[hint].me_key == name) return hint;
    for (Py_ssize_t i = 0; i < keys->dk_nentries; ++i) {
        if (entries[i].me_key == name) return i;
    }
    return -1;
}

// The `word`th pointer-sized word before the object header (the pre-header that
// the interpreter allocates for types with Py_TPFLAGS_MANAGED_DICT), read as a
// plain pointer: no reference is taken to what it may point to.
void* pre_header_word(PyObject* obj, int word) {
    void* const* at = reinterpret_cast<void* const*>(obj) - word;
    return *at;
}

// The same word as bits, for comparisons.
uintptr_t dict_word(PyObject* obj) {
    return reinterpret_cast<uintptr_t>(pre_header_word(obj, EVENT_MANAGED_DICT_WORD));
}

#if EVENT_VALUES_LAYOUT == 11 || EVENT_VALUES_LAYOUT == 12
// 3.11 and 3.12: the values array is preceded by bytes of its own: [-1] the size
// of that prefix, [-2] the number of values set, and below them the insertion
// order (`_PyDictValues_AddToInsertionOrder`).  The array holds as many values
// as the type's shared keys can name, and the prefix is that number plus two,
// rounded up to whole pointers (checked at import).
const uint8_t* prefix_of(PyObject** values) {
    return reinterpret_cast<const uint8_t*>(values);
}

bool in_range(PyObject** values, Py_ssize_t index) {
    return index + 2 < prefix_of(values)[-1];
}

bool add_to_insertion_order(PyObject** values, Py_ssize_t index) {
    uint8_t* size = reinterpret_cast<uint8_t*>(values) - 2;
    const int used = *size;
    if (used + 2 >= size[1]) return false;
    size[-(used + 1)] = static_cast<uint8_t>(index);
    *size = static_cast<uint8_t>(used + 1);
    return true;
}

bool type_has_values(PyTypeObject* /*type*/) {
    return true;
}
#endif

#if EVENT_VALUES_LAYOUT == 11
// `_PyObject_ManagedDictPointer` is the third word before the header,
// `_PyObject_ValuesPointer` the fourth.
PyObject* managed_dict(PyObject* obj) {
    return static_cast<PyObject*>(pre_header_word(obj, EVENT_MANAGED_DICT_WORD));
}

PyObject** values_array(PyObject* obj, bool for_write) {
    auto** values = static_cast<PyObject**>(pre_header_word(obj, EVENT_VALUES_WORD));
    if (for_write && values != nullptr && managed_dict(obj) != nullptr) return nullptr;
    return values;
}
#elif EVENT_VALUES_LAYOUT == 12
// `_PyObject_DictOrValuesPointer` is the third word before the header, the union
// `PyDictOrValues`: the dict, or the values array less one byte, told apart by the
// lowest bit (`_PyDictOrValues_IsValues`, `_PyDictOrValues_GetValues`).
PyObject* managed_dict(PyObject* obj) {
    void* word = pre_header_word(obj, EVENT_MANAGED_DICT_WORD);
    return (reinterpret_cast<uintptr_t>(word) & 1) ? nullptr : static_cast<PyObject*>(word);
}

PyObject** values_array(PyObject* obj, bool /*for_write*/) {
    void* word = pre_header_word(obj, EVENT_MANAGED_DICT_WORD);
    if ((reinterpret_cast<uintptr_t>(word) & 1) == 0) return nullptr;
    return reinterpret_cast<PyObject**>(static_cast<char*>(word) + 1);
}
#elif EVENT_VALUES_LAYOUT >= 13
// 3.13 on: `MANAGED_DICT_OFFSET` is the third word before the header;
// `_PyObject_InlineValues` follows the header, for types with
// Py_TPFLAGS_INLINE_VALUES whose instances have nothing else after it.
using InlineValues = event_inline_values;

bool type_has_values(PyTypeObject* type) {
    return PyType_HasFeature(type, Py_TPFLAGS_INLINE_VALUES) &&
           type->tp_basicsize == static_cast<Py_ssize_t>(sizeof(PyObject));
}

PyObject* managed_dict(PyObject* obj) {
    return static_cast<PyObject*>(pre_header_word(obj, EVENT_MANAGED_DICT_WORD));
}

InlineValues* inline_values(PyObject* obj) {
    return reinterpret_cast<InlineValues*>(reinterpret_cast<char*>(obj) + sizeof(PyObject));
}

InlineValues* header_of(PyObject** values) {
    return reinterpret_cast<InlineValues*>(reinterpret_cast<char*>(values) -
                                           offsetof(InlineValues, values));
}

PyObject** values_array(PyObject* obj, bool for_write) {
    InlineValues* header = inline_values(obj);
    if (!header->valid) return nullptr;  // a dict has taken the values over
    // While a dict shares the values, a store must also tell the dict's watchers
    // and count: the dict's own store does.
    if (for_write && managed_dict(obj) != nullptr) return nullptr;
    return reinterpret_cast<PyObject**>(reinterpret_cast<char*>(header) +
                                        offsetof(InlineValues, values));
}

const uint8_t* insertion_order(const InlineValues* header) {
    return reinterpret_cast<const uint8_t*>(header->values + header->capacity);
}

bool in_range(PyObject** values, Py_ssize_t index) {
    return index < header_of(values)->capacity;
}

bool add_to_insertion_order(PyObject** values, Py_ssize_t index) {
    InlineValues* header = header_of(values);
    if (header->size >= header->capacity) return false;  // the order array is full
    auto* order = const_cast<uint8_t*>(insertion_order(header));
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
    // (A managed dict without the layout above has no positive offset.)
    const Py_ssize_t offset = type->tp_dictoffset;
    if (offset <= 0) return nullptr;  // none, or at the end of a variable-size object
    return *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(obj) + offset);
}

#endif  // EVENT_DIRECT_STORAGE

}  // namespace

void HotAttribute::forget(Dropped& dropped) {
    values_ = false;
    index_hint_ = -1;
    known_.forget(dropped);
}

#if EVENT_DIRECT_STORAGE

bool HotAttribute::learn(PyTypeObject* type, Dropped& dropped) {
    if (!direct_storage) return false;
    // The stamp is read before the lookup: comparing a key of a class dict may run
    // code that modifies the class, and only an unchanged stamp vouches for the
    // answer.  A type with no valid stamp has nothing learnt about it.
    const TypeStamp before = TypeStamp::of(type);
    const bool defined = before.valid() && _PyType_Lookup(type, *name_) != nullptr;
    if (!before.valid() || defined || TypeStamp::of(type) != before) {
        forget(dropped);
        return false;
    }
    known_.remember(type, before, dropped);
#if EVENT_VALUES_LAYOUT
    values_ = PyType_HasFeature(type, Py_TPFLAGS_MANAGED_DICT) &&
              PyType_HasFeature(type, Py_TPFLAGS_HEAPTYPE) && layout::type_has_values(type);
#endif
    index_hint_ = -1;
    return true;
}

inline PyObject** HotAttribute::value_entry(PyObject* obj, bool for_write) {
#if EVENT_VALUES_LAYOUT
    // Called only for an instance of the type known.
    if (!values_) return nullptr;
    PyObject** values = layout::values_array(obj, for_write);
    if (values == nullptr) return nullptr;
    const Py_ssize_t index = layout::shared_key_index(Py_TYPE(obj), *name_, index_hint_);
    if (index < 0 || !layout::in_range(values, index)) return nullptr;
    index_hint_ = index;
    PyObject** entry = values + index;
    // A first store also goes into the values' insertion order.
    if (for_write && *entry == nullptr && !layout::add_to_insertion_order(values, index)) {
        return nullptr;
    }
    return entry;
#else
    (void)obj;
    (void)for_write;
    return nullptr;
#endif
}

int HotAttribute::read_storage(PyObject* obj, PyObject** value, Dropped& dropped) {
    PyTypeObject* type = Py_TYPE(obj);
    if (type->tp_getattro != PyObject_GenericGetAttr) return 0;
    if (!known_.is(type) && !learn(type, dropped)) return 0;
    if (PyObject** entry = value_entry(obj, false)) {
        if (*entry == nullptr) return 0;  // not set: the interpreter raises its own error
        *value = Py_NewRef(*entry);
        return 1;
    }
    // Held: comparing a key of the dict may run code that replaces obj.__dict__.
    Ref dict = Ref::borrow(instance_dict(obj, type));
    if (!dict) return 0;
    PyObject* found = PyDict_GetItemWithError(dict.get(), *name_);
    if (found == nullptr) return PyErr_Occurred() ? -1 : 0;
    *value = Py_NewRef(found);
    return 1;
}

int HotAttribute::write_storage(PyObject* obj, PyObject* value, Dropped& dropped) {
    PyTypeObject* type = Py_TYPE(obj);
    if (type->tp_setattro != PyObject_GenericSetAttr) return 0;
    if (!known_.is(type) && !learn(type, dropped)) return 0;
    if (PyObject** entry = value_entry(obj, true)) {
        Ref old = Ref::steal(*entry);
        *entry = Py_NewRef(value);
        return 1;  // the old value goes last: releasing it may run any code
    }
    Ref dict = Ref::borrow(instance_dict(obj, type));
    if (!dict) return 0;
    return PyDict_SetItem(dict.get(), *name_, value) < 0 ? -1 : 1;
}

#else  // the object protocol only

int HotAttribute::read_storage(PyObject* /*obj*/, PyObject** /*value*/, Dropped& /*dropped*/) {
    return 0;
}
int HotAttribute::write_storage(PyObject* /*obj*/, PyObject* /*value*/, Dropped& /*dropped*/) {
    return 0;
}

#endif

Ref HotAttribute::get(PyObject* obj) {
#if EVENT_VALUES_LAYOUT
    // The usual case first, in line: an instance of the type known, unmodified,
    // whose values array holds the attribute.
    PyTypeObject* type = Py_TYPE(obj);
    if (values_ && type->tp_getattro == PyObject_GenericGetAttr && known_.is(type)) {
        PyObject** entry = value_entry(obj, false);
        if (entry != nullptr && *entry != nullptr) return Ref::borrow(*entry);
    }
#endif
    Dropped dropped;  // released last, after the value is ours
    PyObject* value = nullptr;
    const int decided = read_storage(obj, &value, dropped);
    if (decided != 0) return Ref::steal(value);  // empty with an exception set when it failed
    return Ref::steal(PyObject_GetAttr(obj, *name_));
}

int HotAttribute::set(PyObject* obj, PyObject* value) {
#if EVENT_VALUES_LAYOUT
    // The usual case first, in line, as in get.
    PyTypeObject* type = Py_TYPE(obj);
    if (values_ && type->tp_setattro == PyObject_GenericSetAttr && known_.is(type)) {
        if (PyObject** entry = value_entry(obj, true)) {
            Ref old = Ref::steal(*entry);
            *entry = Py_NewRef(value);
            return 0;  // the old value goes last: releasing it may run any code
        }
    }
#endif
    Dropped dropped;
    const int decided = write_storage(obj, value, dropped);
    if (decided != 0) return decided > 0 ? 0 : -1;
#if PY_VERSION_HEX < 0x030B0000
    // Before 3.11 the interpreter's own store keeps the instance dict borrowed
    // across the key comparisons, which may replace obj.__dict__ and free it: held
    // here until the store is done.  (From 3.11 on, asking for the dict pointer
    // would make a dict the instance does not have.)
    PyObject** dict = _PyObject_GetDictPtr(obj);
    Ref held = Ref::borrow(dict != nullptr ? *dict : nullptr);
#endif
    return PyObject_SetAttr(obj, *name_, value);
}

namespace {

#if EVENT_DIRECT_STORAGE

// Is the running interpreter the minor version whose headers the module was
// compiled against?  A build loaded by another one (which the exec step warns
// about) must not read any layout.
bool runs_on_compiled_version() {
    int major = 0, minor = 0;
    running_version(&major, &minor);
    return major == PY_MAJOR_VERSION && minor == PY_MINOR_VERSION;
}

// A HotAttribute of the check's own, which lets go of the probe class at the end.
struct ProbeAttribute {
    explicit ProbeAttribute(PyObject* const* name) : attr(name) {}
    ProbeAttribute(const ProbeAttribute&) = delete;
    ProbeAttribute& operator=(const ProbeAttribute&) = delete;
    ~ProbeAttribute() {
        Dropped dropped;
        attr.forget(dropped);
    }
    HotAttribute attr;
};

// Reads `attr` on `probe` directly and through the object protocol. Returns 1 when
// both give `expected` (the direct read deciding), 0 when they disagree, or -1 with
// an exception set.
int reads_agree(HotAttribute& attr, PyObject* probe, PyObject* name, PyObject* expected) {
    Dropped dropped;
    PyObject* direct = nullptr;
    const int decided = attr.read_storage(probe, &direct, dropped);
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
    ProbeAttribute id_attr(&names.id_attr);
    ProbeAttribute num_attr(&names.num);
    ProbeAttribute data_attr(&names.data);
    Ref third = Ref::steal(PyList_New(0));
    if (!third) return -1;
    // As the instance was made, after its __dict__ has been asked for, and after
    // its __dict__ has been replaced by another dict (which takes the values over).
    for (int round = 0; round < 3; ++round) {
        int agree = reads_agree(id_attr.attr, probe, names.id_attr, first);
        if (agree <= 0) return agree;
        agree = reads_agree(num_attr.attr, probe, names.num, second);
        if (agree <= 0) return agree;
        Dropped dropped;
        PyObject* missing = nullptr;
        const int decided = data_attr.attr.read_storage(probe, &missing, dropped);
        Ref held = Ref::steal(missing);
        if (decided != 0) return decided < 0 ? -1 : 0;

        const int written = num_attr.attr.write_storage(probe, third.get(), dropped);
        if (written <= 0) return written;
        agree = reads_agree(num_attr.attr, probe, names.num, third.get());
        if (agree <= 0) return agree;
        if (PyObject_SetAttr(probe, names.num, second) < 0) return -1;

        Ref dict = Ref::steal(PyObject_GenericGetDict(probe, nullptr));
        if (!dict) return -1;
        if (round == 1) {
            Ref copy = Ref::steal(PyDict_Copy(dict.get()));
            if (!copy || PyObject_SetAttrString(probe, "__dict__", copy.get()) < 0) return -1;
        }
    }
    return 1;
}

#if EVENT_VALUES_LAYOUT
// Before any direct read takes a reference to anything: on `probe`, a fresh
// instance whose `_id` (`first`) and then `_num` (`second`) were stored through the
// object protocol, the words of its storage must hold what the object protocol
// says, compared as bits.  Returns 1 when they do, 0 when not, -1 with an
// exception set.
int storage_words_agree(PyObject* probe, PyObject* first, PyObject* second) {
    PyTypeObject* type = Py_TYPE(probe);
    if (!PyType_HasFeature(type, Py_TPFLAGS_MANAGED_DICT) || !layout::type_has_values(type)) {
        return 0;
    }
    const layout::DictKeys* keys = layout::shared_keys(type);
    if (keys == nullptr) return 0;
    const Py_ssize_t first_index = layout::shared_key_index(type, names.id_attr, -1);
    const Py_ssize_t second_index = layout::shared_key_index(type, names.num, -1);
    if (first_index < 0 || second_index < 0) return 0;
    const uintptr_t dict_before = layout::dict_word(probe);
#if EVENT_VALUES_LAYOUT == 12
    if ((dict_before & 1) == 0) return 0;  // the values, not a dict
#else
    if (dict_before != 0) return 0;  // no dict yet
#endif
    PyObject** values = layout::values_array(probe, false);
    if (values == nullptr) return 0;
#if EVENT_VALUES_LAYOUT >= 13
    const layout::InlineValues* header = layout::header_of(values);
    const uint8_t* order = layout::insertion_order(header);
    if (!header->embedded || header->capacity != layout::usable_size(keys) || header->size != 2 ||
        order[0] != first_index || order[1] != second_index) {
        return 0;
    }
#else
    const uint8_t* prefix = layout::prefix_of(values);
    constexpr Py_ssize_t kWord = sizeof(void*);
    const Py_ssize_t rounded = (layout::usable_size(keys) + 2 + kWord - 1) / kWord * kWord;
    if (prefix[-1] != rounded || prefix[-2] != 2 || prefix[-3] != first_index ||
        prefix[-4] != second_index) {
        return 0;
    }
#endif
    if (values[first_index] != first || values[second_index] != second) return 0;
    // Asked for, the dict appears in its word.
    Ref dict = Ref::steal(PyObject_GenericGetDict(probe, nullptr));
    if (!dict) return -1;
    return layout::dict_word(probe) == reinterpret_cast<uintptr_t>(dict.get());
}

// On a fresh instance whose class knows `_id` and `_num`: the first stores, made
// directly and in the opposite order, must read back through the instance dict
// as the object protocol would have made it, in the order of the stores.
// Returns 1, 0 or -1 as storage_agrees.
int first_stores_agree(PyObject* fresh, PyObject* first, PyObject* second) {
    ProbeAttribute id_attr(&names.id_attr);
    ProbeAttribute num_attr(&names.num);
    Dropped dropped;
    const int written = num_attr.attr.write_storage(fresh, second, dropped);
    if (written <= 0) return written;
    if (id_attr.attr.write_storage(fresh, first, dropped) < 0) return -1;
    int agree = reads_agree(id_attr.attr, fresh, names.id_attr, first);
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

// An instance of `cls` with `_id` set to `first` and then `_num` to `second`,
// through the object protocol.  Empty with an exception set on failure.
Ref probe_instance(PyObject* cls, PyObject* first, PyObject* second) {
    Ref probe = call(cls);
    if (!probe || PyObject_SetAttr(probe.get(), names.id_attr, first) < 0 ||
        PyObject_SetAttr(probe.get(), names.num, second) < 0) {
        return Ref();
    }
    return probe;
}

// A plain class, as `Slots` and `Event` are, and instances with two attributes.
// Returns 1, 0 or -1 as storage_agrees.
int probe_storage() {
    Ref ns = Ref::steal(PyDict_New());
    if (!ns || PyDict_SetItem(ns.get(), names.dunder_module, names.full_name) < 0) return -1;
    Ref cls = Ref::steal(PyObject_CallFunction(reinterpret_cast<PyObject*>(&PyType_Type), "s()O",
                                               "probe", ns.get()));
    if (!cls) return -1;
    Ref first = Ref::steal(PyList_New(0));
    if (!first) return -1;
    Ref second = Ref::steal(PyList_New(0));
    if (!second) return -1;
#if EVENT_VALUES_LAYOUT
    {
        Ref words = probe_instance(cls.get(), first.get(), second.get());
        if (!words) return -1;
        const int agree = storage_words_agree(words.get(), first.get(), second.get());
        if (agree <= 0) return agree;
    }
#endif
    Ref probe = probe_instance(cls.get(), first.get(), second.get());
    if (!probe) return -1;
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
    direct_storage = false;
    if (!runs_on_compiled_version()) return 0;
    direct_storage = true;
    const int agree = probe_storage();
    direct_storage = agree > 0;
    if (agree < 0) return -1;
#endif
    return 0;
}

}  // namespace event
