"""Abuse from Python while the module walks its objects: overrides, operators, simulators and
special methods that change, replace or drop the very objects being evaluated or displayed,
rebind the module's names, or raise; and one tree shared by several threads. Every case ends in
an exact result or a pinned exception, never a crash or a read of freed memory.

A fault here is as likely to crash the interpreter as to fail an assertion, so these cases are
not collected by a plain run: tests/test_abuse.py runs each group of GROUPS (at the end) with
pytest in a child interpreter, where a crash fails that group's test with the child's output,
naming the case it was running, and the run goes on. The child runs as the parent run does,
with the leak check of `make leaks` when the parent has it. `pytest tests/abuse_cases.py` runs
them all in-process.
"""

import builtins
import gc
import sys
import threading

import pytest

import kestrelane.instrumentation.ast as ast
from kestrelane.instrumentation.ast import (
    AvalancheExpr,
    BinaryExpr,
    Constant,
    EvalContext,
    Expr,
    InstructionCellExpr,
    LogicCircuit,
    MemoryOperand,
    Op,
    TaintAssignment,
    TaintOperand,
    UnaryExpr,
)

from support import Action, Boom, RecordingSimulator, check_raises, const, no_attribute


def reg(name, bit_start=0, bit_end=7, is_taint=True):
    return TaintOperand(name, bit_start, bit_end, is_taint)


def cell(inputs):
    return InstructionCellExpr(None, "90", "rax", 0, 7, inputs)


# --- a circuit changed under its own evaluation ------------------------------------------------
#
# The first assignment's expression runs `mutate(circuit, context)` and yields 0x5 into r3[7:0];
# the second writes r4[3:0] from the dependencies r2[3:0] | r1[7:4]. Only the circuit's list holds
# the assignments and their nodes, so a mutation that replaces them drops the last reference to
# what is being evaluated at that moment.


def drop_running_assignment(c, ctx):
    c.assignments[0] = TaintAssignment(reg("r9"), [], const(0x7))


def drop_running_expression(c, ctx):
    c.assignments[0].expression = None


def retarget_running_assignment(c, ctx):
    c.assignments[0].target = reg("r8", 4, 7)


def drop_running_target(c, ctx):
    c.assignments[0].target = None


def replace_later_dependencies(c, ctx):
    c.assignments[1].dependencies = [const(0x1)]


def clear_later_dependencies(c, ctx):
    c.assignments[1].dependencies.clear()


def string_rule_for_later_assignment(c, ctx):
    c.assignments[1].expression_str = "r2 & 1"


def clear_input_taint(c, ctx):
    ctx.input_taint.clear()


def replace_input_taint(c, ctx):
    ctx.input_taint = {"r1": 0x0F, "r2": 0xC}


def drop_input_taint(c, ctx):
    ctx.input_taint = None


def reinitialise_context(c, ctx):
    ctx.__init__({"r2": 0x6}, None, object())


def reinitialise_circuit(c, ctx):
    c.__init__([c.assignments[1]], c, "", [c])


def replace_circuit_fields(c, ctx):
    c.architecture, c.instruction, c.state_format = c, None, None


BASE = {"r1": 0xF0, "r2": 0x3}

CIRCUIT_MUTATIONS = [
    pytest.param(drop_running_assignment, {**BASE, "r3": 0x5, "r4": 0xF}, id="drop-assignment"),
    pytest.param(drop_running_expression, {**BASE, "r3": 0x5, "r4": 0xF}, id="drop-expression"),
    pytest.param(retarget_running_assignment, {**BASE, "r8": 0x50, "r4": 0xF}, id="retarget"),
    pytest.param(drop_running_target, (AttributeError, no_attribute("name")), id="drop-target"),
    pytest.param(replace_later_dependencies, {**BASE, "r3": 0x5, "r4": 0x1},
                 id="replace-dependencies"),
    pytest.param(clear_later_dependencies, {**BASE, "r3": 0x5, "r4": 0x0}, id="clear-dependencies"),
    pytest.param(string_rule_for_later_assignment,
                 (NotImplementedError, "Arbitrary string expressions not supported."),
                 id="string-rule"),
    # The output is a copy taken before the first step; later reads see the context as it is now.
    pytest.param(clear_input_taint, {**BASE, "r3": 0x5, "r4": 0x0}, id="clear-input-taint"),
    pytest.param(replace_input_taint, {**BASE, "r3": 0x5, "r4": 0xC}, id="replace-input-taint"),
    pytest.param(drop_input_taint, (AttributeError, no_attribute("get")), id="drop-input-taint"),
    pytest.param(reinitialise_context, {**BASE, "r3": 0x5, "r4": 0x6}, id="reinit-context"),
    pytest.param(reinitialise_circuit, (IndexError, "list index out of range"),
                 id="reinit-circuit"),
    pytest.param(replace_circuit_fields, {**BASE, "r3": 0x5, "r4": 0xF}, id="circuit-fields"),
]


