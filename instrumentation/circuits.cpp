// The circuits: the per-target taint assignment and the per-instruction logic circuit.
#include "ast.hpp"

namespace ks {

PyTypeObject TaintAssignmentType = blank_type();
PyTypeObject LogicCircuitType = blank_type();

namespace {

constexpr Param kTaintAssignmentFields[] = {
    {"target", Kind::Object, nullptr, Default::Required, offsetof(TaintAssignmentObject, target)},
    {"dependencies", Kind::Exact, &PyList_Type, Default::Required, offsetof(TaintAssignmentObject, dependencies)},
    {"expression", Kind::Instance, &ExprType, Default::None, offsetof(TaintAssignmentObject, expression)},
    {"expression_str", Kind::Exact, &PyUnicode_Type, Default::EmptyStr, offsetof(TaintAssignmentObject, expression_str)},
};

constexpr Param kLogicCircuitFields[] = {
    {"assignments", Kind::Exact, &PyList_Type, Default::Required, offsetof(LogicCircuitObject, assignments)},
    {"architecture", Kind::Object, nullptr, Default::Required, offsetof(LogicCircuitObject, architecture)},
    {"instruction", Kind::Exact, &PyUnicode_Type, Default::Required, offsetof(LogicCircuitObject, instruction)},
    {"state_format", Kind::Exact, &PyList_Type, Default::Required, offsetof(LogicCircuitObject, state_format)},
};

} // namespace

const ClassSpec kTaintAssignmentSpec{
    .qualname = KS_MODULE_NAME ".TaintAssignment",
    .type = &TaintAssignmentType,
    .base = nullptr,
    .basicsize = sizeof(TaintAssignmentObject),
    .fields = kTaintAssignmentFields,
};

const ClassSpec kLogicCircuitSpec{
    .qualname = KS_MODULE_NAME ".LogicCircuit",
    .type = &LogicCircuitType,
    .base = nullptr,
    .basicsize = sizeof(LogicCircuitObject),
    .fields = kLogicCircuitFields,
};

} // namespace ks
