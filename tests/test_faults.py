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
import threading
import types

import pytest

from conftest import (FRAME_PUSH_ASSERTION, IMPORT_ROOT, Boom, event_module, num_of,
                      start_thread, wait_until)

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


def on_signal(method, stored, delivered):
    """A signal to a registered waiter, with ``method`` of the slot's condition
    raising: the payload is ``stored`` in the slot (or not) and ``delivered``
    to the waiter (or the waiter is still waiting)."""
    def scenario(ev, faulty):
        waiter = registered_waiter(ev)
        faulty.arm(method)
        with pytest.raises(Boom) as info:
            ev.create_signal("k", "payload")
        if delivered:
            assert waiter.join() == "payload"
            return info.value, 0, ()
        assert ev._slot_map["k"]._data == ("payload" if stored else None)
        return info.value, 1, (waiter,)
    return scenario


CONDITION_FAULTS = [
    pytest.param(enter_on_joining, id="__enter__-joining-a-waiter"),
    pytest.param(on_signal("__enter__", stored=False, delivered=False),
                 id="__enter__-signalling"),
    pytest.param(exit_after_timing_out, id="__exit__-after-timing-out"),
    pytest.param(exit_after_being_woken, id="__exit__-after-being-woken"),
    pytest.param(on_signal("__exit__", stored=True, delivered=True),
                 id="__exit__-after-signalling"),
    pytest.param(on_signal("notify_all", stored=True, delivered=False), id="notify_all"),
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

# Run in a child interpreter (tests/nomemory_child.py, which describes its
# protocol), so that a fatal error of the interpreter itself ends only the
# child; the parent restarts it after the point that failed.
CHILD = os.path.join(os.path.dirname(os.path.abspath(__file__)), "nomemory_child.py")

NOMEMORY_CASES = ["wait-new", "wait-joining", "signal-waiter", "signal-no-waiter",
                  "reset-live", "reset-missing", "argument-error", "keyword-error", "new-hub"]


def run_child(plan):
    """Runs CHILD over ``plan`` (["case:mode:start", ...]).

    Returns its stdout lines, exit status and stderr.
    """
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([IMPORT_ROOT] + sys.path)
    proc = subprocess.run(
        [sys.executable, CHILD] + plan,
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
@pytest.mark.leak_run_skip("steps allocation failures in child processes")
def test_allocation_failure_at_each_point_of_import():
    points, fatal, bad = step_through(["import"])
    report(points, fatal)
    assert bad == []
    assert points["import"] > 0


@needs_nomemory
@pytest.mark.leak_run_skip("steps allocation failures in child processes")
def test_allocation_failure_at_each_point_of_each_operation():
    points, fatal, bad = step_through(NOMEMORY_CASES)
    report(points, fatal)
    assert bad == []
    # A wait makes a slot and a hub its maps, an argument error its message;
    # signals and resets allocate nothing of their own.
    assert all(points[case] > 0 for case in
               ["wait-new", "wait-joining", "argument-error", "keyword-error", "new-hub"])
