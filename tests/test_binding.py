"""Argument binding of every function: accepted forms and the exact TypeErrors."""
import pytest

from conftest import event_module, num_of, start_thread, wait_until

Slots = event_module.Slots
Event = event_module.Event

SELF = object()  # stands for the instance when a method is called through its class


def resolve(target, ev, slot):
    """The callable named by ``target``, and the object that SELF stands for."""
    owner, _, attr = target.partition(".")
    if owner == "ev":
        return getattr(ev, attr), ev
    if owner == "slot":
        return getattr(slot, attr), slot
    cls = {"Event": Event, "Slots": Slots}[owner]
    instance = ev if cls is Event else slot
    return (getattr(cls, attr) if attr else cls), instance


def call(target, ev, slot, args, kwargs):
    func, instance = resolve(target, ev, slot)
    args = tuple(instance if a is SELF else a for a in args)
    kwargs = dict((k, instance if v is SELF else v) for k, v in kwargs.items())
    return func(*args, **kwargs)


@pytest.fixture
def slot():
    return Slots("slot id")


def count(name, kind, expected, given):
    return "%s() takes %s %d positional argument%s (%d given)" % (
        name, kind, expected, "" if expected == 1 else "s", given)


CS = lambda given: count("create_signal", "exactly", 3, given)      # noqa: E731
RT = lambda given: count("reset_timeout", "exactly", 3, given)      # noqa: E731
WAIT_MIN = lambda given: count("wait_for_signal", "at least", 2, given)  # noqa: E731
WAIT_MAX = lambda given: count("wait_for_signal", "at most", 3, given)   # noqa: E731
SLOTS_MIN = lambda given: count("__init__", "at least", 2, given)   # noqa: E731
SLOTS_MAX = lambda given: count("__init__", "at most", 3, given)    # noqa: E731
EV_INIT = lambda given: count("__init__", "exactly", 1, given)      # noqa: E731


def unexpected(name, kw):
    return "%s() got an unexpected keyword argument '%s'" % (name, kw)


def multiple(name, kw):
    return "%s() got multiple values for keyword argument '%s'" % (name, kw)


def case(case_id, target, args, kwargs, message):
    return pytest.param(target, args, kwargs, message, id=case_id)


class OtherHash(str):
    """Equal to a parameter's name, but a separate key of a keyword dict."""

    def __hash__(self):
        return hash("not " + str(self))

    def __eq__(self, other):
        return str.__eq__(self, other)


