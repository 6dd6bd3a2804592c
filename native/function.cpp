// The function-object type and its argument binder.
//
// A function binds as a method when fetched from an instance, carries __name__,
// __qualname__, __module__, __defaults__ and __doc__, supports weak references and
// the garbage collector (it holds the module namespace), and on interpreters with
// vectorcall is called without a bound method or an argument tuple.
#include "function.hpp"

#include <structmember.h>

#include <array>
#include <cassert>
#include <cstddef>
#include <cstring>
#include <utility>

#include "calls.hpp"
#include "compat.hpp"
#include "handle.hpp"
#include "shared.hpp"

// On 3.7 a method fetched from an instance is a built-in method bound to it (see
// "The bound form on 3.7" below).
#if !EVENT_HAVE_VECTORCALL && PY_VERSION_HEX >= 0x03070000
#define EVENT_BOUND_BUILTIN 1
#else
#define EVENT_BOUND_BUILTIN 0
#endif

#if PY_VERSION_HEX < 0x03090000 && EVENT_HAVE_VECTORCALL
#define Py_TPFLAGS_HAVE_VECTORCALL _Py_TPFLAGS_HAVE_VECTORCALL
#endif

namespace event {
namespace {

struct FunctionObject {
    PyObject_HEAD
#if EVENT_HAVE_VECTORCALL
    vectorcallfunc vectorcall;
#endif
    const FunctionSpec* spec;
    PyObject* name;        // str
    PyObject* qualname;    // str
    PyObject* module;      // str: the module's dotted name
    PyObject* doc;         // str or NULL
    PyObject* defaults;    // tuple, or NULL when every parameter is required
    PyObject* parameters;  // tuple of interned parameter names
    PyObject* globals;     // the module namespace
    PyObject* weakrefs;
#if EVENT_BOUND_BUILTIN
    int bound_slot;  // its entry in the pool of bound forms, or -1
#endif
};

extern PyTypeObject FunctionType;

FunctionObject* as_function(PyObject* obj) {
    return reinterpret_cast<FunctionObject*>(obj);
}

// ---------------------------------------------------------------------------
// Argument errors. Every message is made here, so wording and fields stay in step.

int raise_count_error(const FunctionSpec& spec, Py_ssize_t given) {
    const bool exact = spec.required == spec.count;
    Py_ssize_t expected;
    const char* bound;
    if (given < spec.required) {
        expected = spec.required;
        bound = exact ? "exactly" : "at least";
    } else {
        expected = spec.count;
        bound = exact ? "exactly" : "at most";
    }
    PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)",
                 spec.name, bound, expected, expected == 1 ? "" : "s", given);
    return -1;
}

int raise_keywords_not_strings(const FunctionSpec& spec) {
    PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", spec.name);
    return -1;
}

int raise_unexpected_keyword(const FunctionSpec& spec, PyObject* keyword) {
    PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", spec.name,
                 keyword);
    return -1;
}

int raise_multiple_values(const FunctionSpec& spec, PyObject* keyword) {
    PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'", spec.name,
                 keyword);
    return -1;
}

// ---------------------------------------------------------------------------
// The binder.

// Keyword arguments as the binder reads them: `count` names and their values, in
// the order the caller passed them.
struct Keywords {
    PyObject* const* names = nullptr;
    PyObject* const* values = nullptr;
    Py_ssize_t count = 0;
};

bool keyword_is(PyObject* keyword, PyObject* parameter) {
    if (keyword == parameter) return true;  // interned: the usual case
    return PyUnicode_Check(keyword) && PyUnicode_Compare(keyword, parameter) == 0;
}

// Index of the keyword that names `parameter`, or -1.  The names a call spells
// out are interned, as the parameters are: all of them are compared by identity
// before any is compared by value, so a call never pays a string comparison for
// the keywords that name other parameters.
Py_ssize_t find_keyword(const Keywords& keywords, PyObject* parameter) {
    for (Py_ssize_t k = 0; k < keywords.count; ++k) {
        if (keywords.names[k] == parameter) return k;
    }
    for (Py_ssize_t k = 0; k < keywords.count; ++k) {
        if (keyword_is(keywords.names[k], parameter)) return k;
    }
    return -1;
}

