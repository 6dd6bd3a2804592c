"""Reads the hub's steps make at the moment they run.

Each mention of ``_slot_map`` in a step reads the hub's attribute afresh, and
the test of a slot's count after counting out reads ``_num`` again: a caller
that rebinds the map, or a slot class whose count is a property, sees the same
reads from the module as from the Python hub of ``tests/support/``.  Every test runs
against both.
"""
import sys
import threading
import types

import pytest

from conftest import event_module, reference_hub, start_thread, wait_until

LONG = 30

HUBS = [pytest.param(reference_hub, id="python-hub"), pytest.param(event_module, id="module")]


@pytest.fixture(params=HUBS)
def hub_module(request):
    return request.param


def test_a_map_rebound_while_a_thread_waits_loses_the_departing_entry(hub_module):
    # The departing waiter deletes from the map the hub holds when it departs.
    hub = hub_module.Event()
    waiter = start_thread(hub.wait_for_signal, "k", LONG)
    wait_until(lambda: "k" in hub._slot_map and hub._slot_map["k"]._num == 1)
    old = hub._slot_map
    hub._slot_map = dict(old)
    hub.create_signal("k", "met")
    assert waiter.join() == "met"
    assert hub._slot_map == {}
    assert list(old) == ["k"]


def test_the_count_is_read_again_after_counting_out(hub_module, monkeypatch):
    # A count whose setter ignores a store of 0 still reads 1 when the waiter has
    # counted out: its slot stays in the map.
    log = []

    class CountIgnoresZero(hub_module.Slots):
        @property
        def _num(self):
            log.append("get")
            return vars(self).get("_count", 0)

        @_num.setter
        def _num(self, value):
            log.append(("set", value))
            if value != 0:
                vars(self)["_count"] = value

    monkeypatch.setattr(hub_module, "Slots", CountIgnoresZero)
    hub = hub_module.Event()
    assert hub.wait_for_signal("k", 0) is None
    assert log == [("set", 0), "get", ("set", 1), "get", ("set", 0), "get"]
    slot = hub._slot_map["k"]
    assert type(slot) is CountIgnoresZero and slot._num == 1


def test_a_map_rebound_while_the_slot_is_made_gets_the_slot(hub_module, monkeypatch):
    # The slot is stored into, and fetched from, the map the hub holds once
    # `Slots(id)` has run: that is where create_signal finds it.
    made = []
    base = hub_module.Slots

    class RebindsTheMap(base):
        def __init__(self, id, timeout=None):
            base.__init__(self, id, timeout)
            made.append(self)
            hub._slot_map = {}

    monkeypatch.setattr(hub_module, "Slots", RebindsTheMap)
    hub = hub_module.Event()
    old = hub._slot_map
    waiter = start_thread(hub.wait_for_signal, "k", LONG)
    wait_until(lambda: made and made[0]._num == 1)
    (slot,) = made
    assert hub._slot_map == {"k": slot} and old == {}
    hub.create_signal("k", "met")
    assert waiter.join() == "met"
    assert hub._slot_map == {}


def test_wait_is_looked_up_before_the_timeout_is_read(hub_module, monkeypatch):
    # `slot._cond.wait(timeout=slot._timeout)`: the method is fetched first, so a
    # `_timeout` getter that rebinds it is too late for this call.
    called = []
    base = hub_module.Slots

    class RebindsWait(base):
        @property
        def _timeout(self):
            self._cond.wait = lambda timeout=None: called.append("rebound")
            return vars(self)["_stored"]

        @_timeout.setter
        def _timeout(self, value):
            vars(self)["_stored"] = value

    class RecordingCondition(threading.Condition):
        def wait(self, timeout=None):
            called.append("the class's")
            return threading.Condition.wait(self, timeout)

    monkeypatch.setattr(hub_module, "Slots", RebindsWait)
    monkeypatch.setattr(hub_module, "threading",
                        types.SimpleNamespace(Condition=RecordingCondition))
    hub = hub_module.Event()
    assert hub.wait_for_signal("k", 0) is None
    assert called == ["the class's"]


# --- module-level names, looked up at every call ---------------------------------
# `Slots` and `threading` in the hub's module, `Condition` in `threading`: a name
# rebound or removed after the hub has run takes effect at the next call, and a
# namespace whose lookup compares a key with code of its own has it compared at
# every call, as the interpreter's own lookup does.

class CollidesWith(object):
    """A key with the hash of `text` that counts the comparisons made with it."""

    def __init__(self, text):
        self.hash = hash(text)
        self.compared = 0

    def __hash__(self):
        return self.hash

    def __eq__(self, other):
        self.compared += 1
        return False


def own_threading(hub_module, monkeypatch):
    """A `threading` of the hub's own, a module whose namespace the test may change."""
    mine = types.ModuleType("threading")
    mine.Condition = threading.Condition
    monkeypatch.setattr(hub_module, "threading", mine)
    return vars(mine)


# (name, the namespace it is looked up in)
PLACES = [
    ("Slots", lambda hub_module, monkeypatch: vars(hub_module)),
    ("threading", lambda hub_module, monkeypatch: vars(hub_module)),
    ("Condition", own_threading),
]


@pytest.mark.parametrize("name, place", PLACES, ids=[p[0] for p in PLACES])
def test_a_name_rebound_or_removed_takes_effect_at_the_next_call(hub_module, name, place,
                                                                 monkeypatch):
    namespace = place(hub_module, monkeypatch)
    hub = hub_module.Event()
    assert hub.wait_for_signal("k", 0) is None
    original = namespace[name]
    monkeypatch.delitem(namespace, name)
    with pytest.raises((NameError, AttributeError)):
        hub.wait_for_signal("k", 0)
    assert hub._slot_map == {}
    made = []

    def recording(*args):
        made.append(args)
        return (original.Condition if name == "threading" else original)(*args)

    namespace[name] = (types.SimpleNamespace(Condition=recording) if name == "threading"
                       else recording)
    assert hub.wait_for_signal("k", 0) is None
    assert made == ([("k",)] if name == "Slots" else [()])


@pytest.mark.parametrize("name, place", PLACES, ids=[p[0] for p in PLACES])
def test_a_colliding_key_is_compared_at_every_call(hub_module, name, place, monkeypatch):
    if (hub_module is reference_hub and name != "Condition"
            and (3, 8) <= sys.version_info[:2] <= (3, 10)):
        pytest.skip("the interpreter's global cache there trusts the dict's version alone")
    namespace = place(hub_module, monkeypatch)
    hub = hub_module.Event()
    assert hub.wait_for_signal("k", 0) is None
    # The key goes before the name in the name's probe sequence: the name is
    # taken out, the key put in, the name put back.
    value = namespace.pop(name)
    key = CollidesWith(name)
    namespace[key] = None
    namespace[name] = value
    try:
        for _ in range(3):
            before = key.compared
            assert hub.wait_for_signal("k", 0) is None
            # At least once: the probe sequence may pass the key's entry twice.
            assert key.compared > before
    finally:
        del namespace[key]
