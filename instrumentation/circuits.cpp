// The circuits: the per-target taint assignment and the per-instruction logic circuit.
#include "ast.hpp"
#include "binding.hpp"
#include "class_table.hpp"
#include "dicts.hpp"
#include "messages.hpp"
#include "module.hpp"
#include "op_cache.hpp"
#include "output_slot.hpp"
#include "text_writer.hpp"
#include "walk.hpp"
#include "words.hpp"

namespace ks {

PyTypeObject TaintAssignmentType = blank_type();
PyTypeObject LogicCircuitType = blank_type();

// ---------------------------------------------------------------------------------------------
// TaintAssignment
// ---------------------------------------------------------------------------------------------

namespace {

constexpr Param kTaintAssignmentFields[] = {
    {"target", &kObject, nullptr, Default::Required, offsetof(TaintAssignmentObject, target)},
    {"dependencies", &kExact, &PyList_Type, Default::Required, offsetof(TaintAssignmentObject, dependencies)},
    {"expression", &kInstance, &ExprType, Default::None, offsetof(TaintAssignmentObject, expression)},
    {"expression_str", &kExact, &PyUnicode_Type, Default::EmptyStr, offsetof(TaintAssignmentObject, expression_str)},
};
static_assert(fits_tables(kTaintAssignmentFields));

// str() of each element of `list`, joined with `separator`. The length is checked at every step,
// since an element's display may change the list.
int write_joined(PyObject *list, std::string_view separator, TextWriter &out) noexcept {
    if (list == Py_None) {
        raise_none_not_iterable();
        return -1;
    }
    Ref held = Ref::borrow(list);
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(held.get()); ++i) {
        if (i > 0 && out.ascii(separator) < 0)
            return -1;
        Ref item = Ref::borrow(PyList_GET_ITEM(held.get(), i));
        if (write_str_part(item.get(), out) < 0)
            return -1;
    }
    return 0;
}

// The rule of an assignment in display form: its expression, else its textual expression, else
// its dependencies.
int write_rule(TaintAssignmentObject *a, TextWriter &out) noexcept {
    if (a->expression != Py_None)
        return write_str_part(a->expression, out);
    if (a->expression_str != Py_None && PyUnicode_GET_LENGTH(a->expression_str) > 0)
        return out.str(a->expression_str);
    return write_joined(a->dependencies, text::dependency_sep, out);
}

// <target> = <rule>. The rule is displayed first, then the target, as the parts' own displays
// may see the order.
int assignment_display(PyObject *self, TextWriter &out) noexcept {
    auto *a = reinterpret_cast<TaintAssignmentObject *>(self);
    TextWriter rule;
    if (write_rule(a, rule) < 0 || write_format_part(a->target, out) < 0 ||
        out.ascii(text::assignment) < 0)
        return -1;
    return out.append(rule);
}

constexpr auto kTaintAssignmentMethods = pickling_methods(kTaintAssignmentSpec);

} // namespace

const ClassSpec kTaintAssignmentSpec{
    .qualname = KS_MODULE_NAME ".TaintAssignment",
    .type = &TaintAssignmentType,
    .base = nullptr,
    .basicsize = sizeof(TaintAssignmentObject),
    .fields = kTaintAssignmentFields,
    .str = display_str<assignment_display>,
    .methods = kTaintAssignmentMethods,
    .unpickle = unpickle_def(kTaintAssignmentSpec, "__pyx_unpickle_TaintAssignment"),
    .checksums = {0x84208b0, 0xf39af77, 0x3110a21},
};

// ---------------------------------------------------------------------------------------------
// LogicCircuit
// ---------------------------------------------------------------------------------------------

namespace {

constexpr Param kLogicCircuitFields[] = {
    {"assignments", &kExact, &PyList_Type, Default::Required, offsetof(LogicCircuitObject, assignments)},
    {"architecture", &kObject, nullptr, Default::Required, offsetof(LogicCircuitObject, architecture)},
    {"instruction", &kExact, &PyUnicode_Type, Default::Required, offsetof(LogicCircuitObject, instruction)},
    {"state_format", &kExact, &PyList_Type, Default::Required, offsetof(LogicCircuitObject, state_format)},
};
static_assert(fits_tables(kLogicCircuitFields));

// The value of an assignment's right-hand side.
Value assignment_value(TaintAssignmentObject *a, PyObject *context) noexcept {
    Ref expression = Ref::borrow(a->expression);
    if (expression.get() != Py_None)
        return evaluate_child(expression.get(), context, true);
    if (a->expression_str != Py_None && PyUnicode_GET_LENGTH(a->expression_str) > 0) {
        PyErr_SetString(PyExc_NotImplementedError, msg::string_expression);
        return Value();
    }
    Ref dependencies = Ref::borrow(a->dependencies);
    if (dependencies.get() == Py_None)
        return Value::steal(raise_none_not_iterable());
    Value v = Value::of_word(0);
    // Iterated like a Python for loop: a dependency's evaluation may change the list.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(dependencies.get()); ++i) {
        Ref d = Ref::borrow(PyList_GET_ITEM(dependencies.get(), i));
        if (d.get() != Py_None && !PyObject_TypeCheck(d.get(), &ExprType)) {
            PyErr_Format(PyExc_TypeError, msg::cannot_convert, Py_TYPE(d.get())->tp_name,
                         ExprType.tp_name);
            return Value();
        }
        Value r = evaluate_child(d.get(), context, true);
        if (!r || !or_into(v, r))
            return Value();
    }
    return v;
}

