// The demonstration: two daemon workers wait on the heartbeat id of the client
// package's `state` module, the main thread raises it once with 2222, and each
// worker prints what its wait returned.  Every module-level name is resolved
// afresh at each use, as the module body of a script would.
#include "demo.hpp"

#include <chrono>
#include <thread>

#include "calls.hpp"
#include "function.hpp"
#include "handle.hpp"
#include "shared.hpp"

namespace event {
namespace {

// How long each pass of the idle loop gives the interpreter lock away.
constexpr std::chrono::milliseconds kIdlePass(10);

// The demonstration's own names and constants, made when it starts.
// name in C++, text
// clang-format off
#define EVENT_DEMO_NAMES(X)                          \
    X(time, "time")                                  \
    X(sleep, "sleep")                                \
    X(state, "state")                                \
    X(SysState, "SysState")                          \
    X(heartbeat, "P_State_GetHeartbeat")             \
    X(event_global, "_event")                        \
    X(thread_global, "_thread")                      \
    X(thread1, "thread1")                            \
    X(thread2, "thread2")                            \
    X(Thread, "Thread")                              \
    X(target, "target")                              \
    X(setDaemon, "setDaemon")                        \
    X(start, "start")                                \
    X(wait_for_signal, "wait_for_signal")            \
    X(create_signal, "create_signal")
// clang-format on

struct DemoNames {
#define EVENT_DECLARE_NAME(member, text) PyObject* member;
    EVENT_DEMO_NAMES(EVENT_DECLARE_NAME)
#undef EVENT_DECLARE_NAME
    PyObject* payload_2222;
    PyObject* thread_kwnames;  // ("target", "name")
};

DemoNames demo;

// Makes the names and constants on the first call, as init_names makes the
// module's: the demonstration runs at most once per process, and its names live
// as long as its threads.  Returns 0, or -1 with an exception set.
int init_demo_names() {
    if (demo.thread_kwnames != nullptr) return 0;
    DemoNames made{};
    EVENT_DEMO_NAMES(EVENT_INTERN_NAME)
    if (!(made.payload_2222 = PyLong_FromLong(2222))) return -1;
    if (!(made.thread_kwnames = PyTuple_Pack(2, made.target, names.name))) return -1;
    // A failure above leaves the earlier objects allocated, as init_names does: the
    // program then ends with the error, and a second run makes a fresh set.
    demo = made;
    return 0;
}

// state.SysState.P_State_GetHeartbeat, read now.
Ref heartbeat_id(PyObject* globals) {
    Ref state = lookup_global(globals, demo.state);
    if (!state) return Ref();
    Ref sys_state = Ref::steal(PyObject_GetAttr(state.get(), demo.SysState));
    if (!sys_state) return Ref();
    return Ref::steal(PyObject_GetAttr(sys_state.get(), demo.heartbeat));
}

// time.sleep(seconds). Returns 0, or -1 with an exception set.
int sleep_seconds(PyObject* globals, PyObject* seconds) {
    Ref time = lookup_global(globals, demo.time);
    if (!time) return -1;
    return call_method(time.get(), demo.sleep, seconds) ? 0 : -1;
}

// _event.wait_for_signal(<heartbeat>, 2), then print the result.
PyObject* wait_and_report(PyObject* globals) {
    Ref hub = lookup_global(globals, demo.event_global);
    if (!hub) return nullptr;
    Ref id = heartbeat_id(globals);
    if (!id) return nullptr;
    Ref result = call_method(hub.get(), demo.wait_for_signal, id.get(), names.two);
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
constexpr FunctionSpec kWorkers[] = {
    {"thread1", "thread1", "Worker 1: sleep a second, wait for the heartbeat, print it.",
     {}, 0, 0, thread1},
    {"thread2", "thread2", "Worker 2: wait for the heartbeat, print it.", {}, 0, 0, thread2},
};
// clang-format on
static_assert(specs_fit(kWorkers), "a worker the binder cannot bind");
constexpr const FunctionSpec& kThread1 = kWorkers[0];
constexpr const FunctionSpec& kThread2 = kWorkers[1];

// _thread = threading.Thread(target=<worker>, name="<worker>");
// _thread.setDaemon(True); _thread.start()
int start_worker(PyObject* globals, PyObject* worker_name) {
    Ref threading = lookup_global(globals, names.threading);
    if (!threading) return -1;
    Ref thread_class = Ref::steal(PyObject_GetAttr(threading.get(), demo.Thread));
    if (!thread_class) return -1;
    Ref worker = lookup_global(globals, worker_name);
    if (!worker) return -1;
    PyObject* keywords[] = {worker.get(), worker_name};
    if (bind_global(globals, demo.thread_global,
                    call_keywords(thread_class.get(), keywords, demo.thread_kwnames)) < 0) {
        return -1;
    }
    Ref thread = lookup_global(globals, demo.thread_global);
    if (!thread || !call_method(thread.get(), demo.setDaemon, Py_True)) return -1;
    thread = lookup_global(globals, demo.thread_global);
    if (!thread || !call_method(thread.get(), demo.start)) return -1;
    return 0;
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
    if (init_demo_names() < 0) return -1;
    if (bind_global(globals, demo.time, import_absolute(demo.time, globals)) < 0 ||
        bind_global(globals, demo.state, import_absolute(demo.state, globals)) < 0) {
        return -1;
    }
    Ref event_class = lookup_global(globals, names.Event);
    if (!event_class || bind_global(globals, demo.event_global, call(event_class.get())) < 0) {
        return -1;
    }
    if (bind_global(globals, demo.thread1, make_function(kThread1, globals)) < 0 ||
        bind_global(globals, demo.thread2, make_function(kThread2, globals)) < 0) {
        return -1;
    }
    if (start_worker(globals, demo.thread1) < 0 || start_worker(globals, demo.thread2) < 0) {
        return -1;
    }
    if (sleep_seconds(globals, names.one) < 0) return -1;

    Ref hub = lookup_global(globals, demo.event_global);
    if (!hub) return -1;
    Ref id = heartbeat_id(globals);
    if (!id) return -1;
    if (!call_method(hub.get(), demo.create_signal, id.get(), demo.payload_2222)) return -1;
    return idle_forever();
}

}  // namespace event
