// The expression core and its operand and operator nodes: the abstract Expr, the register-slice
// and memory operands, constants, the unary and binary bitwise operators and the avalanche node.
#include "ast.hpp"

namespace ks {

PyTypeObject ExprType = blank_type();
PyTypeObject AvalancheExprType = blank_type();
PyTypeObject TaintOperandType = blank_type();
PyTypeObject MemoryOperandType = blank_type();
PyTypeObject ConstantType = blank_type();
PyTypeObject UnaryExprType = blank_type();
PyTypeObject BinaryExprType = blank_type();

namespace {

constexpr Param kAvalancheExprFields[] = {
    {"expr", Kind::Instance, &ExprType, Default::Required, offsetof(AvalancheExprObject, expr)},
    {"size_bits", Kind::Int32, nullptr, Default::Required, offsetof(AvalancheExprObject, size_bits)},
};

constexpr Param kTaintOperandFields[] = {
    {"name", Kind::Exact, &PyUnicode_Type, Default::Required, offsetof(TaintOperandObject, name)},
    {"bit_start", Kind::Int32, nullptr, Default::Required, offsetof(TaintOperandObject, bit_start)},
    {"bit_end", Kind::Int32, nullptr, Default::Required, offsetof(TaintOperandObject, bit_end)},
    {"is_taint", Kind::Bool, nullptr, Default::True, offsetof(TaintOperandObject, is_taint)},
};

constexpr Param kMemoryOperandFields[] = {
    {"address_expr", Kind::Instance, &ExprType, Default::Required, offsetof(MemoryOperandObject, address_expr)},
    {"size", Kind::Int32, nullptr, Default::Required, offsetof(MemoryOperandObject, size)},
    {"is_taint", Kind::Bool, nullptr, Default::True, offsetof(MemoryOperandObject, is_taint)},
};

constexpr Param kConstantFields[] = {
    {"value", Kind::Object, nullptr, Default::Required, offsetof(ConstantObject, value)},
    {"size", Kind::Int32, nullptr, Default::Required, offsetof(ConstantObject, size)},
};

constexpr Param kUnaryExprFields[] = {
    {"op", Kind::Object, nullptr, Default::Required, offsetof(UnaryExprObject, op)},
    {"expr", Kind::Instance, &ExprType, Default::Required, offsetof(UnaryExprObject, expr)},
};

constexpr Param kBinaryExprFields[] = {
    {"op", Kind::Object, nullptr, Default::Required, offsetof(BinaryExprObject, op)},
    {"lhs", Kind::Instance, &ExprType, Default::Required, offsetof(BinaryExprObject, lhs)},
    {"rhs", Kind::Instance, &ExprType, Default::Required, offsetof(BinaryExprObject, rhs)},
};

} // namespace

const ClassSpec kExprSpec{
    .qualname = KS_MODULE_NAME ".Expr",
    .type = &ExprType,
    .base = nullptr,
    .basicsize = sizeof(ExprObject),
    .fields = {},
    .init_takes_anything = true,
};

const ClassSpec kAvalancheExprSpec{
    .qualname = KS_MODULE_NAME ".AvalancheExpr",
    .type = &AvalancheExprType,
    .base = &ExprType,
    .basicsize = sizeof(AvalancheExprObject),
    .fields = kAvalancheExprFields,
};

const ClassSpec kTaintOperandSpec{
    .qualname = KS_MODULE_NAME ".TaintOperand",
    .type = &TaintOperandType,
    .base = &ExprType,
    .basicsize = sizeof(TaintOperandObject),
    .fields = kTaintOperandFields,
};

const ClassSpec kMemoryOperandSpec{
    .qualname = KS_MODULE_NAME ".MemoryOperand",
    .type = &MemoryOperandType,
    .base = &ExprType,
    .basicsize = sizeof(MemoryOperandObject),
    .fields = kMemoryOperandFields,
};

const ClassSpec kConstantSpec{
    .qualname = KS_MODULE_NAME ".Constant",
    .type = &ConstantType,
    .base = &ExprType,
    .basicsize = sizeof(ConstantObject),
    .fields = kConstantFields,
};

const ClassSpec kUnaryExprSpec{
    .qualname = KS_MODULE_NAME ".UnaryExpr",
    .type = &UnaryExprType,
    .base = &ExprType,
    .basicsize = sizeof(UnaryExprObject),
    .fields = kUnaryExprFields,
};

const ClassSpec kBinaryExprSpec{
    .qualname = KS_MODULE_NAME ".BinaryExpr",
    .type = &BinaryExprType,
    .base = &ExprType,
    .basicsize = sizeof(BinaryExprObject),
    .fields = kBinaryExprFields,
};

} // namespace ks
