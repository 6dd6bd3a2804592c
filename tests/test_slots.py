"""The classes themselves: ``Slots`` records and ``Event`` hubs as plain objects."""
import threading

import pytest

from conftest import MODULE_NAME, event_module, wait_until

Slots = event_module.Slots
Event = event_module.Event
CONDITION = type(threading.Condition())


@pytest.mark.parametrize("cls, name", [(Slots, "Slots"), (Event, "Event")],
                         ids=["Slots", "Event"])
def test_ordinary_class(cls, name):
    assert type(cls) is type
    assert cls.__bases__ == (object,)
    assert cls.__module__ == MODULE_NAME
    assert cls.__qualname__ == cls.__name__ == name
    instance = cls(1) if cls is Slots else cls()
    instance.extra = "anything"
    assert vars(instance)["extra"] == "anything"


def test_new_slot_attributes_in_order():
    slot = Slots(7)
    assert list(vars(slot)) == ["_id", "_cond", "_num", "_timeout", "_data"]
    assert slot._id == 7
    assert type(slot._cond) is CONDITION
    assert type(slot._num) is int and slot._num == 0
    assert slot._timeout is None
    assert slot._data is None


@pytest.mark.parametrize("args, kwargs", [
    ((7, 2.5), {}),
    ((), {"id": 7, "timeout": 2.5}),
    ((), {"timeout": 2.5, "id": 7}),
    ((7,), {"timeout": 2.5}),
], ids=["positional", "keywords", "keywords-reversed", "mixed"])
def test_slot_timeout_argument(args, kwargs):
    slot = Slots(*args, **kwargs)
    assert (slot._id, slot._timeout) == (7, 2.5)


def test_slot_stores_values_unvalidated():
    key, timeout = object(), "not a number"
    slot = Slots(key, timeout)
    assert slot._id is key and slot._timeout is timeout


def test_slots_never_share_a_condition():
    first, second = Slots(1), Slots(1)
    assert first._cond is not second._cond


def test_slot_condition_is_reentrant():
    slot = Slots(1)
    with slot._cond:
        # A plain lock would refuse (not block: the test fails rather than hangs).
        assert slot._cond.acquire(blocking=False)
        slot._cond.release()
        slot._cond.notify_all()    # raises unless the lock is still held


def test_reinitialising_a_slot():
    slot = Slots(1, 3)
    slot._num = 5
    assert slot.__init__(2) is None
    assert (slot._id, slot._num, slot._timeout) == (2, 0, None)


def test_new_hub_attributes():
    ev = Event()
    assert list(vars(ev)) == ["_slot_map", "_signal_map"]
    assert type(ev._slot_map) is dict and ev._slot_map == {}
    assert type(ev._signal_map) is dict and ev._signal_map == {}
    other = Event()
    assert other._slot_map is not ev._slot_map
    assert other._signal_map is not ev._signal_map


def test_subclasses_work(start_waiter):
    class Record(Slots):
        def __init__(self, id, timeout=None):
            super().__init__(id, timeout)
            self.note = "sub"

    class Hub(Event):
        def __init__(self):
            super().__init__()
            self.name = "hub"

    record = Record(3)
    assert (record._id, record.note, type(record._cond)) == (3, "sub", CONDITION)
    hub = Hub()
    assert (hub.name, hub._slot_map) == ("hub", {})
    waiter = start_waiter(hub, "k", 10)
    wait_until(lambda: "k" in hub._slot_map and hub._slot_map["k"]._num == 1)
    hub.create_signal("k", "payload")
    assert waiter.join() == "payload"
    assert hub._slot_map == {}
