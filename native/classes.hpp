// The classes `Slots` and `Event`, made by the module body.
#pragma once

#include <Python.h>

#include "handle.hpp"

namespace event {

// Build the classes through the metaclass `type`, their methods resolving names in
// `globals`.  Each is empty with an exception set on failure.
Ref make_slots_class(PyObject* globals);
Ref make_event_class(PyObject* globals);

}  // namespace event
