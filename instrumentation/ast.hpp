// The instance layouts of the module's classes and their static type objects: what a node, an
// assignment, a circuit and a context hold, field by field. A second extension module may read
// the objects of this one through these layouts (after exact type checks); the header depends on
// nothing but Python.h and holds no state, so including it brings in none of this module's.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>

#define KS_MODULE_NAME "kestrelane.instrumentation.ast"

namespace ks {

struct VTable;

struct EvalContextObject {
    PyObject_HEAD
    PyObject *input_taint;
    PyObject *input_values;
    PyObject *simulator;
};

// Head of every instance with virtual operations (the expression nodes and the logic circuit):
// the table of the nearest module class, set by __new__.
struct VirtualObject {
    PyObject_HEAD
    const VTable *vtab;
};

struct ExprObject {
    VirtualObject base;
};

struct AvalancheExprObject {
    ExprObject base;
    PyObject *expr;
    std::int32_t size_bits;
};

struct TaintOperandObject {
    ExprObject base;
    PyObject *name;
    std::int32_t bit_start;
    std::int32_t bit_end;
    bool is_taint;
};

struct MemoryOperandObject {
    ExprObject base;
    PyObject *address_expr;
    std::int32_t size;
    bool is_taint;
};

struct ConstantObject {
    ExprObject base;
    PyObject *value;
    std::int32_t size;
};

struct UnaryExprObject {
    ExprObject base;
    PyObject *op;
    PyObject *expr;
};

struct BinaryExprObject {
    ExprObject base;
    PyObject *op;
    PyObject *lhs;
    PyObject *rhs;
};

struct TaintAssignmentObject {
    PyObject_HEAD
    PyObject *target;
    PyObject *dependencies;
    PyObject *expression;
    PyObject *expression_str;
};

struct LogicCircuitObject {
    VirtualObject base;
    PyObject *assignments;
    PyObject *architecture;
    PyObject *instruction;
    PyObject *state_format;
};

struct InstructionCellExprObject {
    ExprObject base;
    PyObject *architecture;
    PyObject *instruction;
    PyObject *out_reg;
    std::int32_t out_bit_start;
    std::int32_t out_bit_end;
    PyObject *inputs;
};

// A zeroed static type object with the immortal header that static types carry; its slots are
// filled in from the class table when the module readies it.
inline PyTypeObject blank_type() noexcept {
    PyTypeObject t{};
    t.ob_base = PyVarObject{PyObject_HEAD_INIT(nullptr) 0};
    return t;
}

// The eleven classes, readied in this order by the module's execution step.
extern PyTypeObject EvalContextType;
extern PyTypeObject ExprType;
extern PyTypeObject AvalancheExprType;
extern PyTypeObject TaintOperandType;
extern PyTypeObject MemoryOperandType;
extern PyTypeObject ConstantType;
extern PyTypeObject UnaryExprType;
extern PyTypeObject BinaryExprType;
extern PyTypeObject TaintAssignmentType;
extern PyTypeObject LogicCircuitType;
extern PyTypeObject InstructionCellExprType;

} // namespace ks
