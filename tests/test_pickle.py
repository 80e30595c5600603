"""Pickling and copying: the reconstruction recipe of every class, the reconstruction functions,
`__setstate__`, Python subclasses with an attribute dictionary, and pinned pickle streams."""

import copy
import hashlib
import pickle
import pickletools
import types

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
from kestrelane.simulator import x86_64_examples
from kestrelane.types import X86_64

import make_pickle_fixtures
from support import MODULE, TESTS, Str, check_raises, host_error, run_python

CLASSES = [
    EvalContext, Expr, AvalancheExpr, TaintOperand, MemoryOperand, Constant,
    UnaryExpr, BinaryExpr, TaintAssignment, LogicCircuit, InstructionCellExpr,
]
# Field kinds by name (a name has the same kind in every class); all other fields hold objects.
INT_FIELDS = {"size_bits", "bit_start", "bit_end", "size", "out_bit_start", "out_bit_end"}
BOOL_FIELDS = {"is_taint"}
OVERFLOW = "Python int too large to convert to C int"


def fields(cls):
    """The state fields of one of the module's classes, in state order, from its descriptors."""
    return sorted(n for n, v in vars(cls).items() if isinstance(v, types.GetSetDescriptorType))


def module_class(obj):
    return next(c for c in type(obj).__mro__ if c in CLASSES)


def unpickler(cls):
    return getattr(ast, f"__pyx_unpickle_{cls.__name__}")


def checksums(cls):
    """SHA-256, SHA-1 and MD5 checksums of the class's space-joined field names."""
    text = " ".join(fields(cls)).encode()
    return tuple(int(hashlib.new(a, text).hexdigest()[:7], 16) for a in ("sha256", "sha1", "md5"))


def shape(obj):
    """Everything that a pickle must reproduce of `obj`, as plain comparable data."""
    if isinstance(obj, tuple(CLASSES)):
        state = {n: shape(getattr(obj, n)) for n in fields(module_class(obj))}
        return type(obj), state, shape(getattr(obj, "__dict__", None))
    if isinstance(obj, list):
        return [shape(v) for v in obj]
    if isinstance(obj, dict):
        return type(obj), [(k, shape(v)) for k, v in obj.items()]
    if hasattr(obj, "__dict__") and not isinstance(obj, (type, types.FunctionType)):
        return type(obj), shape(vars(obj))
    return type(obj), obj


class Node(Constant):
    """A Python subclass: its instances have an attribute dictionary."""


class Leaf(Expr):
    def __init__(self, value):
        self.value = value

    def evaluate(self, context):
        return self.value


def leaf(name, start=0, end=63, taint=True):
    return TaintOperand(name, start, end, taint)


# Objects of every class: fields set, fields None, negative and extreme 32-bit integers, values
# wider than 64 bits, and every kind of child.
SAMPLES = {
    "EvalContext": lambda: EvalContext({"rax": 2**100, "MEM_0x10_8": 1}, {"rbx": -(2**70)},
                                       x86_64_examples()),
    "EvalContext None": lambda: EvalContext(None, None),
    "Expr": Expr,
    "AvalancheExpr": lambda: AvalancheExpr(leaf("rax", 0, 7), -2147483648),
    "AvalancheExpr None": lambda: AvalancheExpr(None, 2147483647),
    "TaintOperand": lambda: leaf("rax", -1, 2147483647, False),
    "TaintOperand None": lambda: leaf(None, -2147483648, -5),
    "MemoryOperand": lambda: MemoryOperand(Constant(0x601000, 64), -8),
    "MemoryOperand None": lambda: MemoryOperand(None, 8, False),
    "Constant": lambda: Constant(2**100, -1),
    "Constant None": lambda: Constant(None, 64),
    "UnaryExpr": lambda: UnaryExpr(Op.NOT, Constant(-(2**65), 8)),
    "UnaryExpr None": lambda: UnaryExpr(None, None),
    "BinaryExpr": lambda: BinaryExpr(Op.LEFT, leaf("rbx"), Leaf(3)),
    "BinaryExpr None": lambda: BinaryExpr(None, None, None),
    "TaintAssignment": lambda: TaintAssignment(MemoryOperand(leaf("rsp"), 8), [leaf("rax")],
                                               None, "rax"),
    "TaintAssignment None": lambda: TaintAssignment(None, None, None, None),
    "LogicCircuit": lambda: LogicCircuit([TaintAssignment(leaf("rax"), [], Constant(1, 8))],
                                         X86_64, "4801d8", ["rax"]),
    "LogicCircuit None": lambda: LogicCircuit(None, None, None, None),
    "InstructionCellExpr": lambda: InstructionCellExpr(X86_64, "4801d8", "rax", -3, 63,
                                                       {"rax": leaf("rax"), "MEM_rbx": None}),
    "InstructionCellExpr None": lambda: InstructionCellExpr(None, None, None, 0, -1, None),
}

# Taint and values read by the pinned trees and circuits, with an entry wider than 64 bits.
CONTEXT = EvalContext(
    {"rax": 0x1234_5678_9ABC_DEF0, "rbx": 0xFF00, "rcx": 0x0F, "rdx": 0xA5,
     "MEM_0x601000_8": 0xBEEF, "rdi": 2**100 + 5},
    {"rax": 0x1111, "rbx": 0x601000, "rsp": 0x7FFF_0000},
    x86_64_examples(),
)


def test_every_class_has_samples():
    assert {module_class(make()) for make in SAMPLES.values()} == set(CLASSES)


# --- round trips ---------------------------------------------------------------------------


@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
@pytest.mark.parametrize("name", SAMPLES)
def test_pickle_round_trip(name, protocol):
    obj = SAMPLES[name]()
    loaded = pickle.loads(pickle.dumps(obj, protocol=protocol))
    assert loaded is not obj
    assert shape(loaded) == shape(obj)


@pytest.mark.parametrize("name", SAMPLES)
def test_copies(name):
    obj = SAMPLES[name]()
    shallow, deep = copy.copy(obj), copy.deepcopy(obj)
    assert shape(shallow) == shape(deep) == shape(obj)
    assert shallow is not obj and deep is not obj
    for field in fields(module_class(obj)):
        value = getattr(obj, field)
        if field in INT_FIELDS | BOOL_FIELDS:
            assert getattr(shallow, field) == getattr(deep, field) == value
        else:
            # A shallow copy shares the children; a deep copy copies nodes, lists and dicts.
            assert getattr(shallow, field) is value
            if isinstance(value, (*CLASSES, list, dict)):
                assert getattr(deep, field) is not value


