"""The module's calling convention and typed attributes, across its classes and functions."""

import builtins
import re
import warnings
import weakref

import pytest

import kestrelane.instrumentation.ast as ast_module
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
    _build_machine_state,
)

from support import MODULE, Context, IndexOnly, Int, Str, check_propagates, check_raises

EXPR = "kestrelane.instrumentation.ast.Expr"
CONTEXT = "kestrelane.instrumentation.ast.EvalContext"
TOO_LARGE = "Python int too large to convert to C int"

ALL_CLASSES = [
    EvalContext, Expr, AvalancheExpr, TaintOperand, MemoryOperand, Constant,
    UnaryExpr, BinaryExpr, TaintAssignment, LogicCircuit, InstructionCellExpr,
]

FIELDS = {
    EvalContext: ("input_taint", "input_values", "simulator"),
    Expr: (),
    AvalancheExpr: ("expr", "size_bits"),
    TaintOperand: ("name", "bit_start", "bit_end", "is_taint"),
    MemoryOperand: ("address_expr", "size", "is_taint"),
    Constant: ("value", "size"),
    UnaryExpr: ("op", "expr"),
    BinaryExpr: ("op", "lhs", "rhs"),
    TaintAssignment: ("target", "dependencies", "expression", "expression_str"),
    LogicCircuit: ("assignments", "architecture", "instruction", "state_format"),
    InstructionCellExpr: (
        "architecture", "instruction", "out_reg", "out_bit_start", "out_bit_end", "inputs",
    ),
}


class Dict(dict):
    pass


class List(list):
    pass


class Leaf(Expr):
    """An expression node written in Python."""


class Thing:
    pass


class WithInt:
    def __init__(self, result):
        self.result = result

    def __int__(self):
        return self.result


class Truth:
    def __init__(self, result):
        self.result = result

    def __bool__(self):
        return self.result


class BrokenTruth:
    def __bool__(self):
        raise ZeroDivisionError("no truth value")


def fields_of(obj):
    return {name: getattr(obj, name) for name in FIELDS[type(obj)]}


def assert_same_fields(obj, expected):
    """Object fields are the very objects given; integer and boolean fields equal."""
    for name, value in expected.items():
        got = getattr(obj, name)
        if isinstance(value, int):
            assert got == value and type(got) is type(value), name
        else:
            assert got is value, name


# --- argument binding ----------------------------------------------------------------------


def call(func, *args, **kwargs):
    return func, args, kwargs


def cases(rows):
    """Table rows `(call(func, *args, **kwargs), *expected)` as test parameters, with ids that
    stay the same from run to run (an object's default repr carries its address)."""
    return [
        pytest.param(func, args, kwargs, *expected,
                     id=re.sub(r" object at 0x[0-9a-f]+", "", f"{func.__name__}{args}{kwargs}"))
        for (func, args, kwargs), *expected in rows
    ]


