"""Failures during a hub's cleanup: which exception propagates, and a hub whose map
and counts stay consistent, whatever raised (Python code or the interpreter's own
C code) and however often.

The rule: when a cleanup fails for good, its own error propagates with the original
as its ``__context__``; when a retried cleanup succeeds, the original propagates
unchanged.
"""
import gc
import os
import subprocess
import sys
import textwrap
import threading
import types
import weakref

import pytest

from conftest import (Boom, event_module, interpreter_attribute_access_runs, num_of,
                      start_thread, wait_until)

NOT_AN_INT = "not an int"  # a __hash__ result the interpreter itself rejects

# The interpreter (3.11 at least) keeps a reference to a __hash__ result it
# rejects, one per hash: the leak hunt runs the cases that use one unmeasured.
INTERPRETER_LEAKS_THE_RESULT = pytest.mark.leak_unmeasured(
    "the interpreter leaks a reference to each rejected __hash__ result")


class Key(object):
    """An id whose hashing fails on demand.

    ``fail`` is None (hash normally), an exception instance to raise, or
    NOT_AN_INT (so that the interpreter's C code raises TypeError, which before
    3.12 is stored unnormalised).  ``times`` failures happen, then hashing works
    again; ``hook`` runs on each hash before anything else.
    """

    def __init__(self):
        self.fail = None
        self.times = 0
        self.hook = None

    def __hash__(self):
        if self.hook is not None:
            self.hook()
        if self.fail is not None and self.times > 0:
            self.times -= 1
            if self.fail is NOT_AN_INT:
                return NOT_AN_INT
            raise self.fail
        return 1

    def __eq__(self, other):
        return self is other


class BadBool(object):
    def __bool__(self):
        return "no"  # the interpreter raises TypeError for this result


@pytest.fixture
def conditions(monkeypatch):
    """New slots get a threading.Condition whose wait runs ``state.wait``."""
    state = types.SimpleNamespace(wait=None)

    class Condition(threading.Condition):
        def wait(self, timeout=None):
            if state.wait is not None:
                return state.wait(self, timeout)
            return threading.Condition.wait(self, timeout)

    state.Condition = Condition
    monkeypatch.setattr(event_module, "threading", types.SimpleNamespace(Condition=Condition))
    return state


def assert_hub_works(ev, key):
    """A new wait on the id uses its own timeout, not one a slot left behind
    stored; then no slot without waiters is left, and a wait and signal work."""
    assert start_thread(ev.wait_for_signal, key, 0).join(10) is None
    assert len(ev._slot_map) == 0
    waiter = start_thread(ev.wait_for_signal, key, 30)
    wait_until(lambda: num_of(ev, key) == 1)
    ev.create_signal(key, "next")
    assert waiter.join() == "next"
    assert len(ev._slot_map) == 0


# --- the exception that propagates ----------------------------------------

def wait_raising(make_error):
    def wait(cond, timeout):
        raise make_error()
    return wait


def wait_answering(answer):
    def wait(cond, timeout):
        return answer
    return wait


# How the wait ends: the original error it raises (None: it times out).
WAIT_ENDINGS = [
    pytest.param(wait_answering(False), None, id="timed-out"),
    pytest.param(wait_raising(lambda: Boom("wait")), Boom, id="wait-raises"),
    pytest.param(wait_answering(BadBool()), TypeError, id="wait-result-truth-fails"),
]

# How the removal of the slot fails: what hashing the id does from then on.
REMOVAL_FAILURES = [
    pytest.param(lambda: KeyboardInterrupt(), KeyboardInterrupt, id="python-raised"),
    pytest.param(lambda: NOT_AN_INT, TypeError, id="interpreter-raised",
                 marks=INTERPRETER_LEAKS_THE_RESULT),
]