def test_shared_sub_trees_stay_shared():
    shared = BinaryExpr(Op.OR, leaf("rax", 0, 7), leaf("rbx", 0, 7))
    deps = [shared, shared]
    circuit = LogicCircuit([TaintAssignment(leaf("rax", 0, 7), deps, AvalancheExpr(shared, 8)),
                            TaintAssignment(leaf("rbx", 0, 7), deps, shared)], None, "90", None)
    for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
        for loaded in (pickle.loads(pickle.dumps(circuit, protocol)), copy.deepcopy(circuit)):
            first, second = loaded.assignments
            node = second.expression
            assert node is not shared
            assert first.expression.expr is node
            assert all(dependency is node for dependency in first.dependencies)
            assert first.dependencies is second.dependencies
            assert shape(loaded) == shape(circuit)


def test_cycles_through_an_object_field_survive():
    node = Constant(None, 8)
    node.value = [node, 2**64]
    for loaded in (pickle.loads(pickle.dumps(node)), copy.deepcopy(node)):
        assert loaded is not node and loaded.value[0] is loaded and loaded.value[1] == 2**64


def outcome(action, *args):
    """What calling `action` gives: its result (an output state with its key order), or the
    type and text of its exception."""
    try:
        result = action(*args)
    except Exception as exc:
        return type(exc), str(exc)
    return list(result.items()) if isinstance(result, dict) else result


@pytest.mark.parametrize("protocol", [0, 2, pickle.HIGHEST_PROTOCOL])
def test_loaded_trees_evaluate_and_display_like_the_originals(protocol):
    objects = make_pickle_fixtures.build(ast)
    objects["wide"] = BinaryExpr(Op.XOR, leaf("rdi", 0, 127), Constant(2**100, 128))
    trees = [obj for obj in objects.values() if isinstance(obj, (Expr, LogicCircuit))
             and type(obj) is not Expr]
    loaded, context = pickle.loads(pickle.dumps((trees, CONTEXT), protocol))
    assert shape(context) == shape(CONTEXT)
    for tree, copied in zip(trees, loaded, strict=True):
        assert outcome(str, copied) == outcome(str, tree)
        assert outcome(copied.evaluate, context) == outcome(tree.evaluate, CONTEXT)
    assert loaded[-1].evaluate(context) == 5


# --- the recipe ----------------------------------------------------------------------------


@pytest.mark.parametrize("name", SAMPLES)
def test_recipe_form_and_state(name):
    obj = SAMPLES[name]()
    cls = module_class(obj)
    names = fields(cls)
    state = tuple(getattr(obj, n) for n in names)
    recipe = obj.__reduce__()
    assert type(recipe) is tuple
    if any(getattr(obj, n) is not None for n in names if n not in INT_FIELDS | BOOL_FIELDS):
        assert recipe == (unpickler(cls), (cls, checksums(cls)[0], None), state)
        written = recipe[2]
    else:
        assert recipe == (unpickler(cls), (cls, checksums(cls)[0], state))
        written = recipe[1][2]
    assert type(written) is tuple
    for n, value, stored in zip(names, written, state, strict=True):
        if n in BOOL_FIELDS:
            assert type(value) is bool
        elif n in INT_FIELDS:
            assert type(value) is int
        else:
            assert value is stored


def test_exact_recipes_of_operands_and_expr():
    fn = ast.__pyx_unpickle_TaintOperand
    named = TaintOperand("rax", 0, 7).__reduce__()
    assert named == (fn, (TaintOperand, 0x73A747B, None), (7, 0, True, "rax"))
    assert type(named[2][2]) is bool
    unnamed = TaintOperand(None, -3, 5, False).__reduce__()
    assert unnamed == (fn, (TaintOperand, 0x73A747B, (5, -3, False, None)))
    assert type(unnamed[1][2][2]) is bool
    assert Expr().__reduce__() == (ast.__pyx_unpickle_Expr, (Expr, 0xE3B0C44, ()))


def test_recipe_names_the_function_bound_in_the_module_now(monkeypatch):
    def replacement(*args):
        raise AssertionError("not called")

    monkeypatch.setattr(ast, "__pyx_unpickle_Constant", replacement)
    assert Constant(1, 8).__reduce__()[0] is replacement
    monkeypatch.delattr(ast, "__pyx_unpickle_Constant")
    check_raises(NameError, "name '__pyx_unpickle_Constant' is not defined",
                 Constant(1, 8).__reduce__)


@pytest.mark.parametrize("cls", CLASSES)
def test_checksums_follow_the_field_names(cls):
    names = fields(cls)
    sha256, sha1, md5 = checksums(cls)
    assert cls.__new__(cls).__reduce__()[1][1] == sha256
    check_raises(
        pickle.PickleError,
        f"Incompatible checksums (0x1 vs ({sha256:#x}, {sha1:#x}, {md5:#x}) "
        f"= ({', '.join(names)}))",
        unpickler(cls), cls, 1, None,
    )
    for checksum in (sha256, sha1, md5):
        obj = unpickler(cls)(cls, checksum, None)
        assert type(obj) is cls
        assert shape(obj) == shape(cls.__new__(cls))


def test_checksums_of_constant_and_expr():
    assert checksums(Constant) == (0xC52A5F, 0x38FF960, 0x93006C)
    assert checksums(Expr) == (0xE3B0C44, 0xDA39A3E, 0xD41D8CD)


# --- the reconstruction functions --------------------------------------------------------


@pytest.mark.parametrize("checksum", [0xC52A5F, 0x38FF960, 0x93006C])
def test_reconstruction_accepts_the_three_checksums(checksum):
    node = ast.__pyx_unpickle_Constant(Constant, checksum, (8, 5))
    assert type(node) is Constant and (node.size, node.value) == (8, 5)
    node = ast.__pyx_unpickle_Constant(__pyx_state=(8, 5), __pyx_checksum=checksum,
                                       __pyx_type=Node)
    assert type(node) is Node and (node.size, node.value) == (8, 5) and vars(node) == {}


def test_reconstruction_applies_the_state_in_sorted_field_order():
    node = ast.__pyx_unpickle_UnaryExpr(UnaryExpr, 0x1E57FC, (None, Op.NOT))
    assert node.expr is None and node.op is Op.NOT
    cell = ast.__pyx_unpickle_InstructionCellExpr(
        InstructionCellExpr, 0xFF80404, ("arch", {"a": None}, "90", 7, -1, "rax"))
    assert (cell.architecture, cell.inputs, cell.instruction) == ("arch", {"a": None}, "90")
    assert (cell.out_bit_end, cell.out_bit_start, cell.out_reg) == (7, -1, "rax")


