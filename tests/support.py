"""Helpers shared by the test modules: small Python stand-ins and exact-error checks."""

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
