"""Reference-leak hunting for the test suite, as CPython's ``regrtest -R`` does it.

Load it as a plugin on a debug interpreter (one with ``sys.gettotalrefcount``)::

    python3.11-dbg -m pytest -p tests.refleaks tests
    python3.11-dbg -m pytest -p tests.refleaks --refleaks=3:3 tests

Each test runs WARMUP times unmeasured (caches, interned strings and other
one-time allocations settle there), then RUNS times measured: after every run
its function-scoped fixtures are torn down, the garbage collector and the
interpreter's caches are cleared, and the interpreter's total reference count
(``sys.gettotalrefcount``) and its count of allocated memory blocks
(``sys.getallocatedblocks``) are read.  A test whose measured runs change
either figure is measured again (warm-up and runs); if they change in that
round too, the test fails, with the deltas per run.  The ordinary, reported
run comes last.

A test that fails or skips during the repetitions is reported as it is, without
a leak verdict.  Property-based tests (hypothesis) run once, unmeasured:
hypothesis itself keeps state from every run.
"""
import gc
import pathlib
import shutil
import sys
import tempfile

import pytest
from _pytest.runner import runtestprotocol

DEFAULT = "2:3"


def pytest_addoption(parser):
    group = parser.getgroup("refleaks", "reference-leak hunting (debug interpreter)")
    group.addoption(
        "--refleaks", default=DEFAULT, metavar="WARMUP:RUNS",
        help="unmeasured and measured repetitions of each test (default %s)" % DEFAULT)


def _parse(text):
    try:
        warmup, runs = (int(part) for part in text.split(":"))
    except ValueError:
        raise pytest.UsageError("--refleaks takes WARMUP:RUNS, e.g. 2:3, not %r" % text) from None
    if warmup < 1 or runs < 1:
        raise pytest.UsageError("--refleaks needs at least one warm-up and one measured run")
    return warmup, runs


def pytest_configure(config):
    if not hasattr(sys, "gettotalrefcount"):
        raise pytest.UsageError(
            "the refleaks plugin needs a debug build of the interpreter "
            "(sys.gettotalrefcount), e.g. Debian's python3-dbg")
    warmup, runs = _parse(config.getoption("refleaks"))
    config.pluginmanager.register(Hunter(warmup, runs), "refleaks-hunter")


@pytest.fixture
def tmp_path():
    """A fresh temporary directory, removed after the run.

    It replaces pytest's own ``tmp_path`` under this plugin: that one keeps
    bookkeeping for every directory it numbers (tens of references per use,
    in a test that does nothing else), which would read as a leak of each
    test that uses it.
    """
    path = tempfile.mkdtemp(prefix="refleaks-")
    yield pathlib.Path(path)
    shutil.rmtree(path, ignore_errors=True)


def _clear_caches():
    # The caches CPython's own leak hunt clears between runs: entries made by one
    # run and dropped by a later one would otherwise read as leaks or gains.
    import linecache
    import re
    re.purge()
    linecache.clearcache()
    # 3.13 on: the type cache and the other internal caches, in one call that
    # replaces the now deprecated sys._clear_type_cache (whose warning would
    # itself read as a leak).
    getattr(sys, "_clear_internal_caches", sys._clear_type_cache)()
    try:
        import typing
    except ImportError:  # pragma: no cover
        typing = None
    for cleanup in getattr(typing, "_cleanups", []):
        cleanup()
    gc.collect()
    gc.collect()


def _snapshot():
    _clear_caches()
    refs = sys.gettotalrefcount()
    blocks = sys.getallocatedblocks()
    return refs, blocks


def _nonzero(deltas):
    return any(refs or blocks for refs, blocks in deltas)


