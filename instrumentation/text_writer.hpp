// The text writer: one display text written piece by piece into one growing buffer, numbers
// formatted in decimal and hex by the module itself, and the memory keys ("MEM_0x1000_8") that
// name memory cells in the context's dictionaries and in a circuit's output state.
// Depends on the owned references, the words and the compatibility header.
#pragma once

#include "compat.hpp"
#include "messages.hpp"
#include "ref.hpp"
#include "words.hpp"

#include <cstddef>
#include <cstring>
#include <string_view>

namespace ks {

// The digits of a magnitude in base 10 or 16, written backwards from `end`; returns the start.
inline char *write_digits(unsigned long long magnitude, unsigned base, char *end) noexcept {
    static constexpr char kDigits[] = "0123456789abcdef";
    do {
        *--end = kDigits[magnitude % base];
        magnitude /= base;
    } while (magnitude != 0);
    return end;
}

// `v` in base 10 or 16 with its sign, hex with the "0x" prefix as hex() writes it: "-0x1f", "42".
// The digits are written at the end of `buf`; the view points into it. Inline: the displays of
// the operands format their numbers on the hot path of str().
inline std::string_view format_word(long long v, unsigned base, char (&buf)[32]) noexcept {
    const bool negative = v < 0;
    const unsigned long long magnitude =
        negative ? 0ULL - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
    char *end = buf + sizeof buf;
    char *start = write_digits(magnitude, base, end);
    if (base == 16) {
        *--start = 'x';
        *--start = '0';
    }
    if (negative)
        *--start = '-';
    return std::string_view(start, static_cast<std::size_t>(end - start));
}

// One display text under construction: the pieces are appended to one growing buffer, which
// becomes one string at the end. While every piece is ASCII (nearly always: names, numbers and
// the fixed pieces) they are plain bytes in a buffer of the writer's own, on the stack until it
// outgrows it; the first piece that is not moves the text to the host's writer for strings of
// any width. Every write returns 0, or -1 with an exception set.
class TextWriter {
public:
    TextWriter() noexcept = default;
    ~TextWriter() {
        if (data_ != inline_)
            PyMem_Free(data_);
        if (wide_ && !finished_)
            compat::writer_dealloc(&w_);
    }
    TextWriter(const TextWriter &) = delete;
    TextWriter &operator=(const TextWriter &) = delete;

    [[nodiscard]] int ascii(std::string_view piece) noexcept {
        if (wide_)
            return compat::writer_ascii(&w_, piece.data(), static_cast<Py_ssize_t>(piece.size()));
        if (piece.size() > capacity_ - size_ && grow(piece.size()) < 0)
            return -1;
        std::memcpy(data_ + size_, piece.data(), piece.size());
        size_ += piece.size();
        return 0;
    }
    [[nodiscard]] int ch(char c) noexcept { return ascii(std::string_view(&c, 1)); }
    // A str object's text (any str, subclasses included).
    [[nodiscard]] int str(PyObject *text) noexcept {
        if (!wide_ && PyUnicode_IS_ASCII(text))
            return ascii(std::string_view(static_cast<const char *>(PyUnicode_DATA(text)),
                                          static_cast<std::size_t>(PyUnicode_GET_LENGTH(text))));
        if (!wide_ && widen() < 0)
            return -1;
        return compat::writer_str(&w_, text);
    }
    // A machine integer in decimal, a leading "-" when negative.
    [[nodiscard]] int decimal(long long v) noexcept {
        char buf[32];
        return ascii(format_word(v, 10, buf));
    }
    // A machine integer as hex() writes it: "0x" and lower-case digits, "-0x" when negative.
    [[nodiscard]] int hex(long long v) noexcept {
        char buf[32];
        return ascii(format_word(v, 16, buf));
    }
    // A str's text, or "None".
    [[nodiscard]] int str_or_none(PyObject *text) noexcept {
        return text == Py_None ? ascii(text::none) : str(text);
    }
    // Another writer's text, appended; `other` is used up.
    [[nodiscard]] int append(TextWriter &other) noexcept {
        if (!other.wide_)
            return ascii(std::string_view(other.data_, other.size_));
        Ref text = Ref::steal(other.finish());
        return text ? str(text.get()) : -1;
    }
    // The finished string (a new reference), or NULL with an exception.
    [[nodiscard]] PyObject *finish() noexcept {
        finished_ = true;
        if (wide_)
            return compat::writer_finish(&w_);
        PyObject *text = PyUnicode_New(static_cast<Py_ssize_t>(size_), 127);
        if (text)
            std::memcpy(PyUnicode_DATA(text), data_, size_);
        return text;
    }

private:
    [[nodiscard]] int grow(std::size_t more) noexcept;
    // Moves the bytes written so far to the host's writer, which takes every later piece.
    [[nodiscard]] int widen() noexcept;

    static constexpr std::size_t kInline = 200;
    char inline_[kInline];
    char *data_ = inline_;
    std::size_t size_ = 0, capacity_ = kInline;
    bool wide_ = false, finished_ = false;
    compat::UnicodeWriter w_;
};

// ---------------------------------------------------------------------------------------------
// Memory keys
// ---------------------------------------------------------------------------------------------

// "MEM_" + hex(address) + "_" + format(size, ""): the key of a memory cell in the context's
// dictionaries and in a circuit's output state. A word-sized address and size, the common case,
// are written directly; anything else goes through the host's hex() and format(), so a
// non-integer address raises hex()'s TypeError. A new reference, or NULL with an exception.
[[nodiscard]] PyObject *memory_key_words(long long address, long long size) noexcept;
[[nodiscard]] PyObject *memory_key(Value &address, PyObject *size) noexcept;
[[nodiscard]] PyObject *memory_key(Value &address, long long size) noexcept;

} // namespace ks
