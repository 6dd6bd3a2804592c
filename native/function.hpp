// The module's callable type: every function and method the module exposes is one
// of these, described by a FunctionSpec and called through one argument binder.
#pragma once

#include <Python.h>

#include <cstddef>

#include "handle.hpp"

namespace event {

// Enough for the widest signature, `wait_for_signal(self, id, timeout=None)`.
constexpr int kMaxParameters = 3;

// The body of a function. `args` holds one borrowed reference per parameter, in
// declaration order, defaults filled in. `globals` is the module namespace the body
// resolves names in (NULL once the function has been cleared by the collector).
// Returns a new reference, or NULL with an exception set.
using FunctionBody = PyObject* (*)(PyObject* globals, PyObject* const* args);

// A function described by data.  Parameters after the first `required` ones
// default to None.
struct FunctionSpec {
    const char* name;
    const char* qualname;
    const char* doc;
    const char* parameters[kMaxParameters];
    int count;
    int required;
    FunctionBody body;
};

// Does every entry of a table fit the binder: at most kMaxParameters parameters
// (the size of its argument arrays), the required ones among them?  For a
// static_assert beside each table.
template <size_t N>
constexpr bool specs_fit(const FunctionSpec (&table)[N]) {
    for (size_t i = 0; i < N; ++i) {
        const FunctionSpec& spec = table[i];
        if (spec.count < 0 || spec.count > kMaxParameters || spec.required < 0 ||
            spec.required > spec.count) {
            return false;
        }
    }
    return true;
}

// Makes the function type ready. Returns 0, or -1 with an exception set.
int ready_function_type();

// Is `obj` one of the module's functions?
bool is_module_function(PyObject* obj);

// A new function object for `spec` resolving names in `globals`; empty with an
// exception set on failure.  `spec` must outlive the process.
Ref make_function(const FunctionSpec& spec, PyObject* globals);

}  // namespace event
