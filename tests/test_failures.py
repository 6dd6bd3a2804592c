"""Rebound names, odd conditions and maps, and exceptions inside the held block."""
import builtins
import collections
import threading
import types

import pytest

from conftest import Boom, Cond, PayloadRaises, event_module, num_of, start_thread, wait_until

Slots = event_module.Slots


def live_slot(ev, cond, key="k"):
    """Put a slot with ``cond`` into the hub, as if another waiter had made it."""
    slot = ev._slot_map[key] = Slots(key)
    slot._cond = cond
    slot._data = "payload"
    return slot


NORMAL_EXIT = ("exit", None, None, False)


# --- module-level names resolved at the moment of use ----------------------

@pytest.fixture(autouse=True)
def keep_namespace_order():
    """Put the module's names back in their original order after a rebinding."""
    namespace = vars(event_module)
    saved = list(namespace.items())
    yield
    namespace.clear()
    namespace.update(saved)


class RecordingSlots(Slots):
    made = []

    def __init__(self, *args, **kwargs):
        RecordingSlots.made.append((args, kwargs))
        Slots.__init__(self, *args, **kwargs)


@pytest.fixture
def recording_slots():
    RecordingSlots.made = []
    return RecordingSlots


@pytest.mark.parametrize("where", ["module", "builtins"])
def test_slots_name_is_looked_up_per_call(ev, monkeypatch, recording_slots, where):
    if where == "module":
        monkeypatch.setattr(event_module, "Slots", recording_slots)
    else:
        monkeypatch.delattr(event_module, "Slots")
        monkeypatch.setattr(builtins, "Slots", recording_slots, raising=False)
    assert ev.wait_for_signal("k", 0) is None
    assert recording_slots.made == [(("k",), {})]
    assert ev._slot_map == {}


@pytest.mark.parametrize("where", ["module", "builtins"])
def test_threading_name_is_looked_up_per_call(monkeypatch, where):
    class Marker(object):
        pass

    fake = types.SimpleNamespace(Condition=Marker)
    if where == "module":
        monkeypatch.setattr(event_module, "threading", fake)
    else:
        monkeypatch.delattr(event_module, "threading")
        monkeypatch.setattr(builtins, "threading", fake, raising=False)
    assert type(Slots(1)._cond) is Marker


@pytest.mark.parametrize("name", ["Slots", "threading"])
def test_missing_name_raises_name_error(ev, monkeypatch, name):
    monkeypatch.delattr(event_module, name)
    with pytest.raises(NameError) as info:
        ev.wait_for_signal("k", 0)
    assert str(info.value) == "name '%s' is not defined" % name
    assert ev._slot_map == {}
    assert ev.create_signal("k", 1) is None


def test_threading_without_condition_fails_the_constructor(ev, monkeypatch):
    monkeypatch.setattr(event_module, "threading", types.SimpleNamespace())
    with pytest.raises(AttributeError):
        Slots(1)
    with pytest.raises(AttributeError):
        ev.wait_for_signal("k", 0)
    assert ev._slot_map == {}


# --- odd condition objects -------------------------------------------------

class EnterOnly(object):
    def __init__(self):
        self.calls = []

    def __enter__(self):
        self.calls.append("enter")


class ExitOnly(object):
    def __init__(self):
        self.calls = []

    def __exit__(self, *exc):
        self.calls.append("exit")


class InstanceMethodsOnly(object):
    def __init__(self):
        self.calls = []
        self.__enter__ = lambda: self.calls.append("enter")
        self.__exit__ = lambda *exc: self.calls.append("exit")


# A wait or a signal that cannot take the slot's condition changes nothing: only
# a holder of the condition may retire a slot, or a waiter could join it meanwhile.
OPERATIONS = [
    pytest.param(lambda ev: ev.wait_for_signal("k", 1), id="wait"),
    pytest.param(lambda ev: ev.create_signal("k", "new"), id="create_signal"),
]


@pytest.mark.parametrize("operation", OPERATIONS)
@pytest.mark.parametrize("cond_class", [EnterOnly, ExitOnly, InstanceMethodsOnly],
                         ids=["no-__exit__", "no-__enter__", "instance-attributes"])
def test_condition_without_protocol_fails_before_the_block(ev, operation, cond_class):
    cond = cond_class()
    slot = live_slot(ev, cond)
    with pytest.raises(AttributeError):
        operation(ev)
    assert cond.calls == []
    assert (slot._num, slot._data) == (0, "payload")
    assert ev._slot_map == {"k": slot}


