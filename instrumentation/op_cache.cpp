// The `Op` cache and its watchers: the refill that looks `Op` and its members up, the watchers
// that mark it stale, the slow equality test and the cached display texts of the members.
#include "op_cache.hpp"

#include "compat.hpp"
#include "module.hpp"

#include <utility>

namespace ks {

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
    ++module_state.namespace_changes;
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
    if (!module_state.globals || !module_state.builtins)
        return false;
    // The watchers are in place before the lookups, so a change made by the lookups themselves
    // (a key with its own __eq__) leaves the cache stale.
    op_cache.valid = true;
    if (PyDict_GetItemRef(module_state.globals, names.Op, &found) == 0 &&
        PyDict_GetItemRef(module_state.builtins, names.Op, &found) == 0) {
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
            op_cache.equal[k][j] = static_cast<std::int8_t>(a && b ? equal_without_call(a, b) : -1);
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
    Ref text = Ref::steal(PyObject_Format(value.get(), plain_spec()));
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
    module_state.namespaces_watched = false;
    ++module_state.namespace_changes;
    if (op_cache.dict_watcher < 0 || op_cache.type_watcher < 0)
        return;
    for (PyObject *ns : {module_state.globals, module_state.builtins}) {
        if (PyDict_Watch(op_cache.dict_watcher, ns) < 0) {
            PyErr_Clear();
            // Without both namespaces watched no cache can be trusted.
            PyDict_ClearWatcher(op_cache.dict_watcher);
            PyErr_Clear();
            op_cache.dict_watcher = -1;
            return;
        }
    }
    module_state.namespaces_watched = true;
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
    const int known = equal_without_call(op, member);
    if (known >= 0)
        return known;
    // Held: the comparison may run code that rebinds `Op` and refills the cache.
    Ref held = Ref::borrow(member);
    return host_equals(op, held.get());
}

} // namespace ks
