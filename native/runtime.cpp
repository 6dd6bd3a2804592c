// Interned names, process-wide state and the object-protocol helpers shared by the
// module shell, the rendezvous and the demonstration.
#include "runtime.hpp"

namespace event {

const char kFullName[] = "tavrik.pypack.system.event";

Names names;
ProcessState process;

namespace {

PyObject* make_tuple(PyObject* const* items, Py_ssize_t count) {
    PyObject* tuple = PyTuple_New(count);
    if (tuple == nullptr) return nullptr;
    for (Py_ssize_t i = 0; i < count; ++i) {
        Py_INCREF(items[i]);
        PyTuple_SET_ITEM(tuple, i, items[i]);
    }
    return tuple;
}

#if !EVENT_HAVE_VECTORCALL
// The keyword dictionary that calls need before vectorcall. Returns a new reference
// or NULL with an exception set.
PyObject* keyword_dict(PyObject* const* values, PyObject* kwnames) {
    Ref kwargs = Ref::steal(PyDict_New());
    if (!kwargs) return nullptr;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(kwnames); ++i) {
        if (PyDict_SetItem(kwargs.get(), PyTuple_GET_ITEM(kwnames, i), values[i]) < 0) {
            return nullptr;
        }
    }
    return kwargs.release();
}
#endif

// Is this module still running its body? Errors count as "no", as for the
// interpreter's own check.
bool is_initialising(PyObject* module) {
    Ref spec = Ref::steal(PyObject_GetAttr(module, names.dunder_spec));
    if (!spec) {
        PyErr_Clear();
        return false;
    }
    Ref flag = Ref::steal(PyObject_GetAttr(spec.get(), names.initializing));
    if (!flag) {
        PyErr_Clear();
        return false;
    }
    int truth = PyObject_IsTrue(flag.get());
    if (truth < 0) PyErr_Clear();
    return truth > 0;
}

// Looks `name` up on the type of `obj`, as the interpreter does for special
// methods, into `method`.  A plain Python function is kept as it is, to be called
// with `obj` as its first argument (no bound method is made for it): `self` is set
// to `obj` then, and left empty when `method` is the attribute bound to `obj`.
// Returns 0, or -1 with AttributeError (or the binding's error) set.
int lookup_special(PyObject* obj, PyObject* name, Ref& method, Ref& self) {
    Ref attr = Ref::borrow(_PyType_Lookup(Py_TYPE(obj), name));
    if (!attr) {
        PyErr_SetObject(PyExc_AttributeError, name);
        return -1;
    }
    descrgetfunc bind = Py_TYPE(attr.get())->tp_descr_get;
    if (bind == nullptr || PyFunction_Check(attr.get())) {
        if (bind != nullptr) self = Ref::borrow(obj);
        method = std::move(attr);
        return 0;
    }
    method = Ref::steal(bind(attr.get(), obj, reinterpret_cast<PyObject*>(Py_TYPE(obj))));
    return method ? 0 : -1;
}

// method(self, *args), or method(*args) without `self`. Returns a new reference, or
// NULL with an exception set.
PyObject* call_special(PyObject* method, PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    PyObject* stack[4];
    stack[0] = self;
    for (Py_ssize_t i = 0; i < nargs; ++i) stack[i + 1] = args[i];
    PyObject* const* first = self != nullptr ? stack : stack + 1;
    const Py_ssize_t count = self != nullptr ? nargs + 1 : nargs;
#if PY_VERSION_HEX >= 0x03090000
    return PyObject_Vectorcall(method, first, static_cast<size_t>(count), nullptr);
#elif EVENT_HAVE_VECTORCALL
    return _PyObject_Vectorcall(method, first, static_cast<size_t>(count), nullptr);
#else
    return _PyObject_FastCallDict(method, const_cast<PyObject**>(first), count, nullptr);
#endif
}

}  // namespace

int init_names() {
    if (names.empty_tuple != nullptr) return 0;
    Names made{};
#define EVENT_MAKE_NAME(member, text)               \
    made.member = PyUnicode_InternFromString(text); \
    if (made.member == nullptr) return -1;
    EVENT_INTERNED_NAMES(EVENT_MAKE_NAME)
#undef EVENT_MAKE_NAME
    if (!(made.zero = PyLong_FromLong(0))) return -1;
    if (!(made.one = PyLong_FromLong(1))) return -1;
    if (!(made.two = PyLong_FromLong(2))) return -1;
    if (!(made.payload_2222 = PyLong_FromLong(2222))) return -1;
    if (!(made.empty_tuple = PyTuple_New(0))) return -1;
    if (!(made.timeout_kwnames = make_tuple(&made.timeout, 1))) return -1;
    PyObject* thread_keywords[] = {made.target, made.name};
    if (!(made.thread_kwnames = make_tuple(thread_keywords, 2))) return -1;
    if (!(made.end_kwnames = make_tuple(&made.end, 1))) return -1;
    // A failure above leaves the earlier objects allocated: a failed import is rare
    // and a retry makes a fresh set.
    names = made;
    return 0;
}

