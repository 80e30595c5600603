"""Concrete evaluation of instruction cells against a machine state.

A ``CellSimulator`` maps instruction bytes (hex text) to Python callables that
compute the instruction's output registers from concrete register and memory
values; ``evaluate_concrete`` then picks the bits of one output register.
"""

from __future__ import annotations

from collections.abc import Callable, Mapping
from dataclasses import dataclass, field
from string import hexdigits
from typing import Any, overload

__all__ = [
    "CellSimulator",
    "MachineState",
    "Semantics",
    "UnknownInstructionError",
    "x86_64_examples",
]

# semantics(regs, mem) -> {output register name: concrete value}
Semantics = Callable[[dict[str, int], dict[int, int]], Mapping[str, int]]

_MASK64 = (1 << 64) - 1


@dataclass(kw_only=True)
class MachineState:
    """Concrete register values (by name) and memory values (by address)."""

    regs: dict[str, int] = field(default_factory=dict)
    mem: dict[int, int] = field(default_factory=dict)


class UnknownInstructionError(LookupError):
    """No semantics are registered for an instruction."""


def _normalise(instruction: object) -> str:
    # "0x4801D8 " and "4801d8" name the same instruction.
    if not isinstance(instruction, str):
        raise TypeError(f"instruction must be hex text, got {type(instruction).__name__}")
    text = instruction.strip().lower()
    return text[2:] if text.startswith("0x") else text


def _bit_index(cell: Any, attr: str) -> int:
    value = getattr(cell, attr)
    if not isinstance(value, int) or isinstance(value, bool):
        raise TypeError(f"{attr} must be an int, got {type(value).__name__}")
    return value


class CellSimulator:
    """Registry of instruction semantics that evaluates cells concretely."""

    def __init__(self, semantics: Mapping[str, Semantics] | None = None) -> None:
        self._semantics: dict[str, Semantics] = {}
        for instruction, fn in (semantics or {}).items():
            self.register(instruction, fn)

    @overload
    def register(self, instruction: str, fn: None = None) -> Callable[[Semantics], Semantics]: ...
    @overload
    def register(self, instruction: str, fn: Semantics) -> Semantics: ...

    def register(
        self, instruction: str, fn: Semantics | None = None
    ) -> Semantics | Callable[[Semantics], Semantics]:
        """Register ``fn`` for ``instruction``, replacing any earlier one.

        Without ``fn`` this returns a decorator that registers the decorated
        function and gives it back unchanged.
        """
        key = _normalise(instruction)
        if not key or any(c not in hexdigits for c in key):
            raise ValueError(f"instruction must be non-empty hex text, got {instruction!r}")

        def add(fn: Semantics) -> Semantics:
            if not callable(fn):
                raise TypeError(f"semantics for 0x{key} must be callable, got {type(fn).__name__}")
            self._semantics[key] = fn
            return fn

        return add if fn is None else add(fn)

    def __contains__(self, instruction: object) -> bool:
        return isinstance(instruction, str) and _normalise(instruction) in self._semantics

    def evaluate_concrete(self, cell: Any, state: MachineState) -> int:
        """Value of bits ``out_bit_start..out_bit_end`` of ``cell.out_reg``
        after running ``cell.instruction`` on ``state``, shifted down to bit 0."""
        if cell.instruction is None:
            raise UnknownInstructionError("cell has no instruction to evaluate")
        key = _normalise(cell.instruction)
        fn = self._semantics.get(key)
        if fn is None:
            raise UnknownInstructionError(f"no semantics registered for instruction 0x{key}")

        # Copies, so that the semantics cannot alter the caller's state.
        outputs = fn(dict(state.regs), dict(state.mem))
        if not isinstance(outputs, Mapping):
            raise TypeError(
                f"semantics of instruction 0x{key} must return a mapping, "
                f"got {type(outputs).__name__}"
            )
        reg = cell.out_reg
        if reg not in outputs:
            raise KeyError(f"instruction 0x{key} does not write register {reg!r}")
        value = outputs[reg]
        if not isinstance(value, int):
            raise TypeError(
                f"semantics of instruction 0x{key} gave {type(value).__name__} "
                f"for register {reg!r}, expected int"
            )

        start = _bit_index(cell, "out_bit_start")
        end = _bit_index(cell, "out_bit_end")
        if start < 0 or end < start - 1:
            raise ValueError(f"invalid bit range [{start}, {end}] of register {reg!r}")
        width = end - start + 1
        return (int(value) >> start) & ((1 << width) - 1)


# Semantics of the example instructions. They are module-level functions, so a simulator that
# holds them pickles by reference and can be sent to worker processes with its contexts.


def _add_rax_rbx(regs: dict[str, int], mem: dict[int, int]) -> dict[str, int]:
    return {"rax": (regs["rax"] + regs["rbx"]) & _MASK64}


def _imul_rax_rbx(regs: dict[str, int], mem: dict[int, int]) -> dict[str, int]:
    return {"rax": (regs["rax"] * regs["rbx"]) & _MASK64}


def _shl_rax_cl(regs: dict[str, int], mem: dict[int, int]) -> dict[str, int]:
    return {"rax": (regs["rax"] << (regs["rcx"] & 63)) & _MASK64}


def _and_rax_rbx(regs: dict[str, int], mem: dict[int, int]) -> dict[str, int]:
    return {"rax": regs["rax"] & regs["rbx"]}


def _load_rax_from_rbx(regs: dict[str, int], mem: dict[int, int]) -> dict[str, int]:
    # An address the state does not hold reads as zero, as untouched memory does here.
    return {"rax": mem.get(regs["rbx"], 0) & _MASK64}


def x86_64_examples() -> CellSimulator:
    """A simulator that knows a few x86-64 instructions, writing rax only: add, imul, shl and
    and of registers, and a load of rax from the memory address in rbx."""
    return CellSimulator({
        "4801d8": _add_rax_rbx,  # add rax, rbx
        "480fafc3": _imul_rax_rbx,  # imul rax, rbx
        "48d3e0": _shl_rax_cl,  # shl rax, cl
        "4821d8": _and_rax_rbx,  # and rax, rbx
        "488b03": _load_rax_from_rbx,  # mov rax, [rbx]
    })
