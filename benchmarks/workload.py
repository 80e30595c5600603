"""The benchmark workload: taint circuits and expression trees of a few x86-64 instructions.

`build(ns)` makes the whole workload from the classes of `ns`, which is either the native module
`kestrelane.instrumentation.ast` or the pure-Python `reference` module, so both are measured on
structurally identical objects. `Namespace` states what it uses of either module.
"""

from collections.abc import Iterable
from typing import Protocol

from kestrelane.simulator import CellSimulator, x86_64_examples
from kestrelane.types import X86_64, Architecture

MASK64 = (1 << 64) - 1
RSP = 0x7FFE_0000  # 16-byte aligned, so rsp | 8 is rsp + 8
RBX = 0x60_1000  # address loaded by mov rax, [rbx]

INPUT_TAINT = {
    "rax": 0x0000_0000_FF00_FF00,
    "rbx": 0x0000_FF00_0000_0001,
    "rcx": 0x0,
    "rdx": 0x0F0F_0F0F_0000_0000,
    "rsi": 0x0000_0000_F0F0_F0F0,
    "rsp": 0x0,
    "rflags": 0x0,
    "r8": 0xFFFF_0000_FFFF_0000,
    "r9": 0x00FF_00FF_00FF_00FF,
    f"MEM_{hex(RBX)}_8": 0xFFFF_0000,
    f"MEM_{hex(RSP + 8)}_8": 0xDEAD,
}

INPUT_VALUES = {
    "rax": 0x1122_3344_5566_7788,
    "rbx": RBX,
    "rcx": 0x4,
    "rdx": 0x0123_4567_89AB_CDEF,
    "rsi": 0xFEDC_BA98_7654_3210,
    "rsp": RSP,
    "r8": 0x0BAD_F00D_DEAD_BEEF,
    "r9": 0x1357_9BDF_2468_ACE0,
    f"MEM_{hex(RSP)}_8": 0x4242,
    f"MEM_{hex(RBX)}_8": 0xCAFE_BABE,
}


class Namespace[O, E, T, M, A, L, C](Protocol):
    """The classes `build` uses, as both modules offer them.

    The two modules' classes are unrelated, so the types are parameters: O the operators, E the
    expression nodes, T and M the register and memory operands (which are expression nodes too,
    and the only ones a taint assignment writes), A the taint assignments, L the circuits and C
    the evaluation context.
    """

    def Op(self, value: str, /) -> O: ...
    def TaintOperand(
        self, name: str, bit_start: int, bit_end: int, is_taint: bool = ..., /
    ) -> T: ...
    def MemoryOperand(self, address_expr: E | T | M, size: int, is_taint: bool = ..., /) -> M: ...
    def Constant(self, value: int, size: int, /) -> E: ...
    def UnaryExpr(self, op: O, expr: E | T | M, /) -> E: ...
    def BinaryExpr(self, op: O, lhs: E | T | M, rhs: E | T | M, /) -> E: ...
    def AvalancheExpr(self, expr: E | T | M, size_bits: int, /) -> E: ...
    def InstructionCellExpr(
        self,
        architecture: Architecture,
        instruction: str,
        out_reg: str,
        out_bit_start: int,
        out_bit_end: int,
        inputs: dict[str, E | T | M],
        /,
    ) -> E: ...
    def TaintAssignment(
        self, target: T | M, dependencies: list[E | T | M], expression: E | T | M | None = ..., /
    ) -> A: ...
    def LogicCircuit(
        self, assignments: list[A], architecture: Architecture, instruction: str,
        state_format: list[str], /
    ) -> L: ...
    def EvalContext(
        self, input_taint: dict[str, int], input_values: dict[str, int],
        simulator: CellSimulator, /
    ) -> C: ...