COUNT_AND_KEYWORD_ERRORS = [
    # positional counts: "at least" / "at most" where a parameter has a default
    (call(EvalContext), "__init__() takes at least 2 positional arguments (0 given)"),
    (call(EvalContext, {}), "__init__() takes at least 2 positional arguments (1 given)"),
    (call(EvalContext, {}, {}, None, 1), "__init__() takes at most 3 positional arguments (4 given)"),
    (call(TaintOperand, "r1", 0), "__init__() takes at least 3 positional arguments (2 given)"),
    (call(TaintOperand, "r1", 0, 7, True, 1),
     "__init__() takes at most 4 positional arguments (5 given)"),
    (call(MemoryOperand, None), "__init__() takes at least 2 positional arguments (1 given)"),
    (call(MemoryOperand, None, 8, True, 1),
     "__init__() takes at most 3 positional arguments (4 given)"),
    (call(TaintAssignment, None), "__init__() takes at least 2 positional arguments (1 given)"),
    (call(TaintAssignment, None, [], None, "", 1),
     "__init__() takes at most 4 positional arguments (5 given)"),
    # "exactly" where no parameter has a default, too few and too many
    (call(_build_machine_state, {}),
     "_build_machine_state() takes exactly 2 positional arguments (1 given)"),
    (call(_build_machine_state, {}, None, 1),
     "_build_machine_state() takes exactly 2 positional arguments (3 given)"),
    (call(Constant, 1), "__init__() takes exactly 2 positional arguments (1 given)"),
    (call(Constant, 1, 2, 3), "__init__() takes exactly 2 positional arguments (3 given)"),
    (call(AvalancheExpr), "__init__() takes exactly 2 positional arguments (0 given)"),
    (call(UnaryExpr, Op.NOT, None, None),
     "__init__() takes exactly 2 positional arguments (3 given)"),
    (call(BinaryExpr, Op.AND, None), "__init__() takes exactly 3 positional arguments (2 given)"),
    (call(LogicCircuit, [], None, ""), "__init__() takes exactly 4 positional arguments (3 given)"),
    (call(InstructionCellExpr, None, "00", "rax", 0, 63, {}, 1),
     "__init__() takes exactly 6 positional arguments (7 given)"),
    # too many positionals is reported before any keyword is looked at
    (call(EvalContext, {}, {}, None, 1, size=2),
     "__init__() takes at most 3 positional arguments (4 given)"),
    # keywords given but a required parameter missing: the position of the first gap
    (call(EvalContext, input_values={}), "__init__() takes at least 2 positional arguments (0 given)"),
    (call(EvalContext, {}, simulator=None),
     "__init__() takes at least 2 positional arguments (1 given)"),
    (call(_build_machine_state, context=None),
     "_build_machine_state() takes exactly 2 positional arguments (0 given)"),
    (call(Constant, size=8), "__init__() takes exactly 2 positional arguments (0 given)"),
    (call(TaintOperand, "r1", bit_end=7, is_taint=False),
     "__init__() takes at least 3 positional arguments (1 given)"),
    (call(BinaryExpr, rhs=None, op=Op.AND),
     "__init__() takes exactly 3 positional arguments (1 given)"),
    (call(TaintAssignment, target=None, expression=None, expression_str="x"),
     "__init__() takes at least 2 positional arguments (1 given)"),
    (call(LogicCircuit, assignments=[], architecture=None, state_format=[]),
     "__init__() takes exactly 4 positional arguments (2 given)"),
    (call(InstructionCellExpr, None, "00", "rax", 0, inputs={}),
     "__init__() takes exactly 6 positional arguments (4 given)"),
    # unexpected and repeated keywords; the first offending one in call order wins
    (call(EvalContext, {}, {}, size=2), "__init__() got an unexpected keyword argument 'size'"),
    (call(EvalContext, {}, {}, input_taint={}),
     "__init__() got multiple values for keyword argument 'input_taint'"),
    (call(_build_machine_state, {}, None, ctx=None),
     "_build_machine_state() got an unexpected keyword argument 'ctx'"),
    (call(_build_machine_state, {}, input_dict={}),
     "_build_machine_state() got multiple values for keyword argument 'input_dict'"),
    (call(TaintOperand, "r1", 0, 7, bogus=1, name="r2"),
     "__init__() got an unexpected keyword argument 'bogus'"),
    (call(TaintOperand, "r1", 0, 7, name="r2", bogus=1),
     "__init__() got multiple values for keyword argument 'name'"),
    (call(Constant, 1, value=2), "__init__() got multiple values for keyword argument 'value'"),
    (call(EvalContext, {}, {}, None, simulator=None),
     "__init__() got multiple values for keyword argument 'simulator'"),
    (call(InstructionCellExpr, None, "00", "rax", 0, 63, {}, simulator=None),
     "__init__() got an unexpected keyword argument 'simulator'"),
]


@pytest.mark.parametrize("func, args, kwargs, message", cases(COUNT_AND_KEYWORD_ERRORS))
def test_count_and_keyword_errors(func, args, kwargs, message):
    check_raises(TypeError, message, func, *args, **kwargs)


def test_keyword_names_must_be_strings():
    check_raises(TypeError, "keywords must be strings", lambda: EvalContext({}, {}, **{1: 2}))


ARGUMENT_TYPE_ERRORS = [
    (call(EvalContext, [], {}), "input_taint", "dict", "list"),
    (call(EvalContext, {}, Dict()), "input_values", "dict", "Dict"),
    (call(EvalContext, [], ()), "input_taint", "dict", "list"),
    (call(_build_machine_state, [], 5), "input_dict", "dict", "list"),
    (call(_build_machine_state, Dict(), None), "input_dict", "dict", "Dict"),
    (call(_build_machine_state, {}, 5), "context", CONTEXT, "int"),
    (call(_build_machine_state, {}, Expr()), "context", CONTEXT, EXPR),
    (call(_build_machine_state, {}, Thing()), "context", CONTEXT, "Thing"),
    (call(TaintOperand, 5, 0, 7), "name", "str", "int"),
    (call(TaintOperand, Str("r1"), 0, 7), "name", "str", "Str"),
    (call(MemoryOperand, 4096, 8), "address_expr", EXPR, "int"),
    (call(MemoryOperand, EvalContext(None, None), 8), "address_expr", EXPR,
     "kestrelane.instrumentation.ast.EvalContext"),
    (call(AvalancheExpr, "x", 8), "expr", EXPR, "str"),
    (call(UnaryExpr, Op.NOT, Thing()), "expr", EXPR, "Thing"),
    (call(BinaryExpr, Op.AND, 1, "x"), "lhs", EXPR, "int"),
    (call(BinaryExpr, Op.AND, Leaf(), 1.5), "rhs", EXPR, "float"),
    (call(TaintAssignment, 5, (), 5, 5), "dependencies", "list", "tuple"),
    (call(TaintAssignment, None, List()), "dependencies", "list", "List"),
    (call(TaintAssignment, None, [], 5, 5), "expression", EXPR, "int"),
    (call(TaintAssignment, None, [], None, Str("x")), "expression_str", "str", "Str"),
    (call(LogicCircuit, (), None, 5, ()), "assignments", "list", "tuple"),
    (call(LogicCircuit, [], None, 5, ()), "instruction", "str", "int"),
    (call(LogicCircuit, [], None, "", List()), "state_format", "list", "List"),
    (call(InstructionCellExpr, None, 5, b"rax", 0, 63, []), "instruction", "str", "int"),
    (call(InstructionCellExpr, None, "00", b"rax", 0, 63, []), "out_reg", "str", "bytes"),
    (call(InstructionCellExpr, None, "00", "rax", 0, 63, Dict()), "inputs", "dict", "Dict"),
]


