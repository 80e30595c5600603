// The expression nodes: the abstract Expr, the register-slice and memory operands, constants, the
// unary and binary bitwise operators and the avalanche node, each with its tables, evaluation and
// display text.
#include "ast.hpp"
#include "binding.hpp"
#include "class_table.hpp"
#include "dicts.hpp"
#include "messages.hpp"
#include "module.hpp"
#include "op_cache.hpp"
#include "text_writer.hpp"
#include "walk.hpp"
#include "words.hpp"

#include <algorithm>
#include <iterator>

namespace ks {

PyTypeObject ExprType = blank_type();
PyTypeObject AvalancheExprType = blank_type();
PyTypeObject TaintOperandType = blank_type();
PyTypeObject MemoryOperandType = blank_type();
PyTypeObject ConstantType = blank_type();
PyTypeObject UnaryExprType = blank_type();
PyTypeObject BinaryExprType = blank_type();


namespace {

// The dictionary an operand reads: input_taint in taint mode, input_values in value mode, read
// straight from the context's fields. A context of None, or a None dictionary, raises.
Ref operand_dictionary(PyObject *context, bool is_taint) noexcept {
    if (context == Py_None)
        return Ref::steal(raise_none_attribute(is_taint ? "input_taint" : "input_values"));
    auto *ctx = reinterpret_cast<EvalContextObject *>(context);
    PyObject *dict = is_taint ? ctx->input_taint : ctx->input_values;
    if (dict == Py_None)
        return Ref::steal(raise_none_attribute("get"));
    return Ref::borrow(dict);
}

} // namespace


// ---------------------------------------------------------------------------------------------
// Expr
// ---------------------------------------------------------------------------------------------

namespace {

// The base evaluation: a class with no evaluation of its own cannot be evaluated.
Value expr_evaluate(PyObject *, PyObject *) noexcept {
    PyErr_SetString(PyExc_NotImplementedError, msg::must_implement);
    return Value();
}

// Expr has no evaluation of its own, and says so.
constexpr VTable kExprVTable{expr_evaluate, nullptr, nullptr, NodeRole::NoEvaluation};
constexpr auto kExprMethods = evaluating_methods(kExprSpec);

} // namespace

const ClassSpec kExprSpec{
    .qualname = KS_MODULE_NAME ".Expr",
    .type = &ExprType,
    .base = nullptr,
    .basicsize = sizeof(ExprObject),
    .fields = {},
    .init_takes_anything = true,
    .vtable = &kExprVTable,
    .methods = kExprMethods,
    .unpickle = unpickle_def(kExprSpec, "__pyx_unpickle_Expr"),
    .checksums = {0xe3b0c44, 0xda39a3e, 0xd41d8cd},
};

// ---------------------------------------------------------------------------------------------
// TaintOperand
// ---------------------------------------------------------------------------------------------

namespace {

constexpr Param kTaintOperandFields[] = {
    {"name", &kExact, &PyUnicode_Type, Default::Required, offsetof(TaintOperandObject, name)},
    {"bit_start", &kInt32, nullptr, Default::Required, offsetof(TaintOperandObject, bit_start)},
    {"bit_end", &kInt32, nullptr, Default::Required, offsetof(TaintOperandObject, bit_end)},
    {"is_taint", &kBool, nullptr, Default::True, offsetof(TaintOperandObject, is_taint)},
};
static_assert(fits_tables(kTaintOperandFields));

// Everything but the common case of taint_operand_evaluate: a None context or dictionary, a slice
// that does not lie below bit 64, an entry that is not an exact int.
[[gnu::noinline]] Value taint_operand_evaluate_general(TaintOperandObject *node,
                                                       PyObject *context) noexcept {
    // The host's operators on the entry, and a lookup in any dictionary, may run Python code.
    const PythonCode python;
    Ref dict = operand_dictionary(context, node->is_taint);
    if (!dict)
        return Value();
    const long long start = node->bit_start;
    const long long width = static_cast<long long>(node->bit_end) - start + 1;
    // The mask is built before the entry is read, so that a negative width fails first,
    // whatever the entry.
    Value mask = low_mask_value(width);
    if (!mask)
        return Value();
    // Held: a key of the dictionary with its own __eq__ may replace the dictionary (held above)
    // or the node's name meanwhile.
    Ref name = Ref::borrow(node->name);
    PyObject *found = nullptr;
    if (PyDict_GetItemRef(dict.get(), name.get(), &found) < 0)
        return Value();
    return extract_slice(Ref::steal(found), start, width, std::move(mask));
}

} // namespace

// (entry >> start) & ((1 << width) - 1), the entry being the context's for the operand's name.
// Out of the section's private namespace: the walks call it directly (walk.hpp).
Value taint_operand_evaluate(PyObject *self, PyObject *context) noexcept {
    auto *node = reinterpret_cast<TaintOperandObject *>(self);
    const long long start = node->bit_start;
    const long long width = static_cast<long long>(node->bit_end) - start + 1;
    PyObject *dict = nullptr;
    if (context != Py_None) {
        auto *ctx = reinterpret_cast<EvalContextObject *>(context);
        dict = node->is_taint ? ctx->input_taint : ctx->input_values;
    }
    // The common case: a dictionary, and a slice below bit 64, where the low 64 bits of any
    // exact int, or of an absent entry (0), hold every bit taken; the mask cannot fail.
    if (!dict || dict == Py_None || start < 0 || width <= 0 || start + width > 64)
        return taint_operand_evaluate_general(node, context);
    // Held as above.
    Ref held_dict = Ref::borrow(dict);
    Ref name = Ref::borrow(node->name);
    return get_low_slice(dict, name.get(), start, width);
}

namespace {

// T_r1[7:0], or T_r1[5] for a single bit.
int taint_operand_display(PyObject *self, TextWriter &out) noexcept {
    auto *node = reinterpret_cast<TaintOperandObject *>(self);
    const char head[] = {node->is_taint ? text::taint_prefix : text::value_prefix, '_'};
    if (out.ascii(std::string_view(head, sizeof head)) < 0 || out.str_or_none(node->name) < 0)
        return -1;
    // The bit range, written at once: "[" end ":" start "]".
    char buf[2 * 32 + 3], end_buf[32], start_buf[32];
    char *p = buf;
    *p++ = text::bit_open[0];
    if (node->bit_start != node->bit_end) {
        const std::string_view end = format_word(node->bit_end, 10, end_buf);
        p = std::copy(end.begin(), end.end(), p);
        *p++ = text::bit_range[0];
    }
    const std::string_view start = format_word(node->bit_start, 10, start_buf);
    p = std::copy(start.begin(), start.end(), p);
    *p++ = text::bit_close[0];
    return out.ascii(std::string_view(buf, static_cast<std::size_t>(p - buf)));
}

constexpr VTable kTaintOperandVTable{taint_operand_evaluate, taint_operand_display, nullptr,
                                     NodeRole::Leaf};
constexpr auto kTaintOperandMethods = evaluating_methods(kTaintOperandSpec);

} // namespace

const ClassSpec kTaintOperandSpec{
    .qualname = KS_MODULE_NAME ".TaintOperand",
    .type = &TaintOperandType,
    .base = &ExprType,
    .basicsize = sizeof(TaintOperandObject),
    .fields = kTaintOperandFields,
    .str = display_str<taint_operand_display>,
    .vtable = &kTaintOperandVTable,
    .methods = kTaintOperandMethods,
    .unpickle = unpickle_def(kTaintOperandSpec, "__pyx_unpickle_TaintOperand"),
    .checksums = {0x73a747b, 0xf28361e, 0x4d5f007},
};

// ---------------------------------------------------------------------------------------------
// MemoryOperand
// ---------------------------------------------------------------------------------------------

namespace {

constexpr Param kMemoryOperandFields[] = {
    {"address_expr", &kInstance, &ExprType, Default::Required, offsetof(MemoryOperandObject, address_expr)},
    {"size", &kInt32, nullptr, Default::Required, offsetof(MemoryOperandObject, size)},
    {"is_taint", &kBool, nullptr, Default::True, offsetof(MemoryOperandObject, is_taint)},
};
static_assert(fits_tables(kMemoryOperandFields));

// The address is evaluated (by the walk) and the key built before the context's dictionary is
// examined.
Value memory_operand_finish(PyObject *self, Value &first, Value &, PyObject *context) noexcept {
    auto *node = reinterpret_cast<MemoryOperandObject *>(self);
    // A key is written by the module from an address that fits a long long; any other address
    // goes through the host's hex(), which may run its __index__. The lookup of the key runs no
    // code where the memo is in use (str keys only).
    Word address = 0;
    PythonCode python(PythonCode::Later);
    if (!first.as_word(&address) || !word_fits_long_long(address))
        python.begin();
    Ref key = Ref::steal(memory_key(first, node->size));
    if (!key)
        return Value();
    Ref dict = operand_dictionary(context, node->is_taint);
    if (!dict)
        return Value();
    return get_or_zero(dict.get(), key.get());
}

// T_MEM[<address>, size=8]. Each field is read when its piece is written, left to right: the
// prefix before the address's display (which may change `is_taint`), the size after it.
int memory_operand_piece(PyObject *self, unsigned i, TextWriter &out) noexcept {
    auto *node = reinterpret_cast<MemoryOperandObject *>(self);
    if (i == 0) {
        if (out.ch(node->is_taint ? text::taint_prefix : text::value_prefix) < 0)
            return -1;
        return out.ascii(text::memory_open);
    }
    if (out.ascii(text::memory_size) < 0 || out.decimal(node->size) < 0)
        return -1;
    return out.ascii(text::memory_close);
}

constexpr WalkOps kMemoryOperandWalk{
    1, {offsetof(MemoryOperandObject, address_expr), 0}, memory_operand_finish, memory_operand_piece};
constexpr VTable kMemoryOperandVTable{walk_evaluate, walk_display, &kMemoryOperandWalk, NodeRole::Interior};
constexpr auto kMemoryOperandMethods = evaluating_methods(kMemoryOperandSpec);

} // namespace

const ClassSpec kMemoryOperandSpec{
    .qualname = KS_MODULE_NAME ".MemoryOperand",
    .type = &MemoryOperandType,
    .base = &ExprType,
    .basicsize = sizeof(MemoryOperandObject),
    .fields = kMemoryOperandFields,
    .str = display_str<walk_display>,
    .vtable = &kMemoryOperandVTable,
    .methods = kMemoryOperandMethods,
    .unpickle = unpickle_def(kMemoryOperandSpec, "__pyx_unpickle_MemoryOperand"),
    .checksums = {0xcae5ac8, 0xef34ecd, 0x763f14f},
};

// ---------------------------------------------------------------------------------------------
// Constant
// ---------------------------------------------------------------------------------------------

namespace {

constexpr Param kConstantFields[] = {
    {"value", &kObject, nullptr, Default::Required, offsetof(ConstantObject, value)},
    {"size", &kInt32, nullptr, Default::Required, offsetof(ConstantObject, size)},
};
static_assert(fits_tables(kConstantFields));

Value constant_evaluate(PyObject *self, PyObject *) noexcept {
    return Value::borrow(reinterpret_cast<ConstantObject *>(self)->value);
}

// hex(value): word-sized ints written directly, anything else through the host.
int constant_display(PyObject *self, TextWriter &out) noexcept {
    PyObject *value = reinterpret_cast<ConstantObject *>(self)->value;
    long long word = 0;
    if (read_long_long(value, &word))
        return out.hex(word);
    // Held: the value's __index__ may replace the field while it runs.
    Ref held = Ref::borrow(value);
    Ref shown = Ref::steal(PyNumber_ToBase(held.get(), 16));
    return shown ? out.str(shown.get()) : -1;
}

constexpr VTable kConstantVTable{constant_evaluate, constant_display, nullptr, NodeRole::Leaf};
constexpr auto kConstantMethods = evaluating_methods(kConstantSpec);

} // namespace

const ClassSpec kConstantSpec{
    .qualname = KS_MODULE_NAME ".Constant",
    .type = &ConstantType,
    .base = &ExprType,
    .basicsize = sizeof(ConstantObject),
    .fields = kConstantFields,
    .str = display_str<constant_display>,
    .vtable = &kConstantVTable,
    .methods = kConstantMethods,
    .unpickle = unpickle_def(kConstantSpec, "__pyx_unpickle_Constant"),
    .checksums = {0xc52a5f, 0x38ff960, 0x93006c},
};

// ---------------------------------------------------------------------------------------------
// Operators: the members of Op
// ---------------------------------------------------------------------------------------------

namespace {

// NotImplementedError("Unsupported ... op " + format(op, "")).
Value unsupported_op(const char *prefix, PyObject *op) noexcept {
    Ref shown = Ref::steal(PyObject_Format(op, plain_spec()));
    if (!shown)
        return Value();
    Ref message = Ref::steal(PyUnicode_FromFormat("%s%U", prefix, shown.get()));
    if (message)
        PyErr_SetObject(PyExc_NotImplementedError, message.get());
    return Value();
}

} // namespace

// ---------------------------------------------------------------------------------------------
// UnaryExpr
// ---------------------------------------------------------------------------------------------

namespace {

constexpr Param kUnaryExprFields[] = {
    {"op", &kObject, nullptr, Default::Required, offsetof(UnaryExprObject, op)},
    {"expr", &kInstance, &ExprType, Default::Required, offsetof(UnaryExprObject, expr)},
};
static_assert(fits_tables(kUnaryExprFields));

constexpr OpMember kUnaryOrder[] = {OpMember::NOT};

// The complement: on a word by the module itself, else by the host's operator.
Value unary_apply(Value &v) noexcept {
    Word w = 0;
    if (v.as_word(&w))
        return Value::of_word(~w);
    PythonCode python(PythonCode::Later);
    Ref boxed = Ref::steal(v.box());
    if (boxed && !PyLong_CheckExact(boxed.get()))
        python.begin(); // its own __invert__
    return Value::steal(boxed ? PyNumber_Invert(boxed.get()) : nullptr);
}

Value unary_finish(PyObject *self, Value &first, Value &, PyObject *) noexcept {
    auto *node = reinterpret_cast<UnaryExprObject *>(self);
    // An operator that is one of the cached members is settled without running any code.
    const int known = op_first_match(node->op, kUnaryOrder);
    if (known >= 0)
        return unary_apply(first);
    // The equality test, and the display of an unsupported operator, may call into Python.
    const PythonCode python;
    // Held: the equality test may run Python code that replaces the node's operator.
    Ref op = Ref::borrow(node->op);
    if (known == kOpUnknown) {
        const int is_not = op_equals(op.get(), OpMember::NOT);
        if (is_not < 0)
            return Value();
        if (is_not)
            return unary_apply(first);
    }
    return unsupported_op(msg::unsupported_unary, op.get());
}

// NOT(<expr>)
int unary_piece(PyObject *self, unsigned i, TextWriter &out) noexcept {
    if (i == 0)
        return write_op_text(reinterpret_cast<UnaryExprObject *>(self)->op, out) < 0
                   ? -1
                   : out.ascii(text::unary_open);
    return out.ascii(text::unary_close);
}

constexpr WalkOps kUnaryExprWalk{1, {offsetof(UnaryExprObject, expr), 0}, unary_finish, unary_piece};
constexpr VTable kUnaryExprVTable{walk_evaluate, walk_display, &kUnaryExprWalk, NodeRole::Interior};
constexpr auto kUnaryExprMethods = evaluating_methods(kUnaryExprSpec);

} // namespace

const ClassSpec kUnaryExprSpec{
    .qualname = KS_MODULE_NAME ".UnaryExpr",
    .type = &UnaryExprType,
    .base = &ExprType,
    .basicsize = sizeof(UnaryExprObject),
    .fields = kUnaryExprFields,
    .str = display_str<walk_display>,
    .vtable = &kUnaryExprVTable,
    .methods = kUnaryExprMethods,
    .unpickle = unpickle_def(kUnaryExprSpec, "__pyx_unpickle_UnaryExpr"),
    .checksums = {0x1e57fc, 0x3bd7932, 0x375f138},
};

// ---------------------------------------------------------------------------------------------
// BinaryExpr
// ---------------------------------------------------------------------------------------------

namespace {

constexpr Param kBinaryExprFields[] = {
    {"op", &kObject, nullptr, Default::Required, offsetof(BinaryExprObject, op)},
    {"lhs", &kInstance, &ExprType, Default::Required, offsetof(BinaryExprObject, lhs)},
    {"rhs", &kInstance, &ExprType, Default::Required, offsetof(BinaryExprObject, rhs)},
};
static_assert(fits_tables(kBinaryExprFields));

// The binary operators in the order they are tested; the first member equal to `op` decides.
// binary_value (words.hpp) computes them: on two words by the module itself (a shift only while
// it stays in the word), anything else by the host's operator, its errors included.
struct BinaryOp {
    OpMember member;
    WordOp op;
};
constexpr BinaryOp kBinaryOps[] = {
    {OpMember::AND, WordOp::And},
    {OpMember::OR, WordOp::Or},
    {OpMember::XOR, WordOp::Xor},
    {OpMember::LEFT, WordOp::Lshift},
};

constexpr OpMember kBinaryOrder[] = {OpMember::AND, OpMember::OR, OpMember::XOR, OpMember::LEFT};

[[gnu::always_inline]] inline Value binary_apply(std::size_t which, Value &l, Value &r) noexcept {
    return binary_value(kBinaryOps[which].op, l, r);
}

Value binary_finish(PyObject *self, Value &l, Value &r, PyObject *) noexcept {
    auto *node = reinterpret_cast<BinaryExprObject *>(self);
    // An operator that is one of the cached members is settled without running any code.
    const int known = op_first_match(node->op, kBinaryOrder);
    if (known >= 0)
        return binary_apply(static_cast<std::size_t>(known), l, r);
    // The equality tests, and the display of an unsupported operator, may call into Python.
    const PythonCode python;
    // Held: the equality tests may run Python code that replaces the node's operator.
    Ref op = Ref::borrow(node->op);
    if (known == kOpUnknown) {
        for (std::size_t i = 0; i < std::size(kBinaryOps); ++i) {
            const int match = op_equals(op.get(), kBinaryOps[i].member);
            if (match < 0)
                return Value();
            if (match)
                return binary_apply(i, l, r);
        }
    }
    return unsupported_op(msg::unsupported_binary, op.get());
}

// (<lhs> AND <rhs>)
int binary_piece(PyObject *self, unsigned i, TextWriter &out) noexcept {
    if (i == 0)
        return out.ascii(text::binary_open);
    if (i == 2)
        return out.ascii(text::binary_close);
    if (out.ascii(text::binary_op) < 0 ||
        write_op_text(reinterpret_cast<BinaryExprObject *>(self)->op, out) < 0)
        return -1;
    return out.ascii(text::binary_op);
}

constexpr WalkOps kBinaryExprWalk{
    2, {offsetof(BinaryExprObject, lhs), offsetof(BinaryExprObject, rhs)}, binary_finish, binary_piece};
constexpr VTable kBinaryExprVTable{walk_evaluate, walk_display, &kBinaryExprWalk, NodeRole::Interior};
constexpr auto kBinaryExprMethods = evaluating_methods(kBinaryExprSpec);

} // namespace

const ClassSpec kBinaryExprSpec{
    .qualname = KS_MODULE_NAME ".BinaryExpr",
    .type = &BinaryExprType,
    .base = &ExprType,
    .basicsize = sizeof(BinaryExprObject),
    .fields = kBinaryExprFields,
    .str = display_str<walk_display>,
    .vtable = &kBinaryExprVTable,
    .methods = kBinaryExprMethods,
    .unpickle = unpickle_def(kBinaryExprSpec, "__pyx_unpickle_BinaryExpr"),
    .checksums = {0x55a19c3, 0xebffea4, 0x168e207},
};

// ---------------------------------------------------------------------------------------------
// AvalancheExpr
// ---------------------------------------------------------------------------------------------

namespace {

constexpr Param kAvalancheExprFields[] = {
    {"expr", &kInstance, &ExprType, Default::Required, offsetof(AvalancheExprObject, expr)},
    {"size_bits", &kInt32, nullptr, Default::Required, offsetof(AvalancheExprObject, size_bits)},
};
static_assert(fits_tables(kAvalancheExprFields));

Value avalanche_finish(PyObject *self, Value &first, Value &, PyObject *) noexcept {
    const int nonzero = is_nonzero(first);
    if (nonzero < 0)
        return Value();
    if (!nonzero)
        return Value::of_word(0);
    return low_mask_value(reinterpret_cast<AvalancheExprObject *>(self)->size_bits);
}

// AVALANCHE(<expr>)
int avalanche_piece(PyObject *, unsigned i, TextWriter &out) noexcept {
    return out.ascii(i == 0 ? text::avalanche_open : text::avalanche_close);
}

constexpr WalkOps kAvalancheExprWalk{
    1, {offsetof(AvalancheExprObject, expr), 0}, avalanche_finish, avalanche_piece};
constexpr VTable kAvalancheExprVTable{walk_evaluate, walk_display, &kAvalancheExprWalk, NodeRole::Interior};
constexpr auto kAvalancheExprMethods = evaluating_methods(kAvalancheExprSpec);

} // namespace

const ClassSpec kAvalancheExprSpec{
    .qualname = KS_MODULE_NAME ".AvalancheExpr",
    .type = &AvalancheExprType,
    .base = &ExprType,
    .basicsize = sizeof(AvalancheExprObject),
    .fields = kAvalancheExprFields,
    .str = display_str<walk_display>,
    .vtable = &kAvalancheExprVTable,
    .methods = kAvalancheExprMethods,
    .unpickle = unpickle_def(kAvalancheExprSpec, "__pyx_unpickle_AvalancheExpr"),
    .checksums = {0xf5a0bfc, 0xead9a5d, 0x88f7e2d},
};

} // namespace ks