class Hunter(object):
    def __init__(self, warmup, runs):
        self.warmup = warmup
        self.runs = runs
        self.leaks = {}
        self.checked = 0
        self.repetitions = 0
        self.remeasured = 0
        self.unmeasured = []

    def pytest_collection_finish(self, session):
        # Everything made so far (pytest, the test modules, the libraries they
        # import) is left out of every later collection: each snapshot then
        # collects only what the tests made, in a fraction of the time.  The
        # counts themselves are the interpreter's totals either way.
        if hasattr(gc, "freeze"):
            gc.collect()
            gc.freeze()

    def pytest_sessionfinish(self, session):
        if hasattr(gc, "unfreeze"):
            gc.unfreeze()

    @pytest.hookimpl(tryfirst=True)
    def pytest_runtest_protocol(self, item, nextitem):
        # Hypothesis keeps state of its own for every run of a property test
        # (about 150 references and 40 blocks, in a test that asserts x == x):
        # such tests run as usual, unmeasured, and are listed in the summary.
        # So do tests marked leak_unmeasured, whose leak is the interpreter's.
        if getattr(getattr(item, "obj", None), "is_hypothesis_test", False) or \
                item.get_closest_marker("leak_unmeasured") is not None:
            self.unmeasured.append(item.nodeid)
            return None
        deltas = self._repeat(item)
        if deltas is not None and _nonzero(deltas):
            # A one-off block (a free list refilled, a thread's last frame not
            # yet gone) shows in one round and not the next; a leak shows in both.
            self.remeasured += 1
            deltas = self._repeat(item)
        if deltas is not None:
            self.checked += 1
            if _nonzero(deltas):
                self.leaks[item.nodeid] = deltas
        # The ordinary run, reported as usual; a leak verdict joins its call phase.
        item.ihook.pytest_runtest_logstart(nodeid=item.nodeid, location=item.location)
        runtestprotocol(item, nextitem=nextitem, log=True)
        item.ihook.pytest_runtest_logfinish(nodeid=item.nodeid, location=item.location)
        return True

    def _repeat(self, item):
        """Runs ``item`` silently; returns the measured deltas, or None if it did not pass."""
        # Nothing kept across runs may grow with them: the figures go into lists
        # made beforehand (a zero delta stores the cached int 0 over the int 0).
        ref_deltas = [0] * self.runs
        block_deltas = [0] * self.runs
        refs_before = blocks_before = delta = 0
        for run in range(self.warmup + self.runs):
            # Tear down only what the test itself set up (its parent stays "next"),
            # keeping the module- and session-scoped fixtures of its neighbours.
            reports = runtestprotocol(item, nextitem=item.parent, log=False)
            # Captured output kept for the report would grow with every run.
            del item._report_sections[:]
            del item.user_properties[:]
            passed = all(report.passed for report in reports)
            reports = None
            if not passed:
                self.repetitions += run + 1
                return None
            refs_after, blocks_after = _snapshot()
            if run >= self.warmup:
                delta = refs_after - refs_before
                ref_deltas[run - self.warmup] = delta
                delta = blocks_after - blocks_before
                block_deltas[run - self.warmup] = delta
            refs_before, blocks_before = refs_after, blocks_after
        self.repetitions += self.warmup + self.runs
        return list(zip(ref_deltas, block_deltas))

    @pytest.hookimpl(hookwrapper=True)
    def pytest_runtest_makereport(self, item, call):
        outcome = yield
        report = outcome.get_result()
        deltas = self.leaks.get(item.nodeid)
        if deltas and call.when == "call" and report.passed:
            report.outcome = "failed"
            report.longrepr = "leaked across %d runs: references %s, memory blocks %s" % (
                len(deltas), [d[0] for d in deltas], [d[1] for d in deltas])

    def pytest_terminal_summary(self, terminalreporter):
        terminalreporter.write_sep(
            "=", "refleaks: %d tests checked, %d warm-up + %d measured runs each "
            "(%d runs in all, %d tests measured twice), %d leaking" % (
                self.checked, self.warmup, self.runs, self.repetitions, self.remeasured,
                len(self.leaks)))
        if self.unmeasured:
            terminalreporter.write_line(
                "refleaks: %d property-based tests run once, unmeasured (hypothesis's own "
                "per-run state)" % len(self.unmeasured))
        for nodeid, deltas in sorted(self.leaks.items()):
            terminalreporter.write_line("  %s: references %s, memory blocks %s" % (
                nodeid, [d[0] for d in deltas], [d[1] for d in deltas]))
