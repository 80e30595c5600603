"""Circuits: evaluating a LogicCircuit into the output taint state, and the display texts of
TaintAssignment and LogicCircuit."""

from types import SimpleNamespace

import pytest

from kestrelane.instrumentation.ast import (
    BinaryExpr,
    Constant,
    EvalContext,
    Expr,
    LogicCircuit,
    MemoryOperand,
    Op,
    TaintAssignment,
    TaintOperand,
    UnaryExpr,
)

from support import (
    ABSENT,
    CONTEXT_TYPE,
    MODULE,
    Action,
    Boom,
    Context,
    Recorder,
    check_propagates,
    check_raises,
    const,
    labels,
    no_attribute,
)

STRING_RULE = "Arbitrary string expressions not supported."


def circuit(*assignments):
    return LogicCircuit(list(assignments), None, "90", [])


def assign(target, expression):
    return TaintAssignment(target, [], expression)


def reg(name, bit_start=0, bit_end=7):
    return TaintOperand(name, bit_start, bit_end)


class Spy:
    """A register target: serves the attributes it was given and logs every lookup."""

    def __init__(self, log, **attributes):
        self._log, self._attributes = log, attributes

    def __getattr__(self, name):
        self._log.append(name)
        if name in self._attributes:
            return self._attributes[name]
        raise AttributeError(name)


# --- the output state --------------------------------------------------------------------


def test_two_assignments_produce_the_complete_output_state():
    # r3[7:4] takes r1[7:4]; r1[3:0] takes r2[3:0] | r1[7:4] while r1[7:4] stays.
    taint = {"r1": 0xF0, "r2": 0x3}
    ctx = EvalContext(taint, {})
    logic = circuit(
        assign(TaintOperand("r3", 4, 7), TaintOperand("r1", 4, 7)),
        TaintAssignment(TaintOperand("r1", 0, 3),
                        [TaintOperand("r2", 0, 3), TaintOperand("r1", 4, 7)]),
    )
    result = logic.evaluate(ctx)
    assert result == {"r1": 0xFF, "r2": 0x3, "r3": 0xF0}
    assert list(result) == ["r1", "r2", "r3"]
    assert taint == {"r1": 0xF0, "r2": 0x3} and ctx.input_taint is taint


def test_key_order_input_keys_then_first_writes():
    # rewriting a key, whether from the input or written earlier, keeps its place
    ctx = EvalContext({"a": 1, "b": 2}, {})
    logic = circuit(
        assign(reg("c"), const(3)), assign(reg("a"), const(4)),
        assign(reg("d"), const(5)), assign(reg("c", 8, 15), const(6)),
    )
    result = logic.evaluate(ctx)
    assert list(result) == ["a", "b", "c", "d"]
    assert result == {"a": 4, "b": 2, "c": 0x603, "d": 5}


def test_empty_circuit_returns_a_fresh_copy_of_the_input_taint():
    marker = object()
    taint = {"r1": 0xF0, "MEM_0x10_8": marker}
    ctx = EvalContext(taint, {})
    logic = circuit()
    first, second = logic.evaluate(ctx), logic.evaluate(ctx)
    assert type(first) is dict and first == taint
    assert first is not taint and second is not first
    assert first["MEM_0x10_8"] is marker  # a shallow copy: the values are shared
    first["r1"] = 0
    del first["MEM_0x10_8"]
    assert taint == {"r1": 0xF0, "MEM_0x10_8": marker} and second == taint


def test_evaluation_leaves_circuit_assignments_and_context_alone():
    taint, values = {"r1": 0xAB}, {"r1": 0x10}
    ctx = EvalContext(taint, values)
    deps = [reg("r1")]
    assignment = TaintAssignment(reg("r2"), deps)
    assignments = [assignment, assign(reg("r1", 0, 3), const(0))]
    logic = LogicCircuit(assignments, None, "90", [])
    assert logic.evaluate(ctx) == {"r1": 0xA0, "r2": 0xAB}
    assert logic.evaluate(ctx) == {"r1": 0xA0, "r2": 0xAB}
    assert (taint, values) == ({"r1": 0xAB}, {"r1": 0x10})
    assert ctx.input_taint is taint and ctx.input_values is values
    assert logic.assignments is assignments and assignments[0] is assignment
    assert assignment.dependencies is deps and deps == [deps[0]]


