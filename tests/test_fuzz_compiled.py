"""Differential fuzzing of compiled circuits against the circuits they were compiled from.

The circuits and contexts come from the strategies of tests/test_fuzz.py (every node kind,
Python subclasses and overrides, cells, non-int and huge values, shared sub-trees, bad parts);
the trees of the call-order property add leaves written in Python that log each call. The
properties:

- `compile_circuit(c).evaluate(ctx)` gives what `c.evaluate(ctx)` gives: the same result (values
  and key order) or the same exception (type and message), the same simulator calls, the same
  Python calls in the same order;
- `apply` leaves the state equal to the evaluate-based step, and unchanged on an error;
- `run` over a random trace agrees with the Python loop over the same steps, including the step
  where it stops and the state it leaves;
- rules written bit by bit (one bitwise formula of register slices for each slice of a target
  register, as a bit-precise rule is written) give, compiled, what the circuit gives, also where
  the slices overlap, one rule breaks the pattern, or an entry is not a word.
"""

import pytest
from hypothesis import example, given, note
from hypothesis import strategies as st

import kestrelane.instrumentation.ast as native
from kestrelane.instrumentation.compiled import compile_circuit, run

from test_fuzz import (
    CONTEXTS,
    ERRORS,
    PLAIN_OR_SUB,
    REGISTERS,
    SMALL,
    VALUES,
    Builder,
    circuits,
    extend,
    leaves,
    make_value,
    outcome,
    simulator_calls,
)

pytestmark = [pytest.mark.fuzz, pytest.mark.filterwarnings("error::DeprecationWarning")]


class Logged(native.Expr):
    """A Python node that logs its tag at every evaluation, then returns or raises its result."""

    def __init__(self, tag, result, log):
        self.tag, self.result, self.log = tag, result, log

    def evaluate(self, context):
        self.log.append(self.tag)
        if isinstance(self.result, BaseException):
            raise self.result
        return self.result


class LoggingBuilder(Builder):
    def __init__(self, log):
        super().__init__(native)
        self.log = log

    def make(self, desc):
        if desc[0] == "logged":
            return Logged(desc[1], make_value(desc[2]), self.log)
        return super().make(desc)


LOGGED = st.tuples(st.just("logged"), st.integers(0, 99),
                   SMALL | ERRORS.map(lambda e: ("raise",) + e))
LOGGED_TREES = st.recursive(leaves() | LOGGED, extend(True), max_leaves=10)


@st.composite
def logged_circuits(draw):
    """Circuits over a small pool of trees with logging leaves, so that shared sub-trees and
    repeated Python calls meet."""
    pool = draw(st.lists(LOGGED_TREES, min_size=1, max_size=3))
    pick = st.sampled_from(pool)
    target = st.one_of(
        st.tuples(st.just("taint"), REGISTERS, st.integers(0, 70), st.integers(0, 70),
                  st.just(True), PLAIN_OR_SUB),
        st.tuples(st.just("mem"), pick, st.integers(1, 8), st.just(True), PLAIN_OR_SUB),
    )
    assignment = st.tuples(st.just("assign"), target, st.lists(pick, max_size=3), pick | st.none(),
                           st.just(""), PLAIN_OR_SUB)
    return ("circuit", draw(st.lists(assignment, max_size=5)), None, "logged", [], None)


def evaluate_outcome(obj, context):
    return outcome(obj.evaluate, context), simulator_calls(context)


@given(circuits(), CONTEXTS)
# The simulator's record of a cell displays it after the evaluation, and a Flip node among its
# inputs changes the memory operand above it: each side has a graph of its own.
@example(("circuit", [("assign", ("taint", "r1", 0, 63, False, None), [],
                       ("cell", None, "4801d8", None, 0, 0,
                        [("r1", ("value", 5)),
                         ("r1", ("mem", ("flip", 0, True, None), 1, False, None))], None),
                       "", None)], None, "add rax, rbx", ["rax"], None),
         ("ctx", [], [("ptr", 0)], ("sim", 2**64 - 1), None))
