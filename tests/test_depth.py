"""Deep expression trees: chains of the module's own nodes, also one under a cell input, are walked
to the end with the right value and text; chains with Python code or cells at every level end in
RecursionError with the text of whichever guard met the limit first: the module's own ("while
evaluating an expression", "while displaying an expression") or the interpreter's.

Chains far deeper than the interpreter allows are built in a fresh interpreter each, so that a
crash shows as a failed exit status instead of taking the test run down; each is also run in a
thread with a small stack, where the interpreter's depth limit alone would let the C stack
overflow. Trees of moderate depth are evaluated and displayed in-process.
"""

import pytest

from kestrelane.instrumentation.ast import (
    AvalancheExpr,
    BinaryExpr,
    Constant,
    EvalContext,
    InstructionCellExpr,
    Op,
    UnaryExpr,
)
from kestrelane.simulator import x86_64_examples
from kestrelane.types import X86_64

from support import run_python

DEEP = 100_000
SMALL_STACK = 256 * 1024

# Builds `node`, a chain of DEPTH nodes of the kind KIND over a leaf that reports its own release,
# then evaluates and displays it twice, deep-copies and pickles it, checks that the interpreter
# still works, and frees it; all of it in a thread with a stack of STACK bytes when STACK is not
# 0. KIND, DEPTH and STACK are the script's arguments. Each step prints "ok" when it finished with
# the right outcome (the value and text the chain must have are worked out level by level, each
# level on its own over a constant), else the type and text of its RecursionError.
DEEP_SCRIPT = """
    import copy
    import gc
    import pickle
    import sys
    from kestrelane.instrumentation.ast import (
        AvalancheExpr, BinaryExpr, Constant, EvalContext, InstructionCellExpr, MemoryOperand, Op,
        UnaryExpr,
    )
    from support import (
        OverAvalanche, OverBinary, OverUnary, RecordingSimulator, SubAvalanche, SubBinary,
        SubUnary, run_on_stack,
    )

    KIND, DEPTH, STACK = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    # Chains of the module's own nodes: their value and text are worked out level by level.
    NATIVE = ("operators", "memory addresses", "cell input")
    freed = []

    class Bottom(Constant):
        def __del__(self):
            freed.append("bottom")

    def operators(unary, binary, avalanche):
        def wrap(i, node):
            step = i % 4
            if step == 0:
                return unary(Op.NOT, node)
            if step == 1:
                return binary(Op.OR, node, Constant(1, 8))
            if step == 2:
                return binary(Op.AND, Constant(255, 8), node)
            return avalanche(node, 8)
        return wrap

    module_nodes = operators(UnaryExpr, BinaryExpr, AvalancheExpr)
    subclass_nodes = operators(SubUnary, SubBinary, SubAvalanche)
    override_nodes = operators(OverUnary, OverBinary, OverAvalanche)

    WRAP = {
        "operators": module_nodes,
        "subclasses": subclass_nodes,
        "overrides": override_nodes,
        "alternating": lambda i, node: (module_nodes if i % 2 else override_nodes)(i // 2, node),
        "cells": lambda i, node: InstructionCellExpr(None, "90", "r1", 0, 7, {"x": node}),
        "cell input": module_nodes,
        "memory addresses": lambda i, node: MemoryOperand(node, 8, bool(i % 2)),
    }[KIND]

    MARK = "0xabcdef"
    node, value, prefixes, suffixes = Bottom(0, 8), 0, [], ["0x0"]
    flat = EvalContext({}, {}, RecordingSimulator(1))
    for i in range(DEPTH):
        node = WRAP(i, node)
        if KIND in NATIVE:
            value = WRAP(i, Constant(value, 8)).evaluate(flat)
            prefix, suffix = str(WRAP(i, Constant(int(MARK, 16), 8))).split(MARK)
            prefixes.append(prefix)
            suffixes.append(suffix)
    text = "".join(reversed(prefixes)) + "".join(suffixes)
    if KIND == "cell input":
        def cell(deep):
            return InstructionCellExpr(None, "90", "r1", 0, 7, {"r1": Constant(1, 8), "deep": deep})
        node = cell(node)
        value = cell(Constant(value, 8)).evaluate(EvalContext({}, {}, RecordingSimulator(1)))
        prefix, suffix = str(cell(Constant(int(MARK, 16), 8))).split(MARK)
        text = prefix + text + suffix

    def exercise():
        global node
        simulator = RecordingSimulator(1)
        context = EvalContext({}, {}, simulator)
        for attempt in range(2):
            try:
                print("evaluate:", "ok" if node.evaluate(context) == value else "wrong value")
            except RecursionError as error:
                print("evaluate:", f"{type(error).__name__}: {error}")
            try:
                print("str:", "ok" if str(node) == text else "wrong text")
            except RecursionError as error:
                print("str:", f"{type(error).__name__}: {error}")
        # The pickler's own recursion overflows a small stack before its depth limit (as it does
        # for nested lists), so it runs only where the stack is the main thread's.
        copies = [("deepcopy", copy.deepcopy)] + ([] if STACK else [("pickle", pickle.dumps)])
        for name, dump in copies:
            try:
                dump(node)
                print(name + ": ok")
            except RecursionError as error:
                print(name + ":", f"{type(error).__name__}: {error}")
        print("simulated", len(simulator.calls))
        simulator.calls.clear()  # the calls hold the cell
        print(UnaryExpr(Op.NOT, Constant(0, 8)).evaluate(context),
              BinaryExpr(Op.AND, Constant(1, 8), None))
        del node
        gc.collect()
        print("freed", freed)

    run_on_stack(exercise, STACK)
"""


