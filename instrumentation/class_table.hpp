// Class tables: everything that distinguishes one class from another (ClassSpec), and the
// machinery that makes a ready Python type of one: the generated __new__, __init__, traversal,
// clearing and deallocation, the release queue that frees deep trees on small stacks, the
// pickled state's prepared pieces, and the installation of the methods, with the usual method
// tables (evaluating_methods, pickling_methods).
// Depends on the binder, the layouts, the stack floor and the walk engine's tables.
#pragma once

// Marks the headers of the ast module's own state and machinery (standalone_headers.cpp).
#define KS_AST_MODULE_ONLY 1

#include "ast.hpp"
#include "binding.hpp"
#include "module.hpp"
#include "ref.hpp"
#include "stack.hpp"
#include "walk.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <span>

namespace ks {

// ---------------------------------------------------------------------------------------------
// Methods
// ---------------------------------------------------------------------------------------------

// The `evaluate` method of every class with virtual operations: binds `context` (an EvalContext
// or None) and runs the evaluation of its own class's table directly, never an override, so a
// Python override that calls the base method reaches the base evaluation.
PyObject *evaluate_method(const FunctionDef &def, PyObject *self, Bound *args) noexcept;
inline constexpr Param kEvaluateParams[] = {{"context", &kInstance, &EvalContextType}};
static_assert(fits_tables(kEvaluateParams));

// The pickling hooks and reconstruction function of every class (persistence.cpp).
PyObject *reduce_method(const FunctionDef &def, PyObject *self, Bound *args) noexcept;
PyObject *setstate_method(const FunctionDef &def, PyObject *self, Bound *args) noexcept;
PyObject *unpickle_function(const FunctionDef &def, PyObject *self, Bound *args) noexcept;
inline constexpr Param kSetstateParams[] = {{"__pyx_state", &kStateTuple, &PyTuple_Type}};
inline constexpr Param kUnpickleParams[] = {
    {"__pyx_type"},
    {"__pyx_checksum", &kInt32},
    {"__pyx_state", &kExact, &PyTuple_Type},
};
static_assert(fits_tables(kSetstateParams) && fits_tables(kUnpickleParams));

// The method table entries every class draws from.
constexpr FunctionDef evaluate_def(const ClassSpec &cls) noexcept {
    return FunctionDef{{"evaluate", kEvaluateParams}, evaluate_method, &cls, Install::Evaluate};
}
constexpr FunctionDef reduce_def(const ClassSpec &cls) noexcept {
    return FunctionDef{{"__reduce__", {}}, reduce_method, &cls, Install::PicklingHook};
}
constexpr FunctionDef setstate_def(const ClassSpec &cls) noexcept {
    return FunctionDef{{"__setstate__", kSetstateParams}, setstate_method, &cls,
                       Install::PicklingHook};
}
// `name` is the reconstruction function's published name, "__pyx_unpickle_" + the class name.
constexpr FunctionDef unpickle_def(const ClassSpec &cls, const char *name) noexcept {
    return FunctionDef{{name, kUnpickleParams}, unpickle_function, &cls, Install::Function};
}

// The methods of a class with an evaluation: `evaluate`, `__reduce__`, `__setstate__`.
constexpr std::array<FunctionDef, 3> evaluating_methods(const ClassSpec &cls) noexcept {
    return {evaluate_def(cls), reduce_def(cls), setstate_def(cls)};
}
// The methods of a class without one: `__reduce__`, `__setstate__`.
constexpr std::array<FunctionDef, 2> pickling_methods(const ClassSpec &cls) noexcept {
    return {reduce_def(cls), setstate_def(cls)};
}

// ---------------------------------------------------------------------------------------------
// Class table
// ---------------------------------------------------------------------------------------------

// The three layout checksums a pickled state may carry: the first 7 hexadecimal digits of the
// SHA-256, SHA-1 and MD5 digests of the state field names joined by spaces. Reduce writes the
// first; reconstruction accepts all three.
struct Checksums {
    std::int32_t sha256, sha1, md5;
};

// What a class table yields once the class is readied: the pickled state's field order and the
// prepared pieces of its recipe and messages, so reducing an object computes none of them.
struct ClassState {
    const Param *order[kMaxParams] = {}; // the fields sorted by name
    Py_ssize_t count = 0;
    PyObject *members = nullptr;  // the sorted names joined by ", ", for messages
    PyObject *function = nullptr; // the reconstruction function's name, interned
    PyObject *checksum = nullptr; // the SHA-256 checksum as an int
    CachedGlobal found;           // what the namespace last bound to `function`
};

// Everything that distinguishes one class from another. The type slots, the attributes, the
// constructor, the methods and the pickled form are all generated from this.
struct ClassSpec {
    const char *qualname;           // full type name, KS_MODULE_NAME "." + class name
    PyTypeObject *type;
    PyTypeObject *base;             // nullptr for object
    Py_ssize_t basicsize;
    std::span<const Param> fields;  // declaration order; also the constructor's parameters
    bool init_takes_anything = false; // Expr: the constructor accepts and ignores any arguments
    reprfunc str = nullptr;         // display text, or nullptr for object's own
    const VTable *vtable = nullptr; // virtual operations; instances then start with VirtualObject
    std::span<const FunctionDef> methods; // `evaluate`, `__reduce__`, `__setstate__`
    FunctionDef unpickle;           // its reconstruction function, published in the namespace
    Checksums checksums;
    mutable ClassState state{};     // filled in when the class is readied
};

// The eleven class tables, each defined in its class's section, and the module function.
extern const ClassSpec kEvalContextSpec;
extern const ClassSpec kExprSpec;
extern const ClassSpec kAvalancheExprSpec;
extern const ClassSpec kTaintOperandSpec;
extern const ClassSpec kMemoryOperandSpec;
extern const ClassSpec kConstantSpec;
extern const ClassSpec kUnaryExprSpec;
extern const ClassSpec kBinaryExprSpec;
extern const ClassSpec kTaintAssignmentSpec;
extern const ClassSpec kLogicCircuitSpec;
extern const ClassSpec kInstructionCellExprSpec;
extern const FunctionDef kBuildMachineStateDef;

inline bool spec_has_gc(const ClassSpec &s) noexcept {
    for (const Param &f : s.fields)
        if (f.kind->traverse(f))
            return true;
    return false;
}

// The class name without the module: "TaintOperand".
inline const char *short_name(const ClassSpec &s) noexcept {
    const char *name = s.qualname;
    for (const char *c = s.qualname; *c; ++c)
        if (*c == '.')
            name = c + 1;
    return name;
}

// An instance made by __new__ holds None in every object field, 0 and false elsewhere.
template <const ClassSpec &S>
PyObject *class_new(PyTypeObject *type, PyObject *, PyObject *) noexcept {
    PyObject *self = type->tp_alloc(type, 0);
    if (!self)
        return nullptr;
    // A subclass written in Python inherits this __new__, and with it the table of the nearest
    // module class.
    if (S.vtable)
        reinterpret_cast<VirtualObject *>(self)->vtab = S.vtable;
    for (const Param &f : S.fields)
        if (f.kind->holds_object)
            field_obj(self, f) = Py_NewRef(Py_None);
    return self;
}

template <const ClassSpec &S>
int class_init(PyObject *self, PyObject *args, PyObject *kwds) noexcept {
    if (S.init_takes_anything)
        return 0;
    Bound bound[kMaxParams];
    const Signature sig{"__init__", S.fields};
    if (bind(sig, &PyTuple_GET_ITEM(args, 0), PyTuple_GET_SIZE(args), nullptr, kwds, bound) < 0)
        return -1;
    for (std::size_t i = 0; i < S.fields.size(); ++i)
        S.fields[i].kind->store(self, S.fields[i], bound[i]);
    return 0;
}

template <const ClassSpec &S>
int class_traverse(PyObject *self, visitproc visit, void *arg) noexcept {
    for (const Param &f : S.fields)
        if (f.kind->traverse(f))
            Py_VISIT(field_obj(self, f));
    return 0;
}

// Clearing breaks cycles by putting None into every traversed field.
template <const ClassSpec &S>
int class_clear(PyObject *self) noexcept {
    for (const Param &f : S.fields)
        if (f.kind->traverse(f))
            Py_SETREF(field_obj(self, f), Py_NewRef(Py_None));
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Deallocation and the release queue
// ---------------------------------------------------------------------------------------------

// Releases put off because the stack ran low while freeing a deep tree. Each entry keeps a
// reference to the object's class, which stays needed until the object's memory is returned.
struct DeferredRelease {
    PyObject *object;
    void (*release)(PyObject *) noexcept;
    PyObject *type;
};

// Freeing a chain of nodes recurses once per level. The interpreter's trashcan bounds that by
// depth only, which a thread with a small stack does not survive; a node freed below the stack
// floor is instead queued here and released by the outermost node release of the thread.
struct ReleaseQueue {
    int depth = 0;
    DeferredRelease *items = nullptr;
    std::size_t size = 0, capacity = 0;
};
inline thread_local ReleaseQueue release_queue;

// Queues the release of a dead object; false when the queue cannot grow (then the caller
// releases at once, as the trashcan alone would have).
bool defer_release(PyObject *self, void (*release)(PyObject *) noexcept) noexcept;

// Runs the queued releases, each at the stack depth of the caller.
void run_deferred_releases() noexcept;

// The fields' references dropped and the memory returned to the class's allocator.
template <const ClassSpec &S>
void release_fields(PyObject *self) noexcept {
    ReleaseQueue &queue = release_queue;
    ++queue.depth;
    for (const Param &f : S.fields)
        if (f.kind->holds_object)
            Py_CLEAR(field_obj(self, f));
    Py_TYPE(self)->tp_free(self);
    if (--queue.depth == 0 && queue.size != 0)
        run_deferred_releases();
}

template <const ClassSpec &S>
void class_dealloc(PyObject *self) noexcept {
    // Releasing the fields may run finalisers of what they hold: whatever is remembered of
    // shared sub-trees is forgotten.
    python_may_run();
    if (!spec_has_gc(S)) {
        release_fields<S>(self);
        return;
    }
    PyObject_GC_UnTrack(self);
    // Only within a release of ours: the outermost one runs the queue.
    if (release_queue.depth > 0 && stack_exhausted() && defer_release(self, release_fields<S>))
        return;
    // The trashcan defers the release of very deep trees, so freeing a long chain of nodes does
    // not exhaust the C stack.
    Py_TRASHCAN_BEGIN(self, class_dealloc<S>)
    release_fields<S>(self);
    Py_TRASHCAN_END
}

// Prepares the class's pickled-state order and recipe pieces. Idempotent.
[[nodiscard]] int prepare_state(const ClassSpec &s) noexcept;

// Puts the class's methods of one installation stage into its dictionary. The pickling hooks go
// in only while the class takes __reduce__, __reduce_ex__ and __getstate__ from object; their
// failure is reported as RuntimeError "Unable to initialize pickling for <class>".
[[nodiscard]] int install_methods(const ClassSpec &s, Install stage) noexcept;

// Fills the static type from its class table and readies it. Idempotent, so a retried import
// after a failed one readies nothing twice.
template <const ClassSpec &S>
int ready_class() noexcept {
    PyTypeObject *t = S.type;
    if (prepare_state(S) < 0)
        return -1;
    if (t->tp_flags & Py_TPFLAGS_READY)
        return 0;
    static PyGetSetDef getset[kMaxParams + 1];
    std::size_t n = 0;
    for (const Param &f : S.fields)
        getset[n++] = PyGetSetDef{f.name, field_get, field_set, nullptr,
                                  const_cast<void *>(static_cast<const void *>(&f))};
    getset[n] = PyGetSetDef{};
    const bool gc = spec_has_gc(S);
    t->tp_name = S.qualname;
    t->tp_basicsize = S.basicsize;
    t->tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_IMMUTABLETYPE |
                  (gc ? Py_TPFLAGS_HAVE_GC : 0);
    t->tp_base = S.base;
    t->tp_new = class_new<S>;
    t->tp_init = class_init<S>;
    t->tp_dealloc = class_dealloc<S>;
    t->tp_free = gc ? PyObject_GC_Del : PyObject_Free;
    t->tp_getset = getset;
    t->tp_str = S.str;
    if (gc) {
        t->tp_traverse = class_traverse<S>;
        t->tp_clear = class_clear<S>;
    }
    // The constructor's signature as a documentation that holds nothing else: introspection and
    // help() read the signature from it, while the class keeps no docstring (__doc__ is None).
    static char doc[kSignatureSize + 8];
    const int length =
        signature_text(doc, kSignatureSize, short_name(S), S.fields, false, S.init_takes_anything);
    if (length < 0)
        return -1;
    std::snprintf(doc + length, sizeof doc - length, "\n--\n\n");
    t->tp_doc = doc;
    if (PyType_Ready(t) < 0)
        return -1;
    Ref dict = Ref::steal(PyType_GetDict(t));
    if (!dict || PyDict_SetItemString(dict.get(), "__doc__", Py_None) < 0)
        return -1;
    PyType_Modified(t);
    return 0;
}

} // namespace ks
