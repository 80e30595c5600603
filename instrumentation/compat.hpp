// The private interpreter interfaces the module uses for speed, in one place, behind one version
// gate: the string writer of the interpreter (_PyUnicodeWriter), the class attribute lookup that
// runs no code (_PyType_Lookup), the digit layout of an int (lv_tag and ob_digit), and of a dict
// its version tag, the kind of its key table and the lookup of a str key in a table of str keys.
// Each is
// checked against the layout it assumes where the compiler can check it; a build for another
// interpreter version stops here, naming what needs review, instead of misreading memory.
// Depends on Python.h and the owned references; any extension module of the package may include
// it.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "equality.hpp"
#include "ref.hpp"

#include <cstddef>
#include <cstdint>
#include <type_traits>

// The interpreter versions whose private interfaces below were read and checked: 3.13.
#if PY_VERSION_HEX >= 0x030D0000 && PY_VERSION_HEX < 0x030E0000
#define KS_CPYTHON_313_INTERNALS 1
#else
#error "compat.hpp: _PyUnicodeWriter, _PyType_Lookup, the lv_tag digit layout, ma_version_tag and the dict key table (its kind, its indices and entries, its probe sequence) were checked for CPython 3.13 only; review them for this version"
#endif
#ifdef Py_GIL_DISABLED
#error "compat.hpp: the dict key table's layout below is the one of the build with the GIL"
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

// The head of 3.13's key table (struct _dictkeysobject, opaque outside the interpreter): a
// reference count, two size bytes, then the kind of its keys: 0 for any keys, 1 for exact str
// keys only (a combined table), 2 for a split table, whose keys are exact str too. The
// interpreter turns a table of kind 1 into kind 0 before it stores any other key. After the kind:
// the table's version, its usable and used entry counts, then its hash indices (1 << log2_size of
// them, 1, 2, 4 or 8 bytes each, in 1 << log2_index_bytes bytes: an entry's position, -1 for
// none, -2 for a removed one), then its entries; a table of kind 1 holds (key, value) pairs.
// Each module checks this reading on dictionaries when it is executed (check_dict_kind).
struct DictKeysHead {
    Py_ssize_t dk_refcnt;
    std::uint8_t dk_log2_size;
    std::uint8_t dk_log2_index_bytes;
    std::uint8_t dk_kind;
    std::uint32_t dk_version;
    Py_ssize_t dk_usable;
    Py_ssize_t dk_nentries;
};
static_assert(sizeof(DictKeysHead) == 4 * sizeof(Py_ssize_t) && sizeof(Py_ssize_t) == 8,
              "the key table's indices follow a head of four words");
struct DictStrEntry {
    PyObject *key;
    PyObject *value;
};
inline constexpr std::uint8_t kDictKeysGeneral = 0;
inline constexpr std::uint8_t kDictKeysStr = 1;
// Set at module execution when the reading above proved right on a dictionary of each kind;
// while it is false, no dictionary is taken as holding str keys only.
inline bool dict_kind_checked = false;
// Set there too when lookups through the table (str_table_get) proved to find what the
// interpreter finds; while it is false, every lookup is the interpreter's.
inline bool str_table_checked = false;

inline const DictKeysHead *keys_head(PyObject *dict) noexcept {
    return reinterpret_cast<const DictKeysHead *>(reinterpret_cast<PyDictObject *>(dict)->ma_keys);
}

// Whether every key of the exact dict `dict` is an exact str, so that looking an exact str up in
// it compares text only and can run no code (no key's own __eq__); false when unsure.
inline bool dict_has_only_str_keys(PyObject *dict) noexcept {
    return dict_kind_checked && keys_head(dict)->dk_kind != kDictKeysGeneral;
}

