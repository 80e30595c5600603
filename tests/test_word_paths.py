"""Values at the edges of the machine-word paths: every result, type and error must be the one the
host's own integer arithmetic gives, whether a value fits a machine word or not."""

import pytest

from kestrelane.instrumentation.ast import (
    AvalancheExpr,
    BinaryExpr,
    Constant,
    EvalContext,
    InstructionCellExpr,
    LogicCircuit,
    MemoryOperand,
    Op,
    TaintAssignment,
    TaintOperand,
    UnaryExpr,
)

from support import Int, RecordingSimulator, check_raises

EDGES = [
    0, 1, -1, 2**30, 2**62 - 1, 2**62, -2**62, 2**63 - 1, 2**63, -2**63, -2**63 - 1,
    2**64 - 1, 2**64, -2**64, 2**120 - 1, 2**120, -2**120, 2**125, 2**126, 2**127 - 1, 2**127,
    -2**127, -2**127 - 1, 2**128 + 5, 2**200 + 3, -(2**200),
]
# Values that are not exact ints: their own operators decide, as the host's arithmetic does.
OTHERS = [True, False, Int(5), Int(2**70), 1.5, 0.0, -0.0, float("nan"), "text", None]

OPERATORS = {
    Op.AND: lambda a, b: a & b,
    Op.OR: lambda a, b: a | b,
    Op.XOR: lambda a, b: a ^ b,
}


def host(func, *args):
    """What the host computes: ("value", result, type) or ("error", type, text)."""
    try:
        result = func(*args)
    except Exception as error:  # the exact error is what is compared
        return ("error", type(error), str(error))
    return ("value", result, type(result))


native = host  # the module's result, taken the same way


def same(got, expected):
    if got[0] == "value" and expected[0] == "value" and isinstance(expected[1], float):
        return got[2] is expected[2] and (got[1] == expected[1] or got[1] != got[1])
    return got == expected


@pytest.mark.parametrize("a", EDGES + OTHERS)
def test_bitwise_operators_at_the_edges(a):
    for op, apply in OPERATORS.items():
        for b in EDGES[1::3] + [True, Int(3), 2.5]:
            expected = host(apply, a, b)
            node = BinaryExpr(op, Constant(a, 8), Constant(b, 8))
            assert same(native(node.evaluate, None), expected), (op, b)
            if type(a) is int and type(b) is int and a >= 0 and b >= 0:
                # The same values as context entries, read through slices wider than them.
                ctx = EvalContext({}, {"a": a, "b": b})
                wide = BinaryExpr(op, TaintOperand("a", 0, 300, False),
                                  TaintOperand("b", 0, 300, False))
                assert same(native(wide.evaluate, ctx), expected), (op, b)


@pytest.mark.filterwarnings("ignore:Bitwise inversion:DeprecationWarning")
@pytest.mark.parametrize("a", EDGES + OTHERS)
def test_complement_and_avalanche_at_the_edges(a):
    ctx = EvalContext({}, {})
    assert same(native(UnaryExpr(Op.NOT, Constant(a, 8)).evaluate, ctx), host(lambda: ~a))
    for size_bits in (0, 1, 63, 64, 65, 126, 127, 128, 300):
        expected = host(lambda: (1 << size_bits) - 1 if a != 0 else 0)
        assert same(native(AvalancheExpr(Constant(a, 8), size_bits).evaluate, ctx), expected)
    # Over a complement, so that the child's value is the module's own.
    if isinstance(a, int):
        expected = host(lambda: 255 if ~a != 0 else 0)
        assert native(AvalancheExpr(UnaryExpr(Op.NOT, Constant(a, 8)), 8).evaluate, ctx) == expected


@pytest.mark.parametrize("a", [1, -1, 3, -3, 2**62, -2**62, 2**63 - 1, 2**64, 2**120, True, Int(7)])
def test_left_shifts_that_leave_the_word(a):
    for count in [0, 1, 2, 61, 62, 63, 64, 65, 100, 125, 126, 127, 128, 200, -1]:
        node = BinaryExpr(Op.LEFT, Constant(a, 8), Constant(count, 8))
        assert same(native(node.evaluate, None), host(lambda: a << count)), count
        # The shifted value goes on into a further operator.
        chained = BinaryExpr(Op.XOR, node, UnaryExpr(Op.NOT, Constant(0, 8)))
        assert same(native(chained.evaluate, None), host(lambda: (a << count) ^ -1)), count


