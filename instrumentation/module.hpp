// Module state: the one initialised module with its namespace and the builtins, the interned
// names the code uses, and the lookup of a module global as the code of a module function does
// it, at every call. Only this extension module includes it; the headers below it (words,
// layouts, references) stand without it.
#pragma once

// Marks the headers of the ast module's own state and machinery (standalone_headers.cpp).
#define KS_AST_MODULE_ONLY 1

#include "ref.hpp"

#include <cstdint>

namespace ks {

struct ModuleState {
    PyObject *module = nullptr;   // the one initialised module (strong), or none
    PyObject *globals = nullptr;  // its namespace (borrowed from `module`)
    PyObject *builtins = nullptr; // the builtins namespace (strong)
    bool assertions = false;      // __debug__ as read at initialisation
    // While watchers on the namespace and the builtins are registered (op_cache.cpp), the number
    // of changes they have reported: a lookup made at one count gives the same at that count.
    bool namespaces_watched = false;
    std::uint64_t namespace_changes = 0;
};
extern ModuleState module_state;

// Interned names used by the module's code, created once at initialisation.
struct Names {
    PyObject *MachineState;
    PyObject *regs;
    PyObject *mem;
    PyObject *regs_mem_kwnames; // ("regs", "mem")
    PyObject *mem_prefix;       // "MEM_"
    PyObject *hex_prefix;       // "0x"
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
[[nodiscard]] int names_init() noexcept;

// Looks `name` up in the module namespace, then in the builtins, at every call so that
// rebinding a module attribute takes effect at once. New reference, or NULL with NameError.
[[nodiscard]] PyObject *lookup_global(PyObject *name) noexcept;

// What a lookup_global of one name found, and at which count of namespace changes.
struct CachedGlobal {
    PyObject *value = nullptr; // strong, kept until the next refill
    std::uint64_t changes = 0;
};

// lookup_global(name), answered from `cache` while the watched namespaces have not changed since
// it was filled: the same object the lookup would find, without the two dictionary lookups.
[[nodiscard]] PyObject *lookup_global_cached(PyObject *name, CachedGlobal &cache) noexcept;

// `_build_machine_state` as the namespace binds it at this call.
[[nodiscard]] PyObject *machine_state_builder() noexcept;

} // namespace ks
