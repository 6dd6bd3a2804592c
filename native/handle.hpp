// Reference handles: ownership of interpreter objects made visible in the types.
//
// `Ref` owns one reference and releases it in its destructor; `Ref::steal` takes
// over a new reference (what most C API calls return), `Ref::borrow` adds one to a
// borrowed pointer.  Logic never calls Py_DECREF by hand.  Plain `PyObject*`
// parameters are borrowed.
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

// The exception currently set, taken out of the interpreter so that other calls can
// run, and put back (or dropped) later.
class SavedError {
public:
    SavedError() {
        PyErr_Fetch(&type_, &value_, &traceback_);
        // Now, while no exception is set: making the exception instance may call
        // code that must not start with one set (before 3.12 an exception raised
        // by C code is stored unnormalised).
        if (type_ != nullptr) normalize();
    }
    SavedError(const SavedError&) = delete;
    SavedError& operator=(const SavedError&) = delete;
    ~SavedError() {
        Py_XDECREF(type_);
        Py_XDECREF(value_);
        Py_XDECREF(traceback_);
    }

    // Normalises the exception so that its value is an instance with its traceback
    // attached, as an `except` clause would see it.
    void normalize() {
        PyErr_NormalizeException(&type_, &value_, &traceback_);
        if (value_ == nullptr) {
            value_ = Py_None;
            Py_INCREF(value_);
        } else if (traceback_ != nullptr && PyExceptionInstance_Check(value_)) {
            PyException_SetTraceback(value_, traceback_);
        }
    }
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
        normalize();
        if (!PyExceptionInstance_Check(value_)) return;
        SavedError current;
        current.normalize();
        if (current.value_ != value_ && PyExceptionInstance_Check(current.value_)) {
            PyException_SetContext(current.value_, value_);  // steals
            value_ = nullptr;
        }
        current.restore();
    }

private:
    PyObject* type_ = nullptr;
    PyObject* value_ = nullptr;
    PyObject* traceback_ = nullptr;
};

}  // namespace event
