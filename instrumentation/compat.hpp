// The private interpreter interfaces the module uses for speed, in one place, behind one version
// gate: the string writer of the interpreter (_PyUnicodeWriter), the class attribute lookup that
// runs no code (_PyType_Lookup), the digit layout of an int (lv_tag and ob_digit), and of a dict
// its version tag and the kind of its key table. Each is
// checked against the layout it assumes where the compiler can check it; a build for another
// interpreter version stops here, naming what needs review, instead of misreading memory.
// Depends on nothing but Python.h; any extension module of the package may include it.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <type_traits>

// The interpreter versions whose private interfaces below were read and checked: 3.13.
#if PY_VERSION_HEX >= 0x030D0000 && PY_VERSION_HEX < 0x030E0000
#define KS_CPYTHON_313_INTERNALS 1
#else
#error "compat.hpp: _PyUnicodeWriter, _PyType_Lookup, the lv_tag digit layout, ma_version_tag and the dict key table's kind were checked for CPython 3.13 only; review them for this version"
#endif

namespace ks::compat {

// ---------------------------------------------------------------------------------------------
// The digits of an int
// ---------------------------------------------------------------------------------------------

// 3.13 keeps an int's magnitude in 30-bit digits, least significant first, after a tag whose low
// two bits are the sign (0 positive, 1 zero, 2 negative), whose third bit is reserved, and whose
// remaining bits count the digits.
static_assert(PyLong_SHIFT == 30, "an int's digits are 30 bits wide");
static_assert(sizeof(digit) == 4, "an int's digit is a 32-bit unsigned integer");
static_assert(std::is_same_v<decltype(_PyLongValue::lv_tag), std::uintptr_t>,
              "an int's tag is one word");
static_assert(offsetof(PyLongObject, long_value) == sizeof(PyObject),
              "an int's value follows its object header");
inline constexpr unsigned kLongNonSizeBits = 3;
inline constexpr std::uintptr_t kLongSignMask = 3;
inline constexpr std::uintptr_t kLongNegative = 2;

// The number of digits of an exact int.
inline std::size_t long_digit_count(PyLongObject *l) noexcept {
    return l->long_value.lv_tag >> kLongNonSizeBits;
}
// Whether an int is negative.
inline bool long_is_negative(PyLongObject *l) noexcept {
    return (l->long_value.lv_tag & kLongSignMask) == kLongNegative;
}
// Its digits, least significant first.
inline const digit *long_digits(PyLongObject *l) noexcept { return l->long_value.ob_digit; }

// ---------------------------------------------------------------------------------------------
// Dictionaries
// ---------------------------------------------------------------------------------------------

// The version tag of an exact dict: 3.13 gives a dictionary a new, globally unique tag at every
// change of its contents (an entry added, removed, or bound to another object; a clear), so two
// equal tags read at two moments mean nothing changed in between. (The field is deprecated for
// extension modules, not gone: the interpreter's own caches and dict watchers use it.)
inline std::uint64_t dict_version(PyObject *dict) noexcept {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    return reinterpret_cast<PyDictObject *>(dict)->ma_version_tag;
#pragma GCC diagnostic pop
}

// Whether the keys of an exact dict are all exact strings: 3.13 records it in the kind of the
// dictionary's key table (general, unicode or split; only general admits other keys), the fourth
// field of the table's header. A lookup of a str key in such a dictionary compares strings only
// and runs no Python code.
struct DictKeysHead {
    Py_ssize_t dk_refcnt;
    std::uint8_t dk_log2_size;
    std::uint8_t dk_log2_index_bytes;
    std::uint8_t dk_kind;
};
inline bool dict_str_keyed(PyObject *dict) noexcept {
    auto *keys = reinterpret_cast<const DictKeysHead *>(reinterpret_cast<PyDictObject *>(dict)->ma_keys);
    return keys->dk_kind != 0;
}

// ---------------------------------------------------------------------------------------------
// Class attribute lookup
// ---------------------------------------------------------------------------------------------

// The attribute `name` found along the class's method resolution order, without running any code
// and without raising: borrowed, or nullptr.
inline PyObject *type_lookup(PyTypeObject *type, PyObject *name) noexcept {
    return _PyType_Lookup(type, name);
}

// ---------------------------------------------------------------------------------------------
// The interpreter's string writer
// ---------------------------------------------------------------------------------------------

// Builds a str of any width piece by piece; the text writer hands its text over to one once a
// piece is not ASCII.
using UnicodeWriter = _PyUnicodeWriter;

inline void writer_init(UnicodeWriter *w) noexcept {
    _PyUnicodeWriter_Init(w);
    w->overallocate = 1;
}
[[nodiscard]] inline int writer_ascii(UnicodeWriter *w, const char *text, Py_ssize_t size) noexcept {
    return _PyUnicodeWriter_WriteASCIIString(w, text, size);
}
[[nodiscard]] inline int writer_str(UnicodeWriter *w, PyObject *text) noexcept {
    return _PyUnicodeWriter_WriteStr(w, text);
}
[[nodiscard]] inline PyObject *writer_finish(UnicodeWriter *w) noexcept {
    return _PyUnicodeWriter_Finish(w);
}
inline void writer_dealloc(UnicodeWriter *w) noexcept { _PyUnicodeWriter_Dealloc(w); }

} // namespace ks::compat
