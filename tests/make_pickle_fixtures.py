"""Writes the pinned pickle byte strings that tests/test_pickle.py loads with the real module.

The bytes are made without the extension: this script registers a stand-in module under the
extension's dotted name, holding plain classes named like the real ones and plain functions named
`__pyx_unpickle_<Class>`, and each stand-in reduces to the persisted recipe written out here from
the format alone: the state tuple in sorted field order, the checksum of the sorted field names,
and the two-element form when every object field is None. Loading the output with the real
module therefore checks that the module reads the persisted format, not merely its own output.

Run it in a fresh interpreter and paste what it prints into tests/test_pickle.py:

    .venv/bin/python tests/make_pickle_fixtures.py

`build(ns)` makes the fixture objects from the classes of `ns`: the stand-in module here, the real
module in the tests, which compare every loaded fixture with the object built there.
"""

from __future__ import annotations

import enum
import hashlib
import pickle
import sys
import types
from typing import Any

MODULE = "kestrelane.instrumentation.ast"
# Every fixture is written with protocol 5; these are written with protocol 2 as well, whose
# opcodes differ (no frames, no short names, the memo written by index).
ALSO_PROTOCOL_2 = {"Expr", "TaintOperand named", "TaintOperand unnamed", "LogicCircuit",
                   "EvalContext"}

# Constructor parameters of each class, in order, with their kind and default (if any). Object
# fields decide the recipe form; integer and boolean fields never do.
OBJ, INT, BOOL = "object", "int", "bool"
NO_DEFAULT = object()
LAYOUTS: dict[str, list[tuple[str, str, Any]]] = {
    "EvalContext": [("input_taint", OBJ, NO_DEFAULT), ("input_values", OBJ, NO_DEFAULT),
                    ("simulator", OBJ, None)],
    "Expr": [],
    "AvalancheExpr": [("expr", OBJ, NO_DEFAULT), ("size_bits", INT, NO_DEFAULT)],
    "TaintOperand": [("name", OBJ, NO_DEFAULT), ("bit_start", INT, NO_DEFAULT),
                     ("bit_end", INT, NO_DEFAULT), ("is_taint", BOOL, True)],
    "MemoryOperand": [("address_expr", OBJ, NO_DEFAULT), ("size", INT, NO_DEFAULT),
                      ("is_taint", BOOL, True)],
    "Constant": [("value", OBJ, NO_DEFAULT), ("size", INT, NO_DEFAULT)],
    "UnaryExpr": [("op", OBJ, NO_DEFAULT), ("expr", OBJ, NO_DEFAULT)],
    "BinaryExpr": [("op", OBJ, NO_DEFAULT), ("lhs", OBJ, NO_DEFAULT), ("rhs", OBJ, NO_DEFAULT)],
    "TaintAssignment": [("target", OBJ, NO_DEFAULT), ("dependencies", OBJ, NO_DEFAULT),
                        ("expression", OBJ, None), ("expression_str", OBJ, "")],
    "LogicCircuit": [("assignments", OBJ, NO_DEFAULT), ("architecture", OBJ, NO_DEFAULT),
                     ("instruction", OBJ, NO_DEFAULT), ("state_format", OBJ, NO_DEFAULT)],
    "InstructionCellExpr": [("architecture", OBJ, NO_DEFAULT), ("instruction", OBJ, NO_DEFAULT),
                            ("out_reg", OBJ, NO_DEFAULT), ("out_bit_start", INT, NO_DEFAULT),
                            ("out_bit_end", INT, NO_DEFAULT), ("inputs", OBJ, NO_DEFAULT)],
}

# The digest whose checksum the stand-ins write; the module writes SHA-256 and accepts all three.
digest = "sha256"


def checksum(names: list[str], algorithm: str) -> int:
    return int(hashlib.new(algorithm, " ".join(names).encode()).hexdigest()[:7], 16)


class StandIn:
    """A plain object with the fields of one of the module's classes and the persisted recipe."""

    layout: list[tuple[str, str, Any]] = []

    def __init__(self, *args: Any) -> None:
        required = sum(default is NO_DEFAULT for _, _, default in self.layout)
        if not required <= len(args) <= len(self.layout):
            raise TypeError(f"{type(self).__name__}: {len(args)} arguments")
        for i, (name, kind, default) in enumerate(self.layout):
            value = args[i] if i < len(args) else default
            setattr(self, name, bool(value) if kind == BOOL else value)

    def __reduce__(self) -> tuple[Any, ...]:
        names = sorted(name for name, _, _ in self.layout)
        state = tuple(getattr(self, name) for name in names)
        function = getattr(sys.modules[MODULE], "__pyx_unpickle_" + type(self).__name__)
        key = checksum(names, digest)
        if any(getattr(self, name) is not None for name, kind, _ in self.layout if kind == OBJ):
            return function, (type(self), key, None), state
        return function, (type(self), key, state)


def stand_in_module() -> types.ModuleType:
    module = types.ModuleType(MODULE)

    def place(obj: Any, name: str) -> None:
        obj.__module__, obj.__qualname__ = MODULE, name
        setattr(module, name, obj)

    for name, layout in LAYOUTS.items():
        place(type(name, (StandIn,), {"layout": layout}), name)

        def unpickle(type_: Any, checksum: Any, state: Any) -> Any:
            raise RuntimeError("stand-in: this module only writes pickles")

        unpickle.__name__ = "__pyx_unpickle_" + name
        place(unpickle, unpickle.__name__)
    op = enum.Enum("Op", [(m, m) for m in ("AND", "OR", "XOR", "NOT", "LEFT")], type=str)
    place(op, "Op")
    return module


