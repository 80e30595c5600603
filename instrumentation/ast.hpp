// Shared declarations of the kestrelane.instrumentation.ast extension: owned references, the
// declarative argument binder, the typed-field kinds, the class layouts and the class table
// machinery that turns a field table into a ready Python type.
#pragma once

#include "compat.hpp"
#include "messages.hpp"
#include "ref.hpp"
#include "text_writer.hpp"
#include "words.hpp"

#include <cstddef>
#include <climits>
#include <cstring>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string_view>
#include <utility>

#define KS_MODULE_NAME "kestrelane.instrumentation.ast"

namespace ks {

// ---------------------------------------------------------------------------------------------
// Parameters and fields
// ---------------------------------------------------------------------------------------------

struct Param;
struct Bound;

// The operations of one kind of parameter and field. Each kind is one of these tables
// (binding.cpp); the binder, the attributes, the constructors, the pickled state and the
// garbage collector all go through it, so a kind's rules and messages exist once.
struct FieldKind {
    // Turns an argument into the value the field stores: the integer conversion, the truth
    // value. nullptr when the object itself is stored. Returns 0, or -1 with an exception.
    int (*convert)(PyObject *value, Bound &out) noexcept;
    // The type rule of a function or constructor argument, raising the binding message on a
    // refused value. nullptr when any object passes. Returns 0, or -1 with an exception.
    int (*check)(const Param &p, PyObject *value) noexcept;
    // Stores a bound, converted and checked argument into the field.
    void (*store)(PyObject *self, const Param &p, Bound &arg) noexcept;
    // The field as a Python object (a new reference, or NULL with an exception).
    PyObject *(*get)(PyObject *self, const Param &p) noexcept;
    // Assigns a Python value with the attribute rules and messages; used by the attribute setter
    // and by a pickled state. A refused value leaves the field as it was. 0, or -1.
    int (*restore)(PyObject *self, const Param &p, PyObject *value) noexcept;
    // Whether the cyclic garbage collector visits the field.
    bool (*traverse)(const Param &p) noexcept;
    // The field holds a strong reference: None after __new__, released with the instance, and
    // tested for None when a pickling recipe is chosen. The other kinds are plain C values.
    bool holds_object;
};

// Any object, stored as given.
extern const FieldKind kObject;
// Exactly `type` (no subclass) or None.
extern const FieldKind kExact;
// An instance of `type` or of a subclass, or None.
extern const FieldKind kInstance;
// A signed 32-bit integer through the module's integer conversion.
extern const FieldKind kInt32;
// The truth value of any object.
extern const FieldKind kBool;
// A parameter only: exactly a tuple, None refused (the state given to __setstate__).
extern const FieldKind kStateTuple;

// Value a parameter takes when the caller leaves it out.
enum class Default : std::uint8_t { Required, None, True, EmptyStr };

// One parameter of a function or constructor. Fields of the classes are parameters too: the
// constructors take every field under its own name, in declaration order, and store it at
// `offset` in the instance.
struct Param {
    const char *name;
    const FieldKind *kind = &kObject;
    PyTypeObject *type = nullptr; // for the typed kinds
    Default dflt = Default::Required;
    Py_ssize_t offset = 0;        // fields only: where the instance stores the value
};

inline constexpr Py_ssize_t kMaxParams = 8;

struct Signature {
    const char *name; // as the messages print it: "__init__", "evaluate", ...
    std::span<const Param> params;
};

// One bound argument: the object as given (or its default), plus its converted value for the
// integer and boolean kinds.
struct Bound {
    Ref obj;
    std::int32_t i32 = 0;
    bool flag = false;
    bool defaulted = false; // left out by the caller: takes the default, with no conversion
};

// Binds positional arguments `args[0..nargs)` and keywords (names in `kwnames` with their values
// following the positional ones, as in vectorcall, or the dict `kwdict`) to `sig`, then runs the
// integer and boolean conversions and the type checks. Returns 0, or -1 with the exception set;
// on failure nothing has been assigned anywhere.
int bind(const Signature &sig, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames,
         PyObject *kwdict, Bound *out) noexcept;

// The module's integer conversion to a signed 32-bit value. Returns 0, or -1 with an exception.
int to_int32(PyObject *value, std::int32_t *out) noexcept;

// Field storage, addressed through the field's offset.
inline PyObject *&field_obj(PyObject *self, const Param &p) noexcept {
    return *reinterpret_cast<PyObject **>(reinterpret_cast<char *>(self) + p.offset);
}
inline std::int32_t &field_i32(PyObject *self, const Param &p) noexcept {
    return *reinterpret_cast<std::int32_t *>(reinterpret_cast<char *>(self) + p.offset);
}
inline bool &field_bool(PyObject *self, const Param &p) noexcept {
    return *reinterpret_cast<bool *>(reinterpret_cast<char *>(self) + p.offset);
}

// Writes "<prefix>(<parameters>)" into `buf` in the form introspection reads: each parameter
// with its default, "$self" first for a method, "*args, **kwargs" for a constructor that takes
// anything. Returns the length, or -1 with SystemError when it does not fit.
inline constexpr std::size_t kSignatureSize = 256;
int signature_text(char *buf, std::size_t size, const char *prefix, std::span<const Param> params,
                   bool self, bool anything) noexcept;

// Attribute access for one field, with the kind's rules and messages; `closure` is the Param.
PyObject *field_get(PyObject *self, void *closure) noexcept;
int field_set(PyObject *self, PyObject *value, void *closure) noexcept;

// ---------------------------------------------------------------------------------------------
// Instance layouts
// ---------------------------------------------------------------------------------------------

struct EvalContextObject {
    PyObject_HEAD
    PyObject *input_taint;
    PyObject *input_values;
    PyObject *simulator;
};

// An interior node of the module's own (an operator, an avalanche, a memory operand): its
// evaluation and display are steps of one loop with a work stack of its own (walk_evaluate,
// walk_display), so a chain of such nodes of any depth uses no C stack per level. Each child
// field is read when the walk gets to it, as a recursive walk would read it.
struct WalkOps {
    std::uint8_t children;                  // 1 or 2, walked in this order
    std::size_t child_offsets[2];           // where each child field lies in the instance
    // The node's value from its children's (a node of one child reads `first` only).
    Value (*finish)(PyObject *self, Value &first, Value &second, PyObject *context) noexcept;
    // The display piece before child i, and after the last one for i == children.
    int (*piece)(PyObject *self, unsigned i, TextWriter &out) noexcept;
};

// The table of virtual operations of a class: its own evaluation, which never looks for Python
// overrides (the dispatching entry, dispatch, does that before calling it), and its own display,
// written into the text of the caller (nullptr where the class has no display of its own).
struct VTable {
    Value (*evaluate)(PyObject *self, PyObject *context) noexcept;
    int (*display)(PyObject *self, TextWriter &out) noexcept = nullptr;
    // In place of `evaluate` for a class whose result is an object, not a value (the logic
    // circuit's output state): a new reference, or NULL with an exception.
    PyObject *(*evaluate_object)(PyObject *self, PyObject *context) noexcept = nullptr;
    // The steps of an interior node, whose `evaluate` and `display` are the walks.
    const WalkOps *walk = nullptr;
};

// The walks of interior nodes: `self`'s own evaluation and display, each child that is an
// interior node of one of the module's classes (not a subclass) taken by the same loop.
Value walk_evaluate(PyObject *self, PyObject *context) noexcept;
int walk_display(PyObject *self, TextWriter &out) noexcept;

// The evaluation of a table's own class, as a Python object: what the `evaluate` methods return.
inline PyObject *evaluate_boxed(const VTable &vt, PyObject *self, PyObject *context) noexcept {
    if (vt.evaluate_object)
        return vt.evaluate_object(self, context);
    return vt.evaluate(self, context).box();
}

// str() of an instance of a class with a display slot: the text written into a writer of its own.
template <int (*Display)(PyObject *, TextWriter &) noexcept>
PyObject *display_str(PyObject *self) noexcept {
    TextWriter out;
    if (Display(self, out) < 0)
        return nullptr;
    return out.finish();
}

// Head of every instance with virtual operations (the expression nodes and the logic circuit):
// the table of the nearest module class, set by __new__.
struct VirtualObject {
    PyObject_HEAD
    const VTable *vtab;
};

struct ExprObject {
    VirtualObject base;
};

struct AvalancheExprObject {
    ExprObject base;
    PyObject *expr;
    std::int32_t size_bits;
};

struct TaintOperandObject {
    ExprObject base;
    PyObject *name;
    std::int32_t bit_start;
    std::int32_t bit_end;
    bool is_taint;
};

struct MemoryOperandObject {
    ExprObject base;
    PyObject *address_expr;
    std::int32_t size;
    bool is_taint;
};

struct ConstantObject {
    ExprObject base;
    PyObject *value;
    std::int32_t size;
};

struct UnaryExprObject {
    ExprObject base;
    PyObject *op;
    PyObject *expr;
};

struct BinaryExprObject {
    ExprObject base;
    PyObject *op;
    PyObject *lhs;
    PyObject *rhs;
};

struct TaintAssignmentObject {
    PyObject_HEAD
    PyObject *target;
    PyObject *dependencies;
    PyObject *expression;
    PyObject *expression_str;
};

struct LogicCircuitObject {
    VirtualObject base;
    PyObject *assignments;
    PyObject *architecture;
    PyObject *instruction;
    PyObject *state_format;
};

struct InstructionCellExprObject {
    ExprObject base;
    PyObject *architecture;
    PyObject *instruction;
    PyObject *out_reg;
    std::int32_t out_bit_start;
    std::int32_t out_bit_end;
    PyObject *inputs;
};

// A zeroed static type object with the immortal header that static types carry; its slots are
// filled in from the class table when the module readies it.
inline PyTypeObject blank_type() noexcept {
    PyTypeObject t{};
    t.ob_base = PyVarObject{PyObject_HEAD_INIT(nullptr) 0};
    return t;
}

// The eleven classes, readied in this order by the module's execution step.
extern PyTypeObject EvalContextType;
extern PyTypeObject ExprType;
extern PyTypeObject AvalancheExprType;
extern PyTypeObject TaintOperandType;
extern PyTypeObject MemoryOperandType;
extern PyTypeObject ConstantType;
extern PyTypeObject UnaryExprType;
extern PyTypeObject BinaryExprType;
extern PyTypeObject TaintAssignmentType;
extern PyTypeObject LogicCircuitType;
extern PyTypeObject InstructionCellExprType;

// ---------------------------------------------------------------------------------------------
// Functions and methods
// ---------------------------------------------------------------------------------------------

struct ClassSpec;

// When a method enters its class's dictionary: the pickling hooks as the class is readied, and
// `evaluate` in the later step that binds the methods, once `Op` exists.
enum class Install : std::uint8_t { Function, PicklingHook, Evaluate };

// A module function or method: its signature and body, and the class it belongs to. A method
// takes an instance of that class as its first positional argument, which is not counted as a
// parameter; its qualified name is the class name, a dot and its own name.
struct FunctionDef {
    Signature sig;
    PyObject *(*body)(const FunctionDef &def, PyObject *self, Bound *args) noexcept;
    const ClassSpec *cls = nullptr;
    Install install = Install::Function;

