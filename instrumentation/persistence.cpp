// Persistence: the pickled form of every class. An object reduces to a call of its class's
// reconstruction function, `__pyx_unpickle_<Class>(type, checksum, state)`, where the state is
// the tuple of its fields sorted by name and the checksum names that layout. Reconstruction makes
// a bare instance through the class's own __new__ and assigns the state field by field with the
// attribute rules, so a pickle can never store what an attribute would refuse.
#include "ast.hpp"
#include "binding.hpp"
#include "class_table.hpp"
#include "messages.hpp"
#include "module.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

namespace ks {

// ---------------------------------------------------------------------------------------------
// Reduce, state and reconstruction
// ---------------------------------------------------------------------------------------------

namespace {

PyObject *empty_tuple() noexcept { return Py_GetConstantBorrowed(Py_CONSTANT_EMPTY_TUPLE); }

// The attribute dictionary that reduce appends to the state: getattr(x, "__dict__", None) when
// it is non-empty, else nothing. Instances of the module's own classes have none, so only
// classes created in Python pay for the lookup. 0 with `out` set or left empty, or -1.
int instance_dict(PyObject *self, Ref &out) noexcept {
    if (!(Py_TYPE(self)->tp_flags & Py_TPFLAGS_HEAPTYPE))
        return 0;
    PyObject *found = nullptr;
    if (PyObject_GetOptionalAttr(self, names.dunder_dict, &found) < 0)
        return -1;
    Ref dict = Ref::steal(found);
    if (!dict || dict.get() == Py_None)
        return 0;
    const int truth = PyObject_IsTrue(dict.get());
    if (truth < 0)
        return -1;
    if (truth)
        out = std::move(dict);
    return 0;
}

// A tuple of the given references, which it takes over; made directly, with no variadic call.
template <class... Items>
PyObject *tuple_of(Items... items) noexcept {
    Ref tuple = Ref::steal(PyTuple_New(sizeof...(Items)));
    if (!tuple)
        return nullptr;
    Py_ssize_t i = 0;
    (PyTuple_SET_ITEM(tuple.get(), i++, items.release()), ...);
    return tuple.release();
}

// Assigns a state tuple to `self` field by field in the pickled order; the fields before a
// refused one stay assigned. A trailing true element updates the instance dictionary.
int apply_state(const ClassSpec &c, PyObject *self, PyObject *state) noexcept {
    const ClassState &st = c.state;
    const Py_ssize_t size = PyTuple_GET_SIZE(state);
    // Checked before anything is assigned: a short state would leave fields unset.
    if (size < st.count) {
        PyErr_Format(PyExc_TypeError, msg::short_state, c.qualname, st.count, st.members, size);
        return -1;
    }
    for (Py_ssize_t i = 0; i < st.count; ++i) {
        const Param &f = *st.order[i];
        if (f.kind->restore(self, f, PyTuple_GET_ITEM(state, i)) < 0)
            return -1;
    }
    if (size == st.count)
        return 0;
    Ref extra = Ref::borrow(PyTuple_GET_ITEM(state, st.count));
    const int truth = PyObject_IsTrue(extra.get());
    if (truth <= 0)
        return truth;
    Ref dict = Ref::steal(PyObject_GetAttr(self, names.dunder_dict));
    if (!dict)
        return -1;
    if (PyDict_CheckExact(dict.get()) && PyDict_Check(extra.get()))
        return PyDict_Update(dict.get(), extra.get());
    Ref done = Ref::steal(PyObject_CallMethodOneArg(dict.get(), names.update, extra.get()));
    return done ? 0 : -1;
}

// pickle.PickleError naming the given checksum, the accepted ones and the state's fields.
PyObject *incompatible_checksum(const ClassSpec &c, std::int32_t given) noexcept {
    Ref pickle = Ref::steal(PyImport_ImportModule("pickle"));
    if (!pickle)
        return nullptr;
    Ref error = Ref::steal(PyObject_GetAttrString(pickle.get(), "PickleError"));
    if (!error)
        return nullptr;
    // The given checksum prints as Python's '%x' does, with a sign before the digits.
    const char *sign = given < 0 ? "-" : "";
    const unsigned bits = static_cast<unsigned>(given);
    const unsigned magnitude = given < 0 ? 0u - bits : bits;
    const Checksums &k = c.checksums;
    const PyObject *members = c.state.members;
    Ref message;
    if (k.sha256 != k.sha1 && k.sha256 != k.md5 && k.sha1 != k.md5)
        message = Ref::steal(PyUnicode_FromFormat(msg::checksums3, sign, magnitude, k.sha256,
                                                  k.sha1, k.md5, members));
    else if (k.sha256 == k.sha1 && k.sha1 == k.md5)
        message =
            Ref::steal(PyUnicode_FromFormat(msg::checksums1, sign, magnitude, k.sha256, members));
    else
        message = Ref::steal(PyUnicode_FromFormat(msg::checksums2, sign, magnitude, k.sha256,
                                                  k.sha256 != k.sha1 ? k.sha1 : k.md5, members));
    if (message)
        PyErr_SetObject(error.get(), message.get());
    return nullptr;
}

} // namespace

// (function, (type(x), checksum, state)) when every object field is None and there is no
// instance dictionary, else (function, (type(x), checksum, None), state), after which the
// unpickler calls __setstate__(state).
PyObject *reduce_method(const FunctionDef &def, PyObject *self, Bound *) noexcept {
    const ClassSpec &c = *def.cls;
    const ClassState &st = c.state;
    // The fields' values go straight into the state tuple, which no one else sees yet; the
    // instance dictionary, read after them, lengthens it by one.
    Ref state = Ref::steal(PyTuple_New(st.count));
    if (!state)
        return nullptr;
    bool with_setstate = false;
    for (Py_ssize_t i = 0; i < st.count; ++i) {
        const Param &f = *st.order[i];
        PyObject *value = f.kind->get(self, f);
        if (!value)
            return nullptr;
        with_setstate |= f.kind->holds_object && value != Py_None;
        PyTuple_SET_ITEM(state.get(), i, value);
    }
    Ref dict;
    if (instance_dict(self, dict) < 0)
        return nullptr;
    if (dict) {
        with_setstate = true;
        Ref longer = Ref::steal(PyTuple_New(st.count + 1));
        if (!longer)
            return nullptr;
        for (Py_ssize_t i = 0; i < st.count; ++i)
            PyTuple_SET_ITEM(longer.get(), i, Py_NewRef(PyTuple_GET_ITEM(state.get(), i)));
        PyTuple_SET_ITEM(longer.get(), st.count, dict.release());
        state = std::move(longer);
    }
    Ref function = Ref::steal(lookup_global_cached(st.function, c.state.found));
    if (!function)
        return nullptr;

    PyObject *type = reinterpret_cast<PyObject *>(Py_TYPE(self));
    Ref args = Ref::steal(tuple_of(Ref::borrow(type), Ref::borrow(st.checksum),
                                   Ref::borrow(with_setstate ? Py_None : state.get())));
    if (!args)
        return nullptr;
    if (with_setstate)
        return tuple_of(std::move(function), std::move(args), std::move(state));
    return tuple_of(std::move(function), std::move(args));
}

PyObject *setstate_method(const FunctionDef &def, PyObject *self, Bound *args) noexcept {
    if (apply_state(*def.cls, self, args[0].obj.get()) < 0)
        return nullptr;
    Py_RETURN_NONE;
}

// The checksum is converted and the state's type checked by the binder, in that order, before
// anything is created; an unknown layout creates nothing.
PyObject *unpickle_function(const FunctionDef &def, PyObject *, Bound *args) noexcept {
    const ClassSpec &c = *def.cls;
    PyObject *type = args[0].obj.get();
    const std::int32_t checksum = args[1].i32;
    PyObject *state = args[2].obj.get();
    const Checksums &k = c.checksums;
    if (checksum != k.sha256 && checksum != k.sha1 && checksum != k.md5)
        return incompatible_checksum(c, checksum);
    // C.__new__(type): the host refuses a type that is not C or a subclass of it. For C itself,
    // the common case, that is the class's own allocation, called directly.
    Ref obj;
    if (type == reinterpret_cast<PyObject *>(c.type)) {
        obj = Ref::steal(c.type->tp_new(c.type, empty_tuple(), nullptr));
    } else {
        PyObject *cls = reinterpret_cast<PyObject *>(c.type);
        Ref make = Ref::steal(PyObject_GetAttr(cls, names.dunder_new));
        if (!make)
            return nullptr;
        obj = Ref::steal(PyObject_CallOneArg(make.get(), type));
    }
    if (!obj)
        return nullptr;
    if (state != Py_None && apply_state(c, obj.get(), state) < 0)
        return nullptr;
    return obj.release();
}

} // namespace ks
