"""Demonstration of kestrelane's native expression module.

Builds an evaluation context for an `add rax, rbx` instruction, turns its flat input values into
a simulator machine state, runs the instruction concretely through the stand-in simulator, and
shows the module's classes and its operator enumeration.
"""

import kestrelane.instrumentation.ast as ast
from kestrelane.simulator import x86_64_examples

CLASSES = [
    "EvalContext", "Expr", "AvalancheExpr", "TaintOperand", "MemoryOperand", "Constant",
    "UnaryExpr", "BinaryExpr", "TaintAssignment", "LogicCircuit", "InstructionCellExpr",
]


def main() -> None:
    simulator = x86_64_examples()
    # Taint masks and concrete values of the inputs: registers by name, memory cells by key.
    input_taint = {"rax": 0xFF, "rbx": 0x0, "MEM_0x1000_8": 0xFFFF}
    input_values = {"rax": 0x1234, "rbx": 0x10, "rsp": 0x7FF0}
    context = ast.EvalContext(input_taint, input_values, simulator)

    # What an instruction cell would hand to the simulator: register inputs, a memory input at
    # a literal address and one addressed through the concrete value of rsp.
    state = ast._build_machine_state(
        {"rax": 0x1234, "rbx": 0x10, "MEM_0x1000": 0xAB, "MEM_rsp": 0xCD}, context
    )
    print("machine state:", state)

    cell = ast.InstructionCellExpr(None, "4801d8", "rax", 0, 63, {})
    print(f"add rax, rbx -> rax = {simulator.evaluate_concrete(cell, state):#x}")

    target = ast.TaintOperand("rax", 0, 63)
    print(f"target slice: {target.name}[{target.bit_end}:{target.bit_start}] taint={target.is_taint}")

    print("operators:", ", ".join(f"{op.name}={op.value!r}" for op in ast.Op))
    for name in CLASSES:
        cls = getattr(ast, name)
        base = cls.__base__.__name__
        print(f"  {cls.__module__}.{cls.__qualname__} (base {base})")


if __name__ == "__main__":
    main()