@pytest.mark.parametrize("fn, checksum, state, error, message", [
    ("Constant", 1, None, pickle.PickleError,
     "Incompatible checksums (0x1 vs (0xc52a5f, 0x38ff960, 0x93006c) = (size, value))"),
    ("Expr", 1, (), pickle.PickleError,
     "Incompatible checksums (0x1 vs (0xe3b0c44, 0xda39a3e, 0xd41d8cd) = ())"),
    ("Constant", -5, None, pickle.PickleError,
     "Incompatible checksums (0x-5 vs (0xc52a5f, 0x38ff960, 0x93006c) = (size, value))"),
    # The checksum is compared before the state is looked at.
    ("Constant", 0, ("not an int", 1), pickle.PickleError,
     "Incompatible checksums (0x0 vs (0xc52a5f, 0x38ff960, 0x93006c) = (size, value))"),
    # The checksum is converted first, then the state type is checked, then the checksum compared.
    ("Constant", 2**31, [1], OverflowError, OVERFLOW),
    ("Constant", -(2**31) - 1, None, OverflowError, OVERFLOW),
    ("Constant", "0xc52a5f", [1], TypeError, "an integer is required"),
    ("Constant", 1, [8, 5], TypeError,
     "Argument '__pyx_state' has incorrect type (expected tuple, got list)"),
    ("Expr", 0xE3B0C44, 0, TypeError,
     "Argument '__pyx_state' has incorrect type (expected tuple, got int)"),
    ("TaintAssignment", 0x84208B0, ((leaf("rax"),), None, None, None), TypeError,
     "Expected list, got tuple"),
    ("TaintOperand", 0x73A747B, (7, 0, True, 5), TypeError, "Expected str, got int"),
    ("Constant", 0xC52A5F, (2**31, 5), OverflowError, OVERFLOW),
])
def test_reconstruction_errors(fn, checksum, state, error, message):
    cls = getattr(ast, fn)
    check_raises(error, message, unpickler(cls), cls, checksum, state)


def test_reconstruction_binds_its_arguments():
    fn = ast.__pyx_unpickle_Constant
    assert fn.__name__ == fn.__qualname__ == "__pyx_unpickle_Constant"
    assert fn.__module__ == MODULE
    check_raises(TypeError, "__pyx_unpickle_Constant() takes exactly 3 positional arguments "
                            "(2 given)", fn, Constant, 1)
    check_raises(TypeError, "__pyx_unpickle_Constant() takes exactly 3 positional arguments "
                            "(1 given)", fn, Constant, __pyx_state=None)
    check_raises(TypeError, "__pyx_unpickle_Constant() got an unexpected keyword argument 'state'",
                 fn, Constant, 0xC52A5F, state=None)


@pytest.mark.parametrize("cls, other", [
    (Constant, TaintOperand), (Constant, int), (Constant, 5), (Constant, Expr),
    (Expr, Constant), (TaintOperand, Node),
])
def test_reconstruction_of_a_type_that_is_not_its_class(cls, other):
    [message] = host_error(TypeError, cls.__new__, other).args
    check_raises(TypeError, message, unpickler(cls), other, checksums(cls)[0], None)


# --- __setstate__ --------------------------------------------------------------------------


def test_setstate_binding_and_state_type():
    node = TaintOperand("rax", 0, 7)
    check_raises(TypeError, "Argument '__pyx_state' must not be None", node.__setstate__, None)
    check_raises(TypeError, "Expected tuple, got list", node.__setstate__, [1, 2, 3, 4])
    check_raises(TypeError, "__setstate__() takes exactly 1 positional argument (0 given)",
                 node.__setstate__)
    check_raises(TypeError, "__reduce__() takes exactly 0 positional arguments (1 given)",
                 node.__reduce__, 1)
    assert node.__setstate__(__pyx_state=(15, 8, False, "rbx")) is None
    assert (node.bit_end, node.bit_start, node.is_taint, node.name) == (15, 8, False, "rbx")


@pytest.mark.parametrize("name", [n for n in SAMPLES if n != "Expr" and "None" not in n])
def test_setstate_with_a_short_tuple_changes_nothing(name):
    obj = SAMPLES[name]()
    cls, before = module_class(obj), shape(obj)
    names = fields(cls)
    for length in range(len(names)):
        check_raises(
            TypeError,
            f"{MODULE}.{cls.__name__} state needs {len(names)} elements ({', '.join(names)}), "
            f"got {length}",
            obj.__setstate__, (None,) * length,
        )
        assert shape(obj) == before


def test_setstate_short_tuple_message():
    node = TaintOperand("rax", 0, 7)
    check_raises(TypeError, f"{MODULE}.TaintOperand state needs 4 elements "
                            "(bit_end, bit_start, is_taint, name), got 2",
                 node.__setstate__, (1, 2))
    check_raises(TypeError, f"{MODULE}.TaintOperand state needs 4 elements "
                            "(bit_end, bit_start, is_taint, name), got 2",
                 ast.__pyx_unpickle_TaintOperand, TaintOperand, 0x73A747B, (1, 2))


KEPT = Constant(1, 1)


@pytest.mark.parametrize("obj, state, error, message, after", [
    # The list fields take exactly a list or None, like their attributes.
    (TaintAssignment("t", [1], None, "x"), ((1,), None, None, None), TypeError,
     "Expected list, got tuple", {"dependencies": [1], "expression_str": "x"}),
    (LogicCircuit([], "arch", "90", ["rax"]), ("new", [1], "91", (1,)), TypeError,
     "Expected list, got tuple",
     {"architecture": "new", "assignments": [1], "instruction": "91", "state_format": ["rax"]}),
    (LogicCircuit([], "arch", "90", ["rax"]), ("new", type("L", (list,), {})(), "91", []),
     TypeError, "Expected list, got L",
     {"architecture": "new", "assignments": [], "instruction": "90", "state_format": ["rax"]}),
    # Expr fields, str fields, integers and booleans follow their attribute rules too.
    (MemoryOperand(None, 8), (5, False, 1), TypeError, f"Cannot convert int to {MODULE}.Expr",
     {"address_expr": None, "is_taint": True, "size": 8}),
    (TaintOperand("rax", 0, 7), (9, 8, [], Str("rbx")), TypeError, "Expected str, got Str",
     {"bit_end": 9, "bit_start": 8, "is_taint": False, "name": "rax"}),
    (TaintOperand("rax", 0, 7), (9, "8", 0, None), TypeError, "an integer is required",
     {"bit_end": 9, "bit_start": 0, "is_taint": True, "name": "rax"}),
    (AvalancheExpr(None, 4), (KEPT, -(2**31) - 1), OverflowError, OVERFLOW,
     {"expr": KEPT, "size_bits": 4}),
])
def test_setstate_keeps_the_fields_before_a_rejected_one(obj, state, error, message, after):
    check_raises(error, message, obj.__setstate__, state)
    assert {name: getattr(obj, name) for name in after} == after


