"""Registration and retirement under forced thread switches.

Each test drives one bad interleaving on purpose: hooks in a hostile id's
``__hash__`` and in the slots' condition hold a thread at a chosen point
until the hub's own state shows that another thread got past its own
point.  Every race test also runs against the straightforward pure-Python
hub, which has exactly these races; that run must fail, which shows that
the test catches the fault.  A hook never holds a thread while it owns a
slot's condition, and gives up after a deadline, so a hub that takes a
different path through its dictionary operations cannot deadlock here.
"""
import threading
import types
import time

import pytest

from conftest import event_module, monotonic, num_of, reference_hub, start_thread, wait_until

LONG = 30

HUBS = [
    pytest.param(event_module, id="native"),
    pytest.param(reference_hub, id="reference", marks=pytest.mark.xfail(
        strict=True, reason="the straightforward hub has this race")),
]


def pause_until(predicate, timeout=5):
    """Hold the calling thread until ``predicate`` is true (or give up)."""
    deadline = monotonic() + timeout
    while not predicate() and monotonic() < deadline:
        time.sleep(0.001)


class Trace(object):
    """Instruments one hub module: every new slot gets a tracing condition.

    ``slots`` lists every slot made; ``in_wait`` names the threads blocked
    in a slot's wait; ``hash_hooks`` maps (thread name, n) to a hook run on
    that thread's n-th hash of a HostileKey; ``on_enter(slot)`` runs before
    a thread enters a slot's condition.
    """

    def __init__(self, hub):
        self.hub = hub
        self.slots = []
        self.in_wait = set()
        self.finished = set()
        self.hash_hooks = {}
        self.on_enter = None
        self._held = threading.local()
        trace = self
        base = hub.Slots

        class TracingCondition(threading.Condition):
            def __init__(self, slot):
                threading.Condition.__init__(self)
                self.slot = slot

            def __enter__(self):
                hook = trace.on_enter
                if hook is not None:
                    hook(self.slot)
                result = threading.Condition.__enter__(self)
                trace._held.depth = trace.holding() + 1
                return result

            def __exit__(self, *exc):
                trace._held.depth = trace.holding() - 1
                return threading.Condition.__exit__(self, *exc)

            def wait(self, *args, **kwargs):
                name = threading.current_thread().name
                trace.in_wait.add(name)
                try:
                    return threading.Condition.wait(self, *args, **kwargs)
                finally:
                    trace.in_wait.discard(name)

        class TracingSlots(base):
            def __init__(self, id, timeout=None):
                base.__init__(self, id, timeout)
                self._cond = TracingCondition(self)
                trace.slots.append(self)

        self.Slots = TracingSlots

    def holding(self):
        """How many slot conditions the calling thread holds."""
        return getattr(self._held, "depth", 0)

    def settled(self, name):
        """True once thread ``name`` waits in a slot or has returned."""
        return name in self.in_wait or name in self.finished

    def start(self, name, func, *args):
        def run():
            try:
                return func(*args)
            finally:
                self.finished.add(name)
        return start_thread(run, name=name)

    def rescue(self, payload):
        """Wake whoever still waits on a slot that no signal reached."""
        self.on_enter = None
        self.hash_hooks = {}
        for slot in self.slots:
            with slot._cond:
                if slot._data is None:
                    slot._data = payload
                slot._cond.notify_all()


class HostileKey(object):
    """An id whose hash runs Python code: the trace's hooks for that thread."""

    def __init__(self, trace):
        self.trace = trace
        self.counts = {}
        self._lock = threading.Lock()

    def __hash__(self):
        name = threading.current_thread().name
        with self._lock:
            count = self.counts[name] = self.counts.get(name, 0) + 1
        hook = self.trace.hash_hooks.get((name, count))
        if hook is not None and not self.trace.holding():
            hook()
        return 0x5EED

    def __eq__(self, other):
        return self is other


@pytest.fixture
def traced(request, monkeypatch):
    trace = Trace(request.param)
    monkeypatch.setattr(request.param, "Slots", trace.Slots)
    yield trace
    trace.rescue("cleanup")


@pytest.mark.parametrize("traced", HUBS, indirect=True)
def test_two_waiters_starting_together_share_one_slot(traced):
    ev = traced.hub.Event()
    key = HostileKey(traced)

    def a_second_hash():      # A found no slot; let B look before A stores one
        pause_until(lambda: key.counts.get("B", 0) >= 2 or traced.settled("B"))

    def b_second_hash():      # B found no slot either; let A register first
        pause_until(lambda: traced.settled("A"))

    traced.hash_hooks = {("A", 2): a_second_hash, ("B", 2): b_second_hash}
    a = traced.start("A", ev.wait_for_signal, key, LONG)
    b = traced.start("B", ev.wait_for_signal, key, LONG)
    wait_until(lambda: traced.in_wait >= {"A", "B"})
    ev.create_signal(key, "both")
    traced.rescue("missed")
    assert (a.join(), b.join()) == ("both", "both")
    assert ev._slot_map == {}


