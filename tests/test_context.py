"""The evaluation context and the building of a simulator machine state from named inputs."""

import builtins

import pytest

import kestrelane.instrumentation.ast as native
from kestrelane.instrumentation.ast import EvalContext, _build_machine_state
from kestrelane.simulator import CellSimulator, MachineState

from support import Boom, Context, Str, check_raises


class CompareRaises:
    """A key of `input_values` that hashes like `name` and fails when compared."""

    def __init__(self, name):
        self.name = name

    def __hash__(self):
        return hash(self.name)

    def __eq__(self, other):
        raise Boom("compared")


class GrowsOnCompare:
    """A key of `input_values` equal to `name` that adds an entry to `target` when compared."""

    def __init__(self, name, target):
        self.name = name
        self.target = target

    def __hash__(self):
        return hash(self.name)

    def __eq__(self, other):
        self.target[f"added{len(self.target)}"] = 0
        return other == self.name


RESULT = object()


@pytest.fixture
def calls(monkeypatch):
    """Replaces the module's MachineState with a recorder; the list of its calls."""
    recorded = []

    def record(*args, **kwargs):
        recorded.append((args, list(kwargs), kwargs))
        return RESULT

    monkeypatch.setattr(native, "MachineState", record)
    return recorded


def build(calls, input_dict, context=None):
    """Builds through the recorder; the regs and mem dictionaries it received."""
    assert _build_machine_state(input_dict, context) is RESULT
    assert len(calls) == 1
    args, keywords, kwargs = calls.pop()
    assert args == ()
    assert keywords == ["regs", "mem"]
    return kwargs["regs"], kwargs["mem"]


# --- EvalContext ---------------------------------------------------------------------------


def test_context_holds_the_given_objects():
    taint, values, sim = {"r1": 0xFF}, {"r1": 3}, CellSimulator()
    ctx = EvalContext(taint, values, sim)
    assert (ctx.input_taint, ctx.input_values, ctx.simulator) == (taint, values, sim)
    assert ctx.input_taint is taint and ctx.input_values is values and ctx.simulator is sim

    taint["r2"] = 1
    values.clear()
    assert ctx.input_taint == {"r1": 0xFF, "r2": 1} and ctx.input_values == {}


def test_context_defaults_and_keywords():
    ctx = EvalContext(None, None)
    assert (ctx.input_taint, ctx.input_values, ctx.simulator) == (None, None, None)
    values = {}
    ctx = EvalContext(simulator="sim", input_values=values, input_taint=None)
    assert (ctx.input_taint, ctx.input_values, ctx.simulator) == (None, values, "sim")


def test_context_attributes():
    old = {"r1": 1}
    ctx = EvalContext({}, old, "sim")
    check_raises(TypeError, "Expected dict, got list", setattr, ctx, "input_values", [("r1", 1)])
    assert ctx.input_values is old
    del ctx.input_values
    assert ctx.input_values is None
    del ctx.simulator
    assert ctx.simulator is None


# --- splitting the inputs ------------------------------------------------------------------


def test_registers_and_memory_are_split(calls):
    regs, mem = build(calls, {"RAX": 5, "MEM_0x1000": 7, "RBX": 6})
    assert list(regs.items()) == [("RAX", 5), ("RBX", 6)]
    assert mem == {4096: 7}


def test_real_machine_state_is_returned():
    state = _build_machine_state({"rax": 1, "MEM_0x10": 2}, EvalContext({}, {}))
    assert type(state) is MachineState
    assert (state.regs, state.mem) == ({"rax": 1}, {16: 2})


def test_empty_inputs_give_new_empty_dictionaries(calls):
    inputs = {}
    regs, mem = build(calls, inputs)
    assert regs == {} and mem == {}
    assert regs is not inputs and mem is not inputs and regs is not mem
    again, _ = build(calls, inputs)
    assert again is not regs


@pytest.mark.parametrize(
    "inputs, values, regs, mem",
    [
        ({"MEM_0x1000_8": 1}, {}, {}, [(65544, 1)]),
        ({"MEM_0x10": 1, "MEM_0x20": 2, "MEM_0x0010": 3}, {}, {}, [(16, 3), (32, 2)]),
        ({"MEM_0xDEADbeef": 1}, {}, {}, [(0xDEADBEEF, 1)]),
        ({"MEM_0x" + "f" * 40: 1}, {}, {}, [(16**40 - 1, 1)]),
        ({"MEM_0x_10": 1, "MEM_0x10 ": 2}, {}, {}, [(16, 2)]),
        # other texts after the prefix name a register holding the address
        ({"MEM_RSP": 1}, {"RSP": 8192}, {}, [(8192, 1)]),
        ({"MEM_RSP": 1}, {"RBP": 8192}, {}, [(0, 1)]),
        ({"MEM_0X10": 1}, {"0X10": 99}, {}, [(99, 1)]),
        ({"MEM_0X10": 1}, {}, {}, [(0, 1)]),
        ({"MEM_": 1}, {"": 7}, {}, [(7, 1)]),
        ({"MEM_ 0x10": 1}, {" 0x10": 5}, {}, [(5, 1)]),
        ({"MEM_-0x10": 1}, {"-0x10": -16}, {}, [(-16, 1)]),
        # equal addresses from either form share one entry, at its first position
        ({"MEM_0x10": "a", "MEM_0x20": "b", "MEM_RSP": "c"}, {"RSP": 16}, {},
         [(16, "c"), (32, "b")]),
        # the prefix is case-sensitive and must start the name
        ({"mem_0x10": 1, " MEM_0x10": 2, "MEM": 3}, {}, {"mem_0x10": 1, " MEM_0x10": 2, "MEM": 3},
         []),
    ],
    ids=["underscore", "same-address", "mixed-case-digits", "wide", "hex-spacing",
         "register", "missing-register", "capital-X", "capital-X-missing", "empty-name",
         "space-before-0x", "minus", "register-same-address", "not-memory"],
)
def test_memory_addresses(calls, inputs, values, regs, mem):
    got_regs, got_mem = build(calls, inputs, EvalContext(None, values))
    assert got_regs == regs
    assert list(got_mem.items()) == mem