def test_setstate_extra_element():
    node = Constant(1, 8)
    node.__setstate__((16, 2, {}))  # a false extra element is ignored
    node.__setstate__((16, 2, None, "ignored"))
    assert (node.size, node.value) == (16, 2)
    [no_dict] = host_error(AttributeError, getattr, node, "__dict__").args
    check_raises(AttributeError, no_dict, node.__setstate__, (32, 3, {"tag": 1}))
    assert (node.size, node.value) == (32, 3)  # the fields come first
    check_raises(AttributeError, no_dict,
                 ast.__pyx_unpickle_Constant, Constant, 0xC52A5F, (32, 3, {"tag": 1}))
    sub = Node(1, 8)
    sub.__setstate__((4, 5, {"tag": "x"}, "ignored"))
    assert (sub.size, sub.value, vars(sub)) == (4, 5, {"tag": "x"})
    sub.__setstate__((4, 5, {"more": 1}))
    assert vars(sub) == {"tag": "x", "more": 1}  # updated, not replaced


# --- Python subclasses ---------------------------------------------------------------------


def test_subclass_dictionaries():
    fn = ast.__pyx_unpickle_Constant
    node = Node(1, 8)
    assert node.__reduce__() == (fn, (Node, 0xC52A5F, None), (8, 1))  # empty dict: no element
    node.tag = "x"
    assert node.__reduce__() == (fn, (Node, 0xC52A5F, None), (8, 1, {"tag": "x"}))
    empty = Node(None, 8)
    assert empty.__reduce__() == (fn, (Node, 0xC52A5F, (8, None)))
    empty.tag = None  # a dictionary asks for the three-element recipe even with no object field
    assert empty.__reduce__() == (fn, (Node, 0xC52A5F, None), (8, None, {"tag": None}))
    for obj in (node, empty):
        for loaded in (pickle.loads(pickle.dumps(obj)), copy.copy(obj), copy.deepcopy(obj)):
            assert type(loaded) is Node and loaded is not obj
            assert shape(loaded) == shape(obj)


def test_python_expression_subclass_travels_inside_a_tree():
    tree = BinaryExpr(Op.OR, Leaf(5), Constant(2, 8))
    assert tree.lhs.__reduce__() == (ast.__pyx_unpickle_Expr, (Leaf, 0xE3B0C44, None),
                                     ({"value": 5},))
    loaded = pickle.loads(pickle.dumps(tree))
    assert type(loaded.lhs) is Leaf and loaded.lhs.value == 5
    assert loaded.evaluate(CONTEXT) == 7


# --- pinned pickle streams -----------------------------------------------------------------

