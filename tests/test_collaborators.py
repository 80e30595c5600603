"""The machine descriptions and the concrete cell simulator, used without the extension."""

import dataclasses
from types import SimpleNamespace

import pytest

from kestrelane.simulator import (
    CellSimulator,
    MachineState,
    UnknownInstructionError,
    x86_64_examples,
)
from kestrelane.types import X86_64, Architecture, Register

from support import check_raises

M64 = (1 << 64) - 1


def cell(instruction="4801d8", out_reg="rax", start=0, end=63):
    return SimpleNamespace(
        architecture=X86_64,
        instruction=instruction,
        out_reg=out_reg,
        out_bit_start=start,
        out_bit_end=end,
        inputs={},
    )


def state(**regs):
    return MachineState(regs=regs, mem={})


# --- types ---------------------------------------------------------------------------------


def test_x86_64_registers():
    names = [r.name for r in X86_64.registers]
    gprs = ["rax", "rbx", "rcx", "rdx", "rsi", "rdi", "rbp", "rsp"] + [f"r{i}" for i in range(8, 16)]
    assert names == gprs + ["rip", "rflags"]
    assert all(r.bits == 64 for r in X86_64.registers)
    assert X86_64.word_bits == 64
    assert X86_64.register("r13") == Register("r13", 64)


def test_unknown_register_lookup():
    check_raises(KeyError, "architecture 'x86_64' has no register 'eax'", X86_64.register, "eax")


@pytest.mark.parametrize(
    "make, error, message",
    [
        (lambda: Register("", 8), ValueError, "register name must be a non-empty str"),
        (lambda: Register("al", 0), ValueError, "width of register 'al' must be positive, got 0"),
        (lambda: Register("al", True), TypeError, "width of register 'al' must be an int, got bool"),
        (lambda: Architecture("toy", 8, (Register("a", 8), Register("a", 8))), ValueError,
         "register 'a' appears twice in 'toy'"),
        (lambda: Architecture("toy", -1, ()), ValueError,
         "word size of architecture 'toy' must be positive, got -1"),
    ],
)
def test_invalid_descriptions(make, error, message):
    check_raises(error, message, make)


def test_descriptions_are_frozen_and_hashable():
    arch = Architecture("toy", 8, [Register("a", 8)])
    assert arch.registers == (Register("a", 8),)
    assert hash(arch) == hash(Architecture("toy", 8, (Register("a", 8),)))
    check_raises(dataclasses.FrozenInstanceError, "cannot assign to field 'word_bits'",
                 setattr, arch, "word_bits", 16)


# --- MachineState --------------------------------------------------------------------------


def test_machine_state_keeps_the_given_dicts():
    regs, mem = {"rax": 1}, {0x1000: 7}
    s = MachineState(regs=regs, mem=mem)
    assert s.regs is regs and s.mem is mem
    assert s == MachineState(regs={"rax": 1}, mem={0x1000: 7})
    assert s != MachineState(regs={"rax": 2}, mem={0x1000: 7})
    assert repr(s) == "MachineState(regs={'rax': 1}, mem={4096: 7})"
    check_raises(TypeError, "MachineState.__init__() takes 1 positional argument but 3 were given",
                 MachineState, regs, mem)


# --- registration --------------------------------------------------------------------------


@pytest.mark.parametrize("registered", ["4801d8", "0x4801D8", " 0X4801d8\n"])
@pytest.mark.parametrize("looked_up", ["4801d8", "0x4801d8", "  4801D8 "])
def test_instruction_text_is_normalised(registered, looked_up):
    sim = CellSimulator({registered: lambda regs, mem: {"rax": 5}})
    assert looked_up in sim
    assert sim.evaluate_concrete(cell(looked_up), state()) == 5


def test_register_as_decorator_and_replacing():
    sim = CellSimulator()

    @sim.register("90")
    def nop(regs, mem):
        return {"rax": regs["rax"]}

    assert nop.__name__ == "nop"  # the decorator hands the function back
    assert sim.evaluate_concrete(cell("90"), state(rax=9)) == 9
    sim.register("0x90", lambda regs, mem: {"rax": 1})
    assert sim.evaluate_concrete(cell("90"), state(rax=9)) == 1


@pytest.mark.parametrize(
    "instruction, fn, error, message",
    [
        ("0x", len, ValueError, "instruction must be non-empty hex text, got '0x'"),
        ("nop", len, ValueError, "instruction must be non-empty hex text, got 'nop'"),
        (b"90", len, TypeError, "instruction must be hex text, got bytes"),
        ("90", 3, TypeError, "semantics for 0x90 must be callable, got int"),
    ],
)
def test_bad_registration(instruction, fn, error, message):
    check_raises(error, message, CellSimulator().register, instruction, fn)


