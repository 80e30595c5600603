// The stack floor: how far this thread's C stack may grow before a walk, a display or a release
// stops going deeper, and the RecursionError a walk stopped by it raises.
// Depends on nothing but Python.h.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>

namespace ks {

// The lowest address this thread's C stack may grow to before a walk stops: the stack's end plus
// a reserve for the interpreter's own work above the deepest level (raising the error, running an
// override). Found once per thread; 0 until then, 1 where the stack's extent cannot be known (the
// interpreter's depth limit alone then guards the walk).
// Initial-exec: read at every level of a walk, so without a call into the dynamic loader.
[[gnu::tls_model("initial-exec")]] inline thread_local std::uintptr_t stack_floor = 0;
std::uintptr_t find_stack_floor() noexcept;

// Whether the current frame has gone below this thread's stack floor. The interpreter's depth
// limit counts levels, not bytes, so a thread started with a small stack
// (threading.stack_size) would overflow long before reaching it.
inline bool stack_exhausted() noexcept {
    std::uintptr_t floor = stack_floor;
    if (floor == 0)
        floor = stack_floor = find_stack_floor();
    return reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0)) < floor;
}

// Raises RecursionError as the interpreter's depth limit does, for a walk stopped by the stack.
void raise_stack_exhausted(const char *where) noexcept;

} // namespace ks
