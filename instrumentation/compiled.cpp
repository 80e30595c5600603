// kestrelane.instrumentation.compiled: a logic circuit turned, once, into a flat program over
// machine words, evaluated against a context (evaluate), applied in place to a taint state
// (apply), or applied step after step over a trace (run).
//
// The module reads the node objects of kestrelane.instrumentation.ast through the shared layouts
// (ast.hpp), after checking their exact types against the classes it takes from that module when
// it is imported. It keeps no state beyond those classes and its own type.
//
// Exactness. A compiled circuit returns what LogicCircuit.evaluate returns for the circuit as it
// was compiled, errors and calls of Python code included. Three rules make that hold:
// - Only nodes of exactly the module's own operand and operator classes are compiled, with their
//   fields as they are at compile time; an operator is compiled only when it is settled against
//   the members of Op without a call. Everything else (Python subclasses, overrides, cells, the
//   abstract Expr, operators that are not members) is a call-out: at run time that object's
//   `evaluate(context)` is called where the circuit would have evaluated it.
// - Every right-hand side first runs on a word tape: the nodes below it in post-order, each at
//   most once, on machine words, reading the context's dictionaries only while all their keys are
//   exact strings (then a lookup runs no code). A node already worked out on the same tape run or
//   for an earlier assignment is taken as it is; that memory is forgotten (the epoch moves on) as
//   soon as anything might have run Python code. A tape that meets anything else (an entry that
//   is not an int, a slice or shift past the word, an error) is left without a trace, since it ran
//   no code, and the right-hand side is evaluated again by the general walk.
// - The general walk follows the ast module's own evaluation step for step: the same order of
//   children, the same host operators on objects, the same messages, no sharing.
//
// Speed. A circuit whose assignments all run on words, with register or small memory targets, is
// flat: apply and run take it on words alone, each target's entry read once and the changed
// entries stored once (flat_apply). Over a list or tuple of steps, run keeps the state's entries
// as words from one flat step to the next and stores them wherever Python code may run next
// (StateCache). A rule written bit by bit is worked out for all its bits in one formula over
// whole words (VecOp).
#include "ast.hpp"
#include "compat.hpp"
#include "dicts.hpp"
#include "equality.hpp"
#include "messages.hpp"
#include "output_slot.hpp"
#include "ref.hpp"
#include "text_writer.hpp"
#include "words.hpp"

#include <algorithm>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <unordered_map>
#include <utility>
#include <vector>

#define KS_COMPILED_NAME "kestrelane.instrumentation.compiled"

namespace ks {
// This module's own count of the moments Python code may have run, moved by the shared rules it
// includes (python_code.hpp); its program tells where Python code runs by its own steps and reads
// the count nowhere.
std::uint64_t python_epoch = 0;
} // namespace ks

namespace ks::compiled {
namespace {

// ---------------------------------------------------------------------------------------------
// The classes of the ast module, taken from it at import
// ---------------------------------------------------------------------------------------------

struct AstClasses {
    PyTypeObject *eval_context = nullptr;
    PyTypeObject *expr = nullptr;
    PyTypeObject *avalanche = nullptr;
    PyTypeObject *taint_operand = nullptr;
    PyTypeObject *memory_operand = nullptr;
    PyTypeObject *constant = nullptr;
    PyTypeObject *unary = nullptr;
    PyTypeObject *binary = nullptr;
    PyTypeObject *assignment = nullptr;
    PyTypeObject *circuit = nullptr;
    PyTypeObject *cell = nullptr;
    PyObject *ast_module = nullptr;
};
AstClasses cls;

// Interned names.
PyObject *s_evaluate = nullptr;
PyObject *s_name = nullptr;
PyObject *s_bit_start = nullptr;
PyObject *s_bit_end = nullptr;
PyObject *s_address_expr = nullptr;
PyObject *s_size = nullptr;
PyObject *s_add_note = nullptr;

// ---------------------------------------------------------------------------------------------
// Key tables and overrides
// ---------------------------------------------------------------------------------------------

// Whether the keys of an exact dict are all exact strings (compat.hpp; false until this module's
// check of the reading has passed).
inline bool str_keyed(PyObject *dict) noexcept { return compat::dict_has_only_str_keys(dict); }

// Classes whose instances can carry an `evaluate` override: those made in Python, those with an
// attribute dictionary, abstract ones. The ast module's own classes are none of these.
inline bool may_override(PyTypeObject *type) noexcept {
    return (type->tp_flags & (Py_TPFLAGS_HEAPTYPE | Py_TPFLAGS_IS_ABSTRACT)) != 0 ||
           type->tp_dictoffset != 0;
}

// ---------------------------------------------------------------------------------------------
// The program
// ---------------------------------------------------------------------------------------------

enum class Kind : std::uint8_t {
    Load,      // the word tape's read of a register's entry (low 64 bits): name, is_taint
    Reg,       // a register slice: name, start, width, is_taint; child 0 its Load, if any
    Mem,       // a memory cell: child 0 the address, size, is_taint (key when the address is known)
    Const,     // a constant: its value (and word)
    Not,       // child 0
    And, Or, Xor, Shl, // children 0 and 1
    Avalanche, // child 0, size_bits
    CallOut,   // obj.evaluate(context); `guarded` under the interpreter's recursion guard
    NoneChild, // a missing child: AttributeError
    // Steps only: the complement of an operator's result, where nothing else reads that result.
    NotAnd, NotOr, NotXor,
};

// The word operator of a binary node: the binary kinds stand in WordOp's order.
static_assert(static_cast<int>(Kind::Or) - static_cast<int>(Kind::And) == static_cast<int>(WordOp::Or) &&
              static_cast<int>(Kind::Xor) - static_cast<int>(Kind::And) == static_cast<int>(WordOp::Xor) &&
              static_cast<int>(Kind::Shl) - static_cast<int>(Kind::And) == static_cast<int>(WordOp::Lshift) &&
              static_cast<int>(WordOp::And) == 0);
constexpr WordOp word_op(Kind k) noexcept {
    return static_cast<WordOp>(static_cast<int>(k) - static_cast<int>(Kind::And));
}

struct Node {
    Kind kind;
    bool is_taint = true;
    bool guarded = false;     // call-outs: whether the ast module evaluates it under its guard
    bool has_word = false;    // constants: whether `word` holds the value
    bool tape_ok = true;      // whether the word tape can do it (no call-out below)
    std::int32_t child[2] = {-1, -1};
    long long start = 0, width = 0; // Reg: slice; Mem: size; Avalanche: size_bits
    Word word = 0;
    PyObject *obj = nullptr;  // borrowed from the program's held list: name, value, callee
    PyObject *key = nullptr;  // Mem with a known address: its memory key (held)
};

enum class Rhs : std::uint8_t { Expression, Dependencies, Raise };
enum class Target : std::uint8_t { Register, Memory, OtherRegister, OtherMemory };

struct Dep {
    std::int32_t node = -1;   // -1: raise the message below
};

// One operation of a bit-parallel formula over whole words, in postfix order: a register's Load
// moved so that bit p holds the bit p + shift of its low 64 bits, or an operator on the words
// before it.
struct VecOp {
    enum Op : std::uint8_t { Leaf, Zero, Not, And, Or, Xor } op = Leaf;
    std::int32_t load = 0;
    std::int32_t shift = 0;
    bool operator==(const VecOp &) const = default;
};
inline constexpr std::size_t kMaxVecOps = 32;

struct Assign {
    bool not_assignment = false; // the list element is no TaintAssignment: TypeError
    Rhs rhs = Rhs::Expression;
    std::int32_t root = -1;
    std::vector<Dep> deps;
    PyObject *error_type = nullptr; // Raise (and failing dependencies): borrowed static type
    PyObject *error_text = nullptr; // held str
    Target target = Target::Register;
    PyObject *target_obj = nullptr; // held: the target (Other*), or the register name
    std::int32_t bit_start = 0, bit_end = 0; // Register
    std::int32_t address = -1;      // Memory: the address node
    std::int32_t mem_size = 0;      // Memory
    bool end_ok = false;            // Memory: size * 8 - 1 fits a C int
    PyObject *mem_key = nullptr;    // Memory with a known address: its key (held)
    bool fast = false;              // a word tape exists
    bool word_merge = false;        // Register: the slice lies within a word's merge
    unsigned __int128 mask = 0;     // Register with word_merge: the slice's bits
    // The tape: node indices in post-order; a node on the tapes of more than one assignment is
    // written as ~index, and only those are remembered from one assignment to the next.
    std::vector<std::int32_t> tape;
    // A register target that nothing before it in the circuit may write, whose register the
    // segment's pass loads from the taint dictionary: that Load, whose entry is the output's
    // entry too while no Python code has run (-1: none).
    std::int32_t old_load = -1;
    // A register target with a word merge that the next assignments of its segment write too,
    // each with a word tape and a word merge of its own: one past the last of them (0: none).
    // Once this one's value is pending on words, theirs merge into it in one tight loop.
    std::size_t run_end = 0;
    // Where those later writes are one bitwise formula of register slices, each slice as wide as
    // its target and at one distance from it (a rule written bit by bit): the formula over whole
    // words, and the union of their targets' bits. The later writes are then made by one merge,
    // and their nodes are no steps of the segment.
    std::vector<VecOp> vec;
    unsigned __int128 vec_mask = 0;
    bool vector_tail = false; // a later write of such a run: its nodes need no step
    std::size_t slot = 0;     // a flat program's slot of the target (Program::slots)
};

// One step of a segment's word program: a node worked out on words from the words of the nodes
// before it. Constants are not steps: their words are written once, when the circuit compiles.
// An operand of an operator step that is a register slice is read from its Load in the step
// itself, (load >> start) & keep, so a slice that only operators use is no step of its own.
struct Step {
    Kind kind;
    bool is_taint = true;     // Load, Mem: the dictionary read
    bool slice_a = false, slice_b = false; // operators: the operand is a slice of a Load
    std::int32_t dst = 0;     // the node whose word the step writes
    std::int32_t a = 0, b = 0; // the nodes of its operands (Reg, and sliced operands: the Load)
    long long start = 0;      // Reg: the slice's start; Mem: the size; Avalanche: size_bits
    std::uint64_t keep = 0;   // Reg: the mask of the slice's width
    std::int32_t start_a = 0, start_b = 0; // sliced operands: their slices
    std::uint64_t keep_a = 0, keep_b = 0;
    PyObject *obj = nullptr;  // Load: the register name; Mem: its key, where the address is known
};

// The mask of a slice of `width` bits, 0 < width <= 64.
inline std::uint64_t slice_keep(long long width) noexcept {
    return width == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << width) - 1;
}

// A run of consecutive assignments that all have a word tape, worked out together before any of
// them writes: every node below them once, in one pass over the steps, reading the context's
// dictionaries only. Nothing in that pass runs Python code, and nothing a right-hand side reads
// changes while the assignments write (their output is not what they read), so the words stay
// good for the whole run until something that may run code (a merge by the host's operators, a
// general walk) ends it; the assignments after that point fall back on their own tapes. A pass
// that fails (an entry that is not an int, a key not made of strings) leaves the words alone, and
// every assignment of the run then takes its own way, as if the pass had not been made.
struct Segment {
    std::size_t first = 0, end = 0; // the assignments [first, end)
    std::vector<Step> steps;        // none: a single assignment without a word tape
};

// The memory key of the last address a memory operand or target with a computed address met,
// kept for the next evaluation: along a trace the same addresses come again.
struct KeyCache {
    long long address = 0;
    PyObject *key = nullptr; // owned by the program
};

struct Program {
    Program() = default;
    Program(const Program &) = delete;
    Program &operator=(const Program &) = delete;
    ~Program() {
        for (KeyCache &c : node_keys)
            Py_XDECREF(c.key);
        for (KeyCache &c : target_keys)
            Py_XDECREF(c.key);
    }
    std::vector<KeyCache> node_keys;   // by node (memory operands)
    std::vector<KeyCache> target_keys; // by assignment (memory targets)
    std::vector<Node> nodes;
    std::vector<Assign> assigns;
    std::vector<Segment> segments; // the assignments in order, in runs
    bool assignments_none = false;
    // A flat program (see flat_apply): every assignment on words, each target a register slice
    // or a memory cell of at most 15 bytes. Its slots are the keys it writes in the order of
    // their first write, a known key once; `key` is borrowed from the held list, or nullptr for a
    // memory target whose address is computed (one slot per such assignment, `assign`).
    bool flat = false;
    struct FlatSlot {
        PyObject *key = nullptr;
        std::size_t assign = 0; // the first assignment that writes the slot
    };
    std::vector<FlatSlot> slots;
    // The most entries of the state one application of a flat program reads or writes: its
    // taint Loads, its taint memory reads and its slots.
    std::size_t touches = 0;
    // The word tape's memory: the word of a node and the epoch in which it was worked out.
    std::vector<Word> words;
    std::vector<std::uint64_t> stamps;
    std::uint64_t epoch = 1;
    // What a segment's pass found for each Load: kAbsent, kWhole (an exact int whose value is
    // the Load's word) or kLowBits (the word holds its low 64 bits only).
    std::vector<std::uint8_t> loaded;
};
inline constexpr std::uint8_t kAbsent = 0, kWhole = 1, kLowBits = 2;

struct CompiledObject {
    PyObject_HEAD
    Program *program;
    PyObject *held;        // list: every object the program refers to
    PyObject *instruction;
    PyObject *reads;
    PyObject *value_reads;
    PyObject *writes;
    bool dynamic;
};

PyTypeObject CompiledType = blank_type();

// ---------------------------------------------------------------------------------------------
// Compiling
// ---------------------------------------------------------------------------------------------

struct Compiler {
    Program &p;
    PyObject *held;
    PyObject *reads, *value_reads, *writes;
    bool dynamic = false;
    PyObject *members[5] = {}; // Op.AND, OR, XOR, LEFT, NOT
    std::unordered_map<PyObject *, std::int32_t> seen;
    PyObject *loads[2] = {}; // name -> Load node index, for values (0) and taint (1)