// Index of the parameter named `keyword`, or -1.
int parameter_index(const FunctionObject* fn, PyObject* keyword) {
    for (int i = 0; i < fn->spec->count; ++i) {
        if (keyword_is(keyword, PyTuple_GET_ITEM(fn->parameters, i))) return i;
    }
    return -1;
}

// The parameterless functions have messages of their own.
int bind_no_arguments(const FunctionSpec& spec, Py_ssize_t nargs, Py_ssize_t nkeywords) {
    if (nkeywords > 0) {
        PyErr_Format(PyExc_TypeError, "%.200s() takes no keyword arguments", spec.name);
        return -1;
    }
    if (nargs > 0) {
        PyErr_Format(PyExc_TypeError, "%.200s() takes no arguments (%zd given)", spec.name, nargs);
        return -1;
    }
    return 0;
}

// Fills `bound` (one borrowed reference per parameter) from positional arguments
// and keyword arguments, in the order the module's calling convention defines:
// too many positionals first, then each parameter not given by position taken
// from the keywords in declaration order, then the keywords left over.  Runs no
// Python code.  Returns 0, or -1 with TypeError set.
int bind_arguments(const FunctionObject* fn, PyObject* const* args, Py_ssize_t nargs,
                   const Keywords& keywords, PyObject** bound) {
    const FunctionSpec& spec = *fn->spec;
    // Every table is checked against the binder's arrays when compiled (specs_fit).
    assert(spec.count <= kMaxParameters);
    const Py_ssize_t nkeywords = keywords.count;
    if (spec.count == 0) return bind_no_arguments(spec, nargs, nkeywords);
    if (nargs > spec.count) return raise_count_error(spec, nargs);
    if (nkeywords == 0 && nargs < spec.required) return raise_count_error(spec, nargs);

    for (Py_ssize_t i = 0; i < nargs; ++i) bound[i] = args[i];
    // Which keyword gave each parameter not given by position.
    Py_ssize_t given_by[kMaxParameters];
    Py_ssize_t consumed = 0;
    for (Py_ssize_t i = nargs; i < spec.count; ++i) {
        PyObject* parameter = PyTuple_GET_ITEM(fn->parameters, i);
        const Py_ssize_t k = find_keyword(keywords, parameter);
        given_by[i] = k;
        PyObject* value = k < 0 ? nullptr : keywords.values[k];
        if (value != nullptr) {
            ++consumed;
        } else if (i < spec.required) {
            return raise_count_error(spec, i);
        } else {
            value = PyTuple_GET_ITEM(fn->defaults, i - spec.required);
        }
        bound[i] = value;
    }
    if (consumed == nkeywords) return 0;

    // A keyword equal to a parameter's name but not the one that gave it (a str
    // subclass that hashes differently, say) gives that parameter a second value.
    for (Py_ssize_t k = 0; k < nkeywords; ++k) {
        PyObject* keyword = keywords.names[k];
        if (!PyUnicode_Check(keyword)) return raise_keywords_not_strings(spec);
        int index = parameter_index(fn, keyword);
        if (index < 0) return raise_unexpected_keyword(spec, keyword);
        if (index < nargs || given_by[index] != k) return raise_multiple_values(spec, keyword);
    }
    return 0;
}

// Out of line, so that the entries below stay a test and a jump to the body: the
// binder's frame and saved registers are paid only by calls that need it.
#if defined(__GNUC__)
#define EVENT_OUT_OF_LINE __attribute__((noinline))
#else
#define EVENT_OUT_OF_LINE
#endif

// The body called with the arguments bound.  The caller holds every value in
// `args` and `keywords` until the body returns; the names are read only while
// binding.
EVENT_OUT_OF_LINE PyObject* bind_and_run(FunctionObject* fn, PyObject* const* args,
                                         Py_ssize_t nargs, const Keywords& keywords) {
    PyObject* bound[kMaxParameters];
    if (bind_arguments(fn, args, nargs, keywords, bound) < 0) return nullptr;
    return fn->spec->body(fn->globals, bound);
}

