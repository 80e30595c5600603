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

Budgets are settings profiles chosen by KESTRELANE_FUZZ (tests/conftest.py).
"""

import copy
import functools
import pickle
import re
import sys
from pathlib import Path

import pytest
from hypothesis import example, given, note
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

    # Direct subclasses of Expr: one returns or raises a fixed result, one has no evaluation.
    make("Fixed", (ns.Expr,), {"__init__": fixed_init, "evaluate": fixed_evaluate})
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

SMALL = st.integers(-4, 300)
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
VALUES = SMALL | WIDE | OTHER
# What may become a left-shift count: a count of more than a few hundred bits would make the
# host allocate a huge integer, which tells nothing about either implementation.
COUNTS = st.integers(-3, 200) | OTHER
ERRORS = st.sampled_from([("Boom", "boom"), ("ValueError", "bad value"), ("KeyError", "k")])

REGISTERS = st.sampled_from(["r1", "r2", "rax", "ptr", "", "MEM_0x10_8", "absent"])
NAMES = REGISTERS | st.none()
ADDRESSES = st.sampled_from([0, 16, 4096, -16, 2**64, True])
SIZES = st.integers(-2, 16) | st.sampled_from([2**31 - 1, -2**31])
# Sizes of memory targets: their bit range stays small, or overflows the signed 32-bit range.
TARGET_SIZES = st.integers(-2, 16) | st.sampled_from([2**28 + 1, 2**30, -2**28, 2**31 - 1, -2**31])
INT32 = (-2**31, 2**31 - 1)

OPS = (
    st.sampled_from(["AND", "OR", "XOR", "NOT", "LEFT"]).map(lambda n: ("Op", n))
    | st.sampled_from(["AND", "OR", "XOR", "NOT", "LEFT", "FOO", ""]).map(lambda n: ("str", n))
    | st.sampled_from([None, 5])
)
VARIANTS = (
    st.just(None)
    | st.just(("sub",))
    | st.integers(0, 255).map(lambda t: ("over", t))
    | VALUES.map(lambda v: ("attr", v))
)
PLAIN_OR_SUB = st.sampled_from([None, ("sub",)])


@st.composite
def slice_bounds(draw, far=True):
    """(bit_start, bit_end): small, empty, reversed and negative ranges, and ranges near the ends
    of the signed 32-bit range, but never one more than a few hundred bits wide."""
    starts = st.integers(-3, 140)
    if far:
        starts |= st.sampled_from([2**31 - 1, 2**31 - 8, -2**31])
    start = draw(starts)
    width = draw(st.integers(-3, 140) | st.sampled_from([-200, -2**31]))
    end = start + width - 1
    if not INT32[0] <= end <= INT32[1]:
        end = INT32[0]
    return start, end


def taint_operands(far=True, widths=None, variants=VARIANTS):
    @st.composite
    def strategy(draw):
        if widths is None:
            start, end = draw(slice_bounds(far))
        else:
            start = draw(st.integers(-1, 70))
            end = start + draw(widths) - 1
        return ("taint", draw(NAMES), start, end, draw(st.booleans()), draw(variants))
    return strategy()


def leaves():
    return st.one_of(
        taint_operands(),
        st.tuples(st.just("const"), VALUES, SIZES, VARIANTS),
        st.tuples(st.just("fixed"), VALUES | ERRORS.map(lambda e: ("raise",) + e)),
        st.sampled_from([("bare",), ("expr",)]),
        st.just(None),
    )


def shift_counts():
    """Trees whose value is a small shift count, a negative one or no integer at all."""
    return st.recursive(
        st.one_of(
            st.tuples(st.just("const"), COUNTS, SIZES, PLAIN_OR_SUB),
            st.tuples(st.just("fixed"), COUNTS),
            taint_operands(widths=st.integers(-1, 8), variants=PLAIN_OR_SUB),
            st.just(None),
        ),
        lambda inner: st.one_of(
            st.tuples(st.just("unary"), OPS, inner, PLAIN_OR_SUB),
            st.tuples(st.just("aval"), inner, st.integers(-2, 8), PLAIN_OR_SUB),
        ),
        max_leaves=4,
    )


CELL_INPUT_NAMES = (
    REGISTERS
    | st.sampled_from(["MEM_0x10", "MEM_0x0010", "MEM_0x1000_8", "MEM_ptr", "MEM_", "MEM_0x",
                       "MEM_0xzz", "MEM_0X10", "MEM_r1"])
    | st.sampled_from([None, 3])
)


LEFT = [("Op", "LEFT"), ("str", "LEFT")]
NOT_LEFT = OPS.filter(lambda op: op not in LEFT)


def extend(inner):
    binary = st.one_of(
        st.tuples(st.just("binary"), NOT_LEFT, inner, inner, VARIANTS),
        # A left shift counts by a tree whose value stays small.
        st.tuples(st.just("binary"), st.sampled_from(LEFT), inner, shift_counts(), VARIANTS),
        # The same sub-tree on both sides.
        st.tuples(NOT_LEFT, inner, VARIANTS).map(lambda t: ("binary", t[0], t[1], t[1], t[2])),
    )
    cell_input = st.tuples(CELL_INPUT_NAMES, inner | st.sampled_from([("value", 5),
                                                                          ("value", "x")]))
    cells = st.tuples(
        st.just("cell"), st.sampled_from([None, "x86"]), st.sampled_from(["4801d8", "90", None]),
        NAMES, st.integers(-2, 70), st.integers(-2, 70),
        st.lists(cell_input, max_size=4) | st.none(), VARIANTS,
    )
    return st.one_of(
        st.tuples(st.just("unary"), OPS, inner, VARIANTS),
        binary,
        st.tuples(st.just("aval"), inner, st.integers(-3, 300), VARIANTS),
        st.tuples(st.just("mem"), inner, SIZES, st.booleans(), VARIANTS),
        cells,
    )


TREES = st.recursive(leaves(), extend, max_leaves=12)

TAINT_KEYS = REGISTERS | st.sampled_from(
    [f"MEM_{hex(a)}_{s}" for a in (0, 16, 4096, -16, 2**64, 1) for s in (1, 8)])
DICTS = st.lists(st.tuples(TAINT_KEYS, VALUES), max_size=6) | st.none()
VALUE_DICTS = (
    st.lists(st.tuples(TAINT_KEYS, VALUES | ADDRESSES), max_size=6)
    # A pointer register holding an address, for memory operands and cell inputs.
    .flatmap(lambda items: ADDRESSES.map(lambda a: [("ptr", a), *items]))
    | st.none()
)
SIMULATORS = st.none() | VALUES.map(lambda v: ("sim", v)) | ERRORS.map(lambda e: ("sim", ("raise",) + e))
CONTEXTS = st.one_of(
    st.tuples(st.just("ctx"), DICTS, VALUE_DICTS, SIMULATORS, PLAIN_OR_SUB),
    st.just(None),
)


@st.composite
def circuits(draw):
    """A circuit over a small pool of trees, so that assignments share sub-trees."""
    pool = draw(st.lists(TREES | leaves(), min_size=1, max_size=4))
    pick = st.sampled_from(pool)
    register_target = st.tuples(st.just("taint"), NAMES, st.integers(-2, 100),
                                st.integers(-3, 100), st.booleans(), PLAIN_OR_SUB)
    target = st.one_of(
        register_target,
        st.tuples(st.just("mem"), pick, TARGET_SIZES, st.booleans(), PLAIN_OR_SUB),
        st.sampled_from([None, ("const", 1, 8, None), ("fixed", 3)]),
    )
    dependency = pick | st.sampled_from([("value", 5), ("value", "text"), ("value", 1.5)])
    assignment = st.tuples(
        st.just("assign"),
        target,
        st.lists(dependency, max_size=3) | st.none(),
        pick | st.none(),
        st.sampled_from(["", "r2 + r3", None]),
        PLAIN_OR_SUB,
    )
    element = assignment | st.sampled_from([("value", 7), ("value", "raw text"), ("value", None)])
    assignments = st.lists(element, max_size=5) | st.none()
    return ("circuit", draw(assignments), draw(st.sampled_from([None, "x86"])),
            draw(st.sampled_from(["add rax, rbx", None])),
            draw(st.sampled_from([["rax"], None])), draw(PLAIN_OR_SUB))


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
            return self.finish(
                self.cls("MemoryOperand", variant)(self(address), size, is_taint), variant)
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


def observe(obj, context):
    """Display and evaluation outcomes of `obj` with `context`, checking that evaluating left
    both unchanged."""
    shown = outcome(str, obj)
    before = snapshot((obj, context))
    evaluated = outcome(obj.evaluate, context)
    assert snapshot((obj, context)) == before, "evaluation changed the objects or the context"
    assert outcome(str, obj) == shown
    return shown, evaluated, simulator_calls(context)


def check_agreement(desc, context_desc):
    note(f"description: {desc!r}")
    note(f"context: {context_desc!r}")
    build_native, build_reference = Builder(native), Builder(reference)
    ours = observe(build_native(desc), build_native(context_desc))
    theirs = observe(build_reference(desc), build_reference(context_desc))
    note(f"native: {ours!r}")
    note(f"reference: {theirs!r}")
    assert ours == theirs


# --- the properties --------------------------------------------------------------------------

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


@given(circuits(), CONTEXTS)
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


@given(st.tuples(st.just("assign"), taint_operands(far=False), st.lists(TREES, max_size=3),
                 TREES, st.sampled_from(["", "r2 + r3", None]), PLAIN_OR_SUB))
def test_assignment_displays_agree_with_reference(desc):
    note(f"description: {desc!r}")
    assert outcome(str, Builder(native)(desc)) == outcome(str, Builder(reference)(desc))


def round_trips(obj):
    for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
        yield f"pickle protocol {protocol}", pickle.loads(pickle.dumps(obj, protocol))
    yield "deepcopy", copy.deepcopy(obj)


@given(TREES.filter(lambda d: d is not None) | circuits(), CONTEXTS)
def test_round_trips_display_and_evaluate_as_the_original(desc, context_desc):
    note(f"description: {desc!r}")
    note(f"context: {context_desc!r}")
    build = Builder(native)
    obj, context = build(desc), build(context_desc)
    expected = observe(obj, context)[:2]
    for how, (loaded, loaded_context) in round_trips((obj, context)):
        assert type(loaded) is type(obj), how
        assert observe(loaded, loaded_context)[:2] == expected, how
        # Shared sub-trees stay shared.
        assert snapshot(loaded, identities=False) == snapshot(obj, identities=False), how
