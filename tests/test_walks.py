"""Walks of interior nodes: the module's own operators, avalanche nodes and memory operands are
evaluated and displayed by a loop with a work stack of its own, so a chain of them of any depth
walks to the end, in the order a recursive walk takes and with the results it gives.

A chain is described level by level (`Level`): how a level wraps the node below it, the rule it
applies to the value below it, and the text it writes around the text below it. The value and text
a chain must have are worked out from that description on plain ints and strings; the descriptions
themselves are checked against the pure-Python classes of benchmarks/reference.py. Chains a
million levels deep run in a fresh interpreter each, so that a crash is a failed exit status;
trees of moderate depth, and Python code that changes them while they are walked, run in-process.
"""

import functools
import gc
import operator
import random
import sys
import types
from pathlib import Path
from typing import Callable, NamedTuple

import pytest

import kestrelane.instrumentation.ast as native
from kestrelane.instrumentation.ast import (
    AvalancheExpr,
    BinaryExpr,
    Constant,
    EvalContext,
    MemoryOperand,
    Op,
    TaintOperand,
    UnaryExpr,
)

from support import (
    Boom,
    OverAvalanche,
    OverBinary,
    OverMemory,
    OverUnary,
    SubAvalanche,
    SubBinary,
    SubMemory,
    SubUnary,
    check_propagates,
    run_python,
)

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "benchmarks"))
import reference  # noqa: E402

# --- chains described level by level ---------------------------------------------------------


def key(address, size):
    return f"MEM_{hex(address)}_{size}"


BIG = 1 << 130  # an address past the machine word
# Memory cells the chains read: hits and misses in both modes, negative and wide addresses, and
# decoys under a reached address with another size or in the other mode.
TAINT = {key(0, 8): BIG, key(BIG, 4): 0x10, key(-0x20, 16): 0, key(2**127 - 1, 8): -0x20,
         key(0x1A0, 8): 0x1FF, key(0, 4): 0x99}
VALUES = {key(BIG, 4): -0x20, key(0, 8): 0x1A0, key(0x1A5, 4): 0x7, key(-0x20, 8): BIG,
          key(-0x20, 16): 0x77}


class Level(NamedTuple):
    build: Callable  # (classes, node below) -> node; `classes` is a module or a namespace
    rule: Callable  # value below -> value
    prefix: str
    suffix: str


@functools.cache
def leaf(constant_class, value):
    """One constant per class and value, shared by all the levels that use it."""
    return constant_class(value, 8)


APPLY = {"AND": operator.and_, "OR": operator.or_, "XOR": operator.xor, "LEFT": operator.lshift}

NOT = Level(lambda ns, e: ns.UnaryExpr(ns.Op.NOT, e), operator.invert, "NOT(", ")")


def left(op, c):
    """(below OP c)"""
    return Level(lambda ns, e: ns.BinaryExpr(getattr(ns.Op, op), e, leaf(ns.Constant, c)),
                 lambda v: APPLY[op](v, c), "(", f" {op} {hex(c)})")


def right(op, c):
    """(c OP below)"""
    return Level(lambda ns, e: ns.BinaryExpr(getattr(ns.Op, op), leaf(ns.Constant, c), e),
                 lambda v: APPLY[op](c, v), f"({hex(c)} {op} ", ")")


def avalanche(bits):
    return Level(lambda ns, e: ns.AvalancheExpr(e, bits),
                 lambda v: (1 << bits) - 1 if v != 0 else 0, "AVALANCHE(", ")")


def memory(size, is_taint):
    cells = TAINT if is_taint else VALUES
    return Level(lambda ns, e: ns.MemoryOperand(e, size, is_taint),
                 lambda v: cells.get(key(v, size), 0),
                 f"{'T' if is_taint else 'V'}_MEM[", f", size={size}]")


# Each chain repeats its levels from the bottom up. The operator chains leave the machine word and
# come back (shifts past 127 bits, masks); the mixed one goes through every kind, in both modes.
CHAINS = {
    "not": [NOT],
    "binary lhs": [left("XOR", 0x5A), left("LEFT", 0x7D), left("OR", 0x3), left("AND", 0x1FF)],
    "binary rhs": [right("AND", 0x1FF), right("LEFT", 0x1), right("XOR", 0x155),
                   right("OR", 0x80)],
    "avalanche": [avalanche(bits) for bits in (1, 64, 127, 128, 200, 63)],
    "memory": [memory(8, True), memory(4, False), memory(16, True)],
    "mixed": [NOT, left("XOR", 0x5A), right("AND", 0x1FF), memory(4, False), right("LEFT", 0x1),
              avalanche(127), memory(8, True), left("OR", 0x3), memory(8, False), avalanche(0),
              memory(8, False), left("LEFT", 0x7D), right("XOR", 0x155)],
}


