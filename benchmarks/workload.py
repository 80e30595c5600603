"""The benchmark workload: taint circuits and expression trees of a few x86-64 instructions.

`build(ns)` makes the whole workload from the classes of `ns`, which is either the native module
`kestrelane.instrumentation.ast` or the pure-Python `reference` module, so both are measured on
structurally identical objects.
"""

from kestrelane.simulator import x86_64_examples
from kestrelane.types import X86_64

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


def build(ns):
    """Return (circuits, trees, context): dicts from a case name to a `LogicCircuit` or to
    an expression tree, and the `EvalContext` they are all evaluated with."""
    Op = ns.Op

    def t(reg, start=0, end=63):
        return ns.TaintOperand(reg, start, end)

    def v(reg, start=0, end=63):
        return ns.TaintOperand(reg, start, end, False)

    def const(value):
        return ns.Constant(value, 64)

    def bor(*terms):
        # Left-leaning OR chain: ((a OR b) OR c) ...
        node = terms[0]
        for term in terms[1:]:
            node = ns.BinaryExpr(Op.OR, node, term)
        return node

    def band(lhs, rhs):
        return ns.BinaryExpr(Op.AND, lhs, rhs)

    def assign(target, expression=None, dependencies=()):
        return ns.TaintAssignment(target, list(dependencies), expression)

    def circuit(instruction, assignments, state_format):
        return ns.LogicCircuit(assignments, X86_64, instruction, state_format)

    # add rax, rbx: byte i of the sum depends on byte i of both operands and, through the
    # carry, on every lower bit of either one.
    add = []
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
        band(t("rdx"), ns.UnaryExpr(Op.NOT, v("rbx"))),
        band(t("rbx"), t("rdx")),
    )
    # shl rax, cl: the taint moves with the bits; a tainted count taints everything.
    shl_rule = bor(ns.BinaryExpr(Op.LEFT, t("rax"), v("rcx", 0, 5)),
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
        "rax": ns.BinaryExpr(Op.XOR, v("rax"), t("rax")),
        "rbx": ns.BinaryExpr(Op.XOR, v("rbx"), t("rbx")),
        f"MEM_{hex(RBX)}": ns.MemoryOperand(v("rbx"), 8, False),
    })
    cell_rule = bor(ns.BinaryExpr(Op.XOR, cell_plain, cell_flipped), t("rax"), t("rbx"))

    # A long chain: AND/OR/XOR with a fresh leaf, each followed by a NOT; 50 operator levels.
    leaves = [t("r9"), v("r9"), const(0x5555_5555_5555_5555)]
    ops = [Op.AND, Op.OR, Op.XOR]
    deep = t("r8")
    for level in range(50):
        if level % 2:
            deep = ns.UnaryExpr(Op.NOT, deep)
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
            Op.XOR,
            band(ns.UnaryExpr(Op.NOT, t("rax")), v("rbx")),
            band(ns.BinaryExpr(Op.LEFT, t("rcx", 0, 7), const(8)), const(MASK64)),
        ),
        "carry avalanche": ns.AvalancheExpr(bor(t("rax", 0, 31), t("rbx", 0, 31)), 8),
        "load [rbx]": load,
        "store address": store_address,
        "cell": cell_plain,
        "deep chain": deep,
    }

    context = ns.EvalContext(dict(INPUT_TAINT), dict(INPUT_VALUES), x86_64_examples())
    return circuits, trees, context
