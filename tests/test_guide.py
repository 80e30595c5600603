"""The examples of docs/guide.md and of the README: in each file, every fenced python block runs,
in order, as one script, and prints exactly the output block written right after it (or
nothing, when none follows). A change of a display text, a message or a result therefore shows
up here."""

import re
from pathlib import Path

import pytest

from support import run_python

# The documents run in fresh interpreters: nothing in-process to measure.
pytestmark = pytest.mark.no_leak_check

ROOT = Path(__file__).resolve().parent.parent
DOCUMENTS = ["docs/guide.md", "README.md"]
FENCE = re.compile(r"^```([\w-]*)\n(.*?)^```\n", re.MULTILINE | re.DOTALL)
# Printed between two examples, so that the script's output splits back into one part each.
SEPARATOR = "--- end of guide example ---"


def examples(text):
    """(line number, code, expected output) of each python block, in order."""
    found = []
    blocks = list(FENCE.finditer(text))
    for i, block in enumerate(blocks):
        if block.group(1) != "python":
            continue
        expected = ""
        following = blocks[i + 1] if i + 1 < len(blocks) else None
        if (following and following.group(1) == "output"
                and not text[block.end():following.start()].strip()):
            expected = following.group(2)
        line = text.count("\n", 0, block.start()) + 1
        found.append((line, block.group(2), expected))
    return found


EXAMPLES = {document: examples((ROOT / document).read_text()) for document in DOCUMENTS}
CASES = [(document, index) for document in DOCUMENTS for index in range(len(EXAMPLES[document]))]


def test_the_documents_have_examples_with_output():
    assert len(EXAMPLES["docs/guide.md"]) >= 10 and EXAMPLES["README.md"]
    for found in EXAMPLES.values():
        assert all(code.strip() for _, code, _ in found)
        assert any(expected for _, _, expected in found)


@pytest.fixture(scope="module")
def outputs(tmp_path_factory):
    """Runs the examples of each document; gives the output of each example and the errors."""
    runs = {}

    def run(document):
        if document not in runs:
            # A real script file run as __main__, as a reader would run the examples: worker
            # processes and pickles then find the functions the examples define.
            end = f"print({SEPARATOR!r}, flush=True)\n"
            parts = [f"{code}\n{end}" for _, code, _ in EXAMPLES[document]]
            script = tmp_path_factory.mktemp("examples") / "examples.py"
            script.write_text("\n".join(parts))
            result = run_python(script, cwd=script.parent)
            runs[document] = result.stdout.split(SEPARATOR + "\n"), result.stderr
        return runs[document]

    return run


@pytest.mark.parametrize(
    "document, index", CASES,
    ids=[f"{document}:{EXAMPLES[document][index][0]}" for document, index in CASES],
)
def test_example_prints_its_documented_output(outputs, document, index):
    printed, stderr = outputs(document)
    line, _, expected = EXAMPLES[document][index]
    assert index < len(printed) - 1, f"the example at {document}:{line} did not finish:\n{stderr}"
    assert printed[index] == expected
