// The walk engine: the dispatching entry's override path, the parts of a display, and the walks
// of interior nodes, which take the first levels below a node by recursion and deeper ones with
// a work stack of their own, so a chain of any depth uses a bounded amount of C stack.
#include "walk.hpp"

#include "binding.hpp"
#include "module.hpp"

#include <cstddef>
#include <cstdint>
#include <new>
#include <utility>

namespace ks {

// ---------------------------------------------------------------------------------------------
// Signals
// ---------------------------------------------------------------------------------------------

int signal_countdown = kSignalInterval;

int poll_signals_now() noexcept {
    signal_countdown = kSignalInterval;
    const PythonCode python;
    // The interpreter's lock is let go for a moment, as the interpreter's own loop does when
    // another thread asks for it: otherwise no other thread (a timer that sends a signal, one
    // that would run at the switch interval) could run until the walk ends. A thread that asked
    // takes the lock now; with none waiting, the lock is simply taken back.
    Py_BEGIN_ALLOW_THREADS
    Py_END_ALLOW_THREADS
    return PyErr_CheckSignals();
}

// ---------------------------------------------------------------------------------------------
// Shared sub-trees
// ---------------------------------------------------------------------------------------------

std::uint64_t python_epoch = 0;
constinit thread_local Memo *current_memo [[gnu::tls_model("initial-exec")]] = nullptr;

namespace {

// The slot of a node in a table of `capacity` (a power of two) entries: the pointer's bits above
// its alignment, spread by a multiplication, the top ones taken.
inline std::size_t memo_slot(PyObject *node, std::size_t capacity) noexcept {
    const std::uint64_t spread =
        (static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(node)) >> 4) *
        0x9E3779B97F4A7C15ull;
    return static_cast<std::size_t>(spread >> 32) & (capacity - 1);
}

} // namespace

void Memo::release() noexcept {
    // Releasing the values runs no code: they are words and exact ints.
    if (capacity_ == 1) {
        first_.~Entry();
    } else if (capacity_ != 0) {
        for (std::size_t i = 0; i < capacity_; ++i)
            table_[i].~Entry();
        PyMem_Free(table_);
    }
    capacity_ = 0;
}

Value Memo::find(PyObject *node, PyObject *context) noexcept {
    if (capacity_ != 0 && (epoch_ != python_epoch || context_ != context))
        release();
    if (capacity_ == 0) {
        epoch_ = python_epoch;
        context_ = context;
        return Value();
    }
    if (capacity_ == 1)
        return first_.node == node ? first_.value.share() : Value();
    for (std::size_t i = memo_slot(node, capacity_);; i = (i + 1) & (capacity_ - 1)) {
        if (table_[i].node == node)
            return table_[i].value.share();
        if (!table_[i].node)
            return Value();
    }
}

bool Memo::grow() noexcept {
    const std::size_t capacity = capacity_ == 1 ? kFirstCapacity : capacity_ * 2;
    if (capacity > PY_SSIZE_T_MAX / sizeof(Entry))
        return false;
    auto *grown = static_cast<Entry *>(PyMem_Malloc(capacity * sizeof(Entry)));
    if (!grown)
        return false; // nothing raised: the value is simply not remembered
    for (std::size_t i = 0; i < capacity; ++i)
        new (grown + i) Entry{nullptr, Value()};
    const bool from_first = capacity_ == 1;
    Entry *old = from_first ? &first_ : table_;
    for (std::size_t i = 0; i < capacity_; ++i) {
        if (PyObject *node = old[i].node) {
            std::size_t j = memo_slot(node, capacity);
            while (grown[j].node)
                j = (j + 1) & (capacity - 1);
            grown[j].node = node;
            grown[j].value = std::move(old[i].value);
        }
        old[i].~Entry();
    }
    if (!from_first)
        PyMem_Free(old);
    table_ = grown;
    capacity_ = capacity;
    return true;
}

