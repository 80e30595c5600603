"""Sub-trees reached by several paths: a DAG evaluates like the tree it stands for.

A doubling DAG, each level using the level below twice, has k distinct nodes and 2**k paths.
Within one evaluation a sub-tree of the module's own nodes that ran no Python code is evaluated
once; a DAG of 120 such levels evaluating at all shows it (a walk of every path would not end).
Wherever Python code runs (subclasses, overrides, cells, a context value's own operators), it
runs once per path, in the order of the plain walk, and sees its changes to the tree honoured.
"""

import pytest

from kestrelane.instrumentation.ast import (
    AvalancheExpr,
    BinaryExpr,
    Constant,
    EvalContext,
    InstructionCellExpr,
    LogicCircuit,
    MemoryOperand,
    Op,
    TaintAssignment,
    TaintOperand,
    UnaryExpr,
)
from kestrelane.simulator import CellSimulator

M64 = (1 << 64) - 1
TAINT = {"a": 0x0123_4567_89AB_CDEF, "b": 0xF0F0, "MEM_0x8_8": 0x5A5A, "MEM_0x10_8": 0x3C}
VALUES = {"a": 0x18, "b": 7, "MEM_0x0_8": 0x77, "MEM_0x18_8": 0xFFFF_0000_0000}


def context():
    return EvalContext(dict(TAINT), dict(VALUES), None)


def leaf(level):
    """The fresh leaf a level mixes in: register operands and constants in turn."""
    return [TaintOperand("a", 0, 63), Constant(0x9E37_79B9 * level & M64, 64),
            TaintOperand("b", 0, 15, False), TaintOperand("a", 8, 39)][level % 4]


# Each level, given `sub` (which returns the level below: the same node, or a fresh copy), uses
# it twice.
LEVELS = {
    "and": lambda sub, k: BinaryExpr(Op.AND, sub(), BinaryExpr(Op.OR, sub(), leaf(k))),
    "or": lambda sub, k: BinaryExpr(Op.OR, sub(), BinaryExpr(Op.AND, sub(), leaf(k))),
    "xor": lambda sub, k: BinaryExpr(Op.XOR, sub(), BinaryExpr(Op.AND, sub(), leaf(k))),
    "left": lambda sub, k: BinaryExpr(
        Op.LEFT, BinaryExpr(Op.AND, sub(), Constant(0xFFFF, 64)),
        BinaryExpr(Op.AND, sub(), Constant(3, 64)),
    ),
    "not": lambda sub, k: BinaryExpr(Op.XOR, UnaryExpr(Op.NOT, sub()),
                                     BinaryExpr(Op.AND, sub(), leaf(k))),
    "avalanche": lambda sub, k: BinaryExpr(
        Op.XOR, AvalancheExpr(BinaryExpr(Op.AND, sub(), leaf(k)), 8 + k % 50),
        BinaryExpr(Op.AND, sub(), Constant(0xFF_FFFF, 64)),
    ),
    # The address is computed from the level below: one of the four keys the context holds.
    "memory": lambda sub, k: BinaryExpr(
        Op.XOR, MemoryOperand(BinaryExpr(Op.AND, sub(), Constant(0x18, 64)), 8, k % 2 == 0),
        BinaryExpr(Op.LEFT, sub(), Constant(1, 64)),
    ),
}


def build(kind, levels, shared):
    """`levels` levels of `kind` over a small bottom tree: a DAG, or the same tree with every
    use of a sub-tree a copy of its own (2**levels leaves at the bottom)."""
    def bottom():
        return BinaryExpr(Op.OR, TaintOperand("a", 0, 63), Constant(5, 64))

    if shared:
        node = bottom()
        for k in range(levels):
            node = LEVELS[kind](lambda below=node: below, k)
        return node

    def copy(k):
        return bottom() if k == 0 else LEVELS[kind](lambda: copy(k - 1), k - 1)

    return copy(levels)


def circuit(*rules):
    """A circuit writing each rule to a register of its own, then the first again."""
    targets = [TaintOperand(f"out{i}", 0, 63) for i in range(len(rules))]
    assignments = [TaintAssignment(t, [], r) for t, r in zip(targets, rules)]
    assignments.append(TaintAssignment(TaintOperand("out0", 8, 23), [], rules[-1]))
    return LogicCircuit(assignments, None, "00", [])


@pytest.mark.parametrize("kind", LEVELS)
def test_dag_evaluates_as_the_tree_without_sharing(kind):
    shared, copied = build(kind, 10, True), build(kind, 10, False)
    assert str(shared) == str(copied)
    expected = copied.evaluate(context())
    assert shared.evaluate(context()) == expected
    # As the rule of several assignments, and next to its own sub-trees.
    assert circuit(shared, shared.lhs, shared).evaluate(context()) == circuit(
        copied, copied.lhs, copied).evaluate(context())


