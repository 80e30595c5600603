"""Demonstration of kestrelane's native expression module.

Sets up the taint and concrete values of a few x86-64 registers and memory cells, builds the
expression trees a taint tracker would use for some instructions (register slices, a memory load,
bitwise operators, an avalanche rule) and instruction cells that run the instructions concretely
in the stand-in simulator, then evaluates each tree and shows its display text and value.
It then models whole instructions as logic circuits, one taint assignment per written slice,
and shows each circuit and the output taint state it computes from the input taint. Finally it
compiles the circuits and runs a short trace of them over one taint state in place, checked against
the loop of evaluate calls, then pickles the circuits with their context and applies them again,
compiled where they run, in worker processes, checking that the workers compute the same output
states (the exit status is 1 if they do not).
"""

import pickle
import sys
from concurrent.futures import ProcessPoolExecutor
from multiprocessing import get_context
import kestrelane.instrumentation.ast as ast
from kestrelane.instrumentation.compiled import compile_circuit, run
from kestrelane.simulator import x86_64_examples
from kestrelane.types import X86_64

Op = ast.Op
T = ast.TaintOperand


def V(name: str, start: int = 0, end: int = 63) -> ast.TaintOperand:
    """Value-mode slice: reads the register's concrete value instead of its taint."""
    return ast.TaintOperand(name, start, end, False)


def main() -> int:
    simulator = x86_64_examples()
    # Taint masks of the inputs (bit i set: bit i of the location is tainted), registers by name
    # and memory cells by "MEM_<address>_<size>"; and their concrete values.
    input_taint = {"rax": 0x0000_00FF, "rbx": 0xFF00_0000_0000_0000, "rcx": 0x0,
                   "MEM_0x601000_8": 0xFFFF}
    input_values = {"rax": 0x1234, "rbx": 0x601000, "rcx": 4, "rsp": 0x7FFF_F000}
    context = ast.EvalContext(input_taint, input_values, simulator)
    print("input taint: ", {k: hex(v) for k, v in input_taint.items()})
    print("input values:", {k: hex(v) for k, v in input_values.items()})

    trees = [
        ("low byte of rax", T("rax", 0, 7)),
        ("byte 7 of rbx", T("rbx", 56, 63)),
        ("and rax, rbx (per bit)", ast.BinaryExpr(Op.AND, T("rax", 0, 63), T("rbx", 0, 63))),
        ("or rax, rbx (per bit)", ast.BinaryExpr(Op.OR, T("rax", 0, 63), T("rbx", 0, 63))),
        ("not rax (no width: negative)", ast.UnaryExpr(Op.NOT, T("rax", 0, 63))),
        ("shl rax, 4: taint moves up",
         ast.BinaryExpr(Op.LEFT, T("rax", 0, 63), ast.Constant(4, 8))),
        ("add rax, rbx carry rule",
         ast.AvalancheExpr(ast.BinaryExpr(Op.OR, T("rax", 0, 63), T("rbx", 0, 63)), 64)),
        ("taint of the load [rbx]", ast.MemoryOperand(V("rbx"), 8)),
        ("load [rsp] (untainted)", ast.MemoryOperand(V("rsp"), 8)),
    ]
    print()
    for label, tree in trees:
        print(f"{label:28} {str(tree):44} = {tree.evaluate(context):#x}")

    # Instruction cells: the value comes from running the instruction on the concrete inputs.
    cells = [
        ("add rax, rbx", ast.InstructionCellExpr(
            None, "4801d8", "rax", 0, 63, {"rax": V("rax"), "rbx": V("rbx")})),
        ("shl rax, cl (low byte)", ast.InstructionCellExpr(
            None, "48d3e0", "rax", 0, 7, {"rax": V("rax"), "rcx": V("rcx")})),
        ("mov rax, [rbx]", ast.InstructionCellExpr(
            None, "488b03", "rax", 0, 63,
            {"rbx": V("rbx"), "MEM_rbx": ast.Constant(0xC0FFEE, 64)})),
    ]
    print()
    for label, cell in cells:
        print(f"{label:24} {cell}")
        print(f"{'':24} = {cell.evaluate(context):#x}")

    # A cell is an expression like any other: here the sum's low byte, xor-ed with a constant.
    combined = ast.BinaryExpr(Op.XOR, ast.BinaryExpr(Op.AND, cells[0][1], ast.Constant(0xFF, 64)),
                              ast.Constant(0x0F, 8))
    print()
    print(f"{str(combined)}\n  = {combined.evaluate(context):#x}")

    # Logic circuits: the output taint state of whole instructions.
    print()
    models = circuits(context)
    outputs: dict[str, dict[str, int]] = {}
    for instruction, circuit in models.items():
        output = outputs[instruction] = circuit.evaluate(context)
        print(f"{instruction}:")
        print("    " + str(circuit).replace("\n", "\n    "))
        print("    output taint:", {k: hex(v) for k, v in output.items()})

    # A trace: the circuits compiled once, then applied one after the other to one taint state,
    # each step reading what the steps before wrote.
    print()
    compiled = {name: compile_circuit(circuit) for name, circuit in models.items()}
    trace = [(compiled[name], context.input_values) for name in models] * 3
    state = dict(context.input_taint or {})
    steps = run(trace, state, context.simulator)
    looped = dict(context.input_taint or {})
    for _ in range(3):
        for circuit in models.values():
            looped = circuit.evaluate(ast.EvalContext(looped, context.input_values,
                                                      context.simulator))
    print(f"ran a trace of {steps} steps over one taint state in place:")
    print("    state:", {k: hex(v) for k, v in state.items()})
    if list(state.items()) != list(looped.items()):
        print(f"    the loop of evaluate calls gave {looped}", file=sys.stderr)
        return 1
    print("    equal to the loop of evaluate calls")

    # The same circuits, pickled with their context, applied by worker processes.
    print()
    return 0 if evaluated_in_workers(models, context, outputs) else 1