    constexpr bool is_method() const noexcept { return install != Install::Function; }
};

// Creates the function object for `def`: a callable with __name__, __qualname__, __module__,
// a None __doc__ and a __text_signature__, which binds to an instance like a Python function.
PyObject *function_new(const FunctionDef &def) noexcept;
int function_type_ready() noexcept;

// The definition behind `obj` when it is one of the module's function objects, else nullptr.
const FunctionDef *function_def(PyObject *obj) noexcept;

// The table whose evaluation `obj` runs, when `obj` is one of the module's `evaluate` methods;
// nullptr for any other object.
const VTable *function_vtable(PyObject *obj) noexcept;

// The `evaluate` method of every class with virtual operations: binds `context` (an EvalContext
// or None) and runs the evaluation of its own class's table directly, never an override, so a
// Python override that calls the base method reaches the base evaluation.
PyObject *evaluate_method(const FunctionDef &def, PyObject *self, Bound *args) noexcept;
inline constexpr Param kEvaluateParams[] = {{"context", &kInstance, &EvalContextType}};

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

// The lowest address this thread's C stack may grow to before a walk stops: the stack's end plus
// a reserve for the interpreter's own work above the deepest level (raising the error, running an
// override). Found once per thread; 0 until then, 1 where the stack's extent cannot be known (the
// interpreter's depth limit alone then guards the walk).
// Initial-exec: read at every level of a walk, so without a call into the dynamic loader.
[[gnu::tls_model("initial-exec")]] inline thread_local std::uintptr_t stack_floor = 0;
std::uintptr_t find_stack_floor() noexcept;

// Whether the current frame has gone below this thread's stack floor. The interpreter's depth
// limit counts levels, not bytes, so a thread started with a small stack
// (threading.stack_size) would overflow long before reaching it.
inline bool stack_exhausted() noexcept {
    std::uintptr_t floor = stack_floor;
    if (floor == 0)
        floor = stack_floor = find_stack_floor();
    return reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0)) < floor;
}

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