    ~Compiler() {
        Py_XDECREF(loads[0]);
        Py_XDECREF(loads[1]);
    }

    // The Load node of register `name` (an exact str): one per name and dictionary, so the tape
    // looks each register up once however many slices of it the circuit takes.
    std::int32_t load(PyObject *name, bool is_taint) noexcept {
        PyObject *&map = loads[is_taint];
        if (!map && !(map = PyDict_New()))
            return -2;
        PyObject *found = PyDict_GetItemWithError(map, name);
        if (found)
            return static_cast<std::int32_t>(PyLong_AsLong(found));
        if (PyErr_Occurred())
            return -2;
        Node n{Kind::Load};
        n.obj = name;
        n.is_taint = is_taint;
        const std::int32_t id = add(n);
        Ref index = Ref::steal(PyLong_FromLong(id));
        if (!index || PyDict_SetItem(map, name, index.get()) < 0)
            return -2;
        return id;
    }

    int hold(PyObject *o) noexcept { return PyList_Append(held, o); }

    std::int32_t add(Node n) noexcept {
        p.nodes.push_back(n);
        return static_cast<std::int32_t>(p.nodes.size() - 1);
    }

    std::int32_t callout(PyObject *obj) noexcept {
        if (hold(obj) < 0)
            return -2;
        dynamic = true;
        Node n{Kind::CallOut};
        n.obj = obj;
        n.tape_ok = false;
        n.guarded = may_override(Py_TYPE(obj)) || Py_IS_TYPE(obj, cls.cell);
        return add(n);
    }

    // The operator's position in `order`, settled without a call: -1 when it needs a call, -2
    // when it matches none (the node then raises, and is left to its own evaluation).
    int resolve(PyObject *op, const int *order, int count) noexcept {
        for (int i = 0; i < count; ++i) {
            PyObject *member = members[order[i]];
            if (!member)
                return -1;
            const int eq = equal_without_call(op, member);
            if (eq < 0)
                return -1;
            if (eq)
                return i;
        }
        return -2;
    }

    // What a node compiles to before its children: the kind, or CallOut.
    Kind classify(PyObject *obj, Kind *binary_kind) noexcept {
        PyTypeObject *t = Py_TYPE(obj);
        if (t == cls.taint_operand)
            return Kind::Reg;
        if (t == cls.constant)
            return Kind::Const;
        if (t == cls.memory_operand)
            return Kind::Mem;
        if (t == cls.avalanche)
            return Kind::Avalanche;
        if (t == cls.unary) {
            static constexpr int order[] = {4};
            return resolve(reinterpret_cast<UnaryExprObject *>(obj)->op, order, 1) == 0 ? Kind::Not
                                                                                      : Kind::CallOut;
        }
        if (t == cls.binary) {
            static constexpr int order[] = {0, 1, 2, 3};
            static constexpr Kind kinds[] = {Kind::And, Kind::Or, Kind::Xor, Kind::Shl};
            const int r = resolve(reinterpret_cast<BinaryExprObject *>(obj)->op, order, 4);
            if (r < 0)
                return Kind::CallOut;
            *binary_kind = kinds[r];
            return Kind::And; // marks a binary node; the real kind is in binary_kind
        }
        return Kind::CallOut;
    }

    // Compiles the tree below `root` (an Expr or None) without recursion: the node index, or -2
    // with an exception. Nodes of the module's own classes are shared by identity.
    std::int32_t expr(PyObject *root) noexcept {
        struct Frame {
            PyObject *obj;
            Kind kind;
            int next; // the next child to compile
            std::int32_t child[2];
        };
        std::vector<Frame> stack;
        std::int32_t result = -1;
        auto enter = [&](PyObject *obj) -> bool {
            // Leaves and shared nodes give a result at once; interior nodes push a frame.
            if (obj == Py_None) {
                Node n{Kind::NoneChild};
                n.tape_ok = false;
                result = add(n);
                return true;
            }
            auto it = seen.find(obj);
            if (it != seen.end()) {
                // -1 marks a node still being compiled: a cycle, left to the node's own evaluation.
                result = it->second >= 0 ? it->second : callout(obj);
                return true;
            }
            Kind bk = Kind::And;
            const Kind k = classify(obj, &bk);
            switch (k) {
            case Kind::CallOut:
                result = callout(obj);
                return true;
            case Kind::Reg: {
                auto *o = reinterpret_cast<TaintOperandObject *>(obj);
                if (hold(o->name) < 0) {
                    result = -2;
                    return true;
                }
                Node n{Kind::Reg};
                n.obj = o->name;
                n.is_taint = o->is_taint;
                n.start = o->bit_start;
                n.width = static_cast<long long>(o->bit_end) - o->bit_start + 1;
                if (!PyUnicode_CheckExact(o->name) || n.start < 0 || n.width <= 0 ||
                    n.start + n.width > 64) {
                    n.tape_ok = false; // the general walk's, every time
                } else if ((n.child[0] = load(o->name, o->is_taint)) == -2) {
                    result = -2;
                    return true;
                }
                if (PyUnicode_CheckExact(o->name) &&
                    PySet_Add(o->is_taint ? reads : value_reads, o->name) < 0) {
                    result = -2;
                    return true;
                }
                result = add(n);
                seen.emplace(obj, result);
                return true;
            }
            case Kind::Const: {
                auto *o = reinterpret_cast<ConstantObject *>(obj);
                if (hold(o->value) < 0) {
                    result = -2;
                    return true;
                }
                Node n{Kind::Const};
                n.obj = o->value;
                n.has_word = read_word(o->value, &n.word);
                n.tape_ok = n.has_word;
                result = add(n);
                seen.emplace(obj, result);
                return true;
            }
            default:
                break;
            }
            seen.emplace(obj, -1);
            stack.push_back(Frame{obj, k == Kind::And ? bk : k, 0, {-1, -1}});
            return false;
        };
        if (enter(root))
            return result;
        while (!stack.empty()) {
            Frame &f = stack.back();
            if (result == -2)
                return -2;
            const int count = f.kind == Kind::And || f.kind == Kind::Or || f.kind == Kind::Xor ||
                                      f.kind == Kind::Shl
                                  ? 2
                                  : 1;
            if (f.next > 0)
                f.child[f.next - 1] = result;
            if (f.next < count) {
                PyObject *c = nullptr;
                switch (f.kind) {
                case Kind::Mem:
                    c = reinterpret_cast<MemoryOperandObject *>(f.obj)->address_expr;
                    break;
                case Kind::Avalanche:
                    c = reinterpret_cast<AvalancheExprObject *>(f.obj)->expr;
                    break;
                case Kind::Not:
                    c = reinterpret_cast<UnaryExprObject *>(f.obj)->expr;
                    break;
                default: {
                    auto *b = reinterpret_cast<BinaryExprObject *>(f.obj);
                    c = f.next == 0 ? b->lhs : b->rhs;
                }
                }
                ++f.next;
                if (enter(c) && result == -2)
                    return -2;
                continue;
            }
            Node n{f.kind};
            n.child[0] = f.child[0];
            n.child[1] = f.child[1];
            n.tape_ok = p.nodes[static_cast<std::size_t>(n.child[0])].tape_ok &&
                        (count == 1 || p.nodes[static_cast<std::size_t>(n.child[1])].tape_ok);
            if (f.kind == Kind::Mem) {
                auto *o = reinterpret_cast<MemoryOperandObject *>(f.obj);
                n.start = o->size;
                n.is_taint = o->is_taint;
                const Node &a = p.nodes[static_cast<std::size_t>(n.child[0])];
                if (a.kind == Kind::Const && a.has_word && word_fits_long_long(a.word)) {
                    Ref key = Ref::steal(memory_key_words(static_cast<long long>(a.word), o->size));
                    if (!key || hold(key.get()) < 0 ||
                        PySet_Add(o->is_taint ? reads : value_reads, key.get()) < 0)
                        return -2;
                    n.key = key.get();
                } else {
                    dynamic = true;
                }
            } else if (f.kind == Kind::Avalanche) {
                n.start = reinterpret_cast<AvalancheExprObject *>(f.obj)->size_bits;
            }
            PyObject *done = f.obj;
            stack.pop_back();
            result = add(n);
            seen[done] = result;
        }
        return result;
    }

    // The word tape of the nodes below `root`: post-order, each node once.
    void tape(std::int32_t root, std::vector<std::int32_t> &out, std::vector<std::uint8_t> &mark) noexcept {
        std::vector<std::pair<std::int32_t, int>> stack{{root, 0}};
        while (!stack.empty()) {
            auto &[id, next] = stack.back();
            const Node &n = p.nodes[static_cast<std::size_t>(id)];
            const int count = n.kind == Kind::Load || n.kind == Kind::Const ? 0
                              : n.kind == Kind::Reg ? (n.child[0] >= 0 ? 1 : 0)
                              : n.kind == Kind::And || n.kind == Kind::Or || n.kind == Kind::Xor ||
                                      n.kind == Kind::Shl
                                  ? 2
                                  : 1;
            if (next < count) {
                const std::int32_t c = n.child[next++];
                if (!mark[static_cast<std::size_t>(c)]) {
                    mark[static_cast<std::size_t>(c)] = 1;
                    stack.emplace_back(c, 0);
                }
                continue;
            }
            out.push_back(id);
            stack.pop_back();
        }
    }

    int assignment(PyObject *obj, Assign &a) noexcept {
        if (!PyObject_TypeCheck(obj, cls.assignment)) {
            a.not_assignment = true;
            a.error_text = PyUnicode_FromFormat(msg::cannot_convert, Py_TYPE(obj)->tp_name,
                                                cls.assignment->tp_name);
            if (!a.error_text)
                return -1;
            const int r = hold(a.error_text);
            Py_DECREF(a.error_text);
            return r;
        }
        auto *t = reinterpret_cast<TaintAssignmentObject *>(obj);
        bool tape_ok = true;
        if (t->expression != Py_None) {
            a.rhs = Rhs::Expression;
            a.root = expr(t->expression);
            if (a.root == -2)
                return -1;
            tape_ok = p.nodes[static_cast<std::size_t>(a.root)].tape_ok;
        } else if (t->expression_str != Py_None && PyUnicode_GET_LENGTH(t->expression_str) > 0) {
            a.rhs = Rhs::Raise;
            a.error_type = PyExc_NotImplementedError;
            a.error_text = PyUnicode_FromString(msg::string_expression);
            tape_ok = false;
        } else if (t->dependencies == Py_None) {
            a.rhs = Rhs::Raise;
            a.error_type = PyExc_TypeError;
            a.error_text = PyUnicode_FromString(msg::none_not_iterable);
            tape_ok = false;
        } else {
            a.rhs = Rhs::Dependencies;
            Ref deps = Ref::steal(PyList_GetSlice(t->dependencies, 0, PY_SSIZE_T_MAX));
            if (!deps || hold(deps.get()) < 0)
                return -1;
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(deps.get()); ++i) {
                PyObject *d = PyList_GET_ITEM(deps.get(), i);
                Dep dep;
                if (d != Py_None && !PyObject_TypeCheck(d, cls.expr)) {
                    // The rest is never reached.
                    a.error_type = PyExc_TypeError;
                    a.error_text = PyUnicode_FromFormat(msg::cannot_convert, Py_TYPE(d)->tp_name,
                                                        cls.expr->tp_name);
                    a.deps.push_back(dep);
                    tape_ok = false;
                    break;
                }
                dep.node = expr(d);
                if (dep.node == -2)
                    return -1;
                tape_ok = tape_ok && p.nodes[static_cast<std::size_t>(dep.node)].tape_ok;
                a.deps.push_back(dep);
            }
        }
        if (a.error_type) {
            if (!a.error_text || hold(a.error_text) < 0) {
                Py_XDECREF(a.error_text);
                return -1;
            }
            Py_DECREF(a.error_text);
        }
        PyObject *target = t->target;
        if (Py_IS_TYPE(target, cls.taint_operand)) {
            auto *o = reinterpret_cast<TaintOperandObject *>(target);
            a.target = Target::Register;
            a.target_obj = o->name;
            a.bit_start = o->bit_start;
            a.bit_end = o->bit_end;
            const long long width = static_cast<long long>(o->bit_end) - o->bit_start + 1;
            a.word_merge = o->bit_start >= 0 && width >= 0 && o->bit_start + width <= kWordBits;
            if (a.word_merge)
                a.mask = ((static_cast<unsigned __int128>(1) << width) - 1) << o->bit_start;
            if (hold(o->name) < 0 || (PyUnicode_CheckExact(o->name) && PySet_Add(writes, o->name) < 0))
                return -1;
        } else if (Py_IS_TYPE(target, cls.memory_operand)) {
            auto *o = reinterpret_cast<MemoryOperandObject *>(target);
            a.target = Target::Memory;
            a.mem_size = o->size;
            const long long end = static_cast<long long>(o->size) * 8 - 1;
            a.end_ok = end >= INT32_MIN && end <= INT32_MAX;
            // The address is evaluated as an ordinary method call: a node of the module's own
            // compiles, anything else is called without the node guard.
            PyObject *ae = o->address_expr;
            if (ae == Py_None || (!may_override(Py_TYPE(ae)) && PyObject_TypeCheck(ae, cls.expr))) {
                a.address = expr(ae);
            } else {
                a.address = callout(ae);
                if (a.address >= 0)
                    p.nodes[static_cast<std::size_t>(a.address)].guarded = false;
            }
            if (a.address == -2)
                return -1;
            const Node &an = p.nodes[static_cast<std::size_t>(a.address)];
            tape_ok = tape_ok && an.tape_ok && a.end_ok;
            if (an.kind == Kind::Const && an.has_word && word_fits_long_long(an.word)) {
                Ref key = Ref::steal(memory_key_words(static_cast<long long>(an.word), o->size));
                if (!key || hold(key.get()) < 0 || PySet_Add(writes, key.get()) < 0)
                    return -1;
                a.mem_key = key.get();
            } else {
                dynamic = true;
            }
        } else {
            a.target = PyObject_TypeCheck(target, cls.memory_operand) ? Target::OtherMemory
                                                                       : Target::OtherRegister;
            a.target_obj = target;
            dynamic = true;
            tape_ok = false;
            if (hold(target) < 0)
                return -1;
        }
        a.fast = tape_ok;
        if (a.fast) {
            std::vector<std::uint8_t> mark(p.nodes.size(), 0);
            auto visit = [&](std::int32_t root) {
                if (!mark[static_cast<std::size_t>(root)]) {
                    mark[static_cast<std::size_t>(root)] = 1;
                    tape(root, a.tape, mark);
                }
            };
            if (a.rhs == Rhs::Expression)
                visit(a.root);
            else
                for (const Dep &d : a.deps)
                    visit(d.node);
            if (a.target == Target::Memory)
                visit(a.address);
        }
        return 0;
    }
};