def build[O, E, T, M, A, L, C](
    ns: Namespace[O, E, T, M, A, L, C],
) -> tuple[dict[str, L], dict[str, E | T | M], C]:
    """Return (circuits, trees, context): dicts from a case name to a `LogicCircuit` or to
    an expression tree, and the `EvalContext` they are all evaluated with.

    mypy infers the type parameters from the module passed, but not when the call is unpacked
    straight into names (it then reports the module as incompatible): assign the result first.
    """
    # The operator members, looked up by value: Op("AND") is Op.AND in both modules.
    AND, OR, XOR, NOT, LEFT = (ns.Op(name) for name in ("AND", "OR", "XOR", "NOT", "LEFT"))

    def t(reg: str, start: int = 0, end: int = 63) -> T:
        return ns.TaintOperand(reg, start, end)

    def v(reg: str, start: int = 0, end: int = 63) -> T:
        return ns.TaintOperand(reg, start, end, False)

    def const(value: int) -> E:
        return ns.Constant(value, 64)

    def bor(*terms: E | T | M) -> E | T | M:
        # Left-leaning OR chain: ((a OR b) OR c) ...
        node = terms[0]
        for term in terms[1:]:
            node = ns.BinaryExpr(OR, node, term)
        return node

    def band(lhs: E | T | M, rhs: E | T | M) -> E:
        return ns.BinaryExpr(AND, lhs, rhs)

    def assign(target: T | M, expression: E | T | M | None = None,
               dependencies: Iterable[E | T | M] = ()) -> A:
        return ns.TaintAssignment(target, list(dependencies), expression)

    def circuit(instruction: str, assignments: list[A], state_format: list[str]) -> L:
        return ns.LogicCircuit(assignments, X86_64, instruction, state_format)

    # add rax, rbx: byte i of the sum depends on byte i of both operands and, through the
    # carry, on every lower bit of either one.
    add: list[A] = []
    for i in range(8):
        lo, hi = 8 * i, 8 * i + 7
        rule = bor(t("rax", lo, hi), t("rbx", lo, hi))
        if i:
            carry = ns.AvalancheExpr(bor(t("rax", 0, lo - 1), t("rbx", 0, lo - 1)), 8)
            rule = bor(rule, carry)
        add.append(assign(t("rax", lo, hi), rule))
    flags = ns.AvalancheExpr(bor(t("rax"), t("rbx")), 1)
    add += [assign(t("rflags", 0, 0), flags), assign(t("rflags", 6, 6), flags)]  # CF, ZF

    # and: a tainted bit survives unless the other operand's bit is a known 0.
    and_rule = bor(band(t("rax"), v("rbx")), band(t("rbx"), v("rax")), band(t("rax"), t("rbx")))
    # andn rax, rbx, rdx computes ~rbx & rdx: the known bits of rbx count inverted.
    andn_rule = bor(
        band(t("rbx"), v("rdx")),
        band(t("rdx"), ns.UnaryExpr(NOT, v("rbx"))),
        band(t("rbx"), t("rdx")),
    )
    # shl rax, cl: the taint moves with the bits; a tainted count taints everything.
    shl_rule = bor(ns.BinaryExpr(LEFT, t("rax"), v("rcx", 0, 5)),
                   ns.AvalancheExpr(t("rcx", 0, 5), 64))
    imul_rule = ns.AvalancheExpr(bor(t("rax"), t("rbx")), 64)
    store_address = bor(v("rsp"), const(8))  # rsp + 8
    load = ns.MemoryOperand(v("rbx"), 8)

    # add rax, rbx through the simulator: bits whose result changes when the tainted input
    # bits are flipped are tainted, on top of the direct operand taint.
    cell_plain = ns.InstructionCellExpr(X86_64, "4801d8", "rax", 0, 63, {
        "rax": v("rax"),
        "rbx": v("rbx"),
        "MEM_rsp": ns.MemoryOperand(v("rsp"), 8, False),
    })
    cell_flipped = ns.InstructionCellExpr(X86_64, "4801d8", "rax", 0, 63, {
        "rax": ns.BinaryExpr(XOR, v("rax"), t("rax")),
        "rbx": ns.BinaryExpr(XOR, v("rbx"), t("rbx")),
        f"MEM_{hex(RBX)}": ns.MemoryOperand(v("rbx"), 8, False),
    })
    cell_rule = bor(ns.BinaryExpr(XOR, cell_plain, cell_flipped), t("rax"), t("rbx"))

    # A long chain: AND/OR/XOR with a fresh leaf, each followed by a NOT; 50 operator levels.
    leaves: list[E | T | M] = [t("r9"), v("r9"), const(0x5555_5555_5555_5555)]
    ops = [AND, OR, XOR]
    deep: E | T | M = t("r8")
    for level in range(50):
        if level % 2:
            deep = ns.UnaryExpr(NOT, deep)
        else:
            deep = ns.BinaryExpr(ops[level // 2 % 3], deep, leaves[level // 2 % 3])

    circuits = {
        "add rax, rbx": circuit("add rax, rbx", add, ["rax", "rbx", "rflags"]),
        "and rax, rbx": circuit("and rax, rbx", [assign(t("rax"), and_rule)], ["rax", "rbx"]),
        "xor rax, rbx": circuit("xor rax, rbx",
                                [assign(t("rax"), dependencies=[t("rax"), t("rbx")])],
                                ["rax", "rbx"]),
        "not rax": circuit("not rax", [assign(t("rax"), dependencies=[t("rax")])], ["rax"]),
        "andn rax, rbx, rdx": circuit("andn rax, rbx, rdx", [assign(t("rax"), andn_rule)],
                                      ["rax", "rbx", "rdx"]),
        "shl rax, cl": circuit("shl rax, cl", [assign(t("rax"), shl_rule)], ["rax", "rcx"]),
        "imul rax, rbx": circuit("imul rax, rbx", [
            assign(t("rax"), imul_rule),
            assign(t("rflags", 0, 0), ns.AvalancheExpr(bor(t("rax"), t("rbx")), 1)),  # CF
            assign(t("rflags", 11, 11), ns.AvalancheExpr(bor(t("rax"), t("rbx")), 1)),  # OF
        ], ["rax", "rbx", "rflags"]),
        "mov [rsp+8], rax": circuit("mov [rsp+8], rax",
                                    [assign(ns.MemoryOperand(store_address, 8), t("rax"))],
                                    ["rax", "rsp", "mem"]),
        "mov rax, [rbx]": circuit("mov rax, [rbx]", [assign(t("rax"), load)],
                                  ["rax", "rbx", "mem"]),
        "add rax, rbx (cells)": circuit("add rax, rbx", [assign(t("rax"), cell_rule)],
                                        ["rax", "rbx", "rsp", "mem"]),
        "or rdx, rsi (per bit)": circuit("or rdx, rsi", [
            assign(t("rdx", i, i), bor(t("rdx", i, i), t("rsi", i, i))) for i in range(64)
        ], ["rdx", "rsi"]),
        "deep chain": circuit("deep chain", [assign(t("r8"), deep)], ["r8", "r9"]),
    }

    trees = {
        "and rule": and_rule,
        "andn rule": andn_rule,
        "shl rule": shl_rule,
        "mixed": ns.BinaryExpr(
            XOR,
            band(ns.UnaryExpr(NOT, t("rax")), v("rbx")),
            band(ns.BinaryExpr(LEFT, t("rcx", 0, 7), const(8)), const(MASK64)),
        ),
        "carry avalanche": ns.AvalancheExpr(bor(t("rax", 0, 31), t("rbx", 0, 31)), 8),
        "load [rbx]": load,
        "store address": store_address,
        "cell": cell_plain,
        "deep chain": deep,
    }

    context = ns.EvalContext(dict(INPUT_TAINT), dict(INPUT_VALUES), x86_64_examples())
    return circuits, trees, context


def build_wide[O, E, T, M, A, L, C](
    ns: Namespace[O, E, T, M, A, L, C], size: int,
) -> tuple[L, C]:
    """Return (circuit, context) for the scaling rows: a circuit of `size` assignments, each
    writing a register of its own from that register and the next one, over a context with
    `size` taint and `size` value entries. Evaluation should cost the same per assignment at
    every size.
    """
    OR = ns.Op("OR")
    names = [f"v{i}" for i in range(size)]
    assignments = [
        ns.TaintAssignment(
            ns.TaintOperand(name, 0, 63),
            [],
            ns.BinaryExpr(OR, ns.TaintOperand(name, 0, 63),
                          ns.TaintOperand(names[(i + 1) % size], 8, 15)),
        )
        for i, name in enumerate(names)
    ]
    circuit = ns.LogicCircuit(assignments, X86_64, "wide", names)
    taint = {name: (i * 0x9E37_79B9_7F4A_7C15) & MASK64 for i, name in enumerate(names)}
    values = {name: i for i, name in enumerate(names)}
    return circuit, ns.EvalContext(taint, values, x86_64_examples())
