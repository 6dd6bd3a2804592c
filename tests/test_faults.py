"""Injected faults: every interpreter-level object the hub calls fails in turn.

A fault is an exception raised by the slot's condition (``__enter__``,
``__exit__``, ``wait``, the truth test of its result, ``notify_all``), by
``threading.Condition`` or ``Slots`` themselves, by an id's ``__hash__`` or
``__eq__`` at each of their calls, or by the memory allocator at each
allocation of the import and of each operation.  After every fault: the very
exception raised reaches the caller (or a MemoryError, for an allocation),
each slot's count equals the waiters still registered on it, and the next
wait and signal on that id work.
"""
import os
import signal
import subprocess
import sys
import textwrap
import threading
import types

import pytest

from conftest import Boom, event_module, num_of, start_thread, wait_until

LONG = 30


def assert_consistent(ev, key, waiters):
    """The slot for ``key`` counts exactly the waiters still registered on it.

    Without waiters there is no slot, unless its last waiter failed in counting
    itself out or in removing the entry (it had waited, then failed): such a
    slot is accepted and dropped here, so that the next round starts afresh.
    """
    assert all(k == key for k in ev._slot_map)
    slot = ev._slot_map.get(key)
    if waiters:
        assert slot is not None and slot._num == waiters
    elif slot is not None:
        assert getattr(slot._cond, "waited", False), (
            "a slot that nobody waits on is left in the map (count %r)" % (slot._num,))
        assert slot._num in (0, 1)
        del ev._slot_map[key]


def assert_next_round_works(ev, key, waiting=()):
    """A new waiter on ``key`` and a signal: it and every one of ``waiting`` get it."""
    joiner = start_thread(ev.wait_for_signal, key, LONG)
    wait_until(lambda: num_of(ev, key) == len(waiting) + 1)
    ev.create_signal(key, "next")
    assert [w.join() for w in (joiner,) + tuple(waiting)] == ["next"] * (len(waiting) + 1)
    assert ev._slot_map == {}


# --- the slot's condition -----------------------------------------------------

@pytest.fixture
def faulty(monkeypatch):
    """New slots get a real condition that raises once from an armed method.

    ``arm(method, thread=None)`` makes the next call of ``method`` in
    ``thread`` (the calling one by default) raise a new Boom, kept as
    ``raised``.  ``__exit__`` releases the lock before it raises, as a
    condition that fails after its own work would.  A condition on which
    ``wait`` was called has ``waited`` set.
    """
    state = types.SimpleNamespace(method=None, thread=None, raised=None)

    def arm(method, thread=None):
        state.method, state.thread = method, thread or threading.current_thread()

    def fire(name):
        if state.method == name and threading.current_thread() is state.thread:
            state.method = None
            state.raised = Boom(name)
            raise state.raised

    class FaultyCondition(threading.Condition):
        def __enter__(self):
            fire("__enter__")
            return threading.Condition.__enter__(self)

        def __exit__(self, *exc):
            result = threading.Condition.__exit__(self, *exc)
            fire("__exit__")
            return result

        def wait(self, timeout=None):
            self.waited = True
            fire("wait")
            return threading.Condition.wait(self, timeout)

        def notify_all(self):
            fire("notify_all")
            return threading.Condition.notify_all(self)

    state.arm = arm
    monkeypatch.setattr(event_module, "threading",
                        types.SimpleNamespace(Condition=FaultyCondition))
    return state


def registered_waiter(ev, key="k"):
    waiter = start_thread(ev.wait_for_signal, key, LONG)
    wait_until(lambda: num_of(ev, key) == 1)
    return waiter


def enter_on_joining(ev, faulty):
    waiter = registered_waiter(ev)
    faulty.arm("__enter__")
    with pytest.raises(Boom) as info:
        ev.wait_for_signal("k", 0)
    return info.value, 1, (waiter,)


def enter_on_signal(ev, faulty):
    waiter = registered_waiter(ev)
    faulty.arm("__enter__")
    with pytest.raises(Boom) as info:
        ev.create_signal("k", "lost")
    assert ev._slot_map["k"]._data is None
    return info.value, 1, (waiter,)