def test_assignments_read_the_input_taint_not_earlier_results():
    log = []
    ctx = EvalContext({"r1": 0x0F}, {})
    logic = circuit(
        assign(reg("r1"), const(0xFF)),
        assign(reg("r2"), reg("r1")),
        assign(reg("r3"), Recorder("third", 0x3C, log)),
    )
    assert logic.evaluate(ctx) == {"r1": 0xFF, "r2": 0x0F, "r3": 0x3C}
    # every expression is handed the very context given to the circuit
    assert log == [("third", ctx)]


def test_overlapping_slices_later_assignment_wins():
    ctx = EvalContext({}, {})
    logic = circuit(assign(reg("r1", 0, 7), const(0xFF)), assign(reg("r1", 4, 11), const(0)))
    assert logic.evaluate(ctx) == {"r1": 0x0F}
    logic = circuit(assign(reg("r1", 4, 11), const(0)), assign(reg("r1", 0, 7), const(0xFF)))
    assert logic.evaluate(ctx) == {"r1": 0xFF}


# --- writing a slice ---------------------------------------------------------------------

MERGES = [
    # (old entry, bit_start, bit_end, right-hand side, stored)
    pytest.param(0xABC, 4, 7, 5, 0xA5C, id="keeps-other-bits"),
    pytest.param(ABSENT, 4, 7, 5, 0x50, id="absent-key"),
    pytest.param(ABSENT, 4, 7, -1, 0xF0, id="complement-of-zero"),
    pytest.param(0, 0, 3, 0x1FF, 0xF, id="rhs-wider-than-slice"),
    pytest.param(0xFF, 0, 7, 0, 0, id="clear-whole-slice"),
    pytest.param(0xF0, 2, 2, 3, 0xF4, id="single-bit"),
    pytest.param(0xFF, 4, 3, -1, 0xFF, id="zero-width-keeps-old"),
    pytest.param(ABSENT, 4, 3, -1, 0, id="zero-width-absent"),
    pytest.param(-1, 4, 7, 0, -241, id="negative-old"),
    pytest.param(-1, 0, 62, 0, -(2**63), id="negative-old-63-bits"),
    pytest.param(-1, 0, 63, 0, -(2**64), id="negative-old-64-bits"),
    pytest.param(2**63 - 1, 62, 62, 0, 2**62 - 1, id="top-of-63-bits"),
    pytest.param(0, 0, 62, -(2**63), 0, id="rhs-minimum-word"),
    pytest.param(0, 0, 63, 2**63, 2**63, id="rhs-above-signed-word"),
    pytest.param(ABSENT, 60, 70, 2**11 - 1, 0x7FF << 60, id="slice-across-bit-64"),
    pytest.param(ABSENT, 60, 70, 2**70 + 0x555, 0x555 << 60, id="rhs-above-2**64"),
    pytest.param(2**100 + 0xABC, 4, 7, 5, 2**100 + 0xA5C, id="old-above-2**64"),
    pytest.param(-(2**80), 0, 7, 0xFF, -(2**80) + 0xFF, id="negative-old-above-2**64"),
    pytest.param(-(2**80), 78, 81, 0, -(2**82), id="negative-old-slice-above-64"),
    pytest.param(2**64 - 1, 64, 127, -1, 2**128 - 1, id="bits-64-to-127"),
    pytest.param(True, 4, 7, 1, 0x11, id="bool-old"),
    pytest.param(0, 0, 7, True, 1, id="bool-rhs"),
]


@pytest.mark.parametrize("old, bit_start, bit_end, v, stored", MERGES)
def test_slice_write(old, bit_start, bit_end, v, stored):
    # The stored value is (old & ~mask) | ((v << start) & mask) with
    # mask = ((1 << width) - 1) << start, on unbounded integers.
    old_int = 0 if old is ABSENT else old
    mask = ((1 << (bit_end - bit_start + 1)) - 1) << bit_start
    assert (old_int & ~mask) | ((v << bit_start) & mask) == stored

    taint = {"other": 7} if old is ABSENT else {"other": 7, "r1": old}
    result = circuit(assign(reg("r1", bit_start, bit_end), const(v))).evaluate(
        EvalContext(dict(taint), {}))
    assert result == {**taint, "r1": stored}
    assert type(result["r1"]) is int


# --- the right-hand side -----------------------------------------------------------------


