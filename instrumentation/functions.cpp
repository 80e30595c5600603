// Function objects: the callables that carry the module's functions and methods, binding their
// arguments through the one binder and binding to an instance as a Python function does.
#include "binding.hpp"

#include "ast.hpp"
#include "class_table.hpp"
#include "walk.hpp"

#include <cstddef>

namespace ks {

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

namespace {

// A call of a module function or method through the binder.
[[gnu::noinline]] PyObject *function_call(const FunctionDef &def, PyObject *const *args,
                                          Py_ssize_t nargs, PyObject *kwnames) noexcept {
    PyObject *self = nullptr;
    if (def.is_method()) {
        // Called through the class, the first positional argument is the instance.
        if (nargs == 0) {
            PyErr_Format(PyExc_TypeError, msg::needs_arg, def.sig.name, msg::needs_arg_text);
            return nullptr;
        }
        self = args[0];
        PyTypeObject *owner = def.cls->type;
        if (!PyObject_TypeCheck(self, owner)) {
            PyErr_Format(PyExc_TypeError, msg::not_instance, def.sig.name, owner->tp_name,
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

// A call with one positional argument per parameter, at most N of them, bound into a table of
// N entries: the calls of pickling have three arguments at most.
template <std::size_t N>
[[gnu::always_inline]] inline PyObject *call_positional(const FunctionDef &def, PyObject *self,
                                                       PyObject *const *args) noexcept {
    Bound bound[N];
    if (bind_positional(def.sig, args, bound) < 0)
        return nullptr;
    return def.body(def, self, bound);
}

} // namespace

PyObject *function_vectorcall(PyObject *callable, PyObject *const *args, std::size_t nargsf,
                              PyObject *kwnames) noexcept {
    const FunctionDef &def = *reinterpret_cast<FunctionObject *>(callable)->def;
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    // The common call `node.evaluate(context)`: the instance and one positional argument, both of
    // the types the binder would accept, and the class's own evaluation run at once. Anything
    // else, errors included, goes through the binder.
    if (def.body == evaluate_method && nargs == 2 && kwnames == nullptr) {
        PyObject *self = args[0], *context = args[1];
        if (PyObject_TypeCheck(self, def.cls->type) &&
            (context == Py_None || PyObject_TypeCheck(context, &EvalContextType)))
            return evaluate_boxed(*def.cls->vtable, self, context);
    }
    // Positional arguments only, one per parameter (the instance first for a method called
    // through its class, or bound): the reconstruction functions, `__reduce__`, `__setstate__`,
    // `_build_machine_state`, as pickling and the module's own code call them. Bound without the
    // binder's work on counts, keywords and defaults; any other call, and a method's first
    // argument of another class, takes the binder and its messages.
    if (kwnames == nullptr) {
        PyObject *self = nullptr;
        Py_ssize_t skip = 0;
        if (def.is_method()) {
            if (nargs == 0 || !PyObject_TypeCheck(args[0], def.cls->type))
                return function_call(def, args, nargs, kwnames);
            self = args[0];
            skip = 1;
        }
        if (nargs - skip == static_cast<Py_ssize_t>(def.sig.params.size())) {
            switch (def.sig.params.size()) {
            case 0:
            case 1:
                return call_positional<1>(def, self, args + skip);
            case 2:
                return call_positional<2>(def, self, args + skip);
            case 3:
                return call_positional<3>(def, self, args + skip);
            default:
                return call_positional<kMaxParams>(def, self, args + skip);
            }
        }
    }
    return function_call(def, args, nargs, kwnames);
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
    return PyUnicode_FromFormat(msg::function_repr, f->qualname, self);
}

// Pickled by reference, like any module-level function.
PyObject *function_reduce(PyObject *self, PyObject *) noexcept {
    return Py_NewRef(reinterpret_cast<FunctionObject *>(self)->qualname);
}

PyObject *function_get_doc(PyObject *, void *) noexcept { Py_RETURN_NONE; }

// The signature in the form introspection reads it: "($self, context)",
// "(input_dict, context)".
PyObject *function_get_text_signature(PyObject *self, void *) noexcept {
    const FunctionDef &def = *reinterpret_cast<FunctionObject *>(self)->def;
    char text[kSignatureSize];
    if (signature_text(text, sizeof text, "", def.sig.params, def.is_method(), false) < 0)
        return nullptr;
    return PyUnicode_FromString(text);
}

PyMemberDef function_members[] = {
    {"__name__", Py_T_OBJECT_EX, offsetof(FunctionObject, name), Py_READONLY, nullptr},
    {"__qualname__", Py_T_OBJECT_EX, offsetof(FunctionObject, qualname), Py_READONLY, nullptr},
    {"__module__", Py_T_OBJECT_EX, offsetof(FunctionObject, module), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyGetSetDef function_getset[] = {
    {"__doc__", function_get_doc, nullptr, nullptr, nullptr},
    {"__text_signature__", function_get_text_signature, nullptr, nullptr, nullptr},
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

const FunctionDef *function_def(PyObject *obj) noexcept {
    if (!Py_IS_TYPE(obj, &FunctionType))
        return nullptr;
    return reinterpret_cast<FunctionObject *>(obj)->def;
}

const VTable *function_vtable(PyObject *obj) noexcept {
    const FunctionDef *def = function_def(obj);
    return def && def->body == evaluate_method ? def->cls->vtable : nullptr;
}

PyObject *function_new(const FunctionDef &def) noexcept {
    Ref module = Ref::steal(PyUnicode_FromString(KS_MODULE_NAME));
    Ref qualname = Ref::steal(def.is_method()
                                  ? PyUnicode_FromFormat("%s.%s", short_name(*def.cls), def.sig.name)
                                  : PyUnicode_FromString(def.sig.name));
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
