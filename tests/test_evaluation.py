"""Evaluating expression nodes: the `evaluate` protocol shared by every node (including nodes
written in Python), the register-slice and memory operands, constants, and their display texts."""

import pytest

from kestrelane.instrumentation.ast import (
    AvalancheExpr,
    BinaryExpr,
    Constant,
    EvalContext,
    Expr,
    InstructionCellExpr,
    MemoryOperand,
    Op,
    TaintOperand,
    UnaryExpr,
)

from support import (
    ABSENT,
    CONTEXT_TYPE,
    MODULE,
    Boom,
    Context,
    IndexOnly,
    Int,
    Recorder,
    check_propagates,
    check_raises,
    no_attribute,
)

NOT_IMPLEMENTED = "Must implement evaluate in subclasses"

NODE_CLASSES = [
    Expr, AvalancheExpr, TaintOperand, MemoryOperand, Constant, UnaryExpr, BinaryExpr,
    InstructionCellExpr,
]


# --- the base node and the method's calling convention -------------------------------------


@pytest.mark.parametrize("context", [EvalContext({}, {}), Context(None, None), None],
                         ids=["context", "context-subclass", "None"])
@pytest.mark.parametrize("node", [Expr(), Expr(1, x=2)], ids=["no-args", "ignored-args"])
def test_base_node_cannot_be_evaluated(node, context):
    check_raises(NotImplementedError, NOT_IMPLEMENTED, node.evaluate, context)


ARGUMENT_ERRORS = [
    pytest.param(Expr(), (5,), {}, CONTEXT_TYPE % "int", id="int"),
    pytest.param(Constant(1, 8), ({},), {}, CONTEXT_TYPE % "dict", id="dict"),
    pytest.param(TaintOperand("r1", 0, 7), (Expr(),), {}, CONTEXT_TYPE % f"{MODULE}.Expr",
                 id="node"),
    pytest.param(MemoryOperand(None, 8), (Recorder("node", 1, []),), {}, CONTEXT_TYPE % "Recorder",
                 id="python-node"),
    pytest.param(Expr(), (), {"context": 5}, CONTEXT_TYPE % "int", id="int-by-keyword"),
    pytest.param(UnaryExpr(Op.NOT, None), (), {},
                 "evaluate() takes exactly 1 positional argument (0 given)", id="no-argument"),
    pytest.param(BinaryExpr(Op.AND, None, None), (None, None), {},
                 "evaluate() takes exactly 1 positional argument (2 given)", id="two-arguments"),
    pytest.param(AvalancheExpr(None, 8), (), {"ctx": None},
                 "evaluate() got an unexpected keyword argument 'ctx'", id="unknown-keyword"),
    pytest.param(Constant(1, 8), (None,), {"context": None},
                 "evaluate() got multiple values for keyword argument 'context'",
                 id="repeated-keyword"),
]


@pytest.mark.parametrize("node, args, kwargs, message", ARGUMENT_ERRORS)
def test_evaluate_argument_errors(node, args, kwargs, message):
    # The argument is checked before any evaluation: Expr would otherwise raise
    # NotImplementedError and the nodes with None children an error about the child.
    check_raises(TypeError, message, node.evaluate, *args, **kwargs)


def test_method_through_the_class_without_an_instance():
    check_raises(TypeError, "evaluate() needs an argument", Expr.evaluate)


def test_context_by_keyword_and_context_subclass():
    ctx = Context({"r1": 0xAB}, {})
    assert TaintOperand("r1", 4, 7).evaluate(context=ctx) == 0xA
    value = object()
    assert Constant(value, 8).evaluate(context=None) is value


@pytest.mark.parametrize("cls", NODE_CLASSES, ids=lambda c: c.__name__)
def test_evaluate_method_attributes(cls):
    method = cls.evaluate
    assert method.__name__ == "evaluate"
    assert method.__qualname__ == f"{cls.__name__}.evaluate"
    assert method.__module__ == MODULE
    assert method.__doc__ is None


def test_method_called_through_a_class_runs_that_class_evaluation():
    ctx = EvalContext({"r1": 0xFF}, {})
    operand = TaintOperand("r1", 0, 7)
    check_raises(NotImplementedError, NOT_IMPLEMENTED, Expr.evaluate, operand, ctx)
    assert TaintOperand.evaluate(operand, ctx) == 0xFF