def bottom_value(kind):
    """The constant at the bottom of a chain of `kind`: the memory chain starts at address 0."""
    return 0 if kind == "memory" else 5


def levels_of(kind, depth, start=0):
    """`depth` levels of a chain of `kind`, bottom first, from the `start`-th of its cycle."""
    cycle = CHAINS[kind]
    return [cycle[(start + i) % len(cycle)] for i in range(depth)]


def build(ns, levels, node):
    for level in levels:
        node = level.build(ns, node)
    return node


def expectation(levels, value):
    """The value and the text of a chain of `levels` over a constant of `value`."""
    text = "".join([level.prefix for level in reversed(levels)] + [hex(value)]
                   + [level.suffix for level in levels])
    for level in levels:
        value = level.rule(value)
    return value, text


@pytest.mark.parametrize("kind", CHAINS)
def test_chain_descriptions_agree_with_the_reference(kind):
    # What the deep chains below are checked against: the reference's recursive walk, at a depth
    # it can take, gives the same value and text, and so does the module.
    levels = levels_of(kind, 300)
    value, text = expectation(levels, bottom_value(kind))
    for ns in (reference, native):
        node = build(ns, levels, ns.Constant(bottom_value(kind), 8))
        assert node.evaluate(ns.EvalContext(TAINT, VALUES)) == value
        assert str(node) == text


# --- a million levels, in a fresh interpreter ------------------------------------------------

# Under `make sanitize` (PYTHONMALLOC=malloc, where the interpreter counts no blocks of its own)
# every allocation is traced, so there the chains are a tenth as deep: still far past the
# interpreter's depth limit and the levels a walk takes by recursion.
TRACED = sys.getallocatedblocks() == 0
VERY_DEEP = 100_000 if TRACED else 1_000_000

# Builds a chain of DEPTH levels of KIND over a constant that reports its own release, then, in
# the main thread or in a thread with a stack of STACK bytes, evaluates and displays it and frees
# it. Prints one line per step: "ok", or what differed.
VERY_DEEP_SCRIPT = """
    import gc
    import sys
    import kestrelane.instrumentation.ast as native
    from support import run_on_stack
    from test_walks import TAINT, VALUES, bottom_value, build, expectation, levels_of

    KIND, DEPTH, STACK = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    freed = []

    class Bottom(native.Constant):
        def __del__(self):
            freed.append("bottom")

    levels = levels_of(KIND, DEPTH)
    value, text = expectation(levels, bottom_value(KIND))
    node = build(native, levels, Bottom(bottom_value(KIND), 8))
    del levels

    def first_difference(got, expected):
        at = next((i for i, (a, b) in enumerate(zip(got, expected)) if a != b),
                  min(len(got), len(expected)))
        return f"length {len(got)} for {len(expected)}, first difference at {at}: " \\
               f"{got[at - 20:at + 20]!r} for {expected[at - 20:at + 20]!r}"

    def exercise():
        global node
        got = node.evaluate(native.EvalContext(TAINT, VALUES))
        print("evaluate:", "ok" if got == value else f"{got:#x} for {value:#x}"[:300])
        shown = str(node)
        print("str:", "ok" if shown == text else first_difference(shown, text))
        del shown
        node = None
        gc.collect()
        print("freed", freed)

    run_on_stack(exercise, STACK)
"""


@pytest.mark.no_leak_check  # runs a fresh interpreter
@pytest.mark.parametrize("stack", [0, 256 * 1024], ids=["main thread", "256 KiB thread"])
@pytest.mark.parametrize("kind", CHAINS)
def test_million_level_chain(kind, stack):
    result = run_python(VERY_DEEP_SCRIPT, args=[kind, str(VERY_DEEP), str(stack)], support=True)
    assert result.returncode == 0, result.stderr[-2000:]
    assert result.stdout.splitlines() == ["evaluate: ok", "str: ok", "freed ['bottom']"]


# --- a Python subclass in the middle of a deep chain -----------------------------------------

HALF = 20_000 if TRACED else 200_000