// The formula of node `id` over whole words (see VecOp), for an assignment whose target starts at
// bit `start` and is `width` bits wide, appended to `out`: false where the node is not made of
// NOT, AND, OR and XOR over register slices as wide as the target.
bool vector_formula(const Program &p, std::int32_t id, long long start, long long width,
                    std::vector<VecOp> &out) noexcept {
    if (out.size() >= kMaxVecOps)
        return false;
    const Node &n = p.nodes[static_cast<std::size_t>(id)];
    switch (n.kind) {
    case Kind::Reg: {
        const long long shift = n.start - start;
        if (n.width != width || n.child[0] < 0 || shift < -kWordBits || shift > 64)
            return false;
        out.push_back(VecOp{VecOp::Leaf, n.child[0], static_cast<std::int32_t>(shift)});
        return true;
    }
    case Kind::Not:
        if (!vector_formula(p, n.child[0], start, width, out))
            return false;
        out.push_back(VecOp{VecOp::Not});
        return true;
    case Kind::And:
    case Kind::Or:
    case Kind::Xor:
        if (!vector_formula(p, n.child[0], start, width, out) ||
            !vector_formula(p, n.child[1], start, width, out))
            return false;
        out.push_back(VecOp{n.kind == Kind::And ? VecOp::And
                            : n.kind == Kind::Or ? VecOp::Or
                                                 : VecOp::Xor});
        return true;
    default:
        return false;
    }
}

// The formula of an assignment's right-hand side (see vector_formula); empty where it has none.
std::vector<VecOp> vector_formula(const Program &p, const Assign &a) noexcept {
    std::vector<VecOp> out;
    const long long start = a.bit_start;
    const long long width = static_cast<long long>(a.bit_end) - a.bit_start + 1;
    bool ok = true;
    if (a.rhs == Rhs::Expression) {
        ok = vector_formula(p, a.root, start, width, out);
    } else if (a.deps.empty()) {
        out.push_back(VecOp{VecOp::Zero});
    } else {
        for (std::size_t i = 0; ok && i < a.deps.size(); ++i) {
            ok = vector_formula(p, a.deps[i].node, start, width, out);
            if (ok && i > 0)
                out.push_back(VecOp{VecOp::Or});
        }
    }
    if (!ok || out.size() > kMaxVecOps)
        out.clear();
    return out;
}

// Runs of writes to one register within each stretch of assignments with word tapes (see
// Assign::run_end), and the formula of each run whose later writes share one (Assign::vec).
// Bitwise operators act on each bit alone, so bit p of the formula over words shifted by their
// distances is bit p - start of the same formula over one assignment's slices, for each target
// [start, start + width) it covers: one merge of the formula's word under the union of the later
// targets gives what their merges one after the other give, overlapping targets included.
void find_runs(Program &p) noexcept {
    for (std::size_t k = 0; k < p.assigns.size(); ++k) {
        Assign &a = p.assigns[k];
        if (!a.fast || a.target != Target::Register || !a.word_merge)
            continue;
        std::size_t m = k + 1;
        while (m < p.assigns.size() && p.assigns[m].fast &&
               p.assigns[m].target == Target::Register && p.assigns[m].word_merge &&
               p.assigns[m].target_obj == a.target_obj)
            ++m;
        if (m == k + 1)
            continue;
        a.run_end = m;
        std::vector<VecOp> formula = vector_formula(p, p.assigns[k + 1]);
        unsigned __int128 mask = p.assigns[k + 1].mask;
        for (std::size_t j = k + 2; !formula.empty() && j < m; ++j) {
            if (vector_formula(p, p.assigns[j]) != formula)
                formula.clear();
            mask |= p.assigns[j].mask;
        }
        if (!formula.empty()) {
            a.vec = std::move(formula);
            a.vec_mask = mask;
            for (std::size_t j = k + 1; j < m; ++j)
                p.assigns[j].vector_tail = true;
        }
        k = m - 1;
    }
}

// The segments of a compiled program: each maximal run of assignments with a word tape becomes
// one segment whose steps are the nodes of their tapes, each once, in the order of the tapes
// (post-order, so a node comes after its operands). The nodes only the later writes of a run with
// a formula use are left out: the formula makes those writes.
int make_segments(Program &p) noexcept {
    find_runs(p);
    // The nodes some assignment needs steps for.
    std::vector<std::uint8_t> needed(p.nodes.size(), 0);
    for (const Assign &a : p.assigns) {
        if (!a.vector_tail)
            for (const std::int32_t entry : a.tape)
                needed[static_cast<std::size_t>(entry < 0 ? ~entry : entry)] = 1;
        for (const VecOp &op : a.vec) // the formula reads the Loads' words
            if (op.op == VecOp::Leaf)
                needed[static_cast<std::size_t>(op.load)] = 1;
    }
    p.loaded.assign(p.nodes.size(), kLowBits);
    // The keys the assignments before the current one write, as far as they are known.
    Ref written = Ref::steal(PySet_New(nullptr));
    if (!written)
        return -1;
    bool unknown_written = false;
    auto note_write = [&](const Assign &a) -> int {
        if (a.not_assignment)
            return 0; // it raises: nothing after it runs
        if (a.target == Target::Register)
            return PySet_Add(written.get(), a.target_obj);
        if (a.target == Target::Memory && a.mem_key)
            return PySet_Add(written.get(), a.mem_key);
        unknown_written = true;
        return 0;
    };
    // The taint Load of each register name.
    Ref taint_loads = Ref::steal(PyDict_New());
    if (!taint_loads)
        return -1;
    for (std::size_t id = 0; id < p.nodes.size(); ++id) {
        const Node &n = p.nodes[id];
        if (n.kind != Kind::Load || !n.is_taint)
            continue;
        Ref index = Ref::steal(PyLong_FromSize_t(id));
        if (!index || PyDict_SetItem(taint_loads.get(), n.obj, index.get()) < 0)
            return -1;
    }
    // mark[id] == number: the node is a step of segment `number`; whole[id] == number: its word
    // is read as it is there. Numbers rather than flags, so that nothing is cleared per segment.
    std::vector<std::uint32_t> mark(p.nodes.size(), 0), whole(p.nodes.size(), 0);
    // How many parents, assignments and addresses read each node's word; and the step that
    // works a node out, in the segment that `mark` names.
    std::vector<std::uint32_t> readers(p.nodes.size(), 0);
    std::vector<std::size_t> step_of(p.nodes.size(), 0);
    for (const Node &n : p.nodes)
        for (const std::int32_t c : n.child)
            if (c >= 0)
                ++readers[static_cast<std::size_t>(c)];
    for (const Assign &a : p.assigns) {
        if (a.root >= 0)
            ++readers[static_cast<std::size_t>(a.root)];
        for (const Dep &d : a.deps)
            if (d.node >= 0)
                ++readers[static_cast<std::size_t>(d.node)];
        if (a.address >= 0)
            ++readers[static_cast<std::size_t>(a.address)];
    }
    std::uint32_t number = 0;
    for (std::size_t i = 0; i < p.assigns.size();) {
        Segment seg;
        seg.first = i;
        if (!p.assigns[i].fast) {
            if (note_write(p.assigns[i]) < 0)
                return -1;
            seg.end = ++i;
            p.segments.push_back(std::move(seg));
            continue;
        }
        ++number;
        // The register slices whose words are read as they are: the values of the assignments
        // (roots, dependencies, addresses) and the addresses of memory operands.
        std::size_t end = i;
        for (; end < p.assigns.size() && p.assigns[end].fast; ++end) {
            const Assign &a = p.assigns[end];
            if (a.rhs == Rhs::Expression)
                whole[static_cast<std::size_t>(a.root)] = number;
            for (const Dep &d : a.deps)
                whole[static_cast<std::size_t>(d.node)] = number;
            if (a.target == Target::Memory)
                whole[static_cast<std::size_t>(a.address)] = number;
            for (const std::int32_t entry : a.tape) {
                const Node &n = p.nodes[static_cast<std::size_t>(entry < 0 ? ~entry : entry)];
                if (n.kind == Kind::Mem)
                    whole[static_cast<std::size_t>(n.child[0])] = number;
            }
        }
        auto is_slice = [&](std::int32_t id) {
            const Node &n = p.nodes[static_cast<std::size_t>(id)];
            return n.kind == Kind::Reg && whole[static_cast<std::size_t>(id)] != number;
        };
        for (; i < end; ++i) {
            for (const std::int32_t entry : p.assigns[i].tape) {
                const auto id = static_cast<std::size_t>(entry < 0 ? ~entry : entry);
                const Node &n = p.nodes[id];
                if (mark[id] == number || n.kind == Kind::Const || !needed[id] ||
                    is_slice(static_cast<std::int32_t>(id)))
                    continue;
                mark[id] = number;
                // NOT of an operator whose result nothing else reads: that operator's step
                // writes the complement in its place.
                if (n.kind == Kind::Not) {
                    const auto x = static_cast<std::size_t>(n.child[0]);
                    Step *op = readers[x] == 1 && mark[x] == number ? &seg.steps[step_of[x]] : nullptr;
                    if (op && (op->kind == Kind::And || op->kind == Kind::Or || op->kind == Kind::Xor)) {
                        op->kind = op->kind == Kind::And ? Kind::NotAnd
                                   : op->kind == Kind::Or ? Kind::NotOr
                                                          : Kind::NotXor;
                        op->dst = static_cast<std::int32_t>(id);
                        continue;
                    }
                }
                step_of[id] = seg.steps.size();
                Step st{n.kind};
                st.is_taint = n.is_taint;
                st.dst = static_cast<std::int32_t>(id);
                // A step without an operand reads its own word as one, unused.
                st.a = n.child[0] >= 0 ? n.child[0] : st.dst;
                st.b = n.child[1] >= 0 ? n.child[1] : st.dst;
                st.start = n.start;
                if (n.kind == Kind::Reg)
                    st.keep = slice_keep(n.width);
                st.obj = n.kind == Kind::Mem ? n.key : n.obj;
                const bool folds = n.kind == Kind::Not || n.kind == Kind::Avalanche ||
                                   n.kind == Kind::And || n.kind == Kind::Or ||
                                   n.kind == Kind::Xor || n.kind == Kind::Shl;
                if (folds && is_slice(st.a)) {
                    const Node &r = p.nodes[static_cast<std::size_t>(st.a)];
                    st.slice_a = true;
                    st.a = r.child[0];
                    st.start_a = static_cast<std::int32_t>(r.start);
                    st.keep_a = slice_keep(r.width);
                }
                if (folds && n.child[1] >= 0 && is_slice(st.b)) {
                    const Node &r = p.nodes[static_cast<std::size_t>(st.b)];
                    st.slice_b = true;
                    st.b = r.child[0];
                    st.start_b = static_cast<std::int32_t>(r.start);
                    st.keep_b = slice_keep(r.width);
                }
                seg.steps.push_back(st);
            }
        }
        seg.end = i;
        // The first writes of registers the pass loads: their old entries are those loads.
        for (std::size_t k = seg.first; k < seg.end; ++k) {
            Assign &a = p.assigns[k];
            if (a.target == Target::Register && a.word_merge && !unknown_written &&
                PyUnicode_CheckExact(a.target_obj)) {
                const int seen = PySet_Contains(written.get(), a.target_obj);
                if (seen < 0)
                    return -1;
                PyObject *load = seen ? nullptr : PyDict_GetItemWithError(taint_loads.get(), a.target_obj);
                if (!load && PyErr_Occurred())
                    return -1;
                const std::size_t id = load ? PyLong_AsSize_t(load) : 0;
                if (load && mark[id] == number)
                    a.old_load = static_cast<std::int32_t>(id);
            }
            if (note_write(a) < 0)
                return -1;
        }
        p.segments.push_back(std::move(seg));
    }
    return 0;
}

