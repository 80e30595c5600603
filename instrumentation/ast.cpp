// Module definition of kestrelane.instrumentation.ast: the create and execution steps of its
// multi-phase initialisation and the namespace they build.
#include "ast.hpp"
#include "binding.hpp"
#include "class_table.hpp"
#include "messages.hpp"
#include "module.hpp"
#include "op_cache.hpp"
#include "ref.hpp"

#include <cstdint>
#include <span>

namespace ks {

namespace {

// Interpreter that first created the module; the classes are process-wide static types, so no
// other interpreter may ever load it.
bool interpreter_recorded = false;
std::int64_t interpreter_id = -1;

// ---------------------------------------------------------------------------------------------
// Create step
// ---------------------------------------------------------------------------------------------

// Copies one attribute of the import's spec to the new module; a missing one is skipped.
int copy_spec_attr(PyObject *spec, PyObject *module, const char *from, const char *to,
                   bool skip_none) noexcept {
    PyObject *value = nullptr;
    const int found = PyObject_GetOptionalAttrString(spec, from, &value);
    Ref held = Ref::steal(value);
    if (found <= 0)
        return found;
    if (skip_none && held.get() == Py_None)
        return 0;
    return PyObject_SetAttrString(module, to, held.get());
}

PyObject *module_create(PyObject *spec, PyModuleDef *) noexcept {
    const std::int64_t current = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (current == -1 && PyErr_Occurred())
        return nullptr;
    if (!interpreter_recorded) {
        interpreter_recorded = true;
        interpreter_id = current;
    } else if (interpreter_id != current) {
        PyErr_SetString(PyExc_ImportError, msg::interpreter_change);
        return nullptr;
    }
    if (module_state.module) {
        // The import system resets the per-module state pointer of whatever module object the
        // create step returns, then gives it a new (empty) state block at the execution step.
        // The block of the earlier execution would be lost at every repeated import, so it is
        // released here, just before the import system forgets it.
        PyMem_Free(PyModule_GetState(module_state.module));
        return Py_NewRef(module_state.module);
    }

    Ref name = Ref::steal(PyObject_GetAttrString(spec, "name"));
    if (!name)
        return nullptr;
    Ref module = Ref::steal(PyModule_NewObject(name.get()));
    if (!module || copy_spec_attr(spec, module.get(), "loader", "__loader__", false) < 0 ||
        copy_spec_attr(spec, module.get(), "origin", "__file__", false) < 0 ||
        copy_spec_attr(spec, module.get(), "parent", "__package__", false) < 0 ||
        copy_spec_attr(spec, module.get(), "submodule_search_locations", "__path__", true) < 0)
        return nullptr;
    return module.release();
}

// ---------------------------------------------------------------------------------------------
// Execution step
// ---------------------------------------------------------------------------------------------

struct ClassEntry {
    const ClassSpec *spec;
    int (*ready)() noexcept;
};

// The order in which the classes are readied and published.
const ClassEntry kClasses[] = {
    {&kEvalContextSpec, ready_class<kEvalContextSpec>},
    {&kExprSpec, ready_class<kExprSpec>},
    {&kAvalancheExprSpec, ready_class<kAvalancheExprSpec>},
    {&kTaintOperandSpec, ready_class<kTaintOperandSpec>},
    {&kMemoryOperandSpec, ready_class<kMemoryOperandSpec>},
    {&kConstantSpec, ready_class<kConstantSpec>},
    {&kUnaryExprSpec, ready_class<kUnaryExprSpec>},
    {&kBinaryExprSpec, ready_class<kBinaryExprSpec>},
    {&kTaintAssignmentSpec, ready_class<kTaintAssignmentSpec>},
    {&kLogicCircuitSpec, ready_class<kLogicCircuitSpec>},
    {&kInstructionCellExprSpec, ready_class<kInstructionCellExprSpec>},
};

int warn_on_version_mismatch() noexcept {
    const int major = static_cast<int>((Py_Version >> 24) & 0xff);
    const int minor = static_cast<int>((Py_Version >> 16) & 0xff);
    if (major == PY_MAJOR_VERSION && minor == PY_MINOR_VERSION)
        return 0;
    return PyErr_WarnFormat(PyExc_RuntimeWarning, 1, msg::version_mismatch, PY_MAJOR_VERSION,
                            PY_MINOR_VERSION, KS_MODULE_NAME, "does not match", major, minor);
}

int read_debug_flag() noexcept {
    PyObject *flag = nullptr;
    const int found = PyDict_GetItemStringRef(module_state.builtins, "__debug__", &flag);
    Ref held = Ref::steal(flag);
    if (found < 0)
        return -1;
    if (found == 0) {
        PyErr_SetString(PyExc_NameError, msg::debug_not_defined);
        return -1;
    }
    const int truth = PyObject_IsTrue(held.get());
    if (truth < 0)
        return -1;
    module_state.assertions = truth != 0;
    return 0;
}

int register_in_sys_modules(PyObject *module) noexcept {
    PyObject *modules = PyImport_GetModuleDict(); // borrowed
    const int present = PyDict_ContainsString(modules, KS_MODULE_NAME);
    if (present != 0)
        return present < 0 ? -1 : 0;
    return PyDict_SetItemString(modules, KS_MODULE_NAME, module);
}

// `from <module> import <names...>` into the namespace, as the interpreter does it: an already
// loaded module that has every name is used as it is, otherwise the module is imported; a name
// missing as an attribute may still be a loaded submodule.
int import_from(const char *module_name, std::span<const char *const> wanted) noexcept {
    Ref module_str = Ref::steal(PyUnicode_FromString(module_name));
    if (!module_str)
        return -1;
    Ref fromlist = Ref::steal(PyList_New(0));
    if (!fromlist)
        return -1;
    for (const char *w : wanted) {
        Ref s = Ref::steal(PyUnicode_FromString(w));
        if (!s || PyList_Append(fromlist.get(), s.get()) < 0)
            return -1;
    }

    Ref module = Ref::steal(PyImport_GetModule(module_str.get()));
    if (!module && PyErr_Occurred())
        return -1;
    if (module) {
        for (const char *w : wanted) {
            const int has = PyObject_HasAttrStringWithError(module.get(), w);
            if (has < 0)
                return -1;
            if (!has) {
                module = Ref();
                break;
            }
        }
    }
    if (!module) {
        module = Ref::steal(PyImport_ImportModuleLevelObject(module_str.get(), module_state.globals, nullptr,
                                                             fromlist.get(), 0));
        if (!module)
            return -1;
    }

    for (Py_ssize_t i = 0; i < static_cast<Py_ssize_t>(wanted.size()); ++i) {
        PyObject *name = PyList_GET_ITEM(fromlist.get(), i);
        PyObject *value = nullptr;
        if (PyObject_GetOptionalAttr(module.get(), name, &value) < 0)
            return -1;
        Ref obj = Ref::steal(value);
        if (!obj) {
            Ref full = Ref::steal(PyUnicode_FromFormat("%U.%U", module_str.get(), name));
            if (!full)
                return -1;
            obj = Ref::steal(PyImport_GetModule(full.get()));
            if (!obj) {
                if (!PyErr_Occurred())
                    PyErr_Format(PyExc_ImportError, msg::cannot_import, name);
                return -1;
            }
        }
        if (PyDict_SetItem(module_state.globals, name, obj.get()) < 0)
            return -1;
    }
    return 0;
}

// Replaces bases that are not classes by what their __mro_entries__ gives, as a class statement
// does. Returns a new reference: `bases` itself when nothing changed.
PyObject *resolve_bases(PyObject *bases) noexcept {
    Ref resolved; // a list, made at the first replaced base
    const Py_ssize_t n = PyTuple_GET_SIZE(bases);
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *base = PyTuple_GET_ITEM(bases, i);
        PyObject *entries_fn = nullptr;
        if (!PyType_Check(base) &&
            PyObject_GetOptionalAttrString(base, "__mro_entries__", &entries_fn) < 0)
            return nullptr;
        Ref fn = Ref::steal(entries_fn);
        if (!fn) {
            if (resolved && PyList_Append(resolved.get(), base) < 0)
                return nullptr;
            continue;
        }
        Ref entries = Ref::steal(PyObject_CallOneArg(fn.get(), bases));
        if (!entries)
            return nullptr;
        if (!PyTuple_Check(entries.get())) {
            PyErr_SetString(PyExc_TypeError, msg::mro_entries);
            return nullptr;
        }
        if (!resolved && !(resolved = Ref::steal(PyList_GetSlice(bases, 0, i))))
            return nullptr;
        if (PyList_SetSlice(resolved.get(), PY_SSIZE_T_MAX, PY_SSIZE_T_MAX, entries.get()) < 0)
            return nullptr;
    }
    return resolved ? PyList_AsTuple(resolved.get()) : Py_NewRef(bases);
}

// The most derived metaclass among the bases' types, as a class statement picks it.
PyTypeObject *calculate_metaclass(PyObject *bases) noexcept {
    PyTypeObject *winner = &PyType_Type;
    const Py_ssize_t n = PyTuple_GET_SIZE(bases);
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyTypeObject *candidate = Py_TYPE(PyTuple_GET_ITEM(bases, i));
        if (PyType_IsSubtype(winner, candidate))
            continue;
        if (PyType_IsSubtype(candidate, winner)) {
            winner = candidate;
            continue;
        }
        PyErr_SetString(PyExc_TypeError, msg::metaclass_conflict);
        return nullptr;
    }
    return winner;
}