def exit_after_timing_out(ev, faulty):
    faulty.arm("__exit__")
    with pytest.raises(Boom) as info:
        ev.wait_for_signal("k", 0)
    return info.value, 0, ()


def exit_after_being_woken(ev, faulty):
    waiter = start_thread(ev.wait_for_signal, "k", LONG)
    faulty.arm("__exit__", waiter.thread)
    wait_until(lambda: num_of(ev, "k") == 1)
    ev.create_signal("k", "woken")
    with pytest.raises(Boom) as info:
        waiter.join()
    return info.value, 0, ()


def exit_after_signalling(ev, faulty):
    waiter = registered_waiter(ev)
    faulty.arm("__exit__")
    with pytest.raises(Boom) as info:
        ev.create_signal("k", "delivered")
    assert waiter.join() == "delivered"
    return info.value, 0, ()


def notify_all_on_signal(ev, faulty):
    waiter = registered_waiter(ev)
    faulty.arm("notify_all")
    with pytest.raises(Boom) as info:
        ev.create_signal("k", "stored, not notified")
    return info.value, 1, (waiter,)


CONDITION_FAULTS = [
    pytest.param(enter_on_joining, id="__enter__-joining-a-waiter"),
    pytest.param(enter_on_signal, id="__enter__-signalling"),
    pytest.param(exit_after_timing_out, id="__exit__-after-timing-out"),
    pytest.param(exit_after_being_woken, id="__exit__-after-being-woken"),
    pytest.param(exit_after_signalling, id="__exit__-after-signalling"),
    pytest.param(notify_all_on_signal, id="notify_all"),
]


@pytest.mark.parametrize("scenario", CONDITION_FAULTS)
def test_condition_fault(ev, faulty, scenario):
    error, waiters, still_waiting = scenario(ev, faulty)
    assert error is faulty.raised and faulty.method is None
    assert_consistent(ev, "k", waiters)
    assert_next_round_works(ev, "k", still_waiting)


class TruthRaises(object):
    def __bool__(self):
        raise Boom("truth")


class WaitAnswersOddly(threading.Condition):
    def wait(self, timeout=None):
        return TruthRaises()


def test_truth_test_of_the_wait_result_fails(ev, monkeypatch):
    waiter = registered_waiter(ev)
    slot = ev._slot_map["k"]
    monkeypatch.setattr(event_module, "threading",
                        types.SimpleNamespace(Condition=WaitAnswersOddly))
    with slot._cond:
        slot._cond.__class__ = WaitAnswersOddly
    with pytest.raises(Boom, match="truth"):
        ev.wait_for_signal("k", 0)
    slot._cond.__class__ = threading.Condition
    assert_consistent(ev, "k", 1)
    monkeypatch.undo()
    assert_next_round_works(ev, "k", (waiter,))


# A waiter that made a new slot and then fails before it counts itself in
# leaves a slot nobody waits on and nobody will retire: its stored timeout
# (and its condition) would govern every later wait on the id.

class FailingIncrement(int):
    """A count of 0 that cannot be raised."""

    def __iadd__(self, other):
        raise Boom("count in")


def enter_fails(monkeypatch):
    class EnterFails(threading.Condition):
        def __enter__(self):
            raise Boom("__enter__")
    monkeypatch.setattr(event_module, "threading",
                        types.SimpleNamespace(Condition=EnterFails))


def count_in_fails(monkeypatch):
    base = event_module.Slots

    class CountInFails(base):
        def __init__(self, *args):
            base.__init__(self, *args)
            self._num = FailingIncrement()
    monkeypatch.setattr(event_module, "Slots", CountInFails)


@pytest.mark.parametrize("make_it_fail", [enter_fails, count_in_fails],
                         ids=["__enter__", "count-in"])
def test_failed_registration_leaves_no_slot_behind(ev, monkeypatch, make_it_fail):
    make_it_fail(monkeypatch)
    with pytest.raises(Boom):
        ev.wait_for_signal("k", 0)
    monkeypatch.undo()
    assert ev._slot_map == {}
    assert_next_round_works(ev, "k")


# --- the constructors ----------------------------------------------------------

class NoDict(object):
    __slots__ = ()


