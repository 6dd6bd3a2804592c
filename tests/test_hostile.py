"""Hostile input: payloads, ids, maps and timeouts that fight back.

Every case ends by checking that the hub is still sound: each entry left in
the map counts exactly the waiters still registered on it, and a fresh
wait and signal on the same id meet.
"""
import gc
import types
import threading

import pytest

from conftest import Boom, event_module, num_of, reference_hub, start_thread, wait_until

Slots = event_module.Slots
LONG = 30


def park(ev, key, name="W"):
    """A waiter blocked on ``key`` for a long time, and its slot."""
    waiter = start_thread(ev.wait_for_signal, key, LONG, name=name)
    wait_until(lambda: num_of(ev, key) == 1)
    return waiter, ev._slot_map[key]


def wake(slot, payload):
    """Signal ``slot`` directly, whether or not the map still holds it."""
    with slot._cond:
        slot._data = payload
        slot._cond.notify_all()


def assert_counts_match(ev, waiting):
    """Every entry of the map counts the waiters that ``waiting`` says it has."""
    for key, slot in list(ev._slot_map.items()):
        assert slot._num == waiting.get(slot, 0), (key, slot._num)


def assert_meet(ev, key, signal_key=None):
    """A new waiter on ``key`` gets a signal raised for ``signal_key``."""
    waiter = start_thread(ev.wait_for_signal, key, LONG)
    wait_until(lambda: any(s._num == 1 for s in list(ev._slot_map.values())))
    ev.create_signal(key if signal_key is None else signal_key, "met")
    assert waiter.join() == "met"
    assert ev._slot_map == {}


# --- payloads whose release calls back into the hub --------------------------

class CallsBackOnRelease(object):
    """A payload that runs ``callback`` once, from ``__del__``."""

    def __init__(self, callback, log):
        self.callback = callback
        self.log = log

    def __del__(self):
        try:
            self.log.append(("released", self.callback()))
        except BaseException as exc:   # __del__ cannot raise; the test reads the log
            self.log.append(("raised", exc))


def test_payload_released_while_create_signal_holds_the_condition(ev):
    """The old payload goes when create_signal stores the new one; it then
    signals, resets and waits on the same id from inside the held block."""
    waiter, slot = park(ev, "k")
    ev.reset_timeout("k", 0)        # for the wait made from the callback
    log = []

    def callback():
        inner = ev.wait_for_signal("k", 0)   # joins the live slot, times out at once
        counted = slot._num
        ev.reset_timeout("k", 7)
        ev.create_signal("k", "from release")
        return inner, counted

    with slot._cond:
        slot._data = CallsBackOnRelease(callback, log)
    ev.create_signal("k", "new")
    assert log == [("released", (None, 1))]
    assert slot._timeout == 7
    # the store made during the release came after the outer one
    assert waiter.join() == "from release"
    assert ev._slot_map == {}
    assert_meet(ev, "k")


def test_payload_released_when_its_slot_retires(ev):
    """The last waiter drops the slot, and with it a payload that nobody
    received; the release runs inside wait_for_signal and uses the hub."""
    log = []

    def callback():
        return (ev.wait_for_signal("k", 0), ev.create_signal("k", 1),
                ev.reset_timeout("k", 1), dict(ev._slot_map))

    slot = ev._slot_map["k"] = Slots("k", 0)
    slot._data = CallsBackOnRelease(callback, log)
    del slot
    assert ev.wait_for_signal("k", 0) is None
    gc.collect()
    assert log == [("released", (None, None, None, {}))]
    assert ev._slot_map == {}
    assert_meet(ev, "k")


def test_payload_released_by_a_waiter_that_drops_it(ev):
    """Waiters receive the payload itself; releasing it later still works."""
    log = []
    waiter, slot = park(ev, "k")
    ev.create_signal("k", CallsBackOnRelease(lambda: ev.wait_for_signal("k", 0), log))
    result = waiter.join()
    assert isinstance(result, CallsBackOnRelease) and slot._data is result
    waiter.result = result = slot = None     # the retired slot went with the last one
    gc.collect()
    assert log == [("released", None)]
    assert ev._slot_map == {}


