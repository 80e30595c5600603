"""Differential fuzzing of the native module against the pure-Python implementation in
benchmarks/reference.py.

Hypothesis draws descriptions of expression trees, evaluation contexts, circuits and instruction
cells; `build` turns one description into the same object graph twice, once from the native
classes and once from the reference ones (Python subclasses, with and without `evaluate`
overrides, included on both sides). The properties:

- every failure is an ordinary Python exception (never a SystemError, never a crash);
- evaluating changes neither the objects nor the context's dictionaries;
- both implementations agree on every result, display text, exception type and message, and on
  the machine states handed to the cell simulator;
- a pickled-and-loaded (every protocol) or deep-copied object displays and evaluates exactly as
  the original.

Flip nodes, Python nodes whose display flips `is_taint` or sets `size` of the memory operands
above them, make both implementations show in which order a display reads those fields. Trees
share sub-trees (the same description reached twice is built once), among them doubling DAGs a
few levels deep, some with Swap nodes: Python nodes whose evaluation swaps a field of the shared
sub-tree between two of its uses, which a walk that remembered its value would miss. Each
example records as Hypothesis events what its evaluation did (pytest
--hypothesis-show-statistics); the share tests at the end pin that most examples evaluate for
real.

Budgets are settings profiles chosen by KESTRELANE_FUZZ (tests/conftest.py).
"""

import collections
import copy
import functools
import os
import pickle
import re
import sys
from pathlib import Path

import pytest
from hypothesis import HealthCheck, Phase, event, example, given, note, settings
from hypothesis import strategies as st

import kestrelane.instrumentation.ast as native
from kestrelane.simulator import MachineState
from kestrelane.types import X86_64

from support import Boom, RecordingSimulator

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "benchmarks"))
import reference  # noqa: E402

# A deprecation (such as ~ on a bool) raised as an error becomes part of the compared outcomes.
pytestmark = [pytest.mark.fuzz, pytest.mark.filterwarnings("error::DeprecationWarning")]

MODULE_PREFIX = native.__name__ + "."

NODE_CLASSES = ["TaintOperand", "MemoryOperand", "Constant", "UnaryExpr", "BinaryExpr",
                "AvalancheExpr", "InstructionCellExpr"]
FIELDS = {
    "EvalContext": ("input_taint", "input_values", "simulator"),
    "Expr": (),
    "TaintOperand": ("name", "bit_start", "bit_end", "is_taint"),
    "MemoryOperand": ("address_expr", "size", "is_taint"),
    "Constant": ("value", "size"),
    "UnaryExpr": ("op", "expr"),
    "BinaryExpr": ("op", "lhs", "rhs"),
    "AvalancheExpr": ("expr", "size_bits"),
    "InstructionCellExpr": ("architecture", "instruction", "out_reg", "out_bit_start",
                            "out_bit_end", "inputs"),
    "TaintAssignment": ("target", "dependencies", "expression", "expression_str"),
    "LogicCircuit": ("assignments", "architecture", "instruction", "state_format"),
}


# --- Python classes built on either implementation -------------------------------------------
# The native ones are module globals so that they pickle by reference; the reference ones carry
# the same names, so that a type name in an error message reads alike on both sides.

def returns(value, context):
    """An `evaluate` assigned to an instance: functools.partial(returns, value)."""
    return value


def python_classes(ns):
    classes = {}

    def fixed_evaluate(self, context):
        if isinstance(self.result, BaseException):
            raise self.result
        return self.result

    def fixed_init(self, result):
        self.result = result

    def overriding(base):
        def evaluate(self, context):
            return base.evaluate(self, context) ^ self.tweak
        return evaluate

    def make(name, bases, body):
        cls = type(name, bases, {"__module__": __name__, "__qualname__": name, **body})
        classes[name] = cls
        return cls

    def flip_init(self, result, flip_taint, size):
        self.result, self.flip_taint, self.new_size = result, flip_taint, size
        self.above = []  # the memory operands above it, filled in by the builder

    def flip_str(self):
        for operand in self.above:
            if self.flip_taint:
                operand.is_taint = not operand.is_taint
            if self.new_size is not None:
                operand.size = self.new_size
        return f"flip({self.result!r})"

    def swap_init(self, target, field, replacement, result):
        self.target, self.field, self.replacement, self.result = target, field, replacement, result

    def swap_evaluate(self, context):
        held = getattr(self.target, self.field)
        setattr(self.target, self.field, self.replacement)
        self.replacement = held
        return fixed_evaluate(self, context)

    # Direct subclasses of Expr: one returns or raises a fixed result, one has no evaluation, one
    # returns a fixed result and changes the memory operands above it when it is displayed, one
    # returns a fixed result after swapping a field of its target with the value it holds.
    make("Fixed", (ns.Expr,), {"__init__": fixed_init, "evaluate": fixed_evaluate})
    make("Swap", (ns.Expr,), {"__init__": swap_init, "evaluate": swap_evaluate})
    make("Flip", (ns.Expr,), {"__init__": flip_init, "evaluate": fixed_evaluate,
                              "__str__": flip_str})
    make("Bare", (ns.Expr,), {})
    for base_name in NODE_CLASSES:
        base = getattr(ns, base_name)
        make("Sub" + base_name, (base,), {})
        make("Over" + base_name, (base,), {"evaluate": overriding(base)})
    make("SubTaintAssignment", (ns.TaintAssignment,), {})
    make("SubLogicCircuit", (ns.LogicCircuit,), {})
    make("SubEvalContext", (ns.EvalContext,), {})
    return classes