@pytest.mark.parametrize("kind", LEVELS)
def test_deep_dag_evaluates(kind):
    dag = build(kind, 120, True)
    value = dag.evaluate(context())
    assert isinstance(value, int)
    assert circuit(dag, dag.rhs).evaluate(context())["out0"] >= 0
    # Again from the same objects: nothing of the first evaluation is kept.
    assert dag.evaluate(context()) == value


def test_deep_dag_evaluates_on_the_work_stack():
    """A DAG under a chain deeper than the levels the walks take by recursion."""
    node = build("memory", 120, True)
    for _ in range(100):
        node = UnaryExpr(Op.NOT, node)
    assert node.evaluate(context()) == build("memory", 120, True).evaluate(context())


# --- Python code in a shared sub-tree ------------------------------------------------------

class LoggedOperand(TaintOperand):
    """A register operand whose evaluation is Python code, logged."""

    log = []

    def evaluate(self, context):
        LoggedOperand.log.append(self.name)
        return super().evaluate(context)


class PlainSubclass(TaintOperand):
    """A Python subclass without an override of its own: still a node of a class that may be
    given one at any time."""


class LoudInt(int):
    """An input value whose operators are Python code, logged."""

    log = []

    def __rshift__(self, other):
        LoudInt.log.append((">>", int(self), other))
        return LoudInt(int(self) >> other)

    def __and__(self, other):
        LoudInt.log.append(("&", int(self), int(other)))
        return LoudInt(int(self) & other)


class Address:
    """A constant address given by __index__, logged."""

    log = []

    def __index__(self):
        Address.log.append("index")
        return 8


class Mask:
    """A constant whose & is Python code, logged, giving a plain int."""

    log = []

    def __and__(self, other):
        Mask.log.append(("&", other))
        return 0xFF & other

    __rand__ = __and__


class Nonzero:
    """A constant whose comparison with 0 is Python code, logged; an avalanche gives a plain
    mask from it."""

    log = []

    def __ne__(self, other):
        Nonzero.log.append(("!=", other))
        return True


class CellLog:
    """The inputs each run of the cells' simulator saw."""

    log = []

    @staticmethod
    def semantics(regs, mem):
        CellLog.log.append(regs["x"])
        return {"r1": regs["x"] + 1}


def doubling(levels, bottom):
    node = bottom
    for k in range(levels):
        node = BinaryExpr(Op.OR, BinaryExpr(Op.AND, node, leaf(k)), node)
    return node


def copied_doubling(levels, make_bottom):
    if levels == 0:
        return make_bottom()
    below = lambda: copied_doubling(levels - 1, make_bottom)  # noqa: E731
    return BinaryExpr(Op.OR, BinaryExpr(Op.AND, below(), leaf(levels - 1)), below())


# Each case: (the bottom node, the context, the log its Python code appends to).
def python_cases():
    names = ["a", "b"]

    def logged_bottom():
        return BinaryExpr(Op.XOR, LoggedOperand(names[0], 0, 31), LoggedOperand(names[1], 0, 7))

    simulator = CellSimulator({"90": CellLog.semantics})
    return {
        "override": (logged_bottom, EvalContext(dict(TAINT), {}, None), LoggedOperand),
        "subclass": (lambda: BinaryExpr(Op.OR, PlainSubclass("a", 0, 31), Constant(1, 64)),
                     EvalContext(dict(TAINT), {}, None), None),
        "int subclass": (lambda: TaintOperand("a", 4, 11),
                         EvalContext({"a": LoudInt(0xABCD)}, {}, None), LoudInt),
        "__index__": (lambda: MemoryOperand(Constant(Address(), 64), 8),
                      EvalContext(dict(TAINT), {}, None), Address),
        "constant's operator": (lambda: BinaryExpr(Op.AND, Constant(Mask(), 64),
                                                    TaintOperand("a", 0, 63)),
                                 EvalContext(dict(TAINT), {}, None), Mask),
        "constant's comparison": (lambda: AvalancheExpr(Constant(Nonzero(), 64), 16),
                                  EvalContext(dict(TAINT), {}, None), Nonzero),
        "cell": (lambda: InstructionCellExpr(None, "90", "r1", 0, 63,
                                             {"x": TaintOperand("b", 0, 15)}),
                 EvalContext(dict(TAINT), {}, simulator), CellLog),
    }


@pytest.mark.parametrize("case", ["override", "subclass", "int subclass", "__index__",
                                  "constant's operator", "constant's comparison", "cell"])
