// Dictionary reads as the Python code they stand for makes them: dict.get(key, 0) as a value,
// and `for key, value in d.items()` with its check that the dictionary keeps its size.
// Depends on the words, the messages and the owned references.
#pragma once

#include "messages.hpp"
#include "ref.hpp"
#include "words.hpp"

namespace ks {

// dict.get(key, 0) on an exact dict. The entry comes back as a strong reference, so a lookup
// that runs Python code (a key with a custom __eq__) cannot leave it dangling; an absent key is
// the word 0.
inline Value get_or_zero(PyObject *dict, PyObject *key) noexcept {
    PyObject *entry = nullptr;
    if (PyDict_GetItemRef(dict, key, &entry) < 0)
        return Value();
    return entry ? Value::steal(entry) : Value::of_word(0);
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