# Written by make_pickle_fixtures.py from stand-ins, without the module: the persisted format.
PINNED = {
    ('Expr', 'md5', 2): (
        b'\x80\x02ckestrelane.instrumentation.ast\n__pyx_unpickle_Expr\nq\x00ckestrelane.instrume'
        b'ntation.ast\nExpr\nq\x01J\xcd\xd8A\r)\x87q\x02Rq\x03.'
    ),
    ('Expr', 'md5', 5): (
        b'\x80\x05\x95O\x00\x00\x00\x00\x00\x00\x00\x8c\x1ekestrelane.instrumentation.ast\x94\x8c'
        b'\x13__pyx_unpickle_Expr\x94\x93\x94h\x00\x8c\x04Expr\x94\x93\x94J\xcd\xd8A\r)\x87\x94R'
        b'\x94.'
    ),
    ('Constant wide', 'sha256', 5): (
        b'\x80\x05\x95k\x00\x00\x00\x00\x00\x00\x00\x8c\x1ekestrelane.instrumentation.ast\x94\x8c'
        b'\x17__pyx_unpickle_Constant\x94\x93\x94h\x00\x8c\x08Constant\x94\x93\x94J_*\xc5\x00N'
        b'\x87\x94R\x94K\x80\x8a\r\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x10\x86\x94b.'
    ),
    ('Constant None', 'sha256', 5): (
        b'\x80\x05\x95^\x00\x00\x00\x00\x00\x00\x00\x8c\x1ekestrelane.instrumentation.ast\x94\x8c'
        b'\x17__pyx_unpickle_Constant\x94\x93\x94h\x00\x8c\x08Constant\x94\x93\x94J_*\xc5\x00J'
        b'\x00\x00\x00\x80N\x86\x94\x87\x94R\x94.'
    ),
    ('TaintOperand named', 'sha256', 2): (
        b'\x80\x02ckestrelane.instrumentation.ast\n__pyx_unpickle_TaintOperand\nq\x00ckestrelane.'
        b'instrumentation.ast\nTaintOperand\nq\x01J{t:\x07N\x87q\x02Rq\x03(K\x0fK\x08\x88X\x03'
        b'\x00\x00\x00rbxq\x04tq\x05b.'
    ),
    ('TaintOperand named', 'sha256', 5): (
        b'\x80\x05\x95n\x00\x00\x00\x00\x00\x00\x00\x8c\x1ekestrelane.instrumentation.ast\x94\x8c'
        b'\x1b__pyx_unpickle_TaintOperand\x94\x93\x94h\x00\x8c\x0cTaintOperand\x94\x93\x94J{t:'
        b'\x07N\x87\x94R\x94(K\x0fK\x08\x88\x8c\x03rbx\x94t\x94b.'
    ),
    ('TaintOperand unnamed', 'sha256', 2): (
        b'\x80\x02ckestrelane.instrumentation.ast\n__pyx_unpickle_TaintOperand\nq\x00ckestrelane.'
        b'instrumentation.ast\nTaintOperand\nq\x01J{t:\x07(J\x00\x00\x00\x80J\xff\xff\xff\x7f\x89'
        b'Ntq\x02\x87q\x03Rq\x04.'
    ),
    ('TaintOperand unnamed', 'sha256', 5): (
        b'\x80\x05\x95m\x00\x00\x00\x00\x00\x00\x00\x8c\x1ekestrelane.instrumentation.ast\x94\x8c'
        b'\x1b__pyx_unpickle_TaintOperand\x94\x93\x94h\x00\x8c\x0cTaintOperand\x94\x93\x94J{t:'
        b'\x07(J\x00\x00\x00\x80J\xff\xff\xff\x7f\x89Nt\x94\x87\x94R\x94.'
    ),
    ('MemoryOperand', 'sha1', 5): (
        b'\x80\x05\x95\xb5\x00\x00\x00\x00\x00\x00\x00\x8c\x1ekestrelane.instrumentation.ast\x94'
        b'\x8c\x1c__pyx_unpickle_MemoryOperand\x94\x93\x94h\x00\x8c\rMemoryOperand\x94\x93\x94J'
        b'\xcdN\xf3\x0eN\x87\x94R\x94h\x00\x8c\x1b__pyx_unpickle_TaintOperand\x94\x93\x94h\x00'
        b'\x8c\x0cTaintOperand\x94\x93\x94J\x1e6(\x0fN\x87\x94R\x94(K?K\x00\x89\x8c\x03rbx\x94t'
        b'\x94b\x88K\x08\x87\x94b.'
    ),
    ('MemoryOperand no address', 'sha256', 5): (
        b'\x80\x05\x95i\x00\x00\x00\x00\x00\x00\x00\x8c\x1ekestrelane.instrumentation.ast\x94\x8c'
        b'\x1c__pyx_unpickle_MemoryOperand\x94\x93\x94h\x00\x8c\rMemoryOperand\x94\x93\x94J\xc8Z'
        b'\xae\x0cN\x89J\xf8\xff\xff\xff\x87\x94\x87\x94R\x94.'
    ),
    ('UnaryExpr', 'sha256', 5): (
        b'\x80\x05\x95\xbd\x00\x00\x00\x00\x00\x00\x00\x8c\x1ekestrelane.instrumentation.ast\x94'
        b'\x8c\x18__pyx_unpickle_UnaryExpr\x94\x93\x94h\x00\x8c\tUnaryExpr\x94\x93\x94J\xfcW\x1e'
        b'\x00N\x87\x94R\x94h\x00\x8c\x1b__pyx_unpickle_TaintOperand\x94\x93\x94h\x00\x8c\x0cTain'
        b'tOperand\x94\x93\x94J{t:\x07N\x87\x94R\x94(K\x07K\x00\x88\x8c\x03rax\x94t\x94bh\x00\x8c'
        b'\x02Op\x94\x93\x94\x8c\x03NOT\x94\x85\x94R\x94\x86\x94b.'
    ),
    ('UnaryExpr empty', 'sha256', 5): (
        b'\x80\x05\x95\\\x00\x00\x00\x00\x00\x00\x00\x8c\x1ekestrelane.instrumentation.ast\x94'
        b'\x8c\x18__pyx_unpickle_UnaryExpr\x94\x93\x94h\x00\x8c\tUnaryExpr\x94\x93\x94J\xfcW\x1e'
        b'\x00NN\x86\x94\x87\x94R\x94.'
    ),
    ('BinaryExpr', 'sha1', 5): (
        b'\x80\x05\x95\xfe\x00\x00\x00\x00\x00\x00\x00\x8c\x1ekestrelane.instrumentation.ast\x94'
        b'\x8c\x19__pyx_unpickle_BinaryExpr\x94\x93\x94h\x00\x8c\nBinaryExpr\x94\x93\x94J\xa4\xfe'
        b'\xbf\x0eN\x87\x94R\x94h\x00\x8c\x1b__pyx_unpickle_TaintOperand\x94\x93\x94h\x00\x8c\x0c'
        b'TaintOperand\x94\x93\x94J\x1e6(\x0fN\x87\x94R\x94(K\x07K\x00\x88\x8c\x03rdx\x94t\x94bh'
        b'\x00\x8c\x02Op\x94\x93\x94\x8c\x04LEFT\x94\x85\x94R\x94h\x00\x8c\x17__pyx_unpickle_Cons'
        b'tant\x94\x93\x94h\x00\x8c\x08Constant\x94\x93\x94J`\xf9\x8f\x03N\x87\x94R\x94K\x08K\x02'
        b'\x86\x94b\x87\x94b.'
    ),
    ('BinaryExpr empty', 'sha256', 5): (
        b'\x80\x05\x95_\x00\x00\x00\x00\x00\x00\x00\x8c\x1ekestrelane.instrumentation.ast\x94\x8c'
        b'\x19__pyx_unpickle_BinaryExpr\x94\x93\x94h\x00\x8c\nBinaryExpr\x94\x93\x94J\xc3\x19Z'
        b'\x05NNN\x87\x94\x87\x94R\x94.'
    ),
    ('AvalancheExpr', 'sha256', 5): (
        b'\x80\x05\x95\xb4\x00\x00\x00\x00\x00\x00\x00\x8c\x1ekestrelane.instrumentation.ast\x94'
        b'\x8c\x1c__pyx_unpickle_AvalancheExpr\x94\x93\x94h\x00\x8c\rAvalancheExpr\x94\x93\x94J'
        b'\xfc\x0bZ\x0fN\x87\x94R\x94h\x00\x8c\x1b__pyx_unpickle_TaintOperand\x94\x93\x94h\x00'
        b'\x8c\x0cTaintOperand\x94\x93\x94J{t:\x07N\x87\x94R\x94(K\x05K\x04\x88\x8c\x03rax\x94t'
        b'\x94bK\x10\x86\x94b.'
    ),
    ('AvalancheExpr empty', 'sha256', 5): (
        b'\x80\x05\x95h\x00\x00\x00\x00\x00\x00\x00\x8c\x1ekestrelane.instrumentation.ast\x94\x8c'
        b'\x1c__pyx_unpickle_AvalancheExpr\x94\x93\x94h\x00\x8c\rAvalancheExpr\x94\x93\x94J\xfc'
        b'\x0bZ\x0fNJ\xff\xff\xff\xff\x86\x94\x87\x94R\x94.'
    ),
    ('InstructionCellExpr', 'sha256', 5): (
        b'\x80\x05\x95\xf4\x00\x00\x00\x00\x00\x00\x00\x8c\x1ekestrelane.instrumentation.ast\x94'
        b'\x8c"__pyx_unpickle_InstructionCellExpr\x94\x93\x94h\x00\x8c\x13InstructionCellExpr\x94'
        b'\x93\x94J\x04\x04\xf8\x0fN\x87\x94R\x94(N}\x94(\x8c\x03rax\x94h\x00\x8c\x1b__pyx_unpick'
        b'le_TaintOperand\x94\x93\x94h\x00\x8c\x0cTaintOperand\x94\x93\x94J{t:\x07N\x87\x94R\x94('
        b'K?K\x00\x89h\x08t\x94b\x8c\x03rbx\x94h\nh\x0cJ{t:\x07N\x87\x94R\x94(K?K\x00\x89h\x10t'
        b'\x94bu\x8c\x064801d8\x94K\x0fK\x00h\x08t\x94b.'
    ),
    ('TaintAssignment text', 'sha256', 5): (
        b'\x80\x05\x95\xc5\x00\x00\x00\x00\x00\x00\x00\x8c\x1ekestrelane.instrumentation.ast\x94'
        b'\x8c\x1e__pyx_unpickle_TaintAssignment\x94\x93\x94h\x00\x8c\x0fTaintAssignment\x94\x93'
        b'\x94J\xb0\x08B\x08N\x87\x94R\x94(NN\x8c\trdx ^ rdx\x94h\x00\x8c\x1b__pyx_unpickle_Taint'
        b'Operand\x94\x93\x94h\x00\x8c\x0cTaintOperand\x94\x93\x94J{t:\x07N\x87\x94R\x94(K\x07K'
        b'\x00\x88\x8c\x03rdx\x94t\x94bt\x94b.'
    ),
    ('TaintAssignment empty', 'sha256', 5): (
        b'\x80\x05\x95k\x00\x00\x00\x00\x00\x00\x00\x8c\x1ekestrelane.instrumentation.ast\x94\x8c'
        b'\x1e__pyx_unpickle_TaintAssignment\x94\x93\x94h\x00\x8c\x0fTaintAssignment\x94\x93\x94J'
        b'\xb0\x08B\x08(NNNNt\x94\x87\x94R\x94.'
    ),
    ('LogicCircuit', 'md5', 2): (
        b'\x80\x02ckestrelane.instrumentation.ast\n__pyx_unpickle_LogicCircuit\nq\x00ckestrelane.'
        b'instrumentation.ast\nLogicCircuit\nq\x01JZ\x02\xc2\x04N\x87q\x02Rq\x03(X\x06\x00\x00'
        b'\x00x86_64q\x04]q\x05(ckestrelane.instrumentation.ast\n__pyx_unpickle_TaintAssignment\n'
        b'q\x06ckestrelane.instrumentation.ast\nTaintAssignment\nq\x07J!\n\x11\x03N\x87q\x08Rq\t('
        b']q\nckestrelane.instrumentation.ast\n__pyx_unpickle_BinaryExpr\nq\x0bckestrelane.instru'
        b'mentation.ast\nBinaryExpr\nq\x0cJ\x07\xe2h\x01N\x87q\rRq\x0eh\x0bh\x0cJ\x07\xe2h\x01N'
        b'\x87q\x0fRq\x10ckestrelane.instrumentation.ast\n__pyx_unpickle_TaintOperand\nq\x11ckest'
        b'relane.instrumentation.ast\nTaintOperand\nq\x12J\x07\xf0\xd5\x04N\x87q\x13Rq\x14(K\x07K'
        b'\x00\x88X\x03\x00\x00\x00raxq\x15tq\x16bckestrelane.instrumentation.ast\nOp\nq\x17X\x02'
        b'\x00\x00\x00ORq\x18\x85q\x19Rq\x1ah\x11h\x12J\x07\xf0\xd5\x04N\x87q\x1bRq\x1c(K\x07K'
        b'\x00\x88X\x03\x00\x00\x00rbxq\x1dtq\x1eb\x87q\x1fbh\x17X\x03\x00\x00\x00XORq \x85q!Rq"c'
        b'kestrelane.instrumentation.ast\n__pyx_unpickle_AvalancheExpr\nq#ckestrelane.instrumenta'
        b"tion.ast\nAvalancheExpr\nq$J-~\x8f\x08N\x87q%Rq&h\x10K\x08\x86q'b\x87q(bX\x00\x00\x00"
        b'\x00q)h\x11h\x12J\x07\xf0\xd5\x04N\x87q*Rq+(K\x07K\x00\x88h\x15tq,btq-bh\x06h\x07J!\n'
        b'\x11\x03N\x87q.Rq/(]q0(h\x11h\x12J\x07\xf0\xd5\x04N\x87q1Rq2(K\x1fK\x00\x88h\x15tq3bh'
        b'\x11h\x12J\x07\xf0\xd5\x04N\x87q4Rq5(K?K \x88h\x1dtq6beNh)ckestrelane.instrumentation.a'
        b'st\n__pyx_unpickle_MemoryOperand\nq7ckestrelane.instrumentation.ast\nMemoryOperand\nq8J'
        b'O\xf1c\x07N\x87q9Rq:h\x0bh\x0cJ\x07\xe2h\x01N\x87q;Rq<h\x11h\x12J\x07\xf0\xd5\x04N\x87q'
        b'=Rq>(K?K\x00\x89X\x03\x00\x00\x00rspq?tq@bh\x1ackestrelane.instrumentation.ast\n__pyx_u'
        b'npickle_Constant\nqAckestrelane.instrumentation.ast\nConstant\nqBJl\x00\x93\x00N\x87qCR'
        b'qDK@K\x08\x86qEb\x87qFb\x88K\x08\x87qGbtqHbh\x06h\x07J!\n\x11\x03N\x87qIRqJ(]qKckestrel'
        b'ane.instrumentation.ast\n__pyx_unpickle_UnaryExpr\nqLckestrelane.instrumentation.ast\nU'
        b'naryExpr\nqMJ8\xf1u\x03N\x87qNRqOh\x11h\x12J\x07\xf0\xd5\x04N\x87qPRqQ(K\x07K\x00\x88X'
        b'\x03\x00\x00\x00rcxqRtqSbh\x17X\x03\x00\x00\x00NOTqT\x85qURqV\x86qWbh)h\x11h\x12J\x07'
        b'\xf0\xd5\x04N\x87qXRqY(K\x0fK\x08\x88hRtqZbtq[bh\x06h\x07J!\n\x11\x03N\x87q\\Rq](]q^h'
        b'\x0bh\x0cJ\x07\xe2h\x01N\x87q_Rq`ckestrelane.instrumentation.ast\n__pyx_unpickle_Instru'
        b'ctionCellExpr\nqackestrelane.instrumentation.ast\nInstructionCellExpr\nqbJ\x11\xd5E\x0e'
        b'N\x87qcRqd(N}qe(h\x15h\x11h\x12J\x07\xf0\xd5\x04N\x87qfRqg(K?K\x00\x89h\x15tqhbh\x1dh'
        b'\x11h\x12J\x07\xf0\xd5\x04N\x87qiRqj(K?K\x00\x89h\x1dtqkbuX\x06\x00\x00\x004801d8qlK'
        b'\x0fK\x00h\x15tqmbh\x17X\x03\x00\x00\x00ANDqn\x85qoRqphAhBJl\x00\x93\x00N\x87qqRqrK@M'
        b'\xf0\x0f\x86qsb\x87qtbh)h\x11h\x12J\x07\xf0\xd5\x04N\x87quRqv(K\x0fK\x00\x88X\x03\x00'
        b'\x00\x00rsiqwtqxbtqybh\x06h\x07J!\n\x11\x03N\x87qzRq{(]q|h\x0bh\x0cJ\x07\xe2h\x01N\x87q'
        b'}Rq~h\x11h\x12J\x07\xf0\xd5\x04N\x87q\x7fRq\x80(K\x07K\x00\x88X\x03\x00\x00\x00rdxq\x81'
        b'tq\x82bh\x17X\x04\x00\x00\x00LEFTq\x83\x85q\x84Rq\x85hAhBJl\x00\x93\x00N\x87q\x86Rq\x87'
        b'K\x08K\x02\x86q\x88b\x87q\x89bh)h\x11h\x12J\x07\xf0\xd5\x04N\x87q\x8aRq\x8b(K\x0bK\x04'
        b'\x88h\x81tq\x8cbtq\x8dbehl]q\x8e(h\x15h\x1dhRh\x81hwX\x03\x00\x00\x00memq\x8fetq\x90b.'
    ),
    ('LogicCircuit', 'md5', 5): (
        b'\x80\x05\x95!\x05\x00\x00\x00\x00\x00\x00\x8c\x1ekestrelane.instrumentation.ast\x94\x8c'
        b'\x1b__pyx_unpickle_LogicCircuit\x94\x93\x94h\x00\x8c\x0cLogicCircuit\x94\x93\x94JZ\x02'
        b'\xc2\x04N\x87\x94R\x94(\x8c\x06x86_64\x94]\x94(h\x00\x8c\x1e__pyx_unpickle_TaintAssignm'
        b'ent\x94\x93\x94h\x00\x8c\x0fTaintAssignment\x94\x93\x94J!\n\x11\x03N\x87\x94R\x94(]\x94'
        b'h\x00\x8c\x19__pyx_unpickle_BinaryExpr\x94\x93\x94h\x00\x8c\nBinaryExpr\x94\x93\x94J'
        b'\x07\xe2h\x01N\x87\x94R\x94h\x11h\x13J\x07\xe2h\x01N\x87\x94R\x94h\x00\x8c\x1b__pyx_unp'
        b'ickle_TaintOperand\x94\x93\x94h\x00\x8c\x0cTaintOperand\x94\x93\x94J\x07\xf0\xd5\x04N'
        b'\x87\x94R\x94(K\x07K\x00\x88\x8c\x03rax\x94t\x94bh\x00\x8c\x02Op\x94\x93\x94\x8c\x02OR'
        b'\x94\x85\x94R\x94h\x19h\x1bJ\x07\xf0\xd5\x04N\x87\x94R\x94(K\x07K\x00\x88\x8c\x03rbx'
        b'\x94t\x94b\x87\x94bh!\x8c\x03XOR\x94\x85\x94R\x94h\x00\x8c\x1c__pyx_unpickle_AvalancheE'
        b'xpr\x94\x93\x94h\x00\x8c\rAvalancheExpr\x94\x93\x94J-~\x8f\x08N\x87\x94R\x94h\x17K\x08'
        b'\x86\x94b\x87\x94b\x8c\x00\x94h\x19h\x1bJ\x07\xf0\xd5\x04N\x87\x94R\x94(K\x07K\x00\x88h'
        b'\x1et\x94bt\x94bh\nh\x0cJ!\n\x11\x03N\x87\x94R\x94(]\x94(h\x19h\x1bJ\x07\xf0\xd5\x04N'
        b'\x87\x94R\x94(K\x1fK\x00\x88h\x1et\x94bh\x19h\x1bJ\x07\xf0\xd5\x04N\x87\x94R\x94(K?K '
        b"\x88h't\x94beNh5h\x00\x8c\x1c__pyx_unpickle_MemoryOperand\x94\x93\x94h\x00\x8c\rMemoryO"
        b'perand\x94\x93\x94JO\xf1c\x07N\x87\x94R\x94h\x11h\x13J\x07\xe2h\x01N\x87\x94R\x94h\x19h'
        b'\x1bJ\x07\xf0\xd5\x04N\x87\x94R\x94(K?K\x00\x89\x8c\x03rsp\x94t\x94bh$h\x00\x8c\x17__py'
        b'x_unpickle_Constant\x94\x93\x94h\x00\x8c\x08Constant\x94\x93\x94Jl\x00\x93\x00N\x87\x94'
        b'R\x94K@K\x08\x86\x94b\x87\x94b\x88K\x08\x87\x94bt\x94bh\nh\x0cJ!\n\x11\x03N\x87\x94R'
        b'\x94(]\x94h\x00\x8c\x18__pyx_unpickle_UnaryExpr\x94\x93\x94h\x00\x8c\tUnaryExpr\x94\x93'
        b'\x94J8\xf1u\x03N\x87\x94R\x94h\x19h\x1bJ\x07\xf0\xd5\x04N\x87\x94R\x94(K\x07K\x00\x88'
        b'\x8c\x03rcx\x94t\x94bh!\x8c\x03NOT\x94\x85\x94R\x94\x86\x94bh5h\x19h\x1bJ\x07\xf0\xd5'
        b'\x04N\x87\x94R\x94(K\x0fK\x08\x88hdt\x94bt\x94bh\nh\x0cJ!\n\x11\x03N\x87\x94R\x94(]\x94'
        b'h\x11h\x13J\x07\xe2h\x01N\x87\x94R\x94h\x00\x8c"__pyx_unpickle_InstructionCellExpr\x94'
        b'\x93\x94h\x00\x8c\x13InstructionCellExpr\x94\x93\x94J\x11\xd5E\x0eN\x87\x94R\x94(N}\x94'
        b"(h\x1eh\x19h\x1bJ\x07\xf0\xd5\x04N\x87\x94R\x94(K?K\x00\x89h\x1et\x94bh'h\x19h\x1bJ\x07"
        b"\xf0\xd5\x04N\x87\x94R\x94(K?K\x00\x89h't\x94bu\x8c\x064801d8\x94K\x0fK\x00h\x1et\x94bh"
        b'!\x8c\x03AND\x94\x85\x94R\x94hPhRJl\x00\x93\x00N\x87\x94R\x94K@M\xf0\x0f\x86\x94b\x87'
        b'\x94bh5h\x19h\x1bJ\x07\xf0\xd5\x04N\x87\x94R\x94(K\x0fK\x00\x88\x8c\x03rsi\x94t\x94bt'
        b'\x94bh\nh\x0cJ!\n\x11\x03N\x87\x94R\x94(]\x94h\x11h\x13J\x07\xe2h\x01N\x87\x94R\x94h'
        b'\x19h\x1bJ\x07\xf0\xd5\x04N\x87\x94R\x94(K\x07K\x00\x88\x8c\x03rdx\x94t\x94bh!\x8c\x04L'
        b'EFT\x94\x85\x94R\x94hPhRJl\x00\x93\x00N\x87\x94R\x94K\x08K\x02\x86\x94b\x87\x94bh5h\x19'
        b"h\x1bJ\x07\xf0\xd5\x04N\x87\x94R\x94(K\x0bK\x04\x88h\x95t\x94bt\x94beh\x80]\x94(h\x1eh'"
        b'hdh\x95h\x8b\x8c\x03mem\x94et\x94b.'
    ),
    ('LogicCircuit empty', 'sha256', 5): (
        b'\x80\x05\x95e\x00\x00\x00\x00\x00\x00\x00\x8c\x1ekestrelane.instrumentation.ast\x94\x8c'
        b'\x1b__pyx_unpickle_LogicCircuit\x94\x93\x94h\x00\x8c\x0cLogicCircuit\x94\x93\x94J\x1a'
        b'\xed\x0f\t(NNNNt\x94\x87\x94R\x94.'
    ),
    ('EvalContext', 'sha256', 2): (
        b'\x80\x02ckestrelane.instrumentation.ast\n__pyx_unpickle_EvalContext\nq\x00ckestrelane.i'
        b'nstrumentation.ast\nEvalContext\nq\x01J\x94\x93\xc2\x02N\x87q\x02Rq\x03}q\x04(X\x03\x00'
        b'\x00\x00raxq\x05M\xf0\xf0X\x03\x00\x00\x00rbxq\x06K\x01X\x0e\x00\x00\x00MEM_0x601000_8q'
        b'\x07\x8a\x0b\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x01u}q\x08(h\x05\x8a\t4\x12\x00'
        b'\x00\x00\x00\x00\x00@h\x06J\x00\x10`\x00uX\t\x00\x00\x00simulatorq\t\x87q\nb.'
    ),
    ('EvalContext', 'sha256', 5): (
        b'\x80\x05\x95\xb7\x00\x00\x00\x00\x00\x00\x00\x8c\x1ekestrelane.instrumentation.ast\x94'
        b'\x8c\x1a__pyx_unpickle_EvalContext\x94\x93\x94h\x00\x8c\x0bEvalContext\x94\x93\x94J\x94'
        b'\x93\xc2\x02N\x87\x94R\x94}\x94(\x8c\x03rax\x94M\xf0\xf0\x8c\x03rbx\x94K\x01\x8c\x0eMEM'
        b'_0x601000_8\x94\x8a\x0b\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x01u}\x94(h\x08\x8a\t4'
        b'\x12\x00\x00\x00\x00\x00\x00@h\tJ\x00\x10`\x00u\x8c\tsimulator\x94\x87\x94b.'
    ),
    ('EvalContext empty', 'sha1', 5): (
        b'\x80\x05\x95a\x00\x00\x00\x00\x00\x00\x00\x8c\x1ekestrelane.instrumentation.ast\x94\x8c'
        b'\x1a__pyx_unpickle_EvalContext\x94\x93\x94h\x00\x8c\x0bEvalContext\x94\x93\x94Jmo\xb8'
        b'\x00NNN\x87\x94\x87\x94R\x94.'
    ),
}