@pytest.mark.parametrize("entry", EDGES + [True, Int(2**64 + 1), 1.5, "text"])
def test_slices_at_the_edges(entry):
    for start, end in [
        (0, 63), (0, 64), (1, 64), (0, 62), (63, 63), (64, 127), (0, 125), (0, 126), (0, 127),
        (60, 200), (126, 126), (127, 127), (128, 191), (200, 300), (5, 3), (-1, 7), (3, 2),
    ]:
        def expected():
            mask = (1 << (end - start + 1)) - 1  # a negative width fails first, whatever the entry
            return (entry >> start) & mask

        node = TaintOperand("r", start, end)
        assert same(native(node.evaluate, EvalContext({"r": entry}, {})), host(expected)), \
            (start, end)


@pytest.mark.parametrize("old", [0, -1, 2**63, 2**64 - 1, -2**64, 2**127, 2**200 - 1, True, Int(9)])
@pytest.mark.parametrize("v", [0, -1, 2**62, 2**64 + 3, -2**127 - 5, True, Int(6)])
def test_circuit_merges_into_targets_at_the_edges(old, v):
    for start, end in [(0, 63), (0, 64), (1, 64), (64, 127), (0, 125), (0, 126), (62, 126),
                       (3, 127), (100, 200), (0, 0), (63, 63)]:
        circuit = LogicCircuit(
            [TaintAssignment(TaintOperand("r", start, end), [], Constant(v, 8))], None, None, None)
        mask = ((1 << (end - start + 1)) - 1) << start
        expected = host(lambda: {"r": (old & ~mask) | ((v << start) & mask)})
        assert same(native(circuit.evaluate, EvalContext({"r": old}, {})), expected), (start, end)


@pytest.mark.parametrize("values", [[2**63, 1], [2**64 - 1, 2**127], [-1, 2**200], [True, 1],
                                    [Int(4), 2**64], [1.5, 1]])
def test_dependencies_or_at_the_edges(values):
    deps = [Constant(value, 8) for value in values]
    circuit = LogicCircuit([TaintAssignment(TaintOperand("r", 0, 300), deps)], None, None, None)

    def expected():
        total = 0
        for value in values:
            total |= value
        return {"r": total & ((1 << 301) - 1)}

    assert same(native(circuit.evaluate, EvalContext({}, {})), host(expected))


@pytest.mark.parametrize("address", [0, 2**63 - 1, 2**63, -2**63, -2**63 - 1, 2**64, 2**127, -5])
def test_memory_keys_of_computed_addresses(address):
    # The address comes out of an operator, so it is the module's own value, not an int object.
    node = MemoryOperand(BinaryExpr(Op.OR, Constant(address, 8), Constant(0, 8)), 8)
    key = f"MEM_{hex(address)}_8"
    assert node.evaluate(EvalContext({key: 7}, {})) == 7
    circuit = LogicCircuit([TaintAssignment(node, [], Constant(1, 8))], None, None, None)
    assert circuit.evaluate(EvalContext({}, {})) == {key: 1}


def test_values_leave_the_module_as_python_ints(monkeypatch):
    """A word that goes to the simulator's inputs, into the output state or back to the caller
    is an exact int, whatever it was computed from."""
    import kestrelane.instrumentation.ast as ast

    built = []
    monkeypatch.setattr(ast, "_build_machine_state", lambda inputs, ctx: built.append(inputs))
    inputs = {"a": BinaryExpr(Op.OR, Constant(2**64, 8), Constant(1, 8)),
              "b": UnaryExpr(Op.NOT, Constant(2**63, 8)), "c": TaintOperand("r", 0, 63)}
    expected = {"a": 2**64 + 1, "b": -2**63 - 1, "c": 2**64 - 1}
    context = EvalContext({"r": -1}, {}, RecordingSimulator(0))
    InstructionCellExpr(None, "90", "r", 0, 7, inputs).evaluate(context)
    assert built == [expected] and all(type(v) is int for v in built[0].values())
    for name, node in inputs.items():
        result = node.evaluate(context)
        assert type(result) is int and result == expected[name]
    circuit = LogicCircuit([TaintAssignment(TaintOperand("s", 0, 64), [], inputs["b"])],
                           None, None, None)
    output = circuit.evaluate(context)
    assert output == {"r": -1, "s": (-2**63 - 1) & (2**65 - 1)}
    assert type(output["s"]) is int
    constant_value = 2**70
    assert Constant(constant_value, 8).evaluate(None) is constant_value