NATIVE_CLASSES = python_classes(native)
REFERENCE_CLASSES = python_classes(reference)
globals().update(NATIVE_CLASSES)

SIDES = {native: NATIVE_CLASSES, reference: REFERENCE_CLASSES}


# --- descriptions and their strategies --------------------------------------------------------
# A description is a tuple naming what to build; the same tuple object reached twice is built
# once, so shared descriptions become shared sub-trees.
#
# The strategies aim at evaluation: operands read a small pool of names that the contexts hold,
# memory operands compute addresses that the contexts' memory keys name, and most circuits
# evaluate several assignments to the end. None, wrong types, odd names and values that make an
# operation fail stay in every strategy at a small weight (`mostly`), so that the error paths
# are compared too. The events recorded by the properties show the shares (pytest
# --hypothesis-show-statistics); the share tests at the end of this file pin them.

def mostly(usual, odd, odd_percent=5):
    """`usual`, or `odd` about `odd_percent` times in a hundred; shrinking goes to `usual`."""
    @st.composite
    def strategy(draw):
        return draw(odd if draw(st.integers(0, 99)) >= 100 - odd_percent else usual)
    return strategy()


SMALL = st.integers(-4, 300)
# Machine words, half of them with bit 63 set.
WORDS = st.integers(0, 2**63 - 1) | st.integers(2**63, 2**64 - 1)
WIDE = (
    st.sampled_from([2**31 - 1, -2**31, 2**63 - 1, 2**63, 2**64 - 1, 2**64, -2**63, -2**64 - 1])
    | st.integers(2**64, 2**64 + 2**20)
    | st.integers(2**128, 2**130)
    | st.integers(-2**130, -2**64)
)
OTHER = (
    st.booleans()
    | st.floats(allow_nan=True, allow_infinity=True)
    | st.sampled_from([0.0, -0.0, 0.5])
    | st.text(max_size=3)
    | st.none()
)
# Taint states as instructions leave them: whole registers, their low parts, the top bit.
MASKS = st.sampled_from([2**64 - 1, 2**32 - 1, 2**16 - 1, 2**8 - 1, 2**63, 2**64 - 2**32,
                         2**64 - 256])
INTS = MASKS | SMALL | WORDS | WIDE
VALUES = mostly(INTS, OTHER, 3)
# What may become a left-shift count: a count of more than a few hundred bits would make the
# host allocate a huge integer, which tells nothing about either implementation.
COUNTS = mostly(st.integers(0, 200), st.integers(-3, -1) | OTHER)
ERRORS = st.sampled_from([("Boom", "boom"), ("ValueError", "bad value"), ("KeyError", "k")])

# The names the operands read and the contexts hold, then odd ones.
POOL = ["r1", "r2", "rax", "ptr", "rä"]
ODD_NAMES = ["", "MEM_0x10_8", "absent", "r😀"]
REGISTERS = mostly(st.sampled_from(POOL), st.sampled_from(ODD_NAMES), 10)
NAMES = mostly(REGISTERS, st.none(), 3)
# The addresses the memory operands compute (a constant, the value of "ptr", a Python node) and
# the contexts' memory keys name, then odd ones.
ADDRESS_POOL = [0, 16, 4096]
ODD_ADDRESSES = [-16, 2**64, True, 1]
ADDRESSES = mostly(st.sampled_from(ADDRESS_POOL), st.sampled_from(ODD_ADDRESSES), 15)
MEMORY_SIZES = [1, 8]
SIZES = mostly(st.sampled_from(MEMORY_SIZES),
               st.integers(-2, 16) | st.sampled_from([2**31 - 1, -2**31]), 15)
# Sizes of memory targets: their bit range stays small, or overflows the signed 32-bit range.
TARGET_SIZES = mostly(st.sampled_from(MEMORY_SIZES), st.integers(-2, 16) | st.sampled_from(
    [2**28 + 1, 2**30, -2**28, 2**31 - 1, -2**31]), 4)
INT32 = (-2**31, 2**31 - 1)

# Operators: mostly members of Op, some as their names (they evaluate alike, and their display
# fails alike), a few that are no operator.
GOOD_OPS = ["AND", "OR", "XOR", "NOT", "LEFT"]
OPS = mostly(
    st.sampled_from(GOOD_OPS).map(lambda n: ("Op", n)),
    st.sampled_from(GOOD_OPS + ["FOO", ""]).map(lambda n: ("str", n)) | st.sampled_from([None, 5]),
    15)
