// A translation unit of its own that includes only the headers another extension module of the
// package may share with this one: the owned references, the compatibility header, the messages,
// the words and values, the dictionary reads, the string equality, the output slots, the text
// writer and the class layouts. It compiles in the same build as the module (with the same warnings as errors), so any
// of these headers that came to need the ast module's state, its Op cache or its walk engine
// would stop the build here.
#include "ast.hpp"
#include "compat.hpp"
#include "dicts.hpp"
#include "equality.hpp"
#include "messages.hpp"
#include "output_slot.hpp"
#include "python_code.hpp"
#include "ref.hpp"
#include "text_writer.hpp"
#include "words.hpp"

#ifdef KS_AST_MODULE_ONLY
#error "a shared header includes a header of the ast module's own state or machinery"
#endif

namespace ks {

// Uses the shared pieces together as a reader of the module's nodes would: an exact type's
// layout, a value made from its field, a key written from it.
[[maybe_unused]] static PyObject *standalone_use(PyObject *node) noexcept {
    auto *constant = reinterpret_cast<ConstantObject *>(node);
    Value v = Value::borrow(constant->value);
    Word w = 0;
    if (v.as_word(&w))
        return memory_key_words(static_cast<long long>(w), constant->size);
    return v.box();
}

} // namespace ks
