"""Evaluation and display of the operator nodes: UnaryExpr, BinaryExpr and AvalancheExpr."""

import math
from types import SimpleNamespace

import pytest

import kestrelane.instrumentation.ast as native
from kestrelane.instrumentation.ast import (
    AvalancheExpr,
    BinaryExpr,
    EvalContext,
    Expr,
    Op,
    UnaryExpr,
)

from support import (
    Boom,
    Recorder,
    check_propagates,
    check_raises,
    const,
    host_error,
    labels,
    no_attribute,
)

CTX = EvalContext({}, {})


class Shown(Expr):
    """A leaf written in Python whose display text is `text`; logs each time it is displayed."""

    def __init__(self, text, log):
        self.text, self.log = text, log

    def __str__(self):
        self.log.append(self.text)
        return self.text


class OpLike:
    """An operator object equal to the `Op` members named in `names` (as 1, else 0).

    Logs every member it is compared with, so the order of the operator tests is visible.
    """

    def __init__(self, *names, log):
        self.names, self.log = names, log

    def __eq__(self, other):
        self.log.append(str(other.value))
        return int(other.value in self.names)

    __hash__ = None


class RaisesOnEq:
    def __eq__(self, other):
        raise Boom("compared")

    __hash__ = None


class BrokenTruth:
    def __bool__(self):
        raise Boom("truth")


class FalsyEq:
    def __eq__(self, other):
        return BrokenTruth()

    __hash__ = None


def operator_node(op, children):
    """A UnaryExpr over one child, a BinaryExpr over two."""
    return UnaryExpr(op, *children) if len(children) == 1 else BinaryExpr(op, *children)


def recorders(arity, log):
    return [Recorder(name, 1, log) for name in ("lhs", "rhs")[:arity]]


# --- evaluation of the bitwise operators ---------------------------------------------------


@pytest.mark.parametrize(
    "op, operands, expected",
    [
        (Op.NOT, (0,), -1),
        (Op.NOT, (255,), -256),
        (Op.NOT, (-1,), 0),
        (Op.AND, (12, 10), 8),
        (Op.OR, (12, 10), 14),
        (Op.XOR, (12, 10), 6),
        (Op.LEFT, (1, 64), 2**64),  # grows past any machine width
        (Op.LEFT, (3, 0), 3),
        (Op.AND, (-1, 2**100 + 5), 2**100 + 5),  # two's complement, arbitrary precision
        # Operators match by equality: the plain strings evaluate like the members.
        ("NOT", (0,), -1),
        ("AND", (12, 10), 8),
        ("OR", (12, 10), 14),
        ("XOR", (12, 10), 6),
        ("LEFT", (1, 64), 2**64),
    ],
)
def test_operator_results(op, operands, expected):
    log = []
    children = [Recorder(f"child{i}", value, log) for i, value in enumerate(operands)]
    node = operator_node(op, children)
    result = node.evaluate(CTX)
    assert result == expected and type(result) is int
    # Each child is evaluated once, in order, with the very context given.
    assert log == [(f"child{i}", CTX) for i in range(len(operands))]


def test_nested_operators_pass_the_context_down():
    log = []
    tree = UnaryExpr(
        Op.NOT,
        BinaryExpr(Op.XOR, AvalancheExpr(Recorder("a", 3, log), 4), Recorder("b", 1, log)),
    )
    context = EvalContext(None, None)
    assert tree.evaluate(context) == ~(0b1111 ^ 1)
    assert log == [("a", context), ("b", context)]


def test_shared_child_is_evaluated_each_time_it_is_reached():
    log = []
    shared = Recorder("shared", 6, log)
    node = BinaryExpr(Op.XOR, shared, UnaryExpr(Op.NOT, shared))
    assert node.evaluate(CTX) == -1
    assert node.evaluate(CTX) == -1
    assert labels(log) == ["shared"] * 4


