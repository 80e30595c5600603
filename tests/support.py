"""Helpers shared by the test modules, each defined once: the exact-error check, Python stand-ins
for nodes and simulators, and the runner for code that must run in a fresh interpreter."""

import subprocess
import sys
import textwrap

import pytest

from kestrelane.instrumentation.ast import Constant, EvalContext, Expr

MODULE = "kestrelane.instrumentation.ast"
CONTEXT_TYPE = f"Argument 'context' has incorrect type (expected {MODULE}.EvalContext, got %s)"
ABSENT = object()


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
    """`func(*args, **kwargs)` raises exactly `error` with exactly `message`."""
    with pytest.raises(error) as info:
        func(*args, **kwargs)
    assert info.type is error
    assert str(info.value) == message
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


def run_python(code, *flags, timeout=300, **kwargs):
    """Runs `code` (dedented) in a fresh interpreter of the test's own Python with the interpreter
    `flags`, so that a crash shows as a failed exit status instead of taking the test run down.
    Returns the finished process, output captured as text."""
    return subprocess.run(
        [sys.executable, *flags, "-c", textwrap.dedent(code)],
        capture_output=True, text=True, timeout=timeout, **kwargs,
    )
