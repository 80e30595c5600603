"""Expression language of kestrelane's bit-precise taint tracker (native core).

Expression trees state, for one machine instruction, how taint flows from its inputs to its
outputs. Leaves read register slices (`TaintOperand`) and memory cells (`MemoryOperand`) out
of an `EvalContext`, or stand for a fixed value (`Constant`); inner nodes combine their
children bitwise (`UnaryExpr`, `BinaryExpr`, named by `Op`), all-or-nothing
(`AvalancheExpr`), or by running the instruction concretely (`InstructionCellExpr`). A
`TaintAssignment` gives the rule for one written location and a `LogicCircuit` holds all
assignments of one instruction; evaluating the circuit gives the output taint state.

Conventions: bit i of a taint mask set means bit i of that location is tainted; a key missing
from the context's dictionaries reads as 0; memory cells are keyed ``MEM_<hex(address)>_<size
in bytes>`` and match only that exact address and size; displays write a slice as
``[end:start]`` while constructors take ``(start, end)``. The classes have no run-time
docstrings; this file and docs/guide.md document them.
"""

from enum import Enum as Enum
from typing import Any, Protocol, type_check_only

from typing_extensions import Self, disjoint_base

from kestrelane.simulator import CellSimulator as CellSimulator, MachineState as MachineState
from kestrelane.types import Architecture as Architecture, Register as Register

__test__: dict[str, Any]

@type_check_only
class _Simulator(Protocol):
    """What `InstructionCellExpr` needs of `EvalContext.simulator` (`CellSimulator` fits)."""

    def evaluate_concrete(self, cell: InstructionCellExpr, state: Any, /) -> int:
        """Run ``cell.instruction`` on ``state`` (what `_build_machine_state` returned) and
        return bits ``out_bit_start`` to ``out_bit_end`` of ``cell.out_reg``, the lowest at
        bit 0."""

class Op(str, Enum):
    """The bitwise operators of `UnaryExpr` and `BinaryExpr`.

    Each member is a ``str`` equal to its own name (``Op.AND == "AND"``), and nodes compare
    their ``op`` with the members by equality, so a plain ``"AND"`` evaluates like ``Op.AND``;
    but the display reads ``op.value``, which only the members have. ``str(Op.AND)`` and
    ``f"{Op.AND}"`` give ``"Op.AND"``; ``Op.AND.value`` gives ``"AND"``.
    """

    _value_: str
    def __new__(cls, value: object) -> Self:
        """The member whose value is ``value``: ``Op("XOR") is Op.XOR``."""
    @property
    def value(self) -> str:
        """The member's name: what the displays of `UnaryExpr` and `BinaryExpr` show."""

    AND = "AND"
    """``BinaryExpr``: bitwise and of lhs and rhs."""
    OR = "OR"
    """``BinaryExpr``: bitwise or of lhs and rhs."""
    XOR = "XOR"
    """``BinaryExpr``: bitwise exclusive or of lhs and rhs."""
    NOT = "NOT"
    """``UnaryExpr``: bitwise complement, ``~v`` (``-(v + 1)``; not cut to any width)."""
    LEFT = "LEFT"
    """``BinaryExpr``: lhs shifted left by rhs bits (not cut to any width)."""

@disjoint_base
class EvalContext:
    """What an evaluation reads: the taint and the concrete values of the inputs, and the
    cell simulator.

    Both dictionaries map a register name, or a memory key ``MEM_<hex address>_<size>``, to
    an int. The context keeps the very dictionaries it is given (no copy) and no evaluation
    changes them.
    """

    input_taint: dict[str, int] | None
    """Taint masks of the inputs: bit i set means bit i of the input is tainted. Read by
    taint-mode operands (``is_taint=True``) and copied by `LogicCircuit.evaluate`. Exactly a
    ``dict`` (not a subclass) or None; deleting it stores None."""
    input_values: dict[str, int] | None
    """Concrete values of the inputs, under the same keys. Read by value-mode operands
    (``is_taint=False``) and by `_build_machine_state` for ``MEM_<register>`` inputs."""
    simulator: _Simulator | None
    """The cell simulator `InstructionCellExpr` calls; any object is stored."""

    def __init__(
        self,
        input_taint: dict[str, int] | None,
        input_values: dict[str, int] | None,
        simulator: _Simulator | None = None,
    ) -> None: ...
    def __reduce__(self) -> tuple[Any, ...]:
        """Pickle recipe: the class's ``__pyx_unpickle_`` function, ``(type(self), checksum,
        state)`` or ``(type(self), checksum, None)`` followed by the state."""
    def __setstate__(self, __pyx_state: tuple[Any, ...]) -> None:
        """Restore the fields from a state tuple: the fields in the alphabetical order of their
        names, then a Python subclass instance's ``__dict__``, if any."""

