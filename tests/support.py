"""Helpers shared by the test modules, each defined once: the exact-error check (with its
companions for an exception that must pass through unchanged and for the host's own error as a
reference), Python stand-ins for nodes and simulators, and the runners for code, and for pytest
itself, that must run in a fresh interpreter."""

import os
import signal
import subprocess
import sys
import textwrap
import threading
from pathlib import Path

import pytest

from kestrelane.instrumentation.ast import (
    AvalancheExpr,
    BinaryExpr,
    Constant,
    EvalContext,
    Expr,
    MemoryOperand,
    UnaryExpr,
)

MODULE = "kestrelane.instrumentation.ast"
CONTEXT_TYPE = f"Argument 'context' has incorrect type (expected {MODULE}.EvalContext, got %s)"
ABSENT = object()
TESTS = Path(__file__).resolve().parent


class Boom(Exception):
    pass


class Context(EvalContext):
    pass


class Str(str):
    pass


class Int(int):
    pass


class IndexOnly:
    def __index__(self):
        return 3


def check_raises(error, message, func, *args, **kwargs):
    """`func(*args, **kwargs)` raises exactly `error` (not a subclass) carrying `message` as its
    one argument, and shows it as its text (a KeyError shows it quoted, as the host does)."""
    with pytest.raises(error) as info:
        func(*args, **kwargs)
    assert info.type is error
    assert info.value.args == (message,)
    assert str(info.value) == (repr(message) if issubclass(error, KeyError) else str(message))
    return info.value


def check_propagates(error, func, *args, **kwargs):
    """`func(*args, **kwargs)` lets through the very exception object `error`, unchanged."""
    with pytest.raises(type(error)) as info:
        func(*args, **kwargs)
    assert info.value is error


def host_error(error, func, *args, **kwargs):
    """The exception that `func(*args, **kwargs)` raises, exactly of type `error`: the host's own,
    as the reference for a module that promises to raise what the host does."""
    with pytest.raises(error) as info:
        func(*args, **kwargs)
    assert info.type is error
    return info.value


def no_attribute(name, owner="NoneType"):
    return f"'{owner}' object has no attribute '{name}'"


def const(value):
    return Constant(value, 64)


class Recorder(Expr):
    """A Python node: logs its label and context, then returns or raises `result`."""

    def __init__(self, label, result, log):
        self.label, self.result, self.log = label, result, log

    def evaluate(self, context):
        self.log.append((self.label, context))
        if isinstance(self.result, BaseException):
            raise self.result
        return self.result


def labels(log):
    """The labels of a shared log, in order: a Recorder's entry is (label, context); stand-ins
    that log a plain string, such as an attribute name, give it as it is."""
    return [entry if isinstance(entry, str) else entry[0] for entry in log]


class Action(Expr):
    """A Python node that runs `action` when evaluated, then returns `result`."""

    def __init__(self, action, result=1):
        self.action, self.result = action, result

    def evaluate(self, context):
        self.action()
        return self.result


class RecordingSimulator:
    """A cell simulator that records each `evaluate_concrete(cell, state)` call as an argument
    tuple in `calls`, then returns `result`, or raises it when it is an exception."""

    def __init__(self, result=None):
        self.result = result
        self.calls = []

    def evaluate_concrete(self, *args):
        self.calls.append(args)
        if isinstance(self.result, BaseException):
            raise self.result
        return self.result


def run_on_stack(function, stack):
    """Runs `function` in this thread when `stack` is 0, else in a thread started with a stack of
    `stack` bytes (threading.stack_size), and waits for it."""
    if not stack:
        function()
        return
    threading.stack_size(stack)
    thread = threading.Thread(target=function)
    thread.start()
    thread.join()


