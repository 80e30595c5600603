"""Compiled circuits (kestrelane.instrumentation.compiled): what the snapshot knows (reads,
writes, dynamic keys), that it is a snapshot, apply and run on states in place, their errors,
Ctrl-C during a run, deep and shared trees, and the refusal to pickle."""

import copy
import itertools
import os
import pickle
import re
import signal
import threading
import time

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
from kestrelane.instrumentation.compiled import CompiledCircuit, compile_circuit, run
from kestrelane.types import X86_64

from support import Action, Boom, Recorder, RecordingSimulator, check_raises, const, labels


def t(name, start=0, end=63):
    return TaintOperand(name, start, end)


def v(name, start=0, end=63):
    return TaintOperand(name, start, end, False)


def assign(target, expression=None, dependencies=()):
    return TaintAssignment(target, list(dependencies), expression)


def circuit(*assignments, instruction="test"):
    return LogicCircuit(list(assignments), X86_64, instruction, [])


def mem(address, size=8, is_taint=True):
    return MemoryOperand(address, size, is_taint)


# --- what the snapshot knows ------------------------------------------------------------------

CELL = InstructionCellExpr(X86_64, "90", "rax", 0, 63, {"rax": v("rax")})


@pytest.mark.parametrize("made, reads, value_reads, writes, dynamic", [
    (circuit(assign(t("rax"), BinaryExpr(Op.OR, t("rax"), t("rbx", 0, 7)))),
     {"rax", "rbx"}, set(), {"rax"}, False),
    # A misspelt register shows among the reads.
    (circuit(assign(t("rax"), BinaryExpr(Op.AND, t("rxa"), v("rbx")))),
     {"rxa"}, {"rbx"}, {"rax"}, False),
    (circuit(assign(t("rflags", 0, 0), dependencies=[t("rax"), AvalancheExpr(t("rcx"), 1)])),
     {"rax", "rcx"}, set(), {"rflags"}, False),
    # A constant address names its key, for reads and writes alike.
    (circuit(assign(mem(const(0x1000)), mem(const(0x2000), 4, False))),
     set(), {"MEM_0x2000_4"}, {"MEM_0x1000_8"}, False),
    # A computed address is known only at run time; its register is read.
    (circuit(assign(t("rax"), mem(v("rbx")))), set(), {"rbx"}, {"rax"}, True),
    (circuit(assign(mem(BinaryExpr(Op.OR, v("rsp"), const(8))), t("rax"))),
     {"rax"}, {"rsp"}, set(), True),
    # A call-out (a cell, a Python node) may read anything.
    (circuit(assign(t("rax"), BinaryExpr(Op.XOR, CELL, t("rbx")))), {"rbx"}, set(), {"rax"}, True),
    (circuit(assign(t("rax"), Recorder("x", 1, []))), set(), set(), {"rax"}, True),
    (circuit(), set(), set(), set(), False),
])
def test_reads_writes_and_dynamic_keys(made, reads, value_reads, writes, dynamic):
    compiled = compile_circuit(made)
    assert (compiled.reads, compiled.value_reads, compiled.writes) == (reads, value_reads, writes)
    assert all(type(keys) is frozenset
               for keys in (compiled.reads, compiled.value_reads, compiled.writes))
    assert compiled.dynamic is dynamic
    assert compiled.instruction == "test"


def test_snapshot_ignores_later_changes_to_the_circuit_and_its_nodes():
    leaf = t("rax", 0, 7)
    rule = BinaryExpr(Op.OR, leaf, t("rbx", 0, 7))
    assignments = [assign(t("rcx", 0, 7), rule)]
    made = LogicCircuit(assignments, X86_64, "or", [])
    compiled = compile_circuit(made)
    context = EvalContext({"rax": 0x0F, "rbx": 0x30}, {})
    before = made.evaluate(context)
    assignments.append(assign(t("rdx"), t("rax")))
    made.assignments = [assign(t("r9"), t("rax"))]
    rule.op = Op.AND
    leaf.name = "rbx"
    assert made.evaluate(context) != before
    assert compiled.evaluate(context) == before == {"rax": 0x0F, "rbx": 0x30, "rcx": 0x3F}
    # Compiling again sees the circuit as it is now.
    assert compile_circuit(made).evaluate(context) == made.evaluate(context)