@pytest.mark.parametrize(
    "expression, dependencies, expression_str, expected, evaluated",
    [
        pytest.param("x", "deps", "", 0x01, ["x"], id="expression"),
        pytest.param("x", "deps", "x | y", 0x01, ["x"], id="expression-over-text"),
        pytest.param("x", None, "", 0x01, ["x"], id="expression-without-dependencies"),
        pytest.param(None, "deps", "", 0x06, ["a", "b"], id="dependencies-or-ed"),
        pytest.param(None, "deps", None, 0x06, ["a", "b"], id="text-None"),
        pytest.param(None, [], "", 0x00, [], id="no-rule-clears-slice"),
    ],
)
def test_rule_of_the_right_hand_side(expression, dependencies, expression_str, expected,
                                     evaluated):
    log = []
    if expression == "x":
        expression = Recorder("x", 0x01, log)
    if dependencies == "deps":
        dependencies = [Recorder("a", 0x02, log), Recorder("b", 0x04, log)]
    ctx = EvalContext({"r1": 0xFF}, {})
    assignment = TaintAssignment(reg("r1", 0, 3), dependencies, expression, expression_str)
    assert circuit(assignment).evaluate(ctx) == {"r1": 0xF0 | expected}
    assert log == [(label, ctx) for label in evaluated]


def test_dependencies_are_combined_with_in_place_or():
    log = []

    class Mask(int):
        def __ror__(self, other):
            log.append(("|", int(other), int(self)))
            return Mask(int(other) | int(self))

        def __ior__(self, other):
            log.append(("|=", int(self), int(other)))
            return Mask(int(self) | int(other))

    assignment = TaintAssignment(reg("r1"), [const(Mask(1)), const(2), const(8)])
    assert circuit(assignment).evaluate(EvalContext({}, {})) == {"r1": 11}
    # 0 | first, then the accumulated value is updated in place by each further dependency
    assert log == [("|", 0, 1), ("|=", 1, 2), ("|=", 3, 8)]


def test_dependency_list_changed_during_evaluation_is_walked_like_a_for_loop():
    grows = []
    grows.append(Action(lambda: grows.append(const(0x10)), 0x1))
    shrinks = []
    shrinks.extend([Action(lambda: shrinks.pop(1), 0x1), const(0x10), const(0x20)])
    logic = circuit(TaintAssignment(reg("g"), grows), TaintAssignment(reg("s"), shrinks))
    assert logic.evaluate(EvalContext({}, {})) == {"g": 0x11, "s": 0x21}


def test_memory_operands_in_a_right_hand_side_read_the_input():
    ctx = EvalContext({"MEM_0x1000_8": 0xAB, "rsp": 0}, {"rsp": 0x1000})
    address = TaintOperand("rsp", 0, 63, False)
    logic = circuit(assign(reg("rax", 0, 63), MemoryOperand(address, 8)))
    assert logic.evaluate(ctx) == {"MEM_0x1000_8": 0xAB, "rsp": 0, "rax": 0xAB}


def test_expression_with_operators():
    ctx = EvalContext({"r1": 0xF0, "r2": 0x3C}, {})
    expression = BinaryExpr(Op.AND, reg("r1"), UnaryExpr(Op.NOT, reg("r2")))
    assert circuit(assign(reg("r3", 8, 15), expression)).evaluate(ctx)["r3"] == 0xC000


# --- memory targets ----------------------------------------------------------------------

MEMORY_WRITES = [
    # (address node, size, old entry, right-hand side, key, stored)
    pytest.param(const(256), 4, ABSENT, -1, "MEM_0x100_4", 0xFFFFFFFF, id="address-256"),
    pytest.param(const(0), 4, ABSENT, -1, "MEM_0x0_4", 0xFFFFFFFF, id="address-0"),
    pytest.param(const(-16), 4, ABSENT, 0x1FF, "MEM_-0x10_4", 0x1FF, id="negative-address"),
    pytest.param(const(True), 1, ABSENT, -1, "MEM_0x1_1", 0xFF, id="address-True"),
    pytest.param(TaintOperand("rsp", 0, 63, False), 8, ABSENT, -1, "MEM_0x1000_8",
                 2**64 - 1, id="address-from-value-operand"),
    pytest.param(const(256), 2, ABSENT, 2**40 + 0x1234, "MEM_0x100_2", 0x1234,
                 id="rhs-cut-to-cell"),
    pytest.param(const(256), 1, 0xABCD, 0, "MEM_0x100_1", 0xAB00, id="bits-above-cell-kept"),
    pytest.param(const(256), 0, ABSENT, -1, "MEM_0x100_0", 0, id="size-0-absent"),
    pytest.param(const(256), 0, 0xABCD, -1, "MEM_0x100_0", 0xABCD, id="size-0-keeps-old"),
]


