// Calls into Python code, each returning an owned handle (empty with an exception
// set on failure), and the `with` block over a slot's condition.
#pragma once

#include <Python.h>

#include "attributes.hpp"
#include "compat.hpp"
#include "handle.hpp"

namespace event {

// callable(*args[:nargs])
inline Ref call_vector(PyObject* callable, PyObject* const* args, size_t nargs) {
    return Ref::steal(PyObject_Vectorcall(callable, args, nargs, nullptr));
}

// callable(*args)
template <typename... Args>
Ref call(PyObject* callable, Args... args) {
    PyObject* stack[] = {nullptr, args...};
    return Ref::steal(PyObject_Vectorcall(callable, stack + 1, sizeof...(args), nullptr));
}

// cls(*args[:nargs]) for a class: for one that `type` made, whose instances come
// from `object.__new__` and whose `__init__` is looked up on it, what
// `type.__call__` does, step for step, without the generic call's argument tuple;
// any other callable through the generic call.
Ref call_class_vector(PyObject* cls, PyObject* const* args, size_t nargs);

// cls(*args)
template <typename... Args>
Ref call_class(PyObject* cls, Args... args) {
    PyObject* stack[] = {nullptr, args...};
    return call_class_vector(cls, stack + 1, sizeof...(args));
}

// Learns, from a class made by `type` that defines `__init__`, the initialiser
// that `type` gives such classes (call_class looks for it).
void learn_init_by_lookup(PyObject* made_by_type);

// callable(**dict(zip(kwnames, values))), without positional arguments.
inline Ref call_keywords(PyObject* callable, PyObject* const* values, PyObject* kwnames) {
    return Ref::steal(PyObject_Vectorcall(callable, values, 0, kwnames));
}

// obj.name(*args)
template <typename... Args>
Ref call_method(PyObject* obj, PyObject* name, Args... args) {
    PyObject* stack[] = {obj, args...};
    return Ref::steal(PyObject_VectorcallMethod(name, stack, sizeof...(args) + 1, nullptr));
}

// A method fetched for a call that comes later, as `obj.name(...)` fetches it
// before its arguments are evaluated.  A method bound to `obj` is unpacked into
// its function and `obj`, as the interpreter's own method call does, so that no
// bound method stays alive for the length of the call (a wait, say).
class Method {
public:
    // obj.name, the method's name. Returns 0, or -1 with an exception set.
    int look_up(PyObject* obj, HotMethod& method);
    // The method called with one keyword argument, named by `kwnames`.
    Ref call_keyword(PyObject* value, PyObject* kwnames) const;

private:
    Ref callable_;
    Ref self_;  // set when callable_ is the function of a method bound to it
};

// Writes str(value) as one line through the captured print, text and line end in
// a single write so that lines of threads printing at once never interleave.
// Returns 0, or -1 with an exception set.
int print_line(PyObject* value);

// A `with` block over a context manager, entered and left as a `with` statement
// does, with both special methods looked up on the manager's type before anything
// is called: `__exit__` first, then `__enter__` (the interpreter's own statement
// looks `__enter__` up first; the hub's steps fix this order).  A plain Python
// function found there is called with the manager as first argument.
class WithBlock {
public:
    // Returns 0 with the block entered, or -1 with an exception set (AttributeError
    // when the manager lacks __exit__ or __enter__); the block is not entered then.
    int enter(PyObject* manager);
    // Leaves the block with __exit__(None, None, None). Returns 0, or -1 with an
    // exception set.
    int exit_normally();
    // Leaves the block because of the exception now set, handing it to __exit__
    // (which sees it as the exception being handled, as in a `with` statement).
    // Returns 1 when __exit__ answered true and swallowed it (nothing set), or -1
    // with the original exception, or the one __exit__ raised, set.
    int exit_with_error();
    bool entered() const { return static_cast<bool>(exit_); }

private:
    Ref exit_;
    Ref exit_self_;  // the manager, when exit_ is its type's plain function
};

}  // namespace event
