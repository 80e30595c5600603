"""Leak check for the test suite: `pytest -p leakcheck` (with tests/ on the import path, as
`make leaks` runs it).

Each test runs its whole setup, call and teardown several times: a few warm-up rounds that fill
the interpreter's caches, then measured rounds. Around every measured round the plugin collects
the garbage and records the interpreter's allocated memory blocks and the reference counts of
probe objects: the objects the test works with, gathered from its fixture and parameter values
and from its module's globals, walking into lists, tuples, sets and dictionaries and into the
fields of the module's nodes, contexts, assignments and circuits (Python subclasses of the
module's classes are probes too: each instance holds its class). A test fails when the blocks, or
the reference count of any probe, grew in every measured round: a leak repeats with every run,
while a one-off allocation (a cache filled late, a dictionary resized once) does not.

A final round runs and reports as usual; a leak, or a failure in an earlier round, turns its
call into a failure that names the growth. Tests marked `no_leak_check` (subprocess runs,
threads, documentation runs) and `fuzz` (left to `make fuzz`; Hypothesis keeps bookkeeping of
its own across runs) run once, unmeasured.

A test that shows growth is measured again after more warm-up rounds, over more rounds, and
fails only if it still grows in every one: some of the host's caches fill now and then over
hundreds of runs of the same code, a leak grows with each.

Options: --leak-warmups (default 3) and --leak-rounds (default 3), each at least 2.
"""

import array
import gc
import sys
import types

import pytest
from _pytest.runner import runtestprotocol

import kestrelane.instrumentation.ast as native

UNSUITABLE = ("no_leak_check", "fuzz")
# The module's own classes: their instances are walked through their fields.
NATIVE_CLASSES = tuple(
    cls for cls in vars(native).values()
    if isinstance(cls, type) and cls.__module__ == native.__name__ and cls is not native.Op
)
CONTAINERS = (list, tuple, set, frozenset)
# Objects whose reference counts follow the interpreter's own bookkeeping rather than the test's:
# every instance holds its class, every frame its function and code, and so on.
NOT_PROBED = (
    type, types.ModuleType, types.FunctionType, types.BuiltinFunctionType, types.MethodType,
    types.CodeType, types.FrameType, types.TracebackType, types.GeneratorType,
    types.MethodWrapperType, types.WrapperDescriptorType, types.MethodDescriptorType,
    types.GetSetDescriptorType, types.MemberDescriptorType, types.CellType, property,
    staticmethod, classmethod,
)
MAX_PROBES = 20_000
# Immortal objects (None, small integers, interned strings, ...) report a fixed, huge count.
IMMORTAL = 1 << 30


def pytest_addoption(parser):
    group = parser.getgroup("leakcheck", "leak check (tests/leakcheck.py)")
    group.addoption("--leak-warmups", type=int, default=3,
                    help="unmeasured rounds of each test before the measured ones (default 3)")
    group.addoption("--leak-rounds", type=int, default=3,
                    help="measured rounds of each test (default 3, at least 2)")


def pytest_configure(config):
    if sys.getallocatedblocks() == 0:
        raise pytest.UsageError(
            "the leak check counts the blocks of the interpreter's own allocator, which "
            "PYTHONMALLOC=malloc turns off")
    if config.getoption("leak_rounds") < 2 or config.getoption("leak_warmups") < 2:
        raise pytest.UsageError("--leak-rounds and --leak-warmups must be at least 2")
    config.pluginmanager.register(LeakCheck(config), "leakcheck-runner")


def _field_names(cls):
    names = []
    for klass in cls.__mro__:
        if klass.__module__ == native.__name__:
            names += [name for name, value in vars(klass).items()
                      if isinstance(value, types.GetSetDescriptorType)
                      and not name.startswith("__")]
    return names


FIELDS = {cls: _field_names(cls) for cls in NATIVE_CLASSES}


def fields_of(obj):
    for cls in type(obj).__mro__:
        if cls in FIELDS:
            return [getattr(obj, name) for name in FIELDS[cls]]
    return []


def gather_probes(roots):
    """The non-immortal objects reachable from `roots` through containers and node fields."""
    probes, seen, pending = [], set(), list(roots)
    while pending and len(probes) < MAX_PROBES:
        obj = pending.pop()
        if id(obj) in seen:
            continue
        seen.add(id(obj))
        if isinstance(obj, type) and issubclass(obj, NATIVE_CLASSES) and obj not in NATIVE_CLASSES:
            # A Python subclass of a module class: each instance holds a reference to it.
            probes.append(obj)
            continue
        if isinstance(obj, NOT_PROBED):
            continue
        if sys.getrefcount(obj) < IMMORTAL:
            probes.append(obj)
        if isinstance(obj, CONTAINERS):
            pending.extend(obj)
        elif isinstance(obj, dict):
            pending.extend(obj.keys())
            pending.extend(obj.values())
        elif isinstance(obj, NATIVE_CLASSES):
            pending.extend(fields_of(obj))
    return probes


def allocated_blocks():
    """The interpreter's allocated memory blocks, less the strings interned for good (the host's
    refleak hunter counts the same way: those live until shutdown by design)."""
    return sys.getallocatedblocks() - sys.getunicodeinternedsize(_only_immortal=True)