void Memo::store(PyObject *node, std::uint64_t since, const Value &value) noexcept {
    // `since` is the epoch of the find that missed, which left epoch_ at it: both equal to the
    // epoch now when no Python code ran meanwhile.
    if (since != python_epoch || epoch_ != python_epoch || !value.is_plain_int())
        return;
    if (capacity_ == 0) {
        new (&first_) Entry{node, value.share()};
        capacity_ = count_ = 1;
        return;
    }
    if (capacity_ == 1 && first_.node == node) {
        first_.value = value.share();
        return;
    }
    // Half full at most, so a probe ends soon at an empty slot.
    if (2 * (count_ + 1) > capacity_ && !grow())
        return;
    std::size_t i = memo_slot(node, capacity_);
    while (table_[i].node && table_[i].node != node)
        i = (i + 1) & (capacity_ - 1);
    if (!table_[i].node)
        ++count_;
    table_[i].node = node;
    table_[i].value = value.share();
}

namespace {

// Whether lookups of exact str keys in the context's dictionaries run no code: a memo is used
// only then. The dictionaries, and the kind of their keys, change only by Python code, which
// moves the epoch, so what is checked here holds for every lookup up to the epoch's next move.
bool memo_applies(PyObject *context) noexcept {
    if (!current_memo || context == Py_None)
        return false;
    auto *ctx = reinterpret_cast<EvalContextObject *>(context);
    return PyDict_CheckExact(ctx->input_taint) && PyDict_CheckExact(ctx->input_values) &&
           compat::dict_has_only_str_keys(ctx->input_taint) &&
           compat::dict_has_only_str_keys(ctx->input_values);
}

} // namespace

Value evaluate_shared(PyObject *node, PyObject *context) noexcept {
    Ref held = Ref::borrow(node);
    if (!memo_applies(context))
        return walk_evaluate(node, context);
    Memo &memo = *current_memo;
    if (Value found = memo.find(node, context))
        return found;
    const std::uint64_t since = python_epoch;
    Value v = walk_evaluate(node, context);
    // The memo is the same object now: a nested top-level evaluation puts the outer one back.
    if (v)
        memo.store(node, since, v);
    return v;
}

// ---------------------------------------------------------------------------------------------
// Evaluation protocol
// ---------------------------------------------------------------------------------------------

Value dispatch_python(PyObject *node, PyObject *context) noexcept {
    const VTable *own = reinterpret_cast<VirtualObject *>(node)->vtab;
    // Looked up anew at every evaluation: an override assigned to the instance or its class after
    // the tree was built takes effect at once.
    Ref found = Ref::steal(PyObject_GetAttr(node, names.evaluate));
    if (!found)
        return Value();
    PyObject *fn = found.get();
    if (PyMethod_Check(fn))
        fn = PyMethod_GET_FUNCTION(fn);
    if (function_vtable(fn) == own)
        return own->evaluate(node, context);
    return Value::steal(PyObject_CallOneArg(found.get(), context));
}

// ---------------------------------------------------------------------------------------------
// Parts of a display
// ---------------------------------------------------------------------------------------------

