"""InstructionCellExpr: display, and evaluation through the state builder and the simulator."""

import json
import subprocess
import sys
import textwrap

import pytest

import kestrelane.instrumentation.ast as native
from kestrelane.instrumentation.ast import (
    AvalancheExpr,
    BinaryExpr,
    EvalContext,
    Expr,
    InstructionCellExpr,
    Op,
    TaintOperand,
    _build_machine_state,
)
from kestrelane.simulator import MachineState, UnknownInstructionError, x86_64_examples
from kestrelane.types import X86_64

from support import Boom, Str, const

M64 = (1 << 64) - 1


def cell(inputs, instruction="90", out_reg="r1", start=0, end=7, architecture=None):
    return InstructionCellExpr(architecture, instruction, out_reg, start, end, inputs)


class Recorder(Expr):
    """An input written in Python: logs its label, then returns or raises `result`."""

    def __init__(self, label, result, log):
        self.label, self.result, self.log = label, result, log

    def evaluate(self, context):
        self.log.append(self.label)
        if isinstance(self.result, BaseException):
            raise self.result
        return self.result


class Simulator:
    """Records every `evaluate_concrete` call; returns or raises `result`."""

    def __init__(self, result=None):
        self.result = result
        self.calls = []

    def evaluate_concrete(self, *args):
        self.calls.append(args)
        if isinstance(self.result, BaseException):
            raise self.result
        return self.result


@pytest.fixture
def built(monkeypatch):
    """Wraps the module's `_build_machine_state`: the list of (args, state returned) per call."""
    calls = []

    def record(*args):
        state = _build_machine_state(*args)
        calls.append((args, state))
        return state

    monkeypatch.setattr(native, "_build_machine_state", record)
    return calls


# --- display -------------------------------------------------------------------------------

R1 = TaintOperand("r1", 0, 7)
R2 = TaintOperand("r2", 0, 7)


@pytest.mark.parametrize(
    "node, text",
    [
        (cell({"r1": R1, "r2": R2}), "SimulateCell(instr=0x90, out=r1[7:0], r1=T_r1[7:0], r2=T_r2[7:0])"),
        (cell({}), "SimulateCell(instr=0x90, out=r1[7:0], )"),
        (cell({}, None, None, 0, 0), "SimulateCell(instr=0xNone, out=None[0:0], )"),
        (cell({}, "4801d8", "rax", 0, 31), "SimulateCell(instr=0x4801d8, out=rax[31:0], )"),
        (cell({}, "4801d8", "rax", 31, 0), "SimulateCell(instr=0x4801d8, out=rax[0:31], )"),
        (cell({}, "90", "r1", -3, -1), "SimulateCell(instr=0x90, out=r1[-1:-3], )"),
        # inputs in the dictionary's order, each node by its own display
        (cell({"b": const(2), "a": BinaryExpr(Op.AND, const(0xF0), const(0xF))}),
         "SimulateCell(instr=0x90, out=r1[7:0], b=0x2, a=(0xf0 AND 0xf))"),
        (cell({"x": cell({"y": const(1)}, "c3", "rip", 0, 63)}),
         "SimulateCell(instr=0x90, out=r1[7:0], x=SimulateCell(instr=0xc3, out=rip[63:0], y=0x1))"),
        # the display takes whatever the dictionary holds; evaluation is stricter
        (cell({None: None, 3: AvalancheExpr(None, 8)}),
         "SimulateCell(instr=0x90, out=r1[7:0], None=None, 3=AVALANCHE(None))"),
        # the architecture is not shown
        (cell({}, architecture=X86_64), "SimulateCell(instr=0x90, out=r1[7:0], )"),
    ],
)
def test_display(node, text):
    assert str(node) == text


@pytest.mark.parametrize(
    "node",
    [cell(None), InstructionCellExpr.__new__(InstructionCellExpr)],
    ids=["inputs None", "made without constructor"],
)
def test_display_without_inputs(node):
    with pytest.raises(AttributeError) as info:
        str(node)
    assert info.value.args[0] == "'NoneType' object has no attribute 'items'"