// Prepares the class's pickled-state order and recipe pieces (persistence.cpp). Idempotent.
int prepare_state(const ClassSpec &s) noexcept;

// Puts the class's methods of one installation stage into its dictionary. The pickling hooks go
// in only while the class takes __reduce__, __reduce_ex__ and __getstate__ from object; their
// failure is reported as RuntimeError "Unable to initialize pickling for <class>".
int install_methods(const ClassSpec &s, Install stage) noexcept;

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

// ---------------------------------------------------------------------------------------------
// Module-wide state and helpers
// ---------------------------------------------------------------------------------------------

struct ModuleState {
    PyObject *module = nullptr;   // the one initialised module (strong), or none
    PyObject *globals = nullptr;  // its namespace (borrowed from `module`)
    PyObject *builtins = nullptr; // the builtins namespace (strong)
    bool assertions = false;      // __debug__ as read at initialisation
};
extern ModuleState g;

// Interned names used by the module's code, created once at initialisation.
struct Names {
    PyObject *MachineState;
    PyObject *regs;
    PyObject *mem;
    PyObject *regs_mem_kwnames; // ("regs", "mem")
    PyObject *mem_prefix;       // "MEM_"
    PyObject *hex_prefix;       // "0x"
    PyObject *empty;            // "", so format(x, "") is a plain display
    PyObject *evaluate;
    PyObject *evaluate_concrete;
    PyObject *build_machine_state; // "_build_machine_state"
    PyObject *value;
    PyObject *address_expr, *size, *name, *bit_start, *bit_end; // target attributes
    PyObject *Op;
    PyObject *AND, *OR, *XOR, *NOT, *LEFT; // member names of Op
    PyObject *dunder_dict, *dunder_new, *update;  // used by pickling
    PyObject *reduce, *reduce_ex, *getstate;      // the hooks taken from object
};
extern Names names;
int names_init() noexcept;