@pytest.mark.parametrize("func, args, kwargs, name, expected, got", cases(ARGUMENT_TYPE_ERRORS))
def test_argument_type_errors(func, args, kwargs, name, expected, got):
    message = f"Argument '{name}' has incorrect type (expected {expected}, got {got})"
    check_raises(TypeError, message, func, *args, **kwargs)


@pytest.mark.parametrize(
    "make, error, message",
    [
        (lambda: InstructionCellExpr(None, 5, "rax", "0", 63, {}), TypeError,
         "an integer is required"),
        (lambda: InstructionCellExpr(None, None, 5, 0, None, []), TypeError,
         "an integer is required"),
        (lambda: AvalancheExpr("x", "8"), TypeError, "an integer is required"),
        (lambda: TaintOperand(5, "a", 1), TypeError, "an integer is required"),
        (lambda: TaintOperand(5, 0, WithInt("1")), TypeError, "__int__ returned non-int (type str)"),
        (lambda: TaintOperand(5, 0, 1, BrokenTruth()), ZeroDivisionError, "no truth value"),
        (lambda: TaintOperand("r1", "a", 2**40), TypeError, "an integer is required"),
        (lambda: TaintOperand("r1", 2**40, "a"), OverflowError, TOO_LARGE),
        (lambda: TaintOperand("r1", 0, "a", BrokenTruth()), TypeError, "an integer is required"),
        (lambda: InstructionCellExpr(None, 5, 5, 2**40, "x", 5), OverflowError, TOO_LARGE),
        (lambda: MemoryOperand(5, 2**31), OverflowError, TOO_LARGE),
        (lambda: Constant(None, None), TypeError, "an integer is required"),
    ],
    ids=["cell-start", "cell-end", "avalanche", "operand-start", "operand-non-int",
         "operand-truth", "operand-start-before-end", "operand-start-overflow",
         "operand-ints-before-truth", "cell-start-before-end", "memory-overflow", "constant"],
)
def test_conversions_come_before_type_checks(make, error, message):
    check_raises(error, message, make)


def test_module_class_parameters_accept_subclasses():
    leaf, ctx = Leaf(), Context(None, None)
    assert BinaryExpr(Op.AND, leaf, AvalancheExpr(None, 1)).lhs is leaf
    assert MemoryOperand(leaf, 8).address_expr is leaf
    assert TaintAssignment(None, [], expression=leaf).expression is leaf
    state = _build_machine_state({"r1": 1}, ctx)
    assert (state.regs, state.mem) == ({"r1": 1}, {})


def test_none_passes_every_typed_parameter():
    assert fields_of(EvalContext(None, None)) == dict.fromkeys(FIELDS[EvalContext])
    assert fields_of(TaintAssignment(None, None, None, None)) == dict.fromkeys(
        FIELDS[TaintAssignment])
    assert fields_of(LogicCircuit(None, None, None, None)) == dict.fromkeys(FIELDS[LogicCircuit])
    cell = InstructionCellExpr(None, None, None, 0, 0, None)
    assert (cell.instruction, cell.out_reg, cell.inputs) == (None, None, None)


def test_parameters_by_keyword():
    arch, inputs = object(), {}
    cell = InstructionCellExpr(inputs=inputs, out_bit_end=63, out_bit_start=8, out_reg="rax",
                               instruction="4801d8", architecture=arch)
    assert_same_fields(cell, {"architecture": arch, "instruction": "4801d8", "out_reg": "rax",
                              "out_bit_start": 8, "out_bit_end": 63, "inputs": inputs})
    operand = TaintOperand(is_taint=0, bit_end=15, name="r1", bit_start=8)
    assert fields_of(operand) == {"name": "r1", "bit_start": 8, "bit_end": 15, "is_taint": False}


def built(text):
    """`text` as a new string made at run time, not the compiler's interned one."""
    return "".join(list(text))