def test_wait_uses_the_protocol_and_the_slot_timeout(ev):
    cond = Cond(wait=True)
    slot = live_slot(ev, cond)
    slot._timeout = 4.5
    assert ev.wait_for_signal("k", 1) == "payload"
    assert cond.calls == ["enter", ("wait", (), {"timeout": 4.5}), NORMAL_EXIT]
    assert slot._num == 0
    assert ev._slot_map == {}


def test_wait_timing_out_on_an_odd_condition(ev):
    cond = Cond(wait=0)   # any false result is a timeout
    slot = live_slot(ev, cond)
    assert ev.wait_for_signal("k", 1) is None
    assert cond.calls == ["enter", ("wait", (), {"timeout": None}), NORMAL_EXIT]
    assert slot._num == 0 and ev._slot_map == {}


def test_create_signal_uses_the_protocol(ev):
    cond = Cond()
    slot = live_slot(ev, cond)
    assert ev.create_signal("k", "new") is None
    assert cond.calls == ["enter", ("notify_all", (), {}), NORMAL_EXIT]
    assert slot._data == "new"
    assert ev._slot_map == {"k": slot}


def test_wait_error_leaves_through_exit_and_retires_the_slot(ev):
    cond = Cond(wait=Boom("wait"))
    slot = live_slot(ev, cond)
    with pytest.raises(Boom, match="wait"):
        ev.wait_for_signal("k", 1)
    assert cond.calls[-1] == ("exit", Boom, Boom, True)
    assert slot._num == 0
    assert ev._slot_map == {}


def test_exit_swallowing_a_wait_error_leaves_data_unbound(ev):
    cond = Cond(wait=Boom("wait"), exit=True)
    slot = live_slot(ev, cond)
    with pytest.raises(UnboundLocalError) as info:
        ev.wait_for_signal("k", 1)
    assert str(info.value) == "local variable 'data' referenced before assignment"
    assert cond.calls[-1] == ("exit", Boom, Boom, True)
    assert slot._num == 0 and ev._slot_map == {}


class FailingDecrement(object):
    """A waiter count that can be raised but not lowered."""

    def __iadd__(self, other):
        return self

    def __isub__(self, other):
        raise Boom("count out")


def test_exit_swallowing_an_error_after_the_read_returns_the_payload(ev):
    cond = Cond(wait=True, exit=True)
    slot = live_slot(ev, cond)
    slot._num = FailingDecrement()
    assert ev.wait_for_signal("k", 1) == "payload"
    assert cond.calls[-1] == ("exit", Boom, Boom, True)
    assert ev._slot_map == {"k": slot}


def test_error_from_exit_replaces_the_original(ev):
    cond = Cond(wait=Boom("wait"), exit=KeyError("exit"))
    slot = live_slot(ev, cond)
    with pytest.raises(KeyError, match="exit"):
        ev.wait_for_signal("k", 1)
    assert slot._num == 0 and ev._slot_map == {}


@pytest.mark.parametrize("exit_result", [False, True], ids=["propagates", "swallowed"])
def test_create_signal_error_inside_the_block(ev, exit_result):
    cond = Cond(notify=Boom("notify"), exit=exit_result)
    slot = live_slot(ev, cond)
    if exit_result:
        assert ev.create_signal("k", "new") is None
    else:
        with pytest.raises(Boom, match="notify"):
            ev.create_signal("k", "new")
    assert cond.calls[-1] == ("exit", Boom, Boom, True)
    assert slot._data == "new"


# --- an error after counting in counts the waiter out again ----------------

def test_overflowing_timeout_does_not_leave_the_slot_behind(ev, start_waiter):
    with pytest.raises(OverflowError):
        ev.wait_for_signal("k", 10 ** 100)
    assert ev._slot_map == {}
    assert ev.wait_for_signal("k", 0.05) is None    # a fresh slot, its own timeout
    waiter = start_waiter(ev, "k", 30)
    wait_until(lambda: num_of(ev, "k") == 1)
    ev.create_signal("k", "after")
    assert waiter.join() == "after"
    assert ev._slot_map == {}


class InterruptedCondition(threading.Condition):
    def wait(self, timeout=None):
        raise KeyboardInterrupt


def test_interrupted_wait_counts_out_and_releases_the_lock(ev):
    other = start_thread(ev.wait_for_signal, "k", 30)
    wait_until(lambda: num_of(ev, "k") == 1)
    slot = ev._slot_map["k"]
    with slot._cond:
        slot._cond.__class__ = InterruptedCondition
    with pytest.raises(KeyboardInterrupt):
        ev.wait_for_signal("k", 30)
    assert slot._num == 1 and ev._slot_map == {"k": slot}
    slot._cond.__class__ = threading.Condition
    # the lock is free again: another thread can take it to signal
    start_thread(ev.create_signal, "k", "still works").join()
    assert other.join() == "still works"
    assert ev._slot_map == {}


