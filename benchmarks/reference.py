"""Pure-Python version of the expression classes, used as the baseline in the benchmarks.

It offers the same names, constructor signatures, `evaluate(context)` results and display texts
as `kestrelane.instrumentation.ast`, written the way one would without the native module: plain
classes with `__slots__`, children evaluated through their own `evaluate` method. It does none of
the native module's argument and attribute type checking.
"""

from enum import Enum
from typing import Protocol

from kestrelane.simulator import MachineState
from kestrelane.types import Architecture


class Op(str, Enum):
    AND = "AND"
    OR = "OR"
    XOR = "XOR"
    NOT = "NOT"
    LEFT = "LEFT"


class Simulator(Protocol):
    """What an instruction cell needs of the context's simulator (`CellSimulator` fits)."""

    def evaluate_concrete(self, cell: "InstructionCellExpr", state: MachineState, /) -> int: ...


class EvalContext:
    __slots__ = ("input_taint", "input_values", "simulator")

    def __init__(
        self,
        input_taint: dict[str, int],
        input_values: dict[str, int],
        simulator: Simulator | None = None,
    ) -> None:
        self.input_taint = input_taint
        self.input_values = input_values
        self.simulator = simulator


def memory_key(address: int, size: int) -> str:
    """Key of a memory cell in the context's dictionaries and in a circuit's output."""
    return f"MEM_{hex(address)}_{size}"


def build_machine_state(inputs: dict[str, int], context: EvalContext) -> MachineState:
    """Split named concrete inputs into registers and memory for the cell simulator.

    "MEM_0x..." names carry a hexadecimal address; any other "MEM_<reg>" name is addressed
    through the concrete value of <reg> in the context.
    """
    regs: dict[str, int] = {}
    mem: dict[int, int] = {}
    for name, value in inputs.items():
        if name.startswith("MEM_"):
            pointer = name[4:]
            if pointer.startswith("0x"):
                address = int(pointer, 16)
            else:
                address = context.input_values.get(pointer, 0)
            mem[address] = value
        else:
            regs[name] = value
    return MachineState(regs=regs, mem=mem)


EXPR_NAME = "kestrelane.instrumentation.ast.Expr"


def checked_node(node: "Expr") -> "Expr":
    """`node` when it is an expression node (or None, which fails when it is evaluated); the
    native module's TypeError for any other object in a place that takes a node."""
    if node is not None and not isinstance(node, Expr):
        raise TypeError(f"Cannot convert {type(node).__name__} to {EXPR_NAME}")
    return node


class Expr:
    __slots__ = ()

    def evaluate(self, context: EvalContext) -> int:
        raise NotImplementedError("Must implement evaluate in subclasses")


class TaintOperand(Expr):
    """Bits bit_start..bit_end of a register's taint (or value), shifted down to bit 0."""

    __slots__ = ("name", "bit_start", "bit_end", "is_taint")

    def __init__(self, name: str, bit_start: int, bit_end: int, is_taint: bool = True) -> None:
        self.name = name
        self.bit_start = bit_start
        self.bit_end = bit_end
        self.is_taint = is_taint

    def evaluate(self, context: EvalContext) -> int:
        # A missing dictionary fails before a reversed range does; the entry is read after.
        get = (context.input_taint if self.is_taint else context.input_values).get
        mask = (1 << (self.bit_end - self.bit_start + 1)) - 1
        return (get(self.name, 0) >> self.bit_start) & mask

    def __str__(self) -> str:
        prefix = "T" if self.is_taint else "V"
        if self.bit_start == self.bit_end:
            return f"{prefix}_{self.name}[{self.bit_start}]"
        return f"{prefix}_{self.name}[{self.bit_end}:{self.bit_start}]"


class MemoryOperand(Expr):
    """The whole entry of a memory cell whose address is computed by `address_expr`."""

    __slots__ = ("address_expr", "size", "is_taint")

    def __init__(self, address_expr: Expr, size: int, is_taint: bool = True) -> None:
        self.address_expr = address_expr
        self.size = size
        self.is_taint = is_taint

    def evaluate(self, context: EvalContext) -> int:
        key = memory_key(self.address_expr.evaluate(context), self.size)
        source = context.input_taint if self.is_taint else context.input_values
        return source.get(key, 0)

    def __str__(self) -> str:
        prefix = "T" if self.is_taint else "V"
        return f"{prefix}_MEM[{self.address_expr}, size={self.size}]"


class Constant(Expr):
    __slots__ = ("value", "size")

    def __init__(self, value: int, size: int) -> None:
        self.value = value
        self.size = size

    def evaluate(self, context: EvalContext | None) -> int:
        return self.value

    def __str__(self) -> str:
        return hex(self.value)


class UnaryExpr(Expr):
    __slots__ = ("op", "expr")

    def __init__(self, op: Op, expr: Expr) -> None:
        self.op = op
        self.expr = expr

    def evaluate(self, context: EvalContext) -> int:
        value = self.expr.evaluate(context)
        if self.op == Op.NOT:
            return ~value
        raise NotImplementedError(f"Unsupported unary op {self.op}")

    def __str__(self) -> str:
        return f"{self.op.value}({self.expr})"