def test_display_errors_of_inputs_propagate():
    class Broken(Expr):
        def __str__(self):
            raise Boom("display")

    with pytest.raises(Boom):
        str(cell({"r1": R1, "r2": Broken()}))


# --- evaluation: what the builder and the simulator receive --------------------------------


def test_evaluation_hands_cell_and_built_state_to_simulator(built):
    log = []
    result = object()
    simulator = Simulator(result)
    context = EvalContext({}, {}, simulator)
    inputs = {"r1": Recorder("r1", 5, log), "r2": Recorder("r2", 7, log)}
    node = cell(inputs)

    assert node.evaluate(context) is result  # passed through unchanged

    assert log == ["r1", "r2"]
    [((values, passed_context), state)] = built
    assert list(values.items()) == [("r1", 5), ("r2", 7)]
    assert passed_context is context
    assert state == MachineState(regs={"r1": 5, "r2": 7}, mem={})
    [(got_cell, got_state)] = simulator.calls
    assert got_cell is node and got_state is state
    # The cell and its inputs are left as they were.
    assert node.inputs is inputs and list(inputs) == ["r1", "r2"]


def test_state_builder_is_looked_up_at_each_evaluation(monkeypatch):
    simulator = Simulator(1)
    context = EvalContext({}, {}, simulator)
    node = cell({"r1": const(5)})
    state = object()
    calls = []

    def fake(*args):
        calls.append(args)
        return state

    node.evaluate(context)
    assert isinstance(simulator.calls[-1][1], MachineState)

    monkeypatch.setattr(native, "_build_machine_state", fake)
    node.evaluate(context)
    assert calls == [({"r1": 5}, context)]
    assert simulator.calls[-1] == (node, state)


def test_empty_inputs_build_an_empty_state(built):
    simulator = Simulator(0)
    assert cell({}).evaluate(EvalContext(None, None, simulator)) == 0
    [((values, _), state)] = built
    assert values == {}
    assert state == MachineState(regs={}, mem={})


def test_each_evaluation_calls_builder_and_simulator_once(built):
    log = []
    simulator = Simulator(3)
    context = EvalContext({}, {}, simulator)
    node = cell({"r1": Recorder("r1", 5, log)})
    # Shared twice under one parent: evaluated twice, nothing cached.
    parent = BinaryExpr(Op.XOR, node, node)
    assert parent.evaluate(context) == 0
    assert node.evaluate(context) == 3
    assert log == ["r1"] * 3
    assert len(built) == 3 and len(simulator.calls) == 3


@pytest.mark.parametrize(
    "result, sibling, op, expected",
    [
        (6, 1, Op.OR, 7),
        (frozenset({1, 2}), frozenset({2, 3}), Op.AND, frozenset({2})),
        (True, True, Op.XOR, False),
    ],
)
def test_parent_combines_simulator_result(result, sibling, op, expected):
    context = EvalContext({}, {}, Simulator(result))
    value = BinaryExpr(op, cell({}), const(sibling)).evaluate(context)
    assert value == expected and type(value) is type(expected)


def test_cell_under_avalanche():
    context = EvalContext({}, {}, Simulator(0))
    node = AvalancheExpr(cell({}), 8)
    assert node.evaluate(context) == 0
    context.simulator = Simulator(4)
    assert node.evaluate(context) == 255


# --- evaluation with the real builder and simulator -----------------------------------------


def add_cell(start=0, end=63):
    return InstructionCellExpr(
        X86_64, "4801d8", "rax", start, end,
        {"rax": TaintOperand("rax", 0, 63, False), "rbx": TaintOperand("rbx", 0, 63, False)},
    )


@pytest.mark.parametrize(
    "rax, rbx, start, end, expected",
    [
        (5, 7, 0, 63, 12),
        (M64, 1, 0, 63, 0),  # wraps at 64 bits
        (0x1200, 0x34, 8, 15, 0x12),  # the simulator shifts the range down to bit 0
        (0xFF, 0x1, 0, 7, 0x00),
    ],
)
def test_add_instruction_with_example_simulator(rax, rbx, start, end, expected):
    context = EvalContext({}, {"rax": rax, "rbx": rbx}, x86_64_examples())
    assert add_cell(start, end).evaluate(context) == expected


