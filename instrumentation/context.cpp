// The evaluation context handed to every evaluation, and the building of a simulator machine
// state from a flat dictionary of named inputs.
#include "ast.hpp"
#include "binding.hpp"
#include "class_table.hpp"
#include "dicts.hpp"
#include "messages.hpp"
#include "module.hpp"

namespace ks {

PyTypeObject EvalContextType = blank_type();

// ---------------------------------------------------------------------------------------------
// EvalContext
// ---------------------------------------------------------------------------------------------

namespace {

constexpr Param kEvalContextFields[] = {
    {"input_taint", &kExact, &PyDict_Type, Default::Required, offsetof(EvalContextObject, input_taint)},
    {"input_values", &kExact, &PyDict_Type, Default::Required, offsetof(EvalContextObject, input_values)},
    {"simulator", &kObject, nullptr, Default::None, offsetof(EvalContextObject, simulator)},
};

static_assert(fits_tables(kEvalContextFields));

constexpr auto kEvalContextMethods = pickling_methods(kEvalContextSpec);

} // namespace

const ClassSpec kEvalContextSpec{
    .qualname = KS_MODULE_NAME ".EvalContext",
    .type = &EvalContextType,
    .base = nullptr,
    .basicsize = sizeof(EvalContextObject),
    .fields = kEvalContextFields,
    .methods = kEvalContextMethods,
    .unpickle = unpickle_def(kEvalContextSpec, "__pyx_unpickle_EvalContext"),
    .checksums = {0x2c29394, 0xb86f6d, 0x6dc48f3},
};

// ---------------------------------------------------------------------------------------------
// _build_machine_state
// ---------------------------------------------------------------------------------------------

namespace {


constexpr Param kBuildMachineStateParams[] = {
    {"input_dict", &kExact, &PyDict_Type},
    {"context", &kInstance, &EvalContextType},
};
static_assert(fits_tables(kBuildMachineStateParams));

// The address of a memory input: "MEM_0x..." is parsed as base 16 by the int constructor (so
// "0x", underscores and whitespace behave exactly as int(text, 16)); any other "MEM_<name>"
// names a register whose concrete value in the context is the address.
PyObject *memory_address(PyObject *name, PyObject *context) noexcept {
    Ref ptr_part = Ref::steal(PyUnicode_Substring(name, 4, PyUnicode_GET_LENGTH(name)));
    if (!ptr_part)
        return nullptr;
    const Py_ssize_t hex = PyUnicode_Tailmatch(ptr_part.get(), names.hex_prefix, 0, PY_SSIZE_T_MAX, -1);
    if (hex < 0)
        return nullptr;
    if (hex)
        return PyLong_FromUnicodeObject(ptr_part.get(), 16);
    // A context of None has nothing to read the register from.
    if (context == Py_None)
        return raise_none_attribute("input_values");
    PyObject *values = reinterpret_cast<EvalContextObject *>(context)->input_values;
    if (values == Py_None)
        return raise_none_attribute("get");
    // Hold the dictionary: looking a key up can run Python code that replaces the field.
    Ref held = Ref::borrow(values);
    PyObject *address = nullptr;
    if (PyDict_GetItemRef(held.get(), ptr_part.get(), &address) < 0)
        return nullptr;
    return address ? address : PyLong_FromLong(0);
}

PyObject *build_machine_state(const FunctionDef &, PyObject *, Bound *args) noexcept {
    PyObject *input_dict = args[0].obj.get();
    PyObject *context = args[1].obj.get();
    Ref regs = Ref::steal(PyDict_New());
    Ref mem = Ref::steal(PyDict_New());
    if (!regs || !mem)
        return nullptr;
    if (input_dict == Py_None)
        return raise_none_attribute("items");

    // Strong references to each item: parsing and lookups below can run Python code.
    const int walked = for_each_item(input_dict, [&](PyObject *name, PyObject *value) noexcept {
        if (name == Py_None) {
            raise_none_attribute("startswith");
            return -1;
        }
        if (!PyUnicode_CheckExact(name)) {
            PyErr_Format(PyExc_TypeError, msg::expected, "str", Py_TYPE(name)->tp_name);
            return -1;
        }
        const Py_ssize_t is_mem = PyUnicode_Tailmatch(name, names.mem_prefix, 0, PY_SSIZE_T_MAX, -1);
        if (is_mem < 0)
            return -1;
        if (!is_mem)
            return PyDict_SetItem(regs.get(), name, value);
        Ref address = Ref::steal(memory_address(name, context));
        return address ? PyDict_SetItem(mem.get(), address.get(), value) : -1;
    });
    if (walked < 0)
        return nullptr;

    Ref machine_state = Ref::steal(lookup_global(names.MachineState));
    if (!machine_state)
        return nullptr;
    PyObject *call_args[] = {regs.get(), mem.get()};
    return PyObject_Vectorcall(machine_state.get(), call_args, 0, names.regs_mem_kwnames);
}

} // namespace

const FunctionDef kBuildMachineStateDef{
    .sig = {"_build_machine_state", kBuildMachineStateParams},
    .body = build_machine_state,
};

} // namespace ks
