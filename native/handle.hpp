// Reference handles: ownership of interpreter objects made visible in the types.
//
// `Ref` owns one reference and releases it in its destructor; `Ref::steal` takes
// over a new reference (what most C API calls return), `Ref::borrow` adds one to a
// borrowed pointer.  Plain `PyObject*` parameters are borrowed.  The logic never
// releases by hand: only these handles do, the compatibility stand-ins
// (compat.hpp), and the slots that clear and free an object of the module's own
// type (the function type's, function.cpp).
#pragma once

#include <Python.h>

#include <utility>

namespace event {

class Ref {
public:
    Ref() = default;
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    Ref(Ref&& other) noexcept : ptr_(other.ptr_) { other.ptr_ = nullptr; }
    Ref& operator=(Ref&& other) noexcept {
        PyObject* old = ptr_;
        ptr_ = other.ptr_;
        other.ptr_ = nullptr;
        Py_XDECREF(old);  // last: releasing may run code that looks at this handle
        return *this;
    }
    ~Ref() { Py_XDECREF(ptr_); }

    // Takes over a new reference; NULL gives an empty handle.
    static Ref steal(PyObject* ptr) { return Ref(ptr); }
    // Adds a reference to a borrowed pointer; NULL gives an empty handle.
    static Ref borrow(PyObject* ptr) {
        Py_XINCREF(ptr);
        return Ref(ptr);
    }

    PyObject* get() const { return ptr_; }
    // Hands the reference to the caller (a C API that steals, or a return value).
    PyObject* release() {
        PyObject* ptr = ptr_;
        ptr_ = nullptr;
        return ptr;
    }
    void reset() {
        PyObject* old = ptr_;
        ptr_ = nullptr;
        Py_XDECREF(old);
    }
    explicit operator bool() const { return ptr_ != nullptr; }

private:
    explicit Ref(PyObject* ptr) : ptr_(ptr) {}
    PyObject* ptr_ = nullptr;
};

// A reference that a process-wide cache keeps: taken when the cache learns an
// object, handed back when it learns another, and never released at exit (a
// static destructor would run after the interpreter is gone).  Holding it is what
// keeps the address from being given to a stranger while the cache names it.
class KeptRef {
public:
    constexpr KeptRef() = default;
    KeptRef(const KeptRef&) = delete;
    KeptRef& operator=(const KeptRef&) = delete;

    PyObject* get() const { return ptr_; }
    // Keeps `obj` (NULL: nothing) and returns the reference kept before, for the
    // caller to release once nothing it still uses depends on the cache: releasing
    // may run any code, including code that teaches the cache something else.
    Ref replace(PyObject* obj) {
        Py_XINCREF(obj);
        Ref previous = Ref::steal(ptr_);
        ptr_ = obj;
        return previous;
    }

private:
    PyObject* ptr_ = nullptr;
};

// The exception currently set, taken out of the interpreter so that other calls can
// run, and put back (or dropped) later.  It is normalised at once, while no other
// exception is set: before 3.12 an exception raised by C code is stored as a bare
// type and argument, and making its instance later, with a second exception set,
// would lose both.
class SavedError {
public:
    SavedError() { take(); }
    // Starts empty; `keep_first` fills it.
    struct Empty {};
    explicit SavedError(Empty) {}
    SavedError(const SavedError&) = delete;
    SavedError& operator=(const SavedError&) = delete;

    // Takes the exception now set if none is kept yet; otherwise drops it.
    void keep_first() {
        if (!type_) {
            take();
        } else {
            PyErr_Clear();
        }
    }
    bool empty() const { return !type_; }

    PyObject* type() const { return type_.get(); }
    PyObject* value() const { return value_.get(); }
    PyObject* traceback() const { return traceback_ ? traceback_.get() : Py_None; }

    // Sets the exception again.
    void restore() { PyErr_Restore(type_.release(), value_.release(), traceback_.release()); }

    // Makes the saved exception the context of the exception now set, as raising
    // inside an exception handler does, and drops it.
    void become_context_of_current() {
        Ref type, value, traceback;
        fetch(type, value, traceback);
        if (value && value.get() != value_.get() && PyExceptionInstance_Check(value.get()) &&
            PyExceptionInstance_Check(value_.get())) {
            break_context_cycle(value.get());
            PyException_SetContext(value.get(), value_.release());  // steals
        }
        PyErr_Restore(type.release(), value.release(), traceback.release());
    }

private:
    void take() { fetch(type_, value_, traceback_); }

    // Takes the exception now set out of the interpreter (empty handles: none),
    // normalised so that its value is an instance with its traceback attached, as
    // an `except` clause would see it.
    static void fetch(Ref& type, Ref& value, Ref& traceback) {
        PyObject *raw_type, *raw_value, *raw_traceback;
        PyErr_Fetch(&raw_type, &raw_value, &raw_traceback);
        if (raw_type != nullptr) {
            PyErr_NormalizeException(&raw_type, &raw_value, &raw_traceback);
            if (raw_value == nullptr) {
                Py_INCREF(Py_None);
                raw_value = Py_None;
            } else if (raw_traceback != nullptr && PyExceptionInstance_Check(raw_value)) {
                PyException_SetTraceback(raw_value, raw_traceback);
            }
        }
        type = Ref::steal(raw_type);
        value = Ref::steal(raw_value);
        traceback = Ref::steal(raw_traceback);
    }

    // `new_error.__context__ = saved` must not close a loop: if the saved exception's
    // own chain of contexts already leads to `new_error`, the chain is cut there, as
    // the interpreter does when it sets a context.
    // A chain that loops by itself (contexts set by hand) is walked only until the
    // loop shows.
    void break_context_cycle(PyObject* new_error) {
        PyObject* link = value_.get();
        PyObject* slow = value_.get();
        for (bool step_slow = false;; step_slow = !step_slow) {
            Ref context = Ref::steal(PyException_GetContext(link));
            if (!context) return;
            if (context.get() == new_error) {
                PyException_SetContext(link, nullptr);
                return;
            }
            link = context.get();  // still owned by the previous link
            if (step_slow) {
                Ref next = Ref::steal(PyException_GetContext(slow));
                slow = next.get();
            }
            if (link == slow) return;
        }
    }

    Ref type_;
    Ref value_;
    Ref traceback_;
};

}  // namespace event