@pytest.mark.parametrize("key", [built, Str], ids=["built at run time", "str subclass"])
def test_keywords_matched_by_text_too(key):
    """A keyword that is not the interned name still binds, and is still refused when repeated
    or unknown."""
    context = EvalContext({"r1": 0xAB}, {})
    leaf = TaintOperand(**{key("name"): "r1", key("bit_start"): 0, key("bit_end"): 3})
    assert leaf.evaluate(**{key("context"): context}) == 0xB
    assert TaintOperand.evaluate(leaf, **{key("context"): context}) == 0xB
    check_raises(TypeError, "evaluate() got multiple values for keyword argument 'context'",
                 lambda: leaf.evaluate(context, **{key("context"): context}))
    check_raises(TypeError, "evaluate() got an unexpected keyword argument 'contexts'",
                 lambda: leaf.evaluate(**{key("contexts"): context}))


# --- constructors assign all or nothing ----------------------------------------------------

ARCH_A, ARCH_B = object(), object()
LEAF_A, LEAF_B = Leaf(), Constant(1, 8)

# class: (first arguments, arguments that fail at the last check, second arguments)
REINIT = {
    EvalContext: (({"r1": 1}, {"r1": 2}, ARCH_A), ({"r2": 3}, [], ARCH_B), ({}, {})),
    AvalancheExpr: ((LEAF_A, 8), (5, 16), (LEAF_B, 16)),
    TaintOperand: (("r1", 8, 15, False), (5, 0, 63, True), ("r2", 0, 63)),
    MemoryOperand: ((LEAF_A, 4, False), (5, 8, True), (LEAF_B, 8)),
    Constant: ((ARCH_A, 8), (ARCH_B, "16"), (ARCH_B, 16)),
    UnaryExpr: ((Op.NOT, LEAF_A), (Op.AND, 5), (Op.LEFT, LEAF_B)),
    BinaryExpr: ((Op.AND, LEAF_A, LEAF_B), (Op.OR, LEAF_B, 5), (Op.XOR, LEAF_B, LEAF_A)),
    TaintAssignment: ((ARCH_A, [LEAF_A], LEAF_B, "x"), (ARCH_B, [], None, b"y"), (ARCH_B, [])),
    LogicCircuit: (([], ARCH_A, "4801d8", ["rax"]), ([1], ARCH_B, "00", ()),
                   ([2], ARCH_B, "01", [])),
    InstructionCellExpr: ((ARCH_A, "4801d8", "rax", 0, 63, {"a": LEAF_A}),
                          (ARCH_B, "00", "rbx", 1, 2, Dict()),
                          (ARCH_B, "01", "rcx", -4, 4, {})),
}

# The refusal of the last check, which shows that every check before it passed.
REINIT_REFUSAL = {
    EvalContext: "Argument 'input_values' has incorrect type (expected dict, got list)",
    AvalancheExpr: f"Argument 'expr' has incorrect type (expected {EXPR}, got int)",
    TaintOperand: "Argument 'name' has incorrect type (expected str, got int)",
    MemoryOperand: f"Argument 'address_expr' has incorrect type (expected {EXPR}, got int)",
    Constant: "an integer is required",
    UnaryExpr: f"Argument 'expr' has incorrect type (expected {EXPR}, got int)",
    BinaryExpr: f"Argument 'rhs' has incorrect type (expected {EXPR}, got int)",
    TaintAssignment: "Argument 'expression_str' has incorrect type (expected str, got bytes)",
    LogicCircuit: "Argument 'state_format' has incorrect type (expected list, got tuple)",
    InstructionCellExpr: "Argument 'inputs' has incorrect type (expected dict, got Dict)",
}

AFTER_REINIT = {
    EvalContext: {"simulator": None},
    TaintOperand: {"is_taint": True},
    MemoryOperand: {"is_taint": True},
    TaintAssignment: {"expression": None, "expression_str": ""},
}


@pytest.mark.parametrize("cls", list(REINIT), ids=lambda c: c.__name__)
def test_failed_reinit_assigns_nothing_and_good_reinit_replaces_all(cls):
    first, bad, second = REINIT[cls]
    obj = cls(*first)
    before = fields_of(obj)
    assert_same_fields(obj, dict(zip(FIELDS[cls], first)))

    check_raises(TypeError, REINIT_REFUSAL[cls], obj.__init__, *bad)
    assert_same_fields(obj, before)

    obj.__init__(*second)
    expected = dict(zip(FIELDS[cls], second)) | AFTER_REINIT.get(cls, {})
    assert set(expected) == set(FIELDS[cls])
    assert_same_fields(obj, expected)


# --- objects made without the constructor --------------------------------------------------

WITHOUT_CONSTRUCTOR = {
    EvalContext: (None, None, None),
    Expr: (),
    AvalancheExpr: (None, 0),
    TaintOperand: (None, 0, 0, False),
    MemoryOperand: (None, 0, False),
    Constant: (None, 0),
    UnaryExpr: (None, None),
    BinaryExpr: (None, None, None),
    TaintAssignment: (None, None, None, None),
    LogicCircuit: (None, None, None, None),
    InstructionCellExpr: (None, None, None, 0, 0, None),
}