BAD_CALLS = [
    # positional counts, self counted
    case("create_signal()", "ev.create_signal", (), {}, CS(1)),
    case("create_signal(id)", "ev.create_signal", (1,), {}, CS(2)),
    case("create_signal(id, data, extra)", "ev.create_signal", (1, 2, 3), {}, CS(4)),
    case("Event.create_signal()", "Event.create_signal", (), {}, CS(0)),
    case("Event.create_signal(self, id)", "Event.create_signal", (SELF, 1), {}, CS(2)),
    case("wait_for_signal()", "ev.wait_for_signal", (), {}, WAIT_MIN(1)),
    case("wait_for_signal(id, timeout, extra)", "ev.wait_for_signal", (1, 2, 3), {}, WAIT_MAX(4)),
    case("Event.wait_for_signal()", "Event.wait_for_signal", (), {}, WAIT_MIN(0)),
    case("reset_timeout(id)", "ev.reset_timeout", (1,), {}, RT(2)),
    case("reset_timeout(id, timeout, extra)", "ev.reset_timeout", (1, 2, 3), {}, RT(4)),
    case("Event.reset_timeout()", "Event.reset_timeout", (), {}, RT(0)),
    case("Slots()", "Slots", (), {}, SLOTS_MIN(1)),
    case("Slots(id, timeout, extra)", "Slots", (1, 2, 3), {}, SLOTS_MAX(4)),
    case("Slots.__init__()", "Slots.__init__", (), {}, SLOTS_MIN(0)),
    case("slot.__init__(1, 2, 3)", "slot.__init__", (1, 2, 3), {}, SLOTS_MAX(4)),
    case("Event(extra)", "Event", (1,), {}, EV_INIT(2)),
    case("Event.__init__()", "Event.__init__", (), {}, EV_INIT(0)),
    case("ev.__init__(extra)", "ev.__init__", (1,), {}, EV_INIT(2)),
    # a missing required parameter reports its own position as the given count
    case("create_signal(data=)", "ev.create_signal", (), {"data": 1}, CS(1)),
    case("create_signal(id=)", "ev.create_signal", (), {"id": 1}, CS(2)),
    case("create_signal(id, bogus=)", "ev.create_signal", (1,), {"bogus": 2}, CS(2)),
    case("Event.create_signal(id=, data=)", "Event.create_signal", (),
         {"id": 1, "data": 2}, CS(0)),
    case("Event.create_signal(data=, self=)", "Event.create_signal", (),
         {"data": 1, "self": SELF}, CS(1)),
    case("wait_for_signal(timeout=)", "ev.wait_for_signal", (), {"timeout": 1}, WAIT_MIN(1)),
    case("Event.wait_for_signal(id=)", "Event.wait_for_signal", (), {"id": 1}, WAIT_MIN(0)),
    case("reset_timeout(timeout=)", "ev.reset_timeout", (), {"timeout": 1}, RT(1)),
    case("reset_timeout(id=)", "ev.reset_timeout", (), {"id": 1}, RT(2)),
    case("Slots(timeout=)", "Slots", (), {"timeout": 1}, SLOTS_MIN(1)),
    case("Event.__init__(bogus=)", "Event.__init__", (), {"bogus": 1}, EV_INIT(0)),
    # too many positionals is reported before any keyword problem
    case("create_signal(1, 2, 3, data=)", "ev.create_signal", (1, 2, 3), {"data": 4}, CS(4)),
    case("create_signal(1, 2, 3, bogus=)", "ev.create_signal", (1, 2, 3), {"bogus": 4}, CS(4)),
    case("wait_for_signal(1, 2, 3, timeout=)", "ev.wait_for_signal", (1, 2, 3),
         {"timeout": 3}, WAIT_MAX(4)),
    case("Event(1, bogus=)", "Event", (1,), {"bogus": 1}, EV_INIT(2)),
    # then the leftover keywords, in the order they were passed
    case("create_signal(1, 2, bogus=)", "ev.create_signal", (1, 2), {"bogus": 3},
         unexpected("create_signal", "bogus")),
    case("create_signal(1, 2, id=)", "ev.create_signal", (1, 2), {"id": 3},
         multiple("create_signal", "id")),
    case("create_signal(1, 2, self=)", "ev.create_signal", (1, 2), {"self": 3},
         multiple("create_signal", "self")),
    case("Event.create_signal(self, 1, 2, self=)", "Event.create_signal", (SELF, 1, 2),
         {"self": SELF}, multiple("create_signal", "self")),
    case("create_signal(1, data=, bogus=, id=)", "ev.create_signal", (1,),
         {"data": 2, "bogus": 3, "id": 4}, unexpected("create_signal", "bogus")),
    case("create_signal(1, id=, data=, bogus=)", "ev.create_signal", (1,),
         {"id": 4, "data": 2, "bogus": 3}, multiple("create_signal", "id")),
    case("wait_for_signal(1, 2, timeout=)", "ev.wait_for_signal", (1, 2), {"timeout": 3},
         multiple("wait_for_signal", "timeout")),
    case("wait_for_signal(1, Timeout=)", "ev.wait_for_signal", (1,), {"Timeout": 3},
         unexpected("wait_for_signal", "Timeout")),
    case("reset_timeout(1, 2, id=)", "ev.reset_timeout", (1, 2), {"id": 1},
         multiple("reset_timeout", "id")),
    case("reset_timeout(1, 2, extra=)", "ev.reset_timeout", (1, 2), {"extra": 1},
         unexpected("reset_timeout", "extra")),
    case("Slots(1, id=)", "Slots", (1,), {"id": 2}, multiple("__init__", "id")),
    case("Slots(1, self=)", "Slots", (1,), {"self": 2}, multiple("__init__", "self")),
    case("Slots(1, 2, bad=)", "Slots", (1, 2), {"bad": 3}, unexpected("__init__", "bad")),
    case("Event(self=)", "Event", (), {"self": 1}, multiple("__init__", "self")),
    case("Event(bad=)", "Event", (), {"bad": 1}, unexpected("__init__", "bad")),
    case("Event.__init__(ev, bad=)", "Event.__init__", (SELF,), {"bad": 1},
         unexpected("__init__", "bad")),
    # one parameter named by two distinct keys of the keyword dict
    case("wait_for_signal(id=, id=)", "ev.wait_for_signal", (),
         {OtherHash("id"): 1, "id": 2, "timeout": 0}, multiple("wait_for_signal", "id")),
    case("create_signal(id=, data=, data=)", "ev.create_signal", (),
         {"id": 1, "data": 2, OtherHash("data"): 3}, multiple("create_signal", "data")),
    case("Slots(1, timeout=, timeout=)", "Slots", (1,),
         {OtherHash("timeout"): 1, "timeout": 2}, multiple("__init__", "timeout")),
]