// Both writers take `part` as read from a field and hold it while its display runs: a __format__
// or __str__ further down may replace that field, and the part's own display (a node's) goes on
// reading the part's fields after such code returns.
namespace {

// The table of `part` when the module's own display of its class writes it without calling into
// the interpreter: a node of one of the module's classes whose table has a display and whose
// role runs no Python code. Cells, whose display formats their inputs' names, and every Python
// subclass stay under the interpreter's guard like any other object.
inline const VTable *guard_free_display(const VTable *own) noexcept {
    return own && own->display && own->role != NodeRole::CallsPython ? own : nullptr;
}

// A part written by its own class's display. Interior nodes run no Python code from one level to
// the next, so the C stack's floor is all they check; leaves have no level below them.
int write_own_part(PyObject *part, const VTable &own, TextWriter &out) noexcept {
    if (own.role != NodeRole::Leaf && stack_exhausted()) {
        raise_stack_exhausted(msg::recursion_str);
        return -1;
    }
    Ref held = Ref::borrow(part);
    return own.display(part, out);
}

// A part of either kind: by its own class's display where that runs no Python code, else under
// the interpreter's guard, where `known` writes the objects it takes without a call (0, or -1 with
// an exception; 1 for any other object), a node by its own display, and anything else the text
// `convert` gives (a new reference, or nullptr with an exception).
template <class Known, class Convert>
[[gnu::always_inline]] inline int write_part(PyObject *part, TextWriter &out, Known known,
                                             Convert convert) noexcept {
    const VTable *own = own_node_table(part);
    if (const VTable *free = guard_free_display(own))
        return write_own_part(part, *free, out);
    RecursionGuard guard(msg::recursion_str);
    if (!guard)
        return -1;
    if (const int written = known(part, out); written <= 0)
        return written;
    Ref held = Ref::borrow(part);
    if (own && own->display)
        return own->display(part, out);
    Ref shown = Ref::steal(convert(held.get()));
    return shown ? out.str(shown.get()) : -1;
}

} // namespace

int write_format_part(PyObject *part, TextWriter &out) noexcept {
    return write_part(
        part, out,
        [](PyObject *p, TextWriter &o) noexcept { return p == Py_None ? o.ascii(text::none) : 1; },
        [](PyObject *p) noexcept { return PyObject_Format(p, plain_spec()); });
}

int write_str_part(PyObject *part, TextWriter &out) noexcept {
    return write_part(
        part, out,
        [](PyObject *p, TextWriter &o) noexcept { return PyUnicode_CheckExact(p) ? o.str(p) : 1; },
        [](PyObject *p) noexcept { return PyObject_Str(p); });
}

// ---------------------------------------------------------------------------------------------
// Walks of interior nodes
// ---------------------------------------------------------------------------------------------

namespace {

// A stack of the walk's pending work: on the C stack while it is short, on the heap beyond.
template <class T, std::size_t N>
class WorkStack {
public:
    WorkStack() noexcept = default;
    WorkStack(const WorkStack &) = delete;
    WorkStack &operator=(const WorkStack &) = delete;
    ~WorkStack() {
        while (size_ != 0)
            pop();
        if (data_ != inline_items())
            PyMem_Free(data_);
    }

    // False, with MemoryError set, when the stack cannot grow; `item` is then left as it was.
    bool push(T &&item) noexcept {
        if (size_ == capacity_ && !grow())
            return false;
        new (data_ + size_) T(std::move(item));
        ++size_;
        return true;
    }
    void pop() noexcept { data_[--size_].~T(); }
    T &back() noexcept { return data_[size_ - 1]; }
    T *top(std::size_t count) noexcept { return data_ + size_ - count; }
    bool empty() const noexcept { return size_ == 0; }

private:
    T *inline_items() noexcept { return reinterpret_cast<T *>(inline_); }
    bool grow() noexcept {
        const std::size_t capacity = capacity_ * 2;
        T *grown = capacity <= PY_SSIZE_T_MAX / sizeof(T)
                       ? static_cast<T *>(PyMem_Malloc(capacity * sizeof(T)))
                       : nullptr;
        if (!grown) {
            PyErr_NoMemory();
            return false;
        }
        for (std::size_t i = 0; i < size_; ++i) {
            new (grown + i) T(std::move(data_[i]));
            data_[i].~T();
        }
        if (data_ != inline_items())
            PyMem_Free(data_);
        data_ = grown;
        capacity_ = capacity;
        return true;
    }

    alignas(T) unsigned char inline_[N * sizeof(T)];
    T *data_ = inline_items();
    std::size_t size_ = 0, capacity_ = N;
};

// A node the walk has entered: held for as long as it is on the stack, since Python code run
// below it may replace the field its parent read it from and drop the last other reference.
struct WalkFrame {
    Ref node;
    const WalkOps *ops;
    unsigned next;  // the child the walk is in, or goes to next

    WalkFrame(PyObject *n, const WalkOps *o) noexcept : node(Ref::borrow(n)), ops(o), next(0) {}

