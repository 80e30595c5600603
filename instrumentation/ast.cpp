// Module definition of kestrelane.instrumentation.ast: the create and execution steps of its
// multi-phase initialisation and the namespace they build.
#include "ast.hpp"

#include <cstring>


namespace ks {

ModuleState g;
Names names;

namespace {

// Interpreter that first created the module; the classes are process-wide static types, so no
// other interpreter may ever load it.
bool interpreter_recorded = false;
std::int64_t interpreter_id = -1;

PyObject *intern(const char *text) noexcept { return PyUnicode_InternFromString(text); }

} // namespace

int names_init() noexcept {
    if (names.MachineState)
        return 0;
    Names n{};
    if (!(n.MachineState = intern("MachineState")) || !(n.regs = intern("regs")) ||
        !(n.mem = intern("mem")) || !(n.mem_prefix = intern("MEM_")) ||
        !(n.hex_prefix = intern("0x")) ||
        !(n.regs_mem_kwnames = PyTuple_Pack(2, n.regs, n.mem)) || !(n.empty = intern("")) ||
        !(n.evaluate = intern("evaluate")) ||
        !(n.evaluate_concrete = intern("evaluate_concrete")) ||
        !(n.build_machine_state = intern("_build_machine_state")) ||
        !(n.value = intern("value")) || !(n.address_expr = intern("address_expr")) ||
        !(n.size = intern("size")) || !(n.name = intern("name")) ||
        !(n.bit_start = intern("bit_start")) || !(n.bit_end = intern("bit_end")) || !(n.Op = intern("Op")) || !(n.AND = intern("AND")) ||
        !(n.OR = intern("OR")) || !(n.XOR = intern("XOR")) || !(n.NOT = intern("NOT")) ||
        !(n.LEFT = intern("LEFT")) || !(n.dunder_dict = intern("__dict__")) ||
        !(n.dunder_new = intern("__new__")) || !(n.update = intern("update")) ||
        !(n.reduce = intern("__reduce__")) || !(n.reduce_ex = intern("__reduce_ex__")) ||
        !(n.getstate = intern("__getstate__")))
        return -1;
    names = n;
    return 0;
}

PyObject *lookup_global(PyObject *name) noexcept {
    PyObject *found = nullptr;
    // A function object can outlive a failed initialisation that made it; with no module
    // namespace to read, the name is simply not defined.
    if (g.globals && PyDict_GetItemRef(g.globals, name, &found) != 0)
        return found;
    if (g.builtins && PyDict_GetItemRef(g.builtins, name, &found) != 0)
        return found;
    PyErr_Format(PyExc_NameError, msg::not_defined, name);
    return nullptr;
}

OpCache op_cache;

namespace {

PyObject *op_member_name(OpMember member) noexcept {
    static constexpr PyObject *Names::*kNames[kOpMembers] = {&Names::AND, &Names::OR, &Names::XOR,
                                                             &Names::NOT, &Names::LEFT};
    return names.*kNames[static_cast<std::size_t>(member)];
}

// ---------------------------------------------------------------------------------------------
// The Op cache
// ---------------------------------------------------------------------------------------------

// What `Op` and `Op.<member>` gave when last looked up. The cache is valid only while watchers
// on the module namespace, the builtins and the class (and its metaclass) are registered and
// none of them has reported a change that could alter those lookups: binding, rebinding or
// deleting `Op` in either namespace, or any change to the class. A watcher only marks the cache
// stale; the references it holds are dropped at the next refill, outside the watcher, since
// releasing an object inside a dictionary's or a class's update could run arbitrary code there.

int op_dict_changed(PyDict_WatchEvent event, PyObject *, PyObject *key, PyObject *) noexcept {
    switch (event) {
    case PyDict_EVENT_ADDED:
    case PyDict_EVENT_MODIFIED:
    case PyDict_EVENT_DELETED:
        // Only the name `Op` matters; a key that is not a plain string may compare equal to it.
        if (!PyUnicode_CheckExact(key) || PyUnicode_Compare(key, names.Op) == 0)
            op_cache.valid = false;
        break;
    default: // cleared, cloned into, freed
        op_cache.valid = false;
        break;
    }
    return 0;
}

int op_type_changed(PyTypeObject *) noexcept {
    op_cache.valid = false;
    return 0;
}

// Watches a class; false when its changes could go unreported (the interpreter reports a change
// only for a class with a valid version tag, which the watch assigns when it can).
bool watch_type(PyObject *type) noexcept {
    if (PyType_Watch(op_cache.type_watcher, type) < 0) {
        PyErr_Clear();
        return false;
    }
    return reinterpret_cast<PyTypeObject *>(type)->tp_version_tag != 0;
}

// The attribute `name` of the class `op` when reading it runs no code and depends on nothing but
// the class's own namespace and its bases: an object with no __get__, found on the class, with
// the metaclass's standard attribute lookup and nothing of that name on the metaclass. Borrowed,
// or nullptr when the lookup has to be made as usual.
PyObject *plain_class_attribute(PyObject *op, PyObject *name) noexcept {
    PyTypeObject *meta = Py_TYPE(op);
    if (meta->tp_getattro != PyType_Type.tp_getattro || compat::type_lookup(meta, name))
        return nullptr;
    PyObject *found = compat::type_lookup(reinterpret_cast<PyTypeObject *>(op), name);
    if (!found || Py_TYPE(found)->tp_descr_get)
        return nullptr;
    return found;
}

// Looks `Op` up without raising and, when it is a class whose members can be watched, fills the
// cache. The previous contents are released here. Returns whether the cache is valid.
bool op_cache_refill() noexcept {
    if (op_cache.type_watcher < 0 || op_cache.dict_watcher < 0)
        return false;
    // A stale cache's references go first: refilling may run code that invalidates it again.
    PyObject *old_op = std::exchange(op_cache.op, nullptr);
    PyObject *old[2 * kOpMembers];
    for (std::size_t i = 0; i < kOpMembers; ++i) {
        old[i] = std::exchange(op_cache.members[i], nullptr);
        old[kOpMembers + i] = std::exchange(op_cache.texts[i], nullptr);
    }
    Py_XDECREF(old_op);
    for (PyObject *o : old)
        Py_XDECREF(o);

    PyObject *found = nullptr;
    if (!g.globals || !g.builtins)
        return false;
    // The watchers are in place before the lookups, so a change made by the lookups themselves
    // (a key with its own __eq__) leaves the cache stale.
    op_cache.valid = true;
    if (PyDict_GetItemRef(g.globals, names.Op, &found) == 0 &&
        PyDict_GetItemRef(g.builtins, names.Op, &found) == 0) {
        op_cache.valid = false;
        return false;
    }
    Ref op = Ref::steal(found);
    if (!op) {
        PyErr_Clear();
        op_cache.valid = false;
        return false;
    }
    if (!PyType_Check(op.get()) || !watch_type(op.get()) ||
        !watch_type(reinterpret_cast<PyObject *>(Py_TYPE(op.get())))) {
        op_cache.valid = false;
        return false;
    }
    for (std::size_t i = 0; i < kOpMembers; ++i)
        op_cache.members[i] =
            Py_XNewRef(plain_class_attribute(op.get(), op_member_name(static_cast<OpMember>(i))));
    // What `member_k == member_j` gives where it needs no call (see op_equals): the answers an
    // operator node would get for its operator being member k.
    for (std::size_t k = 0; k < kOpMembers; ++k) {
        PyObject *a = op_cache.members[k];
        for (std::size_t j = 0; j < kOpMembers; ++j) {
            PyObject *b = op_cache.members[j];
            std::int8_t known = -1;
            if (a && b && compares_as_str(Py_TYPE(a))) {
                if (a == b)
                    known = 1;
                else if (PyUnicode_Check(a) && PyUnicode_Check(b) && compares_as_str(Py_TYPE(b)))
                    known = same_text(a, b) ? 1 : 0;
            }
            op_cache.equal[k][j] = known;
        }
    }
    op_cache.op = op.release();
    return op_cache.valid;
}

// The host's `op == member`, by its truth value.
int host_equals(PyObject *op, PyObject *member) noexcept {
    Ref equal = Ref::steal(PyObject_RichCompare(op, member, Py_EQ));
    if (!equal)
        return -1;
    return PyObject_IsTrue(equal.get());
}

} // namespace

PyObject *op_member(OpMember member) noexcept {
    Ref op = Ref::steal(lookup_global(names.Op));
    if (!op)
        return nullptr;
    return PyObject_GetAttr(op.get(), op_member_name(member));
}

int write_op_text(PyObject *op_field, TextWriter &out) noexcept {
    // Held: its `value` may be computed by Python code that replaces the node's `op` field.
    Ref op = Ref::borrow(op_field);
    std::size_t slot = kOpMembers;
    if (op_cache.valid || op_cache_refill()) {
        for (std::size_t i = 0; i < kOpMembers; ++i)
            if (op_cache.members[i] == op.get())
                slot = i;
    }
    if (slot < kOpMembers && op_cache.texts[slot])
        return out.str(op_cache.texts[slot]);
    Ref value = Ref::steal(PyObject_GetAttr(op.get(), names.value));
    if (!value)
        return -1;
    Ref text = Ref::steal(PyObject_Format(value.get(), names.empty));
    if (!text)
        return -1;
    // Kept only while the member it belongs to is still the cached one.
    if (slot < kOpMembers && op_cache.valid && op_cache.members[slot] == op.get() &&
        !op_cache.texts[slot] && PyUnicode_CheckExact(text.get()))
        op_cache.texts[slot] = Py_NewRef(text.get());
    return out.str(text.get());
}

void op_cache_init() noexcept {
    if (op_cache.dict_watcher < 0) {
        op_cache.dict_watcher = PyDict_AddWatcher(op_dict_changed);
        if (op_cache.dict_watcher < 0)
            PyErr_Clear();
    }
    if (op_cache.type_watcher < 0) {
        op_cache.type_watcher = PyType_AddWatcher(op_type_changed);
        if (op_cache.type_watcher < 0)
            PyErr_Clear();
    }
    op_cache.valid = false;
    if (op_cache.dict_watcher < 0 || op_cache.type_watcher < 0)
        return;
    for (PyObject *ns : {g.globals, g.builtins}) {
        if (PyDict_Watch(op_cache.dict_watcher, ns) < 0) {
            PyErr_Clear();
            // Without both namespaces watched no cache can be trusted.
            PyDict_ClearWatcher(op_cache.dict_watcher);
            PyErr_Clear();
            op_cache.dict_watcher = -1;
            return;
        }
    }
}

int op_equals_slow(PyObject *op, OpMember which) noexcept {
    PyObject *member = nullptr;
    if (op_cache.valid || op_cache_refill())
        member = op_cache.members[static_cast<std::size_t>(which)];
    if (!member) {
        // No cache to trust: the lookups as written, with their errors.
        Ref found = Ref::steal(op_member(which));
        if (!found)
            return -1;
        return host_equals(op, found.get());
    }
    // Where both sides compare with str's own equality the answer needs no call: the member
    // itself (an enumeration member is a str), or a str of the same text.
    if (compares_as_str(Py_TYPE(op))) {
        if (op == member)
            return 1;
        if (PyUnicode_Check(op) && PyUnicode_Check(member) && compares_as_str(Py_TYPE(member)))
            return same_text(op, member);
    }
    // Held: the comparison may run code that rebinds `Op` and refills the cache.
    Ref held = Ref::borrow(member);
    return host_equals(op, held.get());
}

PyObject *machine_state_builder() noexcept { return lookup_global(names.build_machine_state); }

namespace {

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
    if (g.module) {
        // The import system resets the per-module state pointer of whatever module object the
        // create step returns, then gives it a new (empty) state block at the execution step.
        // The block of the earlier execution would be lost at every repeated import, so it is
        // released here, just before the import system forgets it.
        PyMem_Free(PyModule_GetState(g.module));
        return Py_NewRef(g.module);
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
    const int found = PyDict_GetItemStringRef(g.builtins, "__debug__", &flag);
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
    g.assertions = truth != 0;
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
        module = Ref::steal(PyImport_ImportModuleLevelObject(module_str.get(), g.globals, nullptr,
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
        if (PyDict_SetItem(g.globals, name, obj.get()) < 0)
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
    return PyDict_SetItem(g.globals, name.get(), op.get());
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
    return PyDict_SetItemString(g.globals, def.sig.name, fn.get());
}

// The reconstruction functions that pickles name, one per class, in class order.
int publish_reconstructors() noexcept {
    for (const ClassEntry &entry : kClasses)
        if (publish_function(entry.spec->unpickle) < 0)
            return -1;
    return 0;
}

int exec_steps(PyObject *module) noexcept {
    PyObject *ns = g.globals;
    Ref builtins = Ref::steal(PyImport_AddModuleRef("builtins"));
    if (!builtins || PyDict_SetItemString(ns, "__builtins__", builtins.get()) < 0)
        return -1;
    if (warn_on_version_mismatch() < 0)
        return -1;
    if (names_init() < 0)
        return -1;
    if (!g.builtins) {
        g.builtins = Py_XNewRef(PyModule_GetDict(builtins.get()));
        if (!g.builtins)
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
    if (g.module) {
        if (g.module == module)
            return 0;
        PyErr_SetString(PyExc_RuntimeError, msg::reinit);
        return -1;
    }
    g.module = Py_NewRef(module);
    g.globals = PyModule_GetDict(module);
    if (exec_steps(module) == 0)
        return 0;
    // Forget the module so that a later import starts over.
    g.globals = nullptr;
    Py_CLEAR(g.module);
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
