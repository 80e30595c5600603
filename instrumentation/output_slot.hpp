// Where an assignment writes and how its value enters the output taint state: the output's
// start (a copy of the input taint), the slot (key and inclusive bit range), the slot of a target
// read through its attributes, the last bit of a memory cell, and the merge of a value into the
// slot's entry, kept as a word while the assignments after it write the same key.
// LogicCircuit's evaluation and compiled circuits both write their outputs by these rules.
// Depends on the class layouts, the words, the messages, the string equality and the owned
// references; any extension module of the package may include it.
#pragma once

#include "ast.hpp"
#include "equality.hpp"
#include "messages.hpp"
#include "ref.hpp"
#include "words.hpp"

#include <cstdint>
#include <utility>

namespace ks {

// The output a circuit's evaluation starts from: a copy of the context's input taint (a new
// reference), with the errors of `context.input_taint.copy()` for a None context or input taint.
[[nodiscard]] inline PyObject *copy_input_taint(PyObject *context) noexcept {
    if (context == Py_None)
        return raise_none_attribute("input_taint");
    PyObject *input_taint = reinterpret_cast<EvalContextObject *>(context)->input_taint;
    if (input_taint == Py_None)
        return raise_none_attribute("copy");
    return PyDict_Copy(input_taint);
}

// Where an assignment writes: the output key and the inclusive bit range.
struct Slot {
    Ref key;
    std::int32_t bit_start = 0;
    std::int32_t bit_end = 0;
};

// The last bit of a memory cell of `size` bytes, `size * 8 - 1` with the host's arithmetic on the
// size as read from its target, converted as a 32-bit field. 0, or -1 with an exception.
[[nodiscard]] inline int memory_end_bit(PyObject *size, std::int32_t *out) noexcept {
    Ref eight = Ref::steal(PyLong_FromLong(8));
    Ref one = Ref::steal(PyLong_FromLong(1));
    if (!eight || !one)
        return -1;
    Ref bits = Ref::steal(PyNumber_Multiply(size, eight.get()));
    if (!bits)
        return -1;
    Ref end = Ref::steal(PyNumber_Subtract(bits.get(), one.get()));
    if (!end)
        return -1;
    return to_int32(end.get(), out);
}

// The slot of a register target of any other class, read through its attributes `name` (a str
// or None), `bit_start` and `bit_end`, in that order; the attribute names are the caller's
// interned strings. 0, or -1 with an exception.
[[nodiscard]] inline int register_slot_by_attributes(PyObject *target, PyObject *name_attr,
                                                     PyObject *bit_start_attr,
                                                     PyObject *bit_end_attr, Slot &slot) noexcept {
    slot.key = Ref::steal(PyObject_GetAttr(target, name_attr));
    if (!slot.key)
        return -1;
    if (slot.key.get() != Py_None && !PyUnicode_CheckExact(slot.key.get())) {
        PyErr_Format(PyExc_TypeError, msg::expected, "str", Py_TYPE(slot.key.get())->tp_name);
        return -1;
    }
    Ref start = Ref::steal(PyObject_GetAttr(target, bit_start_attr));
    if (!start || to_int32(start.get(), &slot.bit_start) < 0)
        return -1;
    Ref end = Ref::steal(PyObject_GetAttr(target, bit_end_attr));
    if (!end || to_int32(end.get(), &slot.bit_end) < 0)
        return -1;
    return 0;
}

// The entry the last assignment wrote, kept as a word while the assignments after it write the
// same key (as the assignments of a per-bit rule do), and stored when another key comes or the
// circuit ends. The output is the evaluation's own until it is returned, and its keys are exact
// strings (or None), whose hashing and comparison run no code: nothing can tell when the entry
// was stored, and a new key still enters the output in the order of its first write.
//
// An output is any class with `Value get_or_zero(PyObject *key)` (the entry, or the word 0 where
// there is none), `int set(PyObject *key, PyObject *value)` and `static constexpr bool
// keeps_equal_entries`. Where that is true and the output's entry for the key is an exact int
// whose value the pending word still has (taint that the instruction leaves as it was, the common
// case along a trace), nothing is stored: the entry holds that value already, and the key keeps
// its place.
struct PendingWord {
    Ref key; // none while nothing is pending
    Word value = 0;
    bool present = false; // the output's entry for the key is an exact int of value `entry`
    Word entry = 0;

    bool holds(PyObject *k) const noexcept {
        PyObject *mine = key.get();
        return mine && same_key(mine, k);
    }
    template <class Output>
    int store(Output &output) noexcept {
        if (!key)
            return 0;
        Ref held_key = std::move(key);
        if constexpr (Output::keeps_equal_entries) {
            if (present && value == entry)
                return 0;
        }
        Ref boxed = Ref::steal(box_entry(value));
        return boxed ? output.set(held_key.get(), boxed.get()) : -1;
    }
};

// Writes `v` into the slice `slot` names of the output's entry for its key (0 where there is
// none): the pending word where it holds that key, else the output's entry, the pending entry
// stored first. On words the result stays pending; anything else is merged by the host's
// operators and stored at once. 0 when merged on words, 1 when merged by the host's operators
// (which may have run Python code), -1 with an exception. A caller that knows the output's entry
// already passes it as `known_old` (0 where there is none; `known_present`: there is one, an
// exact int), and the output is not read.
template <class Output>
[[nodiscard, gnu::always_inline]] inline int merge_into_slot(Output &output, PendingWord &pending, Slot &slot, Value &v,
                                  const Word *known_old = nullptr,
                                  bool known_present = false) noexcept {
    const long long start = slot.bit_start;
    const long long width = static_cast<long long>(slot.bit_end) - start + 1;
    Value old;
    bool present = false;
    Word entry = 0;
    if (pending.holds(slot.key.get())) {
        old = Value::of_word(pending.value);
        if constexpr (Output::keeps_equal_entries) {
            present = pending.present;
            entry = pending.entry;
        }
        pending.key = Ref(); // taken over by this assignment
    } else {
        if (pending.store(output) < 0)
            return -1;
        if (known_old) {
            old = Value::of_word(*known_old);
            present = known_present;
            entry = *known_old;
        } else {
            if (!(old = output.get_or_zero(slot.key.get())))
                return -1;
            if constexpr (Output::keeps_equal_entries)
                present = !old.is_word() && old.as_word(&entry);
        }
    }
    Word merged = 0;
    if (merge_words(old, v, start, width, &merged)) {
        pending.key = std::move(slot.key);
        pending.value = merged;
        if constexpr (Output::keeps_equal_entries) {
            pending.present = present;
            pending.entry = entry;
        }
        return 0;
    }
    Ref merged_object = Ref::steal(merge_objects(old, v, start, width));
    if (!merged_object || output.set(slot.key.get(), merged_object.get()) < 0)
        return -1;
    return 1;
}

} // namespace ks