@pytest.mark.parametrize("cls", ALL_CLASSES, ids=lambda c: c.__name__)
def test_objects_made_without_constructor_hold_empty_fields(cls):
    obj = cls.__new__(cls)
    assert_same_fields(obj, dict(zip(FIELDS[cls], WITHOUT_CONSTRUCTOR[cls], strict=True)))


# --- the base expression's constructor -----------------------------------------------------


def test_expr_constructor_accepts_and_ignores_anything():
    assert type(Expr()) is Expr
    assert type(Expr(1, x=2)) is Expr


def test_python_expr_subclass_defines_its_own_init():
    class Named(Expr):
        def __init__(self, label, *, weight=1):
            super().__init__(label, "extra", weight=weight, other=None)
            self.label = label
            self.weight = weight

    node = Named("n", weight=3)
    assert (node.label, node.weight) == ("n", 3)
    assert BinaryExpr(Op.AND, node, None).lhs is node


# --- typed attributes ----------------------------------------------------------------------

# (class, field): a fresh instance from its constructor
INSTANCES = {
    EvalContext: lambda: EvalContext({}, {}, object()),
    AvalancheExpr: lambda: AvalancheExpr(Constant(1, 8), 8),
    TaintOperand: lambda: TaintOperand("r1", 0, 63),
    MemoryOperand: lambda: MemoryOperand(Constant(4096, 8), 8),
    Constant: lambda: Constant(255, 8),
    UnaryExpr: lambda: UnaryExpr(Op.NOT, Constant(0, 8)),
    BinaryExpr: lambda: BinaryExpr(Op.AND, Constant(1, 8), Constant(2, 8)),
    TaintAssignment: lambda: TaintAssignment(object(), [], Constant(1, 8), "x"),
    LogicCircuit: lambda: LogicCircuit([], object(), "4801d8", []),
    InstructionCellExpr: lambda: InstructionCellExpr(object(), "4801d8", "rax", 0, 63, {}),
}


def field_param(cls, name):
    return pytest.param(cls, name, id=f"{cls.__name__}.{name}")


OBJECT_FIELDS = [
    field_param(EvalContext, "simulator"),
    field_param(Constant, "value"),
    field_param(UnaryExpr, "op"),
    field_param(BinaryExpr, "op"),
    field_param(TaintAssignment, "target"),
    field_param(LogicCircuit, "architecture"),
    field_param(InstructionCellExpr, "architecture"),
]


@pytest.mark.parametrize("cls, name", OBJECT_FIELDS)
@pytest.mark.parametrize("value", [Thing(), 5, "text", [1], Dict(), None], ids=lambda value: type(value).__name__)
def test_object_field_takes_anything(cls, name, value):
    obj = INSTANCES[cls]()
    setattr(obj, name, value)
    assert getattr(obj, name) is value
    delattr(obj, name)
    assert getattr(obj, name) is None


EXACT_FIELDS = [
    (field_param(EvalContext, "input_taint"), dict),
    (field_param(EvalContext, "input_values"), dict),
    (field_param(InstructionCellExpr, "inputs"), dict),
    (field_param(TaintOperand, "name"), str),
    (field_param(TaintAssignment, "expression_str"), str),
    (field_param(LogicCircuit, "instruction"), str),
    (field_param(InstructionCellExpr, "instruction"), str),
    (field_param(InstructionCellExpr, "out_reg"), str),
    (field_param(TaintAssignment, "dependencies"), list),
    (field_param(LogicCircuit, "assignments"), list),
    (field_param(LogicCircuit, "state_format"), list),
]

GOOD = {dict: lambda: {"r1": 1}, str: lambda: "r2", list: lambda: [1]}
WRONG = {
    dict: [([], "list"), (Dict(), "Dict"), ((("r1", 1),), "tuple")],
    str: [(5, "int"), (Str("r2"), "Str"), (b"r2", "bytes")],
    list: [((), "tuple"), (List(), "List"), ({}, "dict")],
}


@pytest.mark.parametrize(
    "cls, name, kind",
    [pytest.param(*p.values, kind, id=p.id) for p, kind in EXACT_FIELDS],
)
def test_exact_builtin_field(cls, name, kind):
    obj = INSTANCES[cls]()
    value = GOOD[kind]()
    setattr(obj, name, value)
    assert getattr(obj, name) is value

    for wrong, type_name in WRONG[kind]:
        check_raises(TypeError, f"Expected {kind.__name__}, got {type_name}",
                     setattr, obj, name, wrong)
        assert getattr(obj, name) is value

    delattr(obj, name)
    assert getattr(obj, name) is None
    setattr(obj, name, value)
    setattr(obj, name, None)
    assert getattr(obj, name) is None