@pytest.mark.parametrize(
    "cls, instance, type_name",
    [(TaintOperand, 5, "int"),
     (TaintOperand, Constant(1, 8), f"{MODULE}.Constant"),
     (Constant, Expr(), f"{MODULE}.Expr"),
     (Expr, None, "NoneType")],
    ids=["int", "sibling-class", "base-instance", "None"],
)
def test_method_through_a_class_refuses_foreign_instances(cls, instance, type_name):
    check_raises(
        TypeError,
        f"descriptor 'evaluate' for '{MODULE}.{cls.__name__}' objects doesn't apply to a "
        f"'{type_name}' object",
        cls.evaluate, instance, EvalContext({}, {}),
    )


# --- nodes written in Python ---------------------------------------------------------------


@pytest.mark.parametrize("context", [Context({}, {}), None], ids=["context", "None"])
def test_python_node_is_evaluated_by_its_own_method_inside_a_tree(context):
    log = []
    seven = Recorder("seven", 7, log)
    tree = BinaryExpr(Op.OR, seven, Constant(8, 8))
    assert tree.evaluate(context) == 15
    assert len(log) == 1 and log[0][1] is context
    # deeper down, every evaluation of the shared node sees the very same context
    deep = AvalancheExpr(UnaryExpr(Op.NOT, BinaryExpr(Op.XOR, seven, seven)), 4)
    assert deep.evaluate(context) == 0xF
    assert len(log) == 3 and all(seen is context for _, seen in log)


def test_python_node_without_evaluate_fails_in_its_parent():
    class Bare(Expr):
        pass

    tree = BinaryExpr(Op.OR, Bare(), Constant(8, 8))
    check_raises(NotImplementedError, NOT_IMPLEMENTED, tree.evaluate, EvalContext({}, {}))
    check_raises(NotImplementedError, NOT_IMPLEMENTED, Bare().evaluate, None)


class SuperPlusOne(TaintOperand):
    calls = 0

    def evaluate(self, context):
        type(self).calls += 1
        return super().evaluate(context) + 1


class BasePlusOne(TaintOperand):
    calls = 0

    def evaluate(self, context):
        type(self).calls += 1
        return TaintOperand.evaluate(self, context) + 1


@pytest.mark.parametrize("cls", [SuperPlusOne, BasePlusOne], ids=lambda c: c.__name__)
def test_override_calling_the_module_method_does_not_recurse(cls):
    cls.calls = 0
    ctx = EvalContext({"r1": 0x5A}, {})
    node = cls("r1", 4, 7)
    assert node.evaluate(ctx) == 0x6
    assert cls.calls == 1
    assert BinaryExpr(Op.OR, node, Constant(0x10, 8)).evaluate(ctx) == 0x16
    assert cls.calls == 2
    # the module's method, reached through the class, skips the override
    assert TaintOperand.evaluate(node, ctx) == 0x5
    assert cls.calls == 2


@pytest.mark.parametrize(
    "base, args, expected",
    [(TaintOperand, ("r1", 8, 15), 0xAB),
     (MemoryOperand, (Constant(0x10, 8), 4), 77),
     (Constant, (0x99, 8), 0x99)],
    ids=["TaintOperand", "MemoryOperand", "Constant"],
)
def test_python_subclass_without_override_uses_the_module_evaluation(base, args, expected):
    sub = type("Plain" + base.__name__, (base,), {})
    grand = type("Grand" + base.__name__, (sub,), {})
    ctx = EvalContext({"r1": 0xABCD, "MEM_0x10_4": 77}, {})
    for cls in (sub, grand):
        node = cls(*args)
        assert node.evaluate(ctx) == expected
        assert AvalancheExpr(node, 3).evaluate(ctx) == 7
        assert BinaryExpr(Op.AND, node, Constant(-1, 8)).evaluate(ctx) == expected