@pytest.mark.parametrize("address, size, old, v, key, stored", MEMORY_WRITES)
def test_memory_target(address, size, old, v, key, stored):
    taint = {"rsp": 0x2000}  # the address is concrete: the taint of rsp does not count
    if old is not ABSENT:
        taint[key] = old
    ctx = EvalContext(dict(taint), {"rsp": 0x1000})
    target = MemoryOperand(address, size)
    assert circuit(assign(target, const(v))).evaluate(ctx) == {**taint, key: stored}


def test_memory_target_mode_does_not_matter():
    # only the address and the size name the cell; the target's own mode is not consulted
    ctx = EvalContext({}, {})
    for is_taint in (True, False):
        target = MemoryOperand(const(0x10), 2, is_taint)
        assert circuit(assign(target, const(-1))).evaluate(ctx) == {"MEM_0x10_2": 0xFFFF}


def test_memory_target_address_is_evaluated_by_an_ordinary_method_call():
    log = []

    class Address(Constant):
        def evaluate(self, context):
            log.append(("address", context))
            return 0x40

    ctx = Context({}, {})
    logic = circuit(assign(MemoryOperand(Address(0, 8), 1), Recorder("rhs", -1, log)))
    assert logic.evaluate(ctx) == {"MEM_0x40_1": 0xFF}
    # the right-hand side first, then the address, each with the circuit's context
    assert log == [("rhs", ctx), ("address", ctx)]


def test_memory_target_subclasses():
    class Cell(MemoryOperand):
        pass

    class Computed(MemoryOperand):
        # both attributes are looked up on the target, so properties take effect
        size = property(lambda self: 2)
        address_expr = property(lambda self: SimpleNamespace(evaluate=lambda context: 0x80))

    ctx = EvalContext({}, {})
    assert circuit(assign(Cell(const(256), 4), const(-1))).evaluate(ctx) == {
        "MEM_0x100_4": 0xFFFFFFFF}
    assert circuit(assign(Computed(None, 8), const(-1))).evaluate(ctx) == {"MEM_0x80_2": 0xFFFF}


def test_memory_target_reads_size_once_for_the_key_and_again_for_the_width():
    sizes = iter([4, 1])

    class Changing(MemoryOperand):
        size = property(lambda self: next(sizes))

    logic = circuit(assign(Changing(const(256), 8), const(-1)))
    assert logic.evaluate(EvalContext({}, {})) == {"MEM_0x100_4": 0xFF}


def test_register_like_object_is_not_a_memory_target():
    # a memory cell is recognised by type; anything else is read as a register slice
    target = SimpleNamespace(name="MEM_0x100_4", bit_start=0, bit_end=3,
                             address_expr=const(16), size=4)
    assert circuit(assign(target, const(-1))).evaluate(EvalContext({}, {})) == {
        "MEM_0x100_4": 0xF}


# --- register targets --------------------------------------------------------------------


@pytest.mark.parametrize(
    "target, key, stored",
    [
        pytest.param(SimpleNamespace(name="r9", bit_start=4, bit_end=7), "r9", 0xF0,
                     id="any-object"),
        pytest.param(SimpleNamespace(name=None, bit_start=0, bit_end=3), None, 0xF,
                     id="name-None"),
        pytest.param(SimpleNamespace(name="r9", bit_start=0.9, bit_end=3.7), "r9", 0xF,
                     id="float-bounds-truncated"),
        pytest.param(TaintOperand("r9", 0, 7, False), "r9", 0xFF, id="value-mode-operand"),
    ],
)
def test_register_target(target, key, stored):
    result = circuit(assign(target, const(-1))).evaluate(EvalContext({"r1": 1}, {}))
    assert result == {"r1": 1, key: stored}


def test_register_target_is_read_after_the_right_hand_side():
    log = []
    target = Spy(log, name="r1", bit_start=0, bit_end=3)
    assert circuit(assign(target, Recorder("rhs", 5, log))).evaluate(EvalContext({}, {})) == {
        "r1": 5}
    assert labels(log) == ["rhs", "name", "bit_start", "bit_end"]


# --- failures ----------------------------------------------------------------------------


def not_an_assignment(type_name):
    return f"Cannot convert {type_name} to {MODULE}.TaintAssignment"


class NoEvaluate(MemoryOperand):
    address_expr = property(lambda self: 5)


def bad_register(**attributes):
    return assign(SimpleNamespace(**attributes), const(1))


BOOM = Boom("rhs")

