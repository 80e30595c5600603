// The epoch of Python code: a count of the moments at which Python code may have run, moved by
// every path of a module that may call into the interpreter (PythonCode). The ast module's walks
// remember the values of shared sub-trees only while it stands still (walk.hpp says how).
// Depends on nothing but Python.h; any extension module of the package may include it, and each
// module that does defines python_epoch once (a module that reads it nowhere only counts).
#pragma once

#include <Python.h>

#include <cstdint>

namespace ks {

// python_epoch counts the moments Python code may have run: every path of the module that may
// call into the interpreter counts one before it does and one after it (PythonCode): an
// override, a Python subclass, a cell, a signal poll (which lets other threads run, and runs
// handlers and a scheduled garbage collection), an operator whose equality test needs a call, a
// value's own operators or __index__, an output dictionary whose keys are not all exact str, a
// target read through its attributes, the release of a node (its fields' finalisers). Each of
// those paths is a separate branch off a fast path that runs no code, and the count is at the
// head of the branch, so a new slow path written below it is counted too. A sub-tree's value is
// remembered only when the epoch did not move from its start to its end, and the remembered
// values are forgotten as soon as it moves. The module runs under the interpreter's lock, so
// one counter serves every thread: a move made by any of them is seen by all.
extern std::uint64_t python_epoch;
inline void python_may_run() noexcept { ++python_epoch; }

// A stretch of a slow path that may run Python code: the epoch moves when it begins and again
// when the stretch ends, after the references it holds are released (declared first, it is left
// last), since the release of an object that Python code left to it alone may run a finaliser.
// Begun at once, or by begin() where the test needs a value the stretch already holds.
class PythonCode {
public:
    enum Start : bool { Later = false, Now = true };
    explicit PythonCode(Start start = Now) noexcept : begun_(start) {
        if (begun_)
            python_may_run();
    }
    ~PythonCode() {
        if (begun_)
            python_may_run();
    }
    PythonCode(const PythonCode &) = delete;
    PythonCode &operator=(const PythonCode &) = delete;
    void begin() noexcept {
        if (!begun_)
            python_may_run();
        begun_ = true;
    }

private:
    bool begun_;
};

} // namespace ks