EXPR_FIELDS = [
    field_param(AvalancheExpr, "expr"),
    field_param(MemoryOperand, "address_expr"),
    field_param(UnaryExpr, "expr"),
    field_param(BinaryExpr, "lhs"),
    field_param(BinaryExpr, "rhs"),
    field_param(TaintAssignment, "expression"),
]


@pytest.mark.parametrize("cls, name", EXPR_FIELDS)
def test_expr_field_accepts_any_expression_node(cls, name):
    obj = INSTANCES[cls]()
    for node in (Expr(), TaintOperand("r1", 0, 7), InstructionCellExpr.__new__(InstructionCellExpr),
                 Leaf(), None):
        setattr(obj, name, node)
        assert getattr(obj, name) is node


@pytest.mark.parametrize("cls, name", EXPR_FIELDS)
@pytest.mark.parametrize(
    "wrong, type_name",
    [(5, "int"), ("x", "str"), (Thing(), "Thing"),
     (EvalContext(None, None), "kestrelane.instrumentation.ast.EvalContext"),
     (TaintAssignment(None, None), "kestrelane.instrumentation.ast.TaintAssignment")],
    ids=["int", "str", "python-class", "context", "assignment"],
)
def test_expr_field_refuses_other_objects(cls, name, wrong, type_name):
    obj = INSTANCES[cls]()
    old = getattr(obj, name)
    check_raises(TypeError, f"Cannot convert {type_name} to {EXPR}", setattr, obj, name, wrong)
    assert getattr(obj, name) is old
    delattr(obj, name)
    assert getattr(obj, name) is None


# Integer fields, set through the attribute and through the constructor parameter.
INT_ATTRIBUTES = [
    field_param(AvalancheExpr, "size_bits"),
    field_param(TaintOperand, "bit_end"),
    field_param(InstructionCellExpr, "out_bit_start"),
]

INT_PARAMETERS = [
    pytest.param(lambda v: Constant(None, v), "size", id="Constant.size"),
    pytest.param(lambda v: MemoryOperand(None, v), "size", id="MemoryOperand.size"),
    pytest.param(lambda v: TaintOperand(None, v, 0), "bit_start", id="TaintOperand.bit_start"),
    pytest.param(lambda v: InstructionCellExpr(None, None, None, 0, v, None), "out_bit_end",
                 id="InstructionCellExpr.out_bit_end"),
]

INT_ACCEPTED = [
    pytest.param(3.9, 3, id="float"),
    pytest.param(-3.9, -3, id="negative-float"),
    pytest.param(True, 1, id="True"),
    pytest.param(False, 0, id="False"),
    pytest.param(Int(7), 7, id="int-subclass"),
    pytest.param(WithInt(12), 12, id="__int__"),
    pytest.param(2147483647, 2147483647, id="max"),
    pytest.param(-2147483648, -2147483648, id="min"),
]

INT_REFUSED = [
    pytest.param("5", TypeError, "an integer is required", id="str"),
    pytest.param(None, TypeError, "an integer is required", id="None"),
    pytest.param(IndexOnly(), TypeError, "an integer is required", id="__index__-only"),
    pytest.param(WithInt("7"), TypeError, "__int__ returned non-int (type str)", id="__int__-str"),
    pytest.param(WithInt(7.0), TypeError, "__int__ returned non-int (type float)",
                 id="__int__-float"),
    pytest.param(2147483648, OverflowError, TOO_LARGE, id="max+1"),
    pytest.param(-2147483649, OverflowError, TOO_LARGE, id="min-1"),
    pytest.param(WithInt(2**40), OverflowError, TOO_LARGE, id="__int__-too-big"),
    pytest.param(float("inf"), OverflowError, "cannot convert float infinity to integer",
                 id="infinity"),
    pytest.param(float("nan"), ValueError, "cannot convert float NaN to integer", id="nan"),
]

SUBCLASS_WARNING = (
    "__int__ returned non-int (type Int).  The ability to return an instance of a strict "
    "subclass of int is deprecated, and may be removed in a future version of Python."
)


@pytest.mark.parametrize("cls, name", INT_ATTRIBUTES)
@pytest.mark.parametrize("value, expected", INT_ACCEPTED)
def test_int_attribute_conversion(cls, name, value, expected):
    obj = INSTANCES[cls]()
    setattr(obj, name, value)
    assert type(getattr(obj, name)) is int
    assert getattr(obj, name) == expected


@pytest.mark.parametrize("make, name", INT_PARAMETERS)
@pytest.mark.parametrize("value, expected", INT_ACCEPTED)
def test_int_parameter_conversion(make, name, value, expected):
    got = getattr(make(value), name)
    assert type(got) is int
    assert got == expected


