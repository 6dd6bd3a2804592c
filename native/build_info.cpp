// How this copy of the module was built, for whoever has to know without
// importing anything new into its namespace: an exported C string, read from the
// shared object itself (the test suite reads it with ctypes).  Derived from the
// same defines that select the attribute-access code in attributes.cpp.
#include "layout.h"

#if defined(_WIN32)
#define EVENT_EXPORT __declspec(dllexport)
#else
#define EVENT_EXPORT __attribute__((visibility("default")))
#endif

// "generic": every attribute access through the object protocol;
// "values-array": the checked direct reads of 3.11+ instance storage compiled in;
// "public": direct access only where the public layout allows it (up to 3.10,
// an instance dict), the object protocol elsewhere.
extern "C" EVENT_EXPORT const char* const tavrik_event_attribute_access =
#if defined(EVENT_GENERIC_ATTRIBUTES) || defined(Py_GIL_DISABLED)
    "generic";
#elif defined(EVENT_LAYOUT_CHECKED) && defined(EVENT_LAYOUT_MINOR)
    "values-array";
#else
    "public";
#endif