def classes(**replaced):
    """The module's classes, some of them replaced by Python subclasses."""
    return types.SimpleNamespace(**{**vars(native), **replaced})


SUBCLASSES = {
    "subclass": classes(UnaryExpr=SubUnary, BinaryExpr=SubBinary, AvalancheExpr=SubAvalanche,
                        MemoryOperand=SubMemory),
    "override": classes(UnaryExpr=OverUnary, BinaryExpr=OverBinary, AvalancheExpr=OverAvalanche,
                        MemoryOperand=OverMemory),
    "module class": native,
}
MIDDLE = {"unary": NOT, "binary lhs": left("XOR", 0x5A), "binary rhs": right("AND", 0x1FF),
          "avalanche": avalanche(127), "memory": memory(8, False)}


@functools.cache
def half():
    return levels_of("mixed", HALF)


@functools.cache
def middle_expectation(middle):
    return expectation(half() + [MIDDLE[middle]] + half(), 5)


@pytest.mark.no_leak_check  # 400,000 nodes a run; the moderate trees below check the references
@pytest.mark.parametrize("variant", SUBCLASSES)
@pytest.mark.parametrize("middle", MIDDLE)
def test_python_subclass_in_the_middle_of_a_deep_chain(middle, variant):
    # Only the subclass's own level goes through the interpreter (and its recursion guard): the
    # walk hands it over, and its evaluation or display walks the native part below it.
    node = build(native, half(), Constant(5, 8))
    node = MIDDLE[middle].build(SUBCLASSES[variant], node)
    node = build(native, half(), node)
    value, text = middle_expectation(middle)
    assert node.evaluate(EvalContext(TAINT, VALUES)) == value
    assert str(node) == text


# --- order of evaluation, display and errors -------------------------------------------------


class Plan:
    """What the logged leaves of one tree share: the labels of the leaves in the order they were
    reached, and the label of the leaf that raises `error` instead of going on (None: none)."""

    def __init__(self):
        self.log, self.fail, self.error = [], None, Boom("leaf")

    def reach(self, label):
        self.log.append(label)
        if label == self.fail:
            raise self.error


def logging_leaf(base):
    class Logged(base):
        """A leaf that tells its plan when it is evaluated or displayed."""

        def __init__(self, plan, label, *args):
            super().__init__(*args)
            self.plan, self.label = plan, label

        def evaluate(self, context):
            self.plan.reach(self.label)
            return super().evaluate(context)

        def __format__(self, fmt):
            self.plan.reach(self.label)
            return format(str(self), fmt)

    return Logged


LOGGED = {ns: (logging_leaf(ns.Constant), logging_leaf(ns.TaintOperand))
          for ns in (native, reference)}
REGISTERS = ({"r0": 0x1234, "r1": -0x77, "r2": BIG | 0xF0F}, {"r0": 0x5, "r1": 0x1A0, "r3": 1})


def side(rng, depth):
    """A small tree of any kind."""
    if depth == 0 or rng.random() < 0.3:
        if rng.random() < 0.5:
            return ("const", rng.choice([0, 1, 0x1A0, -3, BIG]))
        return ("reg", f"r{rng.randrange(4)}", rng.randrange(4), rng.randrange(4, 140),
                rng.random() < 0.5)
    kind = rng.randrange(4)
    if kind == 0:
        return ("not", side(rng, depth - 1))
    if kind == 1:
        return ("ava", side(rng, depth - 1), rng.choice([0, 1, 8, 127, 130]))
    if kind == 2:
        return ("mem", side(rng, depth - 1), rng.choice([4, 8]), rng.random() < 0.5)
    return ("bin", rng.choice(["AND", "OR", "XOR"]), side(rng, depth - 1), side(rng, depth - 1))


def spine(rng, depth):
    """A tree `depth` levels deep along one path, with small trees beside it on either side."""
    tree = side(rng, 1)
    for _ in range(depth):
        kind = rng.randrange(6)
        if kind == 0:
            tree = ("not", tree)
        elif kind == 1:
            tree = ("ava", tree, rng.choice([0, 1, 64, 127, 128]))
        elif kind == 2:
            tree = ("mem", tree, rng.choice([4, 8]), rng.random() < 0.5)
        elif kind == 3:
            tree = ("bin", "LEFT", tree, ("const", rng.randrange(4)))  # counts stay small
        else:
            other = side(rng, 3)
            pair = (tree, other) if kind == 4 else (other, tree)
            tree = ("bin", rng.choice(["AND", "OR", "XOR"]), *pair)
    return tree