// The usual call passes every parameter by position: nothing to bind.
bool all_by_position(const FunctionObject* fn, Py_ssize_t nargs, Py_ssize_t nkeywords) {
    return nargs == fn->spec->count && nkeywords == 0;
}

// The next usual one passes the required ones by position and leaves the rest to
// their defaults (`Slots(id)`, `wait_for_signal(id)`).
bool leaves_defaults(const FunctionObject* fn, Py_ssize_t nargs, Py_ssize_t nkeywords) {
    return nkeywords == 0 && nargs >= fn->spec->required && nargs < fn->spec->count;
}

// And the usual keyword call names the parameters after the positional ones in
// their order, each by the interned name the compiler gives it: every parameter
// given once, no keyword left over, nothing to look for.
bool names_in_order(const FunctionObject* fn, Py_ssize_t nargs, const Keywords& keywords) {
    if (nargs + keywords.count != fn->spec->count) return false;
    for (Py_ssize_t k = 0; k < keywords.count; ++k) {
        if (keywords.names[k] != PyTuple_GET_ITEM(fn->parameters, nargs + k)) return false;
    }
    return true;
}

#if !EVENT_HAVE_VECTORCALL
EVENT_OUT_OF_LINE PyObject* run_in_order(FunctionObject* fn, PyObject* const* args,
                                         Py_ssize_t nargs, const Keywords& keywords) {
    PyObject* bound[kMaxParameters];
    // names_in_order keeps nargs + keywords.count at the spec's count.
    for (Py_ssize_t i = 0; i < nargs && i < kMaxParameters; ++i) bound[i] = args[i];
    for (Py_ssize_t k = 0; k < keywords.count && nargs + k < kMaxParameters; ++k) {
        bound[nargs + k] = keywords.values[k];
    }
    return fn->spec->body(fn->globals, bound);
}
#endif

EVENT_OUT_OF_LINE PyObject* run_with_defaults(FunctionObject* fn, PyObject* const* args,
                                              Py_ssize_t nargs) {
    PyObject* bound[kMaxParameters];
    for (Py_ssize_t i = 0; i < nargs; ++i) bound[i] = args[i];
    // specs_fit keeps every count within kMaxParameters; the bound says so here too.
    for (Py_ssize_t i = nargs; i < fn->spec->count && i < kMaxParameters; ++i) {
        bound[i] = PyTuple_GET_ITEM(fn->defaults, i - fn->spec->required);
    }
    return fn->spec->body(fn->globals, bound);
}

#if EVENT_HAVE_VECTORCALL
EVENT_OUT_OF_LINE PyObject* bind_vector_and_run(FunctionObject* fn, PyObject* const* args,
                                                Py_ssize_t nargs, PyObject* kwnames) {
    Keywords keywords;
    if (kwnames != nullptr) {
        keywords = {&PyTuple_GET_ITEM(kwnames, 0), args + nargs, PyTuple_GET_SIZE(kwnames)};
    }
    return bind_and_run(fn, args, nargs, keywords);
}

PyObject* function_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf,
                              PyObject* kwnames) {
    FunctionObject* fn = as_function(self);
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    const Py_ssize_t nkeywords = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
    if (all_by_position(fn, nargs, nkeywords)) return fn->spec->body(fn->globals, args);
    if (leaves_defaults(fn, nargs, nkeywords)) return run_with_defaults(fn, args, nargs);
    // The keyword values follow the positional ones: named in order, they are the
    // parameters as they stand.
    if (nkeywords > 0 &&
        names_in_order(fn, nargs, {&PyTuple_GET_ITEM(kwnames, 0), args + nargs, nkeywords})) {
        return fn->spec->body(fn->globals, args);
    }
    return bind_vector_and_run(fn, args, nargs, kwnames);
}
#endif

#if !EVENT_HAVE_VECTORCALL
// The keywords of a classic call, read straight out of its dict.  Before 3.8
// `f(**d)` hands the caller's own dict to the call, and the body may run code that
// changes it: every value is held here until the body returns.  The names stay
// borrowed, as binding runs no Python code.  A dict with more keywords than any
// function has parameters, a call that can only fail, has them copied into tuples.
class DictKeywords {
public:
    DictKeywords() = default;
    DictKeywords(const DictKeywords&) = delete;
    DictKeywords& operator=(const DictKeywords&) = delete;

