// The demonstration: two daemon workers wait on the heartbeat id of the client
// package's `state` module, the main thread raises it once with 2222, and each
// worker prints what its wait returned.  Every module-level name is resolved
// afresh at each use, as the module body of a script would.
#include "demo.hpp"

#include <chrono>
#include <thread>

#include "function.hpp"
#include "handle.hpp"
#include "runtime.hpp"

namespace event {
namespace {

// How long each pass of the idle loop gives the interpreter lock away.
constexpr std::chrono::milliseconds kIdlePass(10);

// state.SysState.P_State_GetHeartbeat, read now. Returns a new reference or NULL.
PyObject* heartbeat_id(PyObject* globals) {
    Ref state = Ref::steal(lookup_global(globals, names.state));
    if (!state) return nullptr;
    Ref sys_state = Ref::steal(PyObject_GetAttr(state.get(), names.SysState));
    if (!sys_state) return nullptr;
    return PyObject_GetAttr(sys_state.get(), names.heartbeat);
}

// time.sleep(seconds). Returns 0, or -1 with an exception set.
int sleep_seconds(PyObject* globals, PyObject* seconds) {
    Ref time = Ref::steal(lookup_global(globals, names.time));
    if (!time) return -1;
    Ref done = Ref::steal(call_method_args(time.get(), names.sleep, &seconds, 1));
    return done ? 0 : -1;
}

// _event.wait_for_signal(<heartbeat>, 2), then print the result.
PyObject* wait_and_report(PyObject* globals) {
    Ref hub = Ref::steal(lookup_global(globals, names.event_global));
    if (!hub) return nullptr;
    Ref id = Ref::steal(heartbeat_id(globals));
    if (!id) return nullptr;
    PyObject* args[] = {id.get(), names.two};
    Ref result = Ref::steal(call_method_args(hub.get(), names.wait_for_signal, args, 2));
    if (!result || print_line(result.get()) < 0) return nullptr;
    Py_RETURN_NONE;
}

PyObject* thread1(PyObject* globals, PyObject* const* /*args*/) {
    if (sleep_seconds(globals, names.one) < 0) return nullptr;
    return wait_and_report(globals);
}

PyObject* thread2(PyObject* globals, PyObject* const* /*args*/) {
    return wait_and_report(globals);
}

// clang-format off
const FunctionSpec kThread1 = {"thread1", "thread1",
                               "Worker 1: sleep a second, wait for the heartbeat, print it.",
                               {}, 0, 0, thread1};
const FunctionSpec kThread2 = {"thread2", "thread2",
                               "Worker 2: wait for the heartbeat, print it.", {}, 0, 0, thread2};
// clang-format on

// Binds `name` in `globals` to a new reference; consumes it. Returns 0 or -1.
int bind(PyObject* globals, PyObject* name, Ref value) {
    if (!value) return -1;
    return PyDict_SetItem(globals, name, value.get());
}

// _thread = threading.Thread(target=<worker>, name="<worker>");
// _thread.setDaemon(True); _thread.start()
int start_worker(PyObject* globals, PyObject* worker_name) {
    Ref threading = Ref::steal(lookup_global(globals, names.threading));
    if (!threading) return -1;
    Ref thread_class = Ref::steal(PyObject_GetAttr(threading.get(), names.Thread));
    if (!thread_class) return -1;
    Ref worker = Ref::steal(lookup_global(globals, worker_name));
    if (!worker) return -1;
    PyObject* keywords[] = {worker.get(), worker_name};
    if (bind(globals, names.thread_global,
             Ref::steal(call_with_keywords(thread_class.get(), keywords, names.thread_kwnames))) <
        0) {
        return -1;
    }
    Ref thread = Ref::steal(lookup_global(globals, names.thread_global));
    if (!thread) return -1;
    PyObject* daemon[] = {Py_True};
    Ref set = Ref::steal(call_method_args(thread.get(), names.setDaemon, daemon, 1));
    if (!set) return -1;
    thread = Ref::steal(lookup_global(globals, names.thread_global));
    if (!thread) return -1;
    Ref started = Ref::steal(call_method_no_args(thread.get(), names.start));
    return started ? 0 : -1;
}

// Never ends on its own: each pass lets the other threads run and the interpreter
// handle pending signals, so Ctrl-C reaches the main thread at once.
int idle_forever() {
    for (;;) {
        Py_BEGIN_ALLOW_THREADS
        std::this_thread::sleep_for(kIdlePass);
        Py_END_ALLOW_THREADS
        if (PyErr_CheckSignals() < 0) return -1;
    }
}

}  // namespace

int run_demonstration(PyObject* globals) {
    if (bind(globals, names.time, Ref::steal(import_absolute(names.time, globals))) < 0) return -1;
    if (bind(globals, names.state, Ref::steal(import_absolute(names.state, globals))) < 0) {
        return -1;
    }
    Ref event_class = Ref::steal(lookup_global(globals, names.Event));
    if (!event_class) return -1;
    if (bind(globals, names.event_global, Ref::steal(call_no_args(event_class.get()))) < 0) {
        return -1;
    }
    if (bind(globals, names.thread1, Ref::steal(make_function(kThread1, globals))) < 0 ||
        bind(globals, names.thread2, Ref::steal(make_function(kThread2, globals))) < 0) {
        return -1;
    }
    if (start_worker(globals, names.thread1) < 0 || start_worker(globals, names.thread2) < 0) {
        return -1;
    }
    if (sleep_seconds(globals, names.one) < 0) return -1;

    Ref hub = Ref::steal(lookup_global(globals, names.event_global));
    if (!hub) return -1;
    Ref id = Ref::steal(heartbeat_id(globals));
    if (!id) return -1;
    PyObject* args[] = {id.get(), names.payload_2222};
    Ref signalled = Ref::steal(call_method_args(hub.get(), names.create_signal, args, 2));
    if (!signalled) return -1;
    return idle_forever();
}

}  // namespace event
