// Calling a class (calls.hpp): what `type.__call__` does for a class made by
// `type` whose instances come from `object.__new__` and whose `__init__` is found
// on the class, done step for step, without the argument tuple and the slot
// wrapper that the generic call makes for it.
#include "calls.hpp"
#include "function.hpp"
#include "shared.hpp"

namespace event {
namespace {

// The most arguments a class call takes this way; a call with more takes the
// generic one.
constexpr size_t kMostClassArguments = 3;

// The `tp_init` that `type` gives a class defining `__init__` (it looks the
// method up and calls it), learnt from the module's own Slots.
initproc init_by_lookup = nullptr;

// Does calling `init` with the instance first do what calling its binding to the
// instance does?  It does for what binds as a plain method.
bool binds_as_method(PyObject* init) {
#if PY_VERSION_HEX >= 0x03080000
    return PyType_HasFeature(Py_TYPE(init), Py_TPFLAGS_METHOD_DESCRIPTOR);
#else
    return PyFunction_Check(init) || is_module_function(init);
#endif
}

// What `init_by_lookup` does for `obj`, whose type has it: `__init__` looked up on
// the type, bound or called with `obj` first, and its result checked.
int run_init(PyObject* obj, PyObject* const* args, size_t nargs) {
    PyTypeObject* type = Py_TYPE(obj);
    Ref init = Ref::borrow(_PyType_Lookup(type, names.dunder_init));
    if (!init) {
        PyErr_SetObject(PyExc_AttributeError, names.dunder_init);
        return -1;
    }
    Ref result;
    if (binds_as_method(init.get())) {
        PyObject* stack[1 + kMostClassArguments];
        stack[0] = obj;
        for (size_t i = 0; i < nargs; ++i) stack[i + 1] = args[i];
        result = call_vector(init.get(), stack, nargs + 1);
    } else if (descrgetfunc bind = Py_TYPE(init.get())->tp_descr_get) {
        Ref bound = Ref::steal(bind(init.get(), obj, reinterpret_cast<PyObject*>(type)));
        if (!bound) return -1;
        result = call_vector(bound.get(), args, nargs);
    } else {
        result = call_vector(init.get(), args, nargs);
    }
    if (!result) return -1;
    if (result.get() != Py_None) {
        PyErr_Format(PyExc_TypeError, "__init__() should return None, not '%.200s'",
                     Py_TYPE(result.get())->tp_name);
        return -1;
    }
    return 0;
}

// `type->tp_init(obj, args, NULL)` for any other initialiser, with the tuple it takes.
int run_other_init(initproc init, PyObject* obj, PyObject* const* args, size_t nargs) {
    Ref tuple = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(nargs)));
    if (!tuple) return -1;
    for (size_t i = 0; i < nargs; ++i) {
        PyTuple_SET_ITEM(tuple.get(), static_cast<Py_ssize_t>(i), Py_NewRef(args[i]));
    }
    return init(obj, tuple.get(), nullptr);
}

}  // namespace

void learn_init_by_lookup(PyObject* made_by_type) {
    if (init_by_lookup == nullptr && PyType_Check(made_by_type)) {
        initproc init = reinterpret_cast<PyTypeObject*>(made_by_type)->tp_init;
        if (init != PyBaseObject_Type.tp_init) init_by_lookup = init;
    }
}

Ref call_class_vector(PyObject* cls, PyObject* const* args, size_t nargs) {
    if (Py_TYPE(cls) != &PyType_Type || init_by_lookup == nullptr || nargs > kMostClassArguments) {
        return call_vector(cls, args, nargs);
    }
    auto* type = reinterpret_cast<PyTypeObject*>(cls);
    if (type->tp_new != PyBaseObject_Type.tp_new || type->tp_init != init_by_lookup) {
        return call_vector(cls, args, nargs);
    }
    // As the generic call of any object does.
    if (Py_EnterRecursiveCall(" while calling a Python object")) return Ref();
    // object.__new__ with the arguments checks only that the class has an
    // initialiser of its own, which it has: the same without them.
    Ref obj = Ref::steal(type->tp_new(type, names.empty_tuple, nullptr));
    if (obj && PyObject_TypeCheck(obj.get(), type)) {
        // Read afresh, as type.__call__ does: making the instance may have run code.
        initproc init = Py_TYPE(obj.get())->tp_init;
        int status = 0;
        if (init == init_by_lookup) {
            status = run_init(obj.get(), args, nargs);
        } else if (init != nullptr) {
            status = run_other_init(init, obj.get(), args, nargs);
        }
        if (status < 0) obj.reset();
    }
    Py_LeaveRecursiveCall();
    return obj;
}

}  // namespace event