// The most keys a flat program writes.
inline constexpr std::size_t kFlatSlots = 16;

// Marks the program flat where it is (see Program::flat) and gives each assignment its slot.
// 0, or -1 with an exception.
int make_flat(Program &p) noexcept {
    if (p.assignments_none)
        return 0;
    Ref known = Ref::steal(PyDict_New()); // a known key's text: its slot
    if (!known)
        return -1;
    std::vector<Program::FlatSlot> slots;
    for (std::size_t i = 0; i < p.assigns.size(); ++i) {
        Assign &a = p.assigns[i];
        PyObject *key = nullptr;
        if (!a.fast)
            return 0;
        if (a.target == Target::Register) {
            if (!a.word_merge || !PyUnicode_CheckExact(a.target_obj))
                return 0;
            key = a.target_obj;
        } else if (a.target == Target::Memory) {
            if (a.mem_size < 1 || a.mem_size > kWordBits / 8)
                return 0;
            key = a.mem_key;
            a.mask = (static_cast<unsigned __int128>(1) << (a.mem_size * 8)) - 1;
        } else {
            return 0;
        }
        if (key) {
            PyObject *found = PyDict_GetItemWithError(known.get(), key);
            if (found) {
                a.slot = PyLong_AsSize_t(found);
                continue;
            }
            if (PyErr_Occurred())
                return -1;
            Ref index = Ref::steal(PyLong_FromSize_t(slots.size()));
            if (!index || PyDict_SetItem(known.get(), key, index.get()) < 0)
                return -1;
        }
        if (slots.size() == kFlatSlots)
            return 0;
        a.slot = slots.size();
        slots.push_back(Program::FlatSlot{key, i});
    }
    p.slots = std::move(slots);
    p.touches = p.slots.size();
    for (const Segment &seg : p.segments)
        for (const Step &st : seg.steps)
            if ((st.kind == Kind::Load || st.kind == Kind::Mem) && st.is_taint)
                ++p.touches;
    p.flat = true;
    return 0;
}

// ---------------------------------------------------------------------------------------------
// The state's entries as words, over a stretch of a run
// ---------------------------------------------------------------------------------------------

// The entries an instruction or a stretch of a run changed, boxed, each with the place it goes to,
// and held until they are stored. All are boxed before any is stored, so that running out of
// memory while boxing stores none; most instructions change one or two entries and many none, so the boxes
// are held by a count rather than by an array of owned references.
template <std::size_t N>
class BoxedEntries {
public:
    BoxedEntries() noexcept = default;
    BoxedEntries(const BoxedEntries &) = delete;
    BoxedEntries &operator=(const BoxedEntries &) = delete;
    ~BoxedEntries() {
        for (std::size_t j = 0; j < count_; ++j)
            Py_DECREF(box_[j]);
    }
    // Boxes `w` for place `place`: false with an exception (memory).
    [[nodiscard]] bool add(Word w, std::size_t place) noexcept {
        PyObject *box = box_entry(w);
        if (!box)
            return false;
        box_[count_] = box;
        place_[count_++] = place;
        return true;
    }
    // Stores each into `dict` under the key `key_of(place)`, in the order they were added: 0, or
    // -1 with an exception.
    template <class KeyOf>
    [[nodiscard]] int store(PyObject *dict, KeyOf key_of) noexcept {
        for (std::size_t j = 0; j < count_; ++j)
            if (PyDict_SetItem(dict, key_of(place_[j]), box_[j]) < 0)
                return -1;
        return 0;
    }

private:
    PyObject *box_[N];
    std::size_t place_[N];
    std::size_t count_ = 0;
};

// The entries of the taint state that a run over a list of flat steps keeps as words, read from
// the state once and written back at the moments where Python code may run (see run). In between
// nothing but the run reads or changes the state: a flat step runs no Python code, a list's items
// are taken without a call, and the interpreter lock is held throughout. The written entries go
// back in the order of their first write, so that a new key takes the place it would have taken
// step by step, and an entry whose word ends as it began is not stored again. The entries stay
// known after they are stored, for as long as the state's version tag says nothing else changed
// it (compat.hpp).
class StateCache {
public:
    static constexpr std::size_t kCapacity = 64;

    explicit StateCache(PyObject *state) noexcept : state_(state) {}
    StateCache(const StateCache &) = delete;
    StateCache &operator=(const StateCache &) = delete;
    ~StateCache() { forget(); }

    std::size_t room() const noexcept { return kCapacity - count_; }

    // Forgets every entry where something else changed the state since the last store.
    void check() noexcept {
        if (count_ && compat::dict_version(state_) != version_)
            forget();
    }

    // The entry of `key` (an exact str), read from the state on first need: its index, or -1
    // where the state's entry is not an int of a word, or the key's hash cannot be had (no
    // exception either way). There must be room for one more.
    int find(PyObject *key) noexcept {
        Py_hash_t hash = reinterpret_cast<PyASCIIObject *>(key)->hash;
        if (hash == -1 && (hash = PyObject_Hash(key)) == -1) {
            PyErr_Clear();
            return -1;
        }
        std::size_t i = static_cast<std::size_t>(hash) & kMask;
        for (; index_[i]; i = (i + 1) & kMask) {
            Entry &e = entries_[index_[i] - 1];
            if (e.key == key || (e.hash == hash && same_text(e.key, key)))
                return index_[i] - 1;
        }
        PyObject *found = nullptr;
        if (!compat::str_table_get(state_, key, &found) &&
            !(found = PyDict_GetItemWithError(state_, key)) && PyErr_Occurred()) {
            PyErr_Clear();
            return -1;
        }
        Entry e{key, hash, 0, 0, found != nullptr, false};
        if (found && !read_word(found, &e.base))
            return -1;
        e.value = e.base;
        if (!count_)
            version_ = compat::dict_version(state_);
        Py_INCREF(key);
        entries_[count_] = e;
        index_[i] = static_cast<std::uint8_t>(++count_);
        return static_cast<int>(count_ - 1);
    }
    // The entry's word, and whether the state has the key (or the run wrote it).
    Word value(int entry) const noexcept { return entries_[entry].value; }
    bool present(int entry) const noexcept {
        return entries_[entry].written || entries_[entry].base_present;
    }
    void write(int entry, Word w) noexcept {
        Entry &e = entries_[entry];
        if (!e.written) {
            e.written = true;
            order_[written_++] = static_cast<std::uint8_t>(entry);
        }
        e.value = w;
    }

    // Stores the written entries whose words changed, in the order of their first write; the
    // entries then stand for the state as it is. 0, or -1 with an exception (memory: every entry
    // is forgotten then, and the run ends with the error). Entries are written only by flat steps, each after
    // its check(), with no Python code run since: where there are any, nothing else changed
    // the state meanwhile. Where there are none, the entries are only checked.
    int store() noexcept {
        if (!written_) {
            check();
            return 0;
        }
        BoxedEntries<kCapacity> boxes;
        for (std::size_t j = 0; j < written_; ++j) {
            const Entry &e = entries_[order_[j]];
            if ((!e.base_present || e.value != e.base) && !boxes.add(e.value, order_[j])) {
                forget();
                return -1;
            }
        }
        if (boxes.store(state_, [this](std::size_t entry) { return entries_[entry].key; }) < 0) {
            forget();
            return -1;
        }
        for (std::size_t j = 0; j < written_; ++j) {
            Entry &e = entries_[order_[j]];
            e.base = e.value;
            e.base_present = true;
            e.written = false;
        }
        written_ = 0;
        version_ = compat::dict_version(state_);
        return 0;
    }
    // Stores the written entries, then forgets every entry.
    int flush() noexcept {
        const int result = store();
        forget();
        return result;
    }

private:
    static constexpr std::size_t kSlots = 2 * kCapacity; // the index at most half full
    static constexpr std::size_t kMask = kSlots - 1;
    struct Entry {
        PyObject *key;     // held
        Py_hash_t hash;
        Word base;         // the state's entry as read (0 where absent)
        Word value;        // the entry now
        bool base_present; // the state had the key
        bool written;
    };
    void forget() noexcept {
        for (std::size_t j = 0; j < count_; ++j)
            Py_DECREF(entries_[j].key);
        if (count_)
            std::memset(index_, 0, sizeof index_);
        count_ = written_ = 0;
    }
    PyObject *state_;
    std::uint64_t version_ = 0; // the state's version tag when the entries were last stored
    Entry entries_[kCapacity];
    std::uint8_t order_[kCapacity];
    std::uint8_t index_[kSlots] = {}; // entry + 1, 0 for none
    std::size_t count_ = 0, written_ = 0;
};

// ---------------------------------------------------------------------------------------------
// The environment of one evaluation: where the dictionaries are read, and the context for
// call-outs (made on first need when applying to a state)
// ---------------------------------------------------------------------------------------------

struct Env {
    PyObject *context = nullptr; // borrowed (evaluate) or owned below (apply)
    Ref made;                    // the context apply makes on first need
    PyObject *state = nullptr;   // apply: the state and the values before a context is made
    PyObject *values = nullptr;  // apply: the values dict, or nullptr for `values or {}`
    PyObject *simulator = nullptr;
    StateCache *cache = nullptr; // a run's entries of the state as words (flat steps only)
    bool clean = true;           // no Python code may have run in this evaluation yet

    // The context a call-out receives.
    PyObject *ctx() noexcept {
        if (context)
            return context;
        Ref values_dict = values ? Ref::borrow(values) : Ref::steal(PyDict_New());
        if (!values_dict)
            return nullptr;
        PyObject *args[] = {state, values_dict.get(), simulator ? simulator : Py_None};
        made = Ref::steal(PyObject_Vectorcall(reinterpret_cast<PyObject *>(cls.eval_context),
                                              args, 3, nullptr));
        context = made.get();
        return context;
    }
    // The dictionary an operand reads; nullptr for a None context or dictionary (the general walk
    // raises then, the tape leaves).
    PyObject *dict(bool is_taint) noexcept {
        if (context) {
            if (context == Py_None)
                return nullptr;
            auto *c = reinterpret_cast<EvalContextObject *>(context);
            PyObject *d = is_taint ? c->input_taint : c->input_values;
            return d == Py_None ? nullptr : d;
        }
        return is_taint ? state : values;
    }
};

PyObject *empty_dict = nullptr; // read for `values or {}` until a context is made

// ---------------------------------------------------------------------------------------------
// The word tape
// ---------------------------------------------------------------------------------------------

// The memory key of `address` and `size` (a new reference, or nullptr with an exception), taken
// from `cache` where it holds that address; a str made anew replaces the one the cache held.
PyObject *cached_memory_key(KeyCache &cache, long long address, long long size) noexcept {
    if (cache.key && cache.address == address)
        return Py_NewRef(cache.key);
    PyObject *key = memory_key_words(address, size);
    if (!key)
        return nullptr;
    Py_XSETREF(cache.key, Py_NewRef(key));
    cache.address = address;
    return key;
}

// The word programs' reads. Each runs no code: `d` is a dictionary keyed by strings only. False
// where the program cannot go on on words (no word, a key that cannot be made), with no
// exception set.

// A register's entry, dict.get(name, 0): its whole value where it fits a word (its low 64 bits are
// the word's), else its low 64 bits, all that slices below bit 64 take; `what` says which.
inline bool load_word(PyObject *d, PyObject *name, Word *w, std::uint8_t *what) noexcept {
    PyObject *found = nullptr;
    if (!compat::str_table_get(d, name, &found))
        found = PyDict_GetItemWithError(d, name);
    std::uint64_t low = 0;
    if (found) {
        if (read_word(found, w)) {
            *what = kWhole;
        } else if (read_low_bits(found, &low)) {
            *w = static_cast<Word>(low);
            *what = kLowBits;
        } else {
            return false;
        }
    } else if (PyErr_Occurred()) {
        PyErr_Clear();
        return false;
    } else {
        *w = 0;
        *what = kAbsent;
    }
    return true;
}

// A memory cell's entry: under `key` where the address is known, else under the key of the
// address word (through `cache`).
inline bool memory_word(PyObject *d, PyObject *key, Word address, long long size, KeyCache &cache,
                        Word *w) noexcept {
    if (!word_fits_long_long(address))
        return false;
    Ref made;
    if (!key) {
        made = Ref::steal(cached_memory_key(cache, static_cast<long long>(address), size));
        if (!made) {
            PyErr_Clear();
            return false;
        }
        key = made.get();
    }
    PyObject *found = nullptr;
    if (!compat::str_table_get(d, key, &found))
        found = PyDict_GetItemWithError(d, key);
    if (found)
        return read_word(found, w);
    if (PyErr_Occurred()) {
        PyErr_Clear();
        return false;
    }
    *w = 0;
    return true;
}

// All `size_bits` bits set where the input is not zero, while that fits a word.
inline bool avalanche_word(Word input, long long size_bits, Word *w) noexcept {
    if (input == 0) {
        *w = 0;
        return true;
    }
    if (size_bits < 0 || size_bits > kWordBits)
        return false;
    *w = (static_cast<Word>(1) << size_bits) - 1;
    return true;
}