def failing(error):
    def make(*args, **kwargs):
        raise error
    return make


# Each case makes its exception afresh: raising one instance again and again
# would lengthen its traceback on every run.
CONSTRUCTOR_FAULTS = [
    pytest.param("threading", lambda error: types.SimpleNamespace(Condition=failing(error)),
                 lambda: Boom("cond"), Boom, id="threading.Condition-raises"),
    pytest.param("Slots", failing, lambda: Boom("slots"), Boom, id="Slots-raises"),
    pytest.param("Slots", failing, KeyboardInterrupt, KeyboardInterrupt, id="Slots-interrupted"),
    pytest.param("Slots", lambda error: lambda *args: NoDict(), None, AttributeError,
                 id="Slots-makes-no-slot"),
]


@pytest.mark.parametrize("name, make, new_error, expected", CONSTRUCTOR_FAULTS)
def test_constructor_fault_leaves_no_entry(ev, monkeypatch, name, make, new_error, expected):
    error = new_error() if new_error else None
    monkeypatch.setattr(event_module, name, make(error))
    with pytest.raises(expected) as info:
        ev.wait_for_signal("k", LONG)
    if error is not None:
        assert info.value is error
    assert ev._slot_map == {}
    monkeypatch.undo()
    assert_next_round_works(ev, "k")


# --- the id's hash and equality, failing at each call in turn ---------------------

class StepKey(object):
    """Ids equal by name; the n-th __hash__ or __eq__ call in the armed thread raises."""

    kind = None      # "hash" or "eq" while armed
    thread = None
    fail_at = 0
    calls = 0
    raised = None

    def __init__(self, name):
        self.name = name

    @classmethod
    def arm(cls, kind, fail_at):
        cls.kind, cls.fail_at, cls.calls, cls.raised = kind, fail_at, 0, None
        cls.thread = threading.current_thread()

    @classmethod
    def disarm(cls):
        cls.kind = None

    @classmethod
    def _tick(cls, kind):
        if cls.kind == kind and threading.current_thread() is cls.thread:
            cls.calls += 1
            if cls.calls == cls.fail_at:
                cls.raised = Boom("%s call %d" % (kind, cls.calls))
                raise cls.raised

    def __hash__(self):
        StepKey._tick("hash")
        return hash(self.name)

    def __eq__(self, other):
        StepKey._tick("eq")
        return isinstance(other, StepKey) and other.name == self.name

    def __ne__(self, other):
        return not self == other


@pytest.fixture
def step_key():
    yield StepKey
    StepKey.disarm()


def waiter_on(ev, key):
    """A waiter registered on ``key``; later joiners of its slot time out at once."""
    waiter = start_thread(ev.wait_for_signal, key, LONG)
    wait_until(lambda: num_of(ev, key) == 1)
    ev.reset_timeout(key, 0)
    return waiter


# Each: (make the waiters, the operation with the failing id); the waiters
# wait on an equal id of their own, so only the operation's calls are counted.
KEY_OPERATIONS = [
    pytest.param(False, lambda ev, key: ev.wait_for_signal(key, 0), id="wait-new-id"),
    pytest.param(True, lambda ev, key: ev.wait_for_signal(key, 0), id="wait-joining"),
    pytest.param(True, lambda ev, key: ev.create_signal(key, "signal"), id="signal-waiter"),
    pytest.param(False, lambda ev, key: ev.create_signal(key, "signal"), id="signal-no-waiter"),
    pytest.param(True, lambda ev, key: ev.reset_timeout(key, 0), id="reset-live"),
    pytest.param(False, lambda ev, key: ev.reset_timeout(key, 0), id="reset-missing"),
]