BINARY_OPS = mostly(st.sampled_from(["AND", "OR", "XOR"]).map(lambda n: ("Op", n)), OPS, 5)
UNARY_OPS = mostly(st.just(("Op", "NOT")), OPS, 5)
VARIANTS = mostly(
    st.just(None),
    st.just(("sub",))
    | st.integers(0, 255).map(lambda t: ("over", t))
    | VALUES.map(lambda v: ("attr", v)),
    25)
PLAIN_OR_SUB = st.sampled_from([None, ("sub",)])


# (bit_start, width) of the slices instructions take: a whole 64-bit register, its low half,
# word and byte, the second byte, a single bit; and 63, 65 or 64 bits off by one.
REGISTER_SLICES = [(0, 64), (0, 64), (0, 32), (0, 16), (0, 8), (8, 8), (32, 32), (0, 1), (63, 1),
                   (0, 63), (1, 64), (0, 65)]


@st.composite
def slice_bounds(draw, far=True):
    """(bit_start, bit_end): mostly the slices of REGISTER_SLICES, else anywhere below bit 210;
    also empty, reversed and negative ranges, and ranges near the ends of the signed 32-bit
    range, but never one more than a few hundred bits wide."""
    usual = mostly(st.sampled_from(REGISTER_SLICES),
                   st.tuples(st.integers(0, 70), st.integers(1, 140)), 40)
    odd = st.tuples(st.integers(-3, 140), st.integers(-3, 0) | st.sampled_from([-200, -2**31]))
    if far:
        odd |= st.tuples(st.sampled_from([2**31 - 1, 2**31 - 8, -2**31]), st.integers(-3, 140))
    start, width = draw(mostly(usual, odd, 3))
    end = start + width - 1
    if not INT32[0] <= end <= INT32[1]:
        end = INT32[0]
    return start, end


def taint_operands(far=True, widths=None, variants=VARIANTS, names=NAMES):
    @st.composite
    def strategy(draw):
        if widths is None:
            start, end = draw(slice_bounds(far))
        else:
            start = draw(st.integers(-1, 70))
            end = start + draw(widths) - 1
        return ("taint", draw(names), start, end, draw(st.booleans()), draw(variants))
    return strategy()


# A Python node whose display flips `is_taint` of the memory operands above it (with
# `flip_taint`) and sets their `size` (unless None): those operands have written their prefix,
# not yet their size. It evaluates to a fixed result, usually an address of the pool.
FLIPS = st.tuples(st.just("flip"), mostly(ADDRESSES, VALUES, 20), st.booleans(),
                  st.sampled_from([None, None, 1, 8, 3]))


def leaves(flips=True):
    usual = [
        # Register operands, the leaves that read the context, come twice as often as the others.
        taint_operands(),
        taint_operands(),
        st.tuples(st.just("const"), VALUES, SIZES, VARIANTS),
        st.tuples(st.just("fixed"), VALUES),
    ]
    odd = (st.tuples(st.just("fixed"), ERRORS.map(lambda e: ("raise",) + e))
           | st.sampled_from([("bare",), ("expr",), None]))
    if flips:
        usual.append(FLIPS)
    return mostly(st.one_of(usual), odd, 3)


def shift_counts():
    """Trees whose value is a small shift count, a negative one or no integer at all."""
    return st.recursive(
        mostly(st.one_of(
            st.tuples(st.just("const"), COUNTS, SIZES, PLAIN_OR_SUB),
            st.tuples(st.just("fixed"), COUNTS),
            taint_operands(widths=mostly(st.integers(1, 8), st.integers(-1, 0)),
                           variants=PLAIN_OR_SUB),
        ), st.none(), 3),
        lambda inner: mostly(
            st.tuples(st.just("aval"), inner, st.integers(0, 8), PLAIN_OR_SUB),
            st.tuples(st.just("unary"), UNARY_OPS, inner, PLAIN_OR_SUB)
            | st.tuples(st.just("aval"), inner, st.integers(-2, -1), PLAIN_OR_SUB),
            10),
        max_leaves=4,
    )


CELL_INPUT_NAMES = mostly(
    st.sampled_from(POOL) | st.sampled_from(["MEM_0x10", "MEM_0x1000", "MEM_ptr"]),
    st.sampled_from(["", "absent", "MEM_0x10_8", "MEM_0x0010", "MEM_", "MEM_0x", "MEM_0xzz",
                     "MEM_0X10", "MEM_r1", None, 3]),
    2)

LEFT = [("Op", "LEFT"), ("str", "LEFT")]
NOT_LEFT = BINARY_OPS.filter(lambda op: op not in LEFT)


def addresses(inner, flips):
    """Address trees: mostly a constant of the pool, the value of "ptr" (a pool address in the
    contexts) or, for the displays, a node that flips the operand above it; else any tree."""
    usual = [st.tuples(st.just("const"), ADDRESSES, st.just(8), PLAIN_OR_SUB),
             st.tuples(st.just("taint"), st.just("ptr"), st.just(0), st.just(63),
                       st.just(False), PLAIN_OR_SUB)]
    if flips:
        usual.append(FLIPS)
    return mostly(st.one_of(usual), inner, 30)