@pytest.mark.parametrize("mutate, expected", CIRCUIT_MUTATIONS)
def test_circuit_changed_during_its_evaluation(mutate, expected):
    ctx = EvalContext(dict(BASE), {})
    logic = LogicCircuit([], None, "90", [])
    logic.assignments += [
        TaintAssignment(reg("r3"), [], Action(lambda: mutate(logic, ctx), 0x5)),
        TaintAssignment(reg("r4", 0, 3), [reg("r2", 0, 3), reg("r1", 4, 7)]),
    ]
    if isinstance(expected, dict):
        assert logic.evaluate(ctx) == expected
    else:
        check_raises(*expected, logic.evaluate, ctx)


def test_dependency_drops_its_own_assignment():
    # The dependency list and the assignment lose their last references while the walk is on
    # them; the walk finishes the list it started and writes the target it read afterwards.
    ctx = EvalContext({}, {})
    logic = LogicCircuit([], None, "90", [])

    def drop():
        logic.assignments[0].dependencies = None
        logic.assignments = [None, None]

    logic.assignments.append(
        TaintAssignment(reg("r1"), [const(0x10), Action(drop, 0x01), const(0x20)]))
    assert logic.evaluate(ctx) == {"r1": 0x31}


def test_memory_target_properties_drop_the_assignment():
    log = []

    class Target(MemoryOperand):
        @property
        def address_expr(self):
            log.append("address_expr")
            logic.assignments = None  # the list, the assignment and this target lose their owners
            return const(0x100)

        @property
        def size(self):
            log.append("size")
            return 2

    ctx = EvalContext({}, {})
    logic = LogicCircuit([TaintAssignment(Target(None, 8), [], const(0xABCDE))], None, "90", [])
    assert logic.evaluate(ctx) == {"MEM_0x100_2": 0xBCDE}
    assert log == ["address_expr", "size", "size"]


def test_register_target_attributes_drop_the_assignment():
    class Target:
        bit_start = 4
        bit_end = 7

        @property
        def name(self):
            logic.assignments[0].target = None
            return "r5"

    logic = LogicCircuit([TaintAssignment(Target(), [], const(0xF))], None, "90", [])
    assert logic.evaluate(EvalContext({"r5": 0x1}, {})) == {"r5": 0xF1}


# --- nodes changed under their own evaluation --------------------------------------------------


def binary_with(action_on):
    """A BinaryExpr OR whose left child runs `action_on(parent)` and yields 0x1, right child 0x2."""
    parent = BinaryExpr(Op.OR, None, const(0x2))
    parent.lhs = Action(lambda: action_on(parent), 0x1)
    return parent


NODE_MUTATIONS = [
    pytest.param(lambda p: setattr(p, "rhs", const(0x10)), 0x11, id="rhs-replaced"),
    pytest.param(lambda p: setattr(p, "lhs", None), 0x3, id="running-lhs-dropped"),
    pytest.param(lambda p: setattr(p, "op", Op.XOR), 0x3, id="op-replaced"),
    pytest.param(lambda p: setattr(p, "op", Op.AND), 0x0, id="op-replaced-and"),
    pytest.param(lambda p: p.__init__(Op.LEFT, None, const(4)), 0x10, id="reinitialised"),
    # The state lists the fields by name: lhs, op, rhs.
    pytest.param(lambda p: p.__setstate__((None, Op.AND, const(1))), 0x1, id="state-restored"),
]


@pytest.mark.parametrize("action_on, expected", NODE_MUTATIONS)
def test_binary_node_changed_during_its_evaluation(action_on, expected):
    assert binary_with(action_on).evaluate(EvalContext({}, {})) == expected


def test_rhs_removed_while_lhs_runs():
    node = binary_with(lambda p: setattr(p, "rhs", None))
    check_raises(AttributeError, no_attribute("evaluate"), node.evaluate, EvalContext({}, {}))


@pytest.mark.parametrize("inner, value", [
    (lambda lhs: BinaryExpr(Op.OR, lhs, const(0x2)), 0x3),
    (lambda lhs: BinaryExpr(Op.OR, const(0x2), lhs), 0x3),
    (lambda lhs: UnaryExpr(Op.NOT, BinaryExpr(Op.XOR, lhs, const(0x3))), ~0x2),
    (lambda lhs: AvalancheExpr(lhs, 4), 0xF),
    (lambda lhs: MemoryOperand(lhs, 8, False), 0x5A),
], ids=["binary-lhs", "binary-rhs", "unary", "avalanche", "memory"])
def test_node_whose_last_owner_is_dropped_mid_walk(inner, value):
    # holder -> inner -> leaf; the leaf drops `inner` from `holder`, so only the walk holds it:
    # nothing else refers to it, no cycle through the leaf keeps it (the leaf's action refers to
    # the holder alone), and the walk goes on reading it after the leaf returns.
    holder = UnaryExpr(Op.NOT, None)
    holder.expr = inner(Action(lambda: setattr(holder, "expr", None), 0x1))
    assert holder.evaluate(EvalContext({}, {"MEM_0x1_8": 0x5A})) == ~value
    assert holder.expr is None


