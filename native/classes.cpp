// The classes `Slots` and `Event` as Python sees them: their docstrings, the
// tables that describe their methods, and how each is made through `type`.
#include "classes.hpp"

#include "calls.hpp"
#include "function.hpp"
#include "hub.hpp"
#include "shared.hpp"
#include "slot.hpp"

namespace event {
namespace {

// clang-format off
const char kSlotsDoc[] =
    "Waiter slot of one signal id, alive while threads wait on it.\n\n"
    "Holds the condition the waiters block on (_cond), their number (_num),\n"
    "the timeout every wait on the slot uses (_timeout) and the payload of\n"
    "the last signal (_data).";

// This row is also what makes the short path for class calls possible. Because the class defines
// `__init__`, `type` gives it a `tp_init` other than object's, and learn_init_by_lookup accepts
// only such a one. Without it call_class would take the generic call.
constexpr FunctionSpec kSlotsMethods[] = {
    {"__init__", "Slots.__init__",
     "Initialise a slot for id with a fresh condition, no waiters and no\n"
     "payload; timeout (seconds, or None) is stored as it is.",
     {"self", "id", "timeout"}, 3, 2, slots_init},
};

const char kEventDoc[] =
    "A signal hub: threads wait on ids, other threads signal them.\n\n"
    "Signals are not queued: a signal for an id nobody waits on is lost.";

// The first string of a row is the key make_class stores the function under, so a repeated one
// would replace the earlier method. The first number equals the length of the name list, `self`
// included: 3 for `wait_for_signal`, 1 for `__init__`.
constexpr FunctionSpec kEventMethods[] = {
    {"__init__", "Event.__init__",
     "Initialise a hub with no waiters.",
     {"self"}, 1, 1, event_init},
    {"wait_for_signal", "Event.wait_for_signal",
     "Block until create_signal(id, data) is called for id; return data.\n\n"
     "Returns None when the wait times out (or the payload is None).\n"
     "timeout, in seconds or None for no limit, applies only if no thread\n"
     "waits on id yet: otherwise the live slot's stored timeout governs.\n"
     "An invalid timeout prints \"set timeout error\" and returns None.",
     {"self", "id", "timeout"}, 3, 2, wait_for_signal},
    {"create_signal", "Event.create_signal",
     "Wake every thread now waiting on id; each returns data.\n\n"
     "A signal for an id nobody waits on is lost. Returns None.",
     {"self", "id", "data"}, 3, 3, create_signal},
    {"reset_timeout", "Event.reset_timeout",
     "Change the stored timeout of the live slot for id.\n\n"
     "Only waits that start afterwards use it, not threads already\n"
     "waiting. Ignored when nobody waits on id or the timeout is invalid.\n"
     "Returns None.",
     {"self", "id", "timeout"}, 3, 3, reset_timeout},
};
// clang-format on
static_assert(specs_fit(kSlotsMethods) && specs_fit(kEventMethods),
              "a method the binder cannot bind");

// type(name, (), namespace) with `methods` in the namespace.
Ref make_class(const char* name, const char* doc, const FunctionSpec* methods, size_t count,
               PyObject* globals) {
    Ref class_name = Ref::steal(PyUnicode_InternFromString(name));
    Ref class_doc = Ref::steal(PyUnicode_FromString(doc));
    Ref ns = Ref::steal(PyDict_New());
    if (!class_name || !class_doc || !ns) return Ref();
    // `__module__` is set by hand because `type` would otherwise take it from the globals of
    // whichever Python frame is running.
    if (PyDict_SetItem(ns.get(), names.dunder_module, names.full_name) < 0 ||
        PyDict_SetItem(ns.get(), names.dunder_qualname, class_name.get()) < 0 ||
        PyDict_SetItemString(ns.get(), "__doc__", class_doc.get()) < 0) {
        return Ref();
    }
    // The dictionary takes its own reference to each function, so the handle may drop its own at
    // the end of a pass. A failure midway releases the namespace with the methods already in it.
    for (size_t i = 0; i < count; ++i) {
        Ref function = make_function(methods[i], globals);
        if (!function) return Ref();
        if (PyDict_SetItemString(ns.get(), methods[i].name, function.get()) < 0) return Ref();
    }
    // Empty bases mean `object`, so the class inherits `object.__new__`, which call_class_vector
    // requires for its short path. `type` copies the namespace, so `ns` can be released on return.
    return call(reinterpret_cast<PyObject*>(&PyType_Type), class_name.get(), names.empty_tuple,
                ns.get());
}

}  // namespace

Ref make_slots_class(PyObject* globals) {
    Ref made = make_class("Slots", kSlotsDoc, kSlotsMethods,
                          sizeof kSlotsMethods / sizeof kSlotsMethods[0], globals);
    // Event needs no such step: `type` gives it the same initialiser, and once one is learnt later
    // calls change nothing.
    if (made) learn_init_by_lookup(made.get());
    return made;
}

Ref make_event_class(PyObject* globals) {
    // The division needs the array itself, not a pointer to it; here it yields 4.
    return make_class("Event", kEventDoc, kEventMethods,
                      sizeof kEventMethods / sizeof kEventMethods[0], globals);
}

}  // namespace event
