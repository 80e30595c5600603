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
  where it stops and the state it leaves.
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


@given(st.lists(logged_circuits() | circuits(), min_size=1, max_size=3),
       st.lists(st.tuples(st.integers(0, 2), VALUE_ITEMS), max_size=8),
       STATE_ITEMS)
def test_run_agrees_with_the_python_loop(descs, trace, state_items):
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
        count = run(((compiled[i], values) for i, values in steps), ran_state)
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