def test_a_200_level_doubling_dag_compiles_and_evaluates_at_once():
    node = t("rax", 0, 7)
    for level in range(200):
        node = BinaryExpr(Op.XOR if level % 2 else Op.OR, node, node)
    compiled = compile_circuit(circuit(assign(t("rbx", 0, 7), node)))
    # x ^ x is 0 and the top level is an XOR.
    assert compiled.evaluate(EvalContext({"rax": 0xAB}, {})) == {"rax": 0xAB, "rbx": 0}


def test_a_deep_chain_compiles_and_evaluates_without_recursion():
    node = t("r1", 0, 7)
    for _ in range(100_000):
        node = UnaryExpr(Op.NOT, node)
    node = BinaryExpr(Op.AND, node, const(0xFF))
    made = circuit(assign(t("r2", 0, 7), node))
    context = EvalContext({"r1": 0x0F}, {})
    assert compile_circuit(made).evaluate(context) == made.evaluate(context) == {"r1": 0x0F, "r2": 0x0F}


# --- evaluate --------------------------------------------------------------------------------

def test_python_calls_happen_as_in_the_circuit_also_in_shared_sub_trees():
    log = []
    shared = BinaryExpr(Op.OR, Recorder("a", 1, log), t("r1"))
    made = circuit(
        assign(t("r2"), BinaryExpr(Op.AND, shared, shared)),
        assign(t("r3"), dependencies=[shared, Recorder("b", Boom("stop"), log), Recorder("c", 0, log)]),
    )
    context = EvalContext({"r1": 6}, {})
    with pytest.raises(Boom):
        made.evaluate(context)
    expected = list(log)
    log.clear()
    check_raises(Boom, "stop", compile_circuit(made).evaluate, context)
    assert labels(log) == labels(expected) == ["a", "a", "a", "b"]
    assert all(entry[1] is context for entry in log)


@pytest.mark.parametrize("argument, error, message", [
    (None, AttributeError, "'NoneType' object has no attribute 'input_taint'"),
    (EvalContext(None, {}), AttributeError, "'NoneType' object has no attribute 'copy'"),
    (3, TypeError, "Argument 'context' has incorrect type (expected "
                   "kestrelane.instrumentation.ast.EvalContext, got int)"),
])
def test_evaluate_checks_its_context_as_the_circuit_does(argument, error, message):
    made = circuit(assign(t("r1"), t("r2")))
    check_raises(error, message, made.evaluate, argument)
    check_raises(error, message, compile_circuit(made).evaluate, argument)


# --- apply and run ---------------------------------------------------------------------------

ADD = circuit(
    assign(t("rax", 0, 7), BinaryExpr(Op.OR, t("rax", 0, 7), t("rbx", 0, 7))),
    assign(t("rflags", 0, 0), AvalancheExpr(BinaryExpr(Op.OR, t("rax"), t("rbx")), 1)),
    assign(mem(BinaryExpr(Op.OR, v("rsp"), const(8))), t("rax")),
    instruction="add",
)


def test_apply_updates_the_state_in_place_as_the_evaluate_step():
    compiled = compile_circuit(ADD)
    values = {"rsp": 0x1000}
    state = {"rbx": 0x3, "rax": 0x100, "junk": 1}
    expected = ADD.evaluate(EvalContext(dict(state), values))
    assert compiled.apply(state, values) is None
    assert list(state.items()) == list(expected.items()) == [
        ("rbx", 0x3), ("rax", 0x103), ("junk", 1), ("rflags", 1), ("MEM_0x1008_8", 0x100)]