// Looks `name` up in the module namespace, then in the builtins, at every call so that
// rebinding a module attribute takes effect at once. New reference, or NULL with NameError.
PyObject *lookup_global(PyObject *name) noexcept;


// The members of `Op` that the operators test, as indices into the member cache.
enum class OpMember : std::uint8_t { AND, OR, XOR, NOT, LEFT };
inline constexpr std::size_t kOpMembers = 5;

// The member `Op.<member>`, with `Op` looked up in the namespace at this call.
PyObject *op_member(OpMember member) noexcept;

struct OpCache {
    bool valid = false;
    int dict_watcher = -1;
    int type_watcher = -1;
    PyObject *op = nullptr;                  // the class found under `Op`
    PyObject *members[kOpMembers] = {};      // its members, or nullptr where not cacheable
    PyObject *texts[kOpMembers] = {};        // format(member.value, ""), once displayed
    // equal[k][j]: members[k] == members[j] as op_equals answers it without a call (1 or 0), or
    // -1 where that answer needs a lookup or a call.
    std::int8_t equal[kOpMembers][kOpMembers] = {};
};
extern OpCache op_cache;

// Whether `type` compares as str does, with str's own comparison.
inline bool compares_as_str(PyTypeObject *type) noexcept {
    return type->tp_richcompare == PyUnicode_Type.tp_richcompare;
}

