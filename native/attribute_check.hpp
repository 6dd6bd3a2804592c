// The check at import of the direct attribute access (attribute_check.cpp).
#pragma once

namespace event {

// Turns the direct paths on, after comparing the direct reads and writes with the
// object protocol on probe instances of a plain class; they stay off when the
// running interpreter is not the minor version the module was compiled against, or
// when anything disagrees.  Run once at import, after the interned names exist.
// Returns 0, or -1 with an exception set (making the probe failed).
int verify_attribute_storage();

}  // namespace event