def test_compiled_evaluation_agrees_with_the_circuit(desc, context_desc):
    note(f"description: {desc!r}")
    note(f"context: {context_desc!r}")
    # Two builds of the description: what one evaluation displays (the cells the simulator
    # records) may change the graph it displays, and the other evaluation must not see that.
    circuit = Builder(native)(desc)
    compiled = compile_circuit(Builder(native)(desc))
    expected = evaluate_outcome(circuit, Builder(native)(context_desc))
    got = evaluate_outcome(compiled, Builder(native)(context_desc))
    assert got == expected


@given(logged_circuits(), CONTEXTS)
def test_compiled_evaluation_makes_the_same_python_calls(desc, context_desc):
    note(f"description: {desc!r}")
    note(f"context: {context_desc!r}")
    log = []
    circuit = LoggingBuilder(log)(desc)
    compiled = compile_circuit(circuit)
    expected = outcome(circuit.evaluate, Builder(native)(context_desc)), list(log)
    log.clear()
    got = outcome(compiled.evaluate, Builder(native)(context_desc)), list(log)
    assert got == expected


STATE_ITEMS = st.lists(st.tuples(REGISTERS, VALUES), max_size=6)
VALUE_ITEMS = st.lists(st.tuples(REGISTERS, VALUES), max_size=6) | st.none()


def evaluate_step(circuit, state, values, simulator):
    """The step apply stands for: the circuit's output for the state, as the new state."""
    return circuit.evaluate(native.EvalContext(state, {} if values is None else values, simulator))


@given(circuits(), STATE_ITEMS, VALUE_ITEMS)
def test_apply_agrees_with_the_evaluate_step(desc, state_items, value_items):
    note(f"description: {desc!r}")
    circuit = Builder(native)(desc)
    compiled = compile_circuit(circuit)
    values = None if value_items is None else dict(value_items)
    expected = outcome(evaluate_step, circuit, dict(state_items), values, None)
    state = dict(state_items)
    got = outcome(compiled.apply, state, values, None)
    if expected[0] == "ok":
        assert got == outcome(lambda: None)
        assert outcome(lambda: state) == expected
    else:
        assert got == expected
        assert outcome(lambda: state) == outcome(lambda: dict(state_items))


TRACE_STEPS = st.tuples(st.integers(0, 2), VALUE_ITEMS)


# The steps come as a list or a tuple (taken without a call, the state kept as words between the
# run's checks every 16 steps) or from a generator; the longer traces cross those checks.
@given(st.lists(logged_circuits() | circuits(), min_size=1, max_size=3),
       st.lists(TRACE_STEPS, max_size=8) | st.lists(TRACE_STEPS, min_size=15, max_size=40),
       STATE_ITEMS, st.sampled_from([list, tuple, iter]))
def test_run_agrees_with_the_python_loop(descs, trace, state_items, container):
    note(f"circuits: {descs!r}")
    note(f"trace: {trace!r}")
    log = []
    circuits_built = [LoggingBuilder(log)(desc) for desc in descs]
    compiled = [compile_circuit(c) for c in circuits_built]
    steps = [(i % len(descs), None if items is None else dict(items)) for i, items in trace]

    state = dict(state_items)
    failure = None
    for k, (i, values) in enumerate(steps):
        try:
            state = evaluate_step(circuits_built[i], state, values, None)
        except Exception as error:
            failure = (k, type(error), str(error))
            break
    expected_log, log[:] = list(log), []

    ran_state = dict(state_items)
    try:
        count = run(container([(compiled[i], values) for i, values in steps]), ran_state)
    except Exception as error:
        assert not isinstance(error, SystemError), repr(error)
        assert failure is not None and failure[1:] == (type(error), str(error))
        k = failure[0]
        assert error.__notes__[-1] == f"in step {k} ({compiled[steps[k][0]].instruction!r})"
    else:
        assert failure is None
        assert count == len(steps)
    assert list(ran_state.items()) == list(state.items())
    assert log == expected_log


