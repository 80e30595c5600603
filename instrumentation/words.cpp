// Machine words and values: the out-of-line halves of masks and slices, which fall back to the
// host's integer operators (and their errors) where a word does not hold the result.
#include "words.hpp"

namespace ks {

PyObject *low_mask(long long width) noexcept {
    if (width >= 0 && width < 64)
        return PyLong_FromUnsignedLongLong((1ULL << width) - 1);
    if (width == 64)
        return PyLong_FromUnsignedLongLong(~0ULL);
    Ref one = Ref::steal(PyLong_FromLong(1));
    Ref count = Ref::steal(PyLong_FromLongLong(width));
    if (!one || !count)
        return nullptr;
    Ref shifted = Ref::steal(PyNumber_Lshift(one.get(), count.get()));
    if (!shifted)
        return nullptr;
    return PyNumber_Subtract(shifted.get(), one.get());
}

Value extract_slice(Ref entry, long long start, long long width, Value mask) noexcept {
    if (!mask && !(mask = low_mask_value(width)))
        return Value();
    // Word path: an int entry that fits a word (or none, which reads as 0), a slice of at most
    // kWordBits bits. Shifting a signed word right is arithmetic, as Python's >> is; past the
    // word only the sign is left.
    Word e = 0, m = 0;
    if (start >= 0 && mask.as_word(&m) && (!entry || read_word(entry.get(), &e)))
        return Value::of_word((start >= 127 ? (e < 0 ? -1 : 0) : e >> start) & m);
    if (!entry && !(entry = Ref::steal(PyLong_FromLong(0))))
        return Value();
    Ref shift = Ref::steal(PyLong_FromLongLong(start));
    Ref boxed_mask = Ref::steal(mask.box());
    if (!shift || !boxed_mask)
        return Value();
    Ref shifted = Ref::steal(PyNumber_Rshift(entry.get(), shift.get()));
    if (!shifted)
        return Value();
    return Value::steal(PyNumber_And(shifted.get(), boxed_mask.get()));
}

PyObject *merge_objects(Value &old_value, Value &v_value, long long start,
                        long long width) noexcept {
    Ref old = Ref::steal(old_value.box());
    Ref v = Ref::steal(v_value.box());
    if (!old || !v)
        return nullptr;
    Ref low = Ref::steal(low_mask(width));
    Ref shift = Ref::steal(PyLong_FromLongLong(start));
    if (!low || !shift)
        return nullptr;
    Ref mask = Ref::steal(PyNumber_Lshift(low.get(), shift.get()));
    if (!mask)
        return nullptr;
    Ref aligned = Ref::steal(PyNumber_Lshift(v.get(), shift.get()));
    if (!aligned)
        return nullptr;
    Ref cut = Ref::steal(PyNumber_And(aligned.get(), mask.get()));
    if (!cut)
        return nullptr;
    Ref inverse = Ref::steal(PyNumber_Invert(mask.get()));
    if (!inverse)
        return nullptr;
    Ref kept = Ref::steal(PyNumber_And(old.get(), inverse.get()));
    if (!kept)
        return nullptr;
    return PyNumber_Or(kept.get(), cut.get());
}

} // namespace ks