FAILURES = [
    # (failing element of the circuit, error, message)
    pytest.param(5, TypeError, not_an_assignment("int"), id="int-element"),
    pytest.param(None, TypeError, not_an_assignment("NoneType"), id="None-element"),
    pytest.param(reg("r1"), TypeError, not_an_assignment(f"{MODULE}.TaintOperand"),
                 id="node-element"),
    pytest.param(TaintAssignment(reg("r1"), [], None, "r2 | r3"), NotImplementedError,
                 STRING_RULE, id="text-rule"),
    pytest.param(TaintAssignment(reg("r1"), [reg("r2")], None, "r2"), NotImplementedError,
                 STRING_RULE, id="text-rule-with-dependencies"),
    pytest.param(TaintAssignment(reg("r1"), None), TypeError,
                 "'NoneType' object is not iterable", id="dependencies-None"),
    pytest.param(TaintAssignment(reg("r1"), [reg("r2"), 5]), TypeError,
                 f"Cannot convert int to {MODULE}.Expr", id="int-dependency"),
    pytest.param(TaintAssignment(reg("r1"), [None]), AttributeError, no_attribute("evaluate"),
                 id="None-dependency"),
    pytest.param(assign(reg("r1"), const("ff")), TypeError,
                 "unsupported operand type(s) for <<: 'str' and 'int'", id="str-rhs"),
    pytest.param(assign(reg("bad"), const(1)), TypeError,
                 "unsupported operand type(s) for &: 'NoneType' and 'int'", id="None-old"),
    pytest.param(assign(MemoryOperand(None, 4), const(1)), AttributeError,
                 no_attribute("evaluate"), id="memory-without-address"),
    pytest.param(assign(NoEvaluate(None, 4), const(1)), AttributeError,
                 no_attribute("evaluate", "int"), id="address-without-evaluate"),
    pytest.param(assign(MemoryOperand(const(1.5), 4), const(1)), TypeError,
                 "'float' object cannot be interpreted as an integer", id="float-address"),
    pytest.param(assign(None, const(1)), AttributeError, no_attribute("name"),
                 id="target-None"),
    pytest.param(bad_register(bit_start=0, bit_end=7), AttributeError,
                 no_attribute("name", "types.SimpleNamespace"), id="no-name"),
    pytest.param(bad_register(name="r1", bit_end=7), AttributeError,
                 no_attribute("bit_start", "types.SimpleNamespace"), id="no-bit-start"),
    pytest.param(bad_register(name="r1", bit_start=0), AttributeError,
                 no_attribute("bit_end", "types.SimpleNamespace"), id="no-bit-end"),
    pytest.param(bad_register(name=5, bit_start=0, bit_end=7), TypeError,
                 "Expected str, got int", id="int-name"),
    pytest.param(bad_register(name="r1", bit_start="x", bit_end=7), TypeError,
                 "an integer is required", id="str-bound"),
    pytest.param(bad_register(name="r1", bit_start=0, bit_end=2**31), OverflowError,
                 "Python int too large to convert to C int", id="bound-too-large"),
    pytest.param(assign(reg("r1", 8, 3), const(1)), ValueError, "negative shift count",
                 id="reversed-slice"),
    pytest.param(assign(reg("r1", -1, 3), const(1)), ValueError, "negative shift count",
                 id="negative-start"),
]


@pytest.mark.parametrize("failing, error, message", FAILURES)
def test_failure_ends_the_evaluation(failing, error, message):
    # The assignments before the failing one have run, but no result is returned and the
    # input taint is untouched; the ones after it never run.
    log = []
    taint = {"r1": 0xF0, "bad": None}
    ctx = EvalContext(taint, {})
    logic = circuit(assign(reg("r1"), Recorder("before", 0xFF, log)), failing,
                    assign(reg("r2"), Recorder("after", 1, log)))
    check_raises(error, message, logic.evaluate, ctx)
    assert labels(log) == ["before"]
    assert taint == {"r1": 0xF0, "bad": None}


def test_exception_from_an_expression_propagates_unchanged():
    for failing in (assign(reg("r1"), UnaryExpr(Op.NOT, Recorder("x", BOOM, []))),
                    TaintAssignment(reg("r1"), [const(1), Recorder("x", BOOM, [])]),
                    assign(MemoryOperand(Recorder("x", BOOM, []), 8), const(1))):
        check_propagates(BOOM, circuit(failing).evaluate, EvalContext({}, {}))