@pytest.mark.parametrize("target, args, kwargs, message", BAD_CALLS)
def test_bad_call_message(ev, slot, target, args, kwargs, message):
    slot_map = ev._slot_map
    with pytest.raises(TypeError) as info:
        call(target, ev, slot, args, kwargs)
    assert str(info.value) == message
    assert ev._slot_map is slot_map and slot_map == {}


NON_STRING_KEYWORD = [
    pytest.param("ev.create_signal", (1, 2), "create_signal", id="create_signal"),
    pytest.param("Event.create_signal", (SELF, 1, 2), "create_signal", id="Event.create_signal"),
    pytest.param("ev.wait_for_signal", (1, 0), "wait_for_signal", id="wait_for_signal"),
    pytest.param("ev.reset_timeout", (1, 2), "reset_timeout", id="reset_timeout"),
    pytest.param("Slots", (1,), "__init__", id="Slots"),
    pytest.param("Event.__init__", (SELF,), "__init__", id="Event.__init__"),
]


@pytest.mark.parametrize("target, args, name", NON_STRING_KEYWORD)
def test_non_string_keyword(ev, slot, target, args, name):
    # Newer interpreters reject such a call themselves before it reaches us.
    with pytest.raises(TypeError) as info:
        call(target, ev, slot, args, {1: 2})
    assert str(info.value) in (name + "() keywords must be strings", "keywords must be strings")


GOOD_CALLS = [
    case("Event.create_signal(self=, id=, data=)", "Event.create_signal", (),
         {"self": SELF, "id": 1, "data": 2}, None),
    case("create_signal(data=, id=)", "ev.create_signal", (), {"data": 2, "id": 1}, None),
    case("Event.wait_for_signal(self=, id=, timeout=)", "Event.wait_for_signal", (),
         {"self": SELF, "timeout": 0, "id": 1}, None),
    case("wait_for_signal(1, timeout=)", "ev.wait_for_signal", (1,), {"timeout": 0}, None),
    case("Event.reset_timeout(self, timeout=, id=)", "Event.reset_timeout", (SELF,),
         {"timeout": 1, "id": 1}, None),
    case("Event.__init__(self=)", "Event.__init__", (), {"self": SELF}, None),
    case("Slots.__init__(self=, timeout=, id=)", "Slots.__init__", (),
         {"self": SELF, "timeout": 2.5, "id": 9}, None),
    case("Event(**{})", "Event", (), {}, None),
]


@pytest.mark.parametrize("target, args, kwargs, result", GOOD_CALLS)
def test_keyword_calls_are_accepted(ev, slot, target, args, kwargs, result):
    outcome = call(target, ev, slot, args, kwargs)
    if target == "Event":
        assert type(outcome) is Event
    else:
        assert outcome is result
    assert ev._slot_map == {}


def test_keyword_init_through_class_stores_the_values(slot):
    Slots.__init__(self=slot, timeout=2.5, id=9)
    assert (slot._id, slot._timeout, slot._num, slot._data) == (9, 2.5, 0, None)


class ClearsTheCallersDict(object):
    """An id equal to "k" whose hash empties the keyword dict it came in."""

    def __init__(self, kwargs):
        self.kwargs = kwargs

    def __hash__(self):
        self.kwargs.clear()
        return hash("k")

    def __eq__(self, other):
        return other == "k"


def test_keyword_values_outlive_the_callers_dict(ev):
    # Before 3.8 `f(**d)` hands the caller's own dict to the call: once the id's
    # hash has emptied it, the id and the payload are the call's alone.
    waiter = start_thread(ev.wait_for_signal, "k", 30)
    wait_until(lambda: num_of(ev, "k") == 1)
    kwargs = {"data": ["payload"]}
    kwargs["id"] = ClearsTheCallersDict(kwargs)
    assert ev.create_signal(**kwargs) is None
    assert kwargs == {}
    assert waiter.join() == ["payload"]
    assert ev._slot_map == {}
