// Cell simulation: the expression node whose value comes from running one instruction
// concretely in the context's simulator.
#include "ast.hpp"

namespace ks {

PyTypeObject InstructionCellExprType = blank_type();

namespace {

constexpr Param kInstructionCellExprFields[] = {
    {"architecture", Kind::Object, nullptr, Default::Required, offsetof(InstructionCellExprObject, architecture)},
    {"instruction", Kind::Exact, &PyUnicode_Type, Default::Required, offsetof(InstructionCellExprObject, instruction)},
    {"out_reg", Kind::Exact, &PyUnicode_Type, Default::Required, offsetof(InstructionCellExprObject, out_reg)},
    {"out_bit_start", Kind::Int32, nullptr, Default::Required, offsetof(InstructionCellExprObject, out_bit_start)},
    {"out_bit_end", Kind::Int32, nullptr, Default::Required, offsetof(InstructionCellExprObject, out_bit_end)},
    {"inputs", Kind::Exact, &PyDict_Type, Default::Required, offsetof(InstructionCellExprObject, inputs)},
};

} // namespace

const ClassSpec kInstructionCellExprSpec{
    .qualname = KS_MODULE_NAME ".InstructionCellExpr",
    .type = &InstructionCellExprType,
    .base = &ExprType,
    .basicsize = sizeof(InstructionCellExprObject),
    .fields = kInstructionCellExprFields,
};

} // namespace ks
