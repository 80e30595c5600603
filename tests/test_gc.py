"""The cyclic garbage collector and the module's objects: traversal visits exactly the object
fields a class keeps (every one but the str-typed ones), and a reference cycle through any of those
fields is reclaimed by gc.collect()."""

import gc
import weakref

import pytest

from kestrelane.instrumentation import ast
from kestrelane.instrumentation.ast import (
    Constant,
    EvalContext,
    Expr,
    LogicCircuit,
    TaintAssignment,
    TaintOperand,
)

# The fields the collector visits, by class, in declaration order; the kind of object each field
# accepts ("any", "dict", "list", "node"). The str-typed fields are left out.
TRAVERSED = {
    "EvalContext": [("input_taint", "dict"), ("input_values", "dict"), ("simulator", "any")],
    "AvalancheExpr": [("expr", "node")],
    "MemoryOperand": [("address_expr", "node")],
    "Constant": [("value", "any")],
    "UnaryExpr": [("op", "any"), ("expr", "node")],
    "BinaryExpr": [("op", "any"), ("lhs", "node"), ("rhs", "node")],
    "TaintAssignment": [("target", "any"), ("dependencies", "list"), ("expression", "node")],
    "LogicCircuit": [("assignments", "list"), ("architecture", "any"), ("state_format", "list")],
    "InstructionCellExpr": [("architecture", "any"), ("inputs", "dict")],
}
# The str-typed fields, which are not visited.
UNTRAVERSED = {
    "TaintAssignment": ["expression_str"],
    "LogicCircuit": ["instruction"],
    "InstructionCellExpr": ["instruction", "out_reg"],
}
FIELDS = [(name, field, kind) for name, fields in TRAVERSED.items() for field, kind in fields]


@pytest.fixture(autouse=True)
def collect_only_when_asked():
    """No automatic collection in these tests: a cycle is freed exactly at gc.collect()."""
    gc.collect()
    gc.disable()
    yield
    gc.enable()


class Marker:
    """A plain Python object that can be watched through a weak reference."""

    def __init__(self, back=None):
        self.back = back


class Node(Expr):
    """A Python node; `back` refers wherever a test points it (its parent, say)."""

    def __init__(self, back=None):
        self.back = back

    def evaluate(self, context):
        return 0


def fresh(kind, back=None):
    """A new object of the field's kind that refers to `back`, and the object a weak reference
    can watch for it."""
    if kind == "dict":
        marker = Marker(back)
        return {"self": back, "marker": marker}, marker
    if kind == "list":
        marker = Marker(back)
        return [back, marker], marker
    made = Node(back) if kind == "node" else Marker(back)
    return made, made


def bare(name):
    cls = getattr(ast, name)
    return cls.__new__(cls)


@pytest.mark.parametrize("name", TRAVERSED)
def test_traversal_visits_exactly_the_object_fields(name):
    obj = bare(name)
    assert gc.get_referents(obj) == [None] * len(TRAVERSED[name])
    values = []
    for field, kind in TRAVERSED[name]:
        value, _ = fresh(kind)
        setattr(obj, field, value)
        values.append(value)
    for field in UNTRAVERSED.get(name, []):
        setattr(obj, field, f"text of {field}")
    referents = gc.get_referents(obj)
    assert len(referents) == len(values)
    assert all(seen is value for seen, value in zip(referents, values))


def unreachable_cycle(name, field, kind):
    """Makes `obj.<field>` lead back to `obj` through an object the weak reference watches,
    drops every outside reference, and returns the weak reference."""
    obj = bare(name)
    value, marker = fresh(kind, obj)
    setattr(obj, field, value)
    return weakref.ref(marker)


@pytest.mark.parametrize("name, field, kind", FIELDS,
                         ids=[f"{name}.{field}" for name, field, _ in FIELDS])
def test_cycle_through_each_traversed_field_is_collected(name, field, kind):
    probe = unreachable_cycle(name, field, kind)
    assert probe() is not None  # a cycle: reference counting alone does not free it
    gc.collect()
    assert probe() is None


