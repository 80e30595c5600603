// Equality of strings without a call: when `a == b` is settled by str's own comparison, and the
// comparison itself. The operator tests of the ast module (its Op cache) and the compiler of
// compiled circuits both decide by this rule; output keys (exact strings or None) compare by it.
// Depends on Python.h only; any extension module of the package may include it.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstring>

namespace ks {

// Whether `type` compares as str does, with str's own comparison.
inline bool compares_as_str(PyTypeObject *type) noexcept {
    return type->tp_richcompare == PyUnicode_Type.tp_richcompare;
}

// Two strings by their code points, as str's equality compares them.
inline bool same_text(PyObject *a, PyObject *b) noexcept {
    const Py_ssize_t length = PyUnicode_GET_LENGTH(a);
    if (length != PyUnicode_GET_LENGTH(b) || PyUnicode_KIND(a) != PyUnicode_KIND(b))
        return false;
    return std::memcmp(PyUnicode_DATA(a), PyUnicode_DATA(b),
                       static_cast<std::size_t>(length) * PyUnicode_KIND(a)) == 0;
}

// `a == b` where the answer needs no call: 1 or 0 where `a` compares with str's own equality and
// `b` is `a` itself (an enumeration member is a str) or a str of the same text, compared the same
// way; -1 where the answer needs a lookup or a call. The one statement of this rule: the ast
// module's fast operator test, its slow one, the refill of its cache's table of answers and the
// compiler's settling of a node's operator all use it.
inline int equal_without_call(PyObject *a, PyObject *b) noexcept {
    if (!compares_as_str(Py_TYPE(a)))
        return -1;
    if (a == b)
        return 1;
    if (PyUnicode_Check(a) && PyUnicode_Check(b) && compares_as_str(Py_TYPE(b)))
        return same_text(a, b) ? 1 : 0;
    return -1;
}

// Two output keys (exact strings or None) as a dictionary compares them: by identity, or two
// exact strings by their text. Neither runs any code.
inline bool same_key(PyObject *a, PyObject *b) noexcept {
    return a == b || (PyUnicode_CheckExact(a) && PyUnicode_CheckExact(b) && same_text(a, b));
}

} // namespace ks