PINNED_TEXT = {
    "Constant wide": "0x10000000000000000000000001",
    "TaintOperand named": "T_rbx[15:8]",
    "TaintOperand unnamed": "V_None[-2147483648:2147483647]",
    "MemoryOperand": "T_MEM[V_rbx[63:0], size=8]",
    "MemoryOperand no address": "V_MEM[None, size=-8]",
    "UnaryExpr": "NOT(T_rax[7:0])",
    "BinaryExpr": "(T_rdx[7:0] LEFT 0x2)",
    "AvalancheExpr": "AVALANCHE(T_rax[5:4])",
    "AvalancheExpr empty": "AVALANCHE(None)",
    "InstructionCellExpr":
        "SimulateCell(instr=0x4801d8, out=rax[15:0], rax=V_rax[63:0], rbx=V_rbx[63:0])",
    "TaintAssignment text": "T_rdx[7:0] = rdx ^ rdx",
    "LogicCircuit": "\n".join([
        "T_rax[7:0] = ((T_rax[7:0] OR T_rbx[7:0]) XOR AVALANCHE((T_rax[7:0] OR T_rbx[7:0])))",
        "T_MEM[(V_rsp[63:0] OR 0x8), size=8] = T_rax[31:0] | T_rbx[63:32]",
        "T_rcx[15:8] = NOT(T_rcx[7:0])",
        "T_rsi[15:0] = (SimulateCell(instr=0x4801d8, out=rax[15:0], rax=V_rax[63:0], "
        "rbx=V_rbx[63:0]) AND 0xff0)",
        "T_rdx[11:4] = (T_rdx[7:0] LEFT 0x2)",
    ]),
}