def test_hex_addresses_need_no_context(calls):
    assert build(calls, {"MEM_0x10": 1, "r1": 2}, None) == ({"r1": 2}, {16: 1})


def test_values_and_looked_up_addresses_pass_through_untouched(calls):
    reg_value, mem_value, address = object(), [1, 2], (1.5, "x")
    ctx = Context(None, {"PTR": address}, None)
    regs, mem = build(calls, {"r1": reg_value, "MEM_PTR": mem_value, "MEM_0x1": True}, ctx)
    assert regs["r1"] is reg_value
    assert list(mem) == [address, 1]
    assert next(iter(mem)) is address
    assert mem[address] is mem_value and mem[1] is True


def test_equal_address_keeps_the_first_key(calls):
    regs, mem = build(calls, {"MEM_0x1": "a", "MEM_FLAG": "b"}, EvalContext(None, {"FLAG": True}))
    assert list(mem.items()) == [(1, "b")]
    assert type(next(iter(mem))) is int


# --- errors --------------------------------------------------------------------------------

NONE_ATTRIBUTE = "'NoneType' object has no attribute '{}'"


@pytest.mark.parametrize(
    "inputs, context, error, message",
    [
        (None, None, AttributeError, NONE_ATTRIBUTE.format("items")),
        ({"r1": 1, 5: 2}, None, TypeError, "Expected str, got int"),
        ({"r1": 1, Str("r2"): 2}, None, TypeError, "Expected str, got Str"),
        ({Str("MEM_0x10"): 2}, None, TypeError, "Expected str, got Str"),
        ({"r1": 1, None: 2}, None, AttributeError, NONE_ATTRIBUTE.format("startswith")),
        ({"MEM_0x10": 1, "MEM_RSP": 2}, None, AttributeError,
         NONE_ATTRIBUTE.format("input_values")),
        ({"MEM_RSP": 1}, EvalContext({}, None), AttributeError, NONE_ATTRIBUTE.format("get")),
        ({"MEM_0x": 1}, None, ValueError, "invalid literal for int() with base 16: '0x'"),
        ({"MEM_0x 10": 1}, None, ValueError, "invalid literal for int() with base 16: '0x 10'"),
        ({"MEM_0x1__0": 1}, None, ValueError,
         "invalid literal for int() with base 16: '0x1__0'"),
        ({"MEM_0xg": 1}, None, ValueError, "invalid literal for int() with base 16: '0xg'"),
        ({"MEM_RSP": 1}, EvalContext(None, {"RSP": [8192]}), TypeError,
         "unhashable type: 'list'"),
        ({"MEM_RSP": 1}, EvalContext(None, {CompareRaises("RSP"): 8192}), Boom, "compared"),
    ],
    ids=["no-inputs", "int-key", "str-subclass-key", "str-subclass-memory-key", "None-key",
         "no-context", "no-values", "bare-0x", "space-in-hex", "double-underscore",
         "bad-digit", "unhashable-address", "lookup-fails"],
)
def test_errors_propagate_and_nothing_is_built(calls, inputs, context, error, message):
    check_raises(error, message, _build_machine_state, inputs, context)
    assert calls == []


@pytest.mark.parametrize(
    "inputs", [{"MEM_RSP": 1, "r1": 2}, {"r1": 2, "MEM_RSP": 1}], ids=["first", "last"])
def test_inputs_growing_during_the_walk(calls, inputs):
    inputs = dict(inputs)  # the walk adds entries: leave the parameter as it was
    ctx = EvalContext(None, {GrowsOnCompare("RSP", inputs): 8192})
    check_raises(RuntimeError, "dictionary changed size during iteration",
                 _build_machine_state, inputs, ctx)
    assert calls == []


def test_machine_state_errors_propagate(monkeypatch):
    def refuse(**kwargs):
        raise Boom(sorted(kwargs))

    monkeypatch.setattr(native, "MachineState", refuse)
    check_raises(Boom, ["mem", "regs"], _build_machine_state, {"r1": 1}, None)


# --- looking up MachineState ---------------------------------------------------------------


def test_rebinding_machine_state_takes_effect_at_the_next_call(monkeypatch):
    seen = []
    monkeypatch.setattr(native, "MachineState", lambda **kw: seen.append("first") or 1)
    assert _build_machine_state({}, None) == 1
    monkeypatch.setattr(native, "MachineState", lambda **kw: seen.append("second") or 2)
    assert _build_machine_state({}, None) == 2
    assert seen == ["first", "second"]


def test_machine_state_missing_from_the_module(monkeypatch):
    monkeypatch.delattr(native, "MachineState")
    check_raises(NameError, "name 'MachineState' is not defined", _build_machine_state, {}, None)

    monkeypatch.setattr(builtins, "MachineState", lambda **kw: ("builtin", kw), raising=False)
    assert _build_machine_state({"r1": 1}, None) == ("builtin", {"regs": {"r1": 1}, "mem": {}})