// The classes of the module are immutable and their instances have no attribute dictionary, so
// for an instance of exactly one of them an attribute read is the field itself and a call of its
// `evaluate` method is its class's evaluation. The targets below take those directly.

// `obj.evaluate(context)`, an ordinary method call.
Value call_evaluate(PyObject *obj, PyObject *context) noexcept {
    if (obj == Py_None || own_node_table(obj))
        return evaluate_child(obj, context, true);
    const PythonCode python;
    PyObject *call_args[] = {obj, context};
    return Value::steal(PyObject_VectorcallMethod(
        names.evaluate, call_args, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// The `size` attribute of a memory target.
PyObject *target_size(PyObject *target) noexcept {
    if (Py_IS_TYPE(target, &MemoryOperandType))
        return PyLong_FromLong(reinterpret_cast<MemoryOperandObject *>(target)->size);
    return PyObject_GetAttr(target, names.size);
}

// A memory target (recognised by type) writes its whole cell: bits 0 to size * 8 - 1 under its
// memory key. Its address comes from an ordinary method call of its address expression.
// `python` is the assignment's stretch of Python code, begun by each step that may run some.
int memory_slot(PyObject *target, PyObject *context, Slot &slot, PythonCode &python) noexcept {
    // A target of a subclass is read through its attributes, which may be Python code.
    if (!Py_IS_TYPE(target, &MemoryOperandType))
        python.begin();
    Ref address_expr = Py_IS_TYPE(target, &MemoryOperandType)
                           ? Ref::borrow(reinterpret_cast<MemoryOperandObject *>(target)->address_expr)
                           : Ref::steal(PyObject_GetAttr(target, names.address_expr));
    if (!address_expr)
        return -1;
    Value address = call_evaluate(address_expr.get(), context);
    if (!address)
        return -1;
    Ref size = Ref::steal(target_size(target));
    if (!size)
        return -1;
    // The key is written by the module from an address that fits a long long and an exact int
    // size; anything else goes through the host's hex() and format().
    Word word_address = 0;
    if (!address.as_word(&word_address) || !word_fits_long_long(word_address) ||
        !PyLong_CheckExact(size.get()))
        python.begin();
    slot.key = Ref::steal(memory_key(address, size.get()));
    if (!slot.key)
        return -1;
    // size * 8 - 1, with the host's arithmetic on the attribute as read again.
    size = Ref::steal(target_size(target));
    if (!size)
        return -1;
    slot.bit_start = 0;
    return memory_end_bit(size.get(), &slot.bit_end);
}

// Any other target is a register slice, read through its `name`, `bit_start` and `bit_end`.
int register_slot(PyObject *target, Slot &slot, PythonCode &python) noexcept {
    if (Py_IS_TYPE(target, &TaintOperandType)) {
        auto *operand = reinterpret_cast<TaintOperandObject *>(target);
        slot.key = Ref::borrow(operand->name);
        slot.bit_start = operand->bit_start;
        slot.bit_end = operand->bit_end;
        return 0;
    }
    python.begin(); // the target's attributes
    return register_slot_by_attributes(target, names.name, names.bit_start, names.bit_end, slot);
}

// The output dictionary of an evaluation, as merge_into_slot writes it.
struct DictOutput {
    static constexpr bool keeps_equal_entries = false;
    PyObject *dict;
    Value get_or_zero(PyObject *key) noexcept { return ks::get_or_zero(dict, key); }
    int set(PyObject *key, PyObject *value) noexcept { return PyDict_SetItem(dict, key, value); }
};

// Applies one assignment to the output state.
int apply_assignment(PyObject *assignment, PyObject *context, PyObject *output,
                     PendingWord &pending) noexcept {
    // Begun by each step below that may run Python code; declared first, so that it ends after
    // every reference the assignment held is released.
    PythonCode python(PythonCode::Later);
    if (!PyObject_TypeCheck(assignment, &TaintAssignmentType)) {
        PyErr_Format(PyExc_TypeError, msg::cannot_convert, Py_TYPE(assignment)->tp_name,
                     TaintAssignmentType.tp_name);
        return -1;
    }
    auto *a = reinterpret_cast<TaintAssignmentObject *>(assignment);
    // The right-hand side is complete before the target is examined.
    Value v = assignment_value(a, context);
    if (!v)
        return -1;
    Ref target = Ref::borrow(a->target);
    Slot slot;
    const int is_memory = PyObject_TypeCheck(target.get(), &MemoryOperandType);
    if ((is_memory ? memory_slot(target.get(), context, slot, python)
                   : register_slot(target.get(), slot, python)) < 0)
        return -1;
    // Reading and writing the output dictionary compares keys: text only while the key and every
    // key there are exact str, else by the keys' own __eq__ (and hash). A key the pending word
    // holds is neither read nor written.
    if (!pending.holds(slot.key.get()) &&
        (!PyUnicode_CheckExact(slot.key.get()) || !compat::dict_has_only_str_keys(output)))
        python.begin();
    DictOutput out{output};
    const int merged = merge_into_slot(out, pending, slot, v);
    if (merged > 0)
        python.begin(); // the values' own operators ran
    return merged < 0 ? -1 : 0;
}

// The output taint state: a copy of the input taint in which every assignment, in order,
// overwrites the slice of its target. All assignments read the same context, never the output.
PyObject *circuit_output(PyObject *self, PyObject *context) noexcept {
    auto *circuit = reinterpret_cast<LogicCircuitObject *>(self);
    Ref output = Ref::steal(copy_input_taint(context));
    if (!output)
        return nullptr;
    if (circuit->assignments == Py_None) {
        PyErr_SetString(PyExc_TypeError, msg::none_len);
        return nullptr;
    }
    // The count is taken once; the list is read again at every step, as an expression may have
    // replaced or changed it.
    const Py_ssize_t n = PyList_GET_SIZE(circuit->assignments);
    PendingWord pending;
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (poll_signals() < 0)
            return nullptr;
        Ref assignments = Ref::borrow(circuit->assignments);
        if (assignments.get() == Py_None) {
            PyErr_SetString(PyExc_TypeError, msg::none_subscript);
            return nullptr;
        }
        if (i >= PyList_GET_SIZE(assignments.get())) {
            PyErr_SetString(PyExc_IndexError, msg::list_index);
            return nullptr;
        }
        Ref assignment = Ref::borrow(PyList_GET_ITEM(assignments.get(), i));
        if (apply_assignment(assignment.get(), context, output.get(), pending) < 0)
            return nullptr;
    }
    DictOutput out{output.get()};
    if (pending.store(out) < 0)
        return nullptr;
    return output.release();
}

// The assignments' texts, one a line. An assignment of exactly the module's class is written
// straight into the circuit's text.
int circuit_display(PyObject *self, TextWriter &out) noexcept {
    PyObject *list = reinterpret_cast<LogicCircuitObject *>(self)->assignments;
    if (list == Py_None) {
        raise_none_not_iterable();
        return -1;
    }
    Ref held = Ref::borrow(list);
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(held.get()); ++i) {
        if (poll_signals() < 0)
            return -1;
        if (i > 0 && out.ascii(text::assignment_sep) < 0)
            return -1;
        Ref item = Ref::borrow(PyList_GET_ITEM(held.get(), i));
        if (!Py_IS_TYPE(item.get(), &TaintAssignmentType)) {
            if (write_str_part(item.get(), out) < 0)
                return -1;
            continue;
        }
        RecursionGuard guard(msg::recursion_str);
        if (!guard || assignment_display(item.get(), out) < 0)
            return -1;
    }
    return 0;
}

// The circuit's evaluation: its output state, a dictionary, as the value.
Value circuit_evaluate(PyObject *self, PyObject *context) noexcept {
    return Value::steal(circuit_output(self, context));
}

// A circuit is no node of a tree, and its evaluation runs the assignments' expressions, which may
// call into the interpreter: the role a table takes when it says none.
constexpr VTable kLogicCircuitVTable{circuit_evaluate, circuit_display};
constexpr auto kLogicCircuitMethods = evaluating_methods(kLogicCircuitSpec);

} // namespace

const ClassSpec kLogicCircuitSpec{
    .qualname = KS_MODULE_NAME ".LogicCircuit",
    .type = &LogicCircuitType,
    .base = nullptr,
    .basicsize = sizeof(LogicCircuitObject),
    .fields = kLogicCircuitFields,
    .str = display_str<circuit_display>,
    .vtable = &kLogicCircuitVTable,
    .methods = kLogicCircuitMethods,
    .unpickle = unpickle_def(kLogicCircuitSpec, "__pyx_unpickle_LogicCircuit"),
    .checksums = {0x90fed1a, 0x2c5c5eb, 0x4c2025a},
};

} // namespace ks
