"""The examples under examples/, run as a user runs them."""

import importlib.util
from pathlib import Path

import pytest

from support import run_python

# The examples run in fresh interpreters: nothing in-process to measure.
pytestmark = pytest.mark.no_leak_check

EXAMPLES = Path(__file__).resolve().parent.parent / "examples"


@pytest.mark.skipif(importlib.util.find_spec("distributed") is None,
                    reason="needs Dask's distributed, the optional extra: "
                           "pip install '.[distributed]'")
def test_dask_example_matches_in_process_evaluation():
    result = run_python(EXAMPLES / "dask_circuits.py", args=["--states", "64", "--chunks", "8"])
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert lines[0].startswith("8 circuits x 64 input taint states = 512 output states, in 8 "
                               "tasks on a LocalCluster of 2 worker processes")
    assert lines[1] == "all equal the in-process evaluation"
    assert len(lines) == 2 + 8