@pytest.mark.parametrize("cls, name", INT_ATTRIBUTES)
@pytest.mark.parametrize("value, error, message", INT_REFUSED)
def test_int_attribute_refusal_keeps_old_value(cls, name, value, error, message):
    obj = INSTANCES[cls]()
    setattr(obj, name, -17)
    check_raises(error, message, setattr, obj, name, value)
    assert getattr(obj, name) == -17


@pytest.mark.parametrize("make, name", INT_PARAMETERS)
@pytest.mark.parametrize("value, error, message", INT_REFUSED)
def test_int_parameter_refusal(make, name, value, error, message):
    check_raises(error, message, make, value)


def test_int_conversion_propagates_errors_from_dunder_int():
    error = KeyError("nope")

    class Broken:
        def __int__(self):
            raise error

    operand = TaintOperand("r1", 0, 63)
    check_propagates(error, setattr, operand, "bit_end", Broken())
    assert operand.bit_end == 63
    check_propagates(error, Constant, None, Broken())


def test_int_subclass_from_dunder_int_warns_and_is_accepted():
    node = AvalancheExpr(None, 1)
    with pytest.warns(DeprecationWarning) as record:
        node.size_bits = WithInt(Int(9))
    assert [str(w.message) for w in record] == [SUBCLASS_WARNING]
    assert node.size_bits == 9 and type(node.size_bits) is int

    with warnings.catch_warnings(record=True) as record:
        warnings.simplefilter("always")
        constant = Constant(None, WithInt(Int(-5)))
    assert [(w.category, str(w.message)) for w in record] == [
        (DeprecationWarning, SUBCLASS_WARNING)]
    assert constant.size == -5


@pytest.mark.parametrize(
    "cls, name",
    [field_param(AvalancheExpr, "size_bits"), field_param(TaintOperand, "bit_start"),
     field_param(TaintOperand, "bit_end"), field_param(MemoryOperand, "size"),
     field_param(Constant, "size"), field_param(InstructionCellExpr, "out_bit_start"),
     field_param(InstructionCellExpr, "out_bit_end")],
)
def test_int_field_cannot_be_deleted(cls, name):
    obj = INSTANCES[cls]()
    setattr(obj, name, 42)
    check_raises(NotImplementedError, "__del__", delattr, obj, name)
    assert getattr(obj, name) == 42


BOOL_FIELDS = [field_param(TaintOperand, "is_taint"), field_param(MemoryOperand, "is_taint")]

TRUTH_VALUES = [
    pytest.param(0, False, id="0"),
    pytest.param(2, True, id="2"),
    pytest.param("", False, id="empty-str"),
    pytest.param("no", True, id="str"),
    pytest.param([], False, id="empty-list"),
    pytest.param([0], True, id="list"),
    pytest.param(None, False, id="None"),
    pytest.param(Thing(), True, id="object"),
    pytest.param(Truth(False), False, id="__bool__-false"),
    pytest.param(0.0, False, id="0.0"),
]


@pytest.mark.parametrize("cls, name", BOOL_FIELDS)
@pytest.mark.parametrize("value, expected", TRUTH_VALUES)
def test_bool_field_stores_truth_value(cls, name, value, expected):
    obj = INSTANCES[cls]()
    setattr(obj, name, not expected)
    setattr(obj, name, value)
    assert getattr(obj, name) is expected


@pytest.mark.parametrize(
    "make",
    [lambda v: TaintOperand("r1", 0, 7, v), lambda v: MemoryOperand(None, 8, is_taint=v)],
    ids=["TaintOperand", "MemoryOperand"],
)
@pytest.mark.parametrize("value, expected", TRUTH_VALUES)
def test_bool_parameter_stores_truth_value(make, value, expected):
    assert make(value).is_taint is expected


@pytest.mark.parametrize("cls, name", BOOL_FIELDS)
def test_bool_field_failing_truth_test_and_delete(cls, name):
    obj = INSTANCES[cls]()
    setattr(obj, name, False)
    check_raises(ZeroDivisionError, "no truth value", setattr, obj, name, BrokenTruth())
    assert getattr(obj, name) is False
    check_raises(NotImplementedError, "__del__", delattr, obj, name)
    assert getattr(obj, name) is False


# --- instances: no attribute dictionary, no weak references --------------------------------


@pytest.mark.parametrize("cls", ALL_CLASSES, ids=lambda c: c.__name__)
def test_instances_have_no_dict_and_no_weakref(cls):
    obj = cls.__new__(cls)
    assert not hasattr(obj, "__dict__")
    qualified = f"{MODULE}.{cls.__name__}"
    check_raises(TypeError, f"cannot create weak reference to '{qualified}' object",
                 weakref.ref, obj)
    check_raises(AttributeError,
                 f"'{qualified}' object has no attribute 'extra' and no __dict__ for setting new "
                 "attributes", setattr, obj, "extra", 1)
    assert not hasattr(obj, "extra")