    PyObject *child() const noexcept {
        return *reinterpret_cast<PyObject **>(reinterpret_cast<char *>(node.get()) +
                                               ops->child_offsets[next]);
    }
};

// The steps of `node` (a child field: a node or None) when its role is Interior: an instance of
// one of the module's own interior node classes, not of a subclass, whose `evaluate` or display
// Python code may replace. Else nullptr.
inline const WalkOps *walk_of(PyObject *node) noexcept {
    if (node == Py_None || node_role(node) != NodeRole::Interior)
        return nullptr;
    return reinterpret_cast<VirtualObject *>(node)->vtab->walk;
}

// A node the evaluation walk has entered. A display has no use for the memo's fields, and keeps
// its frames (and so the C stack of a display of nodes written in Python, one walk per level) as
// small as they were.
struct EvalFrame : WalkFrame {
    bool remember = false;    // a shared node, whose value goes to the memo once it is complete
    std::uint64_t since = 0;  // the epoch when its evaluation started

    EvalFrame(PyObject *n, const WalkOps *o) noexcept : WalkFrame(n, o) {}
};

constexpr std::size_t kInlineFrames = 32;

} // namespace

namespace {

// Each node is entered (held, pushed), its children evaluated in order (interior nodes by the
// same loop, anything else by evaluate_child, under the interpreter's guard where Python code may
// run), their values kept on a stack of their own, and the node finished once the last child's
// value is in. A failure anywhere ends the walk: every node still on the stack is let go.
Value walk_evaluate_stacked(PyObject *self, const WalkOps *ops, PyObject *context) noexcept {
    WorkStack<EvalFrame, kInlineFrames> frames;
    WorkStack<Value, kInlineFrames> values;
    if (!frames.push(EvalFrame(self, ops)))
        return Value();
    for (;;) {
        // Down to the node's next child: entered when it is an interior node (unless it is a
        // shared one the memo knows), else evaluated.
        PyObject *child = frames.back().child();
        Value v;
        if (const WalkOps *child_ops = walk_of(child)) {
            EvalFrame entered(child, child_ops);
            // Counted with the frame's own reference: the field's and this one.
            if (Py_REFCNT(child) > 2 && memo_applies(context)) [[unlikely]] {
                v = current_memo->find(child, context);
                entered.remember = !v;
                entered.since = python_epoch;
            }
            if (!v) {
                if (!frames.push(std::move(entered)) || poll_signals() < 0)
                    return Value();
                continue;
            }
        } else {
            v = evaluate_child(child, context);
        }
        // Up while the node on top has its last child's value.
        for (;;) {
            if (!v || !values.push(std::move(v)))
                return Value();
            EvalFrame &top = frames.back();
            if (++top.next < top.ops->children)
                break;
            const unsigned count = top.ops->children;
            Value *pending = values.top(count);
            Value result = top.ops->finish(top.node.get(), pending[0], pending[count - 1], context);
            for (unsigned i = 0; i < count; ++i)
                values.pop();
            if (top.remember && result)
                current_memo->store(top.node.get(), top.since, result);
            frames.pop();
            if (frames.empty() || !result)
                return result;
            v = std::move(result);
        }
    }
}

// The first levels below a node are walked by plain recursion, which is the faster way down:
// kRecursiveLevels of them at most, a bounded amount of C stack per walk. Deeper interior nodes
// go to the work-stack walk, which needs none per level.
constexpr int kRecursiveLevels = 64;

Value walk_evaluate_recursive(PyObject *self, const WalkOps *ops, PyObject *context,
                              int levels) noexcept;
Value walk_shared(PyObject *child, const WalkOps *child_ops, PyObject *context,
                  int levels) noexcept;

// One child of an interior node, evaluated within a recursive walk.
[[gnu::always_inline]] inline Value walk_child(PyObject *self, const WalkOps *ops, unsigned i,
                                               PyObject *context, int levels) noexcept;

Value walk_evaluate_recursive(PyObject *self, const WalkOps *ops, PyObject *context,
                              int levels) noexcept {
    if (poll_signals() < 0)
        return Value();
    Value first = walk_child(self, ops, 0, context, levels);
    if (!first)
        return Value();
    if (ops->children == 1) {
        Value none;
        return ops->finish(self, first, none, context);
    }
    Value second = walk_child(self, ops, 1, context, levels);
    if (!second)
        return Value();
    return ops->finish(self, first, second, context);
}

[[gnu::always_inline]] inline Value walk_child(PyObject *self, const WalkOps *ops, unsigned i,
                                               PyObject *context, int levels) noexcept {
    PyObject *child =
        *reinterpret_cast<PyObject **>(reinterpret_cast<char *>(self) + ops->child_offsets[i]);
    // The two leaf classes a walk meets most, called directly (their tables say Leaf). They need
    // not be held: a register operand reads its fields before the one step that may run Python
    // code (its dictionary lookup), and holds the name that lookup uses; a constant runs none.
    if (Py_IS_TYPE(child, &TaintOperandType))
        return taint_operand_evaluate(child, context);
    if (Py_IS_TYPE(child, &ConstantType))
        return Value::borrow(reinterpret_cast<ConstantObject *>(child)->value);
    const WalkOps *child_ops = walk_of(child);
    if (!child_ops)
        return evaluate_child(child, context);
    // Referred to by more than this field: possibly reached again.
    if (Py_REFCNT(child) > 1) [[unlikely]]
        return walk_shared(child, child_ops, context, levels);
    Ref held = Ref::borrow(child);
    if (levels > 0)
        return walk_evaluate_recursive(child, child_ops, context, levels - 1);
    return walk_evaluate_stacked(child, child_ops, context);
}

// A shared interior child within a recursive walk: from the memo, or walked and remembered.
[[gnu::noinline]] Value walk_shared(PyObject *child, const WalkOps *child_ops, PyObject *context,
                                    int levels) noexcept {
    Ref held = Ref::borrow(child);
    Memo *memo = memo_applies(context) ? current_memo : nullptr;
    if (memo) {
        if (Value found = memo->find(child, context))
            return found;
    }
    const std::uint64_t since = python_epoch;
    Value v = levels > 0 ? walk_evaluate_recursive(child, child_ops, context, levels - 1)
                         : walk_evaluate_stacked(child, child_ops, context);
    if (memo && v)
        memo->store(child, since, v);
    return v;
}

} // namespace