@pytest.mark.parametrize("kind", ["hash", "eq"])
@pytest.mark.parametrize("with_waiter, operation", KEY_OPERATIONS)
def test_id_fails_at_each_call(faulty, step_key, kind, with_waiter, operation):
    injected = 0
    for fail_at in range(1, 50):
        ev = event_module.Event()
        own_key = StepKey("k")
        waiting = (waiter_on(ev, own_key),) if with_waiter else ()
        step_key.arm(kind, fail_at)
        try:
            operation(ev, StepKey("k"))
        except Boom as error:
            assert error is step_key.raised
            injected += 1
        finally:
            step_key.disarm()
        hit = step_key.raised is not None
        slot = ev._slot_map.get(own_key)
        if waiting and (slot is None or slot._data == "signal"):
            # the signal went through to the waiter
            assert [w.join() for w in waiting] == ["signal"]
            waiting = ()
        assert_consistent(ev, own_key, len(waiting))
        if waiting:
            ev.reset_timeout(own_key, LONG)    # let the next joiner wait
        assert_next_round_works(ev, own_key, waiting)
        if not hit:
            break
    else:
        raise AssertionError("the operation kept calling %s" % kind)
    # Every one of the calls the operation makes was made to fail once.
    assert injected == fail_at - 1
    if kind == "hash":
        assert injected >= 1
    print("%s faults injected: %d" % (kind, injected))


# --- memory allocation, failing from each allocation on -------------------------

try:
    import _testcapi
    HAVE_NOMEMORY = hasattr(_testcapi, "set_nomemory")
except ImportError:
    HAVE_NOMEMORY = False

needs_nomemory = pytest.mark.skipif(
    not HAVE_NOMEMORY, reason="needs _testcapi.set_nomemory (3.7+)")