    // Returns 0, or -1 with an exception set.
    int read(PyObject* kwargs) {
        const Py_ssize_t count = PyDict_Size(kwargs);
        if (count > kMaxParameters) return spill(kwargs, count);
        Py_ssize_t pos = 0, k = 0;
        PyObject *key, *value;
        while (k < count && PyDict_Next(kwargs, &pos, &key, &value)) {
            names_[k] = key;
            held_[k] = Ref::borrow(value);
            values_[k] = value;
            ++k;
        }
        keywords_ = {names_, values_, k};
        return 0;
    }

    const Keywords& keywords() const { return keywords_; }

private:
    int spill(PyObject* kwargs, Py_ssize_t count) {
        spilled_names_ = Ref::steal(PyTuple_New(count));
        spilled_values_ = Ref::steal(PyTuple_New(count));
        if (!spilled_names_ || !spilled_values_) return -1;
        Py_ssize_t pos = 0, k = 0;
        PyObject *key, *value;
        while (k < count && PyDict_Next(kwargs, &pos, &key, &value)) {
            PyTuple_SET_ITEM(spilled_names_.get(), k, Py_NewRef(key));
            PyTuple_SET_ITEM(spilled_values_.get(), k, Py_NewRef(value));
            ++k;
        }
        keywords_ = {&PyTuple_GET_ITEM(spilled_names_.get(), 0),
                     &PyTuple_GET_ITEM(spilled_values_.get(), 0), k};
        return 0;
    }

    PyObject* names_[kMaxParameters] = {};
    PyObject* values_[kMaxParameters] = {};
    Ref held_[kMaxParameters];
    Ref spilled_names_;
    Ref spilled_values_;
    Keywords keywords_;
};

// The body called with the arguments, bound unless all came by position.
PyObject* run_body(FunctionObject* fn, PyObject* const* args, Py_ssize_t nargs,
                   const Keywords& keywords) {
    if (all_by_position(fn, nargs, keywords.count)) return fn->spec->body(fn->globals, args);
    if (leaves_defaults(fn, nargs, keywords.count)) return run_with_defaults(fn, args, nargs);
    if (names_in_order(fn, nargs, keywords)) return run_in_order(fn, args, nargs, keywords);
    return bind_and_run(fn, args, nargs, keywords);
}

// The classic call: a tuple and an optional dict.
PyObject* function_call(PyObject* self, PyObject* args, PyObject* kwargs) {
    FunctionObject* fn = as_function(self);
    PyObject* const* positional = &PyTuple_GET_ITEM(args, 0);
    const Py_ssize_t nargs = PyTuple_GET_SIZE(args);
    if (kwargs == nullptr || PyDict_Size(kwargs) == 0) {
        return run_body(fn, positional, nargs, Keywords{});
    }
    DictKeywords keywords;
    if (keywords.read(kwargs) < 0) return nullptr;
    return run_body(fn, positional, nargs, keywords.keywords());
}

#endif

#if EVENT_BOUND_BUILTIN
// ---------------------------------------------------------------------------
// The bound form on 3.7.
//
// 3.7 hands keyword arguments on as they are only to its own function and
// built-in function types; any other callable, a bound method of ours included,
// gets them as a new tuple and dict.  So a method fetched from an instance is a
// built-in method bound to the instance (`__self__` is the instance;
// there is no `__func__`), whose table entry sends the call, keywords and all, to
// the function's binder.  Fetched from the class, a function is itself, with its
// `__defaults__`.
//
// A built-in method finds its function through its table entry alone, so each
// method takes an entry of a fixed pool when it is made, with a compiled entry
// point of its own, and the pool keeps it for the rest of the process (a built-in
// method does not keep its function alive).  Once the pool is used up, methods
// bind as bound methods.  (3.6 makes a dict of the keywords even for a built-in
// method, and a built-in method costs its positional calls more than a bound
// method there: measured, it binds as a bound method.)

using BoundEntry = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
constexpr int kBoundFlags = METH_FASTCALL | METH_KEYWORDS;

// Each module object takes five; a module is made again only after a failed import.
constexpr int kBoundSlots = 32;