def test_override_drops_the_only_reference_to_the_node_evaluated():
    box = []

    class Dropper(Constant):
        def evaluate(self, context):
            box.clear()
            gc.collect()
            return super().evaluate(context) + 1

    box.append(UnaryExpr(Op.NOT, Dropper(41, 8)))
    box.append(AvalancheExpr(box[0], 8))
    assert box.pop().evaluate(EvalContext({}, {})) == 0xFF


@pytest.mark.parametrize("field, value, expected", [
    ("size_bits", 4, 0xF),
    ("expr", None, 0xFF),
])
def test_avalanche_changed_while_its_child_runs(field, value, expected):
    node = AvalancheExpr(None, 8)
    node.expr = Action(lambda: setattr(node, field, value), 0x1)
    assert node.evaluate(EvalContext({}, {})) == expected


@pytest.mark.parametrize("change, expected", [
    (lambda m: setattr(m, "is_taint", False), 0x22),
    (lambda m: setattr(m, "size", 4), 0x33),
    (lambda m: setattr(m, "address_expr", None), 0x11),
])
def test_memory_operand_changed_while_its_address_runs(change, expected):
    ctx = EvalContext({"MEM_0x10_8": 0x11, "MEM_0x10_4": 0x33}, {"MEM_0x10_8": 0x22})
    node = MemoryOperand(None, 8)
    node.address_expr = Action(lambda: change(node), 0x10)
    assert node.evaluate(ctx) == expected


class DroppingOp:
    """An operator that, while compared, replaces its node's `op` with `replacement`; only the
    node held it, so the comparison runs on an object no field refers to any more."""

    def __init__(self, node_of, replacement, equal_to):
        self.node_of, self.replacement, self.equal_to = node_of, replacement, equal_to

    def __eq__(self, other):
        self.node_of().op = self.replacement
        return other == self.equal_to

    __hash__ = object.__hash__

    def __format__(self, spec):
        return "DROPPED"


@pytest.mark.parametrize("equal_to, expected", [
    ("NOT", ~0x6),
    ("AND", (NotImplementedError, "Unsupported unary op DROPPED")),
])
def test_unary_operator_dropped_by_its_own_comparison(equal_to, expected):
    node = UnaryExpr(None, const(0x6))
    node.op = DroppingOp(lambda: node, Op.NOT, equal_to)
    if isinstance(expected, int):
        assert node.evaluate(EvalContext({}, {})) == expected
        assert node.op is Op.NOT
    else:
        check_raises(*expected, node.evaluate, EvalContext({}, {}))


@pytest.mark.parametrize("equal_to, rhs, expected", [
    ("AND", 0xA, 0x2), ("OR", 0xA, 0xE), ("XOR", 0xA, 0xC), ("LEFT", 8, 0x600),
    ("NOT", 0xA, (NotImplementedError, "Unsupported binary op DROPPED")),
])
def test_binary_operator_dropped_by_its_own_comparison(equal_to, rhs, expected):
    node = BinaryExpr(None, const(0x6), const(rhs))
    node.op = DroppingOp(lambda: node, Op.AND, equal_to)
    if isinstance(expected, int):
        assert node.evaluate(EvalContext({}, {})) == expected
    else:
        check_raises(*expected, node.evaluate, EvalContext({}, {}))


def test_taint_operand_dictionary_replaced_by_a_key_comparison():
    ctx = EvalContext({}, {})

    class Key(str):
        def __eq__(self, other):
            ctx.input_taint = None  # the dictionary being searched loses its last owner
            gc.collect()
            return str.__eq__(self, other)

        __hash__ = str.__hash__

    ctx.input_taint = {Key("r1"): 0xAB}
    assert reg("r1", 4, 7).evaluate(ctx) == 0xA
    assert ctx.input_taint is None


# --- cells changed under their own evaluation --------------------------------------------------


def test_cell_inputs_replaced_while_walked():
    # The walk goes on over the dictionary it started, though nothing else holds it any more.
    simulator = RecordingSimulator(0x42)
    node = cell({})
    node.inputs.update(a=Action(lambda: setattr(node, "inputs", None), 0x1), b=const(0x2))
    assert node.evaluate(EvalContext({}, {}, simulator)) == 0x42
    [(_, state)] = simulator.calls
    assert state.regs == {"a": 0x1, "b": 0x2}


def test_cell_input_replaced_under_its_key_while_walked():
    simulator = RecordingSimulator(0x42)
    node = cell({})
    node.inputs.update(a=Action(lambda: node.inputs.update(b=const(0x9)), 0x1), b=const(0x2))
    node.evaluate(EvalContext({}, {}, simulator))
    [(_, state)] = simulator.calls
    assert state.regs == {"a": 0x1, "b": 0x9}


def test_cell_inputs_cleared_while_walked():
    node = cell({})
    node.inputs.update(a=Action(lambda: node.inputs.clear(), 0x1), b=const(0x2))
    check_raises(RuntimeError, "dictionary changed size during iteration", node.evaluate,
                 EvalContext({}, {}, RecordingSimulator(0)))


