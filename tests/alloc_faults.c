/* A test-only allocator hook: makes chosen allocations of one thread fail.
 *
 * Installed over all three allocator domains (raw, mem, object) when the
 * module is imported, and left in place: it wraps the allocators that were
 * there, so blocks from before and after are freed by the same code.  While
 * armed, it numbers the allocations (malloc, calloc, realloc) of the thread
 * that armed it from 1 and fails those whose numbers were given; every other
 * thread, and every allocation while disarmed or paused, passes through.
 *
 *     arm(points)     start numbering from 1; fail each allocation in points
 *     fail_later(n)   mark the allocations numbered so far; fail the n-th after
 *                     them (none for 0)
 *     disarm()        stop; returns (allocations numbered, points that failed,
 *                     the mark)
 *     pause(flag)     while true, allocations are neither numbered nor failed
 */
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <pythread.h>

#define MAX_POINTS 4

static PyMemAllocatorEx wrapped[3];
static const PyMemAllocatorDomain domains[3] = {PYMEM_DOMAIN_RAW, PYMEM_DOMAIN_MEM,
                                                PYMEM_DOMAIN_OBJ};

/* Written only by the armed thread while armed, so no atomics are needed. */
static volatile int armed;
static volatile int paused;
static unsigned long armed_thread;
static Py_ssize_t numbered;
static Py_ssize_t points[MAX_POINTS];
static int npoints;
static Py_ssize_t failed[MAX_POINTS];
static Py_ssize_t mark;
static int nfailed;

/* 1 when this allocation is to fail. */
static int fails_now(void) {
    if (!armed || paused || (unsigned long)PyThread_get_thread_ident() != armed_thread) return 0;
    ++numbered;
    for (int i = 0; i < npoints; ++i) {
        if (points[i] == numbered) {
            failed[nfailed++] = numbered;
            return 1;
        }
    }
    return 0;
}

static void* hook_malloc(void* ctx, size_t size) {
    PyMemAllocatorEx* inner = (PyMemAllocatorEx*)ctx;
    return fails_now() ? NULL : inner->malloc(inner->ctx, size);
}

static void* hook_calloc(void* ctx, size_t nelem, size_t elsize) {
    PyMemAllocatorEx* inner = (PyMemAllocatorEx*)ctx;
    return fails_now() ? NULL : inner->calloc(inner->ctx, nelem, elsize);
}

static void* hook_realloc(void* ctx, void* ptr, size_t size) {
    PyMemAllocatorEx* inner = (PyMemAllocatorEx*)ctx;
    return fails_now() ? NULL : inner->realloc(inner->ctx, ptr, size);
}

static void hook_free(void* ctx, void* ptr) {
    PyMemAllocatorEx* inner = (PyMemAllocatorEx*)ctx;
    inner->free(inner->ctx, ptr);
}

static PyObject* arm(PyObject* self, PyObject* arg) {
    (void)self;
    PyObject* seq = PySequence_Fast(arg, "arm() takes a sequence of allocation numbers");
    if (seq == NULL) return NULL;
    Py_ssize_t n = PySequence_Fast_GET_SIZE(seq);
    if (n > MAX_POINTS) {
        Py_DECREF(seq);
        return PyErr_Format(PyExc_ValueError, "at most %d points", MAX_POINTS);
    }
    Py_ssize_t chosen[MAX_POINTS];
    for (Py_ssize_t i = 0; i < n; ++i) {
        chosen[i] = PyLong_AsSsize_t(PySequence_Fast_GET_ITEM(seq, i));
        if (chosen[i] == -1 && PyErr_Occurred()) {
            Py_DECREF(seq);
            return NULL;
        }
    }
    Py_DECREF(seq);
    for (Py_ssize_t i = 0; i < n; ++i) points[i] = chosen[i];
    npoints = (int)n;
    nfailed = 0;
    numbered = 0;
    mark = 0;
    paused = 0;
    armed_thread = (unsigned long)PyThread_get_thread_ident();  /* a long before 3.7 */
    armed = 1;
    Py_RETURN_NONE;
}

static PyObject* disarm(PyObject* self, PyObject* unused) {
    (void)self;
    (void)unused;
    armed = 0;
    PyObject* which = PyTuple_New(nfailed);
    if (which == NULL) return NULL;
    for (int i = 0; i < nfailed; ++i) {
        PyObject* n = PyLong_FromSsize_t(failed[i]);
        if (n == NULL) {
            Py_DECREF(which);
            return NULL;
        }
        PyTuple_SET_ITEM(which, i, n);
    }
    return Py_BuildValue("(nNn)", numbered, which, mark);
}

static PyObject* fail_later(PyObject* self, PyObject* arg) {
    (void)self;
    Py_ssize_t n = PyLong_AsSsize_t(arg);
    if (n == -1 && PyErr_Occurred()) return NULL;
    mark = numbered;
    if (n > 0) {
        if (npoints == MAX_POINTS) return PyErr_Format(PyExc_ValueError, "at most %d points", MAX_POINTS);
        points[npoints++] = numbered + n;
    }
    Py_RETURN_NONE;
}

static PyObject* set_paused(PyObject* self, PyObject* flag) {
    (void)self;
    int on = PyObject_IsTrue(flag);
    if (on < 0) return NULL;
    paused = on;
    Py_RETURN_NONE;
}

static PyMethodDef methods[] = {
    {"arm", arm, METH_O, "arm(points): number this thread's allocations, fail those in points"},
    {"fail_later", fail_later, METH_O, "fail_later(n): mark the count; fail the n-th after it"},
    {"disarm", disarm, METH_NOARGS, "disarm() -> (allocations numbered, points failed, mark)"},
    {"pause", set_paused, METH_O, "pause(flag): neither number nor fail allocations while true"},
    {NULL, NULL, 0, NULL},
};

static struct PyModuleDef module = {
    PyModuleDef_HEAD_INIT, "alloc_faults", NULL, -1, methods, NULL, NULL, NULL, NULL,
};

PyMODINIT_FUNC PyInit_alloc_faults(void) {
    static int installed = 0;
    if (!installed) {
        for (int i = 0; i < 3; ++i) {
            PyMem_GetAllocator(domains[i], &wrapped[i]);
            PyMemAllocatorEx hook = {&wrapped[i], hook_malloc, hook_calloc, hook_realloc,
                                     hook_free};
            PyMem_SetAllocator(domains[i], &hook);
        }
        installed = 1;
    }
    return PyModule_Create(&module);
}