def run_python(program, *flags, args=(), support=False, timeout=300, **kwargs):
    """Runs `program` in a fresh interpreter of the test's own Python with the interpreter
    `flags`, so that a crash shows as a failed exit status instead of taking the test run down.

    `program` is source text, dedented and run with -c, or the Path of a script file; `args`
    follow it as the program's arguments. With `support`, the program can import this module
    (the tests' directory leads its PYTHONPATH). Other keywords, such as `cwd`, go to
    subprocess.run. Returns the finished process, output captured as text."""
    if isinstance(program, Path):
        command = [sys.executable, *flags, str(program), *args]
    else:
        command = [sys.executable, *flags, "-c", textwrap.dedent(program), *args]
    if support:
        env = dict(kwargs.pop("env", os.environ))
        env["PYTHONPATH"] = os.pathsep.join(filter(None, [str(TESTS), env.get("PYTHONPATH")]))
        kwargs["env"] = env
    return subprocess.run(command, capture_output=True, text=True, timeout=timeout, **kwargs)


# pytest in a child interpreter: the arguments are pytest's own. pytest imports readline only to
# protect a terminal's line editing; the child has no terminal, and under `make sanitize` the
# interpreter would keep the extension's path for good and LeakSanitizer report it.
CHILD_PYTEST = """
    import sys
    sys.modules["readline"] = None
    import pytest
    sys.exit(pytest.main(sys.argv[1:]))
"""


def run_pytest(config, *args, timeout=900):
    """Runs pytest on `args` (test ids and options) in a fresh interpreter from the project's
    root, as the current run (whose pytest config is `config`) is set up: with the leak check of
    `make leaks` and its rounds when the current run has it, and with the same assertion mode
    (`make sanitize` runs plain asserts). The child's output is unbuffered and verbose, so that
    after a crash its last line names the test that was running. The tests' conftest and the
    Hypothesis plugin stay out: they cost most of the start-up, and the fuzzer alone needs them.
    Returns the finished process, as run_python does."""
    options = ["-p", "no:cacheprovider", "-p", "no:hypothesispytest", "--noconftest", "-v",
               f"--assert={config.getoption('assertmode')}"]
    if config.pluginmanager.has_plugin("leakcheck"):
        options += ["-p", "leakcheck", f"--leak-warmups={config.getoption('leak_warmups')}",
                    f"--leak-rounds={config.getoption('leak_rounds')}"]
    # The debug hooks of the interpreter's allocator fill freed memory with a pattern, so that a
    # read of a freed object finds garbage (and most likely crashes) instead of its old fields;
    # a run that chose its allocator (`make sanitize`: malloc, watched by ASan) keeps it.
    env = {"PYTHONMALLOC": "debug", **os.environ}
    return run_python(CHILD_PYTEST, "-u", args=[*options, *args], support=True,
                      cwd=TESTS.parent, timeout=timeout, env=env)


def child_output(result, tail=8000):
    """What a failed child run shows: how it ended (the signal that killed it, if any), then the
    last `tail` characters of its output and of its error output."""
    if result.returncode < 0:
        ended = f"killed by signal {-result.returncode} ({signal.Signals(-result.returncode).name})"
    else:
        ended = f"exited with status {result.returncode}"
    return (f"child interpreter {ended}\n"
            f"--- output ---\n{result.stdout[-tail:]}\n--- error output ---\n"
            f"{result.stderr[-tail:]}")


# Python subclasses of the interior node classes, plain and with an `evaluate` override that
# calls the module's own: each level of them goes through the interpreter.
class SubUnary(UnaryExpr):
    pass


class SubBinary(BinaryExpr):
    pass


class SubAvalanche(AvalancheExpr):
    pass


class SubMemory(MemoryOperand):
    pass


class OverUnary(UnaryExpr):
    def evaluate(self, context):
        return super().evaluate(context)


class OverBinary(BinaryExpr):
    def evaluate(self, context):
        return BinaryExpr.evaluate(self, context)


class OverAvalanche(AvalancheExpr):
    def evaluate(self, context):
        return super().evaluate(context)


class OverMemory(MemoryOperand):
    def evaluate(self, context):
        return super().evaluate(context)