// class Op(str, Enum): AND = "AND"; OR = "OR"; XOR = "XOR"; NOT = "NOT"; LEFT = "LEFT"
int create_op() noexcept {
    Ref enum_name = Ref::steal(PyUnicode_InternFromString("Enum"));
    if (!enum_name)
        return -1;
    Ref enum_cls = Ref::steal(lookup_global(enum_name.get()));
    if (!enum_cls)
        return -1;
    Ref orig_bases = Ref::steal(PyTuple_Pack(2, reinterpret_cast<PyObject *>(&PyUnicode_Type),
                                             enum_cls.get()));
    if (!orig_bases)
        return -1;
    Ref bases = Ref::steal(resolve_bases(orig_bases.get()));
    if (!bases)
        return -1;
    PyTypeObject *meta = calculate_metaclass(bases.get());
    if (!meta)
        return -1;
    Ref name = Ref::steal(PyUnicode_InternFromString("Op"));
    if (!name)
        return -1;

    PyObject *prepare_fn = nullptr;
    if (PyObject_GetOptionalAttrString(reinterpret_cast<PyObject *>(meta), "__prepare__",
                                       &prepare_fn) < 0)
        return -1;
    Ref prepare = Ref::steal(prepare_fn);
    Ref ns = prepare ? Ref::steal(PyObject_CallFunctionObjArgs(prepare.get(), name.get(),
                                                               bases.get(), nullptr))
                     : Ref::steal(PyDict_New());
    if (!ns)
        return -1;

    // Through the namespace's own item assignment, so the enumeration machinery sees members.
    Ref module_name = Ref::steal(PyUnicode_FromString(KS_MODULE_NAME));
    if (!module_name || PyMapping_SetItemString(ns.get(), "__module__", module_name.get()) < 0)
        return -1;
    if (PyMapping_SetItemString(ns.get(), "__qualname__", name.get()) < 0)
        return -1;
    if (bases.get() != orig_bases.get() &&
        PyMapping_SetItemString(ns.get(), "__orig_bases__", orig_bases.get()) < 0)
        return -1;
    for (const char *member : {"AND", "OR", "XOR", "NOT", "LEFT"}) {
        Ref value = Ref::steal(PyUnicode_InternFromString(member));
        if (!value || PyObject_SetItem(ns.get(), value.get(), value.get()) < 0)
            return -1;
    }

    Ref op = Ref::steal(PyObject_CallFunctionObjArgs(reinterpret_cast<PyObject *>(meta), name.get(),
                                                     bases.get(), ns.get(), nullptr));
    if (!op)
        return -1;
    return PyDict_SetItem(module_state.globals, name.get(), op.get());
}