def test_left_shift_by_negative_count():
    check_raises(ValueError, "negative shift count",
                 BinaryExpr(Op.LEFT, const(1), const(-1)).evaluate, CTX)


def test_binary_operators_are_tested_in_fixed_order():
    # An operator equal to several members takes the first of AND, OR, XOR, LEFT it equals;
    # the truth value of the comparison decides, and no later member is compared.
    log = []
    node = BinaryExpr(OpLike("XOR", "LEFT", log=log), const(12), const(10))
    assert node.evaluate(CTX) == 6
    assert log == ["AND", "OR", "XOR"]

    log.clear()
    assert UnaryExpr(OpLike("NOT", "AND", log=log), const(0)).evaluate(CTX) == -1
    assert log == ["NOT"]


# --- unsupported operators -----------------------------------------------------------------


@pytest.mark.parametrize(
    "op, arity, message",
    [
        (Op.AND, 1, "Unsupported unary op Op.AND"),
        (Op.LEFT, 1, "Unsupported unary op Op.LEFT"),
        (None, 1, "Unsupported unary op None"),
        ("FOO", 1, "Unsupported unary op FOO"),
        ("not", 1, "Unsupported unary op not"),  # matching is case-sensitive
        (Op.NOT, 2, "Unsupported binary op Op.NOT"),
        (None, 2, "Unsupported binary op None"),
        ("FOO", 2, "Unsupported binary op FOO"),
        (3, 2, "Unsupported binary op 3"),
    ],
)
def test_unsupported_operator_after_children(op, arity, message):
    log = []
    children = recorders(arity, log)
    node = operator_node(op, children)
    check_raises(NotImplementedError, message, node.evaluate, CTX)
    assert labels(log) == ["lhs", "rhs"][:arity]


def test_unsupported_operator_of_node_made_without_constructor():
    # Such a node starts with op None; once its children are set it evaluates them and refuses.
    log = []
    node = BinaryExpr.__new__(BinaryExpr)
    node.lhs, node.rhs = Recorder("lhs", 1, log), Recorder("rhs", 2, log)
    check_raises(NotImplementedError, "Unsupported binary op None", node.evaluate, CTX)
    assert labels(log) == ["lhs", "rhs"]


# --- the name Op is looked up in the module at each evaluation ------------------------------


class SwappedOp:
    """Stands in for `Op`: AND and OR trade places, NOT means what XOR is called."""

    AND = "OR"
    OR = "AND"
    XOR = "XOR"
    LEFT = "LEFT"
    NOT = "XOR"


def test_rebinding_op_in_module_changes_results(monkeypatch):
    binary = BinaryExpr(Op.AND, const(12), const(10))
    unary = UnaryExpr(Op.NOT, const(0))
    unary_xor = UnaryExpr("XOR", const(0))
    assert binary.evaluate(CTX) == 8

    monkeypatch.setattr(native, "Op", SwappedOp)
    assert binary.evaluate(CTX) == 14  # "AND" now equals Op.OR
    assert unary_xor.evaluate(CTX) == -1
    check_raises(NotImplementedError, "Unsupported unary op Op.NOT", unary.evaluate, CTX)

    monkeypatch.undo()
    assert binary.evaluate(CTX) == 8
    assert unary.evaluate(CTX) == -1


class StrOp(str):
    """A str subclass with str's own equality."""


class AlwaysEqual:
    """An operator member that is equal to everything, and counts its comparisons."""

    calls = 0

    def __init__(self, name):
        self.value = name

    def __eq__(self, other):
        AlwaysEqual.calls += 1
        return True

    __hash__ = None


# Stands in for `Op` with members that decide equality themselves.
EqOp = type("EqOp", (), {n: AlwaysEqual(n) for n in ("AND", "OR", "XOR", "NOT", "LEFT")})