Value walk_evaluate(PyObject *self, PyObject *context) noexcept {
    return walk_evaluate_recursive(self, reinterpret_cast<VirtualObject *>(self)->vtab->walk,
                                   context, kRecursiveLevels);
}

// The display counterpart: each node's pieces written around its children's texts, in the order
// a recursive display writes them.
int walk_display(PyObject *self, TextWriter &out) noexcept {
    WorkStack<WalkFrame, kInlineFrames> frames;
    PyObject *node = self;
    const WalkOps *ops = reinterpret_cast<VirtualObject *>(self)->vtab->walk;
    for (;;) {
        if (!frames.push(WalkFrame(node, ops)) || poll_signals() < 0)
            return -1;
        WalkFrame &entered = frames.back();
        if (ops->piece(entered.node.get(), 0, out) < 0)
            return -1;
        for (;;) {
            PyObject *child = frames.back().child();
            const WalkOps *child_ops = walk_of(child);
            if (child_ops) {
                node = child;
                ops = child_ops;
                break;
            }
            if (write_format_part(child, out) < 0)
                return -1;
            // Up while the node on top has written its last child.
            for (;;) {
                WalkFrame &top = frames.back();
                const unsigned done = ++top.next;
                if (top.ops->piece(top.node.get(), done, out) < 0)
                    return -1;
                if (done < top.ops->children)
                    break;
                frames.pop();
                if (frames.empty())
                    return 0;
            }
        }
    }
}

} // namespace ks