def cells(inner):
    cell_input = st.tuples(CELL_INPUT_NAMES, mostly(inner, st.sampled_from(
        [("value", 5), ("value", "x")]), 2))
    return st.tuples(
        st.just("cell"), st.sampled_from([None, "x86"]),
        mostly(st.sampled_from(["4801d8", "90"]), st.none(), 5),
        NAMES, st.integers(-2, 70), st.integers(-2, 70),
        mostly(st.lists(cell_input, max_size=4), st.none(), 3), VARIANTS,
    )


def swaps(kind, inner):
    """(field, new value) a Swap node may put into a node of `kind`, or None for a kind it leaves
    alone: a node, an operator or a value, each of a type the field takes on both sides."""
    nodes = inner.filter(lambda d: d is not None).map(lambda d: ("node", d))
    def values(strategy):
        return strategy.map(lambda v: ("value", v))
    fields = {
        "binary": st.tuples(st.sampled_from(["lhs", "rhs"]), nodes)
        | st.tuples(st.just("op"), BINARY_OPS.map(lambda op: ("op", op))),
        "unary": st.tuples(st.just("expr"), nodes)
        | st.tuples(st.just("op"), UNARY_OPS.map(lambda op: ("op", op))),
        "aval": st.tuples(st.just("expr"), nodes)
        | st.tuples(st.just("size_bits"), values(st.integers(0, 70))),
        "mem": st.tuples(st.just("address_expr"), nodes)
        | st.tuples(st.just("size"), values(st.sampled_from(MEMORY_SIZES)))
        | st.tuples(st.just("is_taint"), values(st.booleans())),
        "taint": st.tuples(st.just("name"), values(st.sampled_from(POOL)))
        | st.tuples(st.just("bit_start"), values(st.integers(0, 16)))
        | st.tuples(st.just("is_taint"), values(st.booleans())),
        "const": st.tuples(st.just("value"), values(INTS)),
    }
    return fields.get(kind)


def dags(inner, mutate):
    """A doubling DAG: one to four levels, each a binary operator over the level below, used
    twice. With `mutate`, a level may put a Swap node of the level below between its two uses."""
    @st.composite
    def strategy(draw):
        node = draw(inner.filter(lambda d: d is not None))
        for _ in range(draw(st.integers(1, 4))):
            other = node
            change = swaps(node[0], inner) if mutate else None
            if change is not None and draw(st.booleans()):
                field, replacement = draw(change)
                swap = ("swap", node, field, replacement, draw(VALUES))
                other = ("binary", draw(NOT_LEFT), swap, node, None)
            node = ("binary", draw(NOT_LEFT), node, other, draw(VARIANTS))
        return node
    return strategy()


def extend(flips, mutate=False):
    def extend(inner):
        binary = st.one_of(
            st.tuples(st.just("binary"), NOT_LEFT, inner, inner, VARIANTS),
            # A left shift counts by a tree whose value stays small.
            st.tuples(st.just("binary"), st.sampled_from(LEFT), inner, shift_counts(), VARIANTS),
            # The same sub-tree on both sides.
            st.tuples(NOT_LEFT, inner, VARIANTS).map(lambda t: ("binary", t[0], t[1], t[1], t[2])),
        )
        return st.one_of(
            st.tuples(st.just("unary"), UNARY_OPS, inner, VARIANTS),
            binary,
            binary,
            st.tuples(st.just("aval"), inner, mostly(st.sampled_from([1, 8, 32, 64, 64, 65]) |
                                                     st.integers(0, 300), st.integers(-3, -1),
                                                     3),
                      VARIANTS),
            st.tuples(st.just("mem"), addresses(inner, flips), SIZES, st.booleans(), VARIANTS),
            cells(inner),
            dags(inner, mutate),
            dags(inner, mutate),
        )
    return extend


def trees(flips=True, max_leaves=12, mutate=False):
    return st.recursive(leaves(flips), extend(flips, mutate), max_leaves=max_leaves)


# Swap nodes change the tree as it is evaluated: the properties that compare two evaluations of
# one graph (a round trip's, a compiled circuit's) leave them out.
TREES = trees(mutate=True)
# Without nodes whose display changes the tree: a round trip must display as the original.
STABLE_TREES = trees(flips=False)

TAINT_KEYS = mostly(
    mostly(st.sampled_from(POOL), st.sampled_from(
        [f"MEM_{hex(a)}_{s}" for a in ADDRESS_POOL for s in MEMORY_SIZES]), 30),
    st.sampled_from(ODD_NAMES) | st.sampled_from(
        [f"MEM_{hex(a)}_{s}" for a in ODD_ADDRESSES for s in MEMORY_SIZES]),
    10)
DICTS = mostly(st.lists(st.tuples(TAINT_KEYS, VALUES), min_size=3, max_size=8)
               | st.lists(st.tuples(TAINT_KEYS, VALUES), max_size=1), st.none(), 3)