class Finalised(Constant):
    """A Constant subclass that reports its finalisation."""

    finalised = []

    def __del__(self):
        Finalised.finalised.append(self.label)


def constant_holding_its_circuit():
    node = Finalised(None, 8)
    node.label = "constant"
    circuit = LogicCircuit([TaintAssignment(TaintOperand("r1", 0, 7), [], node)], None, "90", [])
    node.value = circuit


def node_referring_to_its_parent():
    parent = Finalised(None, 8)
    parent.label = "parent"
    parent.value = ast.UnaryExpr(ast.Op.NOT, Node(parent))


def context_with_its_simulator():
    holder = Finalised(None, 8)
    holder.label = "simulator"
    holder.value = EvalContext({}, {}, holder)


def cell_inputs_holding_the_cell():
    holder = Finalised(None, 8)
    holder.label = "cell"
    cell = ast.InstructionCellExpr(holder, "90", "rax", 0, 7, {})
    cell.inputs["self"] = cell
    holder.value = cell


def assignment_in_its_own_dependencies():
    holder = Finalised(None, 8)
    holder.label = "assignment"
    assignment = TaintAssignment(holder, [], None)
    assignment.dependencies.append(assignment)


def whole_workload_in_one_cycle():
    holder = Finalised(None, 8)
    holder.label = "workload"
    ctx = EvalContext({"r1": 1}, {}, None)
    cell = ast.InstructionCellExpr(ctx, "90", "rax", 0, 7, {"a": holder})
    circuit = LogicCircuit([], ctx, "90", [cell])
    circuit.assignments.append(TaintAssignment(
        ast.MemoryOperand(ast.AvalancheExpr(cell, 8), 8),
        [ast.BinaryExpr(ast.Op.OR, holder, cell)], cell))
    ctx.simulator = circuit
    holder.value = ctx


@pytest.mark.parametrize("build, label", [
    (constant_holding_its_circuit, "constant"),
    (node_referring_to_its_parent, "parent"),
    (context_with_its_simulator, "simulator"),
    (cell_inputs_holding_the_cell, "cell"),
    (assignment_in_its_own_dependencies, "assignment"),
    (whole_workload_in_one_cycle, "workload"),
])
def test_cycles_are_collected_and_finalised(build, label):
    Finalised.finalised.clear()
    build()
    assert Finalised.finalised == []
    gc.collect()
    assert Finalised.finalised == [label]


@pytest.mark.parametrize("name, field, kind", FIELDS,
                         ids=[f"{name}.{field}" for name, field, _ in FIELDS])
def test_python_subclass_instance_in_a_cycle_through_a_module_field(name, field, kind):
    # The subclass's traversal goes on to the module class's fields.
    cls = type("Sub", (getattr(ast, name),), {})

    def build():
        obj = cls.__new__(cls)
        setattr(obj, field, fresh(kind, obj)[0])
        return weakref.ref(obj)

    probe = build()
    assert probe() is not None
    gc.collect()
    assert probe() is None


def test_collection_during_evaluation_spares_what_the_walk_holds():
    # parent and its right child form a cycle that the left child cuts off from everything but
    # the walk, then collects; the walk still reaches the right child, and the cycle is
    # reclaimed once the walk is over.
    holder = ast.UnaryExpr(ast.Op.NOT, None)

    class Collecting(Expr):
        def evaluate(self, context):
            holder.expr = None
            gc.collect()
            return 0x1

    class Looped(Node):
        def evaluate(self, context):
            return self.back.lhs.evaluate(context) << 4

    def build():
        parent = ast.BinaryExpr(ast.Op.OR, Collecting(), None)
        parent.rhs = Looped(parent)
        holder.expr = parent
        return weakref.ref(parent.rhs)

    probe = build()
    assert holder.evaluate(EvalContext({}, {})) == ~0x11
    assert probe() is not None  # the walk is over, but only the collector frees a cycle
    gc.collect()
    assert probe() is None
