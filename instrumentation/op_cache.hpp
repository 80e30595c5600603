// The `Op` cache: `Op` and its members as the module namespace binds them, kept behind watchers
// on the namespace, the builtins, the class and its metaclass, so an operator node whose operator
// is a member settles its tests without a lookup or a call; any change makes the next test look
// everything up again. The rule for when two operators are equal without a call is
// equal_without_call (equality.hpp).
// Depends on the text writer and the owned references; op_cache.cpp reads the module state.
#pragma once

// Marks the headers of the ast module's own state and machinery (standalone_headers.cpp).
#define KS_AST_MODULE_ONLY 1

#include "equality.hpp"
#include "ref.hpp"
#include "text_writer.hpp"

#include <cstddef>
#include <cstdint>

namespace ks {

// The members of `Op` that the operators test, as indices into the member cache.
enum class OpMember : std::uint8_t { AND, OR, XOR, NOT, LEFT };
inline constexpr std::size_t kOpMembers = 5;

// The member `Op.<member>`, with `Op` looked up in the namespace at this call.
[[nodiscard]] PyObject *op_member(OpMember member) noexcept;

struct OpCache {
    bool valid = false;
    int dict_watcher = -1;
    int type_watcher = -1;
    PyObject *op = nullptr;                  // the class found under `Op`
    PyObject *members[kOpMembers] = {};      // its members, or nullptr where not cacheable
    PyObject *texts[kOpMembers] = {};        // format(member.value, ""), once displayed
    // equal[k][j]: equal_without_call(members[k], members[j]), -1 where either is missing.
    std::int8_t equal[kOpMembers][kOpMembers] = {};
};
extern OpCache op_cache;

// op_equals when the answer needs more than the cached member: a lookup, or a call.
[[nodiscard]] int op_equals_slow(PyObject *op, OpMember member) noexcept;

// `op == Op.<member>` by the host's equality, taken by its truth value: 1, 0 or -1 with an
// exception. `Op` and its member are looked up at this call as far as anyone can tell: the
// lookups are cached while watchers on the namespaces and the class vouch that nothing changed.
[[nodiscard]] inline int op_equals(PyObject *op, OpMember which) noexcept {
    if (op_cache.valid) {
        PyObject *member = op_cache.members[static_cast<std::size_t>(which)];
        if (member) {
            const int known = equal_without_call(op, member);
            if (known >= 0)
                return known;
        }
    }
    return op_equals_slow(op, which);
}

// The operator tests of a node, `op == Op.<order[0]>`, `op == Op.<order[1]>`, ... up to the first
// that holds, answered at once where `op` is itself a cached member and every answer is known
// without a call (no Python code runs then): the position of the first that holds, or
// kOpNoMatch. kOpUnknown where the tests have to be made one by one with op_equals.
inline constexpr int kOpNoMatch = -1;
inline constexpr int kOpUnknown = -2;
template <std::size_t N>
inline int op_first_match(PyObject *op, const OpMember (&order)[N]) noexcept {
    if (!op_cache.valid)
        return kOpUnknown;
    std::size_t k = 0;
    while (op_cache.members[k] != op)
        if (++k == kOpMembers)
            return kOpUnknown;
    for (std::size_t i = 0; i < N; ++i) {
        const std::int8_t known = op_cache.equal[k][static_cast<std::size_t>(order[i])];
        if (known < 0)
            return kOpUnknown;
        if (known)
            return static_cast<int>(i);
    }
    return kOpNoMatch;
}

// Registers the namespace and class watchers behind the `Op` cache. Without them (no watcher
// slot left) every test looks `Op` up as the rules say; nothing fails.
void op_cache_init() noexcept;

// The text of `op.value`, for the display of an operator: cached with the `Op` members, and
// computed as format(op.value, "") for anything else. Written into `out`.
[[nodiscard]] int write_op_text(PyObject *op, TextWriter &out) noexcept;

} // namespace ks