@pytest.mark.parametrize(
    "rule, error, message",
    [
        # Made at each run: the recorder keeps a log.
        pytest.param(lambda: {"expression": Recorder("rhs", BOOM, [])}, Boom, "rhs",
                     id="expression-error"),
        pytest.param(lambda: {"expression_str": "r2"}, NotImplementedError, STRING_RULE,
                     id="text-rule"),
        pytest.param(lambda: {"dependencies": None}, TypeError,
                     "'NoneType' object is not iterable", id="dependencies-None"),
        pytest.param(lambda: {"dependencies": [5]}, TypeError,
                     f"Cannot convert int to {MODULE}.Expr", id="int-dependency"),
    ],
)
def test_right_hand_side_fails_before_the_target_is_examined(rule, error, message):
    log = []
    assignment = TaintAssignment(Spy(log), **{"dependencies": [], **rule()})
    check_raises(error, message, circuit(assignment).evaluate, EvalContext({}, {}))
    assert log == []


@pytest.mark.parametrize(
    "attributes, error, message, looked_up",
    [
        ({"name": 5, "bit_start": 0, "bit_end": 7}, TypeError, "Expected str, got int", ["name"]),
        ({"name": "r1", "bit_start": "x", "bit_end": 7}, TypeError, "an integer is required",
         ["name", "bit_start"]),
        ({"name": "r1", "bit_start": 8, "bit_end": 3}, ValueError, "negative shift count",
         ["name", "bit_start", "bit_end"]),
    ],
    ids=["name", "bit_start", "width"],
)
def test_register_target_stops_at_its_first_bad_attribute(attributes, error, message, looked_up):
    log = []
    check_raises(error, message,
                 circuit(assign(Spy(log, **attributes), const(1))).evaluate, EvalContext({}, {}))
    assert log == looked_up


@pytest.mark.parametrize(
    "context, assignments, error, message",
    [
        pytest.param(None, "one", AttributeError, no_attribute("input_taint"),
                     id="context-None"),
        pytest.param(None, None, AttributeError, no_attribute("input_taint"),
                     id="context-None-before-assignments"),
        pytest.param(EvalContext(None, {}), "one", AttributeError, no_attribute("copy"),
                     id="input-taint-None"),
        pytest.param(EvalContext(None, {}), None, AttributeError, no_attribute("copy"),
                     id="input-taint-None-before-assignments"),
        pytest.param(EvalContext({}, {}), None, TypeError,
                     "object of type 'NoneType' has no len()", id="assignments-None"),
    ],
)
def test_failures_before_any_assignment(context, assignments, error, message):
    log = []
    if assignments == "one":
        assignments = [assign(reg("r1"), Recorder("rhs", 1, log))]
    logic = LogicCircuit(assignments, None, "90", [])
    check_raises(error, message, logic.evaluate, context)
    assert log == []


def test_input_values_none_is_not_needed():
    ctx = EvalContext({"r1": 3}, None)
    assert circuit(assign(reg("r2"), reg("r1"))).evaluate(ctx) == {"r1": 3, "r2": 3}


# --- the assignment list changed during evaluation ----------------------------------------


def test_list_shrinking_during_evaluation():
    later = []
    logic = circuit()
    logic.assignments.extend([
        assign(reg("a"), Action(lambda: logic.assignments.pop())),
        assign(reg("b"), Recorder("b", 2, later)),
        assign(reg("c"), Recorder("c", 3, later)),
    ])
    # index 1 is still there, index 2 is not
    check_raises(IndexError, "list index out of range", logic.evaluate, EvalContext({}, {}))
    assert labels(later) == ["b"]


def test_list_replaced_by_none_during_evaluation():
    logic = circuit()
    logic.assignments.extend([
        assign(reg("a"), Action(lambda: setattr(logic, "assignments", None))),
        assign(reg("b"), const(2)),
    ])
    check_raises(TypeError, "'NoneType' object is not subscriptable", logic.evaluate,
                 EvalContext({}, {}))


def test_list_replaced_or_grown_during_evaluation():
    # Each step reads the current list, but only as many steps run as the list had at the start.
    logic = circuit()
    replacement = [None, assign(reg("x"), const(7)), assign(reg("y"), const(8)),
                   assign(reg("z"), const(9))]
    logic.assignments.extend([
        assign(reg("a"), Action(lambda: setattr(logic, "assignments", replacement))),
        assign(reg("b"), const(2)),
    ])
    assert logic.evaluate(EvalContext({}, {})) == {"a": 1, "x": 7}

    grown = circuit()
    grown.assignments.append(
        assign(reg("a"), Action(lambda: grown.assignments.append(assign(reg("late"), const(1))))))
    assert grown.evaluate(EvalContext({}, {})) == {"a": 1}


