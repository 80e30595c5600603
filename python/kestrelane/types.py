"""Machine descriptions: registers and the architectures that own them."""

from __future__ import annotations

from dataclasses import dataclass

__all__ = ["Architecture", "Register", "X86_64"]


def _check_int(value: object, what: str) -> None:
    # bool is an int subclass, but True is not a width.
    if not isinstance(value, int) or isinstance(value, bool):
        raise TypeError(f"{what} must be an int, got {type(value).__name__}")
    if value <= 0:
        raise ValueError(f"{what} must be positive, got {value}")


@dataclass(frozen=True)
class Register:
    """A named register that is ``bits`` wide."""

    name: str
    bits: int

    def __post_init__(self) -> None:
        if not isinstance(self.name, str) or not self.name:
            raise ValueError("register name must be a non-empty str")
        _check_int(self.bits, f"width of register {self.name!r}")


@dataclass(frozen=True)
class Architecture:
    """A named architecture with its word size and its registers."""

    name: str
    word_bits: int
    registers: tuple[Register, ...]

    def __post_init__(self) -> None:
        if not isinstance(self.name, str) or not self.name:
            raise ValueError("architecture name must be a non-empty str")
        _check_int(self.word_bits, f"word size of architecture {self.name!r}")
        registers = tuple(self.registers)
        seen: set[str] = set()
        for reg in registers:
            if not isinstance(reg, Register):
                raise TypeError(
                    f"registers of {self.name!r} must be Register, got {type(reg).__name__}"
                )
            if reg.name in seen:
                raise ValueError(f"register {reg.name!r} appears twice in {self.name!r}")
            seen.add(reg.name)
        # Accept any iterable but store a tuple so the instance stays hashable.
        object.__setattr__(self, "registers", registers)

    def register(self, name: str) -> Register:
        """Return the register called ``name``; KeyError if there is none."""
        for reg in self.registers:
            if reg.name == name:
                return reg
        raise KeyError(f"architecture {self.name!r} has no register {name!r}")


X86_64 = Architecture(
    name="x86_64",
    word_bits=64,
    registers=tuple(
        Register(name, 64)
        for name in (
            "rax", "rbx", "rcx", "rdx", "rsi", "rdi", "rbp", "rsp",
            "r8", "r9", "r10", "r11", "r12", "r13", "r14", "r15",
            "rip", "rflags",
        )
    ),
)