@pytest.mark.parametrize("wait, original", WAIT_ENDINGS)
@pytest.mark.parametrize("make_failure, cleanup_error", REMOVAL_FAILURES)
def test_removal_failing_once_is_retried(ev, conditions, wait, original, make_failure,
                                         cleanup_error):
    key = Key()

    def failing_wait(cond, timeout):
        key.fail, key.times = make_failure(), 1
        return wait(cond, timeout)
    conditions.wait = failing_wait

    expected = original or cleanup_error  # no original: the cleanup's own error
    with pytest.raises(expected) as info:
        ev.wait_for_signal(key, 5)
    if original is not None:
        assert not isinstance(info.value.__context__, cleanup_error)
    assert len(ev._slot_map) == 0
    conditions.wait = None
    assert_hub_works(ev, key)


@pytest.mark.parametrize("wait, original", WAIT_ENDINGS)
@pytest.mark.parametrize("make_failure, cleanup_error", REMOVAL_FAILURES)
def test_removal_failing_for_good_propagates_its_own_error(ev, conditions, wait, original,
                                                          make_failure, cleanup_error):
    key = Key()

    def failing_wait(cond, timeout):
        key.fail, key.times = make_failure(), 1000
        return wait(cond, timeout)
    conditions.wait = failing_wait

    with pytest.raises(cleanup_error) as info:
        ev.wait_for_signal(key, None)
    if original is not None:
        assert type(info.value.__context__) is original
    # The slot could not be removed: it stays, with nobody counted in ...
    key.fail = None
    (slot,) = ev._slot_map.values()
    assert slot._num == 0 and slot._timeout is None
    # ... but its stored timeout (no limit) governs no later wait.
    conditions.wait = None
    assert_hub_works(ev, key)


@INTERPRETER_LEAKS_THE_RESULT
def test_slot_left_behind_does_not_outlive_its_hub():
    ev = event_module.Event()
    key = Key()
    calls = [0]

    def fail_after_lookup_and_publication():
        calls[0] += 1
        if calls[0] == 3:
            key.fail, key.times = NOT_AN_INT, 1000
    key.hook = fail_after_lookup_and_publication
    with pytest.raises(TypeError):
        ev.wait_for_signal(key, 0)
    (slot,) = ev._slot_map.values()
    assert slot._num == 0
    left = weakref.ref(slot)
    del slot, ev
    gc.collect()
    assert left() is None


@INTERPRETER_LEAKS_THE_RESULT
def test_error_from_exit_after_a_failed_cleanup_keeps_the_chain(ev, conditions):
    key = Key()

    class ExitRaises(conditions.Condition):
        def __exit__(self, *exc):
            conditions.Condition.__exit__(self, *exc)
            raise KeyError("exit")

    def failing_wait(cond, timeout):
        key.fail, key.times = NOT_AN_INT, 1000
        raise Boom("wait")
    conditions.wait = failing_wait
    event_module.threading.Condition = ExitRaises
    with pytest.raises(KeyError) as info:
        ev.wait_for_signal(key, 5)
    chain = [info.value]
    while chain[-1].__context__ is not None:
        chain.append(chain[-1].__context__)
    assert [type(error) for error in chain] == [KeyError, TypeError, Boom]


def test_exit_sees_the_exception_being_handled(ev, conditions):
    seen = []

    class Recording(conditions.Condition):
        def __exit__(self, *exc):
            seen.append((exc[1], sys.exc_info()[1]))
            return conditions.Condition.__exit__(self, *exc)

    event_module.threading.Condition = Recording
    conditions.wait = wait_raising(lambda: Boom("wait"))
    with pytest.raises(Boom):
        ev.wait_for_signal("k", 5)
    ((passed, handled),) = seen
    assert isinstance(passed, Boom) and handled is passed
    assert sys.exc_info() == (None, None, None)


# --- interrupts at a chosen point -------------------------------------------

@pytest.mark.parametrize("n", range(1, 7), ids=lambda n: "hash-%d" % n)
def test_interrupt_at_each_hash_of_the_id(ev, n):
    """A KeyboardInterrupt at the n-th hash of the id, wherever that falls in
    a wait (lookup, publication, retirement), leaves no slot behind."""
    key = Key()
    calls = [0]

    def count():
        calls[0] += 1
        if calls[0] == n:
            key.fail, key.times = KeyboardInterrupt(), 1
    key.hook = count
    try:
        ev.wait_for_signal(key, 0)
    except KeyboardInterrupt:
        pass
    key.hook = None
    assert len(ev._slot_map) == 0
    assert_hub_works(ev, key)