// Stores each class's `evaluate` method in the class's dictionary, in class order.
int bind_methods() noexcept {
    for (const ClassEntry &entry : kClasses)
        if (install_methods(*entry.spec, Install::Evaluate) < 0)
            return -1;
    return 0;
}

int publish_function(const FunctionDef &def) noexcept {
    Ref fn = Ref::steal(function_new(def));
    if (!fn)
        return -1;
    return PyDict_SetItemString(module_state.globals, def.sig.name, fn.get());
}

// The reconstruction functions that pickles name, one per class, in class order.
int publish_reconstructors() noexcept {
    for (const ClassEntry &entry : kClasses)
        if (publish_function(entry.spec->unpickle) < 0)
            return -1;
    return 0;
}

int exec_steps(PyObject *module) noexcept {
    PyObject *ns = module_state.globals;
    Ref builtins = Ref::steal(PyImport_AddModuleRef("builtins"));
    if (!builtins || PyDict_SetItemString(ns, "__builtins__", builtins.get()) < 0)
        return -1;
    if (warn_on_version_mismatch() < 0)
        return -1;
    if (names_init() < 0)
        return -1;
    if (!module_state.builtins) {
        module_state.builtins = Py_XNewRef(PyModule_GetDict(builtins.get()));
        if (!module_state.builtins)
            return -1;
    }
    if (read_debug_flag() < 0)
        return -1;
    if (register_in_sys_modules(module) < 0)
        return -1;

    if (function_type_ready() < 0)
        return -1;
    for (const ClassEntry &entry : kClasses) {
        if (entry.ready() < 0)
            return -1;
        if (PyDict_SetItemString(ns, short_name(*entry.spec),
                                 reinterpret_cast<PyObject *>(entry.spec->type)) < 0)
            return -1;
        if (install_methods(*entry.spec, Install::PicklingHook) < 0)
            return -1;
    }

    static constexpr const char *kEnum[] = {"Enum"};
    static constexpr const char *kSimulator[] = {"CellSimulator", "MachineState"};
    static constexpr const char *kTypes[] = {"Architecture", "Register"};
    if (import_from("enum", kEnum) < 0 || import_from("kestrelane.simulator", kSimulator) < 0 ||
        import_from("kestrelane.types", kTypes) < 0)
        return -1;

    if (publish_function(kBuildMachineStateDef) < 0)
        return -1;
    if (create_op() < 0)
        return -1;
    op_cache_init();
    if (compat::check_dict_kind() < 0)
        return -1;
    if (bind_methods() < 0)
        return -1;
    if (publish_reconstructors() < 0)
        return -1;

    Ref test = Ref::steal(PyDict_New());
    if (!test || PyDict_SetItemString(ns, "__test__", test.get()) < 0)
        return -1;
    return 0;
}

int module_exec(PyObject *module) noexcept {
    if (module_state.module) {
        if (module_state.module == module)
            return 0;
        PyErr_SetString(PyExc_RuntimeError, msg::reinit);
        return -1;
    }
    module_state.module = Py_NewRef(module);
    module_state.globals = PyModule_GetDict(module);
    if (exec_steps(module) == 0)
        return 0;
    // Forget the module so that a later import starts over.
    module_state.globals = nullptr;
    module_state.namespaces_watched = false;
    Py_CLEAR(module_state.module);
    return -1;
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_create, reinterpret_cast<void *>(module_create)},
    {Py_mod_exec, reinterpret_cast<void *>(module_exec)},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "ast",        // m_name
    nullptr,      // m_doc
    0,            // m_size
    nullptr,      // m_methods
    module_slots, // m_slots
    nullptr,      // m_traverse
    nullptr,      // m_clear
    nullptr,      // m_free
};

} // namespace
} // namespace ks

PyMODINIT_FUNC PyInit_ast(void) { return PyModuleDef_Init(&ks::module_def); }