# --- ids that change the map while being compared ----------------------------

class Trap(object):
    """Runs ``action`` on the n-th comparison of any MutatingKey that uses it."""

    def __init__(self):
        self.action = None
        self.fire_at = None
        self.compares = 0

    def compared(self):
        self.compares += 1
        if self.action is not None and self.compares == self.fire_at:
            action, self.action = self.action, None
            action()


class MutatingKey(object):
    """Keys with the same name are equal; all share one hash, and one Trap."""

    def __init__(self, name, trap):
        self.name = name
        self.trap = trap

    def __hash__(self):
        return 77

    def __eq__(self, other):
        self.trap.compared()
        return isinstance(other, MutatingKey) and other.name == self.name


def clear(ev, a):
    ev._slot_map.clear()


def delete_entry(ev, a):
    del ev._slot_map[a]


def grow(ev, a):       # enough new keys to make the dict resize
    for n in range(64):
        ev._slot_map["pad%d" % n] = "pad"


def replace_entry(ev, a):
    ev._slot_map[a] = Slots(a, 0)


MUTATIONS = [
    pytest.param(clear, id="clear"),
    pytest.param(delete_entry, id="delete-entry"),
    pytest.param(grow, id="grow"),
    pytest.param(replace_entry, id="replace-entry"),
]

OPERATIONS = [
    pytest.param("wait_for_signal", 0, 1, id="wait-first-compare"),
    pytest.param("wait_for_signal", 0, 2, id="wait-second-compare"),
    pytest.param("create_signal", "signal", 1, id="create_signal"),
    pytest.param("reset_timeout", 5, 1, id="reset_timeout"),
]


@pytest.mark.parametrize("operation, argument, fire_at", OPERATIONS)
@pytest.mark.parametrize("mutate", MUTATIONS)
def test_id_changing_the_map_while_compared(ev, mutate, operation, argument, fire_at):
    trap = Trap()
    a, b = MutatingKey("x", trap), MutatingKey("x", trap)
    waiter, slot = park(ev, a)
    ev.reset_timeout(a, 0)           # a wait that joins the slot returns at once
    trap.action = lambda: mutate(ev, a)
    trap.fire_at = trap.compares + fire_at

    assert getattr(ev, operation)(b, argument) is None

    assert trap.action is None, "the map was compared fewer times than expected"
    for key in [k for k in ev._slot_map if isinstance(k, str)]:
        del ev._slot_map[key]        # the padding the test itself added
    still_waiting = {} if waiter.done else {slot: 1}
    assert_counts_match(ev, still_waiting)
    if not waiter.done:
        wake(slot, "woken")
    assert waiter.join() in ("signal", "woken")
    for key, entry in list(ev._slot_map.items()):
        assert entry is not slot and entry._num == 0   # only what the test stored
        del ev._slot_map[key]
    assert_meet(ev, a, b)


# --- ids whose hash fails on the n-th call ------------------------------------

class HashFuse(object):
    """Equal by name; ``__hash__`` raises ``error`` on the ``fuse``-th call."""

    def __init__(self, name, fuse=None, error=None):
        self.name = name
        self.fuse = fuse
        self.error = error
        self.hashes = 0

    def __hash__(self):
        self.hashes += 1
        if self.hashes == self.fuse:
            raise self.error
        return hash(self.name)

    def __eq__(self, other):
        return isinstance(other, HashFuse) and other.name == self.name


