// Machine words and values: the word the module computes in (Word), the result of an evaluation
// (Value: a word, or a Python object), reading an exact int as a machine integer, the conversion
// of an attribute to a 32-bit int, masks, the two slice operations of the language (taking a
// slice out of an integer and putting one in), and its operators on values.
// Depends on the owned references, the compatibility header and the messages only; any
// extension module of the package may include it.
#pragma once

#include "compat.hpp"
#include "messages.hpp"
#include "python_code.hpp"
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

// A word as a taint state's entry, as a circuit stores it (a new reference, or NULL with an
// exception): taint masks of 64-bit registers fill all 64 bits, boxed as unsigned words.
[[nodiscard]] inline PyObject *box_entry(Word w) noexcept {
    return w >= 0 && w <= static_cast<Word>(UINT64_MAX)
               ? PyLong_FromUnsignedLongLong(static_cast<unsigned long long>(w))
               : box_word(w);
}

// An attribute as a 32-bit int, as the module's typed fields convert it: an int as it is,
// anything else through its type's __int__ slot only (a float is truncated, a str refused), with
// the host's messages and its DeprecationWarning for an __int__ that returns an int subclass.
// 0, or -1 with an exception.
[[nodiscard]] inline int to_int32(PyObject *value, std::int32_t *out) noexcept {
    Ref number;
    if (PyLong_Check(value)) {
        number = Ref::borrow(value);
    } else {
        // Only the type's __int__ slot counts: a float is truncated, while a str (which has no
        // such slot) is refused instead of being parsed.
        PyNumberMethods *nb = Py_TYPE(value)->tp_as_number;
        if (!nb || !nb->nb_int) {
            PyErr_SetString(PyExc_TypeError, msg::int_required);
            return -1;
        }
        number = Ref::steal(nb->nb_int(value));
        if (!number)
            return -1;
        if (!PyLong_CheckExact(number.get())) {
            if (!PyLong_Check(number.get())) {
                PyErr_Format(PyExc_TypeError, msg::int_non_int, Py_TYPE(number.get())->tp_name);
                return -1;
            }
            if (PyErr_WarnFormat(PyExc_DeprecationWarning, 1, msg::int_subclass,
                                 Py_TYPE(number.get())->tp_name) < 0)
                return -1;
        }
    }
    const int v = PyLong_AsInt(number.get());
    if (v == -1 && PyErr_Occurred())
        return -1;
    *out = v;
    return 0;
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

// ---------------------------------------------------------------------------------------------
// Operators on values
// ---------------------------------------------------------------------------------------------

// l << r on words, when the result is a word too: a count from 0 to kWordBits whose shift loses
// no bit. A negative count, and anything larger, goes to the host (its errors included).
inline bool shift_word(Word l, Word r, Word *out) noexcept {
    if (r < 0 || r > kWordBits)
        return false;
    const Word shifted = static_cast<Word>(static_cast<unsigned __int128>(l) << r);
    if ((shifted >> r) != l || (shifted < 0) != (l < 0))
        return false;
    *out = shifted;
    return true;
}

// The binary operators of the language, in the order a node tests its operator against them.
enum class WordOp : std::uint8_t { And, Or, Xor, Lshift };

// The operator on two words, when the result is a word (only a shift can leave it).
[[gnu::always_inline]] inline bool word_binary(WordOp op, Word l, Word r, Word *out) noexcept {
    switch (op) {
    case WordOp::And:
        *out = l & r;
        return true;
    case WordOp::Or:
        *out = l | r;
        return true;
    case WordOp::Xor:
        *out = l ^ r;
        return true;
    case WordOp::Lshift:
        break;
    }
    return shift_word(l, r, out);
}

// The operator applied to two values: on words by the module itself while the result is a word,
// else by the host's operator on the boxed values, its errors included.
[[gnu::always_inline]] inline Value binary_value(WordOp op, Value &l, Value &r) noexcept {
    Word lw = 0, rw = 0, result = 0;
    if (l.as_word(&lw) && r.as_word(&rw) && word_binary(op, lw, rw, &result))
        return Value::of_word(result);
    PythonCode python(PythonCode::Later);
    Ref lo = Ref::steal(l.box());
    Ref ro = Ref::steal(r.box());
    if (!lo || !ro)
        return Value();
    // The host's operator runs no code of anyone's on two exact ints.
    if (!PyLong_CheckExact(lo.get()) || !PyLong_CheckExact(ro.get()))
        python.begin();
    binaryfunc f = op == WordOp::And  ? PyNumber_And
                   : op == WordOp::Or ? PyNumber_Or
                   : op == WordOp::Xor ? PyNumber_Xor
                                       : PyNumber_Lshift;
    return Value::steal(f(lo.get(), ro.get()));
}

// `v != 0` by its truth value, as an avalanche decides whether its input is zero: 1 or 0, or -1
// with an exception. Words, exact ints and floats are settled without a comparison call.
[[nodiscard]] inline int is_nonzero(Value &value) noexcept {
    Word w = 0;
    if (value.as_word(&w))
        return w != 0;
    PythonCode python(PythonCode::Later);
    Ref held = Ref::steal(value.box());
    PyObject *v = held.get();
    if (!v)
        return -1;
    // An exact int that does not fit a word is far from zero.
    if (PyLong_CheckExact(v))
        return 1;
    if (PyFloat_CheckExact(v))
        return PyFloat_AS_DOUBLE(v) != 0.0; // -0.0 is zero, NaN is not
    python.begin(); // the value's own comparison and truth
    Ref zero = Ref::steal(PyLong_FromLong(0));
    if (!zero)
        return -1;
    Ref differs = Ref::steal(PyObject_RichCompare(v, zero.get(), Py_NE));
    if (!differs)
        return -1;
    return PyObject_IsTrue(differs.get());
}

// `acc |= r`, as the rule of a dependency list gathers its dependencies: on words where both are,
// else by the host's in-place or, its errors included. False, with an exception, on an error.
inline bool or_into(Value &acc, Value &r) noexcept {
    Word aw = 0, rw = 0;
    if (acc.as_word(&aw) && r.as_word(&rw)) {
        acc = Value::of_word(aw | rw);
        return true;
    }
    const PythonCode python; // the values' own operators
    Ref ao = Ref::steal(acc.box());
    Ref ro = Ref::steal(r.box());
    if (!ao || !ro)
        return false;
    acc = Value::steal(PyNumber_InPlaceOr(ao.get(), ro.get()));
    return static_cast<bool>(acc);
}

} // namespace ks