# --- evaluate_concrete ---------------------------------------------------------------------

WIDE = (0b1011 << 70) | (1 << 64) | 0xDEADBEEF


@pytest.mark.parametrize(
    "start, end, expected",
    [
        (0, 63, 0xDEADBEEF),
        (0, 7, 0xEF),
        (8, 15, 0xBE),
        (4, 4, 0),  # single bits of 0xEF = 0b1110_1111
        (5, 5, 1),
        (64, 64, 1),  # bits above 64 are kept, not truncated
        (70, 73, 0b1011),
        (70, 200, 0b1011),
        (10, 9, 0),  # empty range
    ],
)
def test_selected_bits_are_shifted_down(start, end, expected):
    sim = CellSimulator({"90": lambda regs, mem: {"rax": WIDE}})
    result = sim.evaluate_concrete(cell("90", start=start, end=end), state())
    assert result == expected and type(result) is int


def test_negative_value_is_read_as_twos_complement():
    sim = CellSimulator({"90": lambda regs, mem: {"rax": -2}})
    assert sim.evaluate_concrete(cell("90", start=0, end=7), state()) == 0xFE


def test_semantics_get_copies_of_the_state():
    seen = []

    def clobber(regs, mem):
        seen.append((regs, mem))
        regs["rax"] = 0
        mem[0] = 0
        return {"rax": 3}

    s = MachineState(regs={"rax": 1}, mem={8: 2})
    assert CellSimulator({"90": clobber}).evaluate_concrete(cell("90"), s) == 3
    assert s == MachineState(regs={"rax": 1}, mem={8: 2})
    assert seen[0][0] is not s.regs and seen[0][1] is not s.mem


@pytest.mark.parametrize(
    "instruction, message",
    [
        ("0F0B", "no semantics registered for instruction 0x0f0b"),
        (None, "cell has no instruction to evaluate"),
    ],
)
def test_unknown_instruction(instruction, message):
    simulator = x86_64_examples()
    error = check_raises(UnknownInstructionError, message,
                         simulator.evaluate_concrete, cell(instruction), state(rax=1, rbx=2))
    assert isinstance(error, LookupError)


@pytest.mark.parametrize(
    "outputs, kwargs, error, message",
    [
        ({"rax": 1}, {"out_reg": "rbx"}, KeyError,
         "instruction 0x90 does not write register 'rbx'"),
        ({"rax": 1.0}, {}, TypeError,
         "semantics of instruction 0x90 gave float for register 'rax', expected int"),
        (7, {}, TypeError, "semantics of instruction 0x90 must return a mapping, got int"),
        ({"rax": 1}, {"start": -1}, ValueError, "invalid bit range [-1, 63] of register 'rax'"),
        ({"rax": 1}, {"start": 8, "end": 6}, ValueError,
         "invalid bit range [8, 6] of register 'rax'"),
        ({"rax": 1}, {"end": 7.0}, TypeError, "out_bit_end must be an int, got float"),
    ],
)
def test_evaluation_errors(outputs, kwargs, error, message):
    sim = CellSimulator({"90": lambda regs, mem: outputs})
    check_raises(error, message, sim.evaluate_concrete, cell("90", **kwargs), state())


# --- the x86-64 examples -------------------------------------------------------------------

BIG = 0xFEDC_BA98_7654_3210


@pytest.mark.parametrize(
    "instruction, regs, expected",
    [
        ("4801d8", {"rax": M64, "rbx": 2}, 1),
        ("480fafc3", {"rax": BIG, "rbx": 3}, (BIG * 3) & M64),
        ("48d3e0", {"rax": 0b11, "rcx": 63}, 1 << 63),
        ("48d3e0", {"rax": 5, "rcx": 64 + 2}, 20),  # count is taken mod 64
        ("4821d8", {"rax": BIG, "rbx": 0xFF00}, 0x3200),
    ],
)
def test_x86_64_examples(instruction, regs, expected):
    sim, s = x86_64_examples(), MachineState(regs=regs, mem={})
    assert sim.evaluate_concrete(cell(instruction), s) == expected
    assert sim.evaluate_concrete(cell(instruction, start=8, end=15), s) == (expected >> 8) & 0xFF


@pytest.mark.parametrize(
    "mem, expected",
    [({0x1000: BIG, 0x1008: 7}, BIG), ({0x1000: -1}, M64), ({}, 0)],
)
def test_x86_64_load_reads_memory_at_rbx(mem, expected):
    s = MachineState(regs={"rbx": 0x1000}, mem=mem)
    assert x86_64_examples().evaluate_concrete(cell("488b03"), s) == expected