// Runs the tape of `a`: true when every node on it was worked out on words, running no code.
bool run_tape(Program &p, const Assign &a, Env &env) noexcept {
    const std::uint64_t epoch = p.epoch;
    Word *words = p.words.data();
    std::uint64_t *stamps = p.stamps.data();
    for (const std::int32_t entry : a.tape) {
        const bool shared = entry < 0;
        const auto i = static_cast<std::size_t>(shared ? ~entry : entry);
        if (shared && stamps[i] == epoch)
            continue;
        const Node &n = p.nodes[i];
        Word w = 0;
        switch (n.kind) {
        case Kind::Reg:
            w = low_bits_slice(static_cast<std::uint64_t>(words[static_cast<std::size_t>(n.child[0])]),
                               n.start, n.width);
            break;
        case Kind::Load: {
            PyObject *d = env.dict(n.is_taint);
            if (!d) {
                if (env.context)
                    return false;
                d = empty_dict;
            }
            if (!str_keyed(d) || !load_word(d, n.obj, &w, &p.loaded[i]))
                return false;
            break;
        }
        case Kind::Const:
            w = n.word;
            break;
        case Kind::Mem: {
            PyObject *d = env.dict(n.is_taint);
            if (!d && !env.context && !n.is_taint)
                d = empty_dict;
            if (!d || !str_keyed(d) ||
                !memory_word(d, n.key, words[static_cast<std::size_t>(n.child[0])], n.start,
                             p.node_keys[i], &w))
                return false;
            break;
        }
        case Kind::Not:
            w = ~words[static_cast<std::size_t>(n.child[0])];
            break;
        // Each operator a case of its own, so that word_binary is settled at compile time.
        case Kind::And:
            word_binary(WordOp::And, words[static_cast<std::size_t>(n.child[0])],
                        words[static_cast<std::size_t>(n.child[1])], &w);
            break;
        case Kind::Or:
            word_binary(WordOp::Or, words[static_cast<std::size_t>(n.child[0])],
                        words[static_cast<std::size_t>(n.child[1])], &w);
            break;
        case Kind::Xor:
            word_binary(WordOp::Xor, words[static_cast<std::size_t>(n.child[0])],
                        words[static_cast<std::size_t>(n.child[1])], &w);
            break;
        case Kind::Shl:
            if (!word_binary(WordOp::Lshift, words[static_cast<std::size_t>(n.child[0])],
                             words[static_cast<std::size_t>(n.child[1])], &w))
                return false;
            break;
        case Kind::Avalanche:
            if (!avalanche_word(words[static_cast<std::size_t>(n.child[0])], n.start, &w))
                return false;
            break;
        default:
            return false;
        }
        words[i] = w;
        if (shared)
            stamps[i] = epoch;
    }
    return true;
}

// Works out the steps of a segment: true when every one was done on words, running no code. The
// dictionaries are settled once for the pass, as nothing in it can change them.
// The operands of an operator step: their words, or their slices of a Load.
[[gnu::always_inline]] inline Word operand_a(const Step &st, const Word *words) noexcept {
    return st.slice_a ? static_cast<Word>((static_cast<std::uint64_t>(words[st.a]) >> st.start_a) & st.keep_a)
                      : words[st.a];
}
[[gnu::always_inline]] inline Word operand_b(const Step &st, const Word *words) noexcept {
    return st.slice_b ? static_cast<Word>((static_cast<std::uint64_t>(words[st.b]) >> st.start_b) & st.keep_b)
                      : words[st.b];
}

