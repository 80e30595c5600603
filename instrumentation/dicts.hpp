// Dictionary reads as the Python code they stand for makes them: dict.get(key, 0) as a value
// (whole, or a slice of it below bit 64), and `for key, value in d.items()` with its check that
// the dictionary keeps its size.
// A str key in a table of str keys is looked up through the table itself (compat.hpp), the
// interpreter's lookup serving every other dictionary and key.
// Depends on the interpreter interfaces, the words, the messages and the owned references; any
// extension module of the package may include it.
#pragma once

#include "compat.hpp"
#include "messages.hpp"
#include "python_code.hpp"
#include "ref.hpp"
#include "words.hpp"

#include <cstdint>

namespace ks {

// dict.get(key, 0) on an exact dict. The entry comes back as a strong reference, so a lookup
// that runs Python code (a key with a custom __eq__) cannot leave it dangling; an absent key is
// the word 0.
inline Value get_or_zero(PyObject *dict, PyObject *key) noexcept {
    PyObject *entry = nullptr;
    if (compat::str_table_get(dict, key, &entry))
        return entry ? Value::borrow(entry) : Value::of_word(0);
    if (PyDict_GetItemRef(dict, key, &entry) < 0)
        return Value();
    return entry ? Value::steal(entry) : Value::of_word(0);
}

// The slice of `start` and `width` bits of dict.get(key, 0), for a slice that lies below bit 64
// (0 <= start, 0 < width, start + width <= 64): on the low 64 bits of an exact int entry, or of
// an absent one, else by extract_slice. The entry is held while it is read, as above.
[[gnu::always_inline]] inline Value get_low_slice(PyObject *dict, PyObject *key, long long start,
                                                  long long width) noexcept {
    PyObject *found = nullptr;
    if (compat::str_table_get(dict, key, &found))
        Py_XINCREF(found);
    else if (PyDict_GetItemRef(dict, key, &found) < 0)
        return Value();
    // The lookup itself ran no code where the ast module's memo of shared sub-trees is in use:
    // it is used only with dictionaries whose keys are all exact str.
    std::uint64_t low = 0;
    if (found && !read_low_bits(found, &low)) {
        const PythonCode python; // the entry's own operators
        return extract_slice(Ref::steal(found), start, width);
    }
    Py_XDECREF(found);
    return Value::of_word(low_bits_slice(low, start, width));
}

// Walks the exact dict `dict` in order as `for key, value in dict.items()` does, calling
// `step(key, value)` with strong references held for the call; a dictionary that changes size
// meanwhile raises RuntimeError. 0 when done, -1 with an exception (the step's or the size's).
template <typename Step>
[[nodiscard]] int for_each_item(PyObject *dict, Step step) noexcept {
    const Py_ssize_t size = PyDict_GET_SIZE(dict);
    Py_ssize_t pos = 0;
    PyObject *key = nullptr, *value = nullptr;
    while (true) {
        if (PyDict_GET_SIZE(dict) != size) {
            PyErr_SetString(PyExc_RuntimeError, msg::dict_changed);
            return -1;
        }
        if (!PyDict_Next(dict, &pos, &key, &value))
            return 0;
        Ref held_key = Ref::borrow(key);
        Ref held_value = Ref::borrow(value);
        if (step(held_key.get(), held_value.get()) < 0)
            return -1;
    }
}

} // namespace ks
