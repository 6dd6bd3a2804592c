// The signal rendezvous: the classes `Slots` and `Event`.
#pragma once

#include <Python.h>

namespace event {

// Build the classes through the metaclass `type`, their methods resolving names in
// `globals`. Each returns a new reference, or NULL with an exception set.
PyObject* make_slots_class(PyObject* globals);
PyObject* make_event_class(PyObject* globals);

}  // namespace event