@pytest.mark.parametrize("op, expected", [
    (Op.AND, 8), (Op.OR, 14), (Op.XOR, 6), (Op.LEFT, 12 << 10),
    ("AND", 8), ("OR", 14), ("XOR", 6), ("LEFT", 12 << 10),
    (StrOp("AND"), 8), (StrOp("OR"), 14), (StrOp("LEFT"), 12 << 10),
    ("".join(["X", "OR"]), 6),  # a text made at run time, not the interned one
])
def test_operator_matched_by_member_or_equal_text(op, expected):
    assert BinaryExpr(op, const(12), const(10)).evaluate(CTX) == expected


@pytest.mark.parametrize("op", ["and", "AND ", StrOp("NOT"), "ÄND", b"AND", 5, None])
def test_texts_that_are_no_binary_operator(op):
    check_raises(NotImplementedError, f"Unsupported binary op {format(op, '')}",
                 BinaryExpr(op, const(12), const(10)).evaluate, CTX)


def test_changes_to_op_take_effect_at_the_next_test(monkeypatch):
    """Each way of changing what `Op.<member>` gives, after the operator was already tested."""
    import builtins

    binary = BinaryExpr(Op.AND, const(12), const(10))
    plain = BinaryExpr("AND", const(12), const(10))
    assert binary.evaluate(CTX) == plain.evaluate(CTX) == 8
    # a class in the module's namespace, then one of its members changed
    monkeypatch.setattr(native, "Op", SwappedOp)
    assert binary.evaluate(CTX) == plain.evaluate(CTX) == 14
    monkeypatch.setattr(SwappedOp, "AND", "AND")
    assert plain.evaluate(CTX) == 8
    monkeypatch.delattr(SwappedOp, "AND")
    check_raises(AttributeError, "type object 'SwappedOp' has no attribute 'AND'",
                 plain.evaluate, CTX)
    # deleted from the module: the builtins are next
    monkeypatch.undo()
    assert binary.evaluate(CTX) == 8
    monkeypatch.delattr(native, "Op")
    check_raises(NameError, "name 'Op' is not defined", plain.evaluate, CTX)
    monkeypatch.setattr(builtins, "Op", SwappedOp, raising=False)
    assert plain.evaluate(CTX) == 14
    monkeypatch.setattr(builtins, "Op", Op)
    assert plain.evaluate(CTX) == 8
    monkeypatch.undo()
    # a class whose members decide equality themselves: the first test holds
    monkeypatch.setattr(native, "Op", EqOp)
    calls = AlwaysEqual.calls
    assert BinaryExpr(Op.XOR, const(12), const(10)).evaluate(CTX) == 8
    assert AlwaysEqual.calls == calls + 1
    # the metaclass of the class in use gains an attribute of a member's name
    meta = type("Meta", (type,), {})
    monkeypatch.setattr(native, "Op", meta("Fresh", (), {"AND": "XOR", "OR": "AND"}))
    assert plain.evaluate(CTX) == 14
    monkeypatch.setattr(meta, "AND", property(lambda cls: "AND"), raising=False)
    assert plain.evaluate(CTX) == 8
    monkeypatch.undo()
    assert binary.evaluate(CTX) == plain.evaluate(CTX) == 8


def test_operator_display_follows_a_rebound_op(monkeypatch):
    """The text of a member's value is kept with the member, and dropped with it."""
    import builtins

    class Named(str):
        @property
        def value(self):
            return f"<{str(self)}>"

    binary = BinaryExpr(Op.AND, const(1), const(2))
    assert str(binary) == "(0x1 AND 0x2)"
    renamed = type("Renamed", (), {"AND": Named("AND")})
    monkeypatch.setattr(native, "Op", renamed)
    assert str(binary) == "(0x1 AND 0x2)"  # Op.AND is not the member of the class in use
    binary.op = renamed.AND
    assert str(binary) == str(binary) == "(0x1 <AND> 0x2)"
    monkeypatch.setattr(renamed, "AND", Named("AND"))
    assert str(binary) == "(0x1 <AND> 0x2)"
    monkeypatch.delattr(native, "Op")
    monkeypatch.setattr(builtins, "Op", renamed, raising=False)
    assert str(UnaryExpr(renamed.AND, const(3))) == "<AND>(0x3)"
    monkeypatch.undo()
    binary.op = Op.AND
    assert str(binary) == "(0x1 AND 0x2)"
    assert str(UnaryExpr(Op.NOT, binary)) == "NOT((0x1 AND 0x2))"


