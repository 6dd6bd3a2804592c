"""Argument binding over random mixes of positional and keyword arguments.

Each drawn call goes to one function, through an instance or through its
class, and must either bind (and its values arrive where they belong) or
fail with exactly the TypeError that a small model of the binding rules
predicts.  The model is written from the rules alone, not from the code:

1. more positional arguments than parameters: the count message with the
   positional count ("at most", or "exactly" when nothing has a default);
2. each parameter not filled by position is taken from the keywords, in
   declaration order; a missing required one gives the count message with
   that parameter's position as the given count ("at least" or "exactly");
3. then the keywords left over, in the order passed: the first names a
   parameter already filled by position (multiple values) or no parameter
   at all (unexpected keyword).

Non-string keywords are left to test_binding: newer interpreters reject
them before the call reaches the function.
"""
import threading
import types

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from conftest import event_module

# Hypothesis keeps state of its own from every run; the binder's leaks are
# measured by test_refcounts and test_binding.
pytestmark = pytest.mark.leak_run_skip("property-based: hypothesis keeps per-run state")

Slots = event_module.Slots
Event = event_module.Event

# name, parameters (self first), how many are required
SIGNATURES = {
    "Slots.__init__": ("__init__", ("self", "id", "timeout"), 2),
    "Event.__init__": ("__init__", ("self",), 1),
    "wait_for_signal": ("wait_for_signal", ("self", "id", "timeout"), 2),
    "create_signal": ("create_signal", ("self", "id", "data"), 3),
    "reset_timeout": ("reset_timeout", ("self", "id", "timeout"), 3),
}

# Keyword names a call may use: every parameter name, and near misses.
STRANGERS = ("Id", "timeout_", "dat", "tïmeout", "args", "kwargs")


def expected_error(signature, n_positional, keywords):
    """The message the rules give for this call, or None if it binds."""
    name, params, required = signature
    most = len(params)

    def counted(kind, expected, given):
        return "%s() takes %s %d positional argument%s (%d given)" % (
            name, kind, expected, "" if expected == 1 else "s", given)

    if n_positional > most:
        return counted("exactly" if required == most else "at most", most, n_positional)
    left = list(keywords)
    for position in range(n_positional, most):
        param = params[position]
        if param in left:
            left.remove(param)
        elif position < required:
            return counted("exactly" if required == most else "at least", required, position)
    for keyword in left:
        if keyword in params:
            return "%s() got multiple values for keyword argument '%s'" % (name, keyword)
        return "%s() got an unexpected keyword argument '%s'" % (name, keyword)
    return None


class Values(object):
    """A distinct object for each parameter, so that a check can see which
    value arrived where; ``passed`` names the parameters the call gave."""

    def __init__(self, instance):
        self.by_name = {
            "self": instance,
            "id": object(),            # hashable, compared by identity
            "timeout": float("0.0"),   # valid, and a fresh object
            "data": object(),
        }
        self.stranger = object()
        self.passed = set()

    def __getitem__(self, name):
        return self.by_name.get(name, self.stranger)

    def arrived(self, name):
        """What the call should have delivered for ``name`` (None: its default)."""
        return self.by_name[name] if name in self.passed else None


class InstantCondition(threading.Condition):
    """Reports a timeout at once, so that a bound wait never blocks."""

    waits = []

    def wait(self, *args, **kwargs):
        InstantCondition.waits.append((args, kwargs))
        return False


class StoringMap(dict):
    """Records the slots the hub stores, with their timeout at that moment."""

    def __init__(self):
        dict.__init__(self)
        self.stored = []

    def __setitem__(self, key, value):
        self.stored.append((key, value._timeout))
        dict.__setitem__(self, key, value)