bool run_segment(Program &p, const Segment &seg, Env &env) noexcept {
    PyObject *dicts[2];
    for (int t = 0; t < 2; ++t) {
        PyObject *d = env.dict(t != 0);
        if (!d && !env.context)
            d = empty_dict;
        dicts[t] = d && str_keyed(d) ? d : nullptr;
    }
    Word *words = p.words.data();
    for (const Step &st : seg.steps) {
        Word w = 0;
        switch (st.kind) {
        case Kind::Load: {
            if (st.is_taint && env.cache) {
                const int entry = env.cache->find(st.obj);
                if (entry < 0)
                    return false;
                w = env.cache->value(entry);
                p.loaded[static_cast<std::size_t>(st.dst)] = env.cache->present(entry) ? kWhole : kAbsent;
                break;
            }
            PyObject *d = dicts[st.is_taint];
            if (!d || !load_word(d, st.obj, &w, &p.loaded[static_cast<std::size_t>(st.dst)]))
                return false;
            break;
        }
        case Kind::Reg:
            w = static_cast<Word>((static_cast<std::uint64_t>(words[st.a]) >> st.start) & st.keep);
            break;
        case Kind::Not:
            w = ~operand_a(st, words);
            break;
        case Kind::And:
            w = operand_a(st, words) & operand_b(st, words);
            break;
        case Kind::Or:
            w = operand_a(st, words) | operand_b(st, words);
            break;
        case Kind::Xor:
            w = operand_a(st, words) ^ operand_b(st, words);
            break;
        case Kind::NotAnd:
            w = ~(operand_a(st, words) & operand_b(st, words));
            break;
        case Kind::NotOr:
            w = ~(operand_a(st, words) | operand_b(st, words));
            break;
        case Kind::NotXor:
            w = ~(operand_a(st, words) ^ operand_b(st, words));
            break;
        case Kind::Shl:
            if (!word_binary(WordOp::Lshift, operand_a(st, words), operand_b(st, words), &w))
                return false;
            break;
        case Kind::Avalanche:
            if (!avalanche_word(operand_a(st, words), st.start, &w))
                return false;
            break;
        case Kind::Mem: {
            if (st.is_taint && env.cache) {
                const Word address = words[st.a];
                if (!word_fits_long_long(address))
                    return false;
                Ref made;
                PyObject *key = st.obj;
                if (!key) {
                    made = Ref::steal(cached_memory_key(p.node_keys[static_cast<std::size_t>(st.dst)],
                                                        static_cast<long long>(address), st.start));
                    if (!made) {
                        PyErr_Clear();
                        return false;
                    }
                    key = made.get();
                }
                const int entry = env.cache->find(key);
                if (entry < 0)
                    return false;
                w = env.cache->value(entry);
                break;
            }
            PyObject *d = dicts[st.is_taint];
            if (!d || !memory_word(d, st.obj, words[st.a], st.start,
                                   p.node_keys[static_cast<std::size_t>(st.dst)], &w))
                return false;
            break;
        }
        default:
            return false;
        }
        words[st.dst] = w;
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// The general walk
// ---------------------------------------------------------------------------------------------

// The dictionary an operand reads in the general walk, with the ast module's errors.
PyObject *operand_dict(Env &env, bool is_taint) noexcept {
    if (env.context == Py_None)
        return raise_none_attribute(is_taint ? "input_taint" : "input_values");
    PyObject *d = env.dict(is_taint);
    if (!d) {
        if (!env.context && !is_taint)
            return empty_dict;
        return raise_none_attribute("get");
    }
    return d;
}

Value call_out(const Node &n, Env &env) noexcept {
    PyObject *context = env.ctx();
    if (!context)
        return Value();
    if (n.guarded && Py_EnterRecursiveCall(msg::recursion_eval) != 0)
        return Value();
    Ref held = Ref::borrow(n.obj);
    Value result;
    if (n.guarded) {
        Ref fn = Ref::steal(PyObject_GetAttr(held.get(), s_evaluate));
        if (fn)
            result = Value::steal(PyObject_CallOneArg(fn.get(), context));
        Py_LeaveRecursiveCall();
    } else {
        PyObject *args[] = {held.get(), context};
        result = Value::steal(PyObject_VectorcallMethod(
            s_evaluate, args, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
    }
    return result;
}

Value reg_general(const Node &n, Env &env) noexcept {
    Ref dict = Ref::borrow(operand_dict(env, n.is_taint));
    if (!dict)
        return Value();
    const long long start = n.start, width = n.width;
    Ref name = Ref::borrow(n.obj);
    if (start >= 0 && width > 0 && start + width <= 64)
        return get_low_slice(dict.get(), name.get(), start, width);
    PyObject *found = nullptr;
    Value mask = low_mask_value(width);
    if (!mask)
        return Value();
    if (PyDict_GetItemRef(dict.get(), name.get(), &found) < 0)
        return Value();
    return extract_slice(Ref::steal(found), start, width, std::move(mask));
}

Value finish_mem(const Node &n, Value &address, Env &env) noexcept {
    Ref key = Ref::steal(memory_key(address, n.start));
    if (!key)
        return Value();
    Ref dict = Ref::borrow(operand_dict(env, n.is_taint));
    if (!dict)
        return Value();
    PyObject *entry = nullptr;
    if (PyDict_GetItemRef(dict.get(), key.get(), &entry) < 0)
        return Value();
    return entry ? Value::steal(entry) : Value::of_word(0);
}

// The value of node `root`, evaluated as the ast module evaluates it, with a work stack of its
// own so that a chain of any depth needs no C stack per level.
Value general(const Program &p, std::int32_t root, Env &env) noexcept {
    struct Frame {
        std::int32_t id;
        int next;
        Value first;
    };
    std::vector<Frame> stack;
    stack.push_back(Frame{root, 0, Value()});
    Value result;
    while (true) {
        const std::size_t top = stack.size() - 1;
        const Node &n = p.nodes[static_cast<std::size_t>(stack[top].id)];
        switch (n.kind) {
        case Kind::Reg:
            result = reg_general(n, env);
            break;
        case Kind::Const:
            result = Value::borrow(n.obj);
            break;
        case Kind::CallOut:
            result = call_out(n, env);
            break;
        case Kind::NoneChild:
            result = Value::steal(raise_none_attribute("evaluate"));
            break;
        case Kind::Mem:
        case Kind::Not:
        case Kind::Avalanche:
            if (stack[top].next == 0) {
                stack[top].next = 1;
                stack.push_back(Frame{n.child[0], 0, Value()});
                continue;
            }
            if (n.kind == Kind::Mem) {
                result = finish_mem(n, result, env);
            } else if (n.kind == Kind::Not) {
                Word w = 0;
                if (result.as_word(&w)) {
                    result = Value::of_word(~w);
                } else {
                    Ref boxed = Ref::steal(result.box());
                    result = Value::steal(boxed ? PyNumber_Invert(boxed.get()) : nullptr);
                }
            } else {
                const int nonzero = is_nonzero(result);
                result = nonzero < 0 ? Value() : nonzero ? low_mask_value(n.start) : Value::of_word(0);
            }
            break;
        default: // the binary operators
            if (stack[top].next == 0) {
                stack[top].next = 1;
                stack.push_back(Frame{n.child[0], 0, Value()});
                continue;
            }
            if (stack[top].next == 1) {
                stack[top].next = 2;
                stack[top].first = std::move(result);
                stack.push_back(Frame{n.child[1], 0, Value()});
                continue;
            }
            result = binary_value(word_op(n.kind), stack[top].first, result);
            break;
        }
        if (!result)
            return Value();
        stack.pop_back();
        if (stack.empty())
            return result;
    }
}

// ---------------------------------------------------------------------------------------------
// Assignments and their output
// ---------------------------------------------------------------------------------------------

// Where the circuit writes: evaluate's output dictionary, or apply's overlay of the state (the
// entries written so far over the state as it was).
// The keys a circuit writes are exact strings or None (register names, memory keys), so the
// overlay compares them as a dictionary would, by identity or text, without running any code.
struct Overlay {
    struct Entry {
        Ref key;
        Ref value;
    };
    // The entries in the order of their first write: the first few in place (most instructions
    // write one to three keys, and an apply then allocates nothing), the rest after them.
    static constexpr std::size_t kSmall = 4;
    Entry small[kSmall];
    std::vector<Entry> more;
    std::size_t count = 0;
    // Past a few entries, the positions of the entries by the hash of their key.
    std::unordered_multimap<Py_hash_t, std::size_t> index;
    static constexpr std::size_t kLinear = 16;

    Entry &at(std::size_t i) noexcept { return i < kSmall ? small[i] : more[i - kSmall]; }

    Entry *find(PyObject *key) noexcept {
        if (count <= kLinear) {
            for (std::size_t i = 0; i < count; ++i)
                if (same_key(at(i).key.get(), key))
                    return &at(i);
            return nullptr;
        }
        const Py_hash_t h = PyObject_Hash(key); // str and None: cached or fixed, no code
        auto [first, last] = index.equal_range(h);
        for (auto it = first; it != last; ++it)
            if (same_key(at(it->second).key.get(), key))
                return &at(it->second);
        return nullptr;
    }
    int set(PyObject *key, PyObject *value) noexcept {
        if (Entry *e = find(key)) {
            e->value = Ref::borrow(value);
            return 0;
        }
        if (count < kSmall)
            small[count] = Entry{Ref::borrow(key), Ref::borrow(value)};
        else
            more.push_back(Entry{Ref::borrow(key), Ref::borrow(value)});
        ++count;
        if (count == kLinear + 1) {
            for (std::size_t i = 0; i < count; ++i)
                index.emplace(PyObject_Hash(at(i).key.get()), i);
        } else if (count > kLinear + 1) {
            index.emplace(PyObject_Hash(key), count - 1);
        }
        return 0;
    }
};

// Where the circuit writes: evaluate's output dictionary, or apply's overlay of the state (the
// entries written so far over the state as it was).
struct Output {
    // An entry whose value an instruction leaves as it was is not stored again.
    static constexpr bool keeps_equal_entries = true;
    PyObject *dict = nullptr;     // evaluate: the output
    PyObject *base = nullptr;     // apply: the state, read where the overlay has no entry
    Overlay *overlay = nullptr;   // apply: the entries written

    Value get_or_zero(PyObject *key) noexcept {
        if (overlay) {
            if (Overlay::Entry *e = overlay->find(key))
                return Value::borrow(e->value.get());
            return ks::get_or_zero(base, key);
        }
        return ks::get_or_zero(dict, key);
    }
    int set(PyObject *key, PyObject *value) noexcept {
        return overlay ? overlay->set(key, value) : PyDict_SetItem(dict, key, value);
    }
};

// An attribute `size` of a memory target of another class.
int other_memory_slot(PyObject *target, Env &env, Slot &slot) noexcept {
    Ref address_expr = Ref::steal(PyObject_GetAttr(target, s_address_expr));
    if (!address_expr)
        return -1;
    PyObject *context = env.ctx();
    if (!context)
        return -1;
    PyObject *args[] = {address_expr.get(), context};
    Value address = address_expr.get() == Py_None
                        ? Value::steal(raise_none_attribute("evaluate"))
                        : Value::steal(PyObject_VectorcallMethod(
                              s_evaluate, args, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
    if (!address)
        return -1;
    Ref size = Ref::steal(PyObject_GetAttr(target, s_size));
    if (!size)
        return -1;
    slot.key = Ref::steal(memory_key(address, size.get()));
    if (!slot.key)
        return -1;
    // size * 8 - 1, with the host's arithmetic on the attribute as read again.
    size = Ref::steal(PyObject_GetAttr(target, s_size));
    if (!size)
        return -1;
    slot.bit_start = 0;
    return memory_end_bit(size.get(), &slot.bit_end);
}

// The memory cell of a target of exactly MemoryOperand, once its address is known.
int memory_slot(const Assign &a, Value &address, Slot &slot, KeyCache *cache = nullptr) noexcept {
    Word w = 0;
    if (a.mem_key) {
        slot.key = Ref::borrow(a.mem_key);
    } else if (cache && address.as_word(&w) && word_fits_long_long(w)) {
        slot.key = Ref::steal(cached_memory_key(*cache, static_cast<long long>(w),
                                                static_cast<long long>(a.mem_size)));
        if (!slot.key)
            return -1;
    } else {
        slot.key = Ref::steal(memory_key(address, static_cast<long long>(a.mem_size)));
        if (!slot.key)
            return -1;
    }
    slot.bit_start = 0;
    if (a.end_ok) {
        slot.bit_end = static_cast<std::int32_t>(static_cast<long long>(a.mem_size) * 8 - 1);
        return 0;
    }
    Ref size = Ref::steal(PyLong_FromLong(a.mem_size));
    return size ? memory_end_bit(size.get(), &slot.bit_end) : -1;
}

// The right-hand side of `a` by the general walk.
Value rhs_general(const Program &p, const Assign &a, Env &env) noexcept {
    if (a.rhs == Rhs::Expression)
        return general(p, a.root, env);
    if (a.rhs == Rhs::Raise) {
        PyErr_SetObject(a.error_type, a.error_text);
        return Value();
    }
    Value v = Value::of_word(0);
    for (const Dep &d : a.deps) {
        if (d.node < 0) {
            PyErr_SetObject(a.error_type, a.error_text);
            return Value();
        }
        Value r = general(p, d.node, env);
        if (!r || !or_into(v, r))
            return Value();
    }
    return v;
}

// The word of an assignment's right-hand side, from the words of its nodes (a word tape's or a
// segment's pass): its expression's, or the OR of its dependencies'.
[[gnu::always_inline]] inline Word rhs_word(const Assign &a, const Word *words) noexcept {
    if (a.rhs == Rhs::Expression)
        return words[a.root];
    Word vw = 0;
    for (const Dep &d : a.deps)
        vw |= words[d.node];
    return vw;
}

// `old` with the bits of the assignment's target (a register slice with a word merge, or a flat
// program's memory cell, whose `mask` covers its bits) replaced by the low bits of `vw`.
[[gnu::always_inline]] inline unsigned __int128 merge_target(unsigned __int128 old, const Assign &a,
                                                             Word vw) noexcept {
    return (old & ~a.mask) | ((static_cast<unsigned __int128>(vw) << a.bit_start) & a.mask);
}

// Applies one assignment: its right-hand side, its target, the merge into the output.
// `worked_out`: the words of the assignment's nodes are those of its segment's pass, and still good;
// cleared when anything that may run Python code happens.
int apply_assignment(Program &p, const Assign &a, Env &env, Output &out, PendingWord &pending,
                     bool &worked_out) noexcept {
    if (a.not_assignment) {
        PyErr_SetObject(PyExc_TypeError, a.error_text);
        return -1;
    }
    Value v;
    Slot slot;
    bool done = false;
    // The output's entry for the slot's key, where the segment's pass has read it already.
    const Word *known_old = nullptr;
    Word old_word = 0;
    if (a.fast && (worked_out || run_tape(p, a, env))) {
        const Word *words = p.words.data();
        const Word vw = rhs_word(a, words);
        // The next write of a run of writes to one register: merged into the pending word.
        if (a.target == Target::Register && a.word_merge && pending.key.get() == a.target_obj) {
            pending.value = static_cast<Word>(
                merge_target(static_cast<unsigned __int128>(pending.value), a, vw));
            return 0;
        }
        v = Value::of_word(vw);
        if (a.target == Target::Register) {
            slot.key = Ref::borrow(a.target_obj);
            slot.bit_start = a.bit_start;
            slot.bit_end = a.bit_end;
            done = true;
            // The first write of a register that the pass loaded: while no Python code has run,
            // the output's entry is the one loaded (evaluate's output is a copy of that
            // dictionary; apply's overlay has nothing for the key yet).
            if (worked_out && env.clean && a.old_load >= 0) {
                const std::uint8_t what = p.loaded[static_cast<std::size_t>(a.old_load)];
                if (what != kLowBits) {
                    old_word = what == kWhole ? words[a.old_load] : 0;
                    known_old = &old_word;
                }
            }
        } else {
            Value address = Value::of_word(words[a.address]);
            if (a.mem_key || word_fits_long_long(words[a.address])) {
                if (memory_slot(a, address, slot, &p.target_keys[static_cast<std::size_t>(&a - p.assigns.data())]) < 0)
                    return -1;
                done = true;
            }
        }
    }
    if (!done) {
        // Anything from here on may run Python code: the tape's memory is forgotten.
        ++p.epoch;
        worked_out = false;
        env.clean = false;
        v = rhs_general(p, a, env);
        if (!v)
            return -1;
        switch (a.target) {
        case Target::Register:
            slot.key = Ref::borrow(a.target_obj);
            slot.bit_start = a.bit_start;
            slot.bit_end = a.bit_end;
            break;
        case Target::Memory: {
            Value address = general(p, a.address, env);
            if (!address || memory_slot(a, address, slot) < 0)
                return -1;
            break;
        }
        case Target::OtherMemory:
            if (other_memory_slot(a.target_obj, env, slot) < 0)
                return -1;
            break;
        case Target::OtherRegister:
            if (register_slot_by_attributes(a.target_obj, s_name, s_bit_start, s_bit_end, slot) < 0)
                return -1;
            break;
        }
        ++p.epoch;
    }
    const int merged = known_old ? merge_into_slot(out, pending, slot, v, known_old,
                                                   p.loaded[static_cast<std::size_t>(a.old_load)] == kWhole)
                                 : merge_into_slot(out, pending, slot, v);
    if (merged > 0) {
        ++p.epoch; // the host's operators may have run Python code
        worked_out = false;
        env.clean = false;
    }
    return merged < 0 ? -1 : 0;
}

// The word of a formula (see VecOp) over the Loads' words of a segment's pass.
unsigned __int128 vector_word(const std::vector<VecOp> &ops, const Word *words) noexcept {
    unsigned __int128 stack[kMaxVecOps];
    std::size_t top = 0;
    for (const VecOp &op : ops) {
        switch (op.op) {
        case VecOp::Leaf: {
            const unsigned __int128 low = static_cast<std::uint64_t>(words[op.load]);
            stack[top++] = op.shift >= 0 ? low >> op.shift : low << -op.shift;
            break;
        }
        case VecOp::Zero:
            stack[top++] = 0;
            break;
        case VecOp::Not:
            stack[top - 1] = ~stack[top - 1];
            break;
        case VecOp::And:
            --top;
            stack[top - 1] &= stack[top];
            break;
        case VecOp::Or:
            --top;
            stack[top - 1] |= stack[top];
            break;
        case VecOp::Xor:
            --top;
            stack[top - 1] ^= stack[top];
            break;
        }
    }
    return stack[0];
}

// Runs every assignment into `out`; 0, or -1 with an exception.
int run_program(Program &p, Env &env, Output &out) noexcept {
    // A new epoch for each run: nothing from another evaluation is taken over.
    ++p.epoch;
    PendingWord pending;
    for (const Segment &seg : p.segments) {
        bool worked_out = !seg.steps.empty() && run_segment(p, seg, env);
        for (std::size_t i = seg.first; i < seg.end; ++i) {
            const Assign &a = p.assigns[i];
            if (apply_assignment(p, a, env, out, pending, worked_out) < 0) {
                ++p.epoch;
                return -1;
            }
            // The rest of a run of writes to the register now pending: each merged into the
            // pending word, as apply_assignment would merge it, without its general set-up.
            const bool run_pending = worked_out && pending.key.get() == a.target_obj;
            if (!a.vec.empty() && !run_pending)
                worked_out = false; // the later writes' nodes were no steps: each its own tape
            if (a.run_end && run_pending) {
                const Word *words = p.words.data();
                auto value = static_cast<unsigned __int128>(pending.value);
                if (!a.vec.empty()) {
                    value = (value & ~a.vec_mask) | (vector_word(a.vec, words) & a.vec_mask);
                    i = a.run_end - 1;
                    pending.value = static_cast<Word>(value);
                    continue;
                }
                for (++i; i < a.run_end; ++i)
                    value = merge_target(value, p.assigns[i], rhs_word(p.assigns[i], words));
                --i;
                pending.value = static_cast<Word>(value);
            }
        }
    }
    const int r = pending.store(out);
    ++p.epoch;
    return r;
}

// ---------------------------------------------------------------------------------------------
// Arguments
// ---------------------------------------------------------------------------------------------

// Binds positional and keyword arguments to `names` (the first `required` of them required):
// 0, or -1 with the TypeError a Python function of that signature raises.
int bind(const char *fname, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames,
         const char *const *names, int count, int required, PyObject **out) noexcept {
    for (int i = 0; i < count; ++i)
        out[i] = nullptr;
    if (nargs > count) {
        PyErr_Format(PyExc_TypeError, "%s() takes at most %d positional arguments (%zd given)",
                     fname, count, nargs);
        return -1;
    }
    for (Py_ssize_t i = 0; i < nargs; ++i)
        out[i] = args[i];
    const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject *kw = PyTuple_GET_ITEM(kwnames, k);
        int found = -1;
        for (int i = 0; i < count; ++i)
            if (PyUnicode_CompareWithASCIIString(kw, names[i]) == 0)
                found = i;
        if (found < 0) {
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", fname, kw);
            return -1;
        }
        if (out[found]) {
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", fname,
                         names[found]);
            return -1;
        }
        out[found] = args[nargs + k];
    }
    for (int i = 0; i < required; ++i)
        if (!out[i]) {
            PyErr_Format(PyExc_TypeError, "%s() missing required argument '%s'", fname, names[i]);
            return -1;
        }
    return 0;
}

// ---------------------------------------------------------------------------------------------
// CompiledCircuit
// ---------------------------------------------------------------------------------------------

Program &program_of(PyObject *self) noexcept {
    return *reinterpret_cast<CompiledObject *>(self)->program;
}

PyObject *compiled_evaluate(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                            PyObject *kwnames) noexcept {
    static const char *const names[] = {"context"};
    PyObject *context = nargs == 1 && !kwnames ? args[0] : nullptr; // the usual call, bound at once
    if (!context && bind("evaluate", args, nargs, kwnames, names, 1, 1, &context) < 0)
        return nullptr;
    if (context != Py_None && !PyObject_TypeCheck(context, cls.eval_context)) {
        PyErr_Format(PyExc_TypeError, msg::arg_type, "context", cls.eval_context->tp_name,
                     Py_TYPE(context)->tp_name);
        return nullptr;
    }
    Ref held_context = Ref::borrow(context);
    Ref output = Ref::steal(copy_input_taint(context));
    if (!output)
        return nullptr;
    Program &p = program_of(self);
    if (p.assignments_none) {
        PyErr_SetString(PyExc_TypeError, msg::none_len);
        return nullptr;
    }
    Ref keep = Ref::borrow(self); // a call-out may drop the last other reference
    Env env;
    env.context = context;
    Output out{output.get(), nullptr, nullptr};
    if (run_program(p, env, out) < 0)
        return nullptr;
    return output.release();
}

// Checks apply's state and values: TypeError for anything but a dict (None for values).
int check_state(PyObject *state, PyObject *values) noexcept {
    if (!PyDict_CheckExact(state)) {
        PyErr_Format(PyExc_TypeError, "state must be a dict, not %.200s", Py_TYPE(state)->tp_name);
        return -1;
    }
    if (values != Py_None && !PyDict_CheckExact(values)) {
        PyErr_Format(PyExc_TypeError, "values must be a dict or None, not %.200s",
                     Py_TYPE(values)->tp_name);
        return -1;
    }
    return 0;
}

// One instruction of a flat program applied in place, all on words: every right-hand side worked
// out in one pass over the state as it was, each target's entry read once, the assignments merged
// into their slots' words in order, and the entries that changed stored in the order of their
// first write (an entry left as it was is not stored). Nothing in it runs Python code: the
// dictionaries' keys are exact strings, their entries are read as words, and what is stored is
// exact ints. With a cache (a run's, with room for the program's reads and writes), the state's
// entries are read and written there instead. 1 when applied; 0 where the state or values are not
// for words (an entry that is not an int of a word, keys that are not all strings, two targets of
// one key whose address was computed), with nothing written and no exception, for the general path
// to take; -1 with an exception (memory), nothing written.
int flat_apply(Program &p, PyObject *state, PyObject *values, StateCache *cache = nullptr) noexcept {
    if (!str_keyed(state))
        return 0;
    Env env;
    env.state = state;
    env.values = values;
    env.cache = cache;
    if (!p.segments.empty() && !p.segments[0].steps.empty() && !run_segment(p, p.segments[0], env))
        return 0;
    const Word *words = p.words.data();
    const std::size_t count = p.slots.size();
    PyObject *keys[kFlatSlots];
    Word slot_words[kFlatSlots], entries[kFlatSlots];
    bool present[kFlatSlots];
    int cached[kFlatSlots];
    for (std::size_t k = 0; k < count; ++k) {
        const Assign &first = p.assigns[p.slots[k].assign];
        PyObject *key = p.slots[k].key;
        if (!key) {
            // The key of the computed address, held by the assignment's cache until it changes.
            const Word address = words[first.address];
            if (!word_fits_long_long(address))
                return 0;
            Ref made = Ref::steal(cached_memory_key(p.target_keys[p.slots[k].assign],
                                                    static_cast<long long>(address),
                                                    static_cast<long long>(first.mem_size)));
            if (!made)
                return -1;
            key = made.get();
            for (std::size_t j = 0; j < k; ++j)
                if (same_key(keys[j], key))
                    return 0;
            for (std::size_t j = k + 1; j < count; ++j)
                if (p.slots[j].key && same_key(p.slots[j].key, key))
                    return 0;
        }
        keys[k] = key;
        if (cache) {
            if ((cached[k] = cache->find(key)) < 0)
                return 0;
            present[k] = cache->present(cached[k]);
            entries[k] = cache->value(cached[k]);
        } else if (first.old_load >= 0 &&
                   p.loaded[static_cast<std::size_t>(first.old_load)] != kLowBits) {
            // The entry as it was: the Load of the pass where it read the same register whole.
            present[k] = p.loaded[static_cast<std::size_t>(first.old_load)] == kWhole;
            entries[k] = present[k] ? words[first.old_load] : 0;
        } else {
            PyObject *entry = nullptr;
            if (!compat::str_table_get(state, key, &entry) &&
                !(entry = PyDict_GetItemWithError(state, key)) && PyErr_Occurred()) {
                PyErr_Clear();
                return 0;
            }
            present[k] = entry != nullptr;
            entries[k] = 0;
            if (entry && !read_word(entry, &entries[k]))
                return 0;
        }
        slot_words[k] = entries[k];
    }
    for (std::size_t i = 0; i < p.assigns.size(); ++i) {
        const Assign &a = p.assigns[i];
        auto w = merge_target(static_cast<unsigned __int128>(slot_words[a.slot]), a,
                              rhs_word(a, words));
        if (!a.vec.empty()) {
            w = (w & ~a.vec_mask) | (vector_word(a.vec, words) & a.vec_mask);
            i = a.run_end - 1;
        }
        slot_words[a.slot] = static_cast<Word>(w);
    }
    if (cache) {
        for (std::size_t k = 0; k < count; ++k)
            cache->write(cached[k], slot_words[k]);
        return 1;
    }
    BoxedEntries<kFlatSlots> boxes;
    for (std::size_t k = 0; k < count; ++k)
        if ((!present[k] || slot_words[k] != entries[k]) && !boxes.add(slot_words[k], k))
            return -1;
    return boxes.store(state, [&keys](std::size_t k) { return keys[k]; }) < 0 ? -1 : 1;
}

// One instruction applied in place: the writes gathered over the state as it was, then stored in
// the order of their first write. On an error the state is left as it was.
int apply_to(PyObject *self, PyObject *state, PyObject *values, PyObject *simulator) noexcept {
    Program &p = program_of(self);
    if (p.assignments_none) {
        PyErr_SetString(PyExc_TypeError, msg::none_len);
        return -1;
    }
    if (p.flat) {
        const int done = flat_apply(p, state, values == Py_None ? nullptr : values);
        if (done != 0)
            return done < 0 ? -1 : 0;
    }
    Ref keep = Ref::borrow(self);
    Ref held_state = Ref::borrow(state);
    Ref held_values = Ref::borrow(values == Py_None ? nullptr : values);
    Overlay overlay;
    Env env;
    env.state = state;
    env.values = held_values.get();
    env.simulator = simulator;
    Output out{nullptr, state, &overlay};
    // Python code the circuit calls may change the state while the right-hand sides read it; the
    // instruction's result would then rest on a state that is gone. Such an apply writes nothing
    // and raises.
    const std::uint64_t version = compat::dict_version(state);
    if (run_program(p, env, out) < 0)
        return -1;
    if (compat::dict_version(state) != version) {
        PyErr_SetString(PyExc_RuntimeError,
                        "the state was changed while the instruction was applied to it");
        return -1;
    }
    for (std::size_t i = 0; i < overlay.count; ++i)
        if (PyDict_SetItem(state, overlay.at(i).key.get(), overlay.at(i).value.get()) < 0)
            return -1;
    return 0;
}

PyObject *compiled_apply(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                         PyObject *kwnames) noexcept {
    static const char *const names[] = {"state", "values", "simulator"};
    PyObject *a[3];
    if (bind("apply", args, nargs, kwnames, names, 3, 1, a) < 0)
        return nullptr;
    PyObject *values = a[1] ? a[1] : Py_None;
    PyObject *simulator = a[2] ? a[2] : Py_None;
    if (check_state(a[0], values) < 0 || apply_to(self, a[0], values, simulator) < 0)
        return nullptr;
    Py_RETURN_NONE;
}

PyObject *compiled_reduce(PyObject *, PyObject *) noexcept {
    PyErr_SetString(PyExc_TypeError,
                    "a CompiledCircuit cannot be pickled: pickle the LogicCircuit and compile it "
                    "where it runs");
    return nullptr;
}

PyObject *compiled_reduce_ex(PyObject *self, PyObject *) noexcept { return compiled_reduce(self, nullptr); }

PyObject *compiled_repr(PyObject *self) noexcept {
    auto *c = reinterpret_cast<CompiledObject *>(self);
    return PyUnicode_FromFormat("<CompiledCircuit %R: %zd assignments>", c->instruction,
                                static_cast<Py_ssize_t>(c->program->assigns.size()));
}

int compiled_traverse(PyObject *self, visitproc visit, void *arg) noexcept {
    auto *c = reinterpret_cast<CompiledObject *>(self);
    Py_VISIT(c->held);
    return 0;
}

int compiled_clear(PyObject *self) noexcept {
    auto *c = reinterpret_cast<CompiledObject *>(self);
    // The program refers into the held list: it goes first.
    delete std::exchange(c->program, new (std::nothrow) Program());
    Py_CLEAR(c->held);
    return 0;
}

void compiled_dealloc(PyObject *self) noexcept {
    auto *c = reinterpret_cast<CompiledObject *>(self);
    PyObject_GC_UnTrack(self);
    delete std::exchange(c->program, nullptr);
    Py_CLEAR(c->held);
    Py_CLEAR(c->instruction);
    Py_CLEAR(c->reads);
    Py_CLEAR(c->value_reads);
    Py_CLEAR(c->writes);
    Py_TYPE(self)->tp_free(self);
}

PyObject *get_reads(PyObject *self, void *) noexcept {
    return Py_NewRef(reinterpret_cast<CompiledObject *>(self)->reads);
}
PyObject *get_value_reads(PyObject *self, void *) noexcept {
    return Py_NewRef(reinterpret_cast<CompiledObject *>(self)->value_reads);
}
PyObject *get_writes(PyObject *self, void *) noexcept {
    return Py_NewRef(reinterpret_cast<CompiledObject *>(self)->writes);
}
PyObject *get_dynamic(PyObject *self, void *) noexcept {
    return PyBool_FromLong(reinterpret_cast<CompiledObject *>(self)->dynamic);
}
PyObject *get_instruction(PyObject *self, void *) noexcept {
    return Py_NewRef(reinterpret_cast<CompiledObject *>(self)->instruction);
}

PyMethodDef compiled_methods[] = {
    {"evaluate", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(compiled_evaluate)),
     METH_FASTCALL | METH_KEYWORDS,
     "evaluate($self, context)\n--\n\nThe output taint state, as LogicCircuit.evaluate(context) gives "
     "it for the circuit as compiled."},
    {"apply", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(compiled_apply)),
     METH_FASTCALL | METH_KEYWORDS,
     "apply($self, state, values=None, simulator=None)\n--\n\nApplies the circuit to the taint state "
     "`state` in place."},
    {"__reduce__", compiled_reduce, METH_NOARGS, "__reduce__($self, /)\n--\n\nRaises TypeError."},
    {"__reduce_ex__", compiled_reduce_ex, METH_O, "__reduce_ex__($self, protocol, /)\n--\n\nRaises TypeError."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef compiled_getset[] = {
    {"reads", get_reads, nullptr,
     "The register names and memory keys whose taint the right-hand sides read.", nullptr},
    {"value_reads", get_value_reads, nullptr,
     "The register names and memory keys whose values the right-hand sides read.", nullptr},
    {"writes", get_writes, nullptr, "The register names and memory keys the circuit writes.",
     nullptr},
    {"dynamic", get_dynamic, nullptr,
     "Whether some key is known only at run time (a computed address, a call-out).", nullptr},
    {"instruction", get_instruction, nullptr, "The circuit's instruction.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// ---------------------------------------------------------------------------------------------
// Module functions
// ---------------------------------------------------------------------------------------------

PyObject *compile_circuit(PyObject *, PyObject *const *args, Py_ssize_t nargs,
                          PyObject *kwnames) noexcept {
    static const char *const names[] = {"circuit"};
    PyObject *circuit = nullptr;
    if (bind("compile_circuit", args, nargs, kwnames, names, 1, 1, &circuit) < 0)
        return nullptr;
    if (!PyObject_TypeCheck(circuit, cls.circuit)) {
        PyErr_Format(PyExc_TypeError, "compile_circuit() needs a %.200s, not %.200s",
                     cls.circuit->tp_name, Py_TYPE(circuit)->tp_name);
        return nullptr;
    }
    auto *lc = reinterpret_cast<LogicCircuitObject *>(circuit);
    Ref self = Ref::steal(reinterpret_cast<PyObject *>(PyObject_GC_New(CompiledObject, &CompiledType)));
    if (!self)
        return nullptr;
    auto *c = reinterpret_cast<CompiledObject *>(self.get());
    c->program = new (std::nothrow) Program();
    c->held = PyList_New(0);
    c->instruction = Py_NewRef(lc->instruction);
    c->reads = PySet_New(nullptr);
    c->value_reads = PySet_New(nullptr);
    c->writes = PySet_New(nullptr);
    c->dynamic = false;
    PyObject_GC_Track(self.get());
    if (!c->program || !c->held || !c->reads || !c->value_reads || !c->writes) {
        if (!PyErr_Occurred())
            PyErr_NoMemory();
        return nullptr;
    }
    Program &p = *c->program;
    Compiler comp{p, c->held, c->reads, c->value_reads, c->writes, false, {}, {}, {}};
    static const char *const member_names[] = {"AND", "OR", "XOR", "LEFT", "NOT"};
    // Op and its members as the ast module's namespace binds them now; a member that cannot be
    // read leaves its operators to their own evaluation.
    Ref op = Ref::steal(PyObject_GetAttrString(cls.ast_module, "Op"));
    if (!op)
        PyErr_Clear();
    Ref members[5];
    for (int i = 0; op && i < 5; ++i) {
        members[i] = Ref::steal(PyObject_GetAttrString(op.get(), member_names[i]));
        if (!members[i])
            PyErr_Clear();
        comp.members[i] = members[i].get();
    }
    if (lc->assignments == Py_None) {
        p.assignments_none = true;
    } else {
        Ref list = Ref::steal(PyList_GetSlice(lc->assignments, 0, PY_SSIZE_T_MAX));
        if (!list || comp.hold(list.get()) < 0)
            return nullptr;
        p.assigns.resize(static_cast<std::size_t>(PyList_GET_SIZE(list.get())));
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list.get()); ++i)
            if (comp.assignment(PyList_GET_ITEM(list.get(), i), p.assigns[static_cast<std::size_t>(i)]) < 0)
                return nullptr;
    }
    p.words.assign(p.nodes.size(), 0);
    p.stamps.assign(p.nodes.size(), 0);
    for (std::size_t i = 0; i < p.nodes.size(); ++i)
        if (p.nodes[i].kind == Kind::Const && p.nodes[i].has_word)
            p.words[i] = p.nodes[i].word;
    if (make_segments(p) < 0 || make_flat(p) < 0)
        return nullptr;
    p.node_keys.resize(p.nodes.size());
    p.target_keys.resize(p.assigns.size());
    // Nodes on more than one tape are marked shared there.
    std::vector<std::uint32_t> tapes(p.nodes.size(), 0);
    for (const Assign &a : p.assigns)
        for (const std::int32_t id : a.tape)
            ++tapes[static_cast<std::size_t>(id)];
    for (Assign &a : p.assigns)
        for (std::int32_t &id : a.tape)
            if (tapes[static_cast<std::size_t>(id)] > 1)
                id = ~id;
    c->dynamic = comp.dynamic;
    // The key sets become frozensets.
    PyObject **sets[] = {&c->reads, &c->value_reads, &c->writes};
    for (PyObject **s : sets) {
        PyObject *frozen = PyFrozenSet_New(*s);
        if (!frozen)
            return nullptr;
        Py_SETREF(*s, frozen);
    }
    return self.release();
}

// Ends a run with the exception being raised and a note, the text `format` makes: the entries
// `cache` holds (those of the steps before) are stored into the state first, unless that fails
// for want of memory. The exception is put aside meanwhile: storing and making the text allocate,
// and making the text may run code (%R), which must never happen while an exception is set (the
// garbage collector's callbacks, for one, would see it and lose it). A note that cannot be made or
// added leaves the exception as it was. Returns nullptr, for the run to return.
PyObject *end_run(StateCache &cache, const char *format, ...) noexcept {
    PyObject *exc = PyErr_GetRaisedException();
    if (!exc)
        return nullptr;
    if (cache.flush() < 0)
        PyErr_Clear();
    va_list args;
    va_start(args, format);
    Ref text = Ref::steal(PyUnicode_FromFormatV(format, args));
    va_end(args);
    Ref r = text ? Ref::steal(PyObject_CallMethodOneArg(exc, s_add_note, text.get())) : Ref();
    if (!r)
        PyErr_Clear();
    PyErr_SetRaisedException(exc);
    return nullptr;
}

// When a run lets other threads take the interpreter lock. A thread waiting for the lock asks
// the holder to let go only after a whole switch interval (sys.getswitchinterval()) in which the
// lock was not released; each release restarts that wait, and the holder takes the lock back at
// once. A run that let go more often than that would keep a waiting thread out for good: it lets
// go once two switch intervals have passed since the last time, and the waiting thread, having
// asked by then, gets its turn.
class ThreadTurns {
public:
    // 0, or -1 with an exception.
    int start() noexcept {
        Ref sys = Ref::steal(PyImport_AddModuleRef("sys"));
        Ref interval = sys ? Ref::steal(PyObject_CallMethod(sys.get(), "getswitchinterval", nullptr))
                           : Ref();
        const double seconds = interval ? PyFloat_AsDouble(interval.get()) : -1.0;
        if (seconds < 0 && PyErr_Occurred())
            return -1;
        gap_ = static_cast<PyTime_t>(2e9 * seconds);
        released();
        return 0;
    }
    bool due() noexcept {
        PyTime_t now = 0;
        return PyTime_MonotonicRaw(&now) == 0 && now - last_ >= gap_;
    }
    void released() noexcept {
        if (PyTime_MonotonicRaw(&last_) < 0)
            last_ = 0;
    }

private:
    PyTime_t gap_ = 0;
    PyTime_t last_ = 0;
};

// The steps of a run: the items of a list or tuple, taken by index without a call (the sequence
// is read again at every step, as a step's Python code may change it), or those of any other
// iterable, taken by its iterator.
class Steps {
public:
    explicit Steps(PyObject *steps) noexcept
        : steps_(steps), indexed_(PyList_CheckExact(steps) || PyTuple_CheckExact(steps)) {}
    int start() noexcept {
        if (!indexed_ && !(iter_ = Ref::steal(PyObject_GetIter(steps_))))
            return -1;
        return 0;
    }
    // Whether taking the next step runs no Python code.
    bool indexed() const noexcept { return indexed_; }
    // Step `k`, the k-th taken: a new reference, or nullptr at the end (with an exception where
    // the iterator raised one).
    PyObject *next(Py_ssize_t k) noexcept {
        if (!indexed_)
            return PyIter_Next(iter_.get());
        if (k >= PySequence_Fast_GET_SIZE(steps_))
            return nullptr;
        return Py_NewRef(PySequence_Fast_GET_ITEM(steps_, k));
    }

private:
    PyObject *steps_;
    bool indexed_;
    Ref iter_;
};

PyObject *run(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) noexcept {
    static const char *const names[] = {"steps", "state", "simulator"};
    PyObject *a[3];
    if (bind("run", args, nargs, kwnames, names, 3, 2, a) < 0)
        return nullptr;
    PyObject *state = a[1];
    PyObject *simulator = a[2] ? a[2] : Py_None;
    if (check_state(state, Py_None) < 0)
        return nullptr;
    Ref held_state = Ref::borrow(state);
    Ref held_steps = Ref::borrow(a[0]);
    Steps steps(a[0]);
    if (steps.start() < 0)
        return nullptr;
    // Over a list or tuple, the flat steps keep the state's entries as words in between two
    // moments where Python code may run: the run's Ctrl-C and thread checks, a step that is not
    // flat, an error, the end. The entries are stored there, so that whatever Python code then
    // runs sees the state of the steps before.
    StateCache cache(state);
    ThreadTurns threads;
    if (threads.start() < 0)
        return nullptr;
    Py_ssize_t k = 0;
    while (true) {
        // Other threads get their turn now and then, as they would in a loop written in Python
        // (looked at every 1024 steps). Ctrl-C ends the run between two steps, the state holding
        // the steps before; pending signals are looked at every 16 steps, some microseconds
        // apart.
        if ((k & 15) == 0 || (k & 1023) == 1023) {
            if (cache.store() < 0)
                return end_run(cache, "run stopped before step %zd", k);
            if ((k & 1023) == 1023 && threads.due()) {
                Py_BEGIN_ALLOW_THREADS
                Py_END_ALLOW_THREADS
                threads.released();
            }
            if ((k & 15) == 0 && PyErr_CheckSignals() < 0)
                return end_run(cache, "run stopped before step %zd", k);
        }
        Ref step = Ref::steal(steps.next(k));
        if (!step) {
            if (PyErr_Occurred())
                return end_run(cache, "run stopped before step %zd", k);
            break;
        }
        PyObject *item = step.get();
        if (!PyTuple_Check(item) || PyTuple_GET_SIZE(item) != 2) {
            PyErr_Format(PyExc_TypeError,
                         "a step must be a (compiled circuit, values) pair, not %.200s",
                         Py_TYPE(item)->tp_name);
            return end_run(cache, "in step %zd", k);
        }
        PyObject *compiled = PyTuple_GET_ITEM(item, 0);
        PyObject *values = PyTuple_GET_ITEM(item, 1);
        if (!Py_IS_TYPE(compiled, &CompiledType)) {
            PyErr_Format(PyExc_TypeError,
                         "a step's circuit must be a CompiledCircuit (from compile_circuit), not "
                         "%.200s",
                         Py_TYPE(compiled)->tp_name);
            return end_run(cache, "in step %zd", k);
        }
        PyObject *instruction = reinterpret_cast<CompiledObject *>(compiled)->instruction;
        if (check_state(state, values) < 0)
            return end_run(cache, "in step %zd (%R)", k, instruction);
        Program &p = program_of(compiled);
        // (Values read from the state itself would not see the entries kept as words.)
        if (steps.indexed() && p.flat && p.touches <= StateCache::kCapacity && values != state) {
            cache.check();
            if (cache.room() < p.touches && cache.flush() < 0)
                return end_run(cache, "in step %zd (%R)", k, instruction);
            const int done = flat_apply(p, state, values == Py_None ? nullptr : values, &cache);
            if (done < 0)
                return end_run(cache, "in step %zd (%R)", k, instruction);
            if (done > 0) {
                ++k;
                continue;
            }
        }
        if (cache.store() < 0 || apply_to(compiled, state, values, simulator) < 0)
            return end_run(cache, "in step %zd (%R)", k, instruction);
        ++k;
    }
    if (cache.store() < 0)
        return nullptr;
    return PyLong_FromSsize_t(k);
}

PyMethodDef module_methods[] = {
    {"compile_circuit", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(compile_circuit)),
     METH_FASTCALL | METH_KEYWORDS,
     "compile_circuit(circuit)\n--\n\nA CompiledCircuit: a snapshot of the circuit as it is now."},
    {"run", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(run)),
     METH_FASTCALL | METH_KEYWORDS,
     "run(steps, state, simulator=None)\n--\n\nApplies (compiled circuit, values) steps in order "
     "to `state` in place; returns the number of steps applied."},
    {nullptr, nullptr, 0, nullptr},
};

int exec_module(PyObject *module) noexcept;

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void *>(exec_module)},
    // The classes of the ast module and this module's type are process-wide.
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, KS_COMPILED_NAME,
    "Compiled logic circuits: one circuit evaluated many times, applied in place to a taint "
    "state, or run over a trace of instructions.",
    0, module_methods, module_slots, nullptr, nullptr, nullptr,
};

