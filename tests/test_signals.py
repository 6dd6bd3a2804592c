"""Main paths of the hub: waiting, signalling, payloads and stored timeouts."""
import pytest

from conftest import event_module, num_of, wait_until

Event = event_module.Event

LONG = 30      # a bound that a passing test never reaches


def test_signal_reaches_every_current_waiter(ev, start_waiter):
    payload = object()
    waiters = [start_waiter(ev, "x", LONG) for _ in range(3)]
    other = start_waiter(ev, "y", LONG)
    wait_until(lambda: num_of(ev, "x") == 3 and num_of(ev, "y") == 1)
    slot = ev._slot_map["x"]
    assert ev.create_signal("x", payload) is None
    assert [w.join() for w in waiters] == [payload] * 3
    assert [w.join() for w in waiters][0] is payload
    assert slot._num == 0 and slot._data is payload
    assert list(ev._slot_map) == ["y"] and not other.done
    ev.create_signal("y", "late")
    assert other.join() == "late"
    assert ev._slot_map == {}


def test_signal_without_waiters_is_lost(ev):
    assert ev.create_signal("x", 5) is None
    assert ev._slot_map == {}
    assert ev.wait_for_signal("x", 0.05) is None
    assert ev._slot_map == {}


def test_none_payload_wakes_the_waiter(ev, start_waiter):
    waiter = start_waiter(ev, "x")            # no limit: only a signal ends it
    wait_until(lambda: num_of(ev, "x") == 1)
    ev.create_signal("x", None)
    assert waiter.join() is None
    assert ev._slot_map == {}


@pytest.mark.parametrize("wait_key, signal_key", [
    pytest.param(1, 1.0, id="int-float"),
    pytest.param(1, True, id="int-bool"),
    pytest.param(("a", 1), ("a", 1), id="equal-tuples"),
    pytest.param(frozenset([1]), frozenset([1]), id="equal-frozensets"),
])
def test_ids_match_as_dictionary_keys(ev, start_waiter, wait_key, signal_key):
    waiter = start_waiter(ev, wait_key, LONG)
    wait_until(lambda: num_of(ev, wait_key) == 1)
    ev.create_signal(signal_key, "hit")
    assert waiter.join() == "hit"
    assert ev._slot_map == {}


def test_hubs_are_independent(ev, start_waiter):
    other = Event()
    waiter = start_waiter(ev, "x", LONG)
    wait_until(lambda: num_of(ev, "x") == 1)
    other.create_signal("x", "wrong hub")
    assert other._slot_map == {} and num_of(ev, "x") == 1
    ev.create_signal("x", "right hub")
    assert waiter.join() == "right hub"


def test_later_signal_overwrites_before_the_waiter_wakes(ev, start_waiter):
    waiter = start_waiter(ev, "x", LONG)
    wait_until(lambda: num_of(ev, "x") == 1)
    slot = ev._slot_map["x"]
    with slot._cond:          # the woken waiter cannot re-acquire until we leave
        ev.create_signal("x", "first")
        ev.create_signal("x", "second")
    assert waiter.join() == "second"


def test_stored_slot_timeout_governs_later_joiners(ev, recorded, start_waiter):
    first = start_waiter(ev, "x", LONG)
    wait_until(lambda: num_of(ev, "x") == 1)
    second = start_waiter(ev, "x", 0.01)
    third = start_waiter(ev, "x")
    wait_until(lambda: num_of(ev, "x") == 3)
    assert recorded.waits() == [{"timeout": LONG}] * 3
    ev.create_signal("x", "go")
    assert [w.join() for w in (first, second, third)] == ["go"] * 3


def test_stored_timeout_really_ends_a_joiner_without_limit(ev):
    ev._slot_map["x"] = slot = event_module.Slots("x")
    slot._timeout = 0.05
    # the joiner asks for no limit, the slot's 0.05 s applies
    assert ev.wait_for_signal("x") is None
    assert ev._slot_map == {}


def test_reset_timeout_affects_only_later_joiners(ev, recorded, start_waiter):
    first = start_waiter(ev, "x", LONG)
    wait_until(lambda: num_of(ev, "x") == 1)
    assert ev.reset_timeout("x", 7) is None
    assert ev._slot_map["x"]._timeout == 7
    second = start_waiter(ev, "x", LONG)
    wait_until(lambda: num_of(ev, "x") == 2)
    assert recorded.waits() == [{"timeout": LONG}, {"timeout": 7}]
    ev.create_signal("x", "go")
    assert (first.join(), second.join()) == ("go", "go")


def test_reset_timeout_is_not_remembered_without_a_slot(ev, recorded):
    recorded.passthrough = False
    ev.reset_timeout("y", 3)
    assert ev._slot_map == {}
    ev.wait_for_signal("y", 0.5)
    assert recorded.waits() == [{"timeout": 0.5}]


def test_create_signal_notifies_once_without_arguments(ev, recorded, start_waiter):
    waiter = start_waiter(ev, "x", LONG)
    wait_until(lambda: num_of(ev, "x") == 1)
    ev.create_signal("x", 1)
    assert waiter.join() == 1
    assert [entry for entry in recorded.log if entry[0] == "notify_all"] == [
        ("notify_all", (), {})]


UNHASHABLE = [1]


@pytest.mark.parametrize("call", [
    pytest.param(lambda ev: ev.wait_for_signal(UNHASHABLE, 0), id="wait"),
    pytest.param(lambda ev: ev.wait_for_signal(UNHASHABLE), id="wait-no-limit"),
    pytest.param(lambda ev: ev.create_signal(UNHASHABLE, 1), id="create_signal"),
    pytest.param(lambda ev: ev.reset_timeout(UNHASHABLE, 1), id="reset_timeout"),
])
def test_unhashable_id_raises_type_error(ev, capsys, call):
    with pytest.raises(TypeError, match="unhashable"):
        call(ev)
    assert ev._slot_map == {}
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("call, output", [
    pytest.param(lambda ev: ev.wait_for_signal(UNHASHABLE, -1), "set timeout error\n",
                 id="wait"),
    pytest.param(lambda ev: ev.reset_timeout(UNHASHABLE, -1), "", id="reset_timeout"),
])
def test_timeout_is_validated_before_the_id_is_hashed(ev, capsys, call, output):
    assert call(ev) is None
    assert capsys.readouterr().out == output