def evaluate_pickled(payload: bytes) -> dict[str, int]:
    """Worker side: load one pickled (circuit, context) pair, compile the circuit and apply it to
    a copy of the context's input taint."""
    circuit: ast.LogicCircuit
    context: ast.EvalContext
    circuit, context = pickle.loads(payload)
    state = dict(context.input_taint or {})
    compile_circuit(circuit).apply(state, context.input_values, context.simulator)
    return state


def evaluated_in_workers(models: dict[str, ast.LogicCircuit], context: ast.EvalContext,
                         expected: dict[str, dict[str, int]]) -> bool:
    """Evaluate every circuit in a pool of worker processes that start afresh (they import the
    module themselves, as on another machine) and compare with the in-process output states,
    key order included. Prints the outcome and returns whether everything matched."""
    payloads = {name: pickle.dumps((circuit, context)) for name, circuit in models.items()}
    size = sum(map(len, payloads.values()))
    with ProcessPoolExecutor(max_workers=2, mp_context=get_context("spawn")) as pool:
        results = dict(zip(payloads, pool.map(evaluate_pickled, payloads.values())))
    differing = [name for name in models
                 if list(results[name].items()) != list(expected[name].items())]
    print(f"pickled {len(payloads)} circuits with their context ({size} bytes) "
          "and applied them, compiled, in 2 worker processes:")
    if differing:
        for name in differing:
            print(f"    {name}: worker gave {results[name]}, expected {expected[name]}",
                  file=sys.stderr)
        print(f"    {len(differing)} of {len(models)} output states differ", file=sys.stderr)
        return False
    print("    every output state equals the in-process one")
    return True


def byte(reg: str, k: int, taint: bool = True) -> ast.TaintOperand:
    return ast.TaintOperand(reg, 8 * k, 8 * k + 7, taint)


def circuits(context: ast.EvalContext) -> dict[str, ast.LogicCircuit]:
    """Circuits of a few x86-64 instructions, one assignment per written slice."""
    A = ast.TaintAssignment
    # add rax, rbx: byte k of the sum depends on byte k of both operands, and through the carry
    # on every lower byte: a taint below byte k taints all of byte k.
    add: list[ast.TaintAssignment] = []
    for k in range(8):
        direct = ast.BinaryExpr(Op.OR, byte("rax", k), byte("rbx", k))
        if k:
            lower = ast.BinaryExpr(Op.OR, T("rax", 0, 8 * k - 1), T("rbx", 0, 8 * k - 1))
            direct = ast.BinaryExpr(Op.OR, direct, ast.AvalancheExpr(lower, 8))
        add.append(A(byte("rax", k), [], direct))
    # and rax, rbx: a result bit is tainted when either input bit is: the or of the dependencies.
    and_ = [A(T("rax", 0, 63), [T("rax", 0, 63), T("rbx", 0, 63)])]
    # shl rax, 4: taint moves up with the bits; the top four bits fall out of the register.
    shl = [A(T("rax", 0, 63), [], ast.BinaryExpr(Op.LEFT, T("rax", 0, 63), ast.Constant(4, 8)))]
    # mov [rsp + 8], rax: the stored cell takes rax's taint; its address is the concrete rsp + 8.
    address = ast.BinaryExpr(Op.OR, V("rsp"), ast.Constant(8, 64))  # rsp is 16-aligned
    store = [A(ast.MemoryOperand(address, 8), [T("rax", 0, 63)])]
    arch, fmt = X86_64, ["rax", "rbx", "rcx", "rsp"]
    return {
        "add rax, rbx": ast.LogicCircuit(add, arch, "4801d8", fmt),
        "and rax, rbx": ast.LogicCircuit(and_, arch, "4821d8", fmt),
        "shl rax, 4": ast.LogicCircuit(shl, arch, "48c1e004", fmt),
        "mov [rsp + 8], rax": ast.LogicCircuit(store, arch, "48894424 08", fmt),
    }


if __name__ == "__main__":
    sys.exit(main())