def test_every_right_hand_side_reads_the_state_as_it_was():
    swap = compile_circuit(circuit(assign(t("a"), t("b")), assign(t("b"), t("a"))))
    state = {"a": 1, "b": 2}
    swap.apply(state)
    assert state == {"a": 2, "b": 1}


def test_call_outs_get_a_context_of_the_state_values_and_simulator():
    log = []
    simulator = RecordingSimulator(0)
    compiled = compile_circuit(circuit(assign(t("r1"), Recorder("x", 5, log))))
    state, values = {"r1": 0}, {"r2": 9}
    compiled.apply(state, values, simulator)
    [(label, context)] = log
    assert context.input_taint is state and context.input_values is values
    assert context.simulator is simulator
    compiled.apply(state)
    assert log[1][1].input_values == {}
    assert state == {"r1": 5}


def test_apply_leaves_the_state_alone_on_an_error():
    compiled = compile_circuit(circuit(
        assign(t("r1"), const(7)),
        assign(t("new"), const(1)),
        assign(t("r2"), Recorder("boom", Boom("late"), [])),
    ))
    state = {"r1": 0, "r2": 0}
    check_raises(Boom, "late", compiled.apply, state)
    assert list(state.items()) == [("r1", 0), ("r2", 0)]


def test_run_applies_every_step_in_order_and_counts_them():
    add = compile_circuit(ADD)
    steps = [(add, {"rsp": 0x1000}), (add, {"rsp": 0x2000}), (add, None)]
    state = {"rax": 1, "rbx": 2}
    expected = dict(state)
    for _, values in steps:
        expected = ADD.evaluate(EvalContext(expected, values or {}))
    assert run(iter(steps), state) == 3
    assert list(state.items()) == list(expected.items())
    assert run([], state) == 0


def test_run_stops_at_a_failing_step_with_the_state_of_the_steps_before():
    write = compile_circuit(circuit(assign(t("r1"), t("r2")), instruction="mov r1, r2"))
    failing = compile_circuit(circuit(assign(t("r1"), Recorder("x", Boom("no"), [])),
                                      instruction="bad"))
    state = {"r2": 5}
    error = check_raises(Boom, "no", run, [(write, None), (failing, None), (write, None)], state)
    assert error.__notes__ == ["in step 1 ('bad')"]
    assert state == {"r2": 5, "r1": 5}


def loop_state(steps, state):
    """The state the Python loop of evaluate calls leaves after `steps` (compiled, values,
    circuit) triples."""
    for _, values, plain in steps:
        state = plain.evaluate(EvalContext(state, values or {}))
    return state


@pytest.mark.parametrize("container", [list, tuple, iter])
def test_run_stores_new_keys_in_the_order_of_their_first_write(container):
    # Over a list or tuple the run keeps the entries as words between its checks and stores them
    # at the end: the new keys must still come in the order the steps first wrote them.
    plain = [circuit(assign(t("new1"), const(1))),
             circuit(assign(mem(const(16), 1), t("new1")), assign(t("new2"), const(0))),
             circuit(assign(t("new1"), const(3)), assign(t("r"), t("new1")))]
    steps = [(compile_circuit(c), None, c) for c in plain] * 7
    state = {"r": 5}
    assert run(container([(c, values) for c, values, _ in steps]), state) == 21
    assert list(state.items()) == list(loop_state(steps, {"r": 5}).items())
    assert list(state) == ["r", "new1", "MEM_0x10_1", "new2"]


