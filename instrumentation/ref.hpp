// Owned references: Ref, the one handle through which every strong reference the native code
// keeps is held, so that error paths release what they own without hand-written Py_DECREFs.
// Depends on nothing but Python.h; any extension module of the package may include it.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <utility>

namespace ks {

// Owns one strong reference (or nothing). A Ref that is made and dropped unused is a mistake
// (a lost result, a lost error), hence [[nodiscard]].
class [[nodiscard]] Ref {
public:
    Ref() noexcept = default;
    Ref(const Ref &) = delete;
    Ref &operator=(const Ref &) = delete;
    Ref(Ref &&other) noexcept : p_(other.p_) { other.p_ = nullptr; }
    Ref &operator=(Ref &&other) noexcept {
        if (this != &other) {
            PyObject *old = p_;
            p_ = other.p_;
            other.p_ = nullptr;
            Py_XDECREF(old);
        }
        return *this;
    }
    ~Ref() { Py_XDECREF(p_); }

    // Takes over a reference the caller already owns (a new reference returned by the C API).
    static Ref steal(PyObject *p) noexcept { return Ref(p); }
    // Adds a reference of its own to a borrowed pointer.
    static Ref borrow(PyObject *p) noexcept {
        Py_XINCREF(p);
        return Ref(p);
    }

    PyObject *get() const noexcept { return p_; }
    [[nodiscard]] PyObject *release() noexcept { return std::exchange(p_, nullptr); }
    explicit operator bool() const noexcept { return p_ != nullptr; }

private:
    explicit Ref(PyObject *p) noexcept : p_(p) {}
    PyObject *p_ = nullptr;
};

} // namespace ks
