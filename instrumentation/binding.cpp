// The module's calling convention: the one argument binder, the typed-field kinds (their integer
// conversion is to_int32 of words.hpp) and the signatures introspection reads.
#include "binding.hpp"

#include <cstdio>

namespace ks {

// ---------------------------------------------------------------------------------------------
// Argument binding
// ---------------------------------------------------------------------------------------------

namespace {

void raise_count(const Signature &sig, Py_ssize_t required, bool has_defaults, bool too_many,
                 Py_ssize_t given) noexcept {
    const char *relation = "exactly";
    Py_ssize_t bound = required;
    if (has_defaults) {
        relation = too_many ? "at most" : "at least";
        bound = too_many ? static_cast<Py_ssize_t>(sig.params.size()) : required;
    }
    PyErr_Format(PyExc_TypeError, msg::count, sig.name, relation, bound, bound == 1 ? "" : "s",
                 given);
}

// The interned string of a parameter name, made at its first use and kept for good, keyed by the
// name's address (the names are the literals of the parameter tables). nullptr when it cannot be
// made; the caller then compares texts.
PyObject *interned_name(const char *name) noexcept {
    struct Entry {
        const char *name;
        PyObject *interned;
    };
    constexpr std::size_t kSize = 128;
    static_assert(kSize >= 2 * kMaxParamNames,
                  "the cache stays at most half full, so a lookup probes a few entries");
    static Entry cache[kSize];
    std::size_t h = (reinterpret_cast<std::uintptr_t>(name) >> 3) % kSize;
    for (std::size_t probe = 0; probe < kSize; ++probe, h = (h + 1) % kSize) {
        if (cache[h].name == name)
            return cache[h].interned;
        if (cache[h].name == nullptr) {
            PyObject *interned = PyUnicode_InternFromString(name);
            if (interned == nullptr) {
                PyErr_Clear();
                return nullptr;
            }
            cache[h] = {name, interned};
            return interned;
        }
    }
    return nullptr;
}

// The parameter named `key`, or -1. Keywords written in a call are interned by the compiler, as
// are the names here, so the first pass by identity nearly always decides; the texts are
// compared only for names built at run time.
Py_ssize_t keyword_index(const Signature &sig, PyObject *key) noexcept {
    const Py_ssize_t count = static_cast<Py_ssize_t>(sig.params.size());
    for (Py_ssize_t i = 0; i < count; ++i)
        if (interned_name(sig.params[i].name) == key)
            return i;
    for (Py_ssize_t i = 0; i < count; ++i)
        if (PyUnicode_EqualToUTF8(key, sig.params[i].name))
            return i;
    return -1;
}

// Matches one keyword to its parameter; returns -1 with the exception set on a bad keyword.
int bind_keyword(const Signature &sig, Py_ssize_t nargs, PyObject *key, PyObject *value,
                 Bound *out) noexcept {
    if (!PyUnicode_Check(key)) {
        PyErr_SetString(PyExc_TypeError, msg::kw_not_str);
        return -1;
    }
    const Py_ssize_t i = keyword_index(sig, key);
    if (i < 0) {
        PyErr_Format(PyExc_TypeError, msg::unexpected_kw, sig.name, key);
        return -1;
    }
    if (i < nargs || out[i].obj) {
        PyErr_Format(PyExc_TypeError, msg::repeated_kw, sig.name, key);
        return -1;
    }
    out[i].obj = Ref::borrow(value);
    return 0;
}

PyObject *default_value(Default d) noexcept {
    switch (d) {
    case Default::True:
        return Py_True;
    case Default::EmptyStr:
        return Py_GetConstantBorrowed(Py_CONSTANT_EMPTY_STR);
    default:
        return Py_None;
    }
}

} // namespace

int bind(const Signature &sig, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames,
         PyObject *kwdict, Bound *out) noexcept {
    const Py_ssize_t count = static_cast<Py_ssize_t>(sig.params.size());
    Py_ssize_t required = 0;
    while (required < count && sig.params[required].dflt == Default::Required)
        ++required;
    const bool has_defaults = required < count;

    // Counts first: too many positionals is reported before any keyword is looked at.
    if (nargs > count) {
        raise_count(sig, required, has_defaults, true, nargs);
        return -1;
    }
    for (Py_ssize_t i = 0; i < nargs; ++i)
        out[i].obj = Ref::borrow(args[i]);

    // Keywords in the order given; the first bad one is reported.
    if (kwnames) {
        const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t k = 0; k < nkw; ++k)
            if (bind_keyword(sig, nargs, PyTuple_GET_ITEM(kwnames, k), args[nargs + k], out) < 0)
                return -1;
    } else if (kwdict) {
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        while (PyDict_Next(kwdict, &pos, &key, &value))
            if (bind_keyword(sig, nargs, key, value, out) < 0)
                return -1;
    }