class BinaryExpr(Expr):
    __slots__ = ("op", "lhs", "rhs")

    def __init__(self, op: Op, lhs: Expr, rhs: Expr) -> None:
        self.op = op
        self.lhs = lhs
        self.rhs = rhs

    def evaluate(self, context: EvalContext) -> int:
        lhs = self.lhs.evaluate(context)
        rhs = self.rhs.evaluate(context)
        op = self.op
        if op == Op.AND:
            return lhs & rhs
        if op == Op.OR:
            return lhs | rhs
        if op == Op.XOR:
            return lhs ^ rhs
        if op == Op.LEFT:
            return lhs << rhs
        raise NotImplementedError(f"Unsupported binary op {op}")

    def __str__(self) -> str:
        return f"({self.lhs} {self.op.value} {self.rhs})"


class AvalancheExpr(Expr):
    """All `size_bits` low bits set when the sub-expression is non-zero, else 0."""

    __slots__ = ("expr", "size_bits")

    def __init__(self, expr: Expr, size_bits: int) -> None:
        self.expr = expr
        self.size_bits = size_bits

    def evaluate(self, context: EvalContext) -> int:
        if self.expr.evaluate(context) != 0:
            return (1 << self.size_bits) - 1
        return 0

    def __str__(self) -> str:
        return f"AVALANCHE({self.expr})"


class InstructionCellExpr(Expr):
    """Value obtained by running one instruction concretely in the context's simulator."""

    __slots__ = ("architecture", "instruction", "out_reg", "out_bit_start", "out_bit_end", "inputs")

    def __init__(
        self,
        architecture: Architecture | None,
        instruction: str,
        out_reg: str,
        out_bit_start: int,
        out_bit_end: int,
        inputs: dict[str, Expr],
    ) -> None:
        self.architecture = architecture
        self.instruction = instruction
        self.out_reg = out_reg
        self.out_bit_start = out_bit_start
        self.out_bit_end = out_bit_end
        self.inputs = inputs

    def evaluate(self, context: EvalContext) -> int:
        assert context.simulator is not None, "Simulator instance required"
        values = {}
        for name, node in self.inputs.items():
            # An input is checked before it is evaluated, as the native module does.
            if name is not None and type(name) is not str:
                raise TypeError(f"Expected str, got {type(name).__name__}")
            values[name] = checked_node(node).evaluate(context)
        state = build_machine_state(values, context)
        return context.simulator.evaluate_concrete(self, state)

    def __str__(self) -> str:
        args = ", ".join(f"{name}={node}" for name, node in self.inputs.items())
        return (
            f"SimulateCell(instr=0x{self.instruction}, "
            f"out={self.out_reg}[{self.out_bit_end}:{self.out_bit_start}], {args})"
        )


class TaintAssignment:
    """One written location and the rule for its new taint.

    The rule is `expression` if given, else `expression_str` (display only), else the OR of
    `dependencies`.
    """

    __slots__ = ("target", "dependencies", "expression", "expression_str")

    def __init__(
        self,
        target: TaintOperand | MemoryOperand,
        dependencies: list[Expr],
        expression: Expr | None = None,
        expression_str: str = "",
    ) -> None:
        self.target = target
        self.dependencies = dependencies
        self.expression = expression
        self.expression_str = expression_str

    def __str__(self) -> str:
        if self.expression is not None:
            rhs = str(self.expression)
        elif self.expression_str:
            rhs = self.expression_str
        else:
            rhs = " | ".join(map(str, self.dependencies))
        return f"{self.target} = {rhs}"


INT32_MIN, INT32_MAX = -(2**31), 2**31 - 1
ASSIGNMENT_NAME = "kestrelane.instrumentation.ast.TaintAssignment"


class LogicCircuit:
    """The assignments of one instruction; `evaluate` gives the output taint state."""

    __slots__ = ("assignments", "architecture", "instruction", "state_format")

    def __init__(
        self,
        assignments: list[TaintAssignment],
        architecture: Architecture | None,
        instruction: str,
        state_format: list[str],
    ) -> None:
        self.assignments = assignments
        self.architecture = architecture
        self.instruction = instruction
        self.state_format = state_format

    def evaluate(self, context: EvalContext) -> dict[str, int]:
        # Every rule reads the taint as it was before the instruction; writes go to a copy.
        output = context.input_taint.copy()
        # The count is taken first, as len() does: a missing list is "no len()", not "not
        # iterable".
        assignments = self.assignments
        for i in range(len(assignments)):
            assignment = assignments[i]
            if not isinstance(assignment, TaintAssignment):
                raise TypeError(
                    f"Cannot convert {type(assignment).__name__} to {ASSIGNMENT_NAME}")
            if assignment.expression is not None:
                value = assignment.expression.evaluate(context)
            elif assignment.expression_str:
                raise NotImplementedError("Arbitrary string expressions not supported.")
            else:
                value = 0
                for dependency in assignment.dependencies:
                    value |= checked_node(dependency).evaluate(context)

            target = assignment.target
            if isinstance(target, MemoryOperand):
                key = memory_key(target.address_expr.evaluate(context), target.size)
                start, end = 0, target.size * 8 - 1
                if not INT32_MIN <= end <= INT32_MAX:  # bit numbers are 32-bit integers
                    raise OverflowError("Python int too large to convert to C int")
            else:
                key, start, end = target.name, target.bit_start, target.bit_end

            # Replace the target's slice and keep the entry's other bits.
            mask = ((1 << (end - start + 1)) - 1) << start
            value = (value << start) & mask  # aligned and cut before the old entry is read
            output[key] = (output.get(key, 0) & ~mask) | value
        return output

    def __str__(self) -> str:
        return "\n".join(map(str, self.assignments))
