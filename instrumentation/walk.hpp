// The walk engine: the table of virtual operations every node carries (VTable) with what the
// node is to the walk (NodeRole), the dispatching entry that honours Python overrides, the guards
// (the interpreter's recursion guard and the stack floor), how a parent evaluates a child and
// writes a part of its display, and the walks of interior nodes (walk.cpp), which go down a chain
// of any depth with a work stack of their own.
// Depends on the layouts, the words, the text writer and the stack floor; walk.cpp also reads the
// module's names and the function objects.
#pragma once

// Marks the headers of the ast module's own state and machinery (standalone_headers.cpp).
#define KS_AST_MODULE_ONLY 1

#include "ast.hpp"
#include "messages.hpp"
#include "python_code.hpp"
#include "ref.hpp"
#include "stack.hpp"
#include "text_writer.hpp"
#include "words.hpp"

#include <cstddef>
#include <cstdint>

namespace ks {

// ---------------------------------------------------------------------------------------------
// Tables of virtual operations
// ---------------------------------------------------------------------------------------------

// An interior node of the module's own (an operator, an avalanche, a memory operand): its
// evaluation and display are steps of one loop with a work stack of its own (walk_evaluate,
// walk_display), so a chain of such nodes of any depth uses no C stack per level. Each child
// field is read when the walk gets to it, as a recursive walk would read it.
struct WalkOps {
    std::uint8_t children;                  // 1 or 2, walked in this order
    std::size_t child_offsets[2];           // where each child field lies in the instance
    // The node's value from its children's (a node of one child reads `first` only).
    Value (*finish)(PyObject *self, Value &first, Value &second, PyObject *context) noexcept;
    // The display piece before child i, and after the last one for i == children.
    int (*piece)(PyObject *self, unsigned i, TextWriter &out) noexcept;
};

// What an instance of a class is to the walk, and so which guard its evaluation and display run
// under. Read in one place, node_role; a class that says nothing may run Python code, the safe
// default.
enum class NodeRole : std::uint8_t {
    // May run Python code (a cell, a circuit; every Python subclass, whatever its table says):
    // under the interpreter's recursion guard and the stack floor.
    CallsPython,
    // The module's own node that evaluates no node below it and runs no Python code on the way
    // there (register operands, constants): no level to guard.
    Leaf,
    // The module's own interior node (`walk` set): walked by the walk engine, which runs no
    // Python code from one level to the next; the stack floor is all it checks.
    Interior,
    // The abstract base: no evaluation of its own (evaluating it raises NotImplementedError) and
    // no display; guarded as an interior node.
    NoEvaluation,
};

// The table of virtual operations of a class: its own evaluation, which never looks for Python
// overrides (the dispatching entry, dispatch, does that before calling it), and its own display,
// written into the text of the caller (nullptr where the class has no display of its own). Every
// table has an evaluation: a class without one says so in `role`, and its `evaluate` raises.
struct VTable {
    Value (*evaluate)(PyObject *self, PyObject *context) noexcept;
    int (*display)(PyObject *self, TextWriter &out) noexcept = nullptr;
    // The steps of an interior node, whose `evaluate` and `display` are the walks.
    const WalkOps *walk = nullptr;
    NodeRole role = NodeRole::CallsPython;
};

// The evaluation of a register operand (nodes.cpp), which the walks call directly for the leaf
// they meet most.
Value taint_operand_evaluate(PyObject *self, PyObject *context) noexcept;

// The walks of interior nodes: `self`'s own evaluation and display, each child that is an
// interior node of one of the module's classes (not a subclass) taken by the same loop.
Value walk_evaluate(PyObject *self, PyObject *context) noexcept;
[[nodiscard]] int walk_display(PyObject *self, TextWriter &out) noexcept;

// str() of an instance of a class with a display slot: the text written into a writer of its own.
template <int (*Display)(PyObject *, TextWriter &) noexcept>
PyObject *display_str(PyObject *self) noexcept {
    TextWriter out;
    if (Display(self, out) < 0)
        return nullptr;
    return out.finish();
}

// ---------------------------------------------------------------------------------------------
// Shared sub-trees
// ---------------------------------------------------------------------------------------------

// A tree may reach one node by several paths (a DAG: rules for arithmetic share sub-trees, and a
// doubling DAG of k levels has 2^k paths). Within one top-level evaluation, the value of a
// sub-tree that ran no Python code is remembered and handed out again when the same node is
// reached again, as long as no Python code has run since: nothing can then have changed the
// sub-tree, the context or the dictionaries it read, so evaluating it again would compute the
// same value with no call anyone could see.
//
// "No Python code has run" is told by the epoch of python_code.hpp.
//
// The operands' lookups in the context's dictionaries are not counted: the memo is used only
// while both dictionaries have exact str keys only, where a lookup compares text and runs no
// code. A dictionary gets another key, or the context another dictionary, only by Python code
// that is counted (a lookup in a dictionary that has such keys may run a key's __eq__ uncounted,
// but while it has them nothing is looked up in the memo or remembered, and the dictionary got
// them by counted code after anything remembered before).

// The remembered values of one top-level evaluation: the first one in the memo itself (a shared
// rule of a circuit, a DAG's one level below its root, take no more), then an open-addressing
// table from node to value on the heap. The memo is a few words on the C stack of the
// evaluation. It remembers only words and exact ints (whose release runs no code), holds them,
// and holds no node: a node
// it names stays in the tree, and so alive, for as long as no Python code runs, and the table is
// emptied before it is read after any Python code ran, so a pointer it holds is never compared
// against a new object at the same address.
//
// A top-level evaluation of a tree without sharing never looks into its memo, so making one
// costs a store: every other field is set by the first look (capacity_ 0 says there is nothing).
class Memo {
public:
    Memo() noexcept : capacity_(0) {}
    Memo(const Memo &) = delete;
    Memo &operator=(const Memo &) = delete;
    ~Memo() {
        if (capacity_ != 0)
            release();
    }