@pytest.mark.parametrize("live", [False, True], ids=["new-slot", "live-slot"])
@pytest.mark.parametrize("operation, argument", [
    pytest.param("wait_for_signal", 0, id="wait"),
    pytest.param("create_signal", "signal", id="create_signal"),
    pytest.param("reset_timeout", 5, id="reset_timeout"),
])
@pytest.mark.parametrize("fuse", range(1, 7))
def test_hash_failing_on_the_nth_call(ev, operation, argument, live, fuse):
    if live:
        waiter, slot = park(ev, HashFuse("x"))
        ev.reset_timeout(HashFuse("x"), 0)
    error = Boom("hash #%d" % fuse)
    key = HashFuse("x", fuse, error)
    try:
        result = getattr(ev, operation)(key, argument)
    except Boom as exc:
        assert exc is error       # unchanged, even if cleaning up hashed the id again
        assert key.hashes >= fuse
    else:
        assert result is None
        assert key.hashes < fuse, "the hash raised but the call succeeded"
    if live:
        assert_counts_match(ev, {} if waiter.done else {slot: 1})
        if not waiter.done:
            ev.create_signal(HashFuse("x"), "end")
        assert waiter.join() in ("signal", "end")
    # A slot whose removal failed may stay, counting nobody: the next waiter
    # on the id joins and retires it.
    assert all(s._num == 0 for s in ev._slot_map.values())
    # in a thread: a slot left without its timeout would block this wait
    assert start_thread(ev.wait_for_signal, HashFuse("x"), 0).join() is None
    assert ev._slot_map == {}
    assert_meet(ev, HashFuse("x"), HashFuse("x"))


# --- the map replaced by something that does not behave like one -------------

class CaseFolding(dict):
    """A dict subclass that files str keys under their lower-case form.

    The hub meets waiters and signallers that spell an id differently only
    if it goes through all four overridden methods.
    """

    def __init__(self):
        dict.__init__(self)
        self.calls = []

    def _note(self, what, key):
        self.calls.append(what)
        return key.lower()

    def __contains__(self, key):
        return dict.__contains__(self, self._note("contains", key))

    def __getitem__(self, key):
        return dict.__getitem__(self, self._note("getitem", key))

    def __setitem__(self, key, value):
        dict.__setitem__(self, self._note("setitem", key), value)

    def __delitem__(self, key):
        dict.__delitem__(self, self._note("delitem", key))


def test_dict_subclass_is_used_through_its_overrides(ev):
    ev._slot_map = mapping = CaseFolding()
    waiter = start_thread(ev.wait_for_signal, "Key", LONG)
    wait_until(lambda: dict.get(mapping, "key") is not None
               and dict.get(mapping, "key")._num == 1)
    assert set(mapping.calls) >= {"contains", "getitem", "setitem"}
    ev.reset_timeout("KEY", 7)
    assert dict.get(mapping, "key")._timeout == 7
    ev.create_signal("kEy", "folded")
    assert waiter.join() == "folded"
    assert "delitem" in mapping.calls
    assert dict(mapping) == {}


class Looping(Exception):
    pass


class Guarded(dict):
    """Counts every use of the overridden methods; raises Looping after
    ``LIMIT`` so that a hub that keeps retrying fails instead of hanging."""

    LIMIT = 1000

    def __init__(self):
        dict.__init__(self)
        self.uses = 0

    def used(self):
        self.uses += 1
        if self.uses > self.LIMIT:
            raise Looping("%d uses of the map for one call" % self.uses)


class FreshSlotEachTime(Guarded):
    """__getitem__ answers every lookup with a new slot."""

    def __contains__(self, key):
        self.used()
        return dict.__contains__(self, key)

    def __getitem__(self, key):
        self.used()
        dict.__getitem__(self, key)
        return Slots(key, 0)


class NeverContains(Guarded):
    """Stores entries but denies holding any."""

    def __contains__(self, key):
        self.used()
        return False


class GetitemKeyError(Guarded):
    """Admits the entry but cannot fetch it."""

    def __getitem__(self, key):
        self.used()
        raise KeyError(key)


@pytest.mark.parametrize("mapping_class", [FreshSlotEachTime, NeverContains, GetitemKeyError],
                         ids=["getitem-fresh-object", "contains-false", "getitem-key-error"])
def test_inconsistent_map_does_not_make_the_wait_loop(ev, mapping_class):
    ev._slot_map = mapping = mapping_class()
    try:
        result = ev.wait_for_signal("k", 0)
    except Looping as exc:
        pytest.fail("wait_for_signal kept retrying: %s" % exc)
    except (KeyError, LookupError):
        result = "raised"
    assert result in (None, "raised")
    assert mapping.uses < 50
    ev._slot_map = {}
    assert_meet(ev, "k")