PINNED_VALUE = {
    "Constant wide": 2**100 + 1,
    "Constant None": None,
    "TaintOperand named": 0xFF,
    "MemoryOperand": 0xBEEF,
    "UnaryExpr": -0xF1,
    "BinaryExpr": 0x294,
    "AvalancheExpr": 0xFFFF,
    "InstructionCellExpr": 0x2111,
    "LogicCircuit": [
        ("rax", 0x1234_5678_9ABC_DE0F), ("rbx", 0xFF00), ("rcx", 0xF00F), ("rdx", 0x945),
        ("MEM_0x601000_8", 0xBEEF), ("rdi", 2**100 + 5), ("MEM_0x7fff0008_8", 0x9ABC_DEF0),
        ("rsi", 0x110),
    ],
}


def test_pinned_streams_cover_the_format():
    assert {make_pickle_fixtures.build(ast)[name].__class__ for name, _, _ in PINNED} \
        == set(CLASSES)
    assert {digest for _, digest, _ in PINNED} == {"sha256", "sha1", "md5"}
    # The three-element recipe ends in a BUILD (the state given to __setstate__); some streams
    # hold only two-element recipes.
    builds = {any(op.name == "BUILD" for op, _, _ in pickletools.genops(data))
              for data in PINNED.values()}
    assert builds == {True, False}


@pytest.mark.no_leak_check  # runs a fresh interpreter
def test_pinned_streams_are_what_the_generator_writes():
    # The generator runs alone, as it is run to write them: it must not need the built module.
    result = run_python(TESTS / "make_pickle_fixtures.py")
    assert result.returncode == 0, result.stderr
    written = {}
    exec(result.stdout, written)
    assert list(written["PINNED"].items()) == list(PINNED.items())


@pytest.mark.parametrize("name, digest, protocol", PINNED)
def test_pinned_stream_loads(name, digest, protocol):
    loaded = pickle.loads(PINNED[name, digest, protocol])
    assert shape(loaded) == shape(make_pickle_fixtures.build(ast)[name])
    if name in PINNED_TEXT:
        assert str(loaded) == PINNED_TEXT[name]
    if name in PINNED_VALUE:
        value = loaded.evaluate(CONTEXT)
        if isinstance(value, dict):
            value = list(value.items())
        assert value == PINNED_VALUE[name]
    if name == "LogicCircuit":
        first = loaded.assignments[0].expression
        assert first.lhs is first.rhs.expr  # the shared sub-tree is one object again
