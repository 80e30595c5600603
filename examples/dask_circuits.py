"""Evaluate taint circuits over many input taint states on a local Dask cluster.

A taint analysis asks the same question of every instruction many times: given this input taint,
which output locations are tainted? This example builds the logic circuits of a few x86-64
instructions, draws a few hundred input taint states, and evaluates every circuit on every state
on a Dask `LocalCluster` of two worker processes (one thread each). The circuits reach the workers
pickled, once per worker; each worker compiles them where it runs (a compiled circuit does not
pickle) and applies them to copies of the states of its chunk. The results are checked against
`LogicCircuit.evaluate` done in this process, and a short summary is printed. The exit status is 1 if any
output state differs.

Needs the optional extra: pip install '.[distributed]'

    python examples/dask_circuits.py                # 400 states in 16 chunks
    python examples/dask_circuits.py --states 2000 --chunks 40
"""

from __future__ import annotations

import argparse
import logging
import os
import random
import sys
import time
from distributed import Client, LocalCluster

import kestrelane.instrumentation.ast as ast
from kestrelane.instrumentation.compiled import compile_circuit
from kestrelane.simulator import x86_64_examples
from kestrelane.types import X86_64

TaintState = dict[str, int]
# Output taint state of each circuit, by circuit name, for one input taint state.
Outputs = dict[str, TaintState]

MASK64 = (1 << 64) - 1
RSP = 0x7FFE_0000  # 16-byte aligned: rsp | 8 is rsp + 8
RBX = 0x60_1000
REGISTERS = ("rax", "rbx", "rcx", "rdx")
MEMORY = (f"MEM_{RBX:#x}_8", f"MEM_{RSP + 8:#x}_8")
# The concrete values are fixed; only the taint varies from state to state.
VALUES: dict[str, int] = {
    "rax": 0x1122_3344_5566_7788, "rbx": RBX, "rcx": 4, "rdx": 0x0123_4567_89AB_CDEF,
    "rsp": RSP, f"MEM_{RBX:#x}_8": 0xCAFE_BABE,
}


def t(reg: str, start: int = 0, end: int = 63) -> ast.TaintOperand:
    """Taint of bits start..end of a register."""
    return ast.TaintOperand(reg, start, end)


def v(reg: str, start: int = 0, end: int = 63) -> ast.TaintOperand:
    """Concrete value of bits start..end of a register."""
    return ast.TaintOperand(reg, start, end, False)


def bor(*terms: ast.Expr) -> ast.Expr:
    node = terms[0]
    for term in terms[1:]:
        node = ast.BinaryExpr(ast.Op.OR, node, term)
    return node


def band(lhs: ast.Expr, rhs: ast.Expr) -> ast.BinaryExpr:
    return ast.BinaryExpr(ast.Op.AND, lhs, rhs)


def build_circuits() -> dict[str, ast.LogicCircuit]:
    """Logic circuits of a few instructions, by name."""
    A, Op = ast.TaintAssignment, ast.Op
    fmt = ["rax", "rbx", "rcx", "rdx", "rsp", "mem"]

    def circuit(instruction: str, assignments: list[ast.TaintAssignment]) -> ast.LogicCircuit:
        return ast.LogicCircuit(assignments, X86_64, instruction, fmt)

    # add rax, rbx: byte k of the sum depends on byte k of both operands and, through the
    # carry, on every lower bit of either.
    add = []
    for k in range(8):
        rule = bor(t("rax", 8 * k, 8 * k + 7), t("rbx", 8 * k, 8 * k + 7))
        if k:
            rule = bor(rule, ast.AvalancheExpr(bor(t("rax", 0, 8 * k - 1),
                                                   t("rbx", 0, 8 * k - 1)), 8))
        add.append(A(t("rax", 8 * k, 8 * k + 7), [], rule))
    # and rax, rbx: a tainted bit survives unless the other operand's bit is a known 0.
    and_rule = bor(band(t("rax"), v("rbx")), band(t("rbx"), v("rax")), band(t("rax"), t("rbx")))
    # shl rax, cl: the taint moves up with the bits; a tainted count taints everything.
    shl_rule = bor(ast.BinaryExpr(Op.LEFT, t("rax"), v("rcx", 0, 5)),
                   ast.AvalancheExpr(t("rcx", 0, 5), 64))
    # add rax, rbx run concretely: bits whose value changes when the tainted input bits flip.
    plain = ast.InstructionCellExpr(X86_64, "4801d8", "rax", 0, 63,
                                    {"rax": v("rax"), "rbx": v("rbx")})
    flipped = ast.InstructionCellExpr(X86_64, "4801d8", "rax", 0, 63, {
        "rax": ast.BinaryExpr(Op.XOR, v("rax"), t("rax")),
        "rbx": ast.BinaryExpr(Op.XOR, v("rbx"), t("rbx")),
    })
    store = ast.MemoryOperand(bor(v("rsp"), ast.Constant(8, 64)), 8)
    return {
        "add rax, rbx": circuit("4801d8", add),
        "and rax, rbx": circuit("4821d8", [A(t("rax"), [], and_rule)]),
        "xor rax, rbx": circuit("4831d8", [A(t("rax"), [t("rax"), t("rbx")])]),
        "mov rdx, rax": circuit("4889c2", [A(t("rdx"), [t("rax")])]),
        "shl rax, cl": circuit("48d3e0", [A(t("rax"), [], shl_rule)]),
        "mov rax, [rbx]": circuit("488b03", [A(t("rax"), [], ast.MemoryOperand(v("rbx"), 8))]),
        "mov [rsp + 8], rdx": circuit("48895424 08", [A(store, [t("rdx")])]),
        "add rax, rbx (cells)": circuit("4801d8", [
            A(t("rax"), [], bor(ast.BinaryExpr(Op.XOR, plain, flipped), t("rax"), t("rbx"))),
        ]),
    }