def test_op_member_behind_a_descriptor_is_read_at_each_test(monkeypatch):
    reads = []

    class Getter:
        def __get__(self, obj, owner):
            reads.append(1)
            return "XOR" if len(reads) > 1 else "AND"

    class Dynamic:
        OR = "OR"
        AND = Getter()

    monkeypatch.setattr(native, "Op", Dynamic)
    node = BinaryExpr("XOR", const(12), const(10))
    check_raises(AttributeError, "type object 'Dynamic' has no attribute 'XOR'", node.evaluate, CTX)
    assert node.evaluate(CTX) == 8  # the second read of Op.AND gives "XOR"
    assert len(reads) == 2


@pytest.mark.parametrize("arity", [1, 2])
def test_missing_op_name_after_children(monkeypatch, arity):
    log = []
    children = recorders(arity, log)
    node = operator_node(Op.NOT if arity == 1 else Op.AND, children)
    monkeypatch.delattr(native, "Op")
    check_raises(NameError, "name 'Op' is not defined", node.evaluate, CTX)
    assert labels(log) == ["lhs", "rhs"][:arity]


@pytest.mark.parametrize("op_class, message", [(RaisesOnEq, "compared"), (FalsyEq, "truth")])
@pytest.mark.parametrize("arity", [1, 2])
def test_operator_comparison_errors_propagate(op_class, message, arity):
    log = []
    children = recorders(arity, log)
    node = operator_node(op_class(), children)
    check_raises(Boom, message, node.evaluate, CTX)
    assert labels(log) == ["lhs", "rhs"][:arity]


# --- children ------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "op, operands",
    [
        (Op.NOT, ("text",)),
        (Op.AND, ("text", 1)),
        (Op.OR, (1, "text")),
        (Op.XOR, (1.5, 1)),
        (Op.LEFT, (1, "text")),
        (Op.LEFT, (1.0, 2)),
    ],
)
def test_operands_without_the_operator_raise_host_type_error(op, operands):
    python_op = {
        Op.NOT: lambda v: ~v,
        Op.AND: lambda l, r: l & r,
        Op.OR: lambda l, r: l | r,
        Op.XOR: lambda l, r: l ^ r,
        Op.LEFT: lambda l, r: l << r,
    }[op]
    [message] = host_error(TypeError, python_op, *operands).args
    children = [Recorder("child", value, []) for value in operands]
    node = operator_node(op, children)
    check_raises(TypeError, message, node.evaluate, CTX)


def test_operators_apply_to_any_objects_the_children_return():
    # The operators are the host's own: values other than ints combine as they do in Python.
    node = BinaryExpr(Op.OR, const(frozenset({1})), const(frozenset({2})))
    assert node.evaluate(CTX) == frozenset({1, 2})
    assert BinaryExpr(Op.XOR, const(True), const(True)).evaluate(CTX) is False

    class Inverts:
        def __invert__(self):
            return "inverted"

    assert UnaryExpr(Op.NOT, const(Inverts())).evaluate(CTX) == "inverted"


@pytest.mark.parametrize("failing", ["expr", "lhs", "rhs"])
def test_child_errors_propagate_and_stop_evaluation(failing):
    log = []
    error = Boom(failing)
    if failing == "expr":
        node = UnaryExpr(Op.NOT, Recorder("expr", error, log))
        expected = ["expr"]
    else:
        node = BinaryExpr(
            Op.AND,
            Recorder("lhs", error if failing == "lhs" else 1, log),
            Recorder("rhs", error if failing == "rhs" else 1, log),
        )
        expected = ["lhs"] if failing == "lhs" else ["lhs", "rhs"]
    check_propagates(error, node.evaluate, CTX)
    assert labels(log) == expected


