// The text writer's buffer growth and hand-over to the host's writer, and the memory keys.
#include "text_writer.hpp"

#include <algorithm>

namespace ks {

// Makes room for `more` further bytes by doubling. With 190 of 200 bytes used and 300 to come, 400
// leaves only 210 free, so the capacity becomes 800. On failure the old buffer and its text stay
// as they were, still owned by the writer.
int TextWriter::grow(std::size_t more) noexcept {
    std::size_t capacity = capacity_ * 2;
    while (capacity - size_ < more)
        capacity *= 2;
    char *grown = static_cast<char *>(PyMem_Malloc(capacity));
    if (!grown) {
        PyErr_NoMemory();
        return -1;
    }
    std::memcpy(grown, data_, size_);
    // The first buffer is a member array, so only a heap one may be freed.
    if (data_ != inline_)
        PyMem_Free(data_);
    data_ = grown;
    capacity_ = capacity;
    return 0;
}

int TextWriter::widen() noexcept {
    compat::writer_init(&w_);
    // Set before the copy, so that the destructor releases the host's writer even when the copy
    // fails.
    wide_ = true;
    return compat::writer_ascii(&w_, data_, static_cast<Py_ssize_t>(size_));
}

PyObject *memory_key_words(long long address, long long size) noexcept {
    // Ample for two long longs: "MEM_", at most 19 characters of hex with sign and prefix, "_" and
    // at most 20 of decimal make 44.
    char key[96];
    char hex_buf[32], dec_buf[32];
    const std::string_view hex = format_word(address, 16, hex_buf);
    const std::string_view dec = format_word(size, 10, dec_buf);
    char *p = key;
    for (std::string_view piece : {text::memory_key, hex, text::memory_key_size, dec})
        p = std::copy(piece.begin(), piece.end(), p);
    return PyUnicode_FromStringAndSize(key, p - key);
}

namespace {

// The key through the host's hex() and format(): any address and size objects.
PyObject *memory_key_objects(PyObject *address, PyObject *size) noexcept {
    // The address is converted first, so its error is raised before any formatting code of the
    // size runs.
    Ref hex = Ref::steal(PyNumber_ToBase(address, 16));
    if (!hex)
        return nullptr;
    Ref size_text = Ref::steal(PyObject_Format(size, plain_spec()));
    if (!size_text)
        return nullptr;
    TextWriter out;
    if (out.ascii(text::memory_key) < 0 || out.str(hex.get()) < 0 ||
        out.ascii(text::memory_key_size) < 0 || out.str(size_text.get()) < 0)
        return nullptr;
    return out.finish();
}

} // namespace

PyObject *memory_key(Value &address, PyObject *size) noexcept {
    Word a = 0;
    long long n = 0;
    if (address.as_word(&a) && word_fits_long_long(a) && read_long_long(size, &n))
        return memory_key_words(static_cast<long long>(a), n);
    // Holds the boxed address until the key is built.
    Ref boxed = Ref::steal(address.box());
    return boxed ? memory_key_objects(boxed.get(), size) : nullptr;
}

PyObject *memory_key(Value &address, long long size) noexcept {
    Word a = 0;
    if (address.as_word(&a) && word_fits_long_long(a))
        return memory_key_words(static_cast<long long>(a), size);
    Ref boxed = Ref::steal(address.box());
    Ref size_object = Ref::steal(PyLong_FromLongLong(size));
    if (!boxed || !size_object)
        return nullptr;
    return memory_key_objects(boxed.get(), size_object.get());
}

} // namespace ks