class FailsOnce(dict):
    """A dict subclass whose ``fail_at``-th call of one mapping method raises Boom."""

    def __init__(self, method, fail_at):
        dict.__init__(self)
        self.method = method
        self.fail_at = fail_at
        self.calls = 0

    def _count(self, method):
        if method == self.method:
            self.calls += 1
            if self.calls == self.fail_at:
                raise Boom("%s #%d" % (method, self.calls))

    def __contains__(self, key):
        self._count("contains")
        return dict.__contains__(self, key)

    def __getitem__(self, key):
        self._count("getitem")
        return dict.__getitem__(self, key)

    def __setitem__(self, key, value):
        self._count("setitem")
        dict.__setitem__(self, key, value)


@pytest.mark.parametrize("fail_at", range(1, 5))
@pytest.mark.parametrize("method", ["contains", "getitem", "setitem"])
def test_map_failing_while_a_new_slot_is_published_leaves_no_slot(ev, method, fail_at):
    # The map may store the new slot and then fail the fetch that follows.
    ev._slot_map = mapping = FailsOnce(method, fail_at)
    try:
        ev.wait_for_signal("k", 0)
    except Boom:
        pass
    assert dict(mapping) == {}
    mapping.fail_at = 0
    assert_meet(ev, "k")


def test_slot_map_deleted_while_a_thread_waits(ev):
    first_map = ev._slot_map
    waiter, slot = park(ev, "k")
    del ev._slot_map
    for operation, argument in [("create_signal", 1), ("reset_timeout", 1),
                                ("wait_for_signal", 0)]:
        with pytest.raises(AttributeError, match="_slot_map"):
            getattr(ev, operation)("k", argument)
    assert slot._num == 1 and first_map == {"k": slot}
    ev._slot_map = {}
    ev.create_signal("k", "to the new map")     # nobody waits there
    assert not waiter.done
    wake(slot, "direct")
    assert waiter.join() == "direct"
    # The departing waiter retires from the map the hub holds when it leaves, which
    # has no entry of its slot: the map it joined keeps its entry.
    assert first_map == {"k": slot} and ev._slot_map == {}
    assert_meet(ev, "k")


# --- timeouts the condition cannot take ---------------------------------------

TOO_LONG = [
    pytest.param(float("inf"), id="inf"),
    pytest.param(1e300, id="1e300"),
    pytest.param(10 ** 100, id="10**100"),
    pytest.param(threading.TIMEOUT_MAX * 4, id="4*TIMEOUT_MAX"),
]


def on_a_new_slot(ev, timeout):
    """No waiter on the id yet: the one that brings ``timeout`` makes the slot."""
    return timeout, []


def on_a_live_slot(ev, timeout):
    """A waiter parked on the id, whose slot's timeout is then reset to ``timeout``."""
    waiter, slot = park(ev, "k")
    ev.reset_timeout("k", timeout)      # valid: it is a non-negative number
    assert slot._timeout is timeout
    return 1, [waiter]


@pytest.mark.parametrize("slot", [on_a_new_slot, on_a_live_slot], ids=["new-slot", "live-slot"])
@pytest.mark.parametrize("timeout", TOO_LONG)
def test_timeout_too_long_for_the_condition_counts_only_that_waiter_out(ev, slot, timeout):
    argument, parked = slot(ev, timeout)
    before = dict(ev._slot_map)
    with pytest.raises(OverflowError):
        ev.wait_for_signal("k", argument)
    # a new slot is retired with its only waiter; a live one keeps its other waiters
    assert ev._slot_map == before
    assert num_of(ev, "k") == (len(parked) if parked else None)
    ev.create_signal("k", "still registered")
    assert [waiter.join() for waiter in parked] == ["still registered"] * len(parked)
    assert_meet(ev, "k")


def test_longest_timeout_the_condition_takes_is_a_real_wait(ev):
    waiter = start_thread(ev.wait_for_signal, "k", threading.TIMEOUT_MAX)
    wait_until(lambda: num_of(ev, "k") == 1)
    assert ev._slot_map["k"]._timeout == threading.TIMEOUT_MAX
    ev.create_signal("k", "in time")
    assert waiter.join() == "in time"
    assert ev._slot_map == {}