LIMIT = "RecursionError: maximum recursion depth exceeded"
# The module's own guards, on evaluation and on display.
EVALUATING = LIMIT + " while evaluating an expression"
DISPLAYING = LIMIT + " while displaying an expression"
# The interpreter's: a Python frame over its depth limit, then str(), a call of a Python object
# and the pickler over its limit of C levels.
FRAME = LIMIT
STR = LIMIT + " while getting the str of an object"
CALL = LIMIT + " while calling a Python object"
PICKLING = LIMIT + " while pickling an object"
# What evaluate, str, deepcopy and pickle (main thread only) print, by kind and stack: "ok", or
# the RecursionError they end in. Chains of the module's own nodes are walked to the end on any
# stack. Over Python code or cells, on the main thread's stack the interpreter's counts run out
# first (of C levels, or of Python frames where an override is the first to recurse) unless a
# cell's own guard counts the level; in a small thread the module's floor on the stack stops
# every such walk first. deepcopy (Python code) and the pickler recurse in the interpreter.
OUTCOMES = {
    ("operators", 0): ("ok", "ok", FRAME, CALL),
    ("operators", SMALL_STACK): ("ok", "ok", FRAME),
    ("cell input", 0): ("ok", "ok", FRAME, CALL),
    ("cell input", SMALL_STACK): ("ok", "ok", FRAME),
    ("memory addresses", 0): ("ok", "ok", FRAME, CALL),
    ("memory addresses", SMALL_STACK): ("ok", "ok", FRAME),
    ("subclasses", 0): (EVALUATING, STR, FRAME, CALL),
    ("subclasses", SMALL_STACK): (EVALUATING, DISPLAYING, FRAME),
    ("overrides", 0): (FRAME, STR, FRAME, CALL),
    ("overrides", SMALL_STACK): (EVALUATING, DISPLAYING, FRAME),
    ("alternating", 0): (FRAME, STR, FRAME, CALL),
    ("alternating", SMALL_STACK): (EVALUATING, DISPLAYING, FRAME),
    ("cells", 0): (EVALUATING, DISPLAYING, FRAME, PICKLING),
    ("cells", SMALL_STACK): (EVALUATING, DISPLAYING, FRAME),
}


@pytest.mark.no_leak_check  # runs a fresh interpreter
@pytest.mark.parametrize("stack", [0, SMALL_STACK], ids=["main thread", "256 KiB thread"])
@pytest.mark.parametrize("kind", list(dict.fromkeys(kind for kind, _ in OUTCOMES)))
def test_very_deep_chain(kind, stack):
    result = run_python(DEEP_SCRIPT, args=[kind, str(DEEP), str(stack)], support=True)
    assert result.returncode == 0, result.stderr[-2000:]
    evaluated, displayed, *copies = OUTCOMES[kind, stack]
    steps = [f"evaluate: {evaluated}", f"str: {displayed}"] * 2
    steps += [f"{name}: {outcome}" for name, outcome in zip(["deepcopy", "pickle"], copies)]
    # Only the cell whose input was evaluated to the end reaches its simulator, once per
    # evaluation.
    simulated = 2 if kind == "cell input" else 0
    assert result.stdout.splitlines() == steps + [
        f"simulated {simulated}",
        "-1 (0x1 AND None)",
        "freed ['bottom']",
    ]


# --- moderate depth, in-process -------------------------------------------------------------

MODERATE = 500


class SubUnary(UnaryExpr):
    pass


class OverBinary(BinaryExpr):
    def evaluate(self, context):
        return super().evaluate(context) ^ 0


def operator_chain(depth, unary=UnaryExpr, binary=BinaryExpr):
    """A chain over Constant 5 with the value and display text each level should have."""
    node, value, text = Constant(5, 8), 5, "0x5"
    for i in range(depth):
        step = i % 4
        if step == 0:
            node, value, text = unary(Op.NOT, node), ~value, f"NOT({text})"
        elif step == 1:
            node, value, text = binary(Op.XOR, node, Constant(3, 8)), value ^ 3, f"({text} XOR 0x3)"
        elif step == 2:
            node, value, text = binary(Op.LEFT, Constant(1, 8), AvalancheExpr(node, 4)), \
                1 << (15 if value else 0), f"(0x1 LEFT AVALANCHE({text}))"
        else:
            node, value, text = binary(Op.OR, node, Constant(0, 8)), value, f"({text} OR 0x0)"
    return node, value, text


@pytest.mark.parametrize(
    "unary, binary",
    [(UnaryExpr, BinaryExpr), (SubUnary, OverBinary)],
    ids=["module classes", "python subclasses"],
)
def test_moderately_deep_chain(unary, binary):
    node, value, text = operator_chain(MODERATE, unary, binary)
    assert node.evaluate(EvalContext({}, {})) == value
    assert str(node) == text


def test_moderately_deep_chain_of_cells():
    # Each cell adds 1 to the value of the cell below it, through the example simulator.
    node, text = Constant(0, 64), "0x0"
    for _ in range(MODERATE):
        node = InstructionCellExpr(
            X86_64, "4801d8", "rax", 0, 63, {"rax": node, "rbx": Constant(1, 64)}
        )
        text = f"SimulateCell(instr=0x4801d8, out=rax[63:0], rax={text}, rbx=0x1)"
    assert node.evaluate(EvalContext({}, {}, x86_64_examples())) == MODERATE
    assert str(node) == text