def test_operator_type_errors_are_the_hosts():
    for op, symbol in [(Op.AND, "&"), (Op.OR, "|"), (Op.XOR, "^"), (Op.LEFT, "<<")]:
        node = BinaryExpr(op, Constant(2**64, 8), Constant(1.5, 8))
        check_raises(TypeError, f"unsupported operand type(s) for {symbol}: 'int' and 'float'",
                     node.evaluate, None)
    check_raises(TypeError, "bad operand type for unary ~: 'float'",
                 UnaryExpr(Op.NOT, Constant(2.0, 8)).evaluate, None)
    check_raises(ValueError, "negative shift count",
                 BinaryExpr(Op.LEFT, Constant(1, 8), Constant(-1, 8)).evaluate, None)


@pytest.mark.parametrize("name", ["r1", "rä", "r€", "r😀", "", "x" * 500])
def test_display_texts_of_any_width_and_length(name):
    """Display texts grow past any first buffer, and take characters beyond ASCII wherever they
    appear in a text (here first in a nested part, then in the target)."""
    leaf = TaintOperand(name, 0, 7)
    deep = leaf
    for _ in range(30):
        deep = BinaryExpr(Op.OR, Constant(2**64, 8), AvalancheExpr(deep, 8))
    assignment = TaintAssignment(MemoryOperand(deep, 8), [leaf, "ü", leaf])
    circuit = LogicCircuit([assignment, TaintAssignment(leaf, [], deep)], None, None, None)
    inner = f"T_{name}[7:0]"
    for _ in range(30):
        inner = f"(0x10000000000000000 OR AVALANCHE({inner}))"
    first = f"T_MEM[{inner}, size=8] = T_{name}[7:0] | ü | T_{name}[7:0]"
    assert str(assignment) == first
    assert str(circuit) == f"{first}\nT_{name}[7:0] = {inner}"


@pytest.mark.parametrize("steps", [
    # (key, start, end, value): runs of writes to one key, new keys between existing ones, a
    # value that leaves the word in the middle of a run, memory keys written by two targets.
    [("new", i, i, 1) for i in range(64)],
    [("r", 0, 7, 0xFF), ("new", 0, 3, 5), ("new", 4, 7, 6), ("r", 8, 15, 1), ("other", 0, 0, 1),
     ("new", 8, 8, 1)],
    [("r", 0, 63, 2**63), ("r", 64, 127, -1), ("r", 0, 0, True), ("r", 1, 1, 1)],
    [("r", 0, 3, 1), ("r", 4, 200, 2**150), ("r", 0, 3, 2)],
    [("mem", 0, 0, 1), ("mem", 1, 1, 1), ("r", 0, 0, 1), ("mem", 2, 2, 1)],
    [(None, 0, 3, 9), (None, 4, 7, 3), ("r", 0, 0, 1)],
])
def test_runs_of_writes_give_the_state_and_key_order_of_writes_one_by_one(steps):
    class Named:  # a target that is no operand of the module: only its attributes are read
        def __init__(self, name, start, end):
            self.name, self.bit_start, self.bit_end = name, start, end

    def target(key, start, end):
        if key == "mem":  # a memory cell of 8 bytes: writes its whole 64 bits
            return MemoryOperand(Constant(0x1000, 64), 8)
        return TaintOperand(key, start, end) if key else Named(key, start, end)

    assignments = [TaintAssignment(target(key, s, e), [], Constant(value, 64))
                   for key, s, e, value in steps]
    state = {"r": 0x1234, "other": 7, "MEM_0x1000_8": 3}
    expected = dict(state)
    for key, start, end, value in steps:
        if key == "mem":
            key, start, end = "MEM_0x1000_8", 0, 63
        mask = ((1 << (end - start + 1)) - 1) << start
        expected[key] = (expected.get(key, 0) & ~mask) | ((value << start) & mask)
    got = LogicCircuit(assignments, None, None, None).evaluate(EvalContext(state, {}))
    assert list(got.items()) == list(expected.items())