// Two strings by their code points, as str's equality compares them.
inline bool same_text(PyObject *a, PyObject *b) noexcept {
    const Py_ssize_t length = PyUnicode_GET_LENGTH(a);
    if (length != PyUnicode_GET_LENGTH(b) || PyUnicode_KIND(a) != PyUnicode_KIND(b))
        return false;
    return std::memcmp(PyUnicode_DATA(a), PyUnicode_DATA(b),
                       static_cast<std::size_t>(length) * PyUnicode_KIND(a)) == 0;
}

// op_equals when the answer needs more than the cached member: a lookup, or a call.
int op_equals_slow(PyObject *op, OpMember member) noexcept;

// `op == Op.<member>` by the host's equality, taken by its truth value: 1, 0 or -1 with an
// exception. `Op` and its member are looked up at this call as far as anyone can tell: the
// lookups are cached while watchers on the namespaces and the class vouch that nothing changed.
inline int op_equals(PyObject *op, OpMember which) noexcept {
    // Where both sides compare with str's own equality the answer needs no call: the member
    // itself (an enumeration member is a str), or a str of the same text.
    if (op_cache.valid && compares_as_str(Py_TYPE(op))) {
        PyObject *member = op_cache.members[static_cast<std::size_t>(which)];
        if (member == op)
            return 1;
        if (member && PyUnicode_Check(op) && PyUnicode_Check(member) &&
            compares_as_str(Py_TYPE(member)))
            return same_text(op, member);
    }
    return op_equals_slow(op, which);
}

// The operator tests of a node, `op == Op.<order[0]>`, `op == Op.<order[1]>`, ... up to the first
// that holds, answered at once where `op` is itself a cached member and every answer is known
// without a call (no Python code runs then): the position of the first that holds, or
// kOpNoMatch. kOpUnknown where the tests have to be made one by one with op_equals.
inline constexpr int kOpNoMatch = -1;
inline constexpr int kOpUnknown = -2;
template <std::size_t N>
inline int op_first_match(PyObject *op, const OpMember (&order)[N]) noexcept {
    if (!op_cache.valid)
        return kOpUnknown;
    std::size_t k = 0;
    while (op_cache.members[k] != op)
        if (++k == kOpMembers)
            return kOpUnknown;
    for (std::size_t i = 0; i < N; ++i) {
        const std::int8_t known = op_cache.equal[k][static_cast<std::size_t>(order[i])];
        if (known < 0)
            return kOpUnknown;
        if (known)
            return static_cast<int>(i);
    }
    return kOpNoMatch;
}

// Registers the namespace and class watchers behind the `Op` cache. Without them (no watcher
// slot left) every test looks `Op` up as the rules say; nothing fails.
void op_cache_init() noexcept;

// `_build_machine_state` as the namespace binds it at this call.
PyObject *machine_state_builder() noexcept;

// ---------------------------------------------------------------------------------------------
// Evaluation and display helpers
// ---------------------------------------------------------------------------------------------

// Raises RecursionError as the interpreter's depth limit does, for a walk stopped by the stack.
void raise_stack_exhausted(const char *where) noexcept;

