"""Demonstration of kestrelane's native expression module.

Sets up the taint and concrete values of a few x86-64 registers and memory cells, builds the
expression trees a taint tracker would use for some instructions (register slices, a memory load,
bitwise operators, an avalanche rule) and instruction cells that run the instructions concretely
in the stand-in simulator, then evaluates each tree and shows its display text and value.
"""

import kestrelane.instrumentation.ast as ast
from kestrelane.simulator import x86_64_examples

Op = ast.Op
T = ast.TaintOperand


def V(name, start=0, end=63):
    """Value-mode slice: reads the register's concrete value instead of its taint."""
    return ast.TaintOperand(name, start, end, False)


def main() -> None:
    simulator = x86_64_examples()
    # Taint masks of the inputs (bit i set: bit i of the location is tainted), registers by name
    # and memory cells by "MEM_<address>_<size>"; and their concrete values.
    input_taint = {"rax": 0x0000_00FF, "rbx": 0xFF00_0000_0000_0000, "rcx": 0x0,
                   "MEM_0x601000_8": 0xFFFF}
    input_values = {"rax": 0x1234, "rbx": 0x601000, "rcx": 4, "rsp": 0x7FFF_F000}
    context = ast.EvalContext(input_taint, input_values, simulator)
    print("input taint: ", {k: hex(v) for k, v in input_taint.items()})
    print("input values:", {k: hex(v) for k, v in input_values.items()})

    trees = [
        ("low byte of rax", T("rax", 0, 7)),
        ("byte 7 of rbx", T("rbx", 56, 63)),
        ("and rax, rbx (per bit)", ast.BinaryExpr(Op.AND, T("rax", 0, 63), T("rbx", 0, 63))),
        ("or rax, rbx (per bit)", ast.BinaryExpr(Op.OR, T("rax", 0, 63), T("rbx", 0, 63))),
        ("not rax (no width: negative)", ast.UnaryExpr(Op.NOT, T("rax", 0, 63))),
        ("shl rax, 4: taint moves up",
         ast.BinaryExpr(Op.LEFT, T("rax", 0, 63), ast.Constant(4, 8))),
        ("add rax, rbx carry rule",
         ast.AvalancheExpr(ast.BinaryExpr(Op.OR, T("rax", 0, 63), T("rbx", 0, 63)), 64)),
        ("taint of the load [rbx]", ast.MemoryOperand(V("rbx"), 8)),
        ("load [rsp] (untainted)", ast.MemoryOperand(V("rsp"), 8)),
    ]
    print()
    for label, tree in trees:
        print(f"{label:28} {str(tree):44} = {tree.evaluate(context):#x}")

    # Instruction cells: the value comes from running the instruction on the concrete inputs.
    cells = [
        ("add rax, rbx", ast.InstructionCellExpr(
            None, "4801d8", "rax", 0, 63, {"rax": V("rax"), "rbx": V("rbx")})),
        ("shl rax, cl (low byte)", ast.InstructionCellExpr(
            None, "48d3e0", "rax", 0, 7, {"rax": V("rax"), "rcx": V("rcx")})),
        ("mov rax, [rbx]", ast.InstructionCellExpr(
            None, "488b03", "rax", 0, 63,
            {"rbx": V("rbx"), "MEM_rbx": ast.Constant(0xC0FFEE, 64)})),
    ]
    print()
    for label, cell in cells:
        print(f"{label:24} {cell}")
        print(f"{'':24} = {cell.evaluate(context):#x}")

    # A cell is an expression like any other: here the sum's low byte, xor-ed with a constant.
    combined = ast.BinaryExpr(Op.XOR, ast.BinaryExpr(Op.AND, cells[0][1], ast.Constant(0xFF, 64)),
                              ast.Constant(0x0F, 8))
    print()
    print(f"{str(combined)}\n  = {combined.evaluate(context):#x}")


if __name__ == "__main__":
    main()
