// Persistence: the pickled form of every class. An object reduces to a call of its class's
// reconstruction function, `__pyx_unpickle_<Class>(type, checksum, state)`, where the state is
// the tuple of its fields sorted by name and the checksum names that layout. Reconstruction makes
// a bare instance through the class's own __new__ and assigns the state field by field with the
// attribute rules, so a pickle can never store what an attribute would refuse.
#include "ast.hpp"

#include <algorithm>
#include <cstring>

namespace ks {

// ---------------------------------------------------------------------------------------------
// Class state and installation
// ---------------------------------------------------------------------------------------------

int prepare_state(const ClassSpec &s) noexcept {
    ClassState &st = s.state;
    if (st.function)
        return 0;
    if (static_cast<Py_ssize_t>(s.fields.size()) > kMaxParams) {
        PyErr_Format(PyExc_SystemError, msg::too_many_fields, s.qualname);
        return -1;
    }
    // The fields sorted by name (an insertion sort: a class has a handful of fields).
    const Param *order[kMaxParams] = {};
    Py_ssize_t count = 0;
    for (const Param &f : s.fields) {
        Py_ssize_t at = count++;
        for (; at > 0 && std::strcmp(order[at - 1]->name, f.name) > 0; --at)
            order[at] = order[at - 1];
        order[at] = &f;
    }

    Ref names_list = Ref::steal(PyList_New(0));
    if (!names_list)
        return -1;
    for (Py_ssize_t i = 0; i < count; ++i) {
        Ref name = Ref::steal(PyUnicode_FromString(order[i]->name));
        if (!name || PyList_Append(names_list.get(), name.get()) < 0)
            return -1;
    }
    Ref separator = Ref::steal(PyUnicode_FromString(", "));
    if (!separator)
        return -1;
    Ref members = Ref::steal(PyUnicode_Join(separator.get(), names_list.get()));
    Ref checksum = Ref::steal(PyLong_FromLong(s.checksums.sha256));
    Ref function = Ref::steal(PyUnicode_InternFromString(s.unpickle.sig.name));
    if (!members || !checksum || !function)
        return -1;
    std::copy(order, order + count, st.order);
    st.count = count;
    st.members = members.release();
    st.checksum = checksum.release();
    st.function = function.release(); // last: marks the state as prepared
    return 0;
}

namespace {

// 1 when the class pickles as object does: it takes __reduce_ex__ and __getstate__ from object,
// and __reduce__ from object or from a module base's own hook. Hooks of its own then replace
// nothing that anyone chose; 0 if not; -1 on error.
int pickles_as_object(PyTypeObject *type) noexcept {
    for (PyObject *name : {names.getstate, names.reduce_ex, names.reduce}) {
        Ref own = Ref::steal(PyObject_GetAttr(reinterpret_cast<PyObject *>(type), name));
        if (!own)
            return -1;
        Ref base =
            Ref::steal(PyObject_GetAttr(reinterpret_cast<PyObject *>(&PyBaseObject_Type), name));
        if (!base)
            return -1;
        if (own.get() == base.get())
            continue;
        const FunctionDef *def = function_def(own.get());
        if (name != names.reduce || !def || def->body != reduce_method)
            return 0;
    }
    return 1;
}

// The pickling hooks of a class failed to install: RuntimeError, caused by what went wrong.
int pickling_failed(const ClassSpec &s) noexcept {
    PyObject *cause = PyErr_GetRaisedException();
    PyErr_Format(PyExc_RuntimeError, msg::pickling_init, s.qualname);
    if (cause) {
        PyObject *error = PyErr_GetRaisedException();
        PyException_SetContext(error, Py_NewRef(cause));
        PyException_SetCause(error, cause);
        PyErr_SetRaisedException(error);
    }
    return -1;
}

int put_methods(const ClassSpec &s, Install stage) noexcept {
    Ref dict = Ref::steal(PyType_GetDict(s.type));
    if (!dict)
        return -1;
    for (const FunctionDef &def : s.methods) {
        if (def.install != stage)
            continue;
        Ref fn = Ref::steal(function_new(def));
        Ref name = Ref::steal(PyUnicode_InternFromString(def.sig.name));
        if (!fn || !name || PyDict_SetItem(dict.get(), name.get(), fn.get()) < 0)
            return -1;
    }
    PyType_Modified(s.type);
    return 0;
}

} // namespace

int install_methods(const ClassSpec &s, Install stage) noexcept {
    if (stage != Install::PicklingHook)
        return put_methods(s, stage);
    const int plain = pickles_as_object(s.type);
    if (plain < 0)
        return pickling_failed(s);
    if (plain && put_methods(s, stage) < 0)
        return pickling_failed(s);
    return 0;
}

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
    Ref values[kMaxParams];
    bool with_setstate = false;
    for (Py_ssize_t i = 0; i < st.count; ++i) {
        const Param &f = *st.order[i];
        values[i] = Ref::steal(f.kind->get(self, f));
        if (!values[i])
            return nullptr;
        with_setstate |= f.kind->holds_object && values[i].get() != Py_None;
    }
    Ref dict;
    if (instance_dict(self, dict) < 0)
        return nullptr;
    with_setstate |= static_cast<bool>(dict);
    Ref function = Ref::steal(lookup_global(st.function));
    if (!function)
        return nullptr;

    Ref state = Ref::steal(PyTuple_New(st.count + (dict ? 1 : 0)));
    if (!state)
        return nullptr;
    for (Py_ssize_t i = 0; i < st.count; ++i)
        PyTuple_SET_ITEM(state.get(), i, values[i].release());
    if (dict)
        PyTuple_SET_ITEM(state.get(), st.count, dict.release());

    PyObject *type = reinterpret_cast<PyObject *>(Py_TYPE(self));
    if (with_setstate) {
        Ref args = Ref::steal(PyTuple_Pack(3, type, st.checksum, Py_None));
        if (!args)
            return nullptr;
        return PyTuple_Pack(3, function.get(), args.get(), state.get());
    }
    Ref args = Ref::steal(PyTuple_Pack(3, type, st.checksum, state.get()));
    if (!args)
        return nullptr;
    return PyTuple_Pack(2, function.get(), args.get());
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
