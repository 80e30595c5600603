// Module state: the interned names, the lookup of module globals, and the builder of machine
// states as the namespace binds it.
#include "module.hpp"

#include "messages.hpp"

namespace ks {

ModuleState module_state;
Names names;

namespace {

PyObject *intern(const char *text) noexcept { return PyUnicode_InternFromString(text); }

} // namespace

int names_init() noexcept {
    if (names.MachineState)
        return 0;
    Names n{};
    if (!(n.MachineState = intern("MachineState")) || !(n.regs = intern("regs")) ||
        !(n.mem = intern("mem")) || !(n.mem_prefix = intern("MEM_")) ||
        !(n.hex_prefix = intern("0x")) ||
        !(n.regs_mem_kwnames = PyTuple_Pack(2, n.regs, n.mem)) ||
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
    if (module_state.globals && PyDict_GetItemRef(module_state.globals, name, &found) != 0)
        return found;
    if (module_state.builtins && PyDict_GetItemRef(module_state.builtins, name, &found) != 0)
        return found;
    PyErr_Format(PyExc_NameError, msg::not_defined, name);
    return nullptr;
}

PyObject *lookup_global_cached(PyObject *name, CachedGlobal &cache) noexcept {
    if (cache.value && module_state.namespaces_watched &&
        cache.changes == module_state.namespace_changes)
        return Py_NewRef(cache.value);
    Ref found = Ref::steal(lookup_global(name));
    if (!found || !module_state.namespaces_watched)
        return found.release();
    // The previous value goes last: releasing it may run code, which a change it makes to the
    // namespaces reports through the count.
    Ref previous = Ref::steal(cache.value);
    cache.value = Py_NewRef(found.get());
    cache.changes = module_state.namespace_changes;
    return found.release();
}

PyObject *machine_state_builder() noexcept { return lookup_global(names.build_machine_state); }

} // namespace ks