# --- a step of a departure that takes effect and then fails --------------------
#
# Waiter A leaves while B still waits on the same slot, and one step of A's
# counting out does its work and then raises.  That step must not run again:
# as in the Python hub, A gets the failure, and the slot stays for B.

class Counter(object):
    """A mutable waiter count: ``+=`` and ``-=`` change it in place."""

    def __init__(self, value):
        self.value = value

    def __iadd__(self, other):
        self.value += other
        return self

    def __isub__(self, other):
        self.value -= other
        return self

    def __eq__(self, other):
        return self.value == other

    def __int__(self):
        return self.value

    __hash__ = None


class Once(object):
    """Raises Boom the first time thread A asks once armed, after ``effect`` ran."""

    def __init__(self):
        self.armed = threading.Event()
        self.fired = False
        self.effects = []

    def after(self, effect):
        effect()
        if threading.current_thread().name == "A" and self.armed.is_set() and not self.fired:
            self.fired = True
            raise Boom("after the step took effect")


def setattr_then_raises(base, once):
    class StoresThenRaises(base):
        def __setattr__(self, name, value):
            def store():
                object.__setattr__(self, name, value)
            if name == "_num" and value == 1:
                once.after(store)
            else:
                store()
    return StoresThenRaises


def counting_with(base, count_type):
    """``base`` whose instances start counting from ``count_type(0)``."""
    class CountsInPlace(base):
        def __init__(self, *args):
            base.__init__(self, *args)
            self._num = count_type(0)
    return CountsInPlace


def isub_then_raises(base, once):
    class LowersThenRaises(Counter):
        def __isub__(self, other):
            once.after(lambda: Counter.__isub__(self, other))
            return self
    return counting_with(base, LowersThenRaises)


def eq_then_raises(base, once):
    class ComparesThenRaises(Counter):
        def __eq__(self, other):
            answer = Counter.__eq__(self, other)
            if threading.current_thread().name == "A":
                once.after(lambda: once.effects.append("compared"))
            return answer

    return counting_with(base, ComparesThenRaises)


DEPARTURE_STEPS = [
    pytest.param(setattr_then_raises, id="store-of-the-count"),
    pytest.param(isub_then_raises, id="in-place-subtraction"),
    pytest.param(eq_then_raises, id="test-against-zero"),
]


@pytest.mark.parametrize("hub_module", [reference_hub, event_module], ids=["python-hub", "module"])
@pytest.mark.parametrize("slots_with_step", DEPARTURE_STEPS)
def test_a_departure_step_that_took_effect_is_not_repeated(hub_module, slots_with_step,
                                                           monkeypatch):
    once = Once()
    b_waits = once.armed

    class LeavesFirst(threading.Condition):
        """A's wait answers "timed out" once B waits beside it."""

        def wait(self, timeout=None):
            if threading.current_thread().name != "A":
                return threading.Condition.wait(self, timeout)
            while not b_waits.is_set():
                threading.Condition.wait(self, 0.001)
            return False

    monkeypatch.setattr(hub_module, "Slots", slots_with_step(hub_module.Slots, once))
    monkeypatch.setattr(hub_module, "threading", types.SimpleNamespace(Condition=LeavesFirst))
    hub = hub_module.Event()
    a = start_thread(hub.wait_for_signal, "k", LONG, name="A")
    wait_until(lambda: "k" in hub._slot_map and int(hub._slot_map["k"]._num) == 1)
    slot = hub._slot_map["k"]
    b = start_thread(hub.wait_for_signal, "k", LONG, name="B")
    wait_until(lambda: int(slot._num) == 2)
    b_waits.set()
    with pytest.raises(Boom):
        a.join()
    assert int(slot._num) == 1 and hub._slot_map == {"k": slot}
    assert once.effects == (["compared"] if slots_with_step is eq_then_raises else [])
    hub.create_signal("k", "for B")
    assert b.join() == "for B"
    assert int(slot._num) == 0 and hub._slot_map == {}
