"""InstructionCellExpr: display, and evaluation through the state builder and the simulator."""

import json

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

from support import (
    Boom,
    Recorder,
    RecordingSimulator,
    Str,
    check_propagates,
    check_raises,
    const,
    no_attribute,
    run_python,
)

M64 = (1 << 64) - 1


def cell(inputs, instruction="90", out_reg="r1", start=0, end=7, architecture=None):
    return InstructionCellExpr(architecture, instruction, out_reg, start, end, inputs)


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
    check_raises(AttributeError, no_attribute("items"), str, node)


def test_display_errors_of_inputs_propagate():
    error = Boom("display")

    class Broken(Expr):
        def __str__(self):
            raise error

    check_propagates(error, str, cell({"r1": R1, "r2": Broken()}))


# --- evaluation: what the builder and the simulator receive --------------------------------


def test_evaluation_hands_cell_and_built_state_to_simulator(built):
    log = []
    result = object()
    simulator = RecordingSimulator(result)
    context = EvalContext({}, {}, simulator)
    inputs = {"r1": Recorder("r1", 5, log), "r2": Recorder("r2", 7, log)}
    node = cell(inputs)

    assert node.evaluate(context) is result  # passed through unchanged

    assert log == [("r1", context), ("r2", context)]
    [((values, passed_context), state)] = built
    assert list(values.items()) == [("r1", 5), ("r2", 7)]
    assert passed_context is context
    assert state == MachineState(regs={"r1": 5, "r2": 7}, mem={})
    [(got_cell, got_state)] = simulator.calls
    assert got_cell is node and got_state is state
    # The cell and its inputs are left as they were.
    assert node.inputs is inputs and list(inputs) == ["r1", "r2"]


def test_state_builder_is_looked_up_at_each_evaluation(monkeypatch):
    simulator = RecordingSimulator(1)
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
    simulator = RecordingSimulator(0)
    assert cell({}).evaluate(EvalContext(None, None, simulator)) == 0
    [((values, _), state)] = built
    assert values == {}
    assert state == MachineState(regs={}, mem={})


def test_each_evaluation_calls_builder_and_simulator_once(built):
    log = []
    simulator = RecordingSimulator(3)
    context = EvalContext({}, {}, simulator)
    node = cell({"r1": Recorder("r1", 5, log)})
    # Shared twice under one parent: evaluated twice, nothing cached.
    parent = BinaryExpr(Op.XOR, node, node)
    assert parent.evaluate(context) == 0
    assert node.evaluate(context) == 3
    assert log == [("r1", context)] * 3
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
    context = EvalContext({}, {}, RecordingSimulator(result))
    value = BinaryExpr(op, cell({}), const(sibling)).evaluate(context)
    assert value == expected and type(value) is type(expected)


def test_cell_under_avalanche():
    context = EvalContext({}, {}, RecordingSimulator(0))
    node = AvalancheExpr(cell({}), 8)
    assert node.evaluate(context) == 0
    context.simulator = RecordingSimulator(4)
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
    simulator = RecordingSimulator(0)
    context = EvalContext({}, {}, simulator)
    node = cell({"r1": Recorder("r1", 1, log), key: make_value(log)})
    check_raises(error, message, node.evaluate, context)
    assert log == [("r1", context)]
    assert built == [] and simulator.calls == []


def test_none_input_name_reaches_builder(monkeypatch):
    calls = []
    monkeypatch.setattr(native, "_build_machine_state", lambda *args: calls.append(args))
    context = EvalContext({}, {}, RecordingSimulator(0))
    cell({None: const(5)}).evaluate(context)
    assert calls == [({None: 5}, context)]


@pytest.mark.parametrize("position", ["first", "last"])
def test_inputs_changing_size_during_evaluation(built, position):
    log = []
    simulator = RecordingSimulator(0)
    node = cell({})

    class Grows(Expr):
        def evaluate(self, context):
            log.append(("grows", context))
            node.inputs[f"added{len(node.inputs)}"] = const(0)
            return 1

    items = [("grows", Grows()), ("r2", Recorder("r2", 2, log))]
    node.inputs = dict(items if position == "first" else items[::-1])
    context = EvalContext({}, {}, simulator)
    check_raises(RuntimeError, "dictionary changed size during iteration", node.evaluate, context)
    assert log == ([("grows", context)] if position == "first"
                   else [("r2", context), ("grows", context)])
    assert built == [] and simulator.calls == []


def test_inputs_none(built):
    simulator = RecordingSimulator(0)
    check_raises(AttributeError, no_attribute("items"),
                 cell(None).evaluate, EvalContext({}, {}, simulator))
    assert built == [] and simulator.calls == []


