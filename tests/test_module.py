"""The module as a whole: namespace, Op, class properties and import behaviour."""

import enum
import inspect
import pickle
import sys

import pytest

import kestrelane.instrumentation.ast as ast
import kestrelane.simulator
import kestrelane.types

from support import MODULE, check_raises, run_python

CLASSES = [
    "EvalContext", "Expr", "AvalancheExpr", "TaintOperand", "MemoryOperand", "Constant",
    "UnaryExpr", "BinaryExpr", "TaintAssignment", "LogicCircuit", "InstructionCellExpr",
]
EXPR_SUBCLASSES = {
    "AvalancheExpr", "TaintOperand", "MemoryOperand", "Constant", "UnaryExpr", "BinaryExpr",
    "InstructionCellExpr",
}
GC_CLASSES = set(CLASSES) - {"Expr", "TaintOperand"}


@pytest.mark.no_leak_check  # runs a fresh interpreter
def test_namespace_entries_in_order():
    # In a fresh interpreter: other tests rebind module attributes, which moves them to the end.
    result = run_python(f"""
        import {MODULE} as ast
        host = {{"__name__", "__doc__", "__package__", "__loader__", "__spec__", "__file__"}}
        print(*[k for k in vars(ast) if k not in host])
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == [
        "__builtins__", *CLASSES, "Enum", "CellSimulator", "MachineState", "Architecture",
        "Register", "_build_machine_state", "Op",
        *[f"__pyx_unpickle_{name}" for name in CLASSES], "__test__",
    ]


def test_namespace_entries():
    assert ast.__builtins__ is __import__("builtins")
    assert ast.__name__ == MODULE and ast.__package__ == "kestrelane.instrumentation"
    assert ast.__file__ == ast.__spec__.origin and not hasattr(ast, "__path__")
    assert ast.__doc__ is None
    assert ast.__test__ == {}
    assert ast.Enum is enum.Enum
    assert ast.CellSimulator is kestrelane.simulator.CellSimulator
    assert ast.MachineState is kestrelane.simulator.MachineState
    assert ast.Architecture is kestrelane.types.Architecture
    assert ast.Register is kestrelane.types.Register


def test_op_is_a_string_enumeration():
    Op = ast.Op
    assert Op.__bases__ == (str, enum.Enum)
    assert type(Op) is type(enum.Enum)
    assert Op.__module__ == MODULE and Op.__qualname__ == "Op" and Op.__name__ == "Op"
    assert list(Op) == [Op.AND, Op.OR, Op.XOR, Op.NOT, Op.LEFT]
    assert [m.value for m in Op] == ["AND", "OR", "XOR", "NOT", "LEFT"]
    assert Op("LEFT") is Op.LEFT and Op["XOR"] is Op.XOR
    assert Op.NOT == "NOT" and hash(Op.AND) == hash("AND")
    assert isinstance(Op.OR, str)
    assert format(Op.AND, "") == "Op.AND"


@pytest.mark.parametrize("name", CLASSES)
def test_class_properties(name):
    cls = getattr(ast, name)
    assert cls.__module__ == MODULE
    assert cls.__name__ == cls.__qualname__ == name
    assert repr(cls) == f"<class '{MODULE}.{name}'>"
    assert cls.__doc__ is None and vars(cls)["__doc__"] is None
    assert cls.__base__ is (ast.Expr if name in EXPR_SUBCLASSES else object)
    assert cls.__repr__ is object.__repr__
    assert cls.__eq__ is object.__eq__ and cls.__hash__ is object.__hash__
    assert bool(cls.__flags__ & (1 << 14)) == (name in GC_CLASSES)  # Py_TPFLAGS_HAVE_GC
    immutable = "cannot set '%s' attribute of immutable type '" + f"{MODULE}.{name}'"
    check_raises(TypeError, immutable % "evaluate", setattr, cls, "evaluate", lambda self, ctx: 0)
    check_raises(TypeError, immutable % "__init__", delattr, cls, "__init__")

    class Sub(cls):
        pass

    assert issubclass(Sub, cls)


def test_instances_compare_and_hash_by_identity():
    a, b = ast.Constant(1, 8), ast.Constant(1, 8)
    assert a != b and a == a
    assert len({a, b}) == 2


def test_hierarchy():
    assert issubclass(ast.InstructionCellExpr, ast.Expr)
    assert not issubclass(ast.LogicCircuit, ast.Expr)
    assert not issubclass(ast.TaintAssignment, ast.Expr)
    assert not issubclass(ast.EvalContext, ast.Expr)


def test_build_machine_state_function_object():
    fn = ast._build_machine_state
    assert fn.__name__ == fn.__qualname__ == "_build_machine_state"
    assert fn.__module__ == MODULE
    assert fn.__doc__ is None
    assert callable(fn)
    assert pickle.loads(pickle.dumps(fn)) is fn


@pytest.mark.parametrize("fn, signature", [
    (ast._build_machine_state, "(input_dict, context)"),
    (ast.Expr.evaluate, "(self, /, context)"),
    (ast.LogicCircuit.evaluate, "(self, /, context)"),
    (ast.Constant(1, 8).evaluate, "(context)"),
    (ast.TaintOperand.__reduce__, "(self, /)"),
    (ast.TaintOperand.__setstate__, "(self, /, __pyx_state)"),
    (ast.__pyx_unpickle_Constant, "(__pyx_type, __pyx_checksum, __pyx_state)"),
])
def test_function_signatures_for_introspection(fn, signature):
    assert str(inspect.signature(fn)) == signature


# inspect itself keeps memory for every text signature with a default that it parses (so for
# memoryview's as well, without this module): nothing of this module to measure there.
@pytest.mark.no_leak_check
def test_constructor_signatures_for_introspection():
    # help() and inspect read the constructor's parameters; no class gains a docstring.
    assert str(inspect.signature(ast.TaintOperand)) == "(name, bit_start, bit_end, is_taint=True)"
    assert str(inspect.signature(ast.TaintAssignment)) == (
        "(target, dependencies, expression=None, expression_str='')")
    assert str(inspect.signature(ast.Expr)) == "(*args, **kwargs)"
    assert ast.TaintOperand("r1", 0, 7).__doc__ is None

    class Sub(ast.EvalContext):
        pass

    assert str(inspect.signature(Sub)) == "(input_taint, input_values, simulator=None)"
    assert Sub.__doc__ is None


def test_method_names_and_identity_of_attributes():
    # Methods carry their class in the qualified name; nothing else about them changes.
    for cls, name in [(ast.Constant, "evaluate"), (ast.Constant, "__reduce__"),
                      (ast.EvalContext, "__setstate__"), (ast.TaintOperand, "__reduce__")]:
        fn = vars(cls)[name]
        assert (fn.__name__, fn.__qualname__) == (name, f"{cls.__name__}.{name}")
        assert fn.__module__ == MODULE and fn.__doc__ is None
    fn = ast.__pyx_unpickle_LogicCircuit
    assert fn.__name__ == fn.__qualname__ == "__pyx_unpickle_LogicCircuit"


def test_function_binds_like_a_python_function():
    class Holder:
        build = ast._build_machine_state

    # Looked up through an instance the function binds it as its first argument.
    check_raises(TypeError, "Argument 'input_dict' has incorrect type (expected dict, got Holder)",
                 Holder().build, None)
    assert Holder.build is ast._build_machine_state


@pytest.mark.no_leak_check  # runs a fresh interpreter
def test_repeated_import_gives_the_same_module():
    result = run_python(f"""
        import importlib, sys
        import {MODULE} as first
        op, test, classes = first.Op, first.__test__, [first.Expr, first.LogicCircuit]
        del sys.modules["{MODULE}"]
        second = importlib.import_module("{MODULE}")
        assert second is first
        assert second.Op is op and second.__test__ is test
        assert [second.Expr, second.LogicCircuit] == classes
        print("ok")
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout == "ok\n"


@pytest.mark.no_leak_check  # runs a fresh interpreter
def test_second_interpreter_is_refused():
    result = run_python(f"""
        import _interpreters
        import {MODULE}
        # A legacy sub-interpreter shares the GIL, so the import reaches the module's own check.
        interp = _interpreters.create("legacy")
        err = _interpreters.run_string(interp, "import {MODULE}")
        print(err.type.__name__)
        print(err.msg)
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [
        "ImportError",
        "Interpreter change detected - this module can only be loaded into one interpreter per "
        "process.",
    ]


@pytest.mark.no_leak_check  # runs a fresh interpreter
def test_missing_sibling_name_fails_import_and_retry_succeeds():
    result = run_python(f"""
        import sys, types
        import kestrelane.types as real
        broken = types.ModuleType("kestrelane.types")
        broken.Architecture = real.Architecture
        sys.modules["kestrelane.types"] = broken
        try:
            import {MODULE}
        except ImportError as e:
            print(type(e).__name__, e)
        print("{MODULE}" in sys.modules)
        broken.Register = real.Register
        import {MODULE} as m
        print(m.Register is real.Register, list(m.Op))
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [
        "ImportError cannot import name Register",
        "False",
        "True [<Op.AND: 'AND'>, <Op.OR: 'OR'>, <Op.XOR: 'XOR'>, <Op.NOT: 'NOT'>, <Op.LEFT: 'LEFT'>]",
    ]


@pytest.mark.no_leak_check  # runs a fresh interpreter
def test_missing_sibling_module_fails_import():
    result = run_python(f"""
        import sys
        sys.modules["kestrelane.simulator"] = None
        try:
            import {MODULE}
        except ImportError as e:
            print(type(e).__name__, e)
        del sys.modules["kestrelane.simulator"]
        import {MODULE} as m
        print(m.MachineState.__name__)
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [
        "ModuleNotFoundError import of kestrelane.simulator halted; None in sys.modules",
        "MachineState",
    ]


# Imports the module in a fresh interpreter whose Py_Version, the runtime version that the
# module's import compares with the version it was compiled for, reads as VERSION (an integer in
# the PY_VERSION_HEX layout): the constant is rewritten in place, its page made writable for the
# moment. Warnings are errors when FILTER is "error", else all recorded. Prints each warning, or
# the import's exception, then whether the module can be used.
VERSION_SCRIPT = f"""
    import ctypes, mmap, sys, warnings

    version, action = int(sys.argv[1], 16), sys.argv[2]
    cell = ctypes.c_ulong.in_dll(ctypes.pythonapi, "Py_Version")
    address = ctypes.addressof(cell)
    page = address & ~(mmap.PAGESIZE - 1)
    with open("/proc/self/maps") as maps:
        for line in maps:
            span, perms = line.split()[:2]
            low, high = (int(end, 16) for end in span.split("-"))
            if low <= address < high:
                break
    protection = sum(flag for letter, flag in zip(
        perms, (mmap.PROT_READ, mmap.PROT_WRITE, mmap.PROT_EXEC)) if letter != "-")
    mprotect = ctypes.CDLL(None, use_errno=True).mprotect
    mprotect.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int]
    assert mprotect(page, mmap.PAGESIZE, protection | mmap.PROT_WRITE) == 0, ctypes.get_errno()
    cell.value = version
    assert mprotect(page, mmap.PAGESIZE, protection) == 0, ctypes.get_errno()

    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter(action)
        try:
            import {MODULE} as ast
        except Exception as error:
            print("raised", type(error).__name__, error)
    for warning in caught:
        print("warned", warning.category.__name__, warning.message)
    if "{MODULE}" in sys.modules:
        print(ast.UnaryExpr(ast.Op.NOT, ast.Constant(0, 8)).evaluate(None))
    else:
        print("not imported")
"""
OWN = sys.version_info
MISMATCH = (f"compile time Python version {OWN.major}.{OWN.minor} of module '{MODULE}' does not "
            "match runtime version %d.%d")


@pytest.mark.no_leak_check  # runs a fresh interpreter
@pytest.mark.parametrize("major, minor, micro, action, expected", [
    # Only the major and minor versions count: another release of the same one imports silently.
    (OWN.major, OWN.minor, OWN.micro, "error", ["-1"]),
    (OWN.major, OWN.minor, OWN.micro + 7, "error", ["-1"]),
    # Another version warns once, and the module works; the warning as an error fails the import.
    (OWN.major, OWN.minor + 1, 0, "always", [
        "warned RuntimeWarning " + MISMATCH % (OWN.major, OWN.minor + 1), "-1"]),
    (OWN.major, OWN.minor - 1, 4, "always", [
        "warned RuntimeWarning " + MISMATCH % (OWN.major, OWN.minor - 1), "-1"]),
    (OWN.major + 1, OWN.minor, 0, "always", [
        "warned RuntimeWarning " + MISMATCH % (OWN.major + 1, OWN.minor), "-1"]),
    (OWN.major, OWN.minor + 1, 0, "error", [
        "raised RuntimeWarning " + MISMATCH % (OWN.major, OWN.minor + 1), "not imported"]),
], ids=["same", "other release", "newer", "older", "other major", "as an error"])
def test_import_checks_the_runtime_version(major, minor, micro, action, expected):
    version = major << 24 | minor << 16 | micro << 8 | 0xF0
    result = run_python(VERSION_SCRIPT, args=[f"{version:x}", action])
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == expected


@pytest.mark.no_leak_check  # runs a fresh interpreter
def test_deep_tree_deallocates_without_crashing():
    result = run_python(f"""
        import {MODULE} as ast
        node = ast.Constant(1, 8)
        for _ in range(200_000):
            node = ast.AvalancheExpr(node, 1)
        unary = None
        for _ in range(200_000):
            unary = ast.UnaryExpr(ast.Op.NOT, unary)
        del node, unary
        print("ok")
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout == "ok\n"


def test_reference_cycles_are_collected():
    import gc
    import weakref

    class Sim:
        pass

    sim = Sim()
    ctx = ast.EvalContext({}, {}, sim)
    sim.ctx = ctx
    circuit = ast.LogicCircuit([], None, "90", [])
    circuit.assignments.append(circuit)
    probe = weakref.ref(sim)
    del sim, ctx, circuit
    gc.collect()
    assert probe() is None