def test_values_read_anew_at_each_evaluation():
    values = {"rax": 1, "rbx": 2}
    context = EvalContext({}, values, x86_64_examples())
    node = add_cell()
    assert node.evaluate(context) == 3
    values["rbx"] = 40
    assert node.evaluate(context) == 41


# --- evaluation failures -------------------------------------------------------------------


def second_input(log):
    return Recorder("second", 1, log)


@pytest.mark.parametrize(
    "key, make_value, error, message",
    [
        (3, second_input, TypeError, "Expected str, got int"),
        (Str("r2"), second_input, TypeError, "Expected str, got Str"),
        ("r2", lambda log: 5, TypeError, "Cannot convert int to kestrelane.instrumentation.ast.Expr"),
        ("r2", lambda log: "r2", TypeError, "Cannot convert str to kestrelane.instrumentation.ast.Expr"),
        ("r2", lambda log: None, AttributeError, "'NoneType' object has no attribute 'evaluate'"),
    ],
)
def test_invalid_input_items(built, key, make_value, error, message):
    # Checked item by item at evaluation: the first input was already evaluated, the
    # offending one is not, and neither the builder nor the simulator is reached.
    log = []
    simulator = Simulator(0)
    node = cell({"r1": Recorder("r1", 1, log), key: make_value(log)})
    with pytest.raises(error) as info:
        node.evaluate(EvalContext({}, {}, simulator))
    assert info.value.args == (message,)
    assert log == ["r1"]
    assert built == [] and simulator.calls == []


def test_none_input_name_reaches_builder(monkeypatch):
    calls = []
    monkeypatch.setattr(native, "_build_machine_state", lambda *args: calls.append(args))
    context = EvalContext({}, {}, Simulator(0))
    cell({None: const(5)}).evaluate(context)
    assert calls == [({None: 5}, context)]


@pytest.mark.parametrize("position", ["first", "last"])
def test_inputs_changing_size_during_evaluation(built, position):
    log = []
    simulator = Simulator(0)
    node = cell({})

    class Grows(Expr):
        def evaluate(self, context):
            log.append("grows")
            node.inputs[f"added{len(node.inputs)}"] = const(0)
            return 1

    items = [("grows", Grows()), ("r2", Recorder("r2", 2, log))]
    node.inputs = dict(items if position == "first" else items[::-1])
    with pytest.raises(RuntimeError) as info:
        node.evaluate(EvalContext({}, {}, simulator))
    assert info.value.args == ("dictionary changed size during iteration",)
    assert log == (["grows"] if position == "first" else ["r2", "grows"])
    assert built == [] and simulator.calls == []


def test_inputs_none(built):
    simulator = Simulator(0)
    with pytest.raises(AttributeError) as info:
        cell(None).evaluate(EvalContext({}, {}, simulator))
    assert info.value.args[0] == "'NoneType' object has no attribute 'items'"
    assert built == [] and simulator.calls == []


@pytest.mark.parametrize("with_inputs", [True, False], ids=["with inputs", "inputs None"])
def test_no_simulator_fails_before_anything_else(built, with_inputs):
    log = []
    inputs = {"r1": Recorder("r1", 1, log)} if with_inputs else None
    with pytest.raises(AssertionError) as info:
        cell(inputs).evaluate(EvalContext({}, {}, None))
    assert info.value.args == ("Simulator instance required",)
    assert log == [] and built == []


def test_no_context_fails_before_inputs(built):
    log = []
    node = cell({"r1": Recorder("r1", 1, log)})
    for evaluate in (node.evaluate, BinaryExpr(Op.OR, const(0), node).evaluate):
        with pytest.raises(AttributeError) as info:
            evaluate(None)
        assert info.value.args[0] == "'NoneType' object has no attribute 'simulator'"
    assert log == [] and built == []


def test_missing_state_builder_after_inputs(monkeypatch):
    log = []
    simulator = Simulator(0)
    monkeypatch.delattr(native, "_build_machine_state")
    with pytest.raises(NameError) as info:
        cell({"r1": Recorder("r1", 1, log)}).evaluate(EvalContext({}, {}, simulator))
    assert info.value.args == ("name '_build_machine_state' is not defined",)
    assert log == ["r1"] and simulator.calls == []