def test_error_reading_the_payload_counts_out(ev):
    slot = ev._slot_map["k"] = PayloadRaises("k")
    cond = slot._cond = Cond(wait=True)
    with pytest.raises(Boom, match="payload"):
        ev.wait_for_signal("k", 1)
    assert cond.calls[-1] == ("exit", Boom, Boom, True)
    assert slot._num == 0 and ev._slot_map == {}


def test_error_counting_out_after_a_wait_error_wins(ev):
    cond = Cond(wait=Boom("wait"))
    slot = live_slot(ev, cond)
    slot._num = FailingDecrement()
    with pytest.raises(Boom, match="count out"):
        ev.wait_for_signal("k", 1)
    assert ev._slot_map == {"k": slot}


class NoDelete(dict):
    def __delitem__(self, key):
        raise Boom("delete")


def test_error_removing_the_slot_after_a_wait_error_wins(ev):
    ev._slot_map = NoDelete()
    cond = Cond(wait=Boom("wait"))
    slot = live_slot(ev, cond)
    with pytest.raises(Boom, match="delete"):
        ev.wait_for_signal("k", 1)
    assert slot._num == 0


# --- the slot map replaced -------------------------------------------------

ALL_OPERATIONS = [
    pytest.param(lambda ev: ev.wait_for_signal("k", 0), id="wait"),
    pytest.param(lambda ev: ev.create_signal("k", 1), id="create_signal"),
    pytest.param(lambda ev: ev.reset_timeout("k", 1), id="reset_timeout"),
]


@pytest.mark.parametrize("operation", ALL_OPERATIONS)
@pytest.mark.parametrize("replacement", [5, None, object()], ids=["int", "None", "object"])
def test_non_mapping_slot_map_raises_type_error(ev, operation, replacement):
    ev._slot_map = replacement
    with pytest.raises(TypeError):
        operation(ev)
    assert ev._slot_map is replacement


@pytest.mark.parametrize("operation", ALL_OPERATIONS)
def test_deleted_slot_map_raises_attribute_error(ev, operation):
    del ev._slot_map
    with pytest.raises(AttributeError, match="_slot_map"):
        operation(ev)


def test_deleted_slot_map_is_not_read_for_an_invalid_timeout(ev, capsys):
    del ev._slot_map
    assert ev.wait_for_signal("k", -1) is None
    assert ev.reset_timeout("k", -1) is None
    assert capsys.readouterr().out == "set timeout error\n"


class RecordingDict(dict):
    def __init__(self):
        dict.__init__(self)
        self.stored, self.deleted = [], []

    def __setitem__(self, key, value):
        self.stored.append((key, value._timeout))
        dict.__setitem__(self, key, value)

    def __delitem__(self, key):
        self.deleted.append(key)
        dict.__delitem__(self, key)


class RecordingMapping(collections.UserDict):
    def __init__(self):
        collections.UserDict.__init__(self)
        self.stored, self.deleted = [], []

    def __setitem__(self, key, value):
        self.stored.append((key, value._timeout))
        collections.UserDict.__setitem__(self, key, value)

    def __delitem__(self, key):
        self.deleted.append(key)
        collections.UserDict.__delitem__(self, key)


@pytest.mark.parametrize("mapping_class", [RecordingDict, RecordingMapping],
                         ids=["dict-subclass", "mapping"])
def test_other_mappings_are_used_through_their_protocol(ev, start_waiter, mapping_class):
    ev._slot_map = mapping = mapping_class()
    waiter = start_waiter(ev, "k", 30)
    wait_until(lambda: num_of(ev, "k") == 1)
    ev.reset_timeout("k", 20)
    assert mapping["k"]._timeout == 20
    ev.create_signal("k", "through")
    assert waiter.join() == "through"
    # the new slot carried its timeout before it became visible
    assert mapping.stored == [("k", 30)]
    assert mapping.deleted == ["k"]
    assert len(mapping) == 0


def test_waiter_retires_from_the_map_the_hub_holds_when_it_leaves(ev, start_waiter):
    first_map = ev._slot_map
    waiter = start_waiter(ev, "k", 30)
    wait_until(lambda: num_of(ev, "k") == 1)
    slot = first_map["k"]
    ev._slot_map = {"k": Slots("k")}
    stand_in = ev._slot_map["k"]
    ev.create_signal("k", "to the stand-in")
    assert stand_in._data == "to the stand-in" and slot._data is None
    with slot._cond:
        slot._data = "direct"
        slot._cond.notify_all()
    assert waiter.join() == "direct"
    # The hub's map when it leaves holds another slot for the id, which stays; the
    # map it registered in is not touched.
    assert first_map == {"k": slot}
    assert ev._slot_map == {"k": stand_in}