def make(ns, tree, plan, labels):
    """The tree built from `ns`'s classes, its leaves labelled 0, 1, 2, ... from left to right."""
    kind, *args = tree
    if kind in ("const", "reg"):
        label = next(labels)
        constant, operand = LOGGED[ns]
        return constant(plan, label, args[0], 8) if kind == "const" else operand(plan, label, *args)
    if kind == "not":
        return ns.UnaryExpr(ns.Op.NOT, make(ns, args[0], plan, labels))
    if kind == "ava":
        return ns.AvalancheExpr(make(ns, args[0], plan, labels), args[1])
    if kind == "mem":
        return ns.MemoryOperand(make(ns, args[0], plan, labels), *args[1:])
    lhs = make(ns, args[1], plan, labels)
    return ns.BinaryExpr(getattr(ns.Op, args[0]), lhs, make(ns, args[2], plan, labels))


def made(ns, seed):
    plan = Plan()
    labels = iter(range(10**6))
    node = make(ns, spine(random.Random(seed), 300), plan, labels)
    return node, plan, next(labels)


@functools.cache
def reference_results(seed):
    node, plan, _ = made(reference, seed)
    return node.evaluate(reference.EvalContext(*REGISTERS)), str(node)


SEEDS = [1, 2, 3]


def walked(step, node, context):
    return node.evaluate(context) if step == "evaluate" else str(node)


@pytest.mark.parametrize("seed", SEEDS)
def test_leaves_are_reached_left_to_right(seed):
    node, plan, count = made(native, seed)
    value, text = reference_results(seed)
    assert node.evaluate(EvalContext(*REGISTERS)) == value
    assert plan.log == list(range(count))
    plan.log.clear()
    assert str(node) == text
    assert plan.log == list(range(count))


@pytest.mark.parametrize("where", [0, 0.3, 0.7, 1])
@pytest.mark.parametrize("step", ["evaluate", "str"])
def test_error_at_a_leaf_ends_the_walk(step, where):
    node, plan, count = made(native, SEEDS[0])
    context = EvalContext(*REGISTERS)
    plan.fail = round(where * (count - 1))
    check_propagates(plan.error, walked, step, node, context)
    assert plan.log == list(range(plan.fail + 1))  # no leaf after the failing one
    plan.fail = None
    value, text = reference_results(SEEDS[0])
    assert walked(step, node, context) == (value if step == "evaluate" else text)


# --- trees changed while they are walked -----------------------------------------------------

MODERATE = 500


def acting_leaf(base):
    class Acting(base):
        """A constant that runs `action` when it is evaluated or displayed, and tells `freed`
        when it is released."""

        def __init__(self, action, value, freed):
            super().__init__(value, 8)
            self.action, self.freed = action, freed

        def evaluate(self, context):
            self.action()
            return super().evaluate(context)

        def __format__(self, fmt):
            self.action()
            return format(str(self), fmt)

        def __del__(self):
            self.freed.append("leaf")

    return Acting


ACTING = {ns: acting_leaf(ns.Constant) for ns in (native, reference)}
LITTER = []


def litter():
    """Frees what was just dropped and fills freed memory with fresh nodes, so that a walk still
    reading a freed node reads one of these instead."""
    gc.collect()
    LITTER.extend(cls.__new__(cls) for cls in (BinaryExpr, UnaryExpr, AvalancheExpr, MemoryOperand,
                                               Constant) for _ in range(50))


@pytest.fixture(autouse=True)
def sweep_litter():
    yield
    LITTER.clear()


def rhs_replacing_chain(ns, freed, act=True):
    """MODERATE binary nodes, the chain on the left, over a leaf that replaces the right operand
    of every third of them (not read yet) by a new chain of the module's nodes."""
    parents = []

    def replace():
        for i, parent in enumerate(parents[::3] if act else []):
            parent.rhs = build(ns, levels_of("mixed", 40, i), ns.Constant(i, 8))

    node = ACTING[ns](replace, 0x5, freed)
    for i in range(MODERATE):
        op = getattr(ns.Op, ("XOR", "OR", "XOR")[i % 3])
        node = ns.BinaryExpr(op, node, ns.Constant(i * 0x1111, 8))
        parents.append(node)
    return node


