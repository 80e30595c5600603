// The module's calling convention: the one argument binder, the typed-field kinds, the integer
// conversion and the function objects that carry module functions and methods.
#include "ast.hpp"

namespace ks {

// ---------------------------------------------------------------------------------------------
// Integer conversion
// ---------------------------------------------------------------------------------------------

int to_int32(PyObject *value, std::int32_t *out) noexcept {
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

// Matches one keyword to its parameter; returns -1 with the exception set on a bad keyword.
int bind_keyword(const Signature &sig, Py_ssize_t nargs, PyObject *key, PyObject *value,
                 Bound *out) noexcept {
    if (!PyUnicode_Check(key)) {
        PyErr_SetString(PyExc_TypeError, msg::kw_not_str);
        return -1;
    }
    const Py_ssize_t count = static_cast<Py_ssize_t>(sig.params.size());
    for (Py_ssize_t i = 0; i < count; ++i) {
        if (!PyUnicode_EqualToUTF8(key, sig.params[i].name))
            continue;
        if (i < nargs || out[i].obj) {
            PyErr_Format(PyExc_TypeError, msg::repeated_kw, sig.name, key);
            return -1;
        }
        out[i].obj = Ref::borrow(value);
        return 0;
    }
    PyErr_Format(PyExc_TypeError, msg::unexpected_kw, sig.name, key);
    return -1;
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
        const Param &p = sig.params[i];
        if (out[i].defaulted)
            continue;
        if (p.kind == Kind::Int32) {
            if (to_int32(out[i].obj.get(), &out[i].i32) < 0)
                return -1;
        } else if (p.kind == Kind::Bool) {
            const int truth = PyObject_IsTrue(out[i].obj.get());
            if (truth < 0)
                return -1;
            out[i].flag = truth != 0;
        }
    }

    for (Py_ssize_t i = 0; i < count; ++i) {
        const Param &p = sig.params[i];
        PyObject *v = out[i].obj.get();
        if (!kind_accepts(p, v)) {
            PyErr_Format(PyExc_TypeError, msg::arg_type, p.name, p.type->tp_name,
                         Py_TYPE(v)->tp_name);
            return -1;
        }
    }
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Field kinds
// ---------------------------------------------------------------------------------------------

PyObject *field_get(PyObject *self, void *closure) noexcept {
    const Param &p = *static_cast<const Param *>(closure);
    switch (p.kind) {
    case Kind::Int32:
        return PyLong_FromLong(field_i32(self, p));
    case Kind::Bool:
        return PyBool_FromLong(field_bool(self, p));
    default:
        return Py_NewRef(field_obj(self, p));
    }
}

int field_set(PyObject *self, PyObject *value, void *closure) noexcept {
    const Param &p = *static_cast<const Param *>(closure);
    switch (p.kind) {
    case Kind::Int32: {
        if (!value) {
            PyErr_SetString(PyExc_NotImplementedError, msg::no_delete);
            return -1;
        }
        std::int32_t v;
        if (to_int32(value, &v) < 0)
            return -1;
        field_i32(self, p) = v;
        return 0;
    }
    case Kind::Bool: {
        if (!value) {
            PyErr_SetString(PyExc_NotImplementedError, msg::no_delete);
            return -1;
        }
        const int truth = PyObject_IsTrue(value);
        if (truth < 0)
            return -1;
        field_bool(self, p) = truth != 0;
        return 0;
    }
    default:
        break;
    }
    // Deleting an object field stores None.
    if (!value)
        value = Py_None;
    if (!kind_accepts(p, value)) {
        if (p.kind == Kind::Exact)
            PyErr_Format(PyExc_TypeError, msg::expected, p.type->tp_name, Py_TYPE(value)->tp_name);
        else
            PyErr_Format(PyExc_TypeError, msg::cannot_convert, Py_TYPE(value)->tp_name,
                         p.type->tp_name);
        return -1;
    }
    Py_SETREF(field_obj(self, p), Py_NewRef(value));
    return 0;
}

void field_store(PyObject *self, const Param &p, Bound &arg) noexcept {
    switch (p.kind) {
    case Kind::Int32:
        field_i32(self, p) = arg.i32;
        break;
    case Kind::Bool:
        field_bool(self, p) = arg.flag;
        break;
    default:
        Py_SETREF(field_obj(self, p), arg.obj.release());
        break;
    }
}

// ---------------------------------------------------------------------------------------------
// Function objects
// ---------------------------------------------------------------------------------------------

namespace {

struct FunctionObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    const FunctionDef *def;
    PyObject *name;
    PyObject *qualname;
    PyObject *module;
};

PyTypeObject FunctionType = blank_type();

PyObject *function_vectorcall(PyObject *callable, PyObject *const *args, std::size_t nargsf,
                              PyObject *kwnames) noexcept {
    const FunctionDef &def = *reinterpret_cast<FunctionObject *>(callable)->def;
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    PyObject *self = nullptr;
    if (def.owner) {
        // Called through the class, the first positional argument is the instance.
        if (nargs == 0) {
            PyErr_Format(PyExc_TypeError, msg::needs_arg, def.sig.name, msg::needs_arg_text);
            return nullptr;
        }
        self = args[0];
        if (!PyObject_TypeCheck(self, def.owner)) {
            PyErr_Format(PyExc_TypeError, msg::not_instance, def.sig.name, def.owner->tp_name,
                         Py_TYPE(self)->tp_name);
            return nullptr;
        }
        ++args;
        --nargs;
    }
    Bound bound[kMaxParams];
    if (bind(def.sig, args, nargs, kwnames, nullptr, bound) < 0)
        return nullptr;
    return def.body(def, self, bound);
}

// Binds like a Python function: looked up through an instance it becomes a bound method.
PyObject *function_descr_get(PyObject *self, PyObject *obj, PyObject *) noexcept {
    if (!obj || obj == Py_None)
        return Py_NewRef(self);
    return PyMethod_New(self, obj);
}

void function_dealloc(PyObject *self) noexcept {
    auto *f = reinterpret_cast<FunctionObject *>(self);
    Py_XDECREF(f->name);
    Py_XDECREF(f->qualname);
    Py_XDECREF(f->module);
    PyObject_Free(self);
}

PyObject *function_repr(PyObject *self) noexcept {
    auto *f = reinterpret_cast<FunctionObject *>(self);
    return PyUnicode_FromFormat("<function %U at %p>", f->qualname, self);
}

// Pickled by reference, like any module-level function.
PyObject *function_reduce(PyObject *self, PyObject *) noexcept {
    return Py_NewRef(reinterpret_cast<FunctionObject *>(self)->qualname);
}

PyObject *function_get_doc(PyObject *, void *) noexcept { Py_RETURN_NONE; }

PyMemberDef function_members[] = {
    {"__name__", Py_T_OBJECT_EX, offsetof(FunctionObject, name), Py_READONLY, nullptr},
    {"__qualname__", Py_T_OBJECT_EX, offsetof(FunctionObject, qualname), Py_READONLY, nullptr},
    {"__module__", Py_T_OBJECT_EX, offsetof(FunctionObject, module), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyGetSetDef function_getset[] = {
    {"__doc__", function_get_doc, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef function_methods[] = {
    {"__reduce__", function_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

} // namespace

int function_type_ready() noexcept {
    PyTypeObject *t = &FunctionType;
    if (t->tp_flags & Py_TPFLAGS_READY)
        return 0;
    t->tp_name = KS_MODULE_NAME ".function";
    t->tp_basicsize = sizeof(FunctionObject);
    // METHOD_DESCRIPTOR lets `node.evaluate(ctx)` call straight through without making a bound
    // method object first.
    t->tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_HAVE_VECTORCALL |
                  Py_TPFLAGS_METHOD_DESCRIPTOR;
    t->tp_vectorcall_offset = offsetof(FunctionObject, vectorcall);
    t->tp_call = PyVectorcall_Call;
    t->tp_descr_get = function_descr_get;
    t->tp_dealloc = function_dealloc;
    t->tp_repr = function_repr;
    t->tp_members = function_members;
    t->tp_getset = function_getset;
    t->tp_methods = function_methods;
    return PyType_Ready(t);
}

const VTable *function_vtable(PyObject *obj) noexcept {
    if (!Py_IS_TYPE(obj, &FunctionType))
        return nullptr;
    return reinterpret_cast<FunctionObject *>(obj)->def->vtable;
}

PyObject *function_new(const FunctionDef &def) noexcept {
    Ref module = Ref::steal(PyUnicode_FromString(KS_MODULE_NAME));
    Ref qualname = Ref::steal(PyUnicode_FromString(def.qualname));
    Ref name = Ref::steal(PyUnicode_FromString(def.sig.name));
    if (!module || !qualname || !name)
        return nullptr;
    auto *f = PyObject_New(FunctionObject, &FunctionType);
    if (!f)
        return nullptr;
    f->vectorcall = function_vectorcall;
    f->def = &def;
    f->name = name.release();
    f->qualname = qualname.release();
    f->module = module.release();
    return reinterpret_cast<PyObject *>(f);
}

} // namespace ks
