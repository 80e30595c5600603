// Messages and display texts: every message the module raises and every fixed piece of a display
// text, as one named constant each, and the raising helpers that more than one class uses.
// Depends on nothing but Python.h; any extension module of the package may include it.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <string_view>

namespace ks {

// Every message the module raises, as one named constant each.
namespace msg {
inline constexpr const char *count = "%.200s() takes %.8s %zd positional argument%.1s (%zd given)";
inline constexpr const char *unexpected_kw = "%s() got an unexpected keyword argument '%U'";
inline constexpr const char *repeated_kw = "%s() got multiple values for keyword argument '%U'";
inline constexpr const char *kw_not_str = "keywords must be strings";
inline constexpr const char *arg_type = "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)";
inline constexpr const char *needs_arg = "%.200s() %s";
inline constexpr const char *needs_arg_text = "needs an argument";
inline constexpr const char *not_instance =
    "descriptor '%.200s' for '%.200s' objects doesn't apply to a '%.200s' object";
inline constexpr const char *expected = "Expected %s, got %.200s";
inline constexpr const char *cannot_convert = "Cannot convert %.200s to %.200s";
inline constexpr const char *no_delete = "__del__";
inline constexpr const char *int_required = "an integer is required";
inline constexpr const char *int_non_int = "__int__ returned non-int (type %.200s)";
inline constexpr const char *int_subclass =
    "__int__ returned non-int (type %.200s).  The ability to return an instance of a strict "
    "subclass of int is deprecated, and may be removed in a future version of Python.";
inline constexpr const char *no_attribute = "'NoneType' object has no attribute '%.30s'";
inline constexpr const char *not_defined = "name '%U' is not defined";
inline constexpr const char *dict_changed = "dictionary changed size during iteration";
inline constexpr const char *cannot_import = "cannot import name %S";
inline constexpr const char *interpreter_change =
    "Interpreter change detected - this module can only be loaded into one interpreter per "
    "process.";
inline constexpr const char *reinit = "Module 'ast' has already been imported. Re-initialisation is not supported.";
inline constexpr const char *must_implement = "Must implement evaluate in subclasses";
inline constexpr const char *unsupported_unary = "Unsupported unary op ";
inline constexpr const char *unsupported_binary = "Unsupported binary op ";
inline constexpr const char *simulator_required = "Simulator instance required";
inline constexpr const char *string_expression = "Arbitrary string expressions not supported.";
inline constexpr const char *none_len = "object of type 'NoneType' has no len()";
inline constexpr const char *none_subscript = "'NoneType' object is not subscriptable";
inline constexpr const char *list_index = "list index out of range";
inline constexpr const char *recursion_eval = " while evaluating an expression";
inline constexpr const char *recursion_str = " while displaying an expression";
inline constexpr const char *not_none = "Argument '%.200s' must not be None";
inline constexpr const char *pickling_init = "Unable to initialize pickling for %.200s";
inline constexpr const char *checksums3 = "Incompatible checksums (0x%s%x vs (0x%x, 0x%x, 0x%x) = (%U))";
inline constexpr const char *checksums2 = "Incompatible checksums (0x%s%x vs (0x%x, 0x%x) = (%U))";
inline constexpr const char *checksums1 = "Incompatible checksums (0x%s%x vs (0x%x) = (%U))";
inline constexpr const char *short_state = "%.200s state needs %zd elements (%U), got %zd";
inline constexpr const char *version_mismatch =
    "compile time Python version %d.%d of module '%.100s' %s runtime version %d.%d";
inline constexpr const char *none_not_iterable = "'NoneType' object is not iterable";
inline constexpr const char *recursion = "maximum recursion depth exceeded%s";
inline constexpr const char *debug_not_defined = "name '__debug__' is not defined";
inline constexpr const char *mro_entries = "__mro_entries__ must return a tuple";
inline constexpr const char *metaclass_conflict =
    "metaclass conflict: the metaclass of a derived class must be a (non-strict) subclass of the "
    "metaclasses of all its bases";
inline constexpr const char *signature_overflow = "signature of %s does not fit its buffer";
inline constexpr const char *too_many_fields = "%s has more fields than a class table holds";
inline constexpr const char *no_node_evaluation = "%.200s is not evaluated as a node";
inline constexpr const char *function_repr = "<function %U at %p>";
} // namespace msg

// The fixed pieces of the display texts, in the order the texts use them. Examples:
// T_r1[63:0], T_r1[5], T_MEM[V_rsp[63:0], size=8], MEM_0x1000_8, NOT(0xff), (0xf0 AND 0xf),
// AVALANCHE(0x1), SimulateCell(instr=0x90, out=r1[7:0], r1=T_r1[7:0]),
// T_r1[7:0] = T_r2[7:0] | T_r3[7:0].
namespace text {
inline constexpr std::string_view none = "None";
inline constexpr std::string_view slice_open = "_";      // after the prefix, before the name
inline constexpr std::string_view bit_open = "[";
inline constexpr std::string_view bit_range = ":";
inline constexpr std::string_view bit_close = "]";
inline constexpr std::string_view memory_open = "_MEM[";  // after the prefix
inline constexpr std::string_view memory_size = ", size=";
inline constexpr std::string_view memory_close = "]";
inline constexpr std::string_view memory_key = "MEM_";
inline constexpr std::string_view memory_key_size = "_";
inline constexpr std::string_view hex_prefix = "0x";
inline constexpr std::string_view unary_open = "(";      // after the operator
inline constexpr std::string_view unary_close = ")";
inline constexpr std::string_view binary_open = "(";
inline constexpr std::string_view binary_op = " ";        // around the operator
inline constexpr std::string_view binary_close = ")";
inline constexpr std::string_view avalanche_open = "AVALANCHE(";
inline constexpr std::string_view avalanche_close = ")";
inline constexpr std::string_view cell_open = "SimulateCell(instr=0x";
inline constexpr std::string_view cell_out = ", out=";   // then the register and its range
inline constexpr std::string_view cell_inputs = "], ";
inline constexpr std::string_view cell_close = ")";
inline constexpr std::string_view cell_input_eq = "=";
inline constexpr std::string_view cell_input_sep = ", ";
inline constexpr std::string_view assignment = " = ";     // between target and rule
inline constexpr std::string_view dependency_sep = " | ";
inline constexpr std::string_view assignment_sep = "\n"; // between the assignments of a circuit
inline constexpr char taint_prefix = 'T';
inline constexpr char value_prefix = 'V';
} // namespace text

// The format spec of a plain display, "": format(x, "") is how a part of a display is shown.
inline PyObject *plain_spec() noexcept { return Py_GetConstantBorrowed(Py_CONSTANT_EMPTY_STR); }

// AttributeError in the form the module uses for a missing (None) receiver: NULL.
inline PyObject *raise_none_attribute(const char *attr) noexcept {
    PyErr_Format(PyExc_AttributeError, msg::no_attribute, attr);
    return nullptr;
}

// TypeError for iterating over None, as a for loop over a None list raises it: NULL.
inline PyObject *raise_none_not_iterable() noexcept {
    PyErr_SetString(PyExc_TypeError, msg::none_not_iterable);
    return nullptr;
}

} // namespace ks