def test_simulator_drops_context_simulator_and_cell():
    holder = UnaryExpr(Op.NOT, None)

    class Simulator:
        def evaluate_concrete(self, node, state):
            ctx.simulator = None       # the simulator loses its last owner
            holder.expr = None         # and so does the cell
            node.inputs = None
            gc.collect()
            return 0x41

    ctx = EvalContext({}, {}, Simulator())
    holder.expr = cell({"a": const(1)})
    assert holder.evaluate(ctx) == ~0x41
    assert ctx.simulator is None and holder.expr is None


def test_state_builder_drops_the_cell_inputs_and_context_values():
    real = ast._build_machine_state
    ctx = EvalContext({}, {"rsp": 0x20}, RecordingSimulator(7))

    def builder(inputs, context):
        node.inputs = None
        context.input_values = None
        return real(inputs, EvalContext({}, {"rsp": 0x30}))

    node = cell({"MEM_rsp": const(0x5)})
    ast._build_machine_state = builder
    try:
        assert node.evaluate(ctx) == 7
    finally:
        ast._build_machine_state = real
    [(_, state)] = ctx.simulator.calls
    assert state.mem == {0x30: 0x5}


# --- the module's names rebound or removed during an evaluation --------------------------------


class RaisingAttributes:
    """Stands where the module expects Op: every attribute lookup raises the stored error."""

    def __init__(self, error):
        self.error = error

    def __getattr__(self, name):
        raise self.error


FakeOp = type("FakeOp", (), {"AND": "OR", "OR": "AND", "XOR": "XOR", "NOT": "NOT", "LEFT": "LEFT"})


@pytest.mark.parametrize("rebind, expected", [
    (lambda mp: mp.delattr(ast, "Op"), (NameError, "name 'Op' is not defined")),
    (lambda mp: mp.setattr(ast, "Op", 5), (AttributeError, "'int' object has no attribute 'AND'")),
    (lambda mp: mp.setattr(ast, "Op", None), (AttributeError, no_attribute("AND"))),
    (lambda mp: mp.setattr(ast, "Op", FakeOp), 0x8),
    # Missing from the module, the name is found in the builtins.
    (lambda mp: (mp.delattr(ast, "Op"), mp.setattr(builtins, "Op", FakeOp, raising=False)), 0x8),
    (lambda mp: (mp.setattr(builtins, "Op", 5, raising=False)), 0xE),
])
def test_op_rebound_during_evaluation(monkeypatch, rebind, expected):
    node = BinaryExpr("OR", Action(lambda: rebind(monkeypatch), 0xC), const(0xA))
    if isinstance(expected, int):
        assert node.evaluate(EvalContext({}, {})) == expected
    else:
        check_raises(*expected, node.evaluate, EvalContext({}, {}))


def test_op_whose_attributes_raise(monkeypatch):
    error = Boom("no members")

    def rebind():
        monkeypatch.setattr(ast, "Op", RaisingAttributes(error))

    node = UnaryExpr(Op.NOT, Action(rebind, 1))
    with pytest.raises(Boom) as info:
        node.evaluate(None)
    assert info.value is error


def test_op_rebound_by_an_operator_comparison(monkeypatch):
    # Each member is looked up just before its comparison: after the first comparison rebinds
    # Op, "OR" meets FakeOp's members, none of which equals it.
    seen = []

    class Spy(str):
        __hash__ = str.__hash__

        def __eq__(self, other):
            seen.append(str.__str__(other))
            monkeypatch.setattr(ast, "Op", FakeOp)
            return str.__eq__(self, other)

    node = BinaryExpr(Spy("OR"), const(0xC), const(0xA))
    check_raises(NotImplementedError, "Unsupported binary op OR", node.evaluate, None)
    assert seen == ["AND", "AND", "XOR", "LEFT"]


@pytest.mark.parametrize("name, value, error, message", [
    ("_build_machine_state", None, TypeError, "'NoneType' object is not callable"),
    ("_build_machine_state", 5, TypeError, "'int' object is not callable"),
    ("_build_machine_state", ..., NameError, "name '_build_machine_state' is not defined"),
    ("MachineState", None, TypeError, "'NoneType' object is not callable"),
    ("MachineState", "text", TypeError, "'str' object is not callable"),
    ("MachineState", ..., NameError, "name 'MachineState' is not defined"),
])
def test_collaborator_names_rebound_during_evaluation(monkeypatch, name, value, error, message):
    def rebind():
        if value is ...:
            monkeypatch.delattr(ast, name)
        else:
            monkeypatch.setattr(ast, name, value)

    node = cell({"a": Action(rebind, 1)})
    check_raises(error, message, node.evaluate, EvalContext({}, {}, RecordingSimulator(0)))


