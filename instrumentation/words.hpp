// Machine words and values: the word the module computes in (Word), the result of an evaluation
// (Value: a word, or a Python object), reading an exact int as a machine integer, masks, and the
// two slice operations of the language, taking a slice out of an integer and putting one in.
// Depends on the owned references and the compatibility header only; any extension module of
// the package may include it.
#pragma once

#include "compat.hpp"
#include "ref.hpp"

#include <climits>
#include <cstdint>
#include <utility>

namespace ks {

// A machine integer wide enough for every 64-bit mask and value with room to spare: results of
// the module's own nodes stay in one while they fit, and become Python ints when they leave the
// module's code or outgrow it.
using Word = __int128;
// The largest width of a mask or shift the word paths take on: results stay below 2**126, so the
// next bitwise operation cannot overflow either.
inline constexpr long long kWordBits = 126;

// ---------------------------------------------------------------------------------------------
// Exact ints as machine integers
// ---------------------------------------------------------------------------------------------

// An exact int whose value fits a word (up to four 30-bit digits), read straight from its digits;
// false for any other object (bools and int subclasses included, whose operators are their own).
// This is the one reading of an int's value as a machine integer; the narrower ones below
// are made from it.
inline bool read_word(PyObject *v, Word *out) noexcept {
    if (!PyLong_CheckExact(v))
        return false;
    auto *l = reinterpret_cast<PyLongObject *>(v);
    if (PyUnstable_Long_IsCompact(l)) {
        *out = PyUnstable_Long_CompactValue(l);
        return true;
    }
    const std::size_t ndigits = compat::long_digit_count(l);
    if (ndigits > 4)
        return false;
    const digit *d = compat::long_digits(l);
    unsigned __int128 magnitude = 0;
    for (std::size_t i = ndigits; i-- > 0;)
        magnitude = (magnitude << PyLong_SHIFT) | d[i];
    *out = compat::long_is_negative(l) ? -static_cast<Word>(magnitude) : static_cast<Word>(magnitude);
    return true;
}

// Whether a word fits a long long, and the long long.
inline bool word_fits_long_long(Word w) noexcept { return w >= LLONG_MIN && w <= LLONG_MAX; }

// An exact int whose value fits a long long; false for anything else.
inline bool read_long_long(PyObject *v, long long *out) noexcept {
    Word w = 0;
    if (!read_word(v, &w) || !word_fits_long_long(w))
        return false;
    *out = static_cast<long long>(w);
    return true;
}

// The low 64 bits of an exact int's two's complement, read from its lowest three digits: any
// slice of bits below bit 64 of any exact int, however large, comes from these. False for any
// other object.
inline bool read_low_bits(PyObject *v, std::uint64_t *out) noexcept {
    if (!PyLong_CheckExact(v))
        return false;
    auto *l = reinterpret_cast<PyLongObject *>(v);
    const std::size_t ndigits = compat::long_digit_count(l);
    const digit *d = compat::long_digits(l);
    std::uint64_t magnitude = ndigits == 0 ? 0 : d[0];
    if (ndigits > 1)
        magnitude |= static_cast<std::uint64_t>(d[1]) << PyLong_SHIFT;
    if (ndigits > 2)
        magnitude |= static_cast<std::uint64_t>(d[2]) << (2 * PyLong_SHIFT);
    *out = compat::long_is_negative(l) ? 0 - magnitude : magnitude;
    return true;
}

// A word as a Python int (a new reference, or NULL with an exception).
[[nodiscard]] inline PyObject *box_word(Word w) noexcept {
    if (word_fits_long_long(w))
        return PyLong_FromLongLong(static_cast<long long>(w));
    return PyLong_FromNativeBytes(&w, sizeof w, -1);
}

// ---------------------------------------------------------------------------------------------
// Values
// ---------------------------------------------------------------------------------------------

// Result of the internal evaluation entry: a machine word, or a strong reference to a Python
// object, or nothing when an exception is set. A value is boxed (turned into a Python object)
// only where it leaves the module's own nodes: a result returned to Python, an input of the
// simulator, a dictionary entry, a part of a display. Values only: dictionaries and other objects
// the code handles are owned references (Ref).
class [[nodiscard]] Value {
public:
    Value() noexcept = default;
    Value(const Value &) = delete;
    Value &operator=(const Value &) = delete;
    Value(Value &&other) noexcept : word_(other.word_), kind_(std::exchange(other.kind_, Empty)) {}
    Value &operator=(Value &&other) noexcept {
        if (this != &other) {
            Value old(std::move(*this));
            word_ = other.word_;
            kind_ = std::exchange(other.kind_, Empty);
        }
        return *this;
    }
    ~Value() {
        if (kind_ == Object)
            Py_DECREF(obj_);
    }