@pytest.mark.parametrize("container", [list, tuple, iter])
def test_python_code_in_a_run_sees_the_state_of_the_steps_before(container):
    swap_plain = circuit(assign(t("a"), t("b")), assign(t("b"), t("a")),
                         assign(t("count"), BinaryExpr(Op.XOR, t("count"), const(1))))
    seen = []
    state = {"a": 1, "b": 2, "count": 0}
    look_plain = circuit(assign(t("seen"), Action(lambda: seen.append(dict(state)), 7)))
    fail_plain = circuit(assign(t("a"), Recorder("fail", Boom("stop"), [])), instruction="bad")
    swap, look, fail = (compile_circuit(c) for c in (swap_plain, look_plain, fail_plain))
    steps = ([(swap, None, swap_plain)] * 5 + [(look, None, look_plain)]
             + [(swap, None, swap_plain)] * 20 + [(look, None, look_plain)]
             + [(swap, None, swap_plain)] * 3 + [(fail, None, fail_plain)]
             + [(swap, None, swap_plain)] * 2)
    start = dict(state)
    error = check_raises(Boom, "stop", run, container([(c, values) for c, values, _ in steps]),
                         state)
    assert error.__notes__ == ["in step 30 ('bad')"]
    looked = list(seen)  # the loop below runs the look steps' Python code again
    assert looked == [loop_state(steps[:5], start), loop_state(steps[:26], start)]
    assert list(state.items()) == list(loop_state(steps[:30], start).items())


def test_a_run_reads_what_a_step_with_python_code_wrote():
    # The flat steps read x as words; a step with Python code changes x just before the run's
    # check at step 16, and the flat steps after it must read the new x.
    count_plain = circuit(assign(t("y"), BinaryExpr(Op.XOR, t("y"), t("x"))))
    change_plain = circuit(assign(t("x"), Action(lambda: None, 0x40)))
    count, change = compile_circuit(count_plain), compile_circuit(change_plain)
    steps = [(count, None, count_plain)] * 15 + [(change, None, change_plain)] \
        + [(count, None, count_plain)] * 3
    state = {"x": 1, "y": 0}
    run([(c, values) for c, values, _ in steps], state)
    assert state == loop_state(steps, {"x": 1, "y": 0}) == {"x": 0x40, "y": 0x41}


def test_a_run_whose_values_are_the_state_itself_reads_them_as_they_are():
    shift_plain = circuit(assign(t("x"), BinaryExpr(Op.LEFT, t("x"), v("n"))),
                          assign(t("n"), BinaryExpr(Op.XOR, t("n"), const(1))))
    shift = compile_circuit(shift_plain)
    state = {"x": 1, "n": 1}
    run([(shift, state)] * 20, state)
    expected = {"x": 1, "n": 1}
    for _ in range(20):
        expected = shift_plain.evaluate(EvalContext(expected, expected))
    assert state == expected == {"x": 1 << 10, "n": 1}


@pytest.mark.parametrize("step, message", [
    ([None, None], "a step must be a (compiled circuit, values) pair, not list"),
    ((None,), "a step must be a (compiled circuit, values) pair, not tuple"),
    ((ADD, None), "a step's circuit must be a CompiledCircuit (from compile_circuit), not "
                  "kestrelane.instrumentation.ast.LogicCircuit"),
    ((compile_circuit(ADD), [1]), "values must be a dict or None, not list"),
])
def test_run_refuses_a_bad_step(step, message):
    good = (compile_circuit(circuit(assign(t("r1"), const(1)))), None)
    state = {}
    error = check_raises(TypeError, message, run, [good, step, good], state)
    assert error.__notes__[0].startswith("in step 1")
    assert state == {"r1": 1}