def test_collaborator_names_found_in_builtins(monkeypatch):
    built = []

    def builder(inputs, context):
        built.append(inputs)
        return "state"

    def rebind():
        monkeypatch.delattr(ast, "_build_machine_state")
        monkeypatch.setattr(builtins, "_build_machine_state", builder, raising=False)

    simulator = RecordingSimulator(3)
    node = cell({"a": Action(rebind, 1)})
    assert node.evaluate(EvalContext({}, {}, simulator)) == 3
    assert built == [{"a": 1}] and simulator.calls == [(node, "state")]


def test_machine_state_rebound_by_the_builder_itself(monkeypatch):
    made = []

    class State:
        def __init__(self, regs, mem):
            made.append((regs, mem))
            monkeypatch.delattr(ast, "MachineState")

    monkeypatch.setattr(ast, "MachineState", State)
    assert isinstance(ast._build_machine_state({"r1": 1}, None), State)
    check_raises(NameError, "name 'MachineState' is not defined", ast._build_machine_state, {},
                 None)
    assert made == [({"r1": 1}, {})]


# --- displays changed under their own rendering ------------------------------------------------
#
# A part's __format__ or __str__ replaces the field that holds the node being displayed, so only
# the display itself still refers to that node while it goes on reading its fields.


LITTER = []


def litter():
    """Frees what was just dropped and fills freed memory with fresh nodes, so that a display
    still reading a freed node reads one of these instead."""
    gc.collect()
    LITTER.extend(cls.__new__(cls) for cls in (BinaryExpr, UnaryExpr, AvalancheExpr,
                                               MemoryOperand, InstructionCellExpr,
                                               TaintAssignment, Constant) for _ in range(20))


@pytest.fixture(autouse=True)
def sweep_litter():
    yield
    LITTER.clear()


class Shown(Constant):
    """A constant whose display runs `action` and shows `text`."""

    def __init__(self, value, action, text="p"):
        super().__init__(value, 8)
        self.action, self.text = action, text

    def __format__(self, spec):
        self.action()
        litter()
        return self.text

    def __str__(self):
        return self.__format__("")


def dropping_display(make):
    """`make(drop)` builds a node whose part calls `drop`; the node sits alone in a holder."""
    holder = UnaryExpr(Op.NOT, None)
    holder.expr = make(lambda: setattr(holder, "expr", None))
    return holder


class ValueDropsNode:
    def __init__(self, drop):
        self.drop = drop

    @property
    def value(self):
        self.drop()
        litter()
        return "OP"


DISPLAY_DROPS = [
    pytest.param(lambda drop: BinaryExpr(Op.AND, Shown(1, drop), const(2)),
                 "NOT((p AND 0x2))", id="binary-lhs"),
    pytest.param(lambda drop: BinaryExpr(ValueDropsNode(drop), const(1), const(2)),
                 "NOT((0x1 OP 0x2))", id="binary-op"),
    pytest.param(lambda drop: UnaryExpr(ValueDropsNode(drop), const(1)),
                 "NOT(OP(0x1))", id="unary-op"),
    pytest.param(lambda drop: AvalancheExpr(Shown(1, drop), 8), "NOT(AVALANCHE(p))",
                 id="avalanche"),
    pytest.param(lambda drop: MemoryOperand(Shown(1, drop), 8, False), "NOT(V_MEM[p, size=8])",
                 id="memory"),
    pytest.param(lambda drop: InstructionCellExpr(None, "0f", "rbx", 0, 3,
                                                  {"a": Shown(1, drop), "b": const(2)}),
                 "NOT(SimulateCell(instr=0x0f, out=rbx[3:0], a=p, b=0x2))", id="cell"),
]


@pytest.mark.parametrize("make, text", DISPLAY_DROPS)
def test_display_of_a_node_dropped_by_its_part(make, text):
    holder = dropping_display(make)
    assert str(holder) == text
    assert holder.expr is None


def test_constant_value_dropped_by_its_own_index():
    class Value:
        def __index__(self):
            node.value = 0
            litter()
            return 0x2A

    node = Constant(Value(), 8)
    assert str(node) == "0x2a"
    assert str(node) == "0x0"


def wiping(logic):
    """Empties the circuit's only assignment and drops it with the circuit's list."""

    def wipe():
        assignment = logic.assignments[0]
        assignment.target = assignment.expression = assignment.dependencies = None
        logic.assignments = None

    return wipe


@pytest.mark.parametrize("make, text", [
    # The rule is shown first, then the target as it is read afterwards.
    (lambda wipe: TaintAssignment(reg("r1"), [], Shown(1, wipe, "e")), "None = e"),
    (lambda wipe: TaintAssignment(Shown(1, wipe, "t"), [], const(2)), "t = 0x2"),
    (lambda wipe: TaintAssignment(reg("r2", 0, 0), [Shown(1, wipe, "a"), const(0xF)]),
     "None = a | 0xf"),
], ids=["expression", "target", "dependency"])
def test_circuit_display_dropped_by_an_assignment_part(make, text):
    logic = LogicCircuit([], None, "90", [])
    logic.assignments.append(make(wiping(logic)))
    assert str(logic) == text
    assert logic.assignments is None


# --- special methods that raise ----------------------------------------------------------------