# A formula over leaves 0..2, each leaf a register slice at a fixed distance from the target's.
FORMULAS = st.recursive(
    st.integers(0, 2).map(lambda i: ("leaf", i)),
    lambda inner: st.tuples(st.just("NOT"), inner)
    | st.tuples(st.sampled_from(["AND", "OR", "XOR"]), inner, inner),
    max_leaves=5)
FORMULA_LEAVES = st.tuples(st.sampled_from(["r1", "r2", "rax"]), st.integers(-9, 9),
                           st.booleans())


def formula_desc(formula, leaves, start, width):
    """The tree description of `formula` for the target slice [start, start + width)."""
    if formula[0] == "leaf":
        name, distance, is_taint = leaves[formula[1]]
        first = start + distance
        return ("taint", name, first, first + width - 1, is_taint, None)
    if formula[0] == "NOT":
        return ("unary", ("Op", "NOT"), formula_desc(formula[1], leaves, start, width), None)
    return ("binary", ("Op", formula[0]), formula_desc(formula[1], leaves, start, width),
            formula_desc(formula[2], leaves, start, width), None)


@st.composite
def bitwise_circuits(draw):
    """A run of writes to one register, each one formula of slices at one distance from its
    target (as an expression, else as the OR of its dependencies), maybe with one write in the
    middle that breaks the pattern, and maybe another assignment before it."""
    formulas = draw(st.lists(FORMULAS, min_size=1, max_size=2))
    leaves = draw(st.lists(FORMULA_LEAVES, min_size=3, max_size=3))
    as_dependencies = draw(st.booleans())
    # Mostly targets whose slices all lie in the low 64 bits of their registers.
    starts = st.integers(9, 48) if draw(st.integers(0, 9)) else st.integers(0, 70)
    targets = draw(st.lists(st.tuples(starts, st.sampled_from([1, 1, 1, 2, 8])),
                            min_size=2, max_size=12))
    assignments = []
    for start, width in targets:
        rules = [formula_desc(f, leaves, start, width) for f in formulas]
        target = ("taint", "rax", start, start + width - 1, True, None)
        if as_dependencies:
            assignments.append(("assign", target, rules, None, "", None))
        else:
            assignments.append(("assign", target, [], rules[0], "", None))
    odd = draw(st.sampled_from([None, "formula", "register", "slice"]))
    if odd:
        i = draw(st.integers(1, len(assignments) - 1))
        start, width = targets[i]
        target = ("taint", "rax" if odd != "register" else "r1", start, start + width - 1, True,
                  None)
        rule = formula_desc(draw(FORMULAS), leaves, start, width if odd != "slice" else width + 1)
        assignments[i] = ("assign", target, [], rule, "", None)
    if draw(st.booleans()):
        assignments.insert(0, ("assign", ("taint", "rax", 0, 7, True, None), [],
                               ("taint", "r2", 8, 15, True, None), "", None))
    return ("circuit", assignments, None, "bit by bit", [], None)


WORD_STATE_ITEMS = st.lists(st.tuples(st.sampled_from(["r1", "r2", "rax"]),
                                      st.integers(0, 2**64 - 1) | VALUES), max_size=4)


@given(bitwise_circuits(), WORD_STATE_ITEMS, WORD_STATE_ITEMS)
def test_rules_written_bit_by_bit_agree_with_the_circuit(desc, taint_items, value_items):
    note(f"description: {desc!r}")
    circuit = Builder(native)(desc)
    compiled = compile_circuit(circuit)
    context = native.EvalContext(dict(taint_items), dict(value_items), None)
    expected = outcome(circuit.evaluate, context)
    assert outcome(compiled.evaluate, context) == expected
    state = dict(taint_items)
    got = outcome(compiled.apply, state, dict(value_items))
    if expected[0] == "ok":
        assert got == outcome(lambda: None)
        assert outcome(lambda: state) == expected
    else:
        assert got == expected
        assert outcome(lambda: state) == outcome(lambda: dict(taint_items))