ENTER_FAILURES = [
    pytest.param(lambda: Boom("enter"), id="enter-raises"),
    pytest.param(lambda: KeyboardInterrupt(), id="interrupted-while-acquiring"),
]


@pytest.mark.parametrize("make_error", ENTER_FAILURES)
def test_joiner_in_the_window_of_a_failed_enter_is_not_stranded(ev, monkeypatch, make_error):
    """A creator that fails to take its new slot's condition must not remove a
    slot that another thread joined meanwhile; that thread gets the signal."""
    key = Key()
    creator = threading.current_thread()
    failed = threading.Event()
    joiner = []

    class Condition(threading.Condition):
        def __enter__(self):
            if threading.current_thread() is creator and not failed.is_set():
                failed.set()
                raise error
            return threading.Condition.__enter__(self)

    def let_a_joiner_in():
        # Whatever the creator hashes after its failure lets a joiner register.
        if threading.current_thread() is creator and failed.is_set() and not joiner:
            joiner.append(start_thread(ev.wait_for_signal, key, 30))
            wait_until(lambda: any(s._num == 1 for s in list(ev._slot_map.values())))
    key.hook = let_a_joiner_in
    error = make_error()
    monkeypatch.setattr(event_module, "threading", types.SimpleNamespace(Condition=Condition))

    with pytest.raises(type(error)):
        ev.wait_for_signal(key, 30)
    if not joiner:
        joiner.append(start_thread(ev.wait_for_signal, key, 30))
    wait_until(lambda: num_of(ev, key) == 1)
    ev.create_signal(key, "delivered")
    assert joiner[0].join() == "delivered"
    assert len(ev._slot_map) == 0


# --- borrowed storage replaced by Python code -------------------------------

# An instance dict replaced by a key's __eq__ while the hub looks an attribute up
# in it, or stores one: the old dict (padded so that its table is really freed,
# and PYTHONMALLOC=debug fills freed memory) must not be read afterwards.
REPLACED_DICT = textwrap.dedent(r'''
    import sys
    from tavrik.pypack.system.event import Event, Slots

    class Key(object):
        armed = False

        def __init__(self, owner, replacement, like):
            self.owner, self.replacement, self.like = owner, replacement, like

        def __hash__(self):
            return hash(self.like)

        def __eq__(self, other):
            if Key.armed:
                Key.armed = False
                self.owner.__dict__ = self.replacement
            return False

    def padded(items):
        d = dict(items)
        d.update(("pad%d" % i, i) for i in range(40))
        return d

    ev = Event()
    if sys.argv[1] == "read":
        ev.__dict__ = padded([(Key(ev, {"_slot_map": {}}, "_slot_map"), 1),
                              ("_slot_map", {}), ("_signal_map", {})])
        Key.armed = True
        print(ev.wait_for_signal(1, 0), sorted(ev.__dict__))
    else:
        slot = ev._slot_map[1] = Slots(1)
        state = list(slot.__dict__.items())
        slot.__dict__ = padded([(Key(slot, dict(state), "_data"), 1)] + state)
        Key.armed = True
        print(ev.create_signal(1, "new"), slot._data)
''')


@pytest.mark.parametrize("access, expected", [
    ("read", "None ['_slot_map']"),
    pytest.param("write", "None None", marks=pytest.mark.skipif(
        interpreter_attribute_access_runs(),
        reason="the store goes through the interpreter's generic attribute store, "
               "which itself reads the freed dict here (plain Python code crashes too)")),
])
def test_instance_dict_replaced_during_access(access, expected):
    env = dict(os.environ, PYTHONMALLOC="debug",
               PYTHONPATH=os.pathsep.join(sys.path))
    done = subprocess.run([sys.executable, "-c", REPLACED_DICT, access],
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          universal_newlines=True, env=env, timeout=120)
    assert (done.returncode, done.stdout.strip()) == (0, expected), done.stderr[-2000:]
