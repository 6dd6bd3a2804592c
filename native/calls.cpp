// Printing through the captured print, and the `with` block.
#include "calls.hpp"

#include "module.hpp"

namespace event {
namespace {

// Looks `name` up on the type of `obj` and binds it to `obj`, as the interpreter
// does for special methods. Empty with AttributeError (or the binding's error) set
// when the type has no such attribute.
Ref lookup_special(PyObject* obj, PyObject* name) {
    Ref attr = Ref::borrow(_PyType_Lookup(Py_TYPE(obj), name));
    if (!attr) {
        PyErr_SetObject(PyExc_AttributeError, name);
        return Ref();
    }
    descrgetfunc bind = Py_TYPE(attr.get())->tp_descr_get;
    if (bind == nullptr) return attr;
    return Ref::steal(bind(attr.get(), obj, reinterpret_cast<PyObject*>(Py_TYPE(obj))));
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

int WithBlock::enter(PyObject* manager) {
    Ref exit = lookup_special(manager, names.exit);
    if (!exit) return -1;
    Ref enter = lookup_special(manager, names.enter);
    if (!enter) return -1;
    if (!call(enter.get())) return -1;
    exit_ = std::move(exit);
    return 0;
}

int WithBlock::exit_normally() {
    Ref exit = std::move(exit_);
    return call(exit.get(), Py_None, Py_None, Py_None) ? 0 : -1;
}

int WithBlock::exit_with_error() {
    Ref exit = std::move(exit_);
    SavedError error;
    Ref answer;
    {
        HandledException handled(error);
        answer = call(exit.get(), error.type(), error.value(), error.traceback());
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