@pytest.mark.parametrize("cls", ALL_CLASSES, ids=lambda c: c.__name__)
def test_python_subclass_instances_get_dict_and_weakref(cls):
    sub = type("Sub" + cls.__name__, (cls,), {})
    obj = sub.__new__(sub)
    obj.extra = 1
    assert obj.__dict__ == {"extra": 1}
    assert weakref.ref(obj)() is obj
    assert_same_fields(obj, dict(zip(FIELDS[cls], WITHOUT_CONSTRUCTOR[cls])))


# --- positional calls of the module's functions ------------------------------------------
# Calls with one positional argument per parameter (as pickling makes them) are bound without
# the general binder; they must convert and check exactly as a keyword call of the same values.

UNPICKLE = ast_module.__pyx_unpickle_Constant
STATE = "Argument '__pyx_state' has incorrect type (expected tuple, got list)"

POSITIONAL_ERRORS = [
    # the checksum's conversion comes before the state's type check
    (UNPICKLE, (Constant, "x", [1]), {}, TypeError, "an integer is required"),
    (UNPICKLE, (Constant, WithInt("1"), (8, 5)), {}, TypeError,
     "__int__ returned non-int (type str)"),
    (UNPICKLE, (Constant, 2**40, (8, 5)), {}, OverflowError, TOO_LARGE),
    (UNPICKLE, (Constant, 0xC52A5F, [1]), {}, TypeError, STATE),
    (Constant(1, 8).__setstate__, ([1],), {}, TypeError, "Expected tuple, got list"),
    (Constant(1, 8).__setstate__, (None,), {}, TypeError,
     "Argument '__pyx_state' must not be None"),
    (_build_machine_state, ([], 5), {}, TypeError,
     "Argument 'input_dict' has incorrect type (expected dict, got list)"),
    (_build_machine_state, ({}, 5), {}, TypeError,
     f"Argument 'context' has incorrect type (expected {CONTEXT}, got int)"),
]


def keyword_form(func, args):
    """The same call with every argument given by keyword."""
    names = re.findall(r"\w+", func.__text_signature__.replace("$self", ""))
    return {name: arg for name, arg in zip(names, args)}


@pytest.mark.parametrize("func, args, kwargs, error, message", POSITIONAL_ERRORS)
def test_positional_calls_convert_and_check_as_the_binder(func, args, kwargs, error, message):
    check_raises(error, message, func, *args)
    check_raises(error, message, func, **keyword_form(func, args))


@pytest.mark.parametrize(
    "call, message",
    [
        # a method called through its class with an instance of another class
        (lambda: Constant.__setstate__(Expr(), (1, 8)),
         f"descriptor '__setstate__' for '{MODULE}.Constant' objects doesn't apply to "
         f"a '{MODULE}.Expr' object"),
        (lambda: Constant.__reduce__(5),
         f"descriptor '__reduce__' for '{MODULE}.Constant' objects doesn't apply to "
         "a 'int' object"),
        # one argument too few or too many
        (lambda: UNPICKLE(Constant, 0xC52A5F),
         "__pyx_unpickle_Constant() takes exactly 3 positional arguments (2 given)"),
        (lambda: Constant(1, 8).__setstate__((8, 1), None),
         "__setstate__() takes exactly 1 positional argument (2 given)"),
        (lambda: Constant(1, 8).__reduce__(None),
         "__reduce__() takes exactly 0 positional arguments (1 given)"),
    ],
    ids=["setstate-other-class", "reduce-other-class", "too-few", "too-many", "reduce-extra"],
)
def test_other_positional_calls_keep_the_binder_messages(call, message):
    check_raises(TypeError, message, call)


def test_positional_calls_build_what_keyword_calls_build():
    by_position = UNPICKLE(Constant, 0x38FF960, (8, 5))
    by_keyword = UNPICKLE(__pyx_type=Constant, __pyx_checksum=0x38FF960, __pyx_state=(8, 5))
    assert (by_position.size, by_position.value) == (by_keyword.size, by_keyword.value) == (8, 5)
    node = Constant(1, 8)
    node.__setstate__((16, 3))
    assert (node.size, node.value) == (16, 3)
    assert node.__reduce__() == (UNPICKLE, (Constant, 0xC52A5F, None), (16, 3))


def test_reduce_names_the_function_bound_now_also_after_many_calls(monkeypatch):
    """The reconstruction function as the namespaces bind it at each call: the module's, or the
    builtins' once the module's is gone, however often it was found before."""
    node = Constant(1, 8)
    for _ in range(3):
        assert node.__reduce__()[0] is UNPICKLE

    def replacement(*args):
        raise AssertionError("not called")

    monkeypatch.setattr(builtins, "__pyx_unpickle_Constant", replacement, raising=False)
    assert node.__reduce__()[0] is UNPICKLE
    monkeypatch.delattr(ast_module, "__pyx_unpickle_Constant")
    assert node.__reduce__()[0] is replacement
    monkeypatch.undo()
    assert node.__reduce__()[0] is UNPICKLE