@disjoint_base
class Expr:
    """Base of every expression node; a Python subclass defines ``evaluate``.

    A subclass written in Python that overrides ``evaluate`` (or ``__str__``) is honoured
    wherever its node stands in a tree. `Expr` itself has no data and its constructor accepts
    and ignores any arguments.
    """

    def __init__(self, *args: object, **kwargs: object) -> None: ...
    def evaluate(self, context: EvalContext) -> int:
        """The node's value for ``context``: a bit mask or a value, as a Python int.

        On `Expr` itself this raises NotImplementedError("Must implement evaluate in
        subclasses"). ``context`` must be an `EvalContext` (or None, which only `Constant`
        evaluates with).
        """
    def __reduce__(self) -> tuple[Any, ...]:
        """Pickle recipe: the class's ``__pyx_unpickle_`` function, ``(type(self), checksum,
        state)`` or ``(type(self), checksum, None)`` followed by the state."""
    def __setstate__(self, __pyx_state: tuple[Any, ...]) -> None:
        """Restore the fields from a state tuple: the fields in the alphabetical order of their
        names, then a Python subclass instance's ``__dict__``, if any."""

@disjoint_base
class TaintOperand(Expr):
    """Bits ``bit_start`` to ``bit_end`` (inclusive) of a register, shifted down to bit 0.

    Taint mode (``is_taint=True``) reads the register's mask from ``input_taint``, value mode
    reads its value from ``input_values``; an absent register reads as 0. Displays as
    ``T_name[end:start]`` or ``V_name[end:start]`` (``T_name[k]`` for one bit). Also the
    target of a `TaintAssignment` that writes a register slice.
    """

    name: str | None
    """The register's key in the context's dictionaries (exactly a ``str``, or None)."""
    bit_start: int
    """Lowest bit of the slice, inclusive (signed 32-bit)."""
    bit_end: int
    """Highest bit of the slice, inclusive (signed 32-bit). ``bit_end < bit_start - 1`` is
    accepted here and raises ValueError("negative shift count") on evaluation."""
    is_taint: bool
    """True: taint mode (``input_taint``); False: value mode (``input_values``)."""

    def __init__(
        self, name: str | None, bit_start: int, bit_end: int, is_taint: bool = True
    ) -> None: ...
    def evaluate(self, context: EvalContext) -> int:
        """``(entry >> bit_start) & ((1 << width) - 1)`` of the register's entry (0 when
        absent); width is ``bit_end - bit_start + 1``."""
    def __reduce__(self) -> tuple[Any, ...]:
        """Pickle recipe: the class's ``__pyx_unpickle_`` function, ``(type(self), checksum,
        state)`` or ``(type(self), checksum, None)`` followed by the state."""
    def __setstate__(self, __pyx_state: tuple[Any, ...]) -> None:
        """Restore the fields from a state tuple: the fields in the alphabetical order of their
        names, then a Python subclass instance's ``__dict__``, if any."""

@disjoint_base
class MemoryOperand(Expr):
    """The whole entry of one memory cell, keyed ``MEM_<hex(address)>_<size>``.

    ``address_expr`` is evaluated with the same context to get the address (usually a
    value-mode operand); the entry is not cut to ``size`` bytes. Only the exact address and
    size match: ``MEM_0x1000_8`` is not ``MEM_0x1000_4`` nor ``MEM_0x1004_4``. Displays as
    ``T_MEM[<address_expr>, size=<size>]``. Also the target of a `TaintAssignment` that
    writes memory (all ``size * 8`` bits).
    """

    address_expr: Expr | None
    """Expression whose value is the cell's address."""
    size: int
    """Access size in bytes, part of the key (signed 32-bit)."""
    is_taint: bool
    """True: taint mode (``input_taint``); False: value mode (``input_values``)."""

    def __init__(self, address_expr: Expr | None, size: int, is_taint: bool = True) -> None: ...
    def evaluate(self, context: EvalContext) -> int:
        """The entry under ``MEM_<hex(address)>_<size>``, unchanged, or 0 when absent."""
    def __reduce__(self) -> tuple[Any, ...]:
        """Pickle recipe: the class's ``__pyx_unpickle_`` function, ``(type(self), checksum,
        state)`` or ``(type(self), checksum, None)`` followed by the state."""
    def __setstate__(self, __pyx_state: tuple[Any, ...]) -> None:
        """Restore the fields from a state tuple: the fields in the alphabetical order of their
        names, then a Python subclass instance's ``__dict__``, if any."""

