"""Threads that change a shared DAG while others walk it.

Long walks let other threads take the interpreter's lock at their signal polls, so a tree may
change under a walk between two of its nodes. Every level of the DAG here is an AND or an OR of
the level below with itself, so whatever the operators, a walk that reads one leaf throughout
gets that leaf's value; one that sees the leaf change midway mixes the two leaves' values with
AND and OR. Any other result, or a crash, is a fault.
"""

import sys
import threading

import pytest

from kestrelane.instrumentation.ast import (
    BinaryExpr,
    Constant,
    EvalContext,
    LogicCircuit,
    MemoryOperand,
    Op,
    TaintAssignment,
    TaintOperand,
)

A, B = 0x0F0F, 0x00FF
ALLOWED = {A, B, A & B, A | B}
LEVELS = 18


@pytest.fixture
def quick_switches():
    previous = sys.getswitchinterval()
    sys.setswitchinterval(1e-5)
    yield
    sys.setswitchinterval(previous)


class Yielding(BinaryExpr):
    """An operator node in Python: other threads may run while it does."""

    def evaluate(self, context):
        return BinaryExpr.evaluate(self, context)


# Each shape: the leaves, the levels, the level made a Python node (or None), and whether the
# walkers also display the DAG. Natively a DAG's evaluation remembers each shared level, so
# other threads get in at the display's signal polls; a Python node high up lets them in
# in the middle of every evaluation, across levels that are remembered before and after it.
SHAPES = {
    "native": (lambda: [TaintOperand("a", 0, 15), TaintOperand("b", 0, 15)], LEVELS, None, True),
    "python node": (lambda: [TaintOperand("a", 0, 15), MemoryOperand(Constant(8, 64), 8)], 41,
                    34, False),
}


@pytest.mark.parametrize("shape", SHAPES)
def test_walks_of_a_dag_changed_by_other_threads(quick_switches, shape):
    make_leaves, count, python_level, display = SHAPES[shape]
    leaves = make_leaves()
    bottom = BinaryExpr(Op.OR, leaves[0], leaves[0])
    levels = [bottom]
    for k in range(count - 1):
        cls = Yielding if k == python_level else BinaryExpr
        levels.append(cls(Op.OR, levels[-1], levels[-1]))
    root = levels[-1]
    circuit = LogicCircuit([TaintAssignment(TaintOperand("out", 0, 15), [], root)] * 2,
                           None, "00", [])
    context = EvalContext({"a": A, "b": B, "MEM_0x8_8": B}, {}, None)
    stop = threading.Event()
    results, texts, errors = [], [], []

    def flip(seed):
        i = seed
        while not stop.is_set():
            i += 1
            levels[i % count].op = Op.AND if i % 3 else Op.OR
            leaf = leaves[(i // 7) % 2]
            if i % 2:
                bottom.lhs = leaf
            else:
                bottom.rhs = leaf

    def walk(rounds):
        try:
            for _ in range(rounds):
                results.append(root.evaluate(context))
                results.append(circuit.evaluate(context)["out"])
                if display and len(texts) < 2:
                    texts.append(str(root))
        except BaseException as error:  # noqa: BLE001 - reported below
            errors.append(error)

    flippers = [threading.Thread(target=flip, args=(seed,)) for seed in (0, 5)]
    walkers = [threading.Thread(target=walk, args=(4,)) for _ in range(2)]
    for t in flippers + walkers:
        t.start()
    walk(4)
    for t in walkers:
        t.join()
    stop.set()
    for t in flippers:
        t.join()

    assert errors == []
    assert len(results) == 24
    assert set(results) <= ALLOWED
    for text in texts:
        assert text.count("T_a[15:0]") + text.count("T_b[15:0]") == 2**count
    # Left alone again, the DAG evaluates as its fields now say.
    bottom.lhs = bottom.rhs = leaves[1]
    assert root.evaluate(context) == B