def raising(*names, base=object, value=0):
    """`raising(names...)(error)`: an instance of a new class, derived from `base` and made from
    `value` when `base` is an int, whose listed special methods raise `error`."""

    def make(error):
        def fail(*args, **kwargs):
            raise error

        cls = type("Raising", (base,), {name: fail for name in names})
        return cls(value) if base is int else cls()

    return make


class Key:
    """A dictionary key that hashes like the text `like` and whose comparison raises."""

    def __init__(self, like, error):
        self.like, self.error = like, error

    def __hash__(self):
        return hash(self.like)

    def __eq__(self, other):
        raise self.error


class Truthless:
    """A comparison result whose truth value raises."""

    def __init__(self, error):
        self.error = error

    def __bool__(self):
        raise self.error


def equal_to_truthless(error):
    """An object whose == and != give a Truthless."""

    class Comparing:
        def __eq__(self, other):
            return Truthless(error)

        __ne__ = __eq__
        __hash__ = object.__hash__

    return Comparing()


class FormatKey:
    """A hashable object whose __format__ raises."""

    def __init__(self, error):
        self.error = error

    def __format__(self, spec):
        raise self.error


def ctx_with(taint=None, values=None, simulator=None):
    return EvalContext({} if taint is None else taint, {} if values is None else values, simulator)


def override_result(value):
    return Action(lambda: None, value)


class MemoryTarget(MemoryOperand):
    """A memory target whose `size` attribute is whatever `size_object` was given."""

    def __init__(self, address, size_object):
        super().__init__(const(address), 8)
        self.size_object = size_object

    @property
    def size(self):
        return self.size_object


class RegisterTarget:
    def __init__(self, name="r1", bit_start=0, bit_end=7):
        self.name, self.bit_start, self.bit_end = name, bit_start, bit_end


def circuit_of(target, expression):
    return LogicCircuit([TaintAssignment(target, [], expression)], None, "90", [])


# Each entry makes, from an exception instance, a call that must raise exactly that instance.
def sim(result):
    return ctx_with(simulator=RecordingSimulator(result))


