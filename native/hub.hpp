// The bodies of the hub's methods, as the class tables (classes.cpp) bind them;
// each takes its arguments as a FunctionBody does (function.hpp).
#pragma once

#include <Python.h>

namespace event {

// Event.__init__(self), Event.wait_for_signal(self, id, timeout),
// Event.create_signal(self, id, data), Event.reset_timeout(self, id, timeout).
PyObject* event_init(PyObject* globals, PyObject* const* args);
PyObject* wait_for_signal(PyObject* globals, PyObject* const* args);
PyObject* create_signal(PyObject* globals, PyObject* const* args);
PyObject* reset_timeout(PyObject* globals, PyObject* const* args);

}  // namespace event