struct BoundSlot {
    PyMethodDef def;
    KeptRef function;
    KeptRef doc;  // bytes: the text signature and the docstring, read by inspect
};

BoundSlot bound_slots[kBoundSlots];
int bound_slots_used = 0;

// `self` and the arguments of one call in one array, each argument held until the
// call returns: a call with `**d` may lend the values of the caller's own dict
// `d`, which the body can run code to change.
class HeldStack {
public:
    HeldStack(PyObject* self, PyObject* const* args, Py_ssize_t count) : count_(count) {
        if (count_ > kSmall) {
            heap_ = static_cast<PyObject**>(
                PyMem_Malloc(static_cast<size_t>(count_ + 1) * sizeof(PyObject*)));
            if (heap_ == nullptr) return;
        }
        PyObject** stack = get();
        stack[0] = self;  // held by the built-in method being called
        for (Py_ssize_t i = 0; i < count_; ++i) stack[1 + i] = Py_NewRef(args[i]);
    }
    HeldStack(const HeldStack&) = delete;
    HeldStack& operator=(const HeldStack&) = delete;
    ~HeldStack() {
        if (count_ > kSmall && heap_ == nullptr) return;
        PyObject** stack = get();
        for (Py_ssize_t i = 0; i < count_; ++i) Py_DECREF(stack[1 + i]);
        PyMem_Free(heap_);
    }
    // NULL when the array could not be made.
    PyObject** get() { return count_ > kSmall ? heap_ : small_; }

private:
    static constexpr Py_ssize_t kSmall = 7;
    Py_ssize_t count_;
    PyObject* small_[kSmall + 1];
    PyObject** heap_ = nullptr;
};

// `self.method(*args, **kwnames)`, with `self` put before the arguments.
PyObject* call_bound(int slot, PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                     PyObject* kwnames) {
    FunctionObject* fn = as_function(bound_slots[slot].function.get());
    const Py_ssize_t nkeywords = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
    HeldStack held(self, args, nargs + nkeywords);
    PyObject** stack = held.get();
    if (stack == nullptr) return PyErr_NoMemory();
    Keywords keywords;
    if (nkeywords > 0) keywords = {&PyTuple_GET_ITEM(kwnames, 0), stack + 1 + nargs, nkeywords};
    return run_body(fn, stack, 1 + nargs, keywords);
}

template <int Slot>
PyObject* bound_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return call_bound(Slot, self, args, nargs, kwnames);
}

template <int... Slots>
constexpr std::array<BoundEntry, sizeof...(Slots)> entries_of(
    std::integer_sequence<int, Slots...>) {
    return {{bound_entry<Slots>...}};
}

constexpr std::array<BoundEntry, kBoundSlots> bound_entries =
    entries_of(std::make_integer_sequence<int, kBoundSlots>());

// "name($self, p, q=None)\n--\n\n" and the docstring, as inspect reads a built-in's.
Ref bound_doc(const FunctionSpec& spec) {
    Ref text = Ref::steal(PyUnicode_FromFormat("%s($self", spec.name));
    for (int i = 1; i < spec.count && text; ++i) {
        text = Ref::steal(PyUnicode_FromFormat("%U, %s%s", text.get(), spec.parameters[i],
                                               i >= spec.required ? "=None" : ""));
    }
    if (!text) return Ref();
    text = Ref::steal(PyUnicode_FromFormat("%U)\n--\n\n%s", text.get(), spec.doc));
    return text ? Ref::steal(PyUnicode_AsUTF8String(text.get())) : Ref();
}

// Gives a method a slot of the pool. Returns 0 (the slot taken, or -1 in
// `fn->bound_slot` when none is left), or -1 with an exception set.
int take_bound_slot(FunctionObject* fn) {
    fn->bound_slot = -1;
    const FunctionSpec& spec = *fn->spec;
    if (spec.count == 0 || std::strcmp(spec.parameters[0], "self") != 0) return 0;
    if (bound_slots_used == kBoundSlots) return 0;
    Ref doc = bound_doc(spec);
    if (!doc) return -1;
    BoundSlot& slot = bound_slots[bound_slots_used];
    Ref old_doc = slot.doc.replace(doc.get());
    Ref old_function = slot.function.replace(reinterpret_cast<PyObject*>(fn));
    slot.def.ml_name = spec.name;
    slot.def.ml_meth = reinterpret_cast<PyCFunction>(
        reinterpret_cast<void (*)()>(bound_entries[bound_slots_used]));
    slot.def.ml_flags = kBoundFlags;
    slot.def.ml_doc = PyBytes_AS_STRING(slot.doc.get());
    fn->bound_slot = bound_slots_used++;
    return 0;
}
#endif  // EVENT_BOUND_BUILTIN