@pytest.mark.parametrize("with_inputs", [True, False], ids=["with inputs", "inputs None"])
def test_no_simulator_fails_before_anything_else(built, with_inputs):
    log = []
    inputs = {"r1": Recorder("r1", 1, log)} if with_inputs else None
    check_raises(AssertionError, "Simulator instance required",
                 cell(inputs).evaluate, EvalContext({}, {}, None))
    assert log == [] and built == []


def test_no_context_fails_before_inputs(built):
    log = []
    node = cell({"r1": Recorder("r1", 1, log)})
    for evaluate in (node.evaluate, BinaryExpr(Op.OR, const(0), node).evaluate):
        check_raises(AttributeError, no_attribute("simulator"), evaluate, None)
    assert log == [] and built == []


def test_missing_state_builder_after_inputs(monkeypatch):
    log = []
    simulator = RecordingSimulator(0)
    context = EvalContext({}, {}, simulator)
    monkeypatch.delattr(native, "_build_machine_state")
    check_raises(NameError, "name '_build_machine_state' is not defined",
                 cell({"r1": Recorder("r1", 1, log)}).evaluate, context)
    assert log == [("r1", context)] and simulator.calls == []


def test_input_errors_propagate(built):
    log = []
    error = Boom("input")
    simulator = RecordingSimulator(0)
    context = EvalContext({}, {}, simulator)
    node = cell({"r1": Recorder("r1", error, log), "r2": Recorder("r2", 2, log)})
    check_propagates(error, node.evaluate, context)
    assert log == [("r1", context)] and built == [] and simulator.calls == []


def test_state_builder_errors_propagate(monkeypatch):
    error = Boom("builder")
    simulator = RecordingSimulator(0)

    def fail(*args):
        raise error

    monkeypatch.setattr(native, "_build_machine_state", fail)
    check_propagates(error, cell({"r1": const(1)}).evaluate, EvalContext({}, {}, simulator))
    assert simulator.calls == []


def test_real_state_builder_errors_propagate():
    # A None input name passes the cell's own check and is refused by the state builder.
    simulator = RecordingSimulator(0)
    context = EvalContext({}, {}, simulator)
    check_raises(AttributeError, no_attribute("startswith"),
                 cell({None: const(1)}).evaluate, context)
    check_raises(ValueError, "invalid literal for int() with base 16: '0x'",
                 cell({"MEM_0x": const(1)}).evaluate, context)
    assert simulator.calls == []


def test_simulator_errors_propagate():
    error = Boom("simulator")
    check_propagates(error, cell({}).evaluate, EvalContext({}, {}, RecordingSimulator(error)))
    check_raises(UnknownInstructionError, "no semantics registered for instruction 0x90",
                 cell({}).evaluate, EvalContext({}, {}, x86_64_examples()))


def test_simulator_without_evaluate_concrete():
    check_raises(AttributeError, no_attribute("evaluate_concrete", "object"),
                 cell({}).evaluate, EvalContext({}, {}, object()))


# --- the simulator check and the interpreter's -O flag --------------------------------------

# Prints, for each failing evaluation: the error's type and text, the inputs evaluated (label, and
# whether they were given the cell's own context) and the values the state builder received.
OPTIMISE_SCRIPT = """
    import json
    import kestrelane.instrumentation.ast as native
    from kestrelane.instrumentation.ast import EvalContext, InstructionCellExpr
    from support import Recorder

    log, built = [], []
    real = native._build_machine_state

    def build(values, context):
        built.append(values)
        return real(values, context)

    native._build_machine_state = build
    node = InstructionCellExpr(None, "90", "r1", 0, 7, {"r1": Recorder("input", 5, log)})
    for context in (EvalContext({}, {}, None), None):
        log.clear()
        built.clear()
        try:
            node.evaluate(context)
        except Exception as error:
            inputs = [[label, seen is context] for label, seen in log]
            print(json.dumps([type(error).__name__, str(error), inputs, built]))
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
             [["input", True]], [{"r1": 5}]],
            ["AttributeError", "'NoneType' object has no attribute 'simulator'",
             [["input", True]], [{"r1": 5}]],
        ]),
    ],
    ids=["assertions", "optimised"],
)
def test_missing_simulator_and_context_by_interpreter_flag(flags, expected):
    result = run_python(OPTIMISE_SCRIPT, *flags, support=True)
    assert result.returncode == 0, result.stderr
    assert [json.loads(line) for line in result.stdout.splitlines()] == expected