def build(ns: Any) -> dict[str, Any]:
    """The fixture objects, made from the classes of `ns`, by name."""
    Op, T = ns.Op, ns.TaintOperand

    def V(name: str, start: int = 0, end: int = 63) -> Any:
        return T(name, start, end, False)

    # One sub-tree used twice, so a loaded circuit must keep it shared.
    shared = ns.BinaryExpr(Op.OR, T("rax", 0, 7), T("rbx", 0, 7))
    cell = ns.InstructionCellExpr(None, "4801d8", "rax", 0, 15, {"rax": V("rax"), "rbx": V("rbx")})
    assignments = [
        ns.TaintAssignment(T("rax", 0, 7), [],
                           ns.BinaryExpr(Op.XOR, shared, ns.AvalancheExpr(shared, 8))),
        ns.TaintAssignment(ns.MemoryOperand(ns.BinaryExpr(Op.OR, V("rsp"), ns.Constant(8, 64)), 8),
                           [T("rax", 0, 31), T("rbx", 32, 63)]),
        ns.TaintAssignment(T("rcx", 8, 15), [], ns.UnaryExpr(Op.NOT, T("rcx", 0, 7))),
        ns.TaintAssignment(T("rsi", 0, 15), [],
                           ns.BinaryExpr(Op.AND, cell, ns.Constant(0xFF0, 64))),
        ns.TaintAssignment(T("rdx", 4, 11), [], ns.BinaryExpr(Op.LEFT, T("rdx", 0, 7),
                                                              ns.Constant(2, 8))),
    ]
    return {
        "Expr": ns.Expr(),
        "Constant wide": ns.Constant(2**100 + 1, 128),
        "Constant None": ns.Constant(None, -2147483648),
        "TaintOperand named": T("rbx", 8, 15),
        # Both ends of the 32-bit range, the start above the end: its negative width fails an
        # evaluation at once, where a slice from -1 to 2**31 - 1 would first build a 2**31-bit
        # mask.
        "TaintOperand unnamed": T(None, 2147483647, -2147483648, False),
        "MemoryOperand": ns.MemoryOperand(V("rbx"), 8, True),
        "MemoryOperand no address": ns.MemoryOperand(None, -8, False),
        "UnaryExpr": ns.UnaryExpr(Op.NOT, T("rax", 0, 7)),
        "UnaryExpr empty": ns.UnaryExpr(None, None),
        "BinaryExpr": ns.BinaryExpr(Op.LEFT, T("rdx", 0, 7), ns.Constant(2, 8)),
        "BinaryExpr empty": ns.BinaryExpr(None, None, None),
        "AvalancheExpr": ns.AvalancheExpr(T("rax", 4, 5), 16),
        "AvalancheExpr empty": ns.AvalancheExpr(None, -1),
        "InstructionCellExpr": cell,
        "TaintAssignment text": ns.TaintAssignment(T("rdx", 0, 7), None, None, "rdx ^ rdx"),
        "TaintAssignment empty": ns.TaintAssignment(None, None, None, None),
        "LogicCircuit": ns.LogicCircuit(assignments, "x86_64", "4801d8",
                                        ["rax", "rbx", "rcx", "rdx", "rsi", "mem"]),
        "LogicCircuit empty": ns.LogicCircuit(None, None, None, None),
        "EvalContext": ns.EvalContext({"rax": 0xF0F0, "rbx": 1, f"MEM_{0x601000:#x}_8": 2**80},
                                      {"rax": 2**70 + 0x1234, "rbx": 0x601000}, "simulator"),
        "EvalContext empty": ns.EvalContext(None, None),
    }


# The digest written by each fixture: SHA-256 as the module does, and the other two accepted ones.
DIGESTS = {"MemoryOperand": "sha1", "BinaryExpr": "sha1", "EvalContext empty": "sha1",
           "LogicCircuit": "md5", "Expr": "md5"}


def lines(data: bytes, width: int = 90) -> list[str]:
    """`data` as bytes literals of at most `width` characters each."""
    out: list[str] = []
    start = 0
    while start < len(data):
        end = start + 1
        while end < len(data) and len(repr(data[start:end + 1])) <= width:
            end += 1
        out.append(repr(data[start:end]))
        start = end
    return out


def main() -> None:
    global digest
    module = stand_in_module()
    sys.modules[MODULE] = module
    objects = build(module)
    print("# Generated by tests/make_pickle_fixtures.py (stand-ins of the persisted recipe).")
    print("PINNED = {")
    for name, obj in objects.items():
        digest = DIGESTS.get(name, "sha256")
        for protocol in (2, 5) if name in ALSO_PROTOCOL_2 else (5,):
            print(f"    ({name!r}, {digest!r}, {protocol}): (")
            for line in lines(pickle.dumps(obj, protocol=protocol)):
                print(f"        {line}")
            print("    ),")
    print("}")
    # The point of the stand-ins: nothing here may have loaded the compiled module.
    assert not any(getattr(m, "__file__", "") and str(m.__file__).endswith(".so")
                   for m in sys.modules.values() if m.__name__.startswith("kestrelane"))


if __name__ == "__main__":
    main()
