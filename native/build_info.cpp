// How this copy of the module was built, for whoever has to know without
// importing anything new into its namespace: an exported C string, read from the
// shared object itself (the test suite reads it with ctypes).  Derived from the
// same switches that select the attribute-access code (layout_readers.hpp).
#include "layout_readers.hpp"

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
#if !EVENT_DIRECT_STORAGE
    "generic";
#elif EVENT_VALUES_LAYOUT
    "values-array";
#else
    "public";
#endif
