"""Compiled logic circuits: one circuit evaluated many times, applied in place to a taint state,
or run over a trace of instructions.

`compile_circuit` takes a snapshot of a `LogicCircuit` (its assignments, their targets,
expressions and dependencies, and the module's own nodes below them) and turns it into a flat
program over machine words: sub-trees shared by identity are worked out once, also across
assignments; each register is looked up once per dictionary; `Op` members are resolved once;
runs of writes to one register are merged. Whatever the program does not do itself (Python
subclasses and overrides, cells, operators that are not `Op` members) becomes a call of that
object's ``evaluate(context)`` at run time, so every circuit compiles and evaluates exactly as
the circuit did when it was compiled. Later changes to the circuit, its nodes or `Op` are not
seen: compile again.
"""

from collections.abc import Iterable
from typing import Any, NoReturn, SupportsIndex, final

from kestrelane.instrumentation.ast import EvalContext, LogicCircuit

@final
class CompiledCircuit:
    """A logic circuit compiled by `compile_circuit`. Made only by that function; it does not
    pickle (pickle the `LogicCircuit` and compile it where it runs)."""

    @property
    def reads(self) -> frozenset[str]:
        """The register names and memory keys whose taint the right-hand sides read, as far as
        the snapshot tells (a memory operand with a `Constant` address has a known key)."""
    @property
    def value_reads(self) -> frozenset[str]:
        """The register names and memory keys whose values the right-hand sides read."""
    @property
    def writes(self) -> frozenset[str]:
        """The register names and memory keys the circuit writes, as far as the snapshot tells.
        A write of part of a register keeps its other bits, which it reads."""
    @property
    def dynamic(self) -> bool:
        """True when some key is known only at run time: a computed address, a call-out."""
    @property
    def instruction(self) -> str | None:
        """The circuit's instruction, as it was when compiled."""
    def evaluate(self, context: EvalContext) -> dict[str, int]:
        """What ``circuit.evaluate(context)`` returns for the circuit as compiled: the same dict
        (values and key order), or the same exception, with the same calls of Python code in the
        same order."""
    def apply(
        self,
        state: dict[str, int],
        values: dict[str, Any] | None = None,
        simulator: Any = None,
    ) -> None:
        """Applies the circuit to the taint state `state` in place: afterwards `state` equals,
        keys in the same order, what ``circuit.evaluate(EvalContext(state, values or {},
        simulator))`` would have returned. Every right-hand side reads the state as it was
        before; call-outs get such a context. On an error `state` is unchanged. The cost does
        not depend on the size of `state`. Python code the circuit calls that changes `state`
        makes apply raise RuntimeError, writing nothing."""
    def __reduce__(self) -> NoReturn:
        """Raises TypeError: a compiled circuit does not pickle."""
    def __reduce_ex__(self, protocol: SupportsIndex, /) -> NoReturn:
        """Raises TypeError: a compiled circuit does not pickle."""

def compile_circuit(circuit: LogicCircuit) -> CompiledCircuit:
    """A `CompiledCircuit`: a snapshot of `circuit` as it is now. TypeError for anything but a
    `LogicCircuit` (or subclass)."""

def run(
    steps: Iterable[tuple[CompiledCircuit, dict[str, Any] | None]],
    state: dict[str, int],
    simulator: Any = None,
) -> int:
    """Applies each ``(compiled_circuit, values)`` step in order to `state`, in place, and
    returns the number of steps applied. An error in step k raises that step's exception with a
    note naming k and the circuit's instruction; `state` then holds the result of steps 0 to
    k - 1. Ctrl-C ends a run between two steps, likewise. Wrap `steps` in tqdm for a progress
    bar."""