@pytest.mark.parametrize("call, message", [
    (lambda c: c.apply([]), "state must be a dict, not list"),
    (lambda c: c.apply({}, 3), "values must be a dict or None, not int"),
    (lambda c: run([], ()), "state must be a dict, not tuple"),
    (lambda c: compile_circuit(t("r1")),
     "compile_circuit() needs a kestrelane.instrumentation.ast.LogicCircuit, not "
     "kestrelane.instrumentation.ast.TaintOperand"),
    (lambda c: pickle.dumps(c), "a CompiledCircuit cannot be pickled: pickle the LogicCircuit "
                                "and compile it where it runs"),
    (lambda c: copy.deepcopy(c), "a CompiledCircuit cannot be pickled: pickle the LogicCircuit "
                                 "and compile it where it runs"),
    (lambda c: CompiledCircuit(), "cannot create "
                                  "'kestrelane.instrumentation.compiled.CompiledCircuit' instances"),
])
def test_bad_input_is_refused_with_a_type_error(call, message):
    check_raises(TypeError, message, call, compile_circuit(ADD))


def slow_swap():
    """A circuit that swaps a and b and rotates the 61 bits of x by one, with a chain of 400
    operators that makes each step take a while."""
    chain = t("a")
    for i in range(400):
        chain = BinaryExpr(Op.XOR, chain, const(i))
    return compile_circuit(circuit(assign(t("a"), t("b")), assign(t("b"), t("a")),
                                   assign(t("x", 1, 60), t("x", 0, 59)),
                                   assign(t("x", 0, 0), t("x", 60, 60)),
                                   assign(t("d"), chain)))


@pytest.mark.no_leak_check
@pytest.mark.parametrize("many", [
    lambda step: itertools.repeat(step, 300_000),
    lambda step: [step] * 300_000,
], ids=["iterator", "list"])
def test_other_threads_get_their_turns_during_a_long_run(many):
    steps = many((slow_swap(), None))
    ticks, stop = [], threading.Event()

    def tick():
        while not stop.is_set():
            ticks.append(time.perf_counter())
            time.sleep(0.001)

    other = threading.Thread(target=tick)
    other.start()
    while not ticks:
        time.sleep(0.001)
    start = time.perf_counter()
    run(steps, {"a": 1, "b": 2, "x": 1})
    end = time.perf_counter()
    stop.set()
    other.join()
    assert end - start > 0.05, "the run must outlast a few switch intervals"
    assert len([tick for tick in ticks if start < tick < end]) >= 2


@pytest.mark.parametrize("many", [
    lambda step: itertools.repeat(step, 10**10),
    # A list is taken without a call, and its steps keep the state's entries as words between
    # the run's checks: the handler must still see the state of the steps before.
    lambda step: [step] * 3_000_000,
], ids=["iterator", "list"])
def test_ctrl_c_ends_a_long_run_between_steps(many):
    # A state with a == b would be a step half applied, and x tells how many steps were applied;
    # 3,000,000 slow steps outlast the timer.
    swap = slow_swap()
    state = {"a": 1, "b": 2, "x": 1}
    seen = []

    def interrupted(signum, frame):
        seen.append(dict(state))
        raise KeyboardInterrupt

    steps = many((swap, None))
    previous = signal.signal(signal.SIGINT, interrupted)
    timer = threading.Timer(0.05, os.kill, (os.getpid(), signal.SIGINT))
    timer.start()
    try:
        with pytest.raises(KeyboardInterrupt) as info:
            run(steps, state)
    finally:
        timer.cancel()
        signal.signal(signal.SIGINT, previous)
    [note] = info.value.__notes__
    done = int(re.fullmatch(r"run stopped before step (\d+)", note).group(1))
    assert done > 0
    a, b = (2, 1) if done % 2 else (1, 2)
    assert seen == [state]
    assert (state["a"], state["b"], state["x"]) == (a, b, 1 << done % 61)


# --- Python code that changes the dictionaries during an apply --------------------------------

def _change_state(change):
    """A call-out that changes the taint dictionary of the context it gets, then returns 1."""
    class Changer(Recorder):
        def evaluate(self, context):
            change(context.input_taint)
            return 1
    return Changer("change", 1, [])