class Target(object):
    """One way to call one function, and the check of a call that bound.

    ``func`` is the callable, ``instance`` the object that ``self`` should
    be (None for a constructor), ``supplies_self`` whether the callable
    passes ``self`` itself.
    """

    def __init__(self, spelling):
        owner, _, rest = spelling.partition(".")
        kind, _, name = rest.partition(":")
        self.name = name = name or "__init__"
        self.supplies_self = kind != "class"
        if owner == "Slots":
            self.instance = None if kind == "" else Slots("before")
            self.func = {"": Slots, "instance": getattr(self.instance, "__init__", None),
                         "class": Slots.__init__}[kind]
            self.check = self.check_slots
            return
        self.instance = None if kind == "" else Event()
        self.old_map = getattr(self.instance, "_slot_map", None)
        if kind == "":
            self.func = Event
        elif kind == "instance":
            self.func = getattr(self.instance, name)
        else:
            self.func = getattr(Event, name)
        self.check = getattr(self, "check_" + name.strip("_"))

    def prepare(self, values):
        if self.name == "wait_for_signal":
            self.instance._slot_map = StoringMap()
        elif self.name in ("create_signal", "reset_timeout"):
            self.slot = Slots("live", "stored timeout")
            self.instance._slot_map = {values["id"]: self.slot}

    def check_slots(self, values, result):
        slot = result if self.instance is None else self.instance
        assert type(slot) is Slots and result in (None, slot)
        assert slot._id is values["id"]
        assert slot._timeout is values.arrived("timeout")
        assert (slot._num, slot._data) == (0, None)

    def check_init(self, values, result):
        ev = result if self.instance is None else self.instance
        assert type(ev) is Event and result in (None, ev)
        assert (ev._slot_map, ev._signal_map) == ({}, {})
        assert ev._slot_map is not self.old_map

    def check_wait_for_signal(self, values, result):
        timeout = values.arrived("timeout")
        assert result is None
        [(key, stored_timeout)] = self.instance._slot_map.stored
        assert key is values["id"] and stored_timeout is timeout
        assert InstantCondition.waits[-1][1]["timeout"] is timeout
        assert self.instance._slot_map == {}

    def check_create_signal(self, values, result):
        assert result is None
        assert self.slot._data is values["data"]
        assert self.instance._slot_map == {values["id"]: self.slot}

    def check_reset_timeout(self, values, result):
        assert result is None
        assert self.slot._timeout is values["timeout"]
        assert self.instance._slot_map == {values["id"]: self.slot}


TARGETS = [
    pytest.param("Slots.", "Slots.__init__", id="Slots()"),
    pytest.param("Slots.instance", "Slots.__init__", id="slot.__init__"),
    pytest.param("Slots.class", "Slots.__init__", id="Slots.__init__"),
    pytest.param("Event.", "Event.__init__", id="Event()"),
    pytest.param("Event.instance:__init__", "Event.__init__", id="ev.__init__"),
    pytest.param("Event.class:__init__", "Event.__init__", id="Event.__init__"),
] + [
    pytest.param("Event.%s:%s" % (kind, name), name, id="%s.%s" % (owner, name))
    for name in ("wait_for_signal", "create_signal", "reset_timeout")
    for kind, owner in (("instance", "ev"), ("class", "Event"))
]


@st.composite
def calls(draw, params, supplies_self):
    """(positional count including self, the names whose values go by
    position, the keyword names in order) for one call.

    Position i carries the value of parameter i, or a stranger past the
    end, so that a call that binds puts every value in its place.
    """
    first = 1 if supplies_self else 0
    n_positional = draw(st.integers(min_value=first, max_value=len(params) + 1))
    positional = [params[i] if i < len(params) else "extra%d" % i
                  for i in range(first, n_positional)]
    pool = list(params) + list(STRANGERS)
    keywords = draw(st.lists(st.sampled_from(pool), unique=True, max_size=4))
    return n_positional, positional, keywords


@pytest.mark.parametrize("spelling, signature", TARGETS)
@settings(max_examples=60, deadline=None)
@given(data=st.data())
def test_binding_follows_the_rules(spelling, signature, data):
    signature = SIGNATURES[signature]
    target = Target(spelling)
    n_positional, positional, keywords = data.draw(calls(signature[1], target.supplies_self))
    values = Values(target.instance)
    values.passed.update(positional + keywords)
    target.prepare(values)
    args = [values[name] for name in positional]
    kwargs = dict((name, values[name]) for name in keywords)
    expected = expected_error(signature, n_positional, keywords)

    saved = event_module.threading
    event_module.threading = types.SimpleNamespace(Condition=InstantCondition)
    try:
        if expected is not None:
            with pytest.raises(TypeError) as info:
                target.func(*args, **kwargs)
            assert str(info.value) == expected
            return
        result = target.func(*args, **kwargs)
    finally:
        event_module.threading = saved
    target.check(values, result)


def test_model_agrees_with_the_documented_examples():
    """The model reproduces hand-checked cases before it judges random ones."""
    create = SIGNATURES["create_signal"]
    slots = SIGNATURES["Slots.__init__"]
    assert expected_error(create, 1, ["data"]) == (
        "create_signal() takes exactly 3 positional arguments (1 given)")
    assert expected_error(create, 2, []) == (
        "create_signal() takes exactly 3 positional arguments (2 given)")
    assert expected_error(create, 0, ["self", "id", "data"]) is None
    assert expected_error(create, 2, ["data", "self", "bogus"]) == (
        "create_signal() got multiple values for keyword argument 'self'")
    assert expected_error(slots, 1, []) == (
        "__init__() takes at least 2 positional arguments (1 given)")
    assert expected_error(slots, 4, ["bogus"]) == (
        "__init__() takes at most 3 positional arguments (4 given)")
    assert expected_error(SIGNATURES["Event.__init__"], 2, []) == (
        "__init__() takes exactly 1 positional argument (2 given)")