    // The value remembered for `node` evaluated with `context`, or an empty value. Everything is
    // forgotten first when Python code may have run since the last look, or the context is
    // another one.
    Value find(PyObject *node, PyObject *context) noexcept;
    // Remembers `value` for `node` when no Python code ran since `since`, the epoch taken when
    // the node's evaluation started (right after the find that missed). A value that is not a
    // plain int, and a table that cannot grow, are simply not remembered.
    void store(PyObject *node, std::uint64_t since, const Value &value) noexcept;

private:
    struct Entry {
        PyObject *node;
        Value value;
    };
    static constexpr std::size_t kFirstCapacity = 8;

    // Forgets every entry: capacity_ back to 0, the table freed.
    void release() noexcept;
    // From the one entry to a table, or to a table twice as large.
    bool grow() noexcept;

    // Set by each find: the epoch and context the entries are for.
    std::uint64_t epoch_;
    PyObject *context_;
    // 0 while nothing is remembered; 1 while the one entry is `first_`; then the number of
    // entries of `table_`, a power of two, at most half of them used (`count_`).
    std::size_t capacity_;
    std::size_t count_;
    Entry *table_;
    union {
        Entry first_; // while capacity_ is 1
    };
};

// The memo of the innermost top-level evaluation under way on this thread, or nullptr outside one.
// One per thread: a walk lets other threads run at its signal polls and in the Python code it
// calls, and their evaluations begin and end meanwhile, so a pointer shared by all threads could
// be left naming a memo that has gone with its thread's evaluation. The initial-exec model makes
// each use a plain load (the module takes one pointer of the static TLS space), and constinit
// spares every use the check for a dynamic initialisation.
extern constinit thread_local Memo *current_memo [[gnu::tls_model("initial-exec")]];

// One top-level evaluation: its own memo for as long as it runs. An evaluation started from
// Python code during another one (an override calling `evaluate`) has its own; the outer one's is
// of no use after Python code ran anyway, and is back in place when the inner one returns.
class MemoScope {
public:
    MemoScope() noexcept : saved_(current_memo) { current_memo = &memo_; }
    ~MemoScope() { current_memo = saved_; }
    MemoScope(const MemoScope &) = delete;
    MemoScope &operator=(const MemoScope &) = delete;

private:
    Memo memo_;
    Memo *saved_;
};

// The evaluation of a table's own class, as a Python object: what the `evaluate` methods return.
// Each is a top-level evaluation, with a memo of its own.
[[nodiscard]] inline PyObject *evaluate_boxed(const VTable &vt, PyObject *self,
                                              PyObject *context) noexcept {
    MemoScope scope;
    return vt.evaluate(self, context).box();
}

// The evaluation of an interior node that more than the one field it was read from refers to:
// looked up in the current memo, else evaluated and remembered.
Value evaluate_shared(PyObject *node, PyObject *context) noexcept;

// ---------------------------------------------------------------------------------------------
// Signals
// ---------------------------------------------------------------------------------------------

// Walks run no bytecode of their own, so while one is under way the interpreter neither runs a
// signal handler nor lets another thread run: they poll themselves, at every interior node
// entered and every assignment of a circuit, through a countdown, so a step costs a decrement and
// the host is asked only once in kSignalInterval steps (well under a millisecond of work). A
// SIGINT then ends the walk with KeyboardInterrupt. The countdown is shared by every walk: the
// module runs under the interpreter's lock.
inline constexpr int kSignalInterval = 1 << 12;
extern int signal_countdown;

// Lets other threads run for a moment, then the host's check for pending signals, which runs
// their handlers (and a garbage collection the interpreter scheduled). Python code may run in it
// (other threads, the handlers, the collector): the walk holds every node it is in, and reads
// each child anew after it. 0, or -1 with the handler's exception set.
[[gnu::noinline]] int poll_signals_now() noexcept;

// One step of a long walk: 0, or -1 with the exception of a signal handler (KeyboardInterrupt for
// SIGINT), after which the walk ends.
[[nodiscard]] inline int poll_signals() noexcept {
    if (--signal_countdown > 0) [[likely]]
        return 0;
    return poll_signals_now();
}

// ---------------------------------------------------------------------------------------------
// Roles and guards
// ---------------------------------------------------------------------------------------------

// One level of a recursive walk under the interpreter's recursion guard and the stack floor, so a
// tree too deep for the C stack raises RecursionError instead of crashing. Leaves the guard on
// every exit path.
class RecursionGuard {
public:
    explicit RecursionGuard(const char *where) noexcept
        : entered_(Py_EnterRecursiveCall(where) == 0) {
        if (entered_ && stack_exhausted()) {
            Py_LeaveRecursiveCall();
            entered_ = false;
            raise_stack_exhausted(where);
        }
    }
    ~RecursionGuard() {
        if (entered_)
            Py_LeaveRecursiveCall();
    }
    RecursionGuard(const RecursionGuard &) = delete;
    RecursionGuard &operator=(const RecursionGuard &) = delete;
    explicit operator bool() const noexcept { return entered_; }

private:
    bool entered_;
};

// Only instances of classes created in Python, classes whose instances have an attribute
// dictionary, and abstract classes can carry an `evaluate` override. The module's own classes
// are none of these, so their instances never pay for the attribute lookup.
inline bool may_override(PyTypeObject *type) noexcept {
    return (type->tp_flags & (Py_TPFLAGS_HEAPTYPE | Py_TPFLAGS_IS_ABSTRACT)) != 0 ||
           type->tp_dictoffset != 0;
}

// What `node`, an instance of a class with virtual operations (not None), is to the walk: its
// class table's role, or CallsPython for any class that may carry a Python override.
inline NodeRole node_role(PyObject *node) noexcept {
    if (may_override(Py_TYPE(node)))
        return NodeRole::CallsPython;
    return reinterpret_cast<VirtualObject *>(node)->vtab->role;
}

// The table of `obj` when it is an instance of one of the module's own node classes (Expr and
// its classes, no Python subclass), whose attributes are its fields and whose `evaluate` method
// and display are its table's; nullptr for any other object.
inline const VTable *own_node_table(PyObject *obj) noexcept {
    if (may_override(Py_TYPE(obj)) || !PyObject_TypeCheck(obj, &ExprType))
        return nullptr;
    return reinterpret_cast<VirtualObject *>(obj)->vtab;
}

// ---------------------------------------------------------------------------------------------
// Evaluation
// ---------------------------------------------------------------------------------------------

// The override path of dispatch: looks `evaluate` up on the node and calls it, unless it is the
// module's own method for the node's table.
Value dispatch_python(PyObject *node, PyObject *context) noexcept;

// The dispatching entry: evaluates `node` (an instance with virtual operations) with `context`,
// honouring an `evaluate` defined in a Python subclass.
inline Value dispatch(PyObject *node, PyObject *context) noexcept {
    if (may_override(Py_TYPE(node)))
        return dispatch_python(node, context);
    return reinterpret_cast<VirtualObject *>(node)->vtab->evaluate(node, context);
}

// How a parent evaluates a child field (an Expr or None): a missing child raises instead of being
// called, and the child is held for the duration, since an override run during the walk may
// replace the parent's field and drop the last other reference to it. The guard is the child's
// role's: none for a leaf, the stack floor for the module's own interior nodes (no Python code
// runs from one level to the next), the interpreter's recursion guard for anything that may call
// into it. `caller_holds` says that the caller holds a reference of its own to the child besides
// the field's: an interior node referred to by more than those may be reached again by another
// path, and goes through the memo.
inline Value evaluate_child(PyObject *child, PyObject *context,
                            bool caller_holds = false) noexcept {
    if (child == Py_None)
        return Value::steal(raise_none_attribute("evaluate"));
    const NodeRole role = node_role(child);
    switch (role) {
    case NodeRole::Leaf: {
        Ref held = Ref::borrow(child);
        return reinterpret_cast<VirtualObject *>(child)->vtab->evaluate(child, context);
    }
    case NodeRole::Interior:
    case NodeRole::NoEvaluation: {
        if (stack_exhausted()) {
            raise_stack_exhausted(msg::recursion_eval);
            return Value();
        }
        if (Py_REFCNT(child) > 1 + caller_holds && role == NodeRole::Interior)
            return evaluate_shared(child, context);
        Ref held = Ref::borrow(child);
        return reinterpret_cast<VirtualObject *>(child)->vtab->evaluate(child, context);
    }
    case NodeRole::CallsPython:
        break;
    }
    RecursionGuard guard(msg::recursion_eval);
    if (!guard)
        return Value();
    // Python code runs from here to the end of the node's evaluation, also after native work of
    // its own (a cell's simulator runs after its inputs are evaluated), and the release of the
    // node may be the last one.
    const PythonCode python;
    Ref held = Ref::borrow(child);
    return dispatch(held.get(), context);
}

// ---------------------------------------------------------------------------------------------
// Display
// ---------------------------------------------------------------------------------------------

// A part of a display text: `part` formatted as format(part, "") does (a node's own display,
// "None" for None), under the guard of its role, written into `out`: the module's own nodes by
// their display slot, any other object (Python subclasses included) through the host's format().
[[nodiscard]] int write_format_part(PyObject *part, TextWriter &out) noexcept;

// A part of a display text taken by str(), under the guard of its role, written into `out`.
[[nodiscard]] int write_str_part(PyObject *part, TextWriter &out) noexcept;

} // namespace ks
