"""Instruction counts per call of the native module, measured with callgrind.

Timing on a shared machine is noisy; the number of instructions a call executes is not. Each case
runs twice under callgrind, for n and for 2n iterations, and the difference divided by n is the
count per iteration: start-up, imports and building the objects cancel out. PYTHONHASHSEED=0
makes string hashes, and with them dictionary probing, the same in every run.

    .venv/bin/python benchmarks/counts.py             # every case, through valgrind
    .venv/bin/python benchmarks/counts.py leaf chain  # some cases

Cases:
    leaf     TaintOperand('r1', 0, 31).evaluate(ctx), called from a Python loop
    chain    evaluate of a BinaryExpr(Op.OR, ., leaf) chain 20 deep over two such leaves
    dag      evaluate of a doubling DAG, 30 levels of BinaryExpr(Op.OR, n, n) over an OR of two
             leaves: 2**30 paths, each level evaluated once
    circuit  one pass of LogicCircuit.evaluate over the benchmark workload's circuits
    tree     one pass of evaluate over the workload's trees
    str      one pass of str() over the workload's circuits
    compiled one pass of CompiledCircuit.evaluate over the workload's circuits, compiled
    circuit_nocells, compiled_nocells
             the same two passes without the circuit whose cells call the (Python) simulator: that
             call costs the same in both and is most of either pass
    apply10  CompiledCircuit.apply of the workload's "add rax, rbx" on a state of 10 entries
    apply100k the same on a state of 100,000 entries
    run      one step of run() over a trace of the workload's circuits (but the cells), small state
    loop     one step of the Python loop over the same trace, state = c.evaluate(EvalContext(...))
    trace    one step of building that trace alone (the circuits' pairs repeated): the part of run
             and loop that is neither
    pickle   one pickle round trip of the workload (circuits, trees and context)
"""

from __future__ import annotations

import argparse
import os
import re
import shutil
import subprocess
import sys
from collections.abc import Callable
from pathlib import Path
from typing import Any

HERE = Path(__file__).resolve().parent
CASES = ("leaf", "chain", "dag", "circuit", "tree", "str", "compiled", "circuit_nocells",
         "compiled_nocells", "apply10", "apply100k", "run", "loop", "trace", "pickle")
DESCRIPTIONS = {
    "leaf": "TaintOperand leaf .evaluate",
    "chain": "OR chain 20 deep .evaluate",
    "dag": "doubling DAG 30 levels .evaluate",
    "circuit": "LogicCircuit.evaluate /pass",
    "tree": "tree evaluate /pass",
    "str": "str(circuit) /pass",
    "compiled": "CompiledCircuit.evaluate /pass",
    "circuit_nocells": "circuit /pass, no cells",
    "compiled_nocells": "compiled /pass, no cells",
    "apply10": "apply, 10-entry state",
    "apply100k": "apply, 100,000-entry state",
    "run": "run() /step",
    "loop": "evaluate loop /step",
    "trace": "building the trace /step",
    "pickle": "pickle round trip /pass",
}
# Iterations of the shorter run; the longer one makes twice as many.
ITERATIONS = {"leaf": 20000, "chain": 3000, "dag": 3000, "circuit": 300, "tree": 500, "str": 150,
              "compiled": 300, "circuit_nocells": 300, "compiled_nocells": 300, "apply10": 5000,
              "apply100k": 5000, "run": 20000, "loop": 20000, "trace": 20000, "pickle": 100}