    static Value of_word(Word w) noexcept {
        Value v;
        v.word_ = w;
        v.kind_ = WordKind;
        return v;
    }
    // Takes over a new reference; NULL makes the empty (failed) value.
    static Value steal(PyObject *p) noexcept {
        Value v;
        if (p) {
            v.obj_ = p;
            v.kind_ = Object;
        }
        return v;
    }
    static Value borrow(PyObject *p) noexcept {
        Py_XINCREF(p);
        return steal(p);
    }

    explicit operator bool() const noexcept { return kind_ != Empty; }
    bool is_word() const noexcept { return kind_ == WordKind; }
    // A word, or an exact int: a value whose copies are alike in every way and whose release runs
    // no code.
    bool is_plain_int() const noexcept {
        return kind_ == WordKind || (kind_ == Object && PyLong_CheckExact(obj_));
    }
    // Another value equal to this one: the same word, or a new reference to the same object.
    Value share() const noexcept {
        if (kind_ == Object)
            return borrow(obj_);
        Value v;
        v.word_ = word_;
        v.kind_ = kind_;
        return v;
    }

    // The value as a word: a word itself, or an exact int object that fits one.
    bool as_word(Word *out) const noexcept {
        if (kind_ == WordKind) {
            *out = word_;
            return true;
        }
        return kind_ == Object && read_word(obj_, out);
    }

    // The value as a Python object (a new reference, or NULL with an exception); the value is
    // left empty.
    [[nodiscard]] PyObject *box() noexcept {
        const Kind kind = std::exchange(kind_, Empty);
        if (kind == WordKind)
            return box_word(word_);
        return kind == Object ? obj_ : nullptr;
    }

private:
    enum Kind : std::uint8_t { Empty, WordKind, Object };
    union {
        Word word_ = 0;
        PyObject *obj_;
    };
    Kind kind_ = Empty;
};

// ---------------------------------------------------------------------------------------------
// Masks and slices
// ---------------------------------------------------------------------------------------------

// (1 << width) - 1 as a Python int; the host's ValueError for a negative width.
[[nodiscard]] PyObject *low_mask(long long width) noexcept;

// The same as a value: a word up to kWordBits bits, else a Python int.
inline Value low_mask_value(long long width) noexcept {
    if (width >= 0 && width <= kWordBits)
        return Value::of_word((static_cast<Word>(1) << width) - 1);
    return Value::steal(low_mask(width));
}

// (low >> start) & ((1 << width) - 1) for a slice that lies below bit 64 (0 <= start,
// 0 < width, start + width <= 64), from the low 64 bits read_low_bits gives.
inline Word low_bits_slice(std::uint64_t low, long long start, long long width) noexcept {
    const std::uint64_t keep = width == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << width) - 1;
    return static_cast<Word>((low >> start) & keep);
}

// (entry >> start) & mask for an entry read from a dictionary (none: absent, read as 0), on
// words where both fit, else by the host's operators (and their errors). `mask` is
// low_mask_value(width), made here when the caller has not made it already.
Value extract_slice(Ref entry, long long start, long long width, Value mask = Value()) noexcept;

// (old & ~mask) | ((v << start) & mask), mask = ((1 << width) - 1) << start: the slice of `old`
// replaced by the low bits of `v`, every other bit of `old` kept.

// The word path: both values words and the slice within kWordBits bits. The aligned value is cut
// to the mask in unsigned arithmetic, so its bits shifted past the word do not matter.
inline bool merge_words(const Value &old_value, const Value &v_value, long long start,
                        long long width, Word *out) noexcept {
    Word o = 0, x = 0;
    if (start < 0 || width < 0 || start + width > kWordBits || !old_value.as_word(&o) ||
        !v_value.as_word(&x))
        return false;
    const unsigned __int128 mask = ((static_cast<unsigned __int128>(1) << width) - 1) << start;
    const unsigned __int128 merged = (static_cast<unsigned __int128>(o) & ~mask) |
                                     ((static_cast<unsigned __int128>(x) << start) & mask);
    *out = static_cast<Word>(merged);
    return true;
}

// Any other merge, by the host's operators (and their errors). A new reference, or NULL.
[[nodiscard]] PyObject *merge_objects(Value &old_value, Value &v_value, long long start,
                                      long long width) noexcept;

} // namespace ks
