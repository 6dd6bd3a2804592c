/* Compiled, never linked, when the extension is built (layout_probe.py):
 * it compiles only if every structure mirrored in layout.h has the offsets and
 * sizes of the interpreter's own definition in its internal headers.  Offsets
 * that those headers keep inside inline functions (the pre-header words of 3.11
 * and 3.12, the prefix of a values array) are checked at import instead. */
#define Py_BUILD_CORE 1
#include <Python.h>
#include <stddef.h>

#include "internal/pycore_dict.h"
#include "internal/pycore_object.h"

#include "layout.h"

#ifndef EVENT_LAYOUT_MINOR
#error "no layout is mirrored for this interpreter"
#endif

#define EVENT_SAME_FIELD(mirror, real, field)                                  \
    _Static_assert(offsetof(mirror, field) == offsetof(real, field) &&         \
                       sizeof(((mirror*)0)->field) == sizeof(((real*)0)->field), \
                   #real "." #field)

EVENT_SAME_FIELD(struct event_dict_keys, struct _dictkeysobject, dk_refcnt);
EVENT_SAME_FIELD(struct event_dict_keys, struct _dictkeysobject, dk_log2_size);
EVENT_SAME_FIELD(struct event_dict_keys, struct _dictkeysobject, dk_log2_index_bytes);
EVENT_SAME_FIELD(struct event_dict_keys, struct _dictkeysobject, dk_kind);
EVENT_SAME_FIELD(struct event_dict_keys, struct _dictkeysobject, dk_version);
EVENT_SAME_FIELD(struct event_dict_keys, struct _dictkeysobject, dk_usable);
EVENT_SAME_FIELD(struct event_dict_keys, struct _dictkeysobject, dk_nentries);
_Static_assert(offsetof(struct event_dict_keys, dk_indices) ==
                   offsetof(struct _dictkeysobject, dk_indices),
               "_dictkeysobject.dk_indices");
_Static_assert(EVENT_SPLIT_KEYS == DICT_KEYS_SPLIT, "DICT_KEYS_SPLIT");

EVENT_SAME_FIELD(struct event_unicode_entry, PyDictUnicodeEntry, me_key);
EVENT_SAME_FIELD(struct event_unicode_entry, PyDictUnicodeEntry, me_value);
_Static_assert(sizeof(struct event_unicode_entry) == sizeof(PyDictUnicodeEntry),
               "sizeof(PyDictUnicodeEntry)");

#if EVENT_LAYOUT_MINOR >= 13
EVENT_SAME_FIELD(struct event_inline_values, struct _dictvalues, capacity);
EVENT_SAME_FIELD(struct event_inline_values, struct _dictvalues, size);
EVENT_SAME_FIELD(struct event_inline_values, struct _dictvalues, embedded);
EVENT_SAME_FIELD(struct event_inline_values, struct _dictvalues, valid);
_Static_assert(offsetof(struct event_inline_values, values) ==
                   offsetof(struct _dictvalues, values),
               "_dictvalues.values");
_Static_assert(MANAGED_DICT_OFFSET == -EVENT_MANAGED_DICT_WORD * (Py_ssize_t)sizeof(PyObject*),
               "MANAGED_DICT_OFFSET");
#endif
