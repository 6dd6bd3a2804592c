"""Shared fixtures for the event module's tests.

The module is imported under its installed name; run the suite either
against an installed copy or with the source tree on the path
(``PYTHONPATH=src``).  The pure-Python hub in ``tests/support/`` serves as the
straightforward control for the concurrency tests.
"""
import os
import subprocess
import sys
import textwrap
import threading
import time
import types

import pytest

import tavrik.pypack.system.event as event_module

import build_info
import layout_probe  # noqa: F401  (re-exported to the probe's tests)
import reference_hub  # noqa: F401  (re-exported to the tests)

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

MODULE_NAME = "tavrik.pypack.system.event"

# The directory holding the ``tavrik`` tree the suite imported from, so that
# child interpreters load the same build.
IMPORT_ROOT = os.path.dirname(os.path.dirname(os.path.dirname(
    os.path.dirname(os.path.abspath(event_module.__file__)))))

try:
    monotonic = time.monotonic
except AttributeError:  # pragma: no cover
    monotonic = time.time


# How the module under test was built, as its build recorded it in the shared
# object (tools/build_info.py): "values-array" where the build found this
# interpreter's internal headers agreeing with native/layout.h and compiled the
# direct reads of an instance's values array (3.11 on), "generic" for the build
# without direct attribute access, else "public".  Never guessed from this
# machine's compiler: a wheel may have been built elsewhere.
ATTRIBUTE_ACCESS = build_info.attribute_access(event_module)
VALUES_LAYOUT_COMPILED = ATTRIBUTE_ACCESS == "values-array"
TESTING_GENERIC_BUILD = ATTRIBUTE_ACCESS == "generic"
# A session that means to test the generic build says so; a module built
# otherwise would have it test the wrong build without a word.
if os.environ.get("TAVRIK_EVENT_TESTING_GENERIC_BUILD") == "1" and not TESTING_GENERIC_BUILD:
    raise RuntimeError("the generic build was to be tested, but %s was built with %r "
                       "attribute access" % (event_module.__file__, ATTRIBUTE_ACCESS))


def interpreter_attribute_access_runs():
    """Whether the hub's attribute reads and writes run the interpreter's own generic
    attribute lookup and store, as Python code's do.

    From 3.11 on that code keeps an instance dict borrowed while it compares a
    key, whose __eq__ may replace the dict and free it (up to 3.10 the module
    holds the dict around the store itself).  It runs in the generic build, and in
    the default build wherever it has no direct path; there a test that frees the
    dict mid-lookup shows the interpreter's fault, not the hub's.
    """
    if sys.version_info < (3, 11):
        return False
    return TESTING_GENERIC_BUILD or not VALUES_LAYOUT_COMPILED


def pytest_configure(config):
    config.addinivalue_line(
        "markers", "slow: builds a variant of the extension; deselect with -m 'not slow'")
    config.addinivalue_line(
        "markers", "leak_run_skip(why): left out of CI's short leak run "
                   "(-m 'not leak_run_skip'), e.g. a test whose work happens in child processes")
    config.addinivalue_line(
        "markers", "leak_unmeasured(why): run unmeasured by the leak hunt, whose verdict "
                   "would be on the interpreter's own leak")


# Tests whose Python-only half, repeated as the leak hunt repeats every test, meets
# the interpreter's own fault from 3.11 on: once specialised, its read of an
# attribute keeps the instance dict borrowed while a key's __eq__ replaces it, and
# reads the freed dict (plain Python code, no hub involved).  The leak hunt leaves
# them out there; every other run keeps them.
REPEATED_RUN_HITS_THE_INTERPRETERS_FAULT = ("test_instance_dict_replaced_while_a_name_is_compared",)


def pytest_collection_modifyitems(config, items):
    if not config.pluginmanager.has_plugin("refleaks-hunter"):
        return
    if sys.version_info < (3, 11):
        return
    skip = pytest.mark.skip(
        reason="repeated, the interpreter's own attribute read of Python code reads the "
               "freed instance dict here (the hub is not involved)")
    for item in items:
        if getattr(item, "originalname", item.name) in REPEATED_RUN_HITS_THE_INTERPRETERS_FAULT:
            item.add_marker(skip)


def wait_until(predicate, timeout=10, interval=0.001):
    """Poll ``predicate`` until it is true; fail the test after ``timeout`` s."""
    deadline = monotonic() + timeout
    while not predicate():
        if monotonic() > deadline:
            raise AssertionError("condition not reached within %s s" % timeout)
        time.sleep(interval)


def num_of(hub, key):
    """The waiter count of the live slot for ``key``, or None without one."""
    slot = hub._slot_map.get(key)
    return None if slot is None else slot._num


class Runner(object):
    """A daemon thread running ``func(*args)``; keeps its result or exception."""

    def __init__(self, func, args=(), kwargs=None, name=None):
        self.result = None
        self.error = None
        self.finished = threading.Event()
        self._func = func
        self._args = args
        self._kwargs = kwargs or {}
        self.thread = threading.Thread(target=self._run, name=name)
        self.thread.daemon = True

    def _run(self):
        try:
            self.result = self._func(*self._args, **self._kwargs)
        except BaseException as exc:  # handed to the test through join()
            self.error = exc
        finally:
            self.finished.set()

    def start(self):
        self.thread.start()
        return self

    def join(self, timeout=10):
        """Wait for the thread; return its result or re-raise its exception."""
        if not self.finished.wait(timeout):
            raise AssertionError("thread %s still running after %s s"
                                 % (self.thread.name, timeout))
        self.thread.join(timeout)
        if self.error is not None:
            raise self.error
        return self.result

    @property
    def done(self):
        return self.finished.is_set()