VALUE_DICTS = mostly(
    st.lists(st.tuples(TAINT_KEYS, mostly(VALUES, ADDRESSES, 30)), max_size=6)
    # A pointer register holding an address, for memory operands and cell inputs.
    .flatmap(lambda items: ADDRESSES.map(lambda a: [("ptr", a), *items])),
    st.none(), 3)
SIMULATORS = mostly(
    mostly(VALUES.map(lambda v: ("sim", v)), st.none(), 5),
    ERRORS.map(lambda e: ("sim", ("raise",) + e)), 5)
CONTEXTS = mostly(
    st.tuples(st.just("ctx"), DICTS, VALUE_DICTS, SIMULATORS, PLAIN_OR_SUB),
    st.none(), 3)


def circuits(flips=True, mutate=False):
    """Circuits of mostly 1 to 8 assignments over a small pool of trees, so that assignments
    share sub-trees; their targets are registers and memory cells of the pools."""
    rules = trees(flips, max_leaves=8, mutate=mutate)

    @st.composite
    def strategy(draw):
        pool = draw(st.lists(rules, min_size=1, max_size=4))
        pick = st.sampled_from(pool)
        register_target = taint_operands(far=False, variants=PLAIN_OR_SUB)
        target = mostly(
            mostly(register_target,
                   st.tuples(st.just("mem"), addresses(pick, flips),
                             TARGET_SIZES, st.booleans(), PLAIN_OR_SUB), 30),
            st.sampled_from([None, ("const", 1, 8, None), ("fixed", 3)]), 1)
        dependency = mostly(pick, st.sampled_from(
            [("value", 5), ("value", "text"), ("value", 1.5), None]), 3)
        # The rule: an expression, else (without one) the text, which cannot be evaluated, else
        # the OR of the dependencies.
        rule = mostly(
            st.tuples(pick, st.lists(pick, max_size=2), st.sampled_from(["", "r2 + r3", None]))
            | st.tuples(st.none(), st.lists(dependency, max_size=3), st.sampled_from(["", None])),
            st.tuples(st.none(), st.lists(dependency, max_size=3) | st.none(),
                      st.sampled_from(["r2 + r3", "", None])),
            2)
        assignment = st.tuples(st.just("assign"), target, rule, PLAIN_OR_SUB).map(
            lambda t: ("assign", t[1], t[2][1], t[2][0], t[2][2], t[3]))
        element = mostly(assignment, st.sampled_from(
            [("value", 7), ("value", "raw text"), ("value", None)]), 1)
        assignments = mostly(st.lists(element, min_size=1, max_size=8),
                             st.none() | st.just([]), 4)
        return ("circuit", draw(assignments), draw(st.sampled_from([None, "x86"])),
                draw(st.sampled_from(["add rax, rbx", None])),
                draw(st.sampled_from([["rax"], None])), draw(PLAIN_OR_SUB))
    return strategy()


# --- building a description with one implementation -----------------------------------------

def make_error(kind, message):
    return {"Boom": Boom, "ValueError": ValueError, "KeyError": KeyError}[kind](message)


def make_value(value):
    return make_error(*value[1:]) if isinstance(value, tuple) and value[0] == "raise" else value


class Builder:
    def __init__(self, ns):
        self.ns = ns
        self.classes = SIDES[ns]
        self.memo = {}
        self.flips = []  # the Flip nodes built, in order

    def op(self, desc):
        if isinstance(desc, tuple):
            kind, name = desc
            return getattr(self.ns.Op, name) if kind == "Op" else name
        return desc

    def cls(self, name, variant):
        if variant is None:
            return getattr(self.ns, name)
        return self.classes[("Over" if variant[0] == "over" else "Sub") + name]

    def finish(self, obj, variant):
        if variant is not None and variant[0] == "over":
            obj.tweak = variant[1]
        elif variant is not None and variant[0] == "attr":
            obj.evaluate = functools.partial(returns, variant[1])
        return obj

    def __call__(self, desc):
        if desc is None:
            return None
        key = id(desc)
        if key not in self.memo:
            self.memo[key] = self.make(desc)
        return self.memo[key]

    def make(self, desc):
        ns, kind = self.ns, desc[0]
        if kind == "taint":
            _, name, start, end, is_taint, variant = desc
            return self.finish(self.cls("TaintOperand", variant)(name, start, end, is_taint),
                               variant)
        if kind == "mem":
            _, address, size, is_taint, variant = desc
            first_flip = len(self.flips)
            operand = self.finish(
                self.cls("MemoryOperand", variant)(self(address), size, is_taint), variant)
            for flip in self.flips[first_flip:]:
                flip.above.append(operand)
            return operand
        if kind == "const":
            _, value, size, variant = desc
            return self.finish(self.cls("Constant", variant)(value, size), variant)
        if kind == "unary":
            _, op, expr, variant = desc
            return self.finish(self.cls("UnaryExpr", variant)(self.op(op), self(expr)), variant)
        if kind == "binary":
            _, op, lhs, rhs, variant = desc
            return self.finish(
                self.cls("BinaryExpr", variant)(self.op(op), self(lhs), self(rhs)), variant)
        if kind == "aval":
            _, expr, size_bits, variant = desc
            return self.finish(self.cls("AvalancheExpr", variant)(self(expr), size_bits),
                               variant)
        if kind == "cell":
            _, arch, instruction, out_reg, start, end, inputs, variant = desc
            built = None if inputs is None else {name: self(node) for name, node in inputs}
            cell = self.cls("InstructionCellExpr", variant)(
                X86_64 if arch else None, instruction, out_reg, start, end, built)
            return self.finish(cell, variant)
        if kind == "fixed":
            return self.classes["Fixed"](make_value(desc[1]))
        if kind == "flip":
            flip = self.classes["Flip"](*desc[1:])
            self.flips.append(flip)
            return flip
        if kind == "swap":
            _, target, field, (how, replacement), result = desc
            new = {"node": self, "op": self.op, "value": lambda v: v}[how](replacement)
            return self.classes["Swap"](self(target), field, new, make_value(result))
        if kind == "bare":
            return self.classes["Bare"]()
        if kind == "expr":
            return ns.Expr()
        if kind == "value":
            return desc[1]
        if kind == "ctx":
            _, taint, values, simulator, variant = desc
            if simulator is not None:
                simulator = RecordingSimulator(make_value(simulator[1]))
            return self.cls("EvalContext", variant)(
                None if taint is None else dict(taint),
                None if values is None else dict(values), simulator)
        if kind == "assign":
            _, target, dependencies, expression, expression_str, variant = desc
            return self.cls("TaintAssignment", variant)(
                self(target), None if dependencies is None else [self(d) for d in dependencies],
                self(expression), expression_str)
        if kind == "circuit":
            _, assignments, arch, instruction, state_format, variant = desc
            return self.cls("LogicCircuit", variant)(
                None if assignments is None else [self(a) for a in assignments],
                X86_64 if arch else None, instruction,
                None if state_format is None else list(state_format))
        raise AssertionError(f"unknown description {desc!r}")