@disjoint_base
class Constant(Expr):
    """A fixed value; evaluates to ``value`` whatever the context. Displays as ``hex(value)``.

    ``size`` is carried along for the caller and never masks the value.
    """

    value: int
    """The constant (stored as given, without a check; the display needs an int)."""
    size: int
    """Size carried with the constant (signed 32-bit); not read by the module."""

    def __init__(self, value: int, size: int) -> None: ...
    def evaluate(self, context: EvalContext | None) -> int:
        """``value`` itself; the context is not read."""
    def __reduce__(self) -> tuple[Any, ...]:
        """Pickle recipe: the class's ``__pyx_unpickle_`` function, ``(type(self), checksum,
        state)`` or ``(type(self), checksum, None)`` followed by the state."""
    def __setstate__(self, __pyx_state: tuple[Any, ...]) -> None:
        """Restore the fields from a state tuple: the fields in the alphabetical order of their
        names, then a Python subclass instance's ``__dict__``, if any."""

@disjoint_base
class UnaryExpr(Expr):
    """``Op.NOT`` of one child: ``~v``, not cut to a width (``~0 == -1``).

    Displays as ``NOT(<expr>)``. Any other ``op`` constructs but raises
    NotImplementedError("Unsupported unary op ...") on evaluation.
    """

    op: Op
    """The operator (stored as given; evaluation compares it with ``Op.NOT`` by equality)."""
    expr: Expr | None
    """The operand."""

    def __init__(self, op: Op, expr: Expr | None) -> None: ...
    def evaluate(self, context: EvalContext) -> int: ...
    def __reduce__(self) -> tuple[Any, ...]:
        """Pickle recipe: the class's ``__pyx_unpickle_`` function, ``(type(self), checksum,
        state)`` or ``(type(self), checksum, None)`` followed by the state."""
    def __setstate__(self, __pyx_state: tuple[Any, ...]) -> None:
        """Restore the fields from a state tuple: the fields in the alphabetical order of their
        names, then a Python subclass instance's ``__dict__``, if any."""

@disjoint_base
class BinaryExpr(Expr):
    """``Op.AND``, ``Op.OR``, ``Op.XOR`` or ``Op.LEFT`` (``lhs << rhs``) of two children.

    Both children are evaluated, ``lhs`` first, then the operator is applied; results are not
    cut to a width. Displays as ``(<lhs> AND <rhs>)``. Any other ``op`` raises
    NotImplementedError("Unsupported binary op ...") on evaluation.
    """

    op: Op
    """The operator (stored as given; evaluation compares it with the members by equality)."""
    lhs: Expr | None
    """Left operand."""
    rhs: Expr | None
    """Right operand (the shift count for ``Op.LEFT``)."""

    def __init__(self, op: Op, lhs: Expr | None, rhs: Expr | None) -> None: ...
    def evaluate(self, context: EvalContext) -> int: ...
    def __reduce__(self) -> tuple[Any, ...]:
        """Pickle recipe: the class's ``__pyx_unpickle_`` function, ``(type(self), checksum,
        state)`` or ``(type(self), checksum, None)`` followed by the state."""
    def __setstate__(self, __pyx_state: tuple[Any, ...]) -> None:
        """Restore the fields from a state tuple: the fields in the alphabetical order of their
        names, then a Python subclass instance's ``__dict__``, if any."""