RAISING = {
    # keys and entries of the context's dictionaries
    "taint-key-eq": lambda e: (reg("r1").evaluate, ctx_with({Key("r1", e): 1})),
    "values-key-eq": lambda e: (reg("r1", is_taint=False).evaluate,
                                ctx_with(values={Key("r1", e): 1})),
    "memory-key-eq": lambda e: (MemoryOperand(const(0x10), 8).evaluate,
                                ctx_with({Key("MEM_0x10_8", e): 1})),
    "output-key-eq": lambda e: (circuit_of(reg("r1"), const(1)).evaluate,
                                ctx_with({Key("r1", e): 1})),
    "taint-entry-rshift": lambda e: (reg("r1").evaluate,
                                     ctx_with({"r1": raising("__rshift__")(e)})),
    "old-entry-and": lambda e: (circuit_of(reg("r1"), const(1)).evaluate,
                                ctx_with({"r1": raising("__and__")(e)})),
    "address-register-hash": lambda e: (ast._build_machine_state, {"MEM_rsp": 1},
                                        ctx_with(values={"rsp": raising("__hash__")(e)})),
    # Constant values
    "constant-index-display": lambda e: (str, Constant(raising("__index__")(e), 8)),
    "constant-index-address": lambda e: (
        MemoryOperand(Constant(raising("__index__")(e), 8), 8).evaluate, ctx_with()),
    "constant-ne-avalanche": lambda e: (
        AvalancheExpr(Constant(raising("__ne__")(e), 8), 8).evaluate, None),
    "constant-bool-avalanche": lambda e: (
        AvalancheExpr(Constant(equal_to_truthless(e), 8), 8).evaluate, None),
    "constant-or-binary": lambda e: (
        BinaryExpr(Op.OR, Constant(raising("__or__")(e), 8), const(1)).evaluate, None),
    "constant-lshift-circuit": lambda e: (
        circuit_of(reg("r1"), Constant(raising("__lshift__")(e), 8)).evaluate, ctx_with()),
    "dependency-ror": lambda e: (LogicCircuit([TaintAssignment(
        reg("r1"), [const(1), Constant(raising("__ror__", base=int, value=2)(e), 8)])],
        None, "", []).evaluate, ctx_with()),
    # operators
    "op-eq-unary": lambda e: (UnaryExpr(raising("__eq__")(e), const(1)).evaluate, None),
    "op-eq-binary": lambda e: (BinaryExpr(raising("__eq__")(e), const(1), const(2)).evaluate,
                               None),
    "op-bool-unary": lambda e: (UnaryExpr(equal_to_truthless(e), const(1)).evaluate, None),
    "op-bool-binary": lambda e: (BinaryExpr(equal_to_truthless(e), const(1), const(2)).evaluate,
                                 None),
    "op-format-unsupported": lambda e: (UnaryExpr(raising("__format__")(e), const(1)).evaluate,
                                        None),
    "op-value-display": lambda e: (str, BinaryExpr(RaisingAttributes(e), const(1), const(2))),
    "op-value-format-display": lambda e: (str, UnaryExpr(
        type("WithValue", (), {"value": raising("__format__")(e)})(), const(1))),
    # attributes, arguments and targets
    "size-int-attribute": lambda e: (setattr, Constant(1, 8), "size", raising("__int__")(e)),
    "size-int-constructor": lambda e: (Constant, 1, raising("__int__")(e)),
    "is-taint-bool-attribute": lambda e: (setattr, reg("r1"), "is_taint",
                                          raising("__bool__")(e)),
    "is-taint-bool-constructor": lambda e: (TaintOperand, "r1", 0, 7, raising("__bool__")(e)),
    "bit-start-int-target": lambda e: (
        circuit_of(RegisterTarget(bit_start=raising("__int__")(e)), const(1)).evaluate,
        ctx_with()),
    "memory-size-format-target": lambda e: (
        circuit_of(MemoryTarget(0x10, raising("__format__")(e)), const(1)).evaluate, ctx_with()),
    "memory-size-mul-target": lambda e: (
        circuit_of(MemoryTarget(0x10, raising("__mul__", base=int, value=4)(e)),
                   const(1)).evaluate, ctx_with()),
    # simulator and override results
    "simulator-raises": lambda e: (cell({}).evaluate, sim(e)),
    "simulator-result-ne": lambda e: (AvalancheExpr(cell({}), 8).evaluate,
                                      sim(raising("__ne__")(e))),
    "simulator-result-or": lambda e: (BinaryExpr(Op.OR, cell({}), const(1)).evaluate,
                                      sim(raising("__or__")(e))),
    "simulator-result-index-address": lambda e: (MemoryOperand(cell({}), 8).evaluate,
                                                 sim(raising("__index__")(e))),
    "override-result-ne": lambda e: (
        AvalancheExpr(override_result(raising("__ne__")(e)), 8).evaluate, None),
    "override-result-bool": lambda e: (
        AvalancheExpr(override_result(equal_to_truthless(e)), 8).evaluate, None),
    "override-result-invert": lambda e: (
        UnaryExpr(Op.NOT, override_result(raising("__invert__")(e))).evaluate, None),
    "override-result-lshift-circuit": lambda e: (
        circuit_of(reg("r1"), override_result(raising("__lshift__")(e))).evaluate, ctx_with()),
    "override-result-index-memory-key": lambda e: (circuit_of(
        MemoryOperand(override_result(raising("__index__")(e)), 8), const(1)).evaluate,
        ctx_with()),
    # displays
    "target-format-display": lambda e: (str, TaintAssignment(raising("__format__")(e), [],
                                                             const(1))),
    "target-repr-display": lambda e: (str, TaintAssignment(raising("__repr__")(e), [],
                                                           const(1))),
    "dependency-str-display": lambda e: (str, TaintAssignment(reg("r1"),
                                                              [raising("__str__")(e)])),
    "circuit-element-str-display": lambda e: (str, LogicCircuit([raising("__str__")(e)], None,
                                                                "", [])),
    "cell-input-name-format-display": lambda e: (str, cell({FormatKey(e): const(1)})),
    "cell-input-index-display": lambda e: (str, cell({"a": Constant(raising("__index__")(e),
                                                                    8)})),
}


@pytest.mark.parametrize("case", list(RAISING), ids=list(RAISING))
def test_raising_special_methods_propagate_the_users_exception(case):
    error = Boom(case)
    func, *args = RAISING[case](error)
    with pytest.raises(Boom) as info:
        func(*args)
    assert info.value is error


# --- one tree, several threads -----------------------------------------------------------------


@pytest.fixture
def fast_switching():
    """Makes the interpreter hand the lock between threads as often as it can."""
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    yield
    sys.setswitchinterval(interval)


class Passing(Expr):
    """A Python node in the middle of the tree, so that threads switch inside a walk."""

    def __init__(self, child):
        self.child = child

    def evaluate(self, context):
        return self.child.evaluate(context)

    def __str__(self):
        return str(self.child)


def run_threads(workers, flip=None):
    """Runs the workers in threads of their own until all are done; with `flip`, another thread
    calls flip(0), flip(1), flip(0), ... all the while."""
    done = threading.Event()

    def mutate():
        side = 0
        while not done.is_set():
            side ^= 1
            flip(side)

    threads = [threading.Thread(target=work) for work in workers]
    mutator = threading.Thread(target=mutate) if flip else None
    if mutator:
        mutator.start()
    try:
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
    finally:
        done.set()
        if mutator:
            mutator.join()


def shared_circuit():
    leaf = reg("r1", 0, 3)
    value = Constant(0x100, 16)
    expression = BinaryExpr(Op.OR, Passing(leaf), Passing(AvalancheExpr(value, 2)))
    rule = BinaryExpr(Op.XOR, expression, Passing(MemoryOperand(const(0x10), 8, False)))
    logic = LogicCircuit([
        TaintAssignment(reg("out", 0, 15), [], rule),
        TaintAssignment(reg("r1", 8, 11), [Passing(leaf), reg("r1", 4, 7)]),
    ], None, "90", [])
    ctx = EvalContext({"r1": 0xAB}, {"MEM_0x10_8": 0x30})
    return logic, ctx, leaf, value