def test_input_errors_propagate(built):
    log = []
    error = Boom("input")
    simulator = Simulator(0)
    node = cell({"r1": Recorder("r1", error, log), "r2": Recorder("r2", 2, log)})
    with pytest.raises(Boom) as info:
        node.evaluate(EvalContext({}, {}, simulator))
    assert info.value is error
    assert log == ["r1"] and built == [] and simulator.calls == []


def test_state_builder_errors_propagate(monkeypatch):
    error = Boom("builder")
    simulator = Simulator(0)

    def fail(*args):
        raise error

    monkeypatch.setattr(native, "_build_machine_state", fail)
    with pytest.raises(Boom) as info:
        cell({"r1": const(1)}).evaluate(EvalContext({}, {}, simulator))
    assert info.value is error and simulator.calls == []


def test_real_state_builder_errors_propagate():
    # A None input name passes the cell's own check and is refused by the state builder.
    simulator = Simulator(0)
    with pytest.raises(AttributeError) as info:
        cell({None: const(1)}).evaluate(EvalContext({}, {}, simulator))
    assert info.value.args[0] == "'NoneType' object has no attribute 'startswith'"
    with pytest.raises(ValueError):
        cell({"MEM_0x": const(1)}).evaluate(EvalContext({}, {}, simulator))
    assert simulator.calls == []


def test_simulator_errors_propagate():
    error = Boom("simulator")
    with pytest.raises(Boom) as info:
        cell({}).evaluate(EvalContext({}, {}, Simulator(error)))
    assert info.value is error

    with pytest.raises(UnknownInstructionError) as info:
        cell({}).evaluate(EvalContext({}, {}, x86_64_examples()))
    assert info.value.args == ("no semantics registered for instruction 0x90",)


def test_simulator_without_evaluate_concrete():
    with pytest.raises(AttributeError) as info:
        cell({}).evaluate(EvalContext({}, {}, object()))
    assert info.value.args[0] == "'object' object has no attribute 'evaluate_concrete'"


# --- the simulator check and the interpreter's -O flag --------------------------------------

OPTIMISE_SCRIPT = """
    import json
    import kestrelane.instrumentation.ast as native
    from kestrelane.instrumentation.ast import EvalContext, Expr, InstructionCellExpr

    log, built = [], []
    real = native._build_machine_state

    class Input(Expr):
        def evaluate(self, context):
            log.append("input")
            return 5

    def build(values, context):
        built.append(values)
        return real(values, context)

    native._build_machine_state = build
    node = InstructionCellExpr(None, "90", "r1", 0, 7, {"r1": Input()})
    for context in (EvalContext({}, {}, None), None):
        log.clear()
        built.clear()
        try:
            node.evaluate(context)
        except Exception as error:
            print(json.dumps([type(error).__name__, str(error), log, built]))
"""


@pytest.mark.no_leak_check  # runs a fresh interpreter
@pytest.mark.parametrize(
    "flags, expected",
    [
        # The check of the simulator happens first: no input evaluated, no state built.
        ([], [
            ["AssertionError", "Simulator instance required", [], []],
            ["AttributeError", "'NoneType' object has no attribute 'simulator'", [], []],
        ]),
        # Without it, the inputs are evaluated and the state is built before the failure.
        (["-O"], [
            ["AttributeError", "'NoneType' object has no attribute 'evaluate_concrete'",
             ["input"], [{"r1": 5}]],
            ["AttributeError", "'NoneType' object has no attribute 'simulator'",
             ["input"], [{"r1": 5}]],
        ]),
    ],
    ids=["assertions", "optimised"],
)
def test_missing_simulator_and_context_by_interpreter_flag(flags, expected):
    result = subprocess.run(
        [sys.executable, *flags, "-c", textwrap.dedent(OPTIMISE_SCRIPT)],
        capture_output=True, text=True, timeout=120,
    )
    assert result.returncode == 0, result.stderr
    assert [json.loads(line) for line in result.stdout.splitlines()] == expected
