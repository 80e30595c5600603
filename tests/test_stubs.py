"""The type stubs shipped with the package: they are installed beside the extension, and their
constructor signatures are the ones the classes bind and report. (`make typecheck` checks the
rest of the stubs with mypy's stubtest, which does not compare constructor parameters: at run
time every `__init__` is a slot taking `*args, **kwargs`.)"""

import ast as pyast
import inspect
from pathlib import Path

import pytest

import kestrelane
import kestrelane.instrumentation.ast as native

from support import check_raises

STUB = Path(native.__file__).with_name("ast.pyi")


def constructors():
    """(class name, [(parameter, annotation text, default or NO_DEFAULT)]) from the stub."""
    found = []
    for node in pyast.parse(STUB.read_text()).body:
        if not isinstance(node, pyast.ClassDef):
            continue
        for item in node.body:
            if isinstance(item, pyast.FunctionDef) and item.name == "__init__" \
                    and item.args.vararg is None:
                args = item.args.args[1:]
                defaults = [NO_DEFAULT] * (len(args) - len(item.args.defaults)) + [
                    pyast.literal_eval(d) for d in item.args.defaults
                ]
                found.append((node.name, [
                    (a.arg, pyast.unparse(a.annotation), d) for a, d in zip(args, defaults)
                ]))
    return found


NO_DEFAULT = object()
CONSTRUCTORS = constructors()


def sample(annotation, position):
    """A value of the annotated type that differs from every other parameter's and from the
    parameter's default, so that a field holding the wrong argument shows."""
    kind = annotation.split("[")[0].split(" ")[0]
    if kind in ("int", "bool"):
        return {"int": 100 + position, "bool": False}[kind]
    if kind == "str":
        return f"text{position}"
    if kind == "list":
        return [position]
    if kind == "dict":
        return {f"key{position}": native.Constant(position, 8)}
    if kind in ("Expr", "TaintOperand"):
        return native.Constant(position, 8)
    return object()  # fields that store any object


def test_the_installed_package_ships_the_stubs():
    assert STUB.is_file()
    assert (Path(kestrelane.__file__).parent / "py.typed").is_file()
    stubbed = {name for name, _ in CONSTRUCTORS}
    assert stubbed == {
        "EvalContext", "AvalancheExpr", "TaintOperand", "MemoryOperand", "Constant",
        "UnaryExpr", "BinaryExpr", "TaintAssignment", "LogicCircuit", "InstructionCellExpr",
    }


@pytest.mark.parametrize("name, parameters", CONSTRUCTORS, ids=[n for n, _ in CONSTRUCTORS])
def test_stub_constructor_binds_like_the_class(name, parameters):
    cls = getattr(native, name)
    values = {p: sample(annotation, i) for i, (p, annotation, _) in enumerate(parameters)}

    # Every parameter by keyword, then all by position in the stub's order: same fields.
    by_keyword = cls(**values)
    by_position = cls(*values.values())
    for parameter, value in values.items():
        assert getattr(by_keyword, parameter) == value
        assert getattr(by_position, parameter) == value

    # Only the parameters without a default: the others take the stub's default.
    required = {p: values[p] for p, _, default in parameters if default is NO_DEFAULT}
    made = cls(**required)
    for parameter, _, default in parameters:
        if default is not NO_DEFAULT:
            assert getattr(made, parameter) == default

    # The signature the class reports for introspection is the stub's.
    reported = inspect.signature(cls).parameters
    assert [(p.name, p.default) for p in reported.values()] == [
        (p, inspect.Parameter.empty if d is NO_DEFAULT else d) for p, _, d in parameters]

    # One argument fewer than the required ones is refused; "at least" when some have defaults.
    count = len(required)
    bound = "exactly" if count == len(parameters) else "at least"
    check_raises(TypeError, f"__init__() takes {bound} {count} positional "
                            f"argument{'s' if count != 1 else ''} ({count - 1} given)",
                 cls, *list(required.values())[:-1])