def test_override_on_the_instance_takes_effect_at_the_next_evaluation():
    class Plain(TaintOperand):
        pass

    ctx = EvalContext({"r1": 0x3C}, {})
    node = Plain("r1", 0, 7)
    tree = BinaryExpr(Op.XOR, node, Constant(0x100, 16))
    assert tree.evaluate(ctx) == 0x13C

    seen = []
    node.evaluate = lambda context: seen.append(context) or 0x42
    assert tree.evaluate(ctx) == 0x142
    assert seen == [ctx]

    del node.evaluate
    assert tree.evaluate(ctx) == 0x13C
    assert seen == [ctx]


def test_override_on_the_class_takes_effect_at_the_next_evaluation():
    class Late(Constant):
        pass

    tree = UnaryExpr(Op.NOT, Late(5, 8))
    ctx = EvalContext({}, {})
    assert tree.evaluate(ctx) == -6
    Late.evaluate = lambda self, context: self.value * 10
    assert tree.evaluate(ctx) == -51
    del Late.evaluate
    assert tree.evaluate(ctx) == -6


class Text(Expr):
    def __init__(self, text):
        self.text = text

    def evaluate(self, context):
        return self.text


@pytest.mark.parametrize("text", ["", "7"], ids=["empty", "digit"])
def test_text_result_reaches_avalanche_unchanged(text):
    # the parent compares the text with 0 rather than converting it: any text is non-zero
    assert AvalancheExpr(Text(text), 8).evaluate(EvalContext({}, {})) == 0xFF


@pytest.mark.parametrize(
    "parent, message",
    [(lambda child: UnaryExpr(Op.NOT, child), "bad operand type for unary ~: 'str'"),
     (lambda child: BinaryExpr(Op.OR, child, Constant(1, 8)),
      "unsupported operand type(s) for |: 'str' and 'int'"),
     (lambda child: MemoryOperand(child, 8), "'str' object cannot be interpreted as an integer")],
    ids=["unary", "binary", "memory-address"],
)
def test_text_result_reaches_other_parents_unchanged(parent, message):
    check_raises(TypeError, message, parent(Text("7")).evaluate, EvalContext({}, {}))


@pytest.mark.parametrize("error", [Boom("lookup"), AttributeError("hidden")],
                         ids=["own-exception", "AttributeError"])
def test_failing_lookup_of_the_override_propagates(error):
    class Hidden(TaintOperand):
        def __getattribute__(self, name):
            if name == "evaluate":
                raise error
            return super().__getattribute__(name)

    class FailingProperty(Constant):
        @property
        def evaluate(self):
            raise error

    ctx = EvalContext({"r1": 1}, {})
    for node in (Hidden("r1", 0, 0), FailingProperty(1, 8)):
        check_propagates(error, AvalancheExpr(UnaryExpr(Op.NOT, node), 8).evaluate, ctx)


def test_override_found_through_a_property_is_called():
    class Computed(Constant):
        evaluate = property(lambda self: lambda context: self.value + 1)

    assert BinaryExpr(Op.AND, Computed(0xE, 8), Constant(0xFF, 8)).evaluate(None) == 0xF


def test_exception_from_an_override_propagates_unchanged():
    error = Boom("inside")
    raiser = Recorder("raiser", error, [])
    tree = AvalancheExpr(BinaryExpr(Op.AND, UnaryExpr(Op.NOT, raiser), Constant(1, 8)), 8)
    check_propagates(error, tree.evaluate, EvalContext({}, {}))


# --- register-slice operand ----------------------------------------------------------------


SLICES = [
    # (entry, bit_start, bit_end, result)
    pytest.param(ABSENT, 0, 63, 0, id="absent"),
    pytest.param(ABSENT, 5, 4, 0, id="absent-zero-width"),
    pytest.param(0b1010, 1, 1, 1, id="single-bit-set"),
    pytest.param(0b1010, 2, 2, 0, id="single-bit-clear"),
    pytest.param(0xABCD, 8, 15, 0xAB, id="byte"),
    pytest.param(0xABCD, 4, 11, 0xBC, id="unaligned"),
    pytest.param(2**64 + 5, 0, 63, 5, id="cut-above-64"),
    pytest.param(-1, 0, 7, 0xFF, id="minus-one-byte"),
    pytest.param(-1, 0, 63, 2**64 - 1, id="minus-one-64"),
    pytest.param((0x1234 << 64) | 0xFFFF, 64, 127, 0x1234, id="bits-64-to-127"),
    pytest.param((1 << 71) | (0x7FF << 60) | (1 << 59), 60, 70, 0x7FF, id="across-bit-64"),
    pytest.param(-(2**100), 100, 107, 0xFF, id="negative-big-high"),
    pytest.param(-(2**100), 0, 99, 0, id="negative-big-low"),
    pytest.param(-(2**64) - 1, 0, 63, 2**64 - 1, id="negative-below-64"),
    pytest.param(-(2**64) - 1, 64, 64, 0, id="negative-bit-64"),
    pytest.param(-(2**64) - 1, 65, 72, 0xFF, id="negative-above-64"),
    pytest.param(0xFF, 4, 3, 0, id="zero-width"),
    pytest.param(True, 0, 0, 1, id="True"),
    pytest.param(True, 0, 63, 1, id="True-wide"),
    pytest.param(False, 0, 7, 0, id="False"),
    pytest.param(Int(12), 2, 3, 3, id="int-subclass"),
]