@disjoint_base
class AvalancheExpr(Expr):
    """All or nothing: ``(1 << size_bits) - 1`` when ``expr`` is non-zero, else 0.

    One tainted bit anywhere in the child taints all ``size_bits`` bits of the result.
    Displays as ``AVALANCHE(<expr>)`` (the width is not shown).
    """

    expr: Expr | None
    """The sub-expression tested for non-zero."""
    size_bits: int
    """Width of the result mask in bits (signed 32-bit)."""

    def __init__(self, expr: Expr | None, size_bits: int) -> None: ...
    def evaluate(self, context: EvalContext) -> int: ...
    def __reduce__(self) -> tuple[Any, ...]:
        """Pickle recipe: the class's ``__pyx_unpickle_`` function, ``(type(self), checksum,
        state)`` or ``(type(self), checksum, None)`` followed by the state."""
    def __setstate__(self, __pyx_state: tuple[Any, ...]) -> None:
        """Restore the fields from a state tuple: the fields in the alphabetical order of their
        names, then a Python subclass instance's ``__dict__``, if any."""

@disjoint_base
class InstructionCellExpr(Expr):
    """A value obtained by running ``instruction`` concretely in the context's simulator.

    Evaluation evaluates every input expression, turns the results into a machine state with
    `_build_machine_state` (names starting with ``MEM_`` become memory), and returns
    ``context.simulator.evaluate_concrete(cell, state)`` unchanged. Displays as
    ``SimulateCell(instr=0x<instruction>, out=<out_reg>[<end>:<start>], <name>=<expr>, ...)``.
    """

    architecture: Architecture | None
    """Architecture descriptor, for the simulator (any object is stored)."""
    instruction: str | None
    """The instruction as hexadecimal text, without ``0x``."""
    out_reg: str | None
    """Name of the output register the cell stands for."""
    out_bit_start: int
    """Lowest bit of the output range, inclusive (signed 32-bit)."""
    out_bit_end: int
    """Highest bit of the output range, inclusive (signed 32-bit)."""
    inputs: dict[str, Expr] | None
    """Input name (register name or ``MEM_<hex address>`` / ``MEM_<register>``) to the
    expression that gives its concrete value; checked on evaluation, not when stored."""

    def __init__(
        self,
        architecture: Architecture | None,
        instruction: str | None,
        out_reg: str | None,
        out_bit_start: int,
        out_bit_end: int,
        inputs: dict[str, Expr] | None,
    ) -> None: ...
    def evaluate(self, context: EvalContext) -> int:
        """Raises AssertionError("Simulator instance required") when the context has no
        simulator (unless Python runs with -O)."""
    def __reduce__(self) -> tuple[Any, ...]:
        """Pickle recipe: the class's ``__pyx_unpickle_`` function, ``(type(self), checksum,
        state)`` or ``(type(self), checksum, None)`` followed by the state."""
    def __setstate__(self, __pyx_state: tuple[Any, ...]) -> None:
        """Restore the fields from a state tuple: the fields in the alphabetical order of their
        names, then a Python subclass instance's ``__dict__``, if any."""

@disjoint_base
class TaintAssignment:
    """The taint rule for one location an instruction writes.

    The right-hand side is, in this order: ``expression`` when it is not None; else
    ``expression_str`` when it is non-empty (kept for display only; evaluating it raises
    NotImplementedError); else the bitwise or of the ``dependencies``. Displays as
    ``<target> = <right-hand side>``, dependencies joined with `` | ``.
    """

    target: TaintOperand | MemoryOperand | None
    """The written location: a register slice or a memory cell (any object is stored)."""
    dependencies: list[Expr] | None
    """Nodes or-ed together when there is neither expression nor text (exactly a ``list``)."""
    expression: Expr | None
    """Expression tree that computes the target's new taint."""
    expression_str: str | None
    """Textual form of the rule; shown by the display, refused by evaluation."""

    def __init__(
        self,
        target: TaintOperand | MemoryOperand | None,
        dependencies: list[Expr] | None,
        expression: Expr | None = None,
        expression_str: str | None = "",
    ) -> None: ...
    def __reduce__(self) -> tuple[Any, ...]:
        """Pickle recipe: the class's ``__pyx_unpickle_`` function, ``(type(self), checksum,
        state)`` or ``(type(self), checksum, None)`` followed by the state."""
    def __setstate__(self, __pyx_state: tuple[Any, ...]) -> None:
        """Restore the fields from a state tuple: the fields in the alphabetical order of their
        names, then a Python subclass instance's ``__dict__``, if any."""

