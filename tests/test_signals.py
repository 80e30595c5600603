"""Ctrl-C during a long walk: evaluation and display of nodes and circuits answer SIGINT.

Each tree here is a doubling DAG, every level `BinaryExpr(Op.OR, n, n)` over the level below: a
few dozen distinct nodes and 2**60 paths, so its display (and a walk that evaluates every path)
could not end before the signal, sent from a timer thread, whatever the machine's speed. A walk
that missed it would run for years; a watchdog ends the run instead of letting it hang.
"""

import faulthandler
import signal
import threading

import pytest

from kestrelane.instrumentation.ast import (
    BinaryExpr,
    EvalContext,
    LogicCircuit,
    MemoryOperand,
    Op,
    TaintAssignment,
    TaintOperand,
    UnaryExpr,
)

LEVELS = 60
TAINT = {"rax": 0x0F0F, "rbx": 0x00FF}
VALUES = {"rax": 0x1000}
# How long a test may take before the watchdog ends the run: far beyond the few milliseconds a
# walk needs to notice the signal, so only a walk that never notices it reaches it.
WATCHDOG_SECONDS = 60


def doubling(levels, leaf):
    node = leaf
    for _ in range(levels):
        node = BinaryExpr(Op.OR, node, node)
    return node


def deep_doubling():
    """The DAG under a chain of 100 NOT nodes: its levels lie below the depth that the walks
    take by recursion, so the work-stack walk is the one interrupted."""
    node = doubling(LEVELS, TaintOperand("rax", 0, 15))
    for _ in range(100):
        node = UnaryExpr(Op.NOT, node)
    return node


def memory_doubling():
    """Doubling levels inside a memory operand's address, under an OR with a register."""
    address = doubling(LEVELS, TaintOperand("rax", 0, 15, False))
    return BinaryExpr(Op.OR, MemoryOperand(address, 8), TaintOperand("rbx", 0, 7))


def circuit_of(rule):
    return LogicCircuit(
        [
            TaintAssignment(TaintOperand("rbx", 0, 7), [], TaintOperand("rax", 0, 7)),
            TaintAssignment(TaintOperand("rax", 0, 15), [], rule),
        ],
        None, "00", [],
    )


@pytest.fixture
def interrupt():
    """Runs a call while a timer thread sends SIGINT to the main thread; returns what the call
    returned, or the KeyboardInterrupt it raised."""
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    faulthandler.dump_traceback_later(WATCHDOG_SECONDS, exit=True)
    main = threading.main_thread().ident
    assert main == threading.get_ident()

    def run(call):
        signal.signal(signal.SIGINT, signal.default_int_handler)
        timer = threading.Timer(0.1, signal.pthread_kill, (main, signal.SIGINT))
        timer.start()
        try:
            return call()
        except KeyboardInterrupt as interrupted:
            return interrupted
        finally:
            # A call that ended before the signal (an evaluation that walks each shared level
            # once) calls it off, and one already on its way finds a handler that ignores it.
            signal.signal(signal.SIGINT, lambda signum, frame: None)
            timer.cancel()
            timer.join()

    try:
        yield run
    finally:
        faulthandler.cancel_dump_traceback_later()
        signal.signal(signal.SIGINT, previous)


class PythonOperand(TaintOperand):
    """A register operand of a Python subclass: its evaluation is Python code, run on every
    path, so no level above it is evaluated only once."""


TREES = {
    "registers": lambda: doubling(LEVELS, TaintOperand("rax", 0, 15)),
    "work stack": deep_doubling,
    "memory address": memory_doubling,
    "python leaf": lambda: doubling(LEVELS, PythonOperand("rax", 0, 15)),
}


@pytest.mark.parametrize("shape", TREES)
@pytest.mark.parametrize("of_circuit", [False, True], ids=["node", "circuit"])
def test_display_of_a_dag_answers_sigint(interrupt, shape, of_circuit):
    tree = TREES[shape]()
    target = circuit_of(tree) if of_circuit else tree
    outcome = interrupt(lambda: str(target))
    assert isinstance(outcome, KeyboardInterrupt)
    # The module works on as before, with the same objects.
    small = doubling(2, TaintOperand("rax", 0, 15))
    assert str(small) == (
        "((T_rax[15:0] OR T_rax[15:0]) OR (T_rax[15:0] OR T_rax[15:0]))"
    )
    assert str(circuit_of(small)).startswith("T_rbx[7:0] = T_rax[7:0]\n")


@pytest.mark.parametrize("shape", TREES)
@pytest.mark.parametrize("of_circuit", [False, True], ids=["node", "circuit"])
def test_evaluation_of_a_dag_answers_sigint_or_ends(interrupt, shape, of_circuit):
    """Evaluation either stops at the signal or, where the DAG's shared levels are evaluated
    once, ends with the value of the tree built without sharing (worked out on a small copy,
    since every level of an OR of a value with itself is that value). A DAG over a Python node
    runs it on each of its 2**60 paths, and stops."""
    tree = TREES[shape]()
    context = EvalContext(dict(TAINT), dict(VALUES), None)
    target = circuit_of(tree) if of_circuit else tree
    outcome = interrupt(lambda: target.evaluate(context))
    small = {
        "registers": lambda: doubling(1, TaintOperand("rax", 0, 15)),
        "work stack": lambda: UnaryExpr(Op.NOT, UnaryExpr(Op.NOT, TaintOperand("rax", 0, 15))),
        "memory address": lambda: BinaryExpr(
            Op.OR, MemoryOperand(TaintOperand("rax", 0, 15, False), 8), TaintOperand("rbx", 0, 7)
        ),
        "python leaf": lambda: doubling(1, PythonOperand("rax", 0, 15)),
    }[shape]()
    expected = (circuit_of(small) if of_circuit else small).evaluate(context)
    if shape == "python leaf":
        assert isinstance(outcome, KeyboardInterrupt)
    elif not isinstance(outcome, KeyboardInterrupt):
        assert outcome == expected
    # The context is as it was, and the next evaluation works.
    assert (context.input_taint, context.input_values) == (TAINT, VALUES)
    assert (circuit_of(small) if of_circuit else small).evaluate(context) == expected