    // A missing required parameter reports the position of the first gap as the given count,
    // which without keywords is simply the number of positionals.
    for (Py_ssize_t i = 0; i < count; ++i) {
        if (out[i].obj)
            continue;
        if (i < required) {
            raise_count(sig, required, has_defaults, false, i);
            return -1;
        }
        out[i].obj = Ref::borrow(default_value(sig.params[i].dflt));
        out[i].defaulted = true;
        out[i].flag = sig.params[i].dflt == Default::True;
    }

    // Conversions run before any type check, so a bad integer is reported even when a typed
    // argument before it is also wrong. Defaults need no conversion.
    for (Py_ssize_t i = 0; i < count; ++i) {
        const FieldKind &kind = *sig.params[i].kind;
        if (!out[i].defaulted && kind.convert && kind.convert(out[i].obj.get(), out[i]) < 0)
            return -1;
    }
    for (Py_ssize_t i = 0; i < count; ++i) {
        const Param &p = sig.params[i];
        if (p.kind->check && p.kind->check(p, out[i].obj.get()) < 0)
            return -1;
    }
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Field kinds
// ---------------------------------------------------------------------------------------------

namespace {

// Conversions of the integer and boolean kinds.
int convert_int32(PyObject *value, Bound &out) noexcept { return to_int32(value, &out.i32); }

int convert_bool(PyObject *value, Bound &out) noexcept {
    const int truth = PyObject_IsTrue(value);
    if (truth < 0)
        return -1;
    out.flag = truth != 0;
    return 0;
}

// Type rules of the typed object kinds, shared by arguments and attributes.
bool exact_accepts(const Param &p, PyObject *value) noexcept {
    return value == Py_None || Py_IS_TYPE(value, p.type);
}
bool instance_accepts(const Param &p, PyObject *value) noexcept {
    return value == Py_None || PyObject_TypeCheck(value, p.type);
}

int refuse_argument(const Param &p, PyObject *value) noexcept {
    PyErr_Format(PyExc_TypeError, msg::arg_type, p.name, p.type->tp_name, Py_TYPE(value)->tp_name);
    return -1;
}

int check_exact(const Param &p, PyObject *value) noexcept {
    return exact_accepts(p, value) ? 0 : refuse_argument(p, value);
}
int check_instance(const Param &p, PyObject *value) noexcept {
    return instance_accepts(p, value) ? 0 : refuse_argument(p, value);
}

// The state of __setstate__: a tuple and nothing else, with the attribute wording.
int check_state_tuple(const Param &p, PyObject *value) noexcept {
    if (value == Py_None) {
        PyErr_Format(PyExc_TypeError, msg::not_none, p.name);
        return -1;
    }
    if (!PyTuple_CheckExact(value)) {
        PyErr_Format(PyExc_TypeError, msg::expected, p.type->tp_name, Py_TYPE(value)->tp_name);
        return -1;
    }
    return 0;
}

// Storage of bound arguments.
void store_object(PyObject *self, const Param &p, Bound &arg) noexcept {
    Py_SETREF(field_obj(self, p), arg.obj.release());
}
void store_int32(PyObject *self, const Param &p, Bound &arg) noexcept {
    field_i32(self, p) = arg.i32;
}
void store_bool(PyObject *self, const Param &p, Bound &arg) noexcept {
    field_bool(self, p) = arg.flag;
}

// Reading a field.
PyObject *get_object(PyObject *self, const Param &p) noexcept {
    return Py_NewRef(field_obj(self, p));
}
PyObject *get_int32(PyObject *self, const Param &p) noexcept {
    return PyLong_FromLong(field_i32(self, p));
}
PyObject *get_bool(PyObject *self, const Param &p) noexcept {
    return PyBool_FromLong(field_bool(self, p));
}

// Assigning a Python value with the attribute rules.
int restore_object(PyObject *self, const Param &p, PyObject *value) noexcept {
    Py_SETREF(field_obj(self, p), Py_NewRef(value));
    return 0;
}
int restore_exact(PyObject *self, const Param &p, PyObject *value) noexcept {
    if (!exact_accepts(p, value)) {
        PyErr_Format(PyExc_TypeError, msg::expected, p.type->tp_name, Py_TYPE(value)->tp_name);
        return -1;
    }
    return restore_object(self, p, value);
}
int restore_instance(PyObject *self, const Param &p, PyObject *value) noexcept {
    if (!instance_accepts(p, value)) {
        PyErr_Format(PyExc_TypeError, msg::cannot_convert, Py_TYPE(value)->tp_name, p.type->tp_name);
        return -1;
    }
    return restore_object(self, p, value);
}
int restore_int32(PyObject *self, const Param &p, PyObject *value) noexcept {
    std::int32_t v;
    if (to_int32(value, &v) < 0)
        return -1;
    field_i32(self, p) = v;
    return 0;
}
int restore_bool(PyObject *self, const Param &p, PyObject *value) noexcept {
    const int truth = PyObject_IsTrue(value);
    if (truth < 0)
        return -1;
    field_bool(self, p) = truth != 0;
    return 0;
}

// Which fields the garbage collector visits: every object field except the str-typed ones,
// which can never be part of a cycle.
bool traverse_always(const Param &) noexcept { return true; }
bool traverse_never(const Param &) noexcept { return false; }
bool traverse_unless_str(const Param &p) noexcept { return p.type != &PyUnicode_Type; }

} // namespace

const FieldKind kObject{nullptr, nullptr, store_object, get_object, restore_object,
                        traverse_always, true};
const FieldKind kExact{nullptr, check_exact, store_object, get_object, restore_exact,
                       traverse_unless_str, true};
const FieldKind kInstance{nullptr, check_instance, store_object, get_object, restore_instance,
                          traverse_always, true};
const FieldKind kInt32{convert_int32, nullptr, store_int32, get_int32, restore_int32,
                       traverse_never, false};
const FieldKind kBool{convert_bool, nullptr, store_bool, get_bool, restore_bool, traverse_never,
                      false};
const FieldKind kStateTuple{nullptr, check_state_tuple, store_object, get_object, restore_object,
                            traverse_always, true};

PyObject *field_get(PyObject *self, void *closure) noexcept {
    const Param &p = *static_cast<const Param *>(closure);
    return p.kind->get(self, p);
}

// Deleting an object field stores None; a plain C value cannot be deleted.
int field_set(PyObject *self, PyObject *value, void *closure) noexcept {
    const Param &p = *static_cast<const Param *>(closure);
    if (!value) {
        if (!p.kind->holds_object) {
            PyErr_SetString(PyExc_NotImplementedError, msg::no_delete);
            return -1;
        }
        value = Py_None;
    }
    return p.kind->restore(self, p, value);
}

// ---------------------------------------------------------------------------------------------
// Signatures for introspection
// ---------------------------------------------------------------------------------------------

int signature_text(char *buf, std::size_t size, const char *prefix, std::span<const Param> params,
                   bool self, bool anything) noexcept {
    std::size_t used = 0;
    bool fits = true;
    auto put = [&](const char *a, const char *b = "") noexcept {
        const int n = fits ? std::snprintf(buf + used, size - used, "%s%s", a, b) : -1;
        fits = n >= 0 && static_cast<std::size_t>(n) < size - used;
        if (fits)
            used += static_cast<std::size_t>(n);
    };
    put(prefix, "(");
    const char *sep = "";
    if (self) {
        put("$self");
        sep = ", ";
    }
    if (anything)
        put(sep, "*args, **kwargs");
    for (const Param &p : anything ? std::span<const Param>{} : params) {
        put(sep, p.name);
        sep = ", ";
        switch (p.dflt) {
        case Default::Required: break;
        case Default::None: put("=None"); break;
        case Default::True: put("=True"); break;
        case Default::EmptyStr: put("=''"); break;
        }
    }
    put(")");
    if (!fits) {
        PyErr_Format(PyExc_SystemError, msg::signature_overflow, prefix);
        return -1;
    }
    return static_cast<int>(used);
}

} // namespace ks