// The ast module's class `name`, checked to have the layout this module reads.
int take_class(PyObject *ast, const char *name, std::size_t size, PyTypeObject **out) noexcept {
    Ref t = Ref::steal(PyObject_GetAttrString(ast, name));
    if (!t)
        return -1;
    if (!PyType_Check(t.get()) ||
        (size && static_cast<std::size_t>(reinterpret_cast<PyTypeObject *>(t.get())->tp_basicsize) != size)) {
        PyErr_Format(PyExc_ImportError, "%s.%s does not have the layout " KS_COMPILED_NAME " reads",
                     KS_MODULE_NAME, name);
        return -1;
    }
    // The ast module's classes are static and live as long as the process.
    *out = reinterpret_cast<PyTypeObject *>(t.get());
    return 0;
}

} // namespace
} // namespace ks::compiled

namespace ks::compiled {
namespace {

// Takes the ast module's classes, interns the names and readies the type: once per process.
int init_once() noexcept {
    if (compat::check_dict_kind() < 0)
        return -1;
    Ref ast = Ref::steal(PyImport_ImportModule(KS_MODULE_NAME));
    if (!ast)
        return -1;
    if (take_class(ast.get(), "EvalContext", sizeof(EvalContextObject), &cls.eval_context) < 0 ||
        take_class(ast.get(), "Expr", sizeof(ExprObject), &cls.expr) < 0 ||
        take_class(ast.get(), "AvalancheExpr", sizeof(AvalancheExprObject), &cls.avalanche) < 0 ||
        take_class(ast.get(), "TaintOperand", sizeof(TaintOperandObject), &cls.taint_operand) < 0 ||
        take_class(ast.get(), "MemoryOperand", sizeof(MemoryOperandObject), &cls.memory_operand) < 0 ||
        take_class(ast.get(), "Constant", sizeof(ConstantObject), &cls.constant) < 0 ||
        take_class(ast.get(), "UnaryExpr", sizeof(UnaryExprObject), &cls.unary) < 0 ||
        take_class(ast.get(), "BinaryExpr", sizeof(BinaryExprObject), &cls.binary) < 0 ||
        take_class(ast.get(), "TaintAssignment", sizeof(TaintAssignmentObject), &cls.assignment) < 0 ||
        take_class(ast.get(), "LogicCircuit", sizeof(LogicCircuitObject), &cls.circuit) < 0 ||
        take_class(ast.get(), "InstructionCellExpr", sizeof(InstructionCellExprObject), &cls.cell) < 0)
        return -1;
    struct {
        PyObject **slot;
        const char *text;
    } interned[] = {{&s_evaluate, "evaluate"},   {&s_name, "name"},
                    {&s_bit_start, "bit_start"}, {&s_bit_end, "bit_end"},
                    {&s_address_expr, "address_expr"}, {&s_size, "size"},
                    {&s_add_note, "add_note"}};
    for (auto &i : interned)
        if (!(*i.slot = PyUnicode_InternFromString(i.text)))
            return -1;
    if (!(empty_dict = PyDict_New()))
        return -1;
    CompiledType.tp_name = KS_COMPILED_NAME ".CompiledCircuit";
    CompiledType.tp_basicsize = sizeof(CompiledObject);
    CompiledType.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
    CompiledType.tp_doc = "A logic circuit compiled by compile_circuit: a snapshot of the circuit "
                          "turned into a program over machine words.";
    CompiledType.tp_dealloc = compiled_dealloc;
    CompiledType.tp_traverse = compiled_traverse;
    CompiledType.tp_clear = compiled_clear;
    CompiledType.tp_repr = compiled_repr;
    CompiledType.tp_methods = compiled_methods;
    CompiledType.tp_getset = compiled_getset;
    if (PyType_Ready(&CompiledType) < 0)
        return -1;
    // The ast module's classes are static and live as long as the process; so does its module.
    cls.ast_module = ast.release();
    return 0;
}

// The module's execution step. A module object made again (the module removed from sys.modules
// and imported anew) gets the same type.
int exec_module(PyObject *module) noexcept {
    if (!cls.ast_module && init_once() < 0)
        return -1;
    return PyModule_AddObjectRef(module, "CompiledCircuit", reinterpret_cast<PyObject *>(&CompiledType));
}

} // namespace
} // namespace ks::compiled

PyMODINIT_FUNC PyInit_compiled(void) { return PyModuleDef_Init(&ks::compiled::module_def); }
