// Attribute access: the misses of the hot reads and writes (learning a type, the
// instance dict, the object protocol), and the stamps that vouch for a type before
// 3.11.
//
// The direct paths read the interpreter's private layouts only through
// layout_readers.hpp, compiled only when the build found the mirrors of layout.h
// equal to the interpreter's own internal headers (EVENT_LAYOUT_CHECKED, set by
// setup.py), and used only once the check at import (attribute_check.cpp) has
// passed on the minor version the module was compiled against.
#include "attributes.hpp"

#include "compat.hpp"
#include "handle.hpp"

namespace event {

namespace {

// Off until the check at import has passed.
bool direct_storage = false;

}  // namespace

void set_direct_storage(bool on) {
    direct_storage = on;
}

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
    Ref dict = Ref::borrow(layout::instance_dict(obj, type));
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
    Ref dict = Ref::borrow(layout::instance_dict(obj, type));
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

#if EVENT_VALUES_LAYOUT
void HotMethod::learn(PyObject* obj, const TypeStamp& before, PyObject* function) {
    function_ = nullptr;
    PyTypeObject* type = Py_TYPE(obj);
    if (!direct_storage || !before.valid() || type->tp_getattro != PyObject_GenericGetAttr ||
        !layout::type_has_values(type) ||
        !PyType_HasFeature(Py_TYPE(function), Py_TPFLAGS_METHOD_DESCRIPTOR) ||
        TypeStamp::of(type) != before) {
        return;
    }
    // The bound function may have come from the instance's own storage: it must be
    // the type's, unchanged by the lookup.
    if (_PyType_Lookup(type, *name_) != function || TypeStamp::of(type) != before) return;
    stamp_ = before;
    function_ = function;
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
    return stamp.valid() && _PyType_Lookup(type, *name_) == nullptr && TypeStamp::of(type) == stamp;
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

}  // namespace event