PyObject* lookup_global(PyObject* globals, PyObject* name) {
    if (globals != nullptr) {
        PyObject* value = PyDict_GetItemWithError(globals, name);
        if (value != nullptr) return Ref::borrow(value).release();
        if (PyErr_Occurred()) return nullptr;
    }
    if (process.builtins != nullptr) {
        PyObject* builtins = PyModule_GetDict(process.builtins);
        PyObject* value = PyDict_GetItemWithError(builtins, name);
        if (value != nullptr) return Ref::borrow(value).release();
        if (PyErr_Occurred()) return nullptr;
    }
    PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
    return nullptr;
}

PyObject* import_absolute(PyObject* name, PyObject* globals) {
    PyObject* modules = PyImport_GetModuleDict();
    Ref module;
    if (PyDict_Check(modules)) {
        module = Ref::borrow(PyDict_GetItemWithError(modules, name));
        if (!module && PyErr_Occurred()) return nullptr;
    } else {
        module = Ref::steal(PyObject_GetItem(modules, name));
        if (!module) {
            if (!PyErr_ExceptionMatches(PyExc_KeyError)) return nullptr;
            PyErr_Clear();
        }
    }
    if (module && module.get() != Py_None && !is_initialising(module.get())) {
        return module.release();
    }
    Ref locals = Ref::steal(PyDict_New());
    if (!locals) return nullptr;
    return PyImport_ImportModuleLevelObject(name, globals, locals.get(), nullptr, 0);
}

int print_line(PyObject* value) {
    Ref print = Ref::borrow(process.print);
    if (!print) {
        PyErr_Format(PyExc_NameError, "name '%U' is not defined", names.print);
        return -1;
    }
    Ref text = Ref::steal(PyObject_Str(value));
    if (!text) return -1;
    Ref line = Ref::steal(PyUnicode_Concat(text.get(), names.newline));
    if (!line) return -1;
    // print(line, end="")
#if PY_VERSION_HEX >= 0x03090000
    PyObject* args[] = {line.get(), names.empty_string};
    Ref result = Ref::steal(PyObject_Vectorcall(print.get(), args, 1, names.end_kwnames));
#else
    Ref positional = Ref::steal(PyTuple_Pack(1, line.get()));
    Ref kwargs = Ref::steal(PyDict_New());
    if (!positional || !kwargs || PyDict_SetItem(kwargs.get(), names.end, names.empty_string) < 0) {
        return -1;
    }
    Ref result = Ref::steal(PyObject_Call(print.get(), positional.get(), kwargs.get()));
#endif
    return result ? 0 : -1;
}

PyObject* call_no_args(PyObject* callable) {
#if PY_VERSION_HEX >= 0x03090000
    return PyObject_CallNoArgs(callable);
#else
    return PyObject_Call(callable, names.empty_tuple, nullptr);
#endif
}

PyObject* call_one_arg(PyObject* callable, PyObject* arg) {
#if PY_VERSION_HEX >= 0x03090000
    return PyObject_CallOneArg(callable, arg);
#else
    return PyObject_CallFunctionObjArgs(callable, arg, nullptr);
#endif
}

PyObject* call_with_keywords(PyObject* callable, PyObject* const* values, PyObject* kwnames) {
#if PY_VERSION_HEX >= 0x03090000
    return PyObject_Vectorcall(callable, values, 0, kwnames);
#elif EVENT_HAVE_VECTORCALL
    return _PyObject_Vectorcall(callable, values, 0, kwnames);
#else
    Ref kwargs = Ref::steal(keyword_dict(values, kwnames));
    if (!kwargs) return nullptr;
    return PyObject_Call(callable, names.empty_tuple, kwargs.get());
#endif
}

PyObject* call_method_no_args(PyObject* obj, PyObject* name) {
#if PY_VERSION_HEX >= 0x03090000
    return PyObject_CallMethodNoArgs(obj, name);
#else
    Ref method = Ref::steal(PyObject_GetAttr(obj, name));
    if (!method) return nullptr;
    return call_no_args(method.get());
#endif
}