# --- observing results -----------------------------------------------------------------------

def canonical(value):
    """A comparable form of a result: exact types, NaN equal to itself, key order kept."""
    if isinstance(value, float):
        return ("float", repr(value))
    if isinstance(value, dict):
        return ("dict", [(canonical(k), canonical(v)) for k, v in value.items()])
    if isinstance(value, MachineState):
        return ("state", canonical(value.regs), canonical(value.mem))
    if isinstance(value, str):
        return ("str", normalise(value))
    if value is None or isinstance(value, int):
        return (type(value).__name__, value)
    return ("object", type(value).__name__)


OBJECT_TEXT = re.compile(r"<(?:[\w.]+\.)?(\w+) object at 0x[0-9a-f]+>")


def normalise(text):
    # The host names the native classes by their full dotted name, the reference ones by the
    # plain class name; an object without a display of its own shows its address.
    return OBJECT_TEXT.sub(r"<\1 object>", text.replace(MODULE_PREFIX, ""))


def outcome(func, *args):
    """("ok", result) or ("raise", exception type, message) of `func(*args)`."""
    try:
        result = func(*args)
    except Exception as error:  # anything else (a BaseException) fails the test
        assert not isinstance(error, SystemError), repr(error)
        return ("raise", type(error), normalise(str(error)))
    return ("ok", canonical(result))


IMPLEMENTATIONS = (native.__name__, reference.__name__)


def snapshot(obj, identities=True, seen=None):
    """The structure of an object graph: every field, list and dict item, and which parts are
    shared; with `identities`, also the identity of every part."""
    seen = {} if seen is None else seen
    if id(obj) in seen:
        return ("seen", seen[id(obj)])
    if obj is None or isinstance(obj, (bool, int, float, str)):
        return canonical(obj)
    if isinstance(obj, BaseException):
        return ("error", repr(obj))
    if type(obj) is tuple:  # immutable: its parts are what counts
        return ("tuple", *(snapshot(item, identities, seen) for item in obj))
    seen[id(obj)] = len(seen)
    parts = [type(obj).__name__, id(obj) if identities else None]
    if isinstance(obj, RecordingSimulator):
        pass  # it records the calls made to it
    elif isinstance(obj, list):
        parts += [snapshot(item, identities, seen) for item in obj]
    elif isinstance(obj, dict):
        parts += [(snapshot(k, identities, seen), snapshot(v, identities, seen))
                  for k, v in obj.items()]
    else:
        for base in type(obj).__mro__:
            if base.__module__ in IMPLEMENTATIONS:
                parts += [(name, snapshot(getattr(obj, name), identities, seen))
                          for name in FIELDS.get(base.__name__, ())]
        if hasattr(obj, "__dict__"):
            parts.append(("__dict__", *((name, snapshot(value, identities, seen))
                                        for name, value in vars(obj).items())))
    return tuple(parts)


def simulator_calls(context):
    simulator = getattr(context, "simulator", None)
    if not isinstance(simulator, RecordingSimulator):
        return []
    return [(type(cell).__name__, outcome(str, cell), canonical(state))
            for cell, state in simulator.calls]


