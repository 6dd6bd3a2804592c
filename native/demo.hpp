// The demonstration that runs when the module is the main program.
#pragma once

#include <Python.h>

namespace event {

// Binds time, state, _event, thread1, thread2 and _thread in `globals`, starts the
// two daemon workers, raises the heartbeat signal once and idles until interrupted.
// Returns only with an exception set (-1).
int run_demonstration(PyObject* globals);

}  // namespace event