# --- the evaluate method -----------------------------------------------------------------


def test_evaluate_method_attributes():
    method = LogicCircuit.evaluate
    assert method.__name__ == "evaluate"
    assert method.__qualname__ == "LogicCircuit.evaluate"
    assert method.__module__ == MODULE


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        pytest.param((5,), {}, CONTEXT_TYPE % "int", id="int"),
        pytest.param(({},), {}, CONTEXT_TYPE % "dict", id="dict"),
        pytest.param((), {"context": reg("r1")}, CONTEXT_TYPE % f"{MODULE}.TaintOperand",
                     id="node-by-keyword"),
        pytest.param((), {}, "evaluate() takes exactly 1 positional argument (0 given)",
                     id="no-argument"),
        pytest.param((None, None), {},
                     "evaluate() takes exactly 1 positional argument (2 given)",
                     id="two-arguments"),
        pytest.param((), {"ctx": None}, "evaluate() got an unexpected keyword argument 'ctx'",
                     id="unknown-keyword"),
        pytest.param((None,), {"context": None},
                     "evaluate() got multiple values for keyword argument 'context'",
                     id="repeated-keyword"),
    ],
)
def test_evaluate_argument_errors(args, kwargs, message):
    # checked before anything is evaluated: the assignments list would fail otherwise
    logic = LogicCircuit(None, None, None, None)
    check_raises(TypeError, message, logic.evaluate, *args, **kwargs)


def test_context_by_keyword_and_context_subclass():
    ctx = Context({"r1": 0xAB}, {})
    assert circuit(assign(reg("r2"), reg("r1", 4, 7))).evaluate(context=ctx) == {
        "r1": 0xAB, "r2": 0xA}


# --- Python subclasses -------------------------------------------------------------------


class Tagged(LogicCircuit):
    def evaluate(self, context):
        result = super().evaluate(context)
        result["tag"] = 1
        return result


class Dropping(LogicCircuit):
    def evaluate(self, context):
        result = LogicCircuit.evaluate(self, context)
        del result["r1"]
        return result


@pytest.mark.parametrize("cls, expected", [(Tagged, {"r1": 1, "r2": 5, "tag": 1}),
                                           (Dropping, {"r2": 5})],
                         ids=["super", "through-base-class"])
def test_circuit_subclass_override_replaces_the_method(cls, expected):
    logic = cls([assign(reg("r2"), const(5))], None, "90", [])
    ctx = EvalContext({"r1": 1}, {})
    assert logic.evaluate(ctx) == expected
    # the module's method, reached through the class, skips the override
    assert LogicCircuit.evaluate(logic, ctx) == {"r1": 1, "r2": 5}


def test_assignment_subclass_is_an_assignment():
    class Commented(TaintAssignment):
        comment = "flags"

    class Grand(Commented):
        pass

    logic = circuit(Commented(reg("r1", 0, 3), [const(5)]), Grand(reg("r2"), [], const(6)))
    assert logic.evaluate(EvalContext({}, {})) == {"r1": 5, "r2": 6}


# --- display -----------------------------------------------------------------------------

T_R1, T_R2, T_R3 = reg("r1"), reg("r2"), reg("r3")
AND_R2_R3 = BinaryExpr(Op.AND, T_R2, T_R3)


class Formatted:
    """A target whose formatted text differs from its str()."""

    def __format__(self, fmt):
        return f"formatted[{fmt}]"

    def __str__(self):
        return "str"


