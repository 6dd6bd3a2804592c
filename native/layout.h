/* The interpreter's private structures that the direct attribute access reads,
 * mirrored for the minor versions they were taken from (below), builds with
 * the GIL.  Plain C, so that layout_check.c can set each field
 * beside the interpreter's own definition when the extension is built; only a
 * build whose check passed defines EVENT_LAYOUT_CHECKED and compiles the code
 * that uses them (layout_readers.hpp).
 */
#ifndef EVENT_LAYOUT_H
#define EVENT_LAYOUT_H

#include <Python.h>
#include <stdint.h>

/* The versions mirrored, 3.FIRST to 3.LAST: the one list of them.
 * layout_probe.py reads these two lines. */
#define EVENT_LAYOUT_FIRST_MINOR 11
#define EVENT_LAYOUT_LAST_MINOR 15

#if PY_MAJOR_VERSION == 3 && PY_MINOR_VERSION >= EVENT_LAYOUT_FIRST_MINOR && \
    PY_MINOR_VERSION <= EVENT_LAYOUT_LAST_MINOR && !defined(Py_GIL_DISABLED)
#define EVENT_LAYOUT_MINOR PY_MINOR_VERSION

/* `struct _dictkeysobject` (Include/internal/pycore_dict.h): the header, then
 * dk_indices, whose size in bytes is 1 << dk_log2_index_bytes, then the entries. */
struct event_dict_keys {
    Py_ssize_t dk_refcnt;
    uint8_t dk_log2_size;
    uint8_t dk_log2_index_bytes;
    uint8_t dk_kind;
    uint32_t dk_version;
    Py_ssize_t dk_usable;
    Py_ssize_t dk_nentries;
    char dk_indices[1];
};

/* `DICT_KEYS_SPLIT` of `enum DictKeysKind`: keys a type shares among its instances. */
#define EVENT_SPLIT_KEYS 2

/* `PyDictUnicodeEntry`, the entry of split keys. */
struct event_unicode_entry {
    PyObject* me_key;
    PyObject* me_value;
};

/* The pre-header word, in pointers before the object, that holds the managed
 * dict (3.11, 3.13 on: `MANAGED_DICT_OFFSET` from 3.13, `_PyObject_ManagedDictPointer`
 * in 3.11) or the dict-or-values union (3.12, `_PyObject_DictOrValuesPointer`). */
#define EVENT_MANAGED_DICT_WORD 3
#if PY_MINOR_VERSION == 11
/* `_PyObject_ValuesPointer`: the values array, when the instance has one. */
#define EVENT_VALUES_WORD 4
#endif

#if PY_MINOR_VERSION >= 13
/* `struct _dictvalues`: the inline values that follow the object header of a type
 * with Py_TPFLAGS_INLINE_VALUES; the insertion order follows the `capacity`
 * values (`get_insertion_order_array`). */
struct event_inline_values {
    uint8_t capacity;
    uint8_t size;
    uint8_t embedded;
    uint8_t valid; /* 0 once a dict has taken the values over */
    PyObject* values[1];
};
#endif

#endif /* a mirrored version */

#endif /* EVENT_LAYOUT_H */