def test_python_code_runs_once_per_path(case):
    make_bottom, ctx, logged = python_cases()[case]
    levels = 6
    calls = []
    if logged is not None:
        logged.log = calls
    expected = copied_doubling(levels, make_bottom).evaluate(ctx)
    plain = list(calls)
    calls.clear()
    dag = doubling(levels, make_bottom())
    assert dag.evaluate(ctx) == expected
    # The same calls, in the same order: at least one for each of the 2**levels paths.
    assert calls == plain
    assert logged is None or len(plain) >= 2**levels
    calls.clear()
    assert circuit(dag, dag).evaluate(ctx)["out0"] >= 0
    assert len(calls) == 3 * len(plain)


class Rewire(BinaryExpr):
    """A node whose evaluation replaces the right-hand child of `target` before it answers."""

    def evaluate(self, context):
        self.target.rhs = self.replacement
        return 0


def rewire(target, replacement):
    node = Rewire(Op.OR, Constant(0, 64), Constant(0, 64))
    node.target, node.replacement = target, replacement
    return node


def test_override_changing_a_shared_node_between_its_uses():
    # `shared` sits below two levels of doubling: each use of it is a doubling DAG of its own.
    shared = BinaryExpr(Op.OR, TaintOperand("b", 0, 15), Constant(0x100, 64))
    above = BinaryExpr(Op.OR, shared, shared)
    above = BinaryExpr(Op.AND, above, above)
    tree = BinaryExpr(
        Op.XOR,
        BinaryExpr(Op.OR, above, rewire(shared, Constant(0x3_0000, 64))),
        BinaryExpr(Op.LEFT, above, Constant(4, 64)),
    )
    before, after = 0xF0F0 | 0x100, 0xF0F0 | 0x3_0000
    assert tree.evaluate(context()) == before ^ (after << 4)
    # Across the assignments of a circuit: the third rule sees the rewiring the second did.
    shared.rhs = Constant(0x100, 64)
    out = LogicCircuit([
        TaintAssignment(TaintOperand("x", 0, 63), [], above),
        TaintAssignment(TaintOperand("y", 0, 63), [], rewire(shared, Constant(0x8000_0000, 64))),
        TaintAssignment(TaintOperand("z", 0, 63), [], above),
    ], None, "00", []).evaluate(context())
    assert (out["x"], out["y"], out["z"]) == (before, 0, 0xF0F0 | 0x8000_0000)


def test_finaliser_changing_a_shared_node_between_its_uses():
    """A node an override cut from the tree is freed when the walk lets it go, and the finaliser
    of what it held changes the shared sub-tree: the next use sees the change."""
    shared = BinaryExpr(Op.OR, TaintOperand("b", 0, 15), Constant(0x100, 64))
    twice = BinaryExpr(Op.OR, shared, shared)

    class Detach(BinaryExpr):
        def evaluate(self, context):
            parent.lhs = Constant(0, 64)  # the node above this one now lives on in the walk only
            return 0

        def __del__(self):
            shared.rhs = Constant(0x3_0000, 64)

    parent = BinaryExpr(Op.OR, BinaryExpr(Op.OR, Detach(Op.OR, twice, twice), twice), twice)
    assert parent.evaluate(context()) == (0xF0F0 | 0x100) | (0xF0F0 | 0x3_0000)


def test_context_changed_between_uses():
    """An override that changes the context's entries: the later use reads the new ones."""

    class Store(BinaryExpr):
        def evaluate(self, context):
            context.input_taint["a"] = 0x42
            return 0

    shared = BinaryExpr(Op.OR, TaintOperand("a", 0, 15), MemoryOperand(Constant(8, 64), 8))
    twice = BinaryExpr(Op.OR, shared, shared)
    tree = BinaryExpr(Op.XOR, BinaryExpr(Op.OR, twice, Store(Op.OR, twice, twice)),
                      BinaryExpr(Op.LEFT, twice, Constant(16, 64)))
    first = TAINT["a"] & 0xFFFF | TAINT["MEM_0x8_8"]
    assert tree.evaluate(context()) == first ^ ((0x42 | TAINT["MEM_0x8_8"]) << 16)


def test_context_with_keys_of_its_own_equality():
    """Keys whose __eq__ is Python code: every lookup makes its comparisons."""
    compared = []

    class Key(str):
        def __hash__(self):
            return hash(str(self))

        def __eq__(self, other):
            compared.append(str(self))
            return str(self) == other

    ctx = EvalContext({Key("a"): 3, "b": 4}, {}, None)
    dag = doubling(5, BinaryExpr(Op.OR, TaintOperand("a", 0, 7), TaintOperand("b", 0, 7)))
    copied = copied_doubling(5, lambda: BinaryExpr(Op.OR, TaintOperand("a", 0, 7),
                                                   TaintOperand("b", 0, 7)))
    expected = copied.evaluate(ctx)
    plain = list(compared)
    compared.clear()
    assert dag.evaluate(ctx) == expected
    assert compared == plain and len(plain) >= 2**5