def observe(obj, context, stable=True, changes=False):
    """Display and evaluation outcomes of `obj` with `context`, then its display again, checking
    that evaluating left both unchanged (unless the tree `changes` itself: Swap nodes); with
    `stable` (no Flip node in the tree), also that the second display is the first."""
    shown = outcome(str, obj)
    before = snapshot((obj, context))
    evaluated = outcome(obj.evaluate, context)
    assert changes or snapshot((obj, context)) == before, (
        "evaluation changed the objects or the context")
    shown_again = outcome(str, obj)
    assert shown_again == shown or not stable
    return shown, evaluated, simulator_calls(context), shown_again


def contains(desc, kind, seen=None):
    """Whether the description holds a part of `kind` ("cell", "flip", ...)."""
    seen = set() if seen is None else seen
    if id(desc) in seen:
        return False
    seen.add(id(desc))
    if isinstance(desc, (tuple, list)):
        return (isinstance(desc, tuple) and bool(desc) and desc[0] == kind) or any(
            contains(part, kind, seen) for part in desc)
    return False


def reached_twice(desc):
    """Whether some node description is reached by two paths of the description (an assignment
    list that repeats an assignment counts too)."""
    seen = set()

    def walk(part):
        if not isinstance(part, (tuple, list)):
            return False
        if id(part) in seen:
            return isinstance(part, tuple) and bool(part) and part[0] in NODE_KINDS
        seen.add(id(part))
        return any(walk(item) for item in part)

    return walk(desc)


NODE_KINDS = {"taint", "mem", "const", "unary", "binary", "aval", "cell", "fixed", "flip", "swap",
              "bare", "expr"}


def work_done(desc, context_desc):
    """What evaluating the description with the context does, by the reference: whether a tree
    evaluates to an int, whether a circuit evaluates at least one assignment to the end (the
    first one alone evaluates: assignments read the context, never each other's output), and
    whether a cell reaches the simulator. A set of event names."""
    build = Builder(reference)
    obj, context = build(desc), build(context_desc)
    try:
        evaluated = outcome(obj.evaluate, context)
        ok = evaluated[0] == "ok"
        if isinstance(obj, reference.LogicCircuit):
            assignments = obj.assignments
            if ok:
                events = {"circuit: every assignment evaluated" if assignments
                          else "circuit: no assignment"}
            elif isinstance(assignments, list) and assignments and outcome(
                    reference.LogicCircuit(assignments[:1], None, None, None).evaluate,
                    context)[0] == "ok":
                events = {"circuit: raises after evaluating an assignment"}
            else:
                events = {"circuit: raises before any assignment evaluates"}
        elif ok and type(evaluated[1][1]) is int:
            events = {"tree: evaluates to an int"}
        elif ok:
            events = {f"tree: evaluates to a {evaluated[1][0]}"}
        else:
            events = {f"tree: raises {evaluated[1].__name__}"}
        if contains(desc, "cell"):
            events.add("cell: the simulator ran one" if simulator_calls(context)
                       else "cell: the simulator ran none")
        if build.flips:
            events.add("a display changes a memory operand above it")
        if reached_twice(desc):
            events.add("a sub-tree is reached by two paths")
        if contains(desc, "swap"):
            events.add("an evaluation changes a shared sub-tree")
        return events
    finally:
        for flip in build.flips:
            flip.above.clear()


def check_agreement(desc, context_desc):
    note(f"description: {desc!r}")
    note(f"context: {context_desc!r}")
    for name in sorted(work_done(desc, context_desc)):
        event(name)
    build_native, build_reference = Builder(native), Builder(reference)
    changes = contains(desc, "swap")
    try:
        ours = observe(build_native(desc), build_native(context_desc),
                       not build_native.flips and not changes, changes)
        theirs = observe(build_reference(desc), build_reference(context_desc),
                         not build_reference.flips and not changes, changes)
        note(f"native: {ours!r}")
        note(f"reference: {theirs!r}")
        assert ours == theirs
    finally:
        # Flip nodes and the operands above them hold each other.
        for flip in build_native.flips + build_reference.flips:
            flip.above.clear()


# --- the properties --------------------------------------------------------------------------
# A profile's budget is the number of examples of the cheapest property, trees; the others draw
# larger examples (a circuit holds several trees), so they take a share of it, never fewer than
# the quick profile's.

