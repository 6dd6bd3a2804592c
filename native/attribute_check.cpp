// The check at import that the direct attribute paths read and write what the
// object protocol does: probe instances of a plain class, as `Slots` and `Event`
// are, read and written both ways, first by the words of their storage, then
// through HotAttribute.  Only a check that passed turns the direct paths on.
#include "attribute_check.hpp"

#include <cstdint>

#include "attributes.hpp"
#include "calls.hpp"
#include "handle.hpp"
#include "layout_readers.hpp"
#include "shared.hpp"

namespace event {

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
    if (!layout::made_for(values, layout::usable_size(keys)) || layout::values_set(values) != 2 ||
        layout::inserted(values, 0) != first_index || layout::inserted(values, 1) != second_index) {
        return 0;
    }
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
    set_direct_storage(false);
    if (!runs_on_compiled_version()) return 0;
    set_direct_storage(true);
    const int agree = probe_storage();
    set_direct_storage(agree > 0);
    if (agree < 0) return -1;
#endif
    return 0;
}

}  // namespace event