@pytest.mark.parametrize(
    "make, evaluated",
    [
        (lambda log: UnaryExpr(Op.NOT, None), []),
        (lambda log: UnaryExpr.__new__(UnaryExpr), []),
        (lambda log: BinaryExpr(Op.AND, None, Recorder("rhs", 1, log)), []),
        (lambda log: BinaryExpr(Op.AND, Recorder("lhs", 1, log), None), ["lhs"]),
        (lambda log: BinaryExpr.__new__(BinaryExpr), []),
        (lambda log: AvalancheExpr(None, 8), []),
        (lambda log: AvalancheExpr.__new__(AvalancheExpr), []),
    ],
)
def test_missing_child(make, evaluated):
    log = []
    check_raises(AttributeError, no_attribute("evaluate"), make(log).evaluate, CTX)
    assert labels(log) == evaluated


# --- AvalancheExpr evaluation --------------------------------------------------------------


class NeAlways(int):
    """An int whose `!=` answers `answer` whatever the value."""

    def __new__(cls, value, answer):
        self = super().__new__(cls, value)
        self.answer = answer
        return self

    def __ne__(self, other):
        return self.answer


class NeRaises:
    def __ne__(self, other):
        raise Boom("compared")


class NeBrokenTruth:
    def __ne__(self, other):
        return BrokenTruth()


@pytest.mark.parametrize(
    "value, size_bits, expected",
    [
        # zero never consults the width, not even a negative one
        (0, 0, 0),
        (0, 8, 0),
        (0, -1, 0),
        (0.0, 8, 0),
        (-0.0, 8, 0),
        (False, 8, 0),
        # anything non-zero sets the low size_bits bits
        (5, 8, 255),
        (5, 1, 1),
        (5, 0, 0),
        (-1, 8, 255),
        (2**64, 8, 255),
        (-(2**70), 4, 15),
        (math.nan, 8, 255),
        (True, 8, 255),
        (0.5, 8, 255),
        (-1e-300, 3, 7),
        # `v != 0` of other objects decides, including subclasses of int
        (NeAlways(5, False), 8, 0),
        (NeAlways(0, True), 8, 255),
        (NeAlways(5, ""), 8, 0),
        (NeAlways(0, [0]), 8, 255),
        ("", 8, 255),  # a text differs from 0
        (None, 8, 255),
    ],
)
def test_avalanche_results(value, size_bits, expected):
    result = AvalancheExpr(const(value), size_bits).evaluate(CTX)
    assert result == expected and type(result) is int


@pytest.mark.parametrize("size_bits", [1, 8, 31, 32, 33, 63, 64, 65, 100, 1000])
def test_avalanche_mask_width_is_unbounded(size_bits):
    assert AvalancheExpr(const(7), size_bits).evaluate(CTX) == (1 << size_bits) - 1


def test_avalanche_over_complement_of_zero():
    assert AvalancheExpr(UnaryExpr(Op.NOT, const(0)), 16).evaluate(CTX) == 0xFFFF


def test_avalanche_negative_width_with_nonzero_value():
    check_raises(ValueError, "negative shift count", AvalancheExpr(const(1), -1).evaluate, CTX)


@pytest.mark.parametrize("value, message", [(NeRaises(), "compared"), (NeBrokenTruth(), "truth")])
def test_avalanche_nonzero_test_errors_propagate(value, message):
    check_raises(Boom, message, AvalancheExpr(const(value), 8).evaluate, CTX)


def test_avalanche_child_error_propagates():
    error, log = Boom("child"), []
    check_propagates(error, AvalancheExpr(Recorder("expr", error, log), 8).evaluate, CTX)
    assert labels(log) == ["expr"]


