"""Memory that must not pile up, shown without the leak check: operations repeated many times
in one test keep the interpreter's allocated blocks level. (`make leaks` repeats every test of
the suite; `make sanitize` reports at exit what was never freed.)"""

import gc
import importlib
import sys

import pytest

import kestrelane.instrumentation.ast  # noqa: F401  (loaded, so that it can be imported again)

MODULE = "kestrelane.instrumentation.ast"


def blocks_after(times, operation):
    """The growth of the interpreter's allocated blocks over `times` runs of `operation`."""
    gc.collect()
    before = sys.getallocatedblocks()
    for _ in range(times):
        operation()
    gc.collect()
    return sys.getallocatedblocks() - before


@pytest.mark.skipif(sys.getallocatedblocks() == 0,
                    reason="counts the blocks of the interpreter's own allocator "
                           "(PYTHONMALLOC=malloc turns it off; LeakSanitizer checks there)")
def test_repeated_import_keeps_no_memory():
    # A repeated import is given the module already initialised; the import system then sets up
    # the module's per-module state anew, which must not leave the previous one behind.
    module = sys.modules[MODULE]

    def reimport():
        del sys.modules[MODULE]
        assert importlib.import_module(MODULE) is module

    blocks_after(500, reimport)  # the import system's caches fill
    assert blocks_after(500, reimport) < 100  # one block lost per import would be 500