def budget(percent):
    return settings(max_examples=max(30, settings.default.max_examples * percent // 100))


# The examples are disagreements the fuzzer found, kept so that every run tries them again.

@given(TREES.filter(lambda d: d is not None), CONTEXTS)
# A missing dictionary is reported before a reversed slice.
@example(("taint", "r1", 8, 3, False, None), ("ctx", [], None, None, None))
# A cell checks each input's name and node before evaluating it.
@example(("cell", None, "90", "r1", 0, 7, [(3, ("value", 5))], None),
         ("ctx", [], [], ("sim", 0), None))
@example(("cell", None, "90", "r1", 0, 7, [("r1", ("value", 5))], None),
         ("ctx", [], [], ("sim", 0), None))
def test_trees_agree_with_reference(desc, context_desc):
    check_agreement(desc, context_desc)


CONST_0 = ("const", 0, 0, None)


@budget(50)
@given(circuits(mutate=True), CONTEXTS)
# No assignment list.
@example(("circuit", None, None, "add rax, rbx", ["rax"], None), ("ctx", [], None, None, None))
# An element of the list that is no assignment.
@example(("circuit", [("value", 7)], None, None, None, None), ("ctx", [], None, None, None))
# A dependency that is no node.
@example(("circuit", [("assign", None, [("value", 5)], None, "", None)], None, None, None, None),
         ("ctx", [], None, None, None))
# A memory target whose last bit number overflows 32 bits.
@example(("circuit", [("assign", ("mem", CONST_0, 2**28 + 1, False, None), [], CONST_0, "",
                       None)], None, None, None, None),
         ("ctx", [], [], None, None))
# The value is aligned to the slice before the old entry is read.
@example(("circuit", [("assign", ("taint", "r1", 0, 7, True, None), [], ("const", 1.5, 8, None),
                       "", None)], None, None, None, None),
         ("ctx", [("r1", "x")], [], None, None))
def test_circuits_agree_with_reference(desc, context_desc):
    check_agreement(desc, context_desc)


@budget(30)
@given(st.tuples(st.just("assign"), taint_operands(far=False), st.lists(TREES, max_size=3),
                 TREES, st.sampled_from(["", "r2 + r3", None]), PLAIN_OR_SUB))
def test_assignment_displays_agree_with_reference(desc):
    note(f"description: {desc!r}")
    assert outcome(str, Builder(native)(desc)) == outcome(str, Builder(reference)(desc))


def round_trips(obj):
    for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
        yield f"pickle protocol {protocol}", pickle.loads(pickle.dumps(obj, protocol))
    yield "deepcopy", copy.deepcopy(obj)


@budget(30)
@given(STABLE_TREES.filter(lambda d: d is not None) | circuits(flips=False), CONTEXTS)
def test_round_trips_display_and_evaluate_as_the_original(desc, context_desc):
    note(f"description: {desc!r}")
    note(f"context: {context_desc!r}")
    for name in sorted(work_done(desc, context_desc)):
        event(name)
    build = Builder(native)
    obj, context = build(desc), build(context_desc)
    expected = observe(obj, context)[:2]
    for how, (loaded, loaded_context) in round_trips((obj, context)):
        assert type(loaded) is type(obj), how
        assert observe(loaded, loaded_context)[:2] == expected, how
        # Shared sub-trees stay shared.
        assert snapshot(loaded, identities=False) == snapshot(obj, identities=False), how


# --- the share of examples that do real work --------------------------------------------------
# Properties that mostly compare two identical error messages prove little; these pin that most
# examples evaluate for real. Each draws the same examples every run. They check the strategies,
# not the module, and drawing their examples costs more than the quick profile's properties
# (minutes under the sanitizer), so they run with the budgets of `make fuzz` and `make fuzz-long`.

shares_checked = pytest.mark.skipif(
    os.environ.get("KESTRELANE_FUZZ", "quick") == "quick",
    reason="the strategies' shares are checked by `make fuzz` (KESTRELANE_FUZZ=ci)")


def shares(strategy, examples=100):
    """The share of each event of `work_done` among `examples` derandomized examples of
    `strategy`, each with a context."""
    counts = collections.Counter()

    @settings(max_examples=examples, derandomize=True, database=None, deadline=None,
              phases=[Phase.generate], suppress_health_check=list(HealthCheck))
    @given(strategy, CONTEXTS)
    def collect(desc, context_desc):
        counts["examples"] += 1
        counts.update(work_done(desc, context_desc))

    collect()
    return {name: count / counts["examples"] for name, count in counts.items()}


@shares_checked
def test_most_trees_evaluate_to_an_int():
    share = shares(TREES.filter(lambda d: d is not None))
    assert share["tree: evaluates to an int"] >= 0.6, share
    assert share["a display changes a memory operand above it"] >= 0.1, share
    assert share["a sub-tree is reached by two paths"] >= 0.25, share
    assert share["an evaluation changes a shared sub-tree"] >= 0.1, share


@shares_checked
def test_most_cells_reach_the_simulator():
    share = shares(cells(TREES))
    assert share["cell: the simulator ran one"] >= 0.6, share


@shares_checked
def test_most_circuits_evaluate_assignments():
    share = shares(circuits(mutate=True))
    every = share["circuit: every assignment evaluated"]
    assert every + share.get("circuit: raises after evaluating an assignment", 0) >= 0.6, share
    assert every >= 0.5, share
    assert share["a sub-tree is reached by two paths"] >= 0.5, share
    assert share["an evaluation changes a shared sub-tree"] >= 0.2, share


@shares_checked
def test_most_round_trips_evaluate():
    share = shares(STABLE_TREES.filter(lambda d: d is not None) | circuits(flips=False))
    evaluated = share["tree: evaluates to an int"] + share["circuit: every assignment evaluated"]
    assert evaluated >= 0.6, share