def test_avalanche_evaluates_its_child_each_time():
    log = []
    node = AvalancheExpr(Recorder("expr", 1, log), 8)
    assert [node.evaluate(CTX), node.evaluate(None)] == [255, 255]
    assert log == [("expr", CTX), ("expr", None)]


# --- display -------------------------------------------------------------------------------

AND_NODE = BinaryExpr(Op.AND, const(0xF0), const(0xF))


@pytest.mark.parametrize(
    "node, text",
    [
        (AND_NODE, "(0xf0 AND 0xf)"),
        (BinaryExpr(Op.LEFT, const(0xF0), const(0xF)), "(0xf0 LEFT 0xf)"),
        (BinaryExpr(Op.OR, const(-1), const(0)), "(-0x1 OR 0x0)"),
        (UnaryExpr(Op.NOT, AND_NODE), "NOT((0xf0 AND 0xf))"),
        (UnaryExpr(Op.NOT, None), "NOT(None)"),
        (BinaryExpr(Op.AND, None, None), "(None AND None)"),
        (BinaryExpr(Op.XOR, UnaryExpr(Op.NOT, const(1)), AvalancheExpr(const(0), 4)),
         "(NOT(0x1) XOR AVALANCHE(0x0))"),
        # The operator shows as the text of its `value`, whatever node kind it stands in.
        (UnaryExpr(Op.AND, const(1)), "AND(0x1)"),
        (BinaryExpr(SimpleNamespace(value="ANDN"), const(1), const(2)), "(0x1 ANDN 0x2)"),
        (UnaryExpr(SimpleNamespace(value=7), const(1)), "7(0x1)"),
        (BinaryExpr(Op.OR, Shown("x", []), Shown("y", [])), "(x OR y)"),
        (AvalancheExpr(const(1), 8), "AVALANCHE(0x1)"),
        (AvalancheExpr(const(1), 64), "AVALANCHE(0x1)"),  # the width is not shown
        (AvalancheExpr(AND_NODE, 8), "AVALANCHE((0xf0 AND 0xf))"),
        (AvalancheExpr(None, 8), "AVALANCHE(None)"),
        (AvalancheExpr.__new__(AvalancheExpr), "AVALANCHE(None)"),
    ],
)
def test_display(node, text):
    assert str(node) == text
    assert format(node, "") == text


def test_display_order_of_parts():
    log = []
    str(BinaryExpr(Op.AND, Shown("lhs", log), Shown("rhs", log)))
    assert log == ["lhs", "rhs"]


@pytest.mark.parametrize(
    "make, message, displayed",
    [
        # The unary operator's text comes first: the child is never displayed.
        (lambda log: UnaryExpr(None, Shown("expr", log)),
         "'NoneType' object has no attribute 'value'", []),
        (lambda log: UnaryExpr("NOT", Shown("expr", log)),
         "'str' object has no attribute 'value'", []),
        # The binary operator's text comes after the left operand's.
        (lambda log: BinaryExpr(None, Shown("lhs", log), Shown("rhs", log)),
         "'NoneType' object has no attribute 'value'", ["lhs"]),
        (lambda log: BinaryExpr("AND", Shown("lhs", log), Shown("rhs", log)),
         "'str' object has no attribute 'value'", ["lhs"]),
    ],
)
def test_display_of_operator_without_value(make, message, displayed):
    log = []
    check_raises(AttributeError, message, str, make(log))
    assert log == displayed


def test_string_operator_evaluates_but_does_not_display():
    node = BinaryExpr("AND", const(12), const(10))
    assert node.evaluate(CTX) == 8
    check_raises(AttributeError, no_attribute("value", "str"), str, node)


def test_child_display_errors_propagate():
    error = Boom("display")

    class Broken(Expr):
        def __str__(self):
            raise error

    for node in (UnaryExpr(Op.NOT, Broken()), BinaryExpr(Op.OR, const(1), Broken()),
                 AvalancheExpr(Broken(), 8)):
        check_propagates(error, str, node)