# Run in a child interpreter, so that a fatal error of the interpreter itself
# ends only the child; the parent restarts it after the point that failed.
# For each case and each point N the child makes allocation N+1 fail (and
# only that one: with every later one failing too, the interpreter's own
# import machinery retries for ever), runs the case,
# checks the exception and the hub, and then, with memory back, runs a new
# wait and signal on the id.  Lines on stdout: "try CASE MODE N" before an
# attempt, "bad CASE MODE N WHAT" for a broken promise, "done CASE MODE N"
# once the case ran through without reaching point N.
CHILD = textwrap.dedent(r'''
    import gc, sys, threading, time, traceback, types
    import _testcapi
    NAME = "tavrik.pypack.system.event"
    import tavrik.pypack.system
    import importlib, importlib.util
    import faulthandler
    # A point where the interpreter's own code deadlocks, or aborts on one of
    # its assertions, ends the child with its stack on stderr; the parent
    # records it and resumes after it.
    faulthandler.enable()
    faulthandler.dump_traceback_later(20, exit=True)

    def say(*words):
        sys.stdout.write(" ".join(str(w) for w in words) + "\n")
        sys.stdout.flush()
        if words[0] == "try":
            faulthandler.dump_traceback_later(20, exit=True)

    def wait_until(predicate):
        deadline = time.time() + 30
        while not predicate():
            if time.time() > deadline:
                raise AssertionError("not reached")
            time.sleep(0.0005)

    def under_nomemory(mode, n, func):
        gc.collect()
        _testcapi.set_nomemory(n, n + 1)
        try:
            func()
        except BaseException as exc:
            _testcapi.remove_mem_hooks()
            return exc
        _testcapi.remove_mem_hooks()
        return None

    # The module's own create and exec steps, through its loader: the import
    # system's locks around them are the interpreter's, not ours to test.
    SPEC = importlib.util.find_spec(NAME)

    LOADED = [None]

    def load():
        module = LOADED[0] = importlib.util.module_from_spec(SPEC)
        SPEC.loader.exec_module(module)

    def import_case(mode, n):
        sys.modules.pop(NAME, None)
        error = under_nomemory(mode, n, load)
        if error is not None and sys.modules.get(NAME) is LOADED[0]:
            # The failure came after our exec step had finished (in the import
            # system's own code around it): the module stays recorded, so
            # only a new child can import it again.
            say("restart", "import", mode, n)
            return error, "restart"
        if error is not None:
            sys.modules.pop(NAME, None)
            return error, None
        module = sys.modules.get(NAME)
        if module is None:
            say("bad", "import", mode, n, "loaded-but-not-in-sys.modules",
                ",".join(k for k in vars(LOADED[0]) if not k.startswith("__")))
            return None, None
        names = [k for k in vars(module) if not k.startswith("__")]
        if names != ["threading", "Slots", "Event"]:
            say("bad", "import", mode, n, "namespace", ",".join(names))
        return None, None

    class Key(object):
        pass

    def op_case(op):
        def run(mode, n):
            ev = event.Event()
            key = Key()
            waiters = []
            if op in ("signal-waiter", "reset-live", "wait-joining"):
                waiters.append(start_waiter(ev, key))
                wait_until(lambda: key in ev._slot_map and ev._slot_map[key]._num == 1)
                if op == "wait-joining":
                    ev.reset_timeout(key, 0)
            calls = {
                "wait-new": lambda: ev.wait_for_signal(key, 0),
                "wait-joining": lambda: ev.wait_for_signal(key, 0),
                "signal-waiter": lambda: ev.create_signal(key, "payload"),
                "signal-no-waiter": lambda: ev.create_signal(key, "payload"),
                "reset-live": lambda: ev.reset_timeout(key, 25),
                "reset-missing": lambda: ev.reset_timeout(key, 25),
                "argument-error": lambda: ev.wait_for_signal(key, 0, 1),
                "keyword-error": lambda: ev.create_signal(key, data=1, extra=2),
                "new-hub": lambda: event.Event(),
            }
            error = under_nomemory(mode, n, calls[op])
            return error, (ev, key, waiters)
        return run

    results = {}

    class RecordingCondition(threading.Condition):
        waited = False

        def wait(self, timeout=None):
            self.waited = True
            return threading.Condition.wait(self, timeout)

    def start_waiter(ev, key):
        def run():
            results[threading.current_thread().name] = ev.wait_for_signal(key, 30)
        t = threading.Thread(target=run)
        t.daemon = True
        t.start()
        return t

    def check_hub(case, mode, n, state, error, expected):
        ev, key, waiters = state
        slot = ev._slot_map.get(key)
        if slot is not None and slot._cond._is_owned():
            # threading.Condition.__exit__ builds its argument tuple before it
            # releases the lock; failing there keeps the lock (as it would in a
            # `with` statement).  That is the interpreter's library, not the hub.
            tb = traceback.extract_tb(error.__traceback__) if error is not None else []
            if tb and tb[-1][0].endswith("threading.py") and tb[-1][2] == "__exit__":
                say("interpreter", case, mode, n, "threading.Condition.__exit__-kept-its-lock")
            elif isinstance(error, MemoryError) and tb and tb[-1][2] == "<lambda>":
                # No frame of __exit__ at all: the interpreter could not make
                # it, so the body that releases the lock never ran.
                say("interpreter", case, mode, n, "no-memory-for-the-frame-of-__exit__")
            else:
                say("bad", case, mode, n, "condition-lock-left-held", type(error).__name__,
                    "traceback:" + "/".join("%s:%s" % (f[2], f[1]) for f in tb))
            slot._cond.release()
        live = [t for t in waiters if t.is_alive()]
        count = None if slot is None else slot._num
        # Memory is back after the one failure, so counting out must succeed; a
        # slot left without waiters is accepted only from a waiter that had
        # waited (its removal failed).
        if live:
            ok = count == len(live)
        elif slot is None:
            ok = True
        else:
            ok = slot._cond.waited and count == 0
            if not slot._cond.waited:
                say("bad", case, mode, n, "slot-left-before-counting-in", count)
                ok = True
        if not ok:
            say("bad", case, mode, n, "count", count, "for", len(live), "waiters")
        # the next signal and wait on the id
        ev.create_signal(key, "next")
        for t in waiters:
            t.join(30)
            if t.is_alive():
                say("bad", case, mode, n, "waiter-not-woken")
                return
            got = results.pop(t.name)
            allowed = ("payload", "next") if case == "signal-waiter" else ("next",)
            if got not in allowed and not (case == "wait-joining" and got is None):
                say("bad", case, mode, n, "waiter-got", repr(got))
        if slot is not None and not live and ev._slot_map.get(key) is slot:
            ev._slot_map.pop(key)   # left behind (reported above unless allowed)
        t = start_waiter(ev, key)
        wait_until(lambda: key in ev._slot_map and ev._slot_map[key]._num >= 1)
        ev.create_signal(key, "again")
        t.join(30)
        if results.pop(t.name, None) != "again":
            say("bad", case, mode, n, "next-round-failed")
        if ev._slot_map:
            say("bad", case, mode, n, "entry-left", list(ev._slot_map))

    EXPECTED = {"argument-error": TypeError, "keyword-error": TypeError}

    def step(case, mode, start, run):
        n = start
        clean = 0
        while True:
            say("try", case, mode, n)
            error, state = run(mode, n)
            expected = EXPECTED.get(case)
            # MemoryError, or whatever the interpreter raises for the failed
            # allocation ("can't allocate lock"); a SystemError means that a
            # call returned without its exception, or with one left set.
            tb = traceback.extract_tb(error.__traceback__) if error is not None else []
            if isinstance(error, SystemError) and tb and tb[-1][2] == "under_nomemory":
                # Raised on calling the case's own lambda, before its frame
                # existed: the interpreter failed to make a frame and set no
                # exception (3.11 does so when a new frame chunk is needed).
                say("interpreter", case, mode, n, "frame-push-failed-without-exception")
            elif isinstance(error, (SystemError, AssertionError)):
                say("bad", case, mode, n, "raised", type(error).__name__, repr(str(error))[:80])
            if state == "restart":
                return
            if state is not None:
                check_hub(case, mode, n, state, error, expected)
            untouched = error is None if expected is None else type(error) is expected
            if untouched and case == "import":
                # the module is recorded now: a new child goes on from here
                say("done", case, mode, n)
                return
            clean = clean + 1 if untouched else 0
            # Done once the failure point is past everything the case allocates:
            # a long run of points that it ran through untouched.
            if clean == CLEAN_RUN:
                say("done", case, mode, n + 1 - CLEAN_RUN)
                return
            n += 1

    CLEAN_RUN = 200
    sys.setswitchinterval(60)
    event = None
    for item in sys.argv[1:]:
        case, mode, start = item.split(":")
        if case == "import":
            step(case, mode, int(start), import_case)
            continue
        if event is None:
            event = importlib.import_module(NAME)
            event.threading = types.SimpleNamespace(Condition=RecordingCondition)
        step(case, mode, int(start), op_case(case))
''')

