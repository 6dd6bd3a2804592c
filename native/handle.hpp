// Reference handles: ownership of interpreter objects made visible in the types.
//
// `Ref` owns one reference and releases it in its destructor; `Ref::steal` takes
// over a new reference (what most C API calls return), `Ref::borrow` adds one to a
// borrowed pointer.  Plain `PyObject*` parameters are borrowed.  Releasing by hand
// happens only here and in the compatibility stand-ins (compat.hpp).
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
    ~SavedError() {
        Py_XDECREF(type_);
        Py_XDECREF(value_);
        Py_XDECREF(traceback_);
    }

    // Takes the exception now set if none is kept yet; otherwise drops it.
    void keep_first() {
        if (type_ == nullptr) {
            take();
        } else {
            PyErr_Clear();
        }
    }
    bool empty() const { return type_ == nullptr; }

    PyObject* type() const { return type_; }
    PyObject* value() const { return value_; }
    PyObject* traceback() const { return traceback_ ? traceback_ : Py_None; }

    // Sets the exception again.
    void restore() {
        PyErr_Restore(type_, value_, traceback_);
        type_ = value_ = traceback_ = nullptr;
    }

    // Makes the saved exception the context of the exception now set, as raising
    // inside an exception handler does, and drops it.
    void become_context_of_current() {
        PyObject *type, *value, *traceback;
        PyErr_Fetch(&type, &value, &traceback);
        normalize(type, value, traceback);
        if (value != nullptr && value != value_ && PyExceptionInstance_Check(value) &&
            PyExceptionInstance_Check(value_)) {
            break_context_cycle(value);
            PyException_SetContext(value, value_);  // steals
            value_ = nullptr;
        }
        PyErr_Restore(type, value, traceback);
    }

private:
    void take() {
        PyErr_Fetch(&type_, &value_, &traceback_);
        normalize(type_, value_, traceback_);
    }

    // Normalises a fetched exception so that its value is an instance with its
    // traceback attached, as an `except` clause would see it.  Called with no
    // exception set.
    static void normalize(PyObject*& type, PyObject*& value, PyObject*& traceback) {
        if (type == nullptr) return;
        PyErr_NormalizeException(&type, &value, &traceback);
        if (value == nullptr) {
            Py_INCREF(Py_None);
            value = Py_None;
        } else if (traceback != nullptr && PyExceptionInstance_Check(value)) {
            PyException_SetTraceback(value, traceback);
        }
    }

    // `new_error.__context__ = saved` must not close a loop: if the saved exception's
    // own chain of contexts already leads to `new_error`, the chain is cut there, as
    // the interpreter does when it sets a context.
    // A chain that loops by itself (contexts set by hand) is walked only until the
    // loop shows.
    void break_context_cycle(PyObject* new_error) {
        PyObject* link = value_;
        PyObject* slow = value_;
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

    PyObject* type_ = nullptr;
    PyObject* value_ = nullptr;
    PyObject* traceback_ = nullptr;
};

}  // namespace event