def lower_part_dropping_chain(ns, freed, act=True):
    """A mixed chain of MODERATE levels over a leaf that replaces the field through which every
    seventh level holds the level below it (the walk is in there) by a constant: the levels in
    between, and the leaf, are left with no owner but the walk."""
    parents = []

    def drop():
        for i, (parent, field) in enumerate(parents if act else []):
            setattr(parent, field, ns.Constant(i, 8))
        parents.clear()
        litter()

    node = ACTING[ns](drop, 0x5, freed)
    # From the 8th level of the cycle on, so that the last constant put in changes the value.
    for i, level in enumerate(levels_of("mixed", MODERATE, 8)):
        below, node = node, level.build(ns, node)
        if i % 7 == 6:
            field = next(name for name in ("expr", "lhs", "rhs", "address_expr")
                         if getattr(node, name, None) is below)
            parents.append((node, field))
    return node


@pytest.mark.parametrize("make, leaf_freed", [(rhs_replacing_chain, []),
                                              (lower_part_dropping_chain, ["leaf"])])
@pytest.mark.parametrize("step", ["evaluate", "str"])
def test_chain_changed_during_its_walk(make, leaf_freed, step):
    # The walk reads each child field when it gets to it, and holds every node it is in: it ends
    # with what a recursive walk gives (the reference's result), lets the nodes it held go, and
    # the next walk takes the tree as it was left.
    results = {}
    for ns in (reference, native):
        freed = []
        context = ns.EvalContext(TAINT, VALUES)
        node = make(ns, freed)
        first = walked(step, node, context)
        gc.collect()
        results[ns] = (first, list(freed), walked(step, node, context))
    assert results[native] == results[reference]
    first, freed, again = results[native]
    assert freed == leaf_freed
    # The change shows: the new operands are used at once; the dropped parts only until the
    # walk is out of them.
    unchanged = walked(step, make(native, [], act=False), EvalContext(TAINT, VALUES))
    if make is rhs_replacing_chain:
        assert first == again != unchanged
    else:
        assert first == unchanged != again


class Flipping(UnaryExpr):
    """NOT(...) whose display first flips `is_taint` of the memory operands in `flipped` and sets
    `size` of those in `resized` to 1: operands above it, whose prefix is already written."""

    def __format__(self, fmt):
        for operand in self.flipped:
            operand.is_taint = not operand.is_taint
        for operand in self.resized:
            operand.size = 1
        return format(str(self), fmt)


def flipping_address(name):
    address = Flipping(Op.NOT, TaintOperand(name, 0, 7))
    address.flipped, address.resized = [], []
    return address


# The register names make the text go wide (to one, two or four bytes a character) after the
# memory operand's prefix was written, or before it.
@pytest.mark.parametrize("before, name", [
    (None, "r1"), (None, "rä"), (None, "r€"), (None, "r😀"), ("rä", "r1"), ("rä", "r€"),
    ("r€", "r😀"),
])
def test_memory_prefix_is_read_before_the_address_display(before, name):
    address = flipping_address(name)
    operand = MemoryOperand(address, 8, True)
    address.flipped.append(operand)
    node = operand if before is None else BinaryExpr(Op.OR, TaintOperand(before, 3, 3), operand)
    head, tail = ("", "") if before is None else (f"(T_{before}[3] OR ", ")")
    # Each display flips the operand after its prefix was written: the text shows the mode the
    # operand had when the display reached it.
    assert str(node) == f"{head}T_MEM[NOT(T_{name}[7:0]), size=8]{tail}"
    assert not operand.is_taint
    assert str(node) == f"{head}V_MEM[NOT(T_{name}[7:0]), size=8]{tail}"
    assert operand.is_taint


@pytest.mark.parametrize("name", ["r1", "rä", "r😀"])
def test_memory_prefixes_left_by_a_deep_address_display(name):
    # A few thousand memory operands over an address whose display flips every third of them and
    # resizes every fifth: each prefix is the one read before the address's display, each size
    # the one read after it.
    address = flipping_address(name)
    node, operands = address, []
    for i in range(3000):
        node = MemoryOperand(node, 2 + i % 7, i % 2 == 0)
        operands.append(node)
    address.flipped, address.resized = operands[::3], operands[::5]
    prefixes, suffixes = [], []
    for i in range(3000):
        is_taint = i % 2 == 0
        prefixes.append("T_MEM[" if is_taint else "V_MEM[")
        suffixes.append(f", size={1 if i % 5 == 0 else 2 + i % 7}]")
    text = "".join(prefixes[::-1]) + f"NOT(T_{name}[7:0])" + "".join(suffixes)
    assert str(node) == text
