"""What a type checker reads from the stubs, checked by `make typecheck` with `mypy --strict`
(not run by pytest): the types users get back, and the mistakes the stubs let a checker
report. An ignore comment that stops being needed is itself an error under --strict."""

import pickle
from typing import assert_type

from kestrelane.instrumentation.ast import (
    AvalancheExpr,
    BinaryExpr,
    Constant,
    EvalContext,
    Expr,
    InstructionCellExpr,
    LogicCircuit,
    MachineState,
    MemoryOperand,
    Op,
    TaintAssignment,
    TaintOperand,
    UnaryExpr,
    __pyx_unpickle_Constant,
    _build_machine_state,
)
from kestrelane.instrumentation.compiled import CompiledCircuit, compile_circuit, run
from kestrelane.simulator import CellSimulator, x86_64_examples
from kestrelane.types import X86_64


class Doubled(TaintOperand):
    def evaluate(self, context: EvalContext) -> int:
        return 2 * super().evaluate(context)


class OwnSimulator:
    def evaluate_concrete(self, cell: InstructionCellExpr, state: MachineState) -> int:
        return 0


def typical_use() -> None:
    context = EvalContext({"rax": 0xFF}, {"rbx": 0x1000}, x86_64_examples())
    assert_type(context.input_taint, dict[str, int] | None)
    rax = TaintOperand("rax", 0, 7)
    assert_type(rax.evaluate(context), int)
    load = MemoryOperand(TaintOperand("rbx", 0, 63, is_taint=False), 8)
    rule = BinaryExpr(Op.OR, AvalancheExpr(load, 64), UnaryExpr(Op.NOT, Doubled("rax", 0, 7)))
    cell = InstructionCellExpr(X86_64, "4801d8", "rax", 0, 63, {"rax": Constant(1, 64)})
    circuit = LogicCircuit(
        [TaintAssignment(rax, [], rule), TaintAssignment(load, [rax, cell])], X86_64, "90", []
    )
    assert_type(circuit.evaluate(context), dict[str, int])
    assert_type(_build_machine_state({"rax": 1}, context), MachineState)
    assert_type(Op("XOR"), Op)
    assert_type(Op.AND.value, str)
    assert_type(__pyx_unpickle_Constant(Constant, 0x38FF960, (8, 5)), Constant)
    restored: LogicCircuit = pickle.loads(pickle.dumps(circuit))
    assert_type(restored.evaluate(context), dict[str, int])
    EvalContext({}, {}, OwnSimulator())
    EvalContext({}, {}, CellSimulator())
    Expr(1, x=2)


def mistakes_a_checker_reports() -> None:
    rax = TaintOperand("rax", 0, 7)
    BinaryExpr("AND", rax, rax)  # type: ignore[arg-type]  # evaluates, but cannot display
    TaintOperand("rax", "0", 7)  # type: ignore[arg-type]
    MemoryOperand(0x1000, 8)  # type: ignore[arg-type]  # the address is an expression
    EvalContext({}, {}, object())  # type: ignore[arg-type]  # no evaluate_concrete
    TaintAssignment(rax, (rax,))  # type: ignore[arg-type]  # exactly a list
    rax.evaluate()  # type: ignore[call-arg]


def compiled_circuits(circuit: LogicCircuit, context: EvalContext) -> None:
    compiled = compile_circuit(circuit)
    assert_type(compiled, CompiledCircuit)
    assert_type(compiled.evaluate(context), dict[str, int])
    assert_type(compiled.reads, frozenset[str])
    assert_type(compiled.dynamic, bool)
    state = {"rax": 1}
    assert_type(compiled.apply(state, {"rbx": 2}, x86_64_examples()), None)
    assert_type(run([(compiled, None), (compiled, {"rbx": 2})], state), int)
    compile_circuit(TaintOperand("rax", 0, 7))  # type: ignore[arg-type]  # circuits only
    run([(circuit, None)], state)  # type: ignore[list-item]  # compile it first