def slice_context(is_taint, entry, name="r1"):
    """The entry under `name` in the dictionary of the mode, a different one in the other."""
    selected = {"other": -1}
    if entry is not ABSENT:
        selected[name] = entry
    decoy = {name: 2**200 - 1, "other": 0}
    return EvalContext(selected, decoy) if is_taint else EvalContext(decoy, selected)


@pytest.mark.parametrize("is_taint", [True, False], ids=["taint", "value"])
@pytest.mark.parametrize("entry, bit_start, bit_end, expected", SLICES)
def test_slice_of_the_selected_entry(is_taint, entry, bit_start, bit_end, expected):
    ctx = slice_context(is_taint, entry)
    taint, values = ctx.input_taint, ctx.input_values
    before = (dict(taint), dict(values))
    node = TaintOperand("r1", bit_start, bit_end, is_taint)
    result = node.evaluate(ctx)
    assert type(result) is int and result == expected
    # nothing is written back: not into the context, not into the node
    assert ctx.input_taint is taint and ctx.input_values is values
    assert (taint, values) == before
    assert (node.name, node.bit_start, node.bit_end, node.is_taint) == (
        "r1", bit_start, bit_end, is_taint)


def test_the_two_modes_read_different_dictionaries():
    ctx = EvalContext({"r1": 0x0F}, {"r1": 0xF0})
    node = TaintOperand("r1", 0, 7)
    assert node.evaluate(ctx) == 0x0F
    node.is_taint = False
    assert node.evaluate(ctx) == 0xF0


@pytest.mark.parametrize(
    "entry, bit_start, bit_end, error, message",
    [
        pytest.param(0xFF, 8, 3, ValueError, "negative shift count", id="reversed"),
        # a reversed slice is refused before the entry is looked at
        pytest.param(ABSENT, 8, 3, ValueError, "negative shift count", id="reversed-absent"),
        pytest.param(None, 8, 3, ValueError, "negative shift count", id="reversed-None"),
        pytest.param(0xFF, -1, 3, ValueError, "negative shift count", id="negative-start"),
        pytest.param(ABSENT, -1, 3, ValueError, "negative shift count",
                     id="negative-start-absent"),
        pytest.param(None, 0, 7, TypeError,
                     "unsupported operand type(s) for >>: 'NoneType' and 'int'", id="None"),
        pytest.param("ff", 0, 7, TypeError,
                     "unsupported operand type(s) for >>: 'str' and 'int'", id="str"),
        pytest.param(1.5, 0, 7, TypeError,
                     "unsupported operand type(s) for >>: 'float' and 'int'", id="float"),
    ],
)
@pytest.mark.parametrize("is_taint", [True, False], ids=["taint", "value"])
def test_slice_errors(is_taint, entry, bit_start, bit_end, error, message):
    ctx = slice_context(is_taint, entry)
    before = (dict(ctx.input_taint), dict(ctx.input_values))
    check_raises(error, message, TaintOperand("r1", bit_start, bit_end, is_taint).evaluate, ctx)
    assert (ctx.input_taint, ctx.input_values) == before