// dict[key] for an exact str `key` in an exact dict whose key table holds exact str keys and their
// values together (kind 1), found as the interpreter finds it, by the same probe sequence, and
// without a call: true with the entry (borrowed) or nullptr for an absent key. False where the
// table is of another kind or the reading was not checked: the caller asks the interpreter.
[[gnu::always_inline]] inline bool str_table_get(PyObject *dict, PyObject *key,
                                                 PyObject **entry) noexcept {
    const DictKeysHead *head = keys_head(dict);
    if (!str_table_checked || head->dk_kind != kDictKeysStr || !PyUnicode_CheckExact(key))
        return false;
    Py_hash_t hash = reinterpret_cast<PyASCIIObject *>(key)->hash;
    if (hash == -1 && (hash = PyObject_Hash(key)) == -1) { // a str's hash runs no code
        PyErr_Clear();
        return false;
    }
    const char *indices = reinterpret_cast<const char *>(head + 1);
    const auto *entries = reinterpret_cast<const DictStrEntry *>(
        indices + (std::size_t{1} << head->dk_log2_index_bytes));
    const std::uint8_t log2_size = head->dk_log2_size;
    const std::size_t mask = (std::size_t{1} << log2_size) - 1;
    std::size_t perturb = static_cast<std::size_t>(hash);
    std::size_t i = perturb & mask;
    while (true) {
        Py_ssize_t ix = 0;
        if (log2_size < 8)
            ix = reinterpret_cast<const std::int8_t *>(indices)[i];
        else if (log2_size < 16)
            ix = reinterpret_cast<const std::int16_t *>(indices)[i];
        else if (log2_size >= 32)
            ix = static_cast<Py_ssize_t>(reinterpret_cast<const std::int64_t *>(indices)[i]);
        else
            ix = reinterpret_cast<const std::int32_t *>(indices)[i];
        if (ix >= 0) {
            const DictStrEntry &e = entries[ix];
            if (e.key == key || (reinterpret_cast<PyASCIIObject *>(e.key)->hash == hash &&
                                 same_text(e.key, key))) {
                *entry = e.value;
                return true;
            }
        } else if (ix == -1) {
            *entry = nullptr;
            return true;
        }
        perturb >>= 5;
        i = mask & (i * 5 + perturb + 1);
    }
}

// Checks the reading of a dictionary's key kind on a dictionary of str keys and on one with an
// int key, and turns dict_has_only_str_keys on only when both read as expected: a wrong reading
// would take a dictionary as holding str keys only where a key's own __eq__ may run. Then checks
// str_table_get against the interpreter's lookup on tables of one- and two-byte indices, for
// every key, keys not there, and a removed key, and turns it on only when all agree. Each
// extension module runs it when it is executed (the flags are each module's own). 0, or -1 with
// an exception.
[[nodiscard]] inline int check_dict_kind() noexcept {
    dict_kind_checked = false;
    str_table_checked = false;
    Ref str_keys = Ref::steal(PyDict_New());
    Ref any_keys = Ref::steal(PyDict_New());
    Ref one = Ref::steal(PyLong_FromLong(1));
    if (!str_keys || !any_keys || !one ||
        PyDict_SetItemString(str_keys.get(), "a", one.get()) < 0 ||
        PyDict_SetItemString(any_keys.get(), "a", one.get()) < 0 ||
        PyDict_SetItem(any_keys.get(), one.get(), one.get()) < 0)
        return -1;
    dict_kind_checked = keys_head(str_keys.get())->dk_kind != kDictKeysGeneral &&
                        keys_head(any_keys.get())->dk_kind == kDictKeysGeneral;
    if (!dict_kind_checked)
        return 0;
    // Tables of 8 and of 512 indices, their keys made anew (not interned), one removed.
    str_table_checked = true;
    bool agree = true;
    for (const int count : {3, 300}) {
        Ref table = Ref::steal(PyDict_New());
        if (!table)
            return -1;
        for (int k = 0; k < count; ++k) {
            Ref key = Ref::steal(PyUnicode_FromFormat("k%d", k));
            Ref value = Ref::steal(PyLong_FromLong(k));
            if (!key || !value || PyDict_SetItem(table.get(), key.get(), value.get()) < 0)
                return -1;
        }
        Ref removed = Ref::steal(PyUnicode_FromString("k1"));
        if (!removed || PyDict_DelItem(table.get(), removed.get()) < 0)
            return -1;
        for (int k = 0; k < count + 5; ++k) {
            Ref key = Ref::steal(PyUnicode_FromFormat("k%d", k));
            if (!key)
                return -1;
            PyObject *expected = PyDict_GetItemWithError(table.get(), key.get());
            if (!expected && PyErr_Occurred())
                return -1;
            PyObject *found = nullptr;
            agree = agree && str_table_get(table.get(), key.get(), &found) && found == expected;
        }
    }
    str_table_checked = agree;
    return 0;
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
