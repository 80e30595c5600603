// Class tables: the release queue, the pickled state's prepared pieces, the installation of the
// methods into the class dictionaries, and the `evaluate` method every class with an evaluation
// shares.
#include "class_table.hpp"

#include "messages.hpp"
#include "module.hpp"

#include <algorithm>
#include <cstring>

namespace ks {

PyObject *evaluate_method(const FunctionDef &def, PyObject *self, Bound *args) noexcept {
    return evaluate_boxed(*def.cls->vtable, self, args[0].obj.get());
}

// ---------------------------------------------------------------------------------------------
// Release queue
// ---------------------------------------------------------------------------------------------

bool defer_release(PyObject *self, void (*release)(PyObject *) noexcept) noexcept {
    ReleaseQueue &queue = release_queue;
    if (queue.size == queue.capacity) {
        std::size_t capacity = queue.capacity ? queue.capacity * 2 : 64;
        auto *grown = static_cast<DeferredRelease *>(
            PyMem_RawRealloc(queue.items, capacity * sizeof(DeferredRelease)));
        if (grown == nullptr)
            return false;
        queue.items = grown;
        queue.capacity = capacity;
    }
    queue.items[queue.size++] = {self, release, Py_NewRef(reinterpret_cast<PyObject *>(Py_TYPE(self)))};
    return true;
}

void run_deferred_releases() noexcept {
    ReleaseQueue &queue = release_queue;
    // Held at one level so that the releases run here queue their own deep parts instead of
    // starting a nested run.
    ++queue.depth;
    while (queue.size != 0) {
        DeferredRelease item = queue.items[--queue.size];
        item.release(item.object);
        Py_DECREF(item.type);
    }
    --queue.depth;
    PyMem_RawFree(queue.items);
    queue.items = nullptr;
    queue.capacity = 0;
}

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

} // namespace ks