def test_shared_circuit_evaluated_by_several_threads(fast_switching):
    logic, ctx, _, _ = shared_circuit()
    expected = {"r1": 0xBAB, "out": (0xB | 0x3) ^ 0x30}
    assert logic.evaluate(ctx) == expected
    wrong = []

    def work():
        for _ in range(2000):
            result = logic.evaluate(ctx)
            if result != expected:
                wrong.append(result)

    run_threads([work] * 4)
    assert wrong == []


def mask(width):
    return (1 << width) - 1


def test_shared_circuit_mutated_by_another_thread(fast_switching):
    logic, ctx, leaf, value = shared_circuit()
    # Every read may see the old or the new value of what the mutator flips: the leaf's bit_end,
    # the avalanche's constant and the context's input_taint, each read on its own.
    taints, ends, avalanches = (0xAB, 0x5A), (3, 7), (0x3, 0x0)
    allowed_out = {((t & mask(e + 1)) | a) ^ 0x30
                   for t in taints for e in ends for a in avalanches}
    allowed_r1 = {(t0 & ~0xF00) | ((((t1 & mask(e + 1)) | ((t2 >> 4) & 0xF)) & 0xF) << 8)
                  for t0 in taints for t1 in taints for t2 in taints for e in ends}
    wrong = []

    def work():
        for _ in range(2000):
            result = logic.evaluate(ctx)
            if (set(result) != {"r1", "out"} or result["out"] not in allowed_out
                    or result["r1"] not in allowed_r1):
                wrong.append(result)

    def flip(side):
        leaf.bit_end = ends[side]
        value.value = (0x100, 0)[side]
        ctx.input_taint = {"r1": taints[side]}

    run_threads([work] * 3, flip)
    assert wrong == []


def test_shared_tree_displayed_and_evaluated_while_a_child_is_replaced(fast_switching):
    # Each replacement drops the previous child, which other threads may be walking.
    node = BinaryExpr(Op.AND, Passing(reg("r1", 0, 3)), UnaryExpr(Op.NOT, const(0x1)))
    ctx = EvalContext({"r1": 0xF}, {})
    texts = {"(T_r1[3:0] AND NOT(0x1))", "(T_r1[3:0] AND NOT(0x2))"}
    wrong = []

    def work():
        for _ in range(2000):
            result, text = node.evaluate(ctx), str(node)
            if result not in (0xE, 0xD) or text not in texts:
                wrong.append((result, text))

    def flip(side):
        node.rhs = UnaryExpr(Op.NOT, const((0x1, 0x2)[side]))

    run_threads([work] * 3, flip)
    assert wrong == []


# --- the groups run by tests/test_abuse.py, one child interpreter each ---------------------------

GROUPS = {
    "circuit changed": [
        test_circuit_changed_during_its_evaluation,
        test_dependency_drops_its_own_assignment,
        test_memory_target_properties_drop_the_assignment,
        test_register_target_attributes_drop_the_assignment,
    ],
    "nodes changed": [
        test_binary_node_changed_during_its_evaluation,
        test_rhs_removed_while_lhs_runs,
        test_node_whose_last_owner_is_dropped_mid_walk,
        test_override_drops_the_only_reference_to_the_node_evaluated,
        test_avalanche_changed_while_its_child_runs,
        test_memory_operand_changed_while_its_address_runs,
        test_unary_operator_dropped_by_its_own_comparison,
        test_binary_operator_dropped_by_its_own_comparison,
        test_taint_operand_dictionary_replaced_by_a_key_comparison,
    ],
    "cells changed": [
        test_cell_inputs_replaced_while_walked,
        test_cell_input_replaced_under_its_key_while_walked,
        test_cell_inputs_cleared_while_walked,
        test_simulator_drops_context_simulator_and_cell,
        test_state_builder_drops_the_cell_inputs_and_context_values,
    ],
    "names rebound": [
        test_op_rebound_during_evaluation,
        test_op_whose_attributes_raise,
        test_op_rebound_by_an_operator_comparison,
        test_collaborator_names_rebound_during_evaluation,
        test_collaborator_names_found_in_builtins,
        test_machine_state_rebound_by_the_builder_itself,
    ],
    "displays changed": [
        test_display_of_a_node_dropped_by_its_part,
        test_constant_value_dropped_by_its_own_index,
        test_circuit_display_dropped_by_an_assignment_part,
    ],
    "special methods raise": [
        test_raising_special_methods_propagate_the_users_exception,
    ],
    "threads": [
        test_shared_circuit_evaluated_by_several_threads,
        test_shared_circuit_mutated_by_another_thread,
        test_shared_tree_displayed_and_evaluated_while_a_child_is_replaced,
    ],
}