@disjoint_base
class LogicCircuit:
    """All taint assignments of one instruction.

    ``evaluate`` returns the output taint state: a new dict that starts as a copy of
    ``input_taint``, in which each assignment, in order, replaces the bits of its target
    slice (other bits keep their value). Every assignment reads the input taint, not what an
    earlier one wrote. Displays as the assignments' texts, one per line.
    """

    assignments: list[TaintAssignment] | None
    """The assignments in evaluation order (exactly a ``list``)."""
    architecture: Architecture | None
    """Stored for the caller only (any object)."""
    instruction: str | None
    """Stored for the caller only: the instruction the circuit describes."""
    state_format: list[str] | None
    """Stored for the caller only (exactly a ``list``)."""

    def __init__(
        self,
        assignments: list[TaintAssignment] | None,
        architecture: Architecture | None,
        instruction: str | None,
        state_format: list[str] | None,
    ) -> None: ...
    def evaluate(self, context: EvalContext) -> dict[str, int]:
        """The output taint state: register names and memory keys to taint masks."""
    def __reduce__(self) -> tuple[Any, ...]:
        """Pickle recipe: the class's ``__pyx_unpickle_`` function, ``(type(self), checksum,
        state)`` or ``(type(self), checksum, None)`` followed by the state."""
    def __setstate__(self, __pyx_state: tuple[Any, ...]) -> None:
        """Restore the fields from a state tuple: the fields in the alphabetical order of their
        names, then a Python subclass instance's ``__dict__``, if any."""

def _build_machine_state(
    input_dict: dict[str, int] | None, context: EvalContext | None
) -> MachineState:
    """The simulator's machine state for named concrete inputs.

    Names starting with ``MEM_`` go to memory: ``MEM_0x<hex>`` at that address (parsed as
    ``int(text, 16)``), ``MEM_<register>`` at the address held by that register in
    ``context.input_values`` (0 when absent); every other name is a register. Returns
    ``MachineState(regs=regs, mem=mem)``, looked up in this module at each call.
    """

# Reconstruction functions named by the pickles of the eleven classes: C.__reduce__() returns
# (function, (type, checksum, state)) or (function, (type, checksum, None), state). The pickle
# machinery calls them positionally; the run-time functions also accept the three names as
# keywords, which a stub cannot spell (a parameter whose name starts with two underscores is
# positional-only to a type checker).

def __pyx_unpickle_EvalContext(
    __pyx_type: type[EvalContext], __pyx_checksum: int, __pyx_state: tuple[Any, ...] | None
) -> EvalContext: ...
def __pyx_unpickle_Expr(
    __pyx_type: type[Expr], __pyx_checksum: int, __pyx_state: tuple[Any, ...] | None
) -> Expr: ...
def __pyx_unpickle_AvalancheExpr(
    __pyx_type: type[AvalancheExpr], __pyx_checksum: int, __pyx_state: tuple[Any, ...] | None
) -> AvalancheExpr: ...
def __pyx_unpickle_TaintOperand(
    __pyx_type: type[TaintOperand], __pyx_checksum: int, __pyx_state: tuple[Any, ...] | None
) -> TaintOperand: ...
def __pyx_unpickle_MemoryOperand(
    __pyx_type: type[MemoryOperand], __pyx_checksum: int, __pyx_state: tuple[Any, ...] | None
) -> MemoryOperand: ...
def __pyx_unpickle_Constant(
    __pyx_type: type[Constant], __pyx_checksum: int, __pyx_state: tuple[Any, ...] | None
) -> Constant: ...
def __pyx_unpickle_UnaryExpr(
    __pyx_type: type[UnaryExpr], __pyx_checksum: int, __pyx_state: tuple[Any, ...] | None
) -> UnaryExpr: ...
def __pyx_unpickle_BinaryExpr(
    __pyx_type: type[BinaryExpr], __pyx_checksum: int, __pyx_state: tuple[Any, ...] | None
) -> BinaryExpr: ...
def __pyx_unpickle_TaintAssignment(
    __pyx_type: type[TaintAssignment], __pyx_checksum: int, __pyx_state: tuple[Any, ...] | None
) -> TaintAssignment: ...
def __pyx_unpickle_LogicCircuit(
    __pyx_type: type[LogicCircuit], __pyx_checksum: int, __pyx_state: tuple[Any, ...] | None
) -> LogicCircuit: ...
def __pyx_unpickle_InstructionCellExpr(
    __pyx_type: type[InstructionCellExpr], __pyx_checksum: int, __pyx_state: tuple[Any, ...] | None
) -> InstructionCellExpr: ...