// ---------------------------------------------------------------------------
// Type slots.

PyObject* function_descr_get(PyObject* self, PyObject* obj, PyObject* /*type*/) {
    if (obj == nullptr || obj == Py_None) return Py_NewRef(self);
#if EVENT_BOUND_BUILTIN
    FunctionObject* fn = as_function(self);
    if (fn->bound_slot >= 0) {
        return PyCFunction_NewEx(&bound_slots[fn->bound_slot].def, obj, fn->module);
    }
#endif
    return PyMethod_New(self, obj);
}

PyObject* function_repr(PyObject* self) {
    return PyUnicode_FromFormat("<function %U at %p>", as_function(self)->qualname, self);
}

int function_traverse(PyObject* self, visitproc visit, void* arg) {
    FunctionObject* fn = as_function(self);
    Py_VISIT(fn->globals);
    Py_VISIT(fn->defaults);
    return 0;
}

int function_clear(PyObject* self) {
    FunctionObject* fn = as_function(self);
    Py_CLEAR(fn->globals);
    return 0;
}

void function_dealloc(PyObject* self) {
    FunctionObject* fn = as_function(self);
    PyObject_GC_UnTrack(self);
    if (fn->weakrefs != nullptr) PyObject_ClearWeakRefs(self);
    Py_CLEAR(fn->globals);
    Py_CLEAR(fn->defaults);
    Py_CLEAR(fn->parameters);
    Py_CLEAR(fn->doc);
    Py_CLEAR(fn->module);
    Py_CLEAR(fn->qualname);
    Py_CLEAR(fn->name);
    PyObject_GC_Del(self);
}

// inspect.signature() reads this: the true parameter list with its defaults.
PyObject* function_signature(PyObject* self, void* /*closure*/) {
    FunctionObject* fn = as_function(self);
    Ref inspect = Ref::steal(PyImport_ImportModule("inspect"));
    if (!inspect) return nullptr;
    Ref parameter_type = Ref::steal(PyObject_GetAttrString(inspect.get(), "Parameter"));
    if (!parameter_type) return nullptr;
    Ref kind = Ref::steal(PyObject_GetAttrString(parameter_type.get(), "POSITIONAL_OR_KEYWORD"));
    if (!kind) return nullptr;
    const FunctionSpec& spec = *fn->spec;
    Ref parameters = Ref::steal(PyList_New(0));
    if (!parameters) return nullptr;
    for (int i = 0; i < spec.count; ++i) {
        Ref positional =
            Ref::steal(PyTuple_Pack(2, PyTuple_GET_ITEM(fn->parameters, i), kind.get()));
        Ref kwargs = Ref::steal(PyDict_New());
        if (!positional || !kwargs) return nullptr;
        if (i >= spec.required) {
            PyObject* value = PyTuple_GET_ITEM(fn->defaults, i - spec.required);
            if (PyDict_SetItemString(kwargs.get(), "default", value) < 0) return nullptr;
        }
        Ref parameter =
            Ref::steal(PyObject_Call(parameter_type.get(), positional.get(), kwargs.get()));
        if (!parameter || PyList_Append(parameters.get(), parameter.get()) < 0) return nullptr;
    }
    Ref signature_type = Ref::steal(PyObject_GetAttrString(inspect.get(), "Signature"));
    if (!signature_type) return nullptr;
    return call(signature_type.get(), parameters.get()).release();
}

