"""Speed of the native expression module against the pure-Python reference.

Run from the repository root:

    .venv/bin/python benchmarks/bench.py                   # full run
    .venv/bin/python benchmarks/bench.py --quick           # fast smoke run
    .venv/bin/python benchmarks/bench.py --reference-only  # time the reference alone

Both implementations get the same workload (workload.py). Before timing, every circuit and tree
is evaluated and displayed by both, also after the whole workload has been through a pickle
round trip, and any difference stops the run with exit status 1. The two are then timed in
alternating order within each round, so drifts of the machine hit both alike, and the median of
the rounds is reported per operation. The pickle row times `pickle.dumps` and `pickle.loads` of
the whole workload (circuits, trees and the context together, so shared sub-trees are written
once). The scaling rows evaluate one circuit of N assignments over a context of N entries, for
growing N: the time per assignment should stay flat (evaluation linear in the size).

The compiled rows time kestrelane.instrumentation.compiled on the same workload: a pass of
CompiledCircuit.evaluate against LogicCircuit.evaluate, apply on a state of 10 and of 100,000
entries, and run over a trace of 10**6 steps (10**5 with --quick) made from the workload's
circuits (the cells left out: their cost is the simulator's) against the Python loop
`state = circuit.evaluate(EvalContext(state, values))`, with a small state and with a state of
100,000 entries (whose loop, copying the state at every step, is timed over fewer steps).

When valgrind is installed, the run ends with the instructions per call that callgrind counts
for the micro cases and the workload passes of counts.py, figures that machine load does not
change (--no-counts leaves them out).
"""

from __future__ import annotations

import argparse
import gc
import pickle
import statistics
import sys
import time
from collections.abc import Callable
from pathlib import Path
from types import ModuleType
from typing import Any

sys.path.insert(0, str(Path(__file__).resolve().parent))

import counts  # noqa: E402
import reference  # noqa: E402
import workload  # noqa: E402


Call = tuple[Callable[[Any], object], Any]


class Workload:
    def __init__(self, circuits: dict[str, Any], trees: dict[str, Any], context: Any) -> None:
        self.circuits, self.trees, self.context = circuits, trees, context

    @classmethod
    def build(cls, ns: ModuleType) -> Workload:
        return cls(*workload.build(ns))

    def parts(self) -> tuple[dict[str, Any], dict[str, Any], Any]:
        return self.circuits, self.trees, self.context

    def reloaded(self) -> Workload:
        """The whole workload after a pickle round trip."""
        return Workload(*round_trip(self.parts()))


def round_trip(obj: Any) -> Any:
    return pickle.loads(pickle.dumps(obj, protocol=pickle.HIGHEST_PROTOCOL))


# Each case gives, for a workload, the (function, argument) calls that make up one pass.
CASES: dict[str, Callable[[Workload], list[Call]]] = {
    "LogicCircuit.evaluate": lambda w: [(c.evaluate, w.context) for c in w.circuits.values()],
    "tree evaluate": lambda w: [(t.evaluate, w.context) for t in w.trees.values()],
    "str(circuit)": lambda w: [(str, c) for c in w.circuits.values()],
    "pickle dumps+loads": lambda w: [(round_trip, w.parts())],
}


def shorten(value: object, limit: int = 160) -> str:
    text = repr(value)
    return text if len(text) <= limit else text[: limit - 3] + "..."