@pytest.mark.parametrize("change", [
    lambda d: d.__setitem__("new", 5),
    lambda d: d.__setitem__("r1", 0x77),
    lambda d: d.__delitem__("r2"),
    lambda d: d.clear(),
], ids=["add", "rebind", "delete", "clear"])
def test_apply_refuses_a_state_that_python_code_changed_and_writes_nothing(change):
    # The evaluate-based step would return a copy of the state as it was, which the change left
    # behind: apply raises instead, and writes none of the instruction's entries.
    compiled = compile_circuit(circuit(
        assign(t("r1"), const(7)),
        assign(t("r3"), _change_state(change)),
        assign(t("r4"), t("r2")),
    ))
    state = {"r1": 0, "r2": 2}
    expected = dict(state)
    change(expected)
    check_raises(RuntimeError, "the state was changed while the instruction was applied to it",
                 compiled.apply, state)
    assert list(state.items()) == list(expected.items())
    # In a run, the failing step is named and the steps before it stay applied.
    state = {"r1": 0, "r2": 2}
    error = check_raises(RuntimeError,
                         "the state was changed while the instruction was applied to it",
                         run, [(compile_circuit(circuit(assign(t("r5"), const(1)))), None),
                               (compiled, None)], state)
    assert error.__notes__ == ["in step 1 ('test')"]
    expected = {"r1": 0, "r2": 2, "r5": 1}
    change(expected)
    assert list(state.items()) == list(expected.items())


def test_apply_sees_values_that_python_code_changed_as_the_evaluate_step_does():
    # The values are read where they are, before and after the change, by the compiled program
    # as by the circuit; the state itself is left alone, so apply ends as the step would.
    class SetValue(Recorder):
        def evaluate(self, context):
            context.input_values["rbx"] = 0xF0
            return 1

    made = circuit(
        assign(t("r1"), BinaryExpr(Op.AND, t("rax"), v("rbx"))),
        assign(t("r2"), SetValue("set", 1, [])),
        assign(t("r3"), BinaryExpr(Op.AND, t("rax"), v("rbx"))),
        assign(t("r4"), BinaryExpr(Op.OR, BinaryExpr(Op.AND, t("rax"), v("rbx")), t("r1"))),
    )
    state = {"rax": 0xFF}
    expected = made.evaluate(EvalContext(dict(state), {"rbx": 0x0F}))
    values = {"rbx": 0x0F}
    compile_circuit(made).apply(state, values)
    assert list(state.items()) == list(expected.items())
    assert (state["r1"], state["r3"]) == (0x0F, 0xF0)
    assert values == {"rbx": 0xF0}


# --- a garbage collection while a failing step is named ----------------------------------------

def test_a_garbage_collection_while_the_failing_step_is_named_keeps_the_error(monkeypatch):
    # Every allocation of a tracked object asks for a collection, and each collection runs a
    # callback that raises and handles an exception of its own: naming the step must not lose
    # or confuse the step's error (an error set while Python code runs is lost, and a note added
    # to no exception crashes).
    import gc

    def callback(phase, info):
        try:
            raise LookupError("inside the collection")
        except LookupError:
            [object() for _ in range(3)]

    class Cycle:
        def __init__(self):
            self.me = self

        def __del__(self):
            try:
                raise KeyError("inside a finalizer")
            except KeyError:
                pass

    class Failing(Recorder):
        def evaluate(self, context):
            for _ in range(50):
                Cycle()
            raise Boom("no")

    failing = compile_circuit(circuit(assign(t("r1"), Failing("x", 1, [])), instruction="bad"))
    write = compile_circuit(circuit(assign(t("r2"), const(3))))
    old = gc.get_threshold()
    gc.callbacks.append(callback)
    gc.set_threshold(1, 1, 1)
    try:
        for _ in range(20):
            state = {}
            error = check_raises(Boom, "no", run, [(write, None), (failing, None)], state)
            assert error.__notes__ == ["in step 1 ('bad')"]
            assert state == {"r2": 3}
    finally:
        gc.set_threshold(*old)
        gc.callbacks.remove(callback)