def taint_states(count: int, seed: int) -> list[TaintState]:
    """`count` input taint states: each register and memory cell untainted, fully tainted, one
    tainted byte or a random mask."""
    rng = random.Random(seed)

    def mask() -> int:
        kind = rng.randrange(4)
        if kind == 0:
            return 0
        if kind == 1:
            return MASK64
        if kind == 2:
            return 0xFF << (8 * rng.randrange(8))
        return rng.getrandbits(64)

    return [{name: mask() for name in (*REGISTERS, *MEMORY)} for _ in range(count)]


def evaluate_batch(circuits: dict[str, ast.LogicCircuit],
                   states: list[TaintState]) -> list[Outputs]:
    """Every circuit on every state, in the calling process."""
    simulator = x86_64_examples()
    results: list[Outputs] = []
    for taint in states:
        context = ast.EvalContext(taint, dict(VALUES), simulator)
        results.append({name: circuit.evaluate(context) for name, circuit in circuits.items()})
    return results


def apply_batch(circuits: dict[str, ast.LogicCircuit],
                states: list[TaintState]) -> list[Outputs]:
    """Every circuit on every state, compiled once: each output state is a copy of the input
    state with the compiled circuit applied to it in place."""
    simulator = x86_64_examples()
    compiled = {name: compile_circuit(circuit) for name, circuit in circuits.items()}
    results: list[Outputs] = []
    for taint in states:
        outputs: Outputs = {}
        for name, program in compiled.items():
            state = outputs[name] = dict(taint)
            program.apply(state, VALUES, simulator)
        results.append(outputs)
    return results


def evaluate_chunk(circuits: dict[str, ast.LogicCircuit],
                   states: list[TaintState]) -> tuple[int, list[Outputs]]:
    """Worker side: the results of one chunk, with the id of the process that computed them."""
    return os.getpid(), apply_batch(circuits, states)


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--states", type=int, default=400, help="input taint states (400)")
    parser.add_argument("--chunks", type=int, default=16, help="tasks to split them into (16)")
    parser.add_argument("--seed", type=int, default=2026, help="seed of the random states")
    args = parser.parse_args(argv)
    if args.states < 1 or args.chunks < 1:
        parser.error("--states and --chunks must be at least 1")

    circuits = build_circuits()
    states = taint_states(args.states, args.seed)
    expected = evaluate_batch(circuits, states)
    size = -(-len(states) // args.chunks)
    chunks = [states[i:i + size] for i in range(0, len(states), size)]

    start = time.perf_counter()
    # distributed's constructors carry no annotations.
    cluster = LocalCluster(  # type: ignore[no-untyped-call]
        n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None,
        silence_logs=logging.ERROR,
    )
    with cluster, Client(cluster) as client:  # type: ignore[no-untyped-call]
        # One pickled copy of the circuits per worker, shared by all of that worker's tasks.
        [remote] = client.scatter([circuits], broadcast=True)
        futures = [client.submit(evaluate_chunk, remote, chunk, pure=False) for chunk in chunks]
        done: list[tuple[int, list[Outputs]]] = client.gather(futures)
    elapsed = time.perf_counter() - start
    pids = {pid for pid, _ in done}
    results = [outputs for _, batch in done for outputs in batch]

    print(f"{len(circuits)} circuits x {len(states)} input taint states = "
          f"{len(circuits) * len(states)} output states, in {len(chunks)} tasks on a "
          f"LocalCluster of 2 worker processes ({len(pids)} used), {elapsed:.2f} s with start-up")
    if len(results) != len(expected):
        print(f"the cluster returned {len(results)} results for {len(expected)} states",
              file=sys.stderr)
        return 1
    differing = [(i, name) for i, (got, want) in enumerate(zip(results, expected))
                 for name in circuits if list(got[name].items()) != list(want[name].items())]
    if differing:
        for i, name in differing[:10]:
            print(f"state {i}, {name}: cluster {results[i][name]}, in-process {expected[i][name]}",
                  file=sys.stderr)
        print(f"{len(differing)} output states differ from the in-process evaluation",
              file=sys.stderr)
        return 1
    print("all equal the in-process evaluation")
    for name in circuits:
        changed = sum(out[name] != taint for out, taint in zip(results, states, strict=True))
        print(f"    {name:22} changes the taint state in {changed:4} of {len(states)} states")
    return 0


if __name__ == "__main__":
    sys.exit(main())
