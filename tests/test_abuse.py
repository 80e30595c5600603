"""The abuse cases of tests/abuse_cases.py, each group in a child interpreter of its own: a
fault that crashes the interpreter while a node is changed, replaced or dropped under its own
walk fails one test here, with the child's output naming the case it was running, and the run
goes on. The children run on the allocator's debug hooks, so that a read of a freed node finds
garbage rather than its old fields. Under `make leaks` each child runs its cases with the leak
check, so they stay checked for leaks like every in-process test; under `make sanitize` the
children inherit the sanitizers."""

import re

import pytest

import abuse_cases
from abuse_cases import GROUPS
from support import TESTS, child_output, run_pytest

CASES = (TESTS / "abuse_cases.py").relative_to(TESTS.parent).as_posix()


@pytest.mark.no_leak_check  # runs pytest in a fresh interpreter, with the leak check there
@pytest.mark.parametrize("group", GROUPS)
def test_abuse_cases(request, group):
    result = run_pytest(request.config, *[f"{CASES}::{test.__name__}" for test in GROUPS[group]])
    status = result.returncode
    assert status == 0, child_output(result)
    # Every case collected ran and passed: nothing skipped, nothing else.
    collected = re.search(r"^collecting \.\.\. collected (\d+) items?$", result.stdout, re.M)
    summary = re.search(r"^=+ (\d+) passed in [\d.]+s =+$", result.stdout, re.M)
    assert collected and summary and collected[1] == summary[1], child_output(result)


def test_every_case_is_in_one_group():
    grouped = [test.__name__ for tests in GROUPS.values() for test in tests]
    cases = [name for name in vars(abuse_cases) if name.startswith("test_")]
    assert sorted(grouped) == sorted(cases)
