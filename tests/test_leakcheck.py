"""The leak check of `make leaks` (tests/leakcheck.py) reports what it is there to find: a test
that keeps allocating, one that keeps a reference to an object it works with, and one that fails
only when run again, while clean tests and unchecked ones pass."""

import re
import sys
import textwrap
from pathlib import Path

import pytest

from support import run_python

TESTS = Path(__file__).resolve().parent

CHECKED = '''
    import ctypes

    import pytest

    from kestrelane.instrumentation.ast import BinaryExpr, Constant, EvalContext, Op, TaintOperand

    KEPT = []
    RUNS = []
    TREE = BinaryExpr(Op.XOR, TaintOperand("r1", 0, 63), Constant(2**80, 64))


    def keep_a_reference(obj):
        ctypes.pythonapi.Py_IncRef(ctypes.py_object(obj))


    def test_clean():
        ctx = EvalContext({"r1": 2**90 + 3}, {})
        assert TREE.evaluate(ctx) == (2**90 + 3) % 2**64 ^ 2**80
        assert str(TREE) == "(T_r1[63:0] XOR 0x100000000000000000000)"


    def test_keeps_allocating():
        KEPT.append(object())


    @pytest.mark.parametrize("node", [Constant(2**80, 64)])
    def test_keeps_a_reference_to_its_parameter(node):
        keep_a_reference(node)


    @pytest.mark.parametrize("ctx", [EvalContext({"r1": 2**70}, {}, None)])
    def test_keeps_a_reference_to_a_field(ctx):
        keep_a_reference(ctx.input_taint)


    def test_keeps_a_reference_inside_the_module_tree():
        keep_a_reference(TREE.rhs.value)


    def test_fails_when_run_again():
        RUNS.append(1)
        assert len(RUNS) != 2


    @pytest.mark.no_leak_check
    def test_unchecked():
        KEPT.append(object())
'''


@pytest.mark.no_leak_check  # runs pytest in a fresh interpreter
@pytest.mark.skipif(sys.getallocatedblocks() == 0,
                    reason="the leak check needs the interpreter's own allocator (not "
                           "PYTHONMALLOC=malloc, as in make sanitize)")
def test_leak_check_reports_each_kind_of_leak(tmp_path):
    (tmp_path / "test_checked.py").write_text(textwrap.dedent(CHECKED))
    result = run_python(f"""
        import sys
        import pytest
        sys.path.insert(0, {str(TESTS)!r})
        sys.exit(pytest.main(["-p", "leakcheck", "-p", "no:cacheprovider", "-rA",
                              "-W", "ignore::pytest.PytestUnknownMarkWarning",
                              "test_checked.py"]))
    """, cwd=tmp_path)
    outcomes = {name: outcome for outcome, name in
                re.findall(r"^(PASSED|FAILED) test_checked.py::(\w+)", result.stdout, re.M)}
    assert outcomes == {
        "test_clean": "PASSED",
        "test_keeps_allocating": "FAILED",
        "test_keeps_a_reference_to_its_parameter": "FAILED",
        "test_keeps_a_reference_to_a_field": "FAILED",
        "test_keeps_a_reference_inside_the_module_tree": "FAILED",
        "test_fails_when_run_again": "FAILED",
        "test_unchecked": "PASSED",
    }, result.stdout + result.stderr
    failures = {name: text for name, text in
                re.findall(r"^_+ (\w+)(?:\[.*?\])? _+\n(.*?)(?=^_+ |^=+ )", result.stdout,
                           re.M | re.S)}
    assert failures["test_keeps_allocating"].startswith(
        "leak check: allocated memory blocks grew in every round: [")
    assert "reference count of Constant <" in failures["test_keeps_a_reference_to_its_parameter"]
    assert "reference count of dict {'r1': 1180591620717411303424} grew in every round" in \
        failures["test_keeps_a_reference_to_a_field"]
    assert "reference count of int 1208925819614629174706176 grew in every round" in \
        failures["test_keeps_a_reference_inside_the_module_tree"]
    assert failures["test_fails_when_run_again"].startswith(
        "failed when run again (leak check, call):")
    assert "assert 2 != 2" in failures["test_fails_when_run_again"]
    # Reference leaks of persistent objects allocate nothing.
    for name in ["test_keeps_a_reference_to_its_parameter", "test_keeps_a_reference_to_a_field"]:
        assert "memory blocks" not in failures[name]
    assert result.returncode == 1