class Measure:
    """Memory blocks and probe reference counts between rounds. Measuring allocates nothing that
    outlives it, and the same objects are alive at every reading of the blocks."""

    def __init__(self, probes, rounds):
        self.probes = probes
        self.block_deltas = [0] * rounds
        self.grew = [True] * len(probes)  # the probe's count grew in every round so far
        self.first_refs = array.array("q", bytes(8 * len(probes)))
        self.refs = array.array("q", bytes(8 * len(probes)))
        self.blocks = allocated_blocks()
        self.round = 0

    def settle(self):
        # A kept exception raised again grows its own traceback each time; that is the host's
        # way of raising, not a leak of the code under test.
        for probe in self.probes:
            if isinstance(probe, BaseException):
                probe.__traceback__ = None
        gc.collect()

    def read_refs(self, first):
        for i, probe in enumerate(self.probes):
            count = sys.getrefcount(probe)
            if count <= self.refs[i]:
                self.grew[i] = False
            self.refs[i] = count
            if first:
                self.first_refs[i] = count

    def start(self):
        self.round = 0
        self.settle()
        self.read_refs(True)
        for i in range(len(self.grew)):
            self.grew[i] = True
        self.blocks = allocated_blocks()

    def after_round(self):
        self.settle()
        blocks = allocated_blocks()
        self.block_deltas[self.round] = blocks - self.blocks
        self.blocks = blocks
        self.read_refs(False)
        self.round += 1

    def findings(self):
        found = []
        if all(delta >= 1 for delta in self.block_deltas):
            found.append(f"allocated memory blocks grew in every round: {self.block_deltas}")
        for i, grew in enumerate(self.grew):
            if grew:
                probe = self.probes[i]
                shown = repr(probe)
                if len(shown) > 120:
                    shown = shown[:117] + "..."
                found.append(f"reference count of {type(probe).__qualname__} {shown} grew in "
                              f"every round: {self.first_refs[i]} -> {self.refs[i]}")
        return found


class LeakCheck:
    def __init__(self, config):
        self.warmups = config.getoption("leak_warmups")
        self.rounds = config.getoption("leak_rounds")
        self.gather_now = False
        self.roots = None

    @pytest.hookimpl(wrapper=True)
    def pytest_runtest_call(self, item):
        if self.gather_now:
            self.gather_now = False
            params = getattr(getattr(item, "callspec", None), "params", {})
            module = getattr(item, "module", None)
            self.roots = [list((item.funcargs or {}).values()), list(params.values()),
                          list(vars(module).values()) if module else []]
        return (yield)

    def silent_round(self, item):
        """One round of setup, call and teardown, unreported. The teardown keeps the fixtures of
        the test's module and class, so the next round sets up only the test's own."""
        item._report_sections.clear()
        reports = runtestprotocol(item, log=False, nextitem=item.parent)
        return next((r for r in reports if not r.passed), None)

    def measure(self, item, measure):
        """The measured rounds; the first failing report of a round, or None."""
        measure.start()
        for _ in range(len(measure.block_deltas)):
            problem = self.silent_round(item)
            if problem is not None:
                return problem
            measure.after_round()
        return None

    def check(self, item):
        """Runs the warm-up and measured rounds: (failing report or None, findings)."""
        measure = None
        for round_number in range(self.warmups):
            self.gather_now = round_number == 0
            problem = self.silent_round(item)
            if problem is not None:
                return problem, []
            if measure is None:
                # Prepared before the last warm-up round, so that nothing the preparation
                # leaves behind is released during a measured round.
                measure = Measure(gather_probes(self.roots or []), self.rounds)
                self.roots = None
        problem = self.measure(item, measure)
        if problem is not None or not measure.findings():
            return problem, []
        # Some of the host's own caches fill now and then over hundreds of runs of the same
        # code (the pickle machinery's, for one), which can look like growth over a few rounds.
        # A leak grows in every one of many more rounds as well, however long it has run.
        findings = measure.findings()
        for warmups in self.CONFIRM_WARMUPS:
            for _ in range(warmups):
                problem = self.silent_round(item)
                if problem is not None:
                    return problem, []
            confirm = Measure(measure.probes, self.CONFIRM_ROUNDS)
            problem = self.measure(item, confirm)
            if problem is not None:
                return problem, []
            findings = confirm.findings()
            if not findings:
                break
        return None, findings

    CONFIRM_WARMUPS = (50, 250)
    CONFIRM_ROUNDS = 8

    @pytest.hookimpl(tryfirst=True)
    def pytest_runtest_protocol(self, item, nextitem):
        if any(item.get_closest_marker(name) for name in UNSUITABLE):
            return None
        try:
            problem, findings = self.check(item)
        finally:
            self.roots = None
            self.gather_now = False

        item.ihook.pytest_runtest_logstart(nodeid=item.nodeid, location=item.location)
        item._report_sections.clear()
        reports = runtestprotocol(item, log=False, nextitem=nextitem)
        message = None
        if problem is not None and problem.failed:
            message = f"failed when run again (leak check, {problem.when}):\n{problem.longrepr}"
        elif findings:
            message = "leak check: " + "\n".join(findings)
        for report in reports:
            if message and report.when == "call" and report.passed:
                report.outcome = "failed"
                report.longrepr = message
            item.ihook.pytest_runtest_logreport(report=report)
        item.ihook.pytest_runtest_logfinish(nodeid=item.nodeid, location=item.location)
        return True
