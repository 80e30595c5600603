// Cell simulation: the expression node whose value comes from running one instruction
// concretely in the context's simulator.
#include "ast.hpp"
#include "binding.hpp"
#include "class_table.hpp"
#include "dicts.hpp"
#include "messages.hpp"
#include "module.hpp"
#include "text_writer.hpp"
#include "walk.hpp"

namespace ks {

PyTypeObject InstructionCellExprType = blank_type();

namespace {

constexpr Param kInstructionCellExprFields[] = {
    {"architecture", &kObject, nullptr, Default::Required, offsetof(InstructionCellExprObject, architecture)},
    {"instruction", &kExact, &PyUnicode_Type, Default::Required, offsetof(InstructionCellExprObject, instruction)},
    {"out_reg", &kExact, &PyUnicode_Type, Default::Required, offsetof(InstructionCellExprObject, out_reg)},
    {"out_bit_start", &kInt32, nullptr, Default::Required, offsetof(InstructionCellExprObject, out_bit_start)},
    {"out_bit_end", &kInt32, nullptr, Default::Required, offsetof(InstructionCellExprObject, out_bit_end)},
    {"inputs", &kExact, &PyDict_Type, Default::Required, offsetof(InstructionCellExprObject, inputs)},
};
static_assert(fits_tables(kInstructionCellExprFields));

// Evaluates the inputs, builds a machine state from their values with the namespace's
// `_build_machine_state`, and asks the context's simulator for the instruction's result.
Value cell_evaluate(PyObject *self, PyObject *context) noexcept {
    auto *cell = reinterpret_cast<InstructionCellExprObject *>(self);
    auto *ctx = reinterpret_cast<EvalContextObject *>(context);
    // Checked before any input is evaluated; `python -O` drops the check.
    if (module_state.assertions) {
        if (context == Py_None)
            return Value::steal(raise_none_attribute("simulator"));
        if (ctx->simulator == Py_None) {
            PyErr_SetString(PyExc_AssertionError, msg::simulator_required);
            return Value();
        }
    }

    Ref concrete = Ref::steal(PyDict_New());
    if (!concrete)
        return Value();
    Ref inputs = Ref::borrow(cell->inputs);
    if (inputs.get() == Py_None)
        return Value::steal(raise_none_attribute("items"));
    const int walked = for_each_item(inputs.get(), [&](PyObject *name, PyObject *node) noexcept {
        if (name != Py_None && !PyUnicode_CheckExact(name)) {
            PyErr_Format(PyExc_TypeError, msg::expected, "str", Py_TYPE(name)->tp_name);
            return -1;
        }
        if (node != Py_None && !PyObject_TypeCheck(node, &ExprType)) {
            PyErr_Format(PyExc_TypeError, msg::cannot_convert, Py_TYPE(node)->tp_name,
                         ExprType.tp_name);
            return -1;
        }
        Value v = evaluate_child(node, context, true);
        if (!v)
            return -1;
        Ref boxed = Ref::steal(v.box());
        return boxed ? PyDict_SetItem(concrete.get(), name, boxed.get()) : -1;
    });
    if (walked < 0)
        return Value();

    // The machine state and the simulator are Python code.
    python_may_run();
    Ref build = Ref::steal(machine_state_builder());
    if (!build)
        return Value();
    PyObject *build_args[] = {concrete.get(), context};
    Ref state = Ref::steal(PyObject_Vectorcall(build.get(), build_args, 2, nullptr));
    if (!state)
        return Value();

    if (context == Py_None)
        return Value::steal(raise_none_attribute("simulator"));
    Ref simulator = Ref::borrow(ctx->simulator);
    PyObject *call_args[] = {simulator.get(), self, state.get()};
    return Value::steal(PyObject_VectorcallMethod(names.evaluate_concrete, call_args,
                                                  3 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// SimulateCell(instr=0x<instruction>, out=<out_reg>[<end>:<start>], <name>=<node>, ...)
PyObject *cell_str(PyObject *self) noexcept {
    auto *cell = reinterpret_cast<InstructionCellExprObject *>(self);
    Ref inputs = Ref::borrow(cell->inputs);
    if (inputs.get() == Py_None)
        return raise_none_attribute("items");
    // The input list is complete before the other fields are read: an input's display may
    // change them.
    TextWriter list;
    bool first = true;
    const int walked = for_each_item(inputs.get(), [&](PyObject *name, PyObject *node) noexcept {
        if (!first && list.ascii(text::cell_input_sep) < 0)
            return -1;
        first = false;
        if (write_format_part(name, list) < 0 || list.ascii(text::cell_input_eq) < 0)
            return -1;
        return write_format_part(node, list);
    });
    if (walked < 0)
        return nullptr;
    TextWriter out;
    if (out.ascii(text::cell_open) < 0 || out.str_or_none(cell->instruction) < 0 ||
        out.ascii(text::cell_out) < 0 || out.str_or_none(cell->out_reg) < 0 ||
        out.ascii(text::bit_open) < 0 || out.decimal(cell->out_bit_end) < 0 ||
        out.ascii(text::bit_range) < 0 || out.decimal(cell->out_bit_start) < 0 ||
        out.ascii(text::cell_inputs) < 0 || out.append(list) < 0 ||
        out.ascii(text::cell_close) < 0)
        return nullptr;
    return out.finish();
}

} // namespace

// Within another display: the cell's text as its str() makes it.
int cell_display(PyObject *self, TextWriter &out) noexcept {
    Ref shown = Ref::steal(cell_str(self));
    return shown ? out.str(shown.get()) : -1;
}

namespace {

// A cell calls into the interpreter (its simulator, its inputs' displays): the role a table
// takes when it says none.
constexpr VTable kInstructionCellExprVTable{cell_evaluate, cell_display};
constexpr auto kInstructionCellExprMethods = evaluating_methods(kInstructionCellExprSpec);

} // namespace

const ClassSpec kInstructionCellExprSpec{
    .qualname = KS_MODULE_NAME ".InstructionCellExpr",
    .type = &InstructionCellExprType,
    .base = &ExprType,
    .basicsize = sizeof(InstructionCellExprObject),
    .fields = kInstructionCellExprFields,
    .str = cell_str,
    .vtable = &kInstructionCellExprVTable,
    .methods = kInstructionCellExprMethods,
    .unpickle = unpickle_def(kInstructionCellExprSpec, "__pyx_unpickle_InstructionCellExpr"),
    .checksums = {0xff80404, 0xf514b18, 0xe45d511},
};

} // namespace ks