@pytest.mark.parametrize(
    "target, dependencies, expression, expression_str, text",
    [
        pytest.param(T_R1, [T_R2, T_R3], None, "", "T_r1[7:0] = T_r2[7:0] | T_r3[7:0]",
                     id="dependencies"),
        pytest.param(T_R1, [T_R2], None, "", "T_r1[7:0] = T_r2[7:0]", id="one-dependency"),
        pytest.param(T_R1, [], AND_R2_R3, "", "T_r1[7:0] = (T_r2[7:0] AND T_r3[7:0])",
                     id="expression"),
        pytest.param(T_R1, [T_R2], None, "r2 + r3", "T_r1[7:0] = r2 + r3", id="text"),
        pytest.param(T_R1, [T_R2], AND_R2_R3, "r2 + r3",
                     "T_r1[7:0] = (T_r2[7:0] AND T_r3[7:0])", id="expression-over-text"),
        pytest.param(T_R1, None, const(1), "", "T_r1[7:0] = 0x1",
                     id="expression-without-dependencies"),
        pytest.param(T_R1, None, None, "x", "T_r1[7:0] = x", id="text-without-dependencies"),
        pytest.param(T_R1, [T_R2], None, None, "T_r1[7:0] = T_r2[7:0]", id="text-None"),
        pytest.param(T_R1, [], None, "", "T_r1[7:0] = ", id="nothing"),
        pytest.param(T_R1, [5, "r2 | r3", None, T_R3], None, "",
                     "T_r1[7:0] = 5 | r2 | r3 | None | T_r3[7:0]", id="any-dependencies"),
        pytest.param(None, [T_R2], None, "", "None = T_r2[7:0]", id="target-None"),
        pytest.param("rax", [T_R2], None, "", "rax = T_r2[7:0]", id="target-str"),
        pytest.param(MemoryOperand(const(256), 4), [], UnaryExpr(Op.NOT, T_R2), "",
                     "T_MEM[0x100, size=4] = NOT(T_r2[7:0])", id="memory-target"),
        pytest.param(Formatted(), [], None, "", "formatted[] = ", id="target-formatted"),
    ],
)
def test_assignment_display(target, dependencies, expression, expression_str, text):
    assert str(TaintAssignment(target, dependencies, expression, expression_str)) == text


def test_assignment_display_follows_changes():
    assignment = TaintAssignment(T_R1, [T_R2], None, "r2 + r3")
    del assignment.expression_str
    assert str(assignment) == "T_r1[7:0] = T_r2[7:0]"
    assignment.dependencies.append(T_R3)
    assert str(assignment) == "T_r1[7:0] = T_r2[7:0] | T_r3[7:0]"


@pytest.mark.parametrize(
    "assignment",
    [TaintAssignment(T_R1, None), TaintAssignment.__new__(TaintAssignment)],
    ids=["dependencies-None", "made-without-constructor"],
)
def test_assignment_display_without_any_rule(assignment):
    check_raises(TypeError, "'NoneType' object is not iterable", str, assignment)


class Broken(Expr):
    def __str__(self):
        raise BOOM


@pytest.mark.parametrize(
    "assignment",
    [TaintAssignment(Broken(), []), TaintAssignment(T_R1, [], Broken()),
     TaintAssignment(T_R1, [T_R2, Broken()])],
    ids=["target", "expression", "dependency"],
)
def test_assignment_display_errors_propagate(assignment):
    check_propagates(BOOM, str, assignment)


class Captioned(TaintAssignment):
    def __str__(self):
        return "captioned"


@pytest.mark.parametrize(
    "assignments, text",
    [
        pytest.param([TaintAssignment(T_R1, [T_R2]), TaintAssignment(T_R2, [], AND_R2_R3)],
                     "T_r1[7:0] = T_r2[7:0]\nT_r2[7:0] = (T_r2[7:0] AND T_r3[7:0])",
                     id="two"),
        pytest.param([TaintAssignment(T_R1, [T_R2])], "T_r1[7:0] = T_r2[7:0]", id="one"),
        pytest.param([], "", id="none"),
        pytest.param(["r1 <- r2", TaintAssignment(T_R1, []), 5, Captioned(T_R1, [])],
                     "r1 <- r2\nT_r1[7:0] = \n5\ncaptioned", id="any-elements"),
    ],
)
def test_circuit_display(assignments, text):
    assert str(LogicCircuit(assignments, None, "90", [])) == text


@pytest.mark.parametrize(
    "logic", [LogicCircuit(None, None, None, None), LogicCircuit.__new__(LogicCircuit)],
    ids=["assignments-None", "made-without-constructor"])
def test_circuit_display_without_assignments(logic):
    check_raises(TypeError, "'NoneType' object is not iterable", str, logic)


def test_circuit_display_error_propagates():
    check_propagates(BOOM, str, circuit(TaintAssignment(T_R1, []), TaintAssignment(Broken(), [])))


def test_circuit_display_walks_the_list_as_it_changes():
    class Appends:
        def __str__(self):
            lines.append("appended")
            return "first"

    class Clears:
        def __str__(self):
            lines.clear()
            return "only"

    lines = [Appends()]
    assert str(LogicCircuit(lines, None, "90", [])) == "first\nappended"
    lines = [Clears(), "never shown"]
    assert str(LogicCircuit(lines, None, "90", [])) == "only"