@pytest.mark.parametrize("traced", HUBS, indirect=True)
def test_no_waiter_blocks_on_a_retired_slot(traced):
    ev = traced.hub.Event()
    key = HostileKey(traced)
    a = traced.start("A", ev.wait_for_signal, key, LONG)
    wait_until(lambda: "A" in traced.in_wait)
    first = ev._slot_map[key]
    at_door = threading.Event()

    def c_enters(slot):       # C fetched the live slot; let it retire first
        if threading.current_thread().name == "C" and slot is first:
            at_door.set()
            pause_until(lambda: traced.settled("A") and "A" not in traced.in_wait)

    traced.on_enter = c_enters
    c = traced.start("C", ev.wait_for_signal, key, LONG)
    assert at_door.wait(10)
    ev.create_signal(key, "for A")
    assert a.join() == "for A"
    wait_until(lambda: "C" in traced.in_wait)
    registered = [slot for slot in traced.slots if slot._num > 0]
    assert registered == [ev._slot_map.get(key)]
    ev.create_signal(key, "for C")
    traced.rescue("missed")
    assert c.join() == "for C"
    assert ev._slot_map == {}


@pytest.mark.parametrize("traced", HUBS, indirect=True)
def test_retirement_never_deletes_a_newer_slot(traced):
    ev = traced.hub.Event()
    a = traced.start("A", ev.wait_for_signal, "k", LONG)
    wait_until(lambda: "A" in traced.in_wait)
    old = ev._slot_map["k"]
    newer = ev._slot_map["k"] = traced.Slots("k")
    with old._cond:
        old._data = "direct"
        old._cond.notify_all()
    assert a.join() == "direct"
    assert ev._slot_map == {"k": newer}


@pytest.mark.parametrize("operation, argument", [
    pytest.param("create_signal", "signal", id="create_signal"),
    pytest.param("reset_timeout", 5, id="reset_timeout"),
])
@pytest.mark.parametrize("traced", HUBS, indirect=True)
def test_slot_retiring_between_test_and_fetch(traced, operation, argument):
    ev = traced.hub.Event()
    key = HostileKey(traced)
    a = traced.start("A", ev.wait_for_signal, key, LONG)
    wait_until(lambda: "A" in traced.in_wait)
    slot = ev._slot_map[key]

    def s_second_hash():      # S saw the slot; its last waiter leaves now
        with slot._cond:
            slot._data = "early"
            slot._cond.notify_all()
        pause_until(lambda: traced.settled("A") and "A" not in traced.in_wait)

    traced.hash_hooks = {("S", 2): s_second_hash}
    s = traced.start("S", getattr(ev, operation), key, argument)
    assert s.join() is None
    if not a.done:
        ev.create_signal(key, "end")
    assert a.join() in ("early", "signal", "end")
    assert ev._slot_map == {}


@pytest.mark.parametrize("hub", [event_module, reference_hub], ids=["native", "reference"])
def test_id_calling_back_into_the_same_hub_completes(hub):
    ev = hub.Event()
    calls = []
    busy = threading.local()

    class CallsBack(object):
        def __init__(self, n):
            self.n = n

        def _call_back(self, mutate):
            if getattr(busy, "on", False):
                return
            busy.on = True
            try:
                calls.append(threading.current_thread().name)
                ev.reset_timeout(self, LONG)
                ev.create_signal("other", 1)
                if mutate:        # never change the map in the middle of a lookup
                    assert ev.wait_for_signal("other", 0) is None
            finally:
                busy.on = False

        def __hash__(self):
            self._call_back(mutate=True)
            return hash(self.n)

        def __eq__(self, other):
            self._call_back(mutate=False)
            return isinstance(other, CallsBack) and other.n == self.n

    waiter = start_thread(ev.wait_for_signal, CallsBack(1), LONG, name="W")
    wait_until(lambda: any(s._num == 1 for s in list(ev._slot_map.values())))
    ev.create_signal(CallsBack(1), "done")
    assert waiter.join() == "done"
    assert ev._slot_map == {}
    assert "W" in calls and "MainThread" in calls


class Collides(object):
    """An id with the hash of the int 5, equal only to itself; while ``hold``
    is set it runs in every comparison, which the int 5 reaches through the
    reflected ``__eq__``."""

    hold = None

    def __init__(self, name):
        self.name = name

    def __hash__(self):
        return 5

    def __eq__(self, other):
        if Collides.hold is not None:
            Collides.hold(self)
        return self is other


