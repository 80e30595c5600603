// The module's calling convention: the kinds of parameters and fields with their rules, the one
// argument binder every constructor and function goes through, the capacities of the fixed
// tables parameters are bound into, and the definitions behind the module's function objects
// (functions.cpp). The integer conversion of the 32-bit fields is to_int32 (words.hpp).
// Depends on the owned references, the messages and the words.
#pragma once

#include "messages.hpp"
#include "ref.hpp"
#include "words.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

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

// The capacities of the fixed tables that parameter tables are bound into: the bound
// arguments of one call and the pickled state (kMaxParams), the text of a signature
// (kSignatureSize, with room for the longest text a table within these bounds can have), and the
// cache of interned parameter names, keyed by the address of each name's literal
// (kMaxParamNames entries; the tables have about 45 parameters today). Every parameter table is
// checked against them where it is defined, by static_assert(fits_tables(...)).
inline constexpr Py_ssize_t kMaxParams = 8;
inline constexpr std::size_t kMaxNameLength = 24;
inline constexpr std::size_t kSignatureSize = 320;
inline constexpr std::size_t kMaxParamNames = 64;
// The longest signature text: a name as prefix, "($self", and for each parameter ", " + name +
// "=None" (the longest default), then ")" and the terminating NUL.
static_assert(kSignatureSize >=
                  kMaxNameLength + 6 + static_cast<std::size_t>(kMaxParams) * (kMaxNameLength + 7) + 2,
              "the longest signature of a table within kMaxParams and kMaxNameLength fits");

// Whether a parameter table fits the fixed tables above: at most kMaxParams parameters, each
// name at most kMaxNameLength characters. For static_assert next to every table.
template <std::size_t N>
consteval bool fits_tables(const Param (&params)[N]) {
    if (N > static_cast<std::size_t>(kMaxParams))
        return false;
    for (const Param &p : params)
        if (std::char_traits<char>::length(p.name) > kMaxNameLength)
            return false;
    return true;
}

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
[[nodiscard]] int bind(const Signature &sig, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames,
         PyObject *kwdict, Bound *out) noexcept;

// The binding of a call that passes exactly one positional argument per parameter and no
// keyword, which is what `bind` does for such a call with none of its work on counts, keywords
// and defaults: the conversions, then the type checks, in parameter order, with the same
// messages. Returns 0, or -1 with the exception set.
[[nodiscard]] inline int bind_positional(const Signature &sig, PyObject *const *args,
                                         Bound *out) noexcept {
    const std::size_t count = sig.params.size();
    for (std::size_t i = 0; i < count; ++i) {
        out[i].obj = Ref::borrow(args[i]);
        const FieldKind &kind = *sig.params[i].kind;
        if (kind.convert && kind.convert(args[i], out[i]) < 0)
            return -1;
    }
    for (std::size_t i = 0; i < count; ++i) {
        const Param &p = sig.params[i];
        if (p.kind->check && p.kind->check(p, args[i]) < 0)
            return -1;
    }
    return 0;
}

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
[[nodiscard]] int signature_text(char *buf, std::size_t size, const char *prefix, std::span<const Param> params,
                   bool self, bool anything) noexcept;

// Attribute access for one field, with the kind's rules and messages; `closure` is the Param.
PyObject *field_get(PyObject *self, void *closure) noexcept;
int field_set(PyObject *self, PyObject *value, void *closure) noexcept;


// ---------------------------------------------------------------------------------------------
// Function definitions
// ---------------------------------------------------------------------------------------------

struct ClassSpec;
struct VTable;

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
[[nodiscard]] PyObject *function_new(const FunctionDef &def) noexcept;
[[nodiscard]] int function_type_ready() noexcept;

// The definition behind `obj` when it is one of the module's function objects, else nullptr.
const FunctionDef *function_def(PyObject *obj) noexcept;

// The table whose evaluation `obj` runs, when `obj` is one of the module's `evaluate` methods;
// nullptr for any other object.
const VTable *function_vtable(PyObject *obj) noexcept;


} // namespace ks