def test_missing_dictionary_fails_only_in_its_own_mode():
    ctx = EvalContext(None, {"r1": 0x1234})
    check_raises(AttributeError, no_attribute("get"), TaintOperand("r1", 0, 7).evaluate, ctx)
    assert TaintOperand("r1", 8, 15, False).evaluate(ctx) == 0x12

    ctx = EvalContext({"r1": 0x1234}, None)
    check_raises(AttributeError, no_attribute("get"),
                 TaintOperand("r1", 0, 7, False).evaluate, ctx)
    assert TaintOperand("r1", 0, 7).evaluate(ctx) == 0x34


@pytest.mark.parametrize("is_taint, field", [(True, "input_taint"), (False, "input_values")],
                         ids=["taint", "value"])
def test_slice_without_context(is_taint, field):
    node = TaintOperand("r1", 0, 7, is_taint)
    check_raises(AttributeError, no_attribute(field), node.evaluate, None)
    # the same from a parent, which hands its context down unchecked
    check_raises(AttributeError, no_attribute(field), AvalancheExpr(node, 8).evaluate, None)


@pytest.mark.parametrize(
    "name, bit_start, bit_end, is_taint, text",
    [
        ("r1", 0, 63, True, "T_r1[63:0]"),
        ("r1", 8, 15, False, "V_r1[15:8]"),
        ("r1", 5, 5, True, "T_r1[5]"),
        (None, 0, 7, True, "T_None[7:0]"),
        ("r1", 7, 0, False, "V_r1[0:7]"),
        ("r1", 8, 3, True, "T_r1[3:8]"),
        ("r1", -1, -1, True, "T_r1[-1]"),
        ("r1", -8, 3, False, "V_r1[3:-8]"),
        ("xmm0", -2147483648, 2147483647, True, "T_xmm0[2147483647:-2147483648]"),
        ("", 0, 1, False, "V_[1:0]"),
    ],
)
def test_slice_display(name, bit_start, bit_end, is_taint, text):
    assert str(TaintOperand(name, bit_start, bit_end, is_taint)) == text


def test_slice_display_follows_later_changes():
    node = TaintOperand("r1", 0, 7)
    node.is_taint = False
    node.bit_end = 0
    assert str(node) == "V_r1[0]"
    del node.name
    assert str(node) == "V_None[0]"


# --- memory operand ------------------------------------------------------------------------

ADDR_R1 = TaintOperand("r1", 0, 63, False)

MEMORY_KEYS = [
    # (address node, size, key)
    pytest.param(Constant(4096, 8), 8, "MEM_0x1000_8", id="constant"),
    pytest.param(ADDR_R1, 8, "MEM_0x1000_8", id="value-operand"),
    pytest.param(Constant(0, 8), 8, "MEM_0x0_8", id="zero"),
    pytest.param(Constant(-16, 8), 4, "MEM_-0x10_4", id="negative"),
    pytest.param(Constant(True, 1), 8, "MEM_0x1_8", id="True"),
    pytest.param(Constant(Int(255), 8), 1, "MEM_0xff_1", id="int-subclass"),
    pytest.param(Constant(IndexOnly(), 8), 2, "MEM_0x3_2", id="index-protocol"),
    pytest.param(Constant(2**70, 8), 16, "MEM_0x400000000000000000_16", id="wide"),
    pytest.param(Constant(4096, 8), 0, "MEM_0x1000_0", id="size-0"),
    pytest.param(Constant(4096, 8), -1, "MEM_0x1000_-1", id="size-minus-1"),
    pytest.param(Recorder("address", 0xDEADBEEF, []), 4, "MEM_0xdeadbeef_4", id="python-node"),
    # around the machine word
    pytest.param(Constant(2**62, 8), 8, "MEM_0x4000000000000000_8", id="2**62"),
    pytest.param(Constant(2**63 - 1, 8), 8, "MEM_0x7fffffffffffffff_8", id="2**63-1"),
    pytest.param(Constant(2**63, 8), 8, "MEM_0x8000000000000000_8", id="2**63"),
    pytest.param(Constant(-2**63, 8), 8, "MEM_-0x8000000000000000_8", id="-2**63"),
    pytest.param(Constant(-2**63 - 1, 8), 8, "MEM_-0x8000000000000001_8", id="-2**63-1"),
    pytest.param(Constant(2**64, 8), 8, "MEM_0x10000000000000000_8", id="2**64"),
    pytest.param(Constant(2**127, 8), 2147483647,
                 "MEM_0x80000000000000000000000000000000_2147483647", id="2**127"),
    pytest.param(Constant(False, 1), -2147483648, "MEM_0x0_-2147483648", id="False"),
]


