"""The examples under examples/, run as a user runs them."""

import importlib.util
import subprocess
import sys
from pathlib import Path

import pytest

# The examples run in fresh interpreters: nothing in-process to measure.
pytestmark = pytest.mark.no_leak_check

EXAMPLES = Path(__file__).resolve().parent.parent / "examples"


@pytest.mark.skipif(importlib.util.find_spec("distributed") is None,
                    reason="needs Dask's distributed, the optional extra: "
                           "pip install '.[distributed]'")
def test_dask_example_matches_in_process_evaluation():
    result = subprocess.run(
        [sys.executable, str(EXAMPLES / "dask_circuits.py"), "--states", "64", "--chunks", "8"],
        capture_output=True, text=True, timeout=300,
    )
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert lines[0].startswith("8 circuits x 64 input taint states = 512 output states, in 8 "
                               "tasks on a LocalCluster of 2 worker processes")
    assert lines[1] == "all equal the in-process evaluation"
    assert len(lines) == 2 + 8