@pytest.mark.parametrize("hub", HUBS)
def test_insertion_held_in_a_comparison_files_no_second_entry(hub, monkeypatch):
    """The interpreter's dict files a second entry for an id when an insertion
    that passed a deleted place is held in a key comparison while another
    thread inserts the same id there.  Two waiters on the plain int 5 must
    still share one slot, and nothing may stay behind in the map."""
    made = {}
    base = hub.Slots

    class Recorded(base):
        def __init__(self, *args):
            base.__init__(self, *args)
            made.setdefault(threading.current_thread().name, []).append(self)

    monkeypatch.setattr(hub, "Slots", Recorded)
    ev = hub.Event()
    dead, kept = Collides("dead"), Collides("kept")
    gone = start_thread(ev.wait_for_signal, dead, LONG)
    wait_until(lambda: num_of(ev, dead) == 1)
    keeper = start_thread(ev.wait_for_signal, kept, LONG)
    wait_until(lambda: num_of(ev, kept) == 1)
    kept_slot = ev._slot_map[kept]
    ev.create_signal(dead, "leave")       # a deleted place first in the chain of 5
    assert gone.join() == "leave"
    compares = []

    def b_counted_in():
        return any(slot._num == 1 for slot in made.get("B", ()))

    def b_filed():
        return any(entry is slot for entry in list(ev._slot_map.values())
                   for slot in made.get("B", ()))

    def hold(key):
        # A compares with ``kept`` once to look and again to insert: held in
        # the insertion until B is as far as its own, and past it if it can.
        if key is kept and threading.current_thread().name == "A":
            compares.append(key)
            if len(compares) == 2:
                wait_until(b_counted_in)
                pause_until(b_filed, timeout=1)

    Collides.hold = hold
    try:
        a = start_thread(ev.wait_for_signal, 5, LONG, name="A")
        wait_until(lambda: len(compares) >= 2)
        b = start_thread(ev.wait_for_signal, 5, LONG, name="B")
        wait_until(lambda: a.done or b.done or sum(
            s._num for s in list(ev._slot_map.values()) if s is not kept_slot) == 2)
    finally:
        Collides.hold = None
    ev.create_signal(5, "both")
    for slot in made.get("A", []) + made.get("B", []):   # wake a waiter on a hidden slot
        with slot._cond:
            if slot._data is None:
                slot._data = "missed"
            slot._cond.notify_all()
    assert (a.join(), b.join()) == ("both", "both")
    assert list(ev._slot_map.values()) == [kept_slot]
    ev.create_signal(kept, "end")
    assert keeper.join() == "end"
    assert ev._slot_map == {}


@pytest.mark.leak_run_skip("waits out the hub lock's patience, five seconds")
def test_comparison_waiting_on_a_departing_waiter_does_not_deadlock(monkeypatch):
    """An insertion holds the hub's lock while an id's ``__eq__`` runs; if that
    code waits for a slot whose departing waiter waits for the lock, each waits
    for the other.  The departing waiter's patience runs out, its removal goes
    on without the lock, and both complete."""
    returned = set()

    class Reporting(threading.Condition):
        def wait(self, timeout=None):
            woken = threading.Condition.wait(self, timeout)
            returned.add(threading.current_thread().name)
            return woken

    monkeypatch.setattr(event_module, "threading", types.SimpleNamespace(Condition=Reporting))
    ev = event_module.Event()
    stored, inserted = Collides("stored"), Collides("inserted")
    keeper = start_thread(ev.wait_for_signal, stored, LONG)
    wait_until(lambda: num_of(ev, stored) == 1)
    departing = start_thread(ev.wait_for_signal, "y", LONG, name="W")
    wait_until(lambda: num_of(ev, "y") == 1)

    compares = []

    def hold(key):
        # T compares with ``stored`` once to look, then again inside its insertion
        if key is stored and threading.current_thread().name == "T":
            compares.append(key)
            if len(compares) < 2:
                return
            Collides.hold = None
            ev.create_signal("y", "go")             # W wakes holding its slot's lock
            wait_until(lambda: "W" in returned)
            ev.create_signal("y", "late")           # waits for W, which waits for T

    Collides.hold = hold
    try:
        inserting = start_thread(ev.wait_for_signal, inserted, 0, name="T")
        assert departing.join(LONG) == "go"
        assert inserting.join(LONG) is None
    finally:
        Collides.hold = None
    assert list(ev._slot_map) == [stored]
    ev.create_signal(stored, "end")
    assert keeper.join() == "end"