def memory_context(is_taint, key, entry):
    """`entry` under `key` in the dictionary of the mode, a different one in the other;
    both dictionaries also hold r1 (4096) and neighbouring keys."""
    selected = {"r1": 4096, "MEM_0x1000_2": 1, "MEM_0x1001_8": 2}
    if entry is not ABSENT:
        selected[key] = entry
    decoy = {"r1": 4096, key: 999}
    return EvalContext(selected, decoy) if is_taint else EvalContext(decoy, selected)


@pytest.mark.parametrize("is_taint", [True, False], ids=["taint", "value"])
@pytest.mark.parametrize("address, size, key", MEMORY_KEYS)
def test_memory_key_and_entry(is_taint, address, size, key):
    if isinstance(address, Recorder):
        address.log.clear()  # the parameter is shared by every run of the test
    entry = object()
    ctx = memory_context(is_taint, key, entry)
    taint, values = ctx.input_taint, ctx.input_values
    before = (dict(taint), dict(values))
    node = MemoryOperand(address, size, is_taint)
    assert node.evaluate(ctx) is entry
    assert (taint, values) == before

    absent = memory_context(is_taint, key, ABSENT)
    result = node.evaluate(absent)
    assert type(result) is int and result == 0
    if isinstance(address, Recorder):
        assert address.log == [("address", ctx), ("address", absent)]


@pytest.mark.parametrize(
    "entry", [2**100 + 7, -5, None, "cell", [1, 2]], ids=["wide", "negative", "None", "str", "list"])
def test_memory_entry_is_returned_whole(entry):
    # a size of 1 byte does not cut the entry down, and None is kept rather than read as absent
    ctx = EvalContext({"MEM_0x10_1": entry}, {})
    assert MemoryOperand(Constant(16, 8), 1).evaluate(ctx) is entry


def test_same_address_with_different_sizes_reads_different_cells():
    ctx = EvalContext({"MEM_0x1000_4": 0xAAAA, "MEM_0x1000_8": 0xBBBB}, {})
    assert MemoryOperand(Constant(4096, 8), 4).evaluate(ctx) == 0xAAAA
    assert MemoryOperand(Constant(4096, 8), 8).evaluate(ctx) == 0xBBBB
    assert MemoryOperand(Constant(4096, 8), 2).evaluate(ctx) == 0


def test_address_follows_its_own_mode():
    # a taint-mode cell at the concrete address held in r1's value
    ctx = EvalContext({"r1": 0x2000, "MEM_0x1000_8": 0xF0, "MEM_0x2000_8": 0x0F},
                      {"r1": 0x1000, "MEM_0x1000_8": 99})
    assert MemoryOperand(ADDR_R1, 8).evaluate(ctx) == 0xF0
    assert MemoryOperand(TaintOperand("r1", 0, 63), 8).evaluate(ctx) == 0x0F
    assert MemoryOperand(ADDR_R1, 8, False).evaluate(ctx) == 99


@pytest.mark.parametrize("context", [EvalContext({}, {}), EvalContext(None, None), None],
                         ids=["dicts", "None-dicts", "None"])
@pytest.mark.parametrize(
    "address, type_name", [(1.5, "float"), ("16", "str"), (None, "NoneType")],
    ids=["float", "str", "None"])
def test_non_integer_address_fails_before_any_dictionary(context, address, type_name):
    check_raises(TypeError, f"'{type_name}' object cannot be interpreted as an integer",
                 MemoryOperand(Constant(address, 8), 8).evaluate, context)


@pytest.mark.parametrize(
    "is_taint, ctx", [(True, EvalContext(None, {})), (False, EvalContext({}, None))],
    ids=["taint", "value"])
def test_missing_dictionary_after_the_address(is_taint, ctx):
    log = []
    address = Recorder("address", 4096, log)
    check_raises(AttributeError, no_attribute("get"), MemoryOperand(address, 8, is_taint).evaluate,
                 ctx)
    assert log == [("address", ctx)]


