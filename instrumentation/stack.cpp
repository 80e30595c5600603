// The stack floor of a thread, found from the extent of its stack.
#include "stack.hpp"

#include "messages.hpp"

#include <pthread.h>

#include <algorithm>
#include <cstddef>

namespace ks {

std::uintptr_t find_stack_floor() noexcept {
    // The reserve: a quarter of the stack, at least 32 KiB and at most 256 KiB. Below it the
    // interpreter still has room to raise, unwind and run the Python code of an override.
    constexpr std::size_t least = 32 * 1024, most = 256 * 1024;
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0)
        return 1;
    void *end = nullptr;
    std::size_t size = 0;
    int failed = pthread_attr_getstack(&attr, &end, &size);
    pthread_attr_destroy(&attr);
    if (failed != 0 || end == nullptr)
        return 1;
    std::size_t reserve = std::clamp(size / 4, least, most);
    if (reserve >= size)
        return 1;
    return reinterpret_cast<std::uintptr_t>(end) + reserve;
}

void raise_stack_exhausted(const char *where) noexcept {
    PyErr_Format(PyExc_RecursionError, msg::recursion, where);
}

} // namespace ks
