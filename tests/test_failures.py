"""Rebound names, odd conditions and maps, and exceptions inside the held block."""
import builtins
import collections
import threading
import types

import pytest

from conftest import Boom, Cond, PayloadRaises, event_module, num_of, start_thread, wait_until

Slots = event_module.Slots


def live_slot(ev, cond, key="k", slot_class=Slots):
    """Put a slot with ``cond`` into the hub, as if another waiter had made it."""
    slot = ev._slot_map[key] = slot_class(key)
    slot._cond = cond
    slot._data = "payload"
    return slot


NORMAL_EXIT = ("exit", None, None, False)


# --- module-level names resolved at the moment of use ----------------------

# Every test here may rebind the module's names: conftest's fixture puts them back.
pytestmark = pytest.mark.usefixtures("keep_namespace")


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


class FailingDecrement(object):
    """A waiter count that can be raised but not lowered."""

    def __iadd__(self, other):
        return self

    def __isub__(self, other):
        raise Boom("count out")


def failing_count_out(ev, slot):
    slot._num = FailingDecrement()


class NoDelete(dict):
    def __delitem__(self, key):
        raise Boom("delete")


def undeletable_slot(ev, slot):
    ev._slot_map = NoDelete(ev._slot_map)


def slot_timeout(seconds):
    def set_timeout(ev, slot):
        slot._timeout = seconds
    return set_timeout


class Raises(object):
    def __init__(self, kind, message):
        self.kind, self.message = kind, message


WAIT = ("wait_for_signal", "k", 1)
SIGNAL = ("create_signal", "k", "new")
WAITED = ("wait", (), {"timeout": None})
NOTIFIED = ("notify_all", (), {})
ERROR_EXIT = ("exit", Boom, Boom, True)


def case(id, operation, make_cond, outcome, calls, slot_stays,
         prepare=None, slot_class=Slots):
    return pytest.param(operation, make_cond, prepare, slot_class, outcome, calls, slot_stays,
                        id=id)


# One operation on a slot whose condition is a stand-in.  ``outcome`` is the result, or
# Raises(kind, message); ``calls`` is what the condition saw; ``slot_stays`` whether the
# hub still maps "k" to the slot afterwards.  Conditions are made per run (a shared
# exception would keep the traceback of its last raise).  Every case counts its waiter
# out again, and a signal stores its payload whatever its block raises.
HELD_BLOCK_CASES = [
    case("wait-uses-the-protocol-and-the-slot-timeout",
         WAIT, lambda: Cond(wait=True), "payload",
         ["enter", ("wait", (), {"timeout": 4.5}), NORMAL_EXIT], False,
         prepare=slot_timeout(4.5)),
    case("wait-false-result-is-a-timeout",
         WAIT, lambda: Cond(wait=0), None, ["enter", WAITED, NORMAL_EXIT], False),
    case("signal-uses-the-protocol",
         SIGNAL, lambda: Cond(), None, ["enter", NOTIFIED, NORMAL_EXIT], True),
    case("wait-error-leaves-through-exit-and-retires-the-slot",
         WAIT, lambda: Cond(wait=Boom("wait")), Raises(Boom, "wait"),
         ["enter", WAITED, ERROR_EXIT], False),
    case("exit-swallowing-a-wait-error-leaves-data-unbound",
         WAIT, lambda: Cond(wait=Boom("wait"), exit=True),
         Raises(UnboundLocalError, "local variable 'data' referenced before assignment"),
         ["enter", WAITED, ERROR_EXIT], False),
    case("exit-swallowing-a-count-out-error-returns-the-payload",
         WAIT, lambda: Cond(wait=True, exit=True), "payload",
         ["enter", WAITED, ERROR_EXIT], True, prepare=failing_count_out),
    case("exit-error-replaces-the-wait-error",
         WAIT, lambda: Cond(wait=Boom("wait"), exit=KeyError("exit")),
         Raises(KeyError, "'exit'"), ["enter", WAITED, ERROR_EXIT], False),
    case("signal-error-propagates-through-exit",
         SIGNAL, lambda: Cond(notify=Boom("notify")), Raises(Boom, "notify"),
         ["enter", NOTIFIED, ERROR_EXIT], True),
    case("signal-error-swallowed-by-exit",
         SIGNAL, lambda: Cond(notify=Boom("notify"), exit=True), None,
         ["enter", NOTIFIED, ERROR_EXIT], True),
    case("payload-read-error-counts-out",
         WAIT, lambda: Cond(wait=True), Raises(Boom, "payload"),
         ["enter", WAITED, ERROR_EXIT], False, slot_class=PayloadRaises),
    case("count-out-error-after-a-wait-error-wins",
         WAIT, lambda: Cond(wait=Boom("wait")), Raises(Boom, "count out"),
         ["enter", WAITED, ERROR_EXIT], True, prepare=failing_count_out),
    case("slot-removal-error-after-a-wait-error-wins",
         WAIT, lambda: Cond(wait=Boom("wait")), Raises(Boom, "delete"),
         ["enter", WAITED, ERROR_EXIT], True, prepare=undeletable_slot),
]


@pytest.mark.parametrize("operation, make_cond, prepare, slot_class, outcome, calls, slot_stays",
                         HELD_BLOCK_CASES)
def test_held_block_on_a_stand_in_condition(ev, operation, make_cond, prepare, slot_class,
                                            outcome, calls, slot_stays):
    cond = make_cond()
    slot = live_slot(ev, cond, slot_class=slot_class)
    if prepare is not None:
        prepare(ev, slot)
    count_before = slot._num
    name, key, argument = operation
    call = getattr(ev, name)
    if isinstance(outcome, Raises):
        with pytest.raises(outcome.kind) as info:
            call(key, argument)
        assert str(info.value) == outcome.message
    else:
        assert call(key, argument) == outcome
    assert cond.calls == calls
    assert slot._num == count_before
    assert ev._slot_map == ({key: slot} if slot_stays else {})
    if operation is SIGNAL:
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
