// Reads and writes of the hub's own attributes, with the behaviour of the generic
// attribute protocol.
#include "attributes.hpp"

#include "handle.hpp"

namespace event {

PyObject* HotAttribute::deciding_dict(PyObject* obj, bool for_write) {
#if PY_VERSION_HEX < 0x030B0000
    PyTypeObject* type = Py_TYPE(obj);
    if (type->tp_dictoffset <= 0) return nullptr;
    if (for_write ? type->tp_setattro != PyObject_GenericSetAttr
                  : type->tp_getattro != PyObject_GenericGetAttr) {
        return nullptr;
    }
    const bool known = PyType_HasFeature(type, Py_TPFLAGS_VALID_VERSION_TAG) &&
                       lacking_type_ == type && lacking_version_ == type->tp_version_tag;
    if (!known) {
        if (_PyType_Lookup(type, *name_) != nullptr) return nullptr;
        if (PyType_HasFeature(type, Py_TPFLAGS_VALID_VERSION_TAG)) {
            lacking_type_ = type;
            lacking_version_ = type->tp_version_tag;
        }
    }
    return *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(obj) + type->tp_dictoffset);
#else
    // From 3.11 on, instance attributes usually live outside any dict; the generic
    // protocol is the only public way to them there.
    (void)obj;
    (void)for_write;
    return nullptr;
#endif
}

// The dict is held across the lookup and the store: a key's __eq__ may replace the
// instance's __dict__ meanwhile and free it.
Ref HotAttribute::get(PyObject* obj) {
    if (Ref dict = Ref::borrow(deciding_dict(obj, false))) {
        Ref value = Ref::borrow(PyDict_GetItemWithError(dict.get(), *name_));
        if (value || PyErr_Occurred()) return value;
        // Missing: the generic lookup raises the interpreter's own AttributeError.
    }
    return Ref::steal(PyObject_GetAttr(obj, *name_));
}

int HotAttribute::set(PyObject* obj, PyObject* value) {
    if (Ref dict = Ref::borrow(deciding_dict(obj, true))) {
        return PyDict_SetItem(dict.get(), *name_, value);
    }
    return PyObject_SetAttr(obj, *name_, value);
}

}  // namespace event