def trace_steps(n: int, compiled: bool = True) -> tuple[list[tuple[Any, Any]], Any]:
    """A trace of `n` steps cycling through the workload's compiled circuits (the cells left
    out: their cost is the simulator's), each step with the workload's input values, and the
    workload's input taint as the starting state; the circuits compiled, or as they are."""
    import kestrelane.instrumentation.ast as ks
    from kestrelane.instrumentation.compiled import compile_circuit

    sys.path.insert(0, str(HERE))
    import workload

    built = workload.build(ks)
    circuits, _, context = built
    chosen = [compile_circuit(c) if compiled else c
              for name, c in circuits.items() if "cells" not in name]
    values = dict(context.input_values or {})
    # The steps repeat, as the circuits and values do: one pair per circuit, the list made by
    # repetition, so that building the trace costs next to nothing beside the steps.
    pairs = [(circuit, values) for circuit in chosen]
    return (pairs * (n // len(pairs) + 1))[:n], context


def compiled_calls(cells: bool = True) -> list[tuple[Callable[[Any], object], Any]]:
    """The calls of the compiled case: evaluate of each compiled workload circuit (but the one
    with cells, unless `cells`)."""
    import kestrelane.instrumentation.ast as ks
    from kestrelane.instrumentation.compiled import compile_circuit

    sys.path.insert(0, str(HERE))
    import workload

    built = workload.build(ks)
    circuits, _, context = built
    return [(compile_circuit(c).evaluate, context) for name, c in circuits.items()
            if cells or "cells" not in name]


def apply_case(case: str) -> tuple[Any, dict[str, int], dict[str, int]]:
    """(compiled "add rax, rbx", the state, the values) of the apply cases."""
    import kestrelane.instrumentation.ast as ks
    from kestrelane.instrumentation.compiled import compile_circuit

    sys.path.insert(0, str(HERE))
    import workload

    built = workload.build(ks)
    circuits, _, context = built
    add = compile_circuit(circuits["add rax, rbx"])
    state = dict(context.input_taint or {})
    if case == "apply100k":
        state.update((f"MEM_{hex(0x10_0000 + 8 * i)}_8", i) for i in range(100_000 - len(state)))
    else:
        state = dict(list(state.items())[:10])
    return add, state, dict(context.input_values or {})


def pickle_calls() -> list[tuple[Callable[[Any], object], Any]]:
    """One pickle round trip of the whole workload: dumps, then loads of what it wrote."""
    import pickle

    import kestrelane.instrumentation.ast as ks

    sys.path.insert(0, str(HERE))
    import workload

    built = workload.build(ks)

    def round_trip(objects: object) -> object:
        return pickle.loads(pickle.dumps(objects, pickle.HIGHEST_PROTOCOL))

    return [(round_trip, built)]


def calls(case: str) -> list[tuple[Callable[[Any], object], Any]]:
    """The (function, argument) calls that make one iteration of `case`."""
    import kestrelane.instrumentation.ast as ks

    if case == "pickle":
        return pickle_calls()

    if case in ("leaf", "chain"):
        context = ks.EvalContext({"r1": 0x1234_5678_9ABC_DEF0, "r2": 0x0F0F_0F0F}, {}, None)
        node: Any = ks.TaintOperand("r1", 0, 31)
        if case == "chain":
            node = ks.BinaryExpr(ks.Op.OR, node, ks.TaintOperand("r2", 0, 31))
            for _ in range(19):
                node = ks.BinaryExpr(ks.Op.OR, node, ks.TaintOperand("r2", 0, 31))
        return [(node.evaluate, context)]
    if case == "dag":
        context = ks.EvalContext({"r1": 0x1234_5678_9ABC_DEF0, "r2": 0x0F0F_0F0F}, {}, None)
        node = ks.BinaryExpr(ks.Op.OR, ks.TaintOperand("r1", 0, 31), ks.TaintOperand("r2", 0, 31))
        for _ in range(29):
            node = ks.BinaryExpr(ks.Op.OR, node, node)
        return [(node.evaluate, context)]
    sys.path.insert(0, str(HERE))
    import workload

    built = workload.build(ks)  # assigned first, so that mypy infers the module's types
    circuits, trees, context = built
    if case == "circuit":
        return [(c.evaluate, context) for c in circuits.values()]
    if case == "circuit_nocells":
        return [(c.evaluate, context) for name, c in circuits.items() if "cells" not in name]
    if case == "tree":
        return [(t.evaluate, context) for t in trees.values()]
    return [(str, c) for c in circuits.values()]


def drive(case: str, iterations: int) -> None:
    """The measured program: `iterations` passes over the calls of `case`."""
    if case == "run":
        from kestrelane.instrumentation.compiled import run

        steps, context = trace_steps(iterations)
        state = dict(context.input_taint or {})
        run(steps[:100], state)  # warm-up
        run(steps, state)
        return
    if case == "loop":
        import kestrelane.instrumentation.ast as ks

        steps, context = trace_steps(iterations, compiled=False)
        state = dict(context.input_taint or {})
        for circuit, values in steps:
            state = circuit.evaluate(ks.EvalContext(state, values))
        return
    if case == "trace":
        steps, context = trace_steps(iterations)
        return
    if case in ("apply10", "apply100k"):
        add, state, values = apply_case(case)
        add.apply(state, values)
        for _ in range(iterations):
            add.apply(state, values)
        return
    work = (compiled_calls(case == "compiled") if case.startswith("compiled")
            else calls(case))
    for function, argument in work:  # the first call of each fills the caches alike in both runs
        function(argument)
    if len(work) == 1 and case != "pickle":
        # A single call is written as a caller writes it, `node.evaluate(context)`.
        node, context = getattr(work[0][0], "__self__"), work[0][1]
        for _ in range(iterations):
            node.evaluate(context)
        return
    for _ in range(iterations):
        for function, argument in work:
            function(argument)


def collected(case: str, iterations: int) -> int:
    """Instructions callgrind counts for a whole run of `drive(case, iterations)`."""
    env = {**os.environ, "PYTHONHASHSEED": "0"}
    command = ["valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null",
               sys.executable, __file__, "--drive", case, str(iterations)]
    done = subprocess.run(command, env=env, capture_output=True, text=True, check=False)
    found = re.search(r"Collected\s*:\s*(\d+)", done.stderr)
    if done.returncode != 0 or not found:
        raise SystemExit(f"callgrind run of {case!r} failed:\n{done.stderr[-2000:]}")
    return int(found.group(1))


def per_iteration(case: str) -> float:
    n = ITERATIONS[case]
    return (collected(case, 2 * n) - collected(case, n)) / n


def report(cases: list[str]) -> list[str]:
    """Rows of instructions per iteration, or an empty list without valgrind."""
    if shutil.which("valgrind") is None:
        return []
    return [f"{DESCRIPTIONS[case]:<32}{per_iteration(case):>14,.0f}" for case in cases]


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=(__doc__ or "").split("\n\n")[0])
    parser.add_argument("cases", nargs="*", metavar="CASE", help=f"any of {', '.join(CASES)}")
    parser.add_argument("--drive", nargs=2, metavar=("CASE", "N"), help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    if args.drive:
        drive(args.drive[0], int(args.drive[1]))
        return 0
    unknown = [case for case in args.cases if case not in CASES]
    if unknown:
        parser.error(f"unknown case {unknown[0]!r}")
    if shutil.which("valgrind") is None:
        print("valgrind is not installed: no instruction counts", file=sys.stderr)
        return 1
    print("callgrind instructions per call (difference of n and 2n iterations)")
    for row in report(args.cases or list(CASES)):
        print(row)
    return 0


if __name__ == "__main__":
    sys.exit(main())