NOMEMORY_CASES = ["wait-new", "wait-joining", "signal-waiter", "signal-no-waiter",
                  "reset-live", "reset-missing", "argument-error", "keyword-error", "new-hub"]


def run_child(plan):
    """Runs CHILD over ``plan`` (["case:mode:start:limit", ...]).

    Returns its stdout lines, exit status and stderr.
    """
    package_root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(
        os.path.abspath(event_module.__file__)))))
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([package_root] + sys.path)
    proc = subprocess.run(
        [sys.executable, "-c", CHILD] + plan,
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env,
        universal_newlines=True, timeout=300)
    return proc.stdout.splitlines(), proc.returncode, proc.stderr


IMPORT_CLEAN_RUN = 20

# Crashes of the interpreter itself under allocation failure, by case and
# interpreter version, each traced in a debugger to code the module never
# touches.  Any other crash fails the test.
KNOWN_CRASHES = {
    "import": {
        # PyType_Ready of the module's function type: when the allocation
        # that grows the type's dictionary fails, PyDict_SetDefaultRef goes on
        # and reports success with a half-written entry; a later garbage
        # collection (or a later import in the same process) reads it.
        (3, 13, 0): "CPython 3.13.0 PyDict_SetDefaultRef writes a bad entry "
                    "into the type dictionary after a failed resize",
    },
}


# On a debug interpreter, a failed frame push without an exception trips this
# assertion in the calling frame instead of raising SystemError there.
FRAME_PUSH_ASSERTION = "_PyEval_EvalFrameDefault: Assertion `_PyErr_Occurred(tstate)' failed"


def innermost_function(stderr):
    """The function on top of the crashed thread's stack in faulthandler's dump."""
    lines = stderr.splitlines()
    for i, line in enumerate(lines):
        if line.startswith("Current thread"):
            for frame in lines[i + 1:]:
                if frame.strip().startswith("File"):
                    return frame.rsplit(" in ", 1)[-1].strip()
    return None