def difference(got: object, expected: object) -> str:
    """Describe how a native result differs from the reference one, briefly."""
    if isinstance(got, dict) and isinstance(expected, dict):
        # Output states: entries first, then key order, which is part of the result too.
        keys = [k for k in {**expected, **got} if got.get(k, "absent") != expected.get(k, "absent")]
        if not keys:
            return f"key order: native {list(got)}, reference {list(expected)}"
        return ", ".join(f"{k!r}: native {shorten(got.get(k, 'absent'), 40)}, "
                         f"reference {shorten(expected.get(k, 'absent'), 40)}" for k in keys)
    if isinstance(got, str) and isinstance(expected, str):
        at = next((i for i, (a, b) in enumerate(zip(got, expected)) if a != b),
                  min(len(got), len(expected)))
        begin = max(0, at - 40)
        return (f"from character {at}:\n    native:    {shorten(got[begin:at + 80])}"
                f"\n    reference: {shorten(expected[begin:at + 80])}")
    return f"native {shorten(got)}, reference {shorten(expected)}"


def compare(native: Workload, ref: Workload, label: str = "native") -> list[str]:
    """Return a list of differences between the results of a workload (the native one, unless
    `label` says otherwise) and those of the reference."""
    problems: list[str] = []

    def check(what: str, compute_native: Callable[[], object],
              compute_ref: Callable[[], object]) -> None:
        expected = compute_ref()
        try:
            got = compute_native()
        except Exception as exc:  # report every failure, not only the first
            problems.append(f"{what}: {label} raised {type(exc).__name__}: {exc}")
            return
        same = got == expected
        if same and isinstance(got, dict) and isinstance(expected, dict):
            same = list(got) == list(expected)
        if not same:
            problems.append(f"{what} differs ({label}): {difference(got, expected)}")

    for name in ref.circuits:
        n, r = native.circuits[name], ref.circuits[name]
        check(f"evaluate of circuit {name!r}", lambda: n.evaluate(native.context),
              lambda: r.evaluate(ref.context))
        check(f"str of circuit {name!r}", lambda: str(n), lambda: str(r))
    for name in ref.trees:
        n, r = native.trees[name], ref.trees[name]
        check(f"evaluate of tree {name!r}", lambda: n.evaluate(native.context),
              lambda: r.evaluate(ref.context))
        check(f"str of tree {name!r}", lambda: str(n), lambda: str(r))
    return problems


def run(calls: list[Call], loops: int) -> float:
    """Seconds taken by `loops` passes over `calls`, with the collector off as timeit does."""
    gc_was_enabled = gc.isenabled()
    gc.disable()
    try:
        start = time.perf_counter()
        for _ in range(loops):
            for function, argument in calls:
                function(argument)
        return time.perf_counter() - start
    finally:
        if gc_was_enabled:
            gc.enable()


def calibrate(calls: list[Call], target: float) -> int:
    """Number of passes for one sample of about `target` seconds."""
    run(calls, 1)  # warm-up
    loops = 1
    while (elapsed := run(calls, loops)) < target / 10:
        loops *= 10
    return max(1, round(loops * target / elapsed))


def format_time(seconds: float) -> str:
    for unit, scale in (("s", 1), ("ms", 1e-3), ("us", 1e-6)):
        if seconds >= scale:
            return f"{seconds / scale:.2f} {unit}"
    return f"{seconds / 1e-9:.0f} ns"


SCALING_SIZES = (1_000, 10_000, 100_000)


def scaling(modules: dict[str, ModuleType], rounds: int) -> list[str]:
    """Rows of the time per assignment of a circuit of N assignments over N context entries, for
    each size and implementation, and the growth from the smallest to the largest size."""
    per_assignment: dict[str, list[float]] = {name: [] for name in modules}
    for size in SCALING_SIZES:
        built = {name: workload.build_wide(module, size) for name, module in modules.items()}
        results = {name: circuit.evaluate(context) for name, (circuit, context) in built.items()}
        if len({repr(result) for result in results.values()}) != 1:
            raise SystemExit(f"scaling circuit of {size} assignments: results differ")
        calls = {name: [(circuit.evaluate, context)] for name, (circuit, context) in built.items()}
        for name in modules:
            seconds = min(run(calls[name], 1) for _ in range(rounds))
            per_assignment[name].append(seconds / size)
    rows = []
    for name, times in per_assignment.items():
        cells = "".join(f"{format_time(t):>12}" for t in times)
        rows.append(f"{name:<24}{cells}{times[-1] / times[0]:>11.2f}x")
    return rows