PyMemberDef function_members[] = {
    {const_cast<char*>("__name__"), T_OBJECT, offsetof(FunctionObject, name), READONLY, nullptr},
    {const_cast<char*>("__qualname__"), T_OBJECT, offsetof(FunctionObject, qualname), READONLY,
     nullptr},
    {const_cast<char*>("__module__"), T_OBJECT, offsetof(FunctionObject, module), READONLY,
     nullptr},
    {const_cast<char*>("__defaults__"), T_OBJECT, offsetof(FunctionObject, defaults), READONLY,
     nullptr},
    {const_cast<char*>("__doc__"), T_OBJECT, offsetof(FunctionObject, doc), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyGetSetDef function_getset[] = {
    {const_cast<char*>("__signature__"), function_signature, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The type, described once.  A static type, as the interpreter's own are: its head
// comes from the interpreter's initialiser for them, and it lives as long as the
// process.
PyTypeObject function_type() noexcept {
    PyTypeObject type{};
    const PyVarObject head[] = {PyVarObject_HEAD_INIT(nullptr, 0)};
    type.ob_base = head[0];
    type.tp_name = EVENT_FULL_NAME ".function";
    type.tp_basicsize = sizeof(FunctionObject);
    type.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
#if EVENT_HAVE_VECTORCALL
    // Called with the instance as first argument, no bound method in between.
    type.tp_flags |= Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR;
    type.tp_vectorcall_offset = offsetof(FunctionObject, vectorcall);
#endif
    type.tp_doc = "A function of the " EVENT_FULL_NAME " module.";
#if EVENT_HAVE_VECTORCALL
    type.tp_call = PyVectorcall_Call;
#else
    type.tp_call = function_call;
#endif
    type.tp_descr_get = function_descr_get;
    type.tp_repr = function_repr;
    type.tp_traverse = function_traverse;
    type.tp_clear = function_clear;
    type.tp_dealloc = function_dealloc;
    type.tp_members = function_members;
    type.tp_getset = function_getset;
    type.tp_weaklistoffset = offsetof(FunctionObject, weakrefs);
    return type;
}

PyTypeObject FunctionType = function_type();

}  // namespace

bool is_module_function(PyObject* obj) {
    return Py_TYPE(obj) == &FunctionType;
}

int ready_function_type() {
    if (FunctionType.tp_flags & Py_TPFLAGS_READY) return 0;
    return PyType_Ready(&FunctionType);
}

Ref make_function(const FunctionSpec& spec, PyObject* globals) {
    Ref name = Ref::steal(PyUnicode_InternFromString(spec.name));
    Ref qualname = Ref::steal(PyUnicode_FromString(spec.qualname));
    Ref doc = Ref::steal(PyUnicode_FromString(spec.doc));
    Ref parameters = Ref::steal(PyTuple_New(spec.count));
    if (!name || !qualname || !doc || !parameters) return Ref();
    for (int i = 0; i < spec.count; ++i) {
        PyObject* parameter = PyUnicode_InternFromString(spec.parameters[i]);
        if (parameter == nullptr) return Ref();
        PyTuple_SET_ITEM(parameters.get(), i, parameter);
    }
    Ref defaults;
    if (spec.required < spec.count) {
        defaults = Ref::steal(PyTuple_New(spec.count - spec.required));
        if (!defaults) return Ref();
        for (int i = 0; i < spec.count - spec.required; ++i) {
            PyTuple_SET_ITEM(defaults.get(), i, Py_NewRef(Py_None));
        }
    }
    FunctionObject* fn = PyObject_GC_New(FunctionObject, &FunctionType);
    if (fn == nullptr) return Ref();
#if EVENT_HAVE_VECTORCALL
    fn->vectorcall = function_vectorcall;
#endif
    fn->spec = &spec;
    fn->name = name.release();
    fn->qualname = qualname.release();
    fn->module = Py_NewRef(names.full_name);
    fn->doc = doc.release();
    fn->defaults = defaults.release();
    fn->parameters = parameters.release();
    fn->globals = Py_XNewRef(globals);
    fn->weakrefs = nullptr;
    Ref made = Ref::steal(reinterpret_cast<PyObject*>(fn));
#if EVENT_BOUND_BUILTIN
    if (take_bound_slot(fn) < 0) return Ref();
#endif
    PyObject_GC_Track(fn);
    return made;
}

}  // namespace event