// One level of a recursive walk under the interpreter's recursion guard and the stack floor, so a
// tree too deep for the C stack raises RecursionError instead of crashing. Leaves the guard on
// every exit path.
class RecursionGuard {
public:
    explicit RecursionGuard(const char *where) noexcept
        : entered_(Py_EnterRecursiveCall(where) == 0) {
        if (entered_ && stack_exhausted()) {
            Py_LeaveRecursiveCall();
            entered_ = false;
            raise_stack_exhausted(where);
        }
    }
    ~RecursionGuard() {
        if (entered_)
            Py_LeaveRecursiveCall();
    }
    RecursionGuard(const RecursionGuard &) = delete;
    RecursionGuard &operator=(const RecursionGuard &) = delete;
    explicit operator bool() const noexcept { return entered_; }

private:
    bool entered_;
};

// Only instances of classes created in Python, classes whose instances have an attribute
// dictionary, and abstract classes can carry an `evaluate` override. The module's own classes
// are none of these, so their instances never pay for the attribute lookup.
inline bool may_override(PyTypeObject *type) noexcept {
    return (type->tp_flags & (Py_TPFLAGS_HEAPTYPE | Py_TPFLAGS_IS_ABSTRACT)) != 0 ||
           type->tp_dictoffset != 0;
}

// The override path of dispatch: looks `evaluate` up on the node and calls it, unless it is the
// module's own method for the node's table.
Value dispatch_python(PyObject *node, PyObject *context) noexcept;

// The dispatching entry: evaluates `node` (an instance with virtual operations) with `context`,
// honouring an `evaluate` defined in a Python subclass.
inline Value dispatch(PyObject *node, PyObject *context) noexcept {
    if (may_override(Py_TYPE(node)))
        return dispatch_python(node, context);
    return reinterpret_cast<VirtualObject *>(node)->vtab->evaluate(node, context);
}

// How a parent evaluates a child field (an Expr or None): a missing child raises instead of being
// called, and the child is held for the duration, since an override run during the walk may
// replace the parent's field and drop the last other reference to it.
inline Value evaluate_child(PyObject *child, PyObject *context) noexcept {
    if (child == Py_None)
        return Value::steal(raise_none_attribute("evaluate"));
    // The module's own leaves evaluate no node below them: no level of recursion to guard.
    if (Py_IS_TYPE(child, &TaintOperandType) || Py_IS_TYPE(child, &ConstantType)) {
        Ref held = Ref::borrow(child);
        return reinterpret_cast<VirtualObject *>(child)->vtab->evaluate(child, context);
    }
    // The module's own operator nodes run no Python code from one level to the next: the C stack
    // is all they use, and its floor all they check. Python subclasses and cells, which call
    // into the interpreter, stay under its recursion guard.
    if (!may_override(Py_TYPE(child)) && !Py_IS_TYPE(child, &InstructionCellExprType)) {
        if (stack_exhausted()) {
            raise_stack_exhausted(msg::recursion_eval);
            return Value();
        }
        Ref held = Ref::borrow(child);
        return reinterpret_cast<VirtualObject *>(child)->vtab->evaluate(child, context);
    }
    RecursionGuard guard(msg::recursion_eval);
    if (!guard)
        return Value();
    Ref held = Ref::borrow(child);
    return dispatch(held.get(), context);
}

// A part of a display text: `part` formatted as format(part, "") does (a node's own display,
// "None" for None), under the recursion guard, written into `out`: the module's own nodes by
// their display slot, any other object (Python subclasses included) through the host's format().
int write_format_part(PyObject *part, TextWriter &out) noexcept;

// A part of a display text taken by str(), under the recursion guard, written into `out`.
int write_str_part(PyObject *part, TextWriter &out) noexcept;

// The text of `op.value`, for the display of an operator: cached with the `Op` members, and
// computed as format(op.value, "") for anything else. Written into `out`.
int write_op_text(PyObject *op, TextWriter &out) noexcept;

// dict.get(key, 0) on an exact dict. The entry comes back as a strong reference, so a lookup
// that runs Python code (a key with a custom __eq__) cannot leave it dangling; an absent key is
// the word 0.
Value get_or_zero(PyObject *dict, PyObject *key) noexcept;

// Module functions.
extern const FunctionDef kBuildMachineStateDef;

} // namespace ks