PyObject* call_method_args(PyObject* obj, PyObject* name, PyObject* const* args, Py_ssize_t nargs) {
    Ref method = Ref::steal(PyObject_GetAttr(obj, name));
    if (!method) return nullptr;
#if PY_VERSION_HEX >= 0x03090000
    return PyObject_Vectorcall(method.get(), args, static_cast<size_t>(nargs), nullptr);
#else
    Ref tuple = Ref::steal(make_tuple(args, nargs));
    if (!tuple) return nullptr;
    return PyObject_Call(method.get(), tuple.get(), nullptr);
#endif
}

PyObject* call_method_keywords(PyObject* obj, PyObject* name, PyObject* const* values,
                               PyObject* kwnames) {
    // One slot before the values for `obj`, as method calls take it.
    PyObject* stack[4];
    const Py_ssize_t count = PyTuple_GET_SIZE(kwnames);
    if (count <= 3) {
        stack[0] = obj;
        for (Py_ssize_t i = 0; i < count; ++i) stack[i + 1] = values[i];
    }
#if PY_VERSION_HEX >= 0x03090000
    if (count <= 3) return PyObject_VectorcallMethod(name, stack, 1, kwnames);
#endif
    Ref method = Ref::steal(PyObject_GetAttr(obj, name));
    if (!method) return nullptr;
#if !EVENT_HAVE_VECTORCALL
    // Unpack a bound method, as the interpreter's own call does, so that no keyword
    // dict or bound method stays alive for the length of a wait.
    if (count <= 3 && PyMethod_Check(method.get()) && PyMethod_GET_SELF(method.get()) == obj) {
        Ref function = Ref::borrow(PyMethod_GET_FUNCTION(method.get()));
        method.reset();
        return _PyObject_FastCallKeywords(function.get(), stack, 1, kwnames);
    }
#endif
    return call_with_keywords(method.get(), values, kwnames);
}

int WithBlock::enter(PyObject* manager) {
    Ref exit;
    Ref exit_self;
    if (lookup_special(manager, names.exit, exit, exit_self) < 0) return -1;
    Ref enter;
    Ref enter_self;
    if (lookup_special(manager, names.enter, enter, enter_self) < 0) return -1;
    Ref entered = Ref::steal(call_special(enter.get(), enter_self.get(), nullptr, 0));
    if (!entered) return -1;
    exit_ = std::move(exit);
    exit_self_ = std::move(exit_self);
    return 0;
}

int WithBlock::exit_normally() {
    Ref exit = std::move(exit_);
    Ref self = std::move(exit_self_);
    PyObject* args[] = {Py_None, Py_None, Py_None};
    Ref result = Ref::steal(call_special(exit.get(), self.get(), args, 3));
    return result ? 0 : -1;
}

namespace {

// While __exit__ runs because of an exception, that exception is the one being
// handled, as in the interpreter's own `with` statement: sys.exc_info() shows it.
class HandledException {
public:
    explicit HandledException(const SavedError& error) {
        PyErr_GetExcInfo(&type_, &value_, &traceback_);
        Py_XINCREF(error.type());
        Py_XINCREF(error.value());
        Py_XINCREF(error.traceback());
        PyErr_SetExcInfo(error.type(), error.value(), error.traceback());  // steals
    }
    HandledException(const HandledException&) = delete;
    HandledException& operator=(const HandledException&) = delete;
    ~HandledException() { PyErr_SetExcInfo(type_, value_, traceback_); }  // steals

private:
    PyObject* type_ = nullptr;
    PyObject* value_ = nullptr;
    PyObject* traceback_ = nullptr;
};

}  // namespace

int WithBlock::exit_with_error() {
    Ref exit = std::move(exit_);
    Ref self = std::move(exit_self_);
    SavedError error;
    PyObject* args[] = {error.type(), error.value(), error.traceback()};
    Ref answer;
    {
        HandledException handled(error);
        answer = Ref::steal(call_special(exit.get(), self.get(), args, 3));
    }
    int swallow = answer ? PyObject_IsTrue(answer.get()) : -1;
    if (swallow < 0) {
        // __exit__ failed: its exception replaces ours, which becomes its context.
        error.become_context_of_current();
        return -1;
    }
    answer.reset();
    if (swallow) return 1;
    error.restore();
    return -1;
}

}  // namespace event