# On a debug interpreter, a failed frame push without an exception trips this
# assertion in the calling frame instead of raising SystemError there.
FRAME_PUSH_ASSERTION = "_PyEval_EvalFrameDefault: Assertion `_PyErr_Occurred(tstate)' failed"


class Boom(Exception):
    """The exception the tests' faulty stand-ins raise."""


class PayloadRaises(event_module.Slots):
    """A slot whose payload cannot be read (and whose stores are dropped)."""

    @property
    def _data(self):
        raise Boom("payload")

    @_data.setter
    def _data(self, value):
        pass


def run_python(code, pythonpath=IMPORT_ROOT, options=()):
    """Runs ``code`` (dedented) in a child interpreter; returns the finished process."""
    env = dict(os.environ)
    env["PYTHONPATH"] = pythonpath
    return subprocess.run(
        [sys.executable] + list(options) + ["-c", textwrap.dedent(code)],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE,
        universal_newlines=True, env=env, timeout=60)


def _raise_or_return(value):
    if isinstance(value, BaseException) or (
            isinstance(value, type) and issubclass(value, BaseException)):
        raise value
    return value


class Cond(object):
    """A stand-in condition: records its calls, answers as configured.

    ``wait``, ``exit`` and ``notify`` are each a result, or an exception to
    raise: give a class to raise a new instance on every call (a shared
    instance keeps the traceback of its last raise, and with it the frames
    it passed through).
    """

    def __init__(self, wait=True, exit=False, notify=None):
        self.wait_result, self.exit_result, self.notify_result = wait, exit, notify
        self.calls = []

    def __enter__(self):
        self.calls.append("enter")
        return self

    def __exit__(self, kind, value, tb):
        self.calls.append(("exit", kind, type(value) if value is not None else None,
                           tb is not None))
        return _raise_or_return(self.exit_result)

    def wait(self, *args, **kwargs):
        self.calls.append(("wait", args, kwargs))
        return _raise_or_return(self.wait_result)

    def notify_all(self, *args, **kwargs):
        self.calls.append(("notify_all", args, kwargs))
        return _raise_or_return(self.notify_result)


class Recording(object):
    """A map standing in for _slot_map that records which ids it was asked for."""

    def __init__(self):
        self.asked = []

    def __contains__(self, key):
        self.asked.append(key)
        return False

    def get(self, key, default=None):
        self.asked.append(key)
        return default

    def __getitem__(self, key):
        self.asked.append(key)
        raise KeyError(key)


class HashesLike(object):
    """A key equal in hash to a name; once armed, its comparison runs ``action``."""

    def __init__(self, name):
        self.hash = hash(name)
        self.action = None

    def __hash__(self):
        return self.hash

    def __eq__(self, other):
        action, self.action = self.action, None
        if action is not None:
            action()
        return False


def start_thread(func, *args, **kwargs):
    name = kwargs.pop("name", None)
    return Runner(func, args, kwargs, name=name).start()


@pytest.fixture
def ev():
    """A fresh hub of the native module."""
    return event_module.Event()


@pytest.fixture
def keep_namespace():
    """Put the module's names back, in their original order, after a test rebinds them."""
    namespace = vars(event_module)
    saved = list(namespace.items())
    yield
    namespace.clear()
    namespace.update(saved)


@pytest.fixture
def start_waiter():
    """Start ``hub.wait_for_signal(key, timeout)`` in a thread; returns a Runner."""
    def start(hub, key, timeout=None, name=None):
        return Runner(hub.wait_for_signal, (key, timeout), name=name).start()
    return start


@pytest.fixture
def recorded(monkeypatch):
    """Rebind the module's ``threading`` so that new slots get recording conditions.

    Returns a namespace: ``log`` (("wait" or "notify_all", args, kwargs) of
    every call on such a condition), ``conditions`` (every one created),
    ``waits()`` (the keyword arguments of each wait) and ``passthrough``
    (set it false to make waits return False at once, so a test can see
    which timeout a waiter would use without waiting).
    """
    state = types.SimpleNamespace(log=[], conditions=[], passthrough=True)

    class Condition(threading.Condition):
        def __init__(self, *args, **kwargs):
            threading.Condition.__init__(self, *args, **kwargs)
            state.conditions.append(self)

        def wait(self, *args, **kwargs):
            state.log.append(("wait", args, kwargs))
            if not state.passthrough:
                return False
            return threading.Condition.wait(self, *args, **kwargs)

        def notify_all(self, *args, **kwargs):
            state.log.append(("notify_all", args, kwargs))
            return threading.Condition.notify_all(self, *args, **kwargs)

    state.waits = lambda: [kw for what, args, kw in state.log if what == "wait"]
    monkeypatch.setattr(event_module, "threading",
                        types.SimpleNamespace(Condition=Condition))
    return state