def run_mode(cases, mode, points, fatal, bad):
    """Steps each case through its points, restarting the child after an
    interpreter's fatal error or deadlock at the point after it.

    An import that succeeds can only be retried in a new child; it is done
    after IMPORT_CLEAN_RUN successes in a row.
    """
    todo = {case: 0 for case in cases}
    streak = (0, -1)    # successive clean imports, last point
    while todo:
        plan = ["%s:%s:%d" % (case, mode, start) for case, start in todo.items()]
        lines, rc, stderr = run_child(plan)
        last = None
        for line in lines:
            words = line.split()
            if words[0] == "try":
                last = (words[1], int(words[3]))
            elif words[0] == "done":
                case, n = words[1], int(words[3])
                last = None
                if case == "import":
                    streak = (streak[0] + 1 if streak[1] == n - 1 else 1, n)
                    if streak[0] < IMPORT_CLEAN_RUN:
                        todo[case] = n + 1
                        continue
                    n = n + 1 - IMPORT_CLEAN_RUN
                points[(case, mode)] = n
                del todo[case]
            elif words[0] == "restart":
                todo[words[1]] = int(words[3]) + 1
                last = None
            elif words[0] == "bad":
                bad.append(" ".join(words[1:]))
            elif words[0] == "interpreter":
                fatal.append((":".join(words[1:4:2]), words[4]))
        if rc == 0:
            continue
        # Only the interpreter's own fatal error or deadlock under allocation
        # failure may end the child; it is recorded, and stepping resumes after.
        if last is None and rc == -signal.SIGSEGV and \
                sys.version_info[:3] in KNOWN_CRASHES.get("import", ()):
            # The bad entry an earlier failed point left is read only by the
            # collection at the child's exit, after its cases were done.
            fatal.append(("exit", "segmentation fault: " + KNOWN_CRASHES["import"][
                sys.version_info[:3]]))
            continue
        assert last is not None, (rc, stderr[-2000:])
        fatal_lines = [line for line in stderr.splitlines() if "Fatal Python error" in line]
        if rc == -signal.SIGABRT and FRAME_PUSH_ASSERTION in stderr \
                and innermost_function(stderr) == "under_nomemory":
            # A debug build's form of the frame push failure noted above.
            message = "frame-push-failed-without-exception (assertion in ceval)"
        elif rc == -signal.SIGABRT and fatal_lines and "Aborted" not in fatal_lines[0]:
            message = fatal_lines[0]
        elif rc == -signal.SIGSEGV and sys.version_info[:3] in KNOWN_CRASHES.get(last[0], ()):
            message = "segmentation fault: " + KNOWN_CRASHES[last[0]][sys.version_info[:3]]
        elif rc == 1 and "Timeout (" in stderr:
            frames = [line.strip() for line in stderr.splitlines() if line.strip().startswith("File")]
            message = "deadlock in " + (frames[0] if frames else "?")
        else:
            raise AssertionError("child died at %s (status %d):\n%s" % (last, rc, stderr[-3000:]))
        fatal.append(("%s:%d" % last, message.strip()))
        todo[last[0]] = last[1] + 1


def step_through(cases):
    """Every case with each of its allocations failing in turn.

    Returns ({case: points stepped}, [(where, fatal message)], [broken promises]).
    """
    points, fatal, bad = {}, [], []
    run_mode(cases, "once", points, fatal, bad)
    return {case: points[(case, "once")] for case in cases}, fatal, bad


def report(points, fatal):
    for case, n in sorted(points.items()):
        print("allocation failure points stepped: %s: %d" % (case, n))
    for where, message in fatal:
        print("out of scope, in the interpreter, at %s: %s" % (where, message))


@needs_nomemory
def test_allocation_failure_at_each_point_of_import():
    points, fatal, bad = step_through(["import"])
    report(points, fatal)
    assert bad == []
    assert points["import"] > 0


@needs_nomemory
def test_allocation_failure_at_each_point_of_each_operation():
    points, fatal, bad = step_through(NOMEMORY_CASES)
    report(points, fatal)
    assert bad == []
    # A wait makes a slot and a hub its maps, an argument error its message;
    # signals and resets allocate nothing of their own.
    assert all(points[case] > 0 for case in
               ["wait-new", "wait-joining", "argument-error", "keyword-error", "new-hub"])