def best(function: Callable[[], object], rounds: int) -> float:
    """The least seconds of `rounds` calls of `function`, the collector off."""
    gc_was_enabled = gc.isenabled()
    gc.disable()
    try:
        times = []
        for _ in range(rounds):
            start = time.perf_counter()
            function()
            times.append(time.perf_counter() - start)
        return min(times)
    finally:
        if gc_was_enabled:
            gc.enable()


def compiled_rows(rounds: int, steps: int) -> list[str]:
    """Rows of the compiled module: evaluate per pass, apply by state size, run by trace."""
    import kestrelane.instrumentation.ast as ks
    from kestrelane.instrumentation.compiled import compile_circuit
    from kestrelane.instrumentation.compiled import run as run_trace

    built = workload.build(ks)
    circuits, _, context = built
    compiled = {name: compile_circuit(c) for name, c in circuits.items()}
    for name, circuit in circuits.items():
        if compiled[name].evaluate(context) != circuit.evaluate(context):
            raise SystemExit(f"compiled circuit {name!r}: results differ")
    rows = []

    def loop(objects: list[Any], passes: int) -> Callable[[], None]:
        def timed() -> None:
            for _ in range(passes):
                for obj in objects:
                    obj.evaluate(context)
        return timed

    passes = max(1, steps // 1000)
    plain = best(loop(list(circuits.values()), passes), rounds) / passes
    fast = best(loop(list(compiled.values()), passes), rounds) / passes
    rows.append(f"{'evaluate /pass':<34}{format_time(plain):>12}{format_time(fast):>12}"
                f"{plain / fast:>9.1f}x")

    values = dict(context.input_values or {})
    add = compiled["add rax, rbx"]
    small_state = dict(list((context.input_taint or {}).items())[:10])
    big_state = {**small_state, **{f"MEM_{hex(0x10_0000 + 8 * i)}_8": i for i in range(99_990)}}
    applies = {}
    for label, state in (("10", small_state), ("100,000", big_state)):
        def timed(state: dict[str, int] = state) -> None:
            for _ in range(passes * 10):
                add.apply(state, values)
        applies[label] = best(timed, rounds) / (passes * 10)
    rows.append(f"{'apply, 10 / 100,000 entries':<34}{format_time(applies['10']):>12}"
                f"{format_time(applies['100,000']):>12}"
                f"{applies['100,000'] / applies['10']:>9.2f}x")

    names = [name for name in circuits if "cells" not in name]
    trace = [(compiled[names[i % len(names)]], values) for i in range(steps)]
    plain_trace = [(circuits[names[i % len(names)]], values) for i in range(steps)]
    for label, start, loop_steps in (("small state", context.input_taint or {}, steps),
                                     ("100,000-entry state", big_state, max(1, steps // 1000))):
        def python_loop(start: dict[str, int] = start, n: int = loop_steps) -> None:
            state = dict(start)
            for circuit, step_values in plain_trace[:n]:
                state = circuit.evaluate(ks.EvalContext(state, step_values))

        def compiled_run(start: dict[str, int] = start) -> None:
            run_trace(trace, dict(start))

        looped = best(python_loop, rounds) / loop_steps
        ran = best(compiled_run, rounds) / steps
        rows.append(f"{'run, ' + label:<34}{format_time(looped):>12}{format_time(ran):>12}"
                    f"{looped / ran:>9.1f}x")
    state = dict(context.input_taint or {})
    run_trace(trace[:1000], state)
    looped_state = dict(context.input_taint or {})
    for circuit, step_values in plain_trace[:1000]:
        looped_state = circuit.evaluate(ks.EvalContext(looped_state, step_values))
    if list(state.items()) != list(looped_state.items()):
        raise SystemExit("run and the loop of evaluate calls leave different states")
    return rows


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=(__doc__ or "").split("\n\n")[0])
    parser.add_argument("--rounds", type=int, help="timing rounds per case (default 9, quick 3)")
    parser.add_argument("--quick", action="store_true", help="short smoke run")
    parser.add_argument("--reference-only", action="store_true",
                        help="check and time the pure-Python reference alone")
    parser.add_argument("--no-counts", action="store_true",
                        help="leave out the callgrind instruction counts")
    args = parser.parse_args(argv)
    if args.rounds is not None and args.rounds < 1:
        parser.error("--rounds must be at least 1")
    rounds = args.rounds or (3 if args.quick else 9)
    target = 0.01 if args.quick else 0.15  # seconds per reference sample

    ref = Workload.build(reference)
    implementations = {"reference": ref}
    # A loaded workload must evaluate and display like the original.
    problems = compare(ref.reloaded(), ref, "loaded reference")
    if problems:
        print(f"the reference changes in a pickle round trip ({len(problems)} problems):",
              file=sys.stderr)
        for problem in problems:
            print("  " + problem, file=sys.stderr)
        return 1
    if not args.reference_only:
        import kestrelane.instrumentation.ast as native_module

        native = Workload.build(native_module)
        implementations = {"native": native, **implementations}
        problems = compare(native, ref) + compare(native.reloaded(), ref, "loaded native")
        if problems:
            print(f"native and reference results differ ({len(problems)} problems):",
                  file=sys.stderr)
            for problem in problems:
                print("  " + problem, file=sys.stderr)
            print("(use --reference-only to time the reference alone)", file=sys.stderr)
            return 1

    names = list(implementations)
    table: list[tuple[str, dict[str, float]]] = []
    for case, make_calls in CASES.items():
        calls = {name: make_calls(w) for name, w in implementations.items()}
        loops = calibrate(calls["reference"], target)
        samples: dict[str, list[float]] = {name: [] for name in names}
        for round_no in range(rounds):
            order = names if round_no % 2 == 0 else names[::-1]
            for name in order:
                samples[name].append(run(calls[name], loops) / (loops * len(calls[name])))
        table.append((case, {name: statistics.median(s) for name, s in samples.items()}))

    header = f"{'case':<24}" + "".join(f"{name + ' /op':>16}" for name in names)
    if "native" in names:
        header += f"{'speed-up':>10}"
    print(f"Python {sys.version.split()[0]}, {rounds} rounds, median per operation")
    print(header)
    print("-" * len(header))
    for case, times in table:
        line = f"{case:<24}" + "".join(f"{format_time(times[name]):>16}" for name in names)
        if "native" in names:
            line += f"{times['reference'] / times['native']:>9.1f}x"
        print(line)

    modules: dict[str, ModuleType] = {"reference": reference}
    if not args.reference_only:
        modules = {"native": native_module, **modules}
    print()
    print("LogicCircuit.evaluate of N assignments over N context entries, best of "
          f"{rounds}, per assignment")
    header = f"{'N':<24}" + "".join(f"{size:>12,}" for size in SCALING_SIZES) + f"{'growth':>12}"
    print(header)
    print("-" * len(header))
    for row in scaling(modules, rounds):
        print(row)

    if not args.reference_only:
        print()
        steps = 10**5 if args.quick else 10**6
        print(f"Compiled circuits, best of {rounds}: plain, compiled, speed-up (apply: growth); "
              f"run over {steps:,} steps, per step")
        for row in compiled_rows(rounds, steps):
            print(row)

    if not (args.reference_only or args.no_counts):
        rows = counts.report(list(counts.CASES))
        if rows:
            print()
            print("Native module, callgrind instructions per call (n and 2n iterations, difference)")
            for row in rows:
                print(row)
    return 0


if __name__ == "__main__":
    sys.exit(main())
