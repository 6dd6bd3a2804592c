// Attribute access: the misses of the hot reads and writes (learning a type, the
// instance dict, the object protocol), and the check at import that the direct
// paths read what the object protocol reads.
//
// The code that reads the interpreter's private layouts is here and in
// attributes.hpp alone, compiled only when the build found the mirrors of layout.h
// equal to the interpreter's own internal headers (EVENT_LAYOUT_CHECKED, set by
// setup.py), and used only when the running interpreter is the minor version it
// was compiled against and the check at import has passed.
#include "attributes.hpp"

#include <cstddef>
#include <cstdint>

#include "calls.hpp"
#include "handle.hpp"
#include "shared.hpp"

namespace event {

#if EVENT_VALUES_LAYOUT
namespace layout {
namespace {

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

// How many values an array made now holds: the keys' entries plus their room left.
// The sum never grows (see layout::in_bounds), so an array made earlier holds at
// least as many.
Py_ssize_t usable_size(const DictKeys* keys) {
    return keys->dk_nentries + keys->dk_usable;
}

// The place of `name` among the type's shared keys, or -1.
Py_ssize_t shared_key_index(PyTypeObject* type, PyObject* name) {
    const DictKeys* keys = shared_keys(type);
    if (keys == nullptr) return -1;
    const UnicodeEntry* entries = entries_of(keys);
    for (Py_ssize_t i = 0; i < keys->dk_nentries; ++i) {
        if (entries[i].me_key == name) return i;
    }
    return -1;
}

// The managed-dict word as bits, for comparisons.
uintptr_t dict_word(PyObject* obj) {
    return reinterpret_cast<uintptr_t>(layout::pre_header_word(obj, EVENT_MANAGED_DICT_WORD));
}

// May the type's instances keep a values array?
bool type_has_values(PyTypeObject* type) {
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

}  // namespace
}  // namespace layout
#endif  // EVENT_VALUES_LAYOUT

namespace {

#if EVENT_DIRECT_STORAGE

// Off until the check at import has passed.
bool direct_storage = false;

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

#if PY_VERSION_HEX < 0x030B0000

TypeStamp TypeStamp::of(PyTypeObject* type) {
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

bool TypeStamp::operator==(const TypeStamp& other) const {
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

bool TypeStamp::still(PyTypeObject* type) const {
    if (mro_ == nullptr || type->tp_mro != mro_) return false;
    for (Py_ssize_t i = 0; i < heap_types_; ++i) {
        if (dicts_[i]->ma_version_tag != versions_[i]) return false;
    }
    return true;
}

#endif

#if EVENT_DIRECT_STORAGE

bool HotAttribute::learn(PyTypeObject* type, Dropped& dropped) {
    forget(dropped);
    if (!direct_storage || type->tp_getattro != PyObject_GenericGetAttr ||
        type->tp_setattro != PyObject_GenericSetAttr) {
        return false;
    }
    // The stamp is read before the lookup: comparing a key of a class dict may run
    // code that modifies the class, and only an unchanged stamp vouches for the
    // answer.  A type with no valid stamp has nothing learnt about it.
    const TypeStamp stamp = TypeStamp::of(type);
    if (!stamp.valid() || _PyType_Lookup(type, *name_) != nullptr || TypeStamp::of(type) != stamp) {
        return false;
    }
#if EVENT_VALUES_LAYOUT
    if (layout::type_has_values(type)) {
        // A name not among the keys yet is added by the object protocol's store.
        const Py_ssize_t index = layout::shared_key_index(type, *name_);
        if (index < 0) return false;
        index_ = index;
    }
#endif
    known_.remember(type, stamp, dropped);
    return true;
}

int HotAttribute::read_storage(PyObject* obj, PyObject** value, Dropped& dropped) {
    PyTypeObject* type = Py_TYPE(obj);
    if (!known_.is(type) && !learn(type, dropped)) return 0;
    if (PyObject** values = hit(obj, false)) {
        if (values[index_] == nullptr) return 0;  // not set: the interpreter raises its own error
        *value = Py_NewRef(values[index_]);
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
    if (!known_.is(type) && !learn(type, dropped)) return 0;
    if (PyObject** values = hit(obj, true)) return store(values, value) ? 1 : 0;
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

bool HotAttribute::storage_decides(PyTypeObject* type) {
#if EVENT_DIRECT_STORAGE
    if (known_.is(type)) return true;  // learnt by exactly this judgement
#endif
    if (type->tp_getattro != PyObject_GenericGetAttr ||
        type->tp_setattro != PyObject_GenericSetAttr) {
        return false;
    }
    const TypeStamp stamp = TypeStamp::of(type);
    return stamp.valid() && _PyType_Lookup(type, *name_) == nullptr &&
           TypeStamp::of(type) == stamp;
}

Ref HotAttribute::get_by_type(PyObject* obj) {
    Dropped dropped;  // released last, after the value is ours
    PyObject* value = nullptr;
    const int decided = read_storage(obj, &value, dropped);
    if (decided != 0) return Ref::steal(value);  // empty with an exception set when it failed
    return Ref::steal(PyObject_GetAttr(obj, *name_));
}

int HotAttribute::set_by_type(PyObject* obj, PyObject* value) {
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
    if (!layout::type_has_values(type)) return 0;
    const layout::DictKeys* keys = layout::shared_keys(type);
    if (keys == nullptr) return 0;
    const Py_ssize_t first_index = layout::shared_key_index(type, names.id_attr);
    const Py_ssize_t second_index = layout::shared_key_index(type, names.num);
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
    layout::InlineValues* header = layout::header_of(values);
    const uint8_t* order = layout::insertion_order(header);
    if (!header->embedded || header->capacity != layout::usable_size(keys) || header->size != 2 ||
        order[0] != first_index || order[1] != second_index) {
        return 0;
    }
#else
    const auto* prefix = reinterpret_cast<const uint8_t*>(values);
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