def test_memory_without_address_node():
    node = MemoryOperand(None, 8)
    ctx = EvalContext({"MEM_0x0_8": 1}, {})
    check_raises(AttributeError, no_attribute("evaluate"), node.evaluate, ctx)
    check_raises(AttributeError, no_attribute("evaluate"), AvalancheExpr(node, 8).evaluate, ctx)


@pytest.mark.parametrize("is_taint, field", [(True, "input_taint"), (False, "input_values")],
                         ids=["taint", "value"])
def test_memory_without_context(is_taint, field):
    log = []
    address = Recorder("address", 4096, log)
    check_raises(AttributeError, no_attribute(field), MemoryOperand(address, 8, is_taint).evaluate,
                 None)
    assert log == [("address", None)]
    check_raises(AttributeError, no_attribute(field),
                 MemoryOperand(Constant(4096, 8), 8, is_taint).evaluate, None)
    # the address is evaluated first, so its own failure wins
    error = Boom("address")
    check_propagates(error, MemoryOperand(Recorder("address", error, []), 8, is_taint).evaluate,
                     None)


class Labelled(Expr):
    def __str__(self):
        return "addr!"


@pytest.mark.parametrize(
    "address, size, is_taint, text",
    [
        (ADDR_R1, 8, True, "T_MEM[V_r1[63:0], size=8]"),
        (Constant(4096, 8), 4, False, "V_MEM[0x1000, size=4]"),
        (None, 2, True, "T_MEM[None, size=2]"),
        (Labelled(), 8, True, "T_MEM[addr!, size=8]"),
        (MemoryOperand(Constant(16, 8), 8, False), 4, True,
         "T_MEM[V_MEM[0x10, size=8], size=4]"),
        (Constant(-16, 8), -1, False, "V_MEM[-0x10, size=-1]"),
    ],
    ids=["operand", "constant", "None", "python-node", "nested", "negative"],
)
def test_memory_display(address, size, is_taint, text):
    assert str(MemoryOperand(address, size, is_taint)) == text


def test_memory_display_propagates_address_display_error():
    check_raises(TypeError, "'NoneType' object cannot be interpreted as an integer",
                 str, MemoryOperand(Constant(None, 8), 8))


# --- constant ------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "context",
    [EvalContext({"r1": 1}, {"r1": 2}), EvalContext(None, None), Context({}, {}), None],
    ids=["context", "None-dicts", "context-subclass", "None"],
)
@pytest.mark.parametrize(
    "value, size",
    [(255, 8), (65535, 8), (2**100, 1), (-1, 8), (None, 8), ("text", 0), ([1, 2], 8)],
    ids=["byte", "wider-than-size", "huge", "negative", "None", "str", "list"],
)
def test_constant_returns_its_value_object(value, size, context):
    # the size never masks the value; the context is not read at all
    node = Constant(value, size)
    assert node.evaluate(context) is value
    assert node.value is value and node.size == size


@pytest.mark.parametrize(
    "value, text",
    [(255, "0xff"), (0, "0x0"), (-1, "-0x1"), (True, "0x1"), (False, "0x0"),
     (2**64, "0x10000000000000000"), (Int(4096), "0x1000"), (IndexOnly(), "0x3")],
    ids=["255", "0", "-1", "True", "False", "2**64", "int-subclass", "index-protocol"],
)
def test_constant_display(value, text):
    assert str(Constant(value, 8)) == text


@pytest.mark.parametrize("value", [
    2**62 - 1, 2**62, 2**63 - 1, 2**63, 2**64 - 1, 2**64, 2**127, 2**1000,
    -2**62, -2**63 + 1, -2**63, -2**63 - 1, -2**64, -2**127, 2**30, -2**30, 1 << 31,
])
def test_constant_display_around_the_machine_word(value):
    """The module writes word-sized ints itself; every one reads as hex() writes it."""
    text = hex(value)
    assert str(Constant(value, 8)) == text
    assert str(UnaryExpr(Op.NOT, Constant(value, 8))) == f"NOT({text})"


@pytest.mark.parametrize("value, type_name", [(None, "NoneType"), (1.0, "float"), ("ff", "str")],
                         ids=["None", "float", "str"])
def test_constant_display_needs_an_integer(value, type_name):
    check_raises(TypeError, f"'{type_name}' object cannot be interpreted as an integer",
                 str, Constant(value, 8))
