// Printing through the captured print, and the `with` block.
#include "calls.hpp"

#include "shared.hpp"

namespace event {
namespace {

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

// method(self, *args), or method(*args) without `self`.
template <typename... Args>
Ref call_special(PyObject* method, PyObject* self, Args... args) {
    PyObject* stack[] = {self, args...};
    if (self != nullptr) return call_vector(method, stack, sizeof...(args) + 1);
    return call_vector(method, stack + 1, sizeof...(args));
}

// While __exit__ runs because of an exception, that exception is the one being
// handled, as in the interpreter's own `with` statement: sys.exc_info() shows it.
class HandledException {
public:
    explicit HandledException(const SavedError& error) {
        PyErr_GetExcInfo(&type_, &value_, &traceback_);
        // PyErr_SetExcInfo steals its arguments.
        PyErr_SetExcInfo(Py_XNewRef(error.type()), Py_XNewRef(error.value()),
                         Py_XNewRef(error.traceback()));
    }
    HandledException(const HandledException&) = delete;
    HandledException& operator=(const HandledException&) = delete;
    ~HandledException() { PyErr_SetExcInfo(type_, value_, traceback_); }

private:
    PyObject* type_ = nullptr;
    PyObject* value_ = nullptr;
    PyObject* traceback_ = nullptr;
};

#if PY_VERSION_HEX >= 0x030B0000
// The `__exit__` and `__enter__` of the last manager type whose two are plain
// functions, remembered by that type's version tag, as the attribute cache
// remembers a type (TypeStamp, attributes.hpp): the interpreter never gives a tag
// to two types, and takes it from a type when the type or a base changes, so a
// type that still has the tag still holds both functions in its dicts.
struct RememberedPair {
    unsigned int tag = 0;
    PyObject* exit = nullptr;  // borrowed: valid while a type has `tag`
    PyObject* enter = nullptr;
};
RememberedPair remembered;

unsigned int version_tag(PyTypeObject* type) {
#if PY_VERSION_HEX < 0x030D0000
    if (!PyType_HasFeature(type, Py_TPFLAGS_VALID_VERSION_TAG)) return 0;
#endif
    return type->tp_version_tag;
}
#endif

}  // namespace

int print_line(PyObject* value) {
    Ref print = Ref::borrow(process.print);
    if (!print) return raise_name_error(names.print);
    Ref text = Ref::steal(PyObject_Str(value));
    if (!text) return -1;
    Ref line = Ref::steal(PyUnicode_Concat(text.get(), names.newline));
    if (!line) return -1;
    // print(line, end="")
    PyObject* args[] = {line.get(), names.empty_string};
    Ref result = Ref::steal(PyObject_Vectorcall(print.get(), args, 1, names.end_kwnames));
    return result ? 0 : -1;
}

int Method::look_up(PyObject* obj, HotMethod& method) {
    if (PyObject* function = method.find(obj)) {
        callable_ = Ref::borrow(function);
        self_ = Ref::borrow(obj);
        return 0;
    }
#if EVENT_VALUES_LAYOUT
    // Taken before the lookup, which may run code that changes the type.
    const TypeStamp before = TypeStamp::of(Py_TYPE(obj));
#endif
    Ref found = Ref::steal(PyObject_GetAttr(obj, method.name()));
    if (!found) return -1;
    if (PyMethod_Check(found.get()) && PyMethod_GET_SELF(found.get()) == obj) {
        callable_ = Ref::borrow(PyMethod_GET_FUNCTION(found.get()));
        self_ = Ref::borrow(obj);
#if EVENT_VALUES_LAYOUT
        method.learn(obj, before, callable_.get());
#endif
    } else {
        callable_ = std::move(found);
    }
    return 0;
}

Ref Method::call_keyword(PyObject* value, PyObject* kwnames) const {
    PyObject* stack[] = {self_.get(), value};
    if (self_) return Ref::steal(PyObject_Vectorcall(callable_.get(), stack, 1, kwnames));
    return Ref::steal(PyObject_Vectorcall(callable_.get(), stack + 1, 0, kwnames));
}

int WithBlock::enter(PyObject* manager) {
    Ref exit;
    Ref exit_self;
    Ref enter;
    Ref enter_self;
#if PY_VERSION_HEX >= 0x030B0000
    // Taken before the lookups, which may run code that changes the type.
    const unsigned int tag = version_tag(Py_TYPE(manager));
    if (tag != 0 && tag == remembered.tag) {
        exit = Ref::borrow(remembered.exit);
        enter = Ref::borrow(remembered.enter);
        exit_self = Ref::borrow(manager);
        enter_self = Ref::borrow(manager);
    } else
#endif
    {
        if (lookup_special(manager, names.exit, exit, exit_self) < 0) return -1;
        if (lookup_special(manager, names.enter, enter, enter_self) < 0) return -1;
#if PY_VERSION_HEX >= 0x030B0000
        if (tag != 0 && version_tag(Py_TYPE(manager)) == tag && exit_self && enter_self) {
            remembered = {tag, exit.get(), enter.get()};
        }
#endif
    }
    if (!call_special(enter.get(), enter_self.get())) return -1;
    exit_ = std::move(exit);
    exit_self_ = std::move(exit_self);
    return 0;
}

int WithBlock::exit_normally() {
    Ref exit = std::move(exit_);
    Ref self = std::move(exit_self_);
    return call_special(exit.get(), self.get(), Py_None, Py_None, Py_None) ? 0 : -1;
}

int WithBlock::exit_with_error() {
    Ref exit = std::move(exit_);
    Ref self = std::move(exit_self_);
    SavedError error;
    Ref answer;
    {
        HandledException handled(error);
        answer =
            call_special(exit.get(), self.get(), error.type(), error.value(), error.traceback());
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
