"""Attribute access on hubs and slots behaves as the object protocol does.

The module reads and writes an instance's storage directly where the instance
alone decides an attribute, and makes slots and enters conditions without the
generic calls while the classes are the plain ones.  Each test here changes
what decides (a descriptor added after the hub has warmed up, an instance dict
asked for or replaced, a class assigned, a setter, a constructor, a module)
and checks that the hub follows, the way Python code would.
"""
import gc
import sys
import threading
import types
import warnings
from collections import Counter

import pytest

import tavrik.pypack.system.event as event_module
from conftest import HashesLike, Recording, num_of, reference_hub, wait_until
from tavrik.pypack.system.event import Event, Slots


# Every test here may rebind the module's names: conftest's fixture puts them back.
pytestmark = pytest.mark.usefixtures("keep_namespace")


def warm(hub, key="warm"):
    """Run every operation once, so that whatever the module remembers is set."""
    assert hub.wait_for_signal(key, 0) is None
    hub.create_signal(key, 1)
    hub.reset_timeout(key, 1)


# --- what decides the hub's _slot_map -----------------------------------------

def add_property_to_class(hub, replacement):
    type(hub)._slot_map = property(lambda self: replacement)


def add_property_to_base(hub, replacement):
    type(hub).__mro__[1]._slot_map = property(lambda self: replacement)


def replace_in_dict(hub, replacement):
    vars(hub)["_slot_map"] = replacement


def replace_dict(hub, replacement):
    hub.__dict__ = {"_slot_map": replacement, "_signal_map": {}}


def assign_class(hub, replacement):
    class Other(type(hub)):
        _slot_map = property(lambda self: replacement)

    hub.__class__ = Other


def setattr_after_dict(hub, replacement):
    vars(hub)  # the instance dict now exists
    hub._slot_map = replacement


CHANGES = [add_property_to_class, add_property_to_base, replace_in_dict, replace_dict,
           assign_class, setattr_after_dict]


@pytest.mark.parametrize("change", CHANGES, ids=[c.__name__ for c in CHANGES])
def test_hub_reads_slot_map_as_the_protocol_does_after_a_change(change):
    class Base(Event):
        pass

    class Hub(Base):
        pass

    hub = Hub()
    warm(hub)
    replacement = Recording()
    change(hub, replacement)
    assert hub._slot_map is replacement  # what Python code sees
    hub.create_signal("a", 1)
    hub.reset_timeout("b", 1)
    assert replacement.asked == ["a", "b"]


@pytest.mark.parametrize("operation", [
    lambda hub: hub.create_signal("k", 1),
    lambda hub: hub.reset_timeout("k", 1),
    lambda hub: hub.wait_for_signal("k", 0),
], ids=["create_signal", "reset_timeout", "wait_for_signal"])
@pytest.mark.parametrize("dict_made", [False, True], ids=["values", "dict"])
def test_deleted_attribute_raises_the_interpreters_error(operation, dict_made):
    hub = Event()
    warm(hub)
    if dict_made:
        vars(hub)
    del hub._slot_map
    with pytest.raises(AttributeError) as expected:
        hub._slot_map  # noqa: B018  (the read is the test)
    with pytest.raises(AttributeError) as info:
        operation(hub)
    assert str(info.value) == str(expected.value)


def test_slot_attributes_follow_their_dict():
    # "never" makes the condition's wait raise: reading it means a stale read.
    hub = Event()
    warm(hub)
    slot = Slots("k", "never")
    hub._slot_map["k"] = slot
    vars(slot)["_timeout"] = 0.0
    assert hub.wait_for_signal("k", None) is None  # the slot's timeout 0 governs
    assert slot._num == 0 and hub._slot_map == {}

    slot._timeout = "never"
    hub._slot_map["k"] = slot
    slot.__dict__ = dict(vars(slot), _timeout=0.0)
    assert hub.wait_for_signal("k", None) is None
    assert slot._num == 0 and hub._slot_map == {}

    slot._timeout = 0.0
    hub._slot_map["k"] = slot
    del slot._num
    with pytest.raises(AttributeError):
        hub.wait_for_signal("k", 0)


def test_instance_dict_replaced_while_a_name_is_compared():
    # The odd key comes first in the dict, so looking _slot_map up compares it
    # first; its __eq__ drops the last reference to the dict being searched.
    def run(read):
        hub = Event()
        warm(hub)
        slot = Slots("k", 5)
        odd = HashesLike("_slot_map")
        hub.__dict__ = {odd: None, "_slot_map": {"k": slot}, "_signal_map": {}}

        def replace():
            hub.__dict__ = {"_slot_map": {}, "_signal_map": {}}

        odd.action = replace
        read(hub)
        return slot._timeout, hub._slot_map, odd.action

    # What Python code gets: the lookup ends in the dict it started in.
    expected = run(lambda hub: setattr(hub._slot_map["k"], "_timeout", 1))
    assert expected == (1, {}, None)
    assert run(lambda hub: hub.reset_timeout("k", 1)) == expected


# --- what a slot's attributes see ----------------------------------------------

class SetterLog(Slots):
    log = []

    def __setattr__(self, name, value):
        SetterLog.log.append((name, value if name != "_cond" else "cond"))
        Slots.__setattr__(self, name, value)


class ReaderLog(Slots):
    log = []

    def __getattribute__(self, name):
        ReaderLog.log.append(name)
        return Slots.__getattribute__(self, name)


def test_slot_setattr_override_sees_every_store(ev):
    event_module.Slots = SetterLog
    SetterLog.log = []
    assert ev.wait_for_signal("k", 0) is None
    assert SetterLog.log == [
        ("_id", "k"), ("_cond", "cond"), ("_num", 0), ("_timeout", None), ("_data", None),
        ("_timeout", 0), ("_num", 1), ("_num", 0),
    ]


def test_slot_getattribute_override_sees_every_read(ev):
    event_module.Slots = ReaderLog
    warm(ev)
    ReaderLog.log = []
    assert ev.wait_for_signal("k", 0) is None
    # `_num` three times: for `+= 1`, for `-= 1` and for the test `== 0`.
    assert Counter(ReaderLog.log) == Counter({"_cond": 2, "_num": 3, "_timeout": 1})


def test_slot_property_added_after_warm_up(ev):
    class Late(Slots):
        pass

    event_module.Slots = Late
    warm(ev)
    seen = []

    def get(self):
        seen.append("get")
        return 0.0

    def put(self, value):
        seen.append(value)

    Late._timeout = property(get, put)
    assert ev.wait_for_signal("k", 30) is None  # the property's 0.0 governs
    assert seen == [None, 30, "get"]


def timeout_stores_after_a_property_arrives(hub_module, own_init, monkeypatch):
    """The values a ``_timeout`` property is given by the stores of a hub, once
    the property was added to the slot class during the first lookup of
    ``_timeout`` in it (by a key of a base that compares like the name)."""
    odd = HashesLike("_timeout")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)  # 3.13: a non-string key in a class
        keyed = type("Keyed", (hub_module.Slots,), {odd: None})
    namespace = {}
    if own_init:
        namespace["__init__"] = lambda self, *args: keyed.__init__(self, *args)
    slot_class = type("Slot", (keyed,), namespace)
    stored = []

    def put(self, value):
        stored.append(value)
        vars(self)["_kept"] = value

    odd.action = lambda: setattr(
        slot_class, "_timeout", property(lambda self: vars(self).get("_kept"), put))
    monkeypatch.setattr(hub_module, "Slots", slot_class)
    hub = hub_module.Event()
    assert hub.wait_for_signal("first", 0) is None  # the property arrives meanwhile
    assert odd.action is None
    del stored[:]
    slot = slot_class("k", 5)
    hub._slot_map["k"] = slot
    hub.reset_timeout("k", 7)
    assert hub.wait_for_signal("new", 0) is None
    return stored


@pytest.mark.skipif(
    sys.version_info < (3, 13),
    reason="before 3.13 the interpreter's own type cache may keep the answer of a lookup "
           "that the change overtook: Python code then misses the property too")
@pytest.mark.parametrize("own_init", [False, True],
                         ids=["looked-up-by-the-plain-class-check", "looked-up-by-a-store"])
def test_timeout_property_added_while_the_module_looks_timeout_up(own_init, monkeypatch):
    # Every later store goes through the property, as the interpreter's own do.
    expected = [5, 7, None, 0]
    assert timeout_stores_after_a_property_arrives(reference_hub, own_init, monkeypatch) == expected
    assert timeout_stores_after_a_property_arrives(event_module, own_init, monkeypatch) == expected


# --- how slots are made ----------------------------------------------------------

class Meta(type):
    calls = 0

    def __call__(cls, *args, **kwargs):
        Meta.calls += 1
        return type.__call__(cls, *args, **kwargs)


def slots_with_metaclass():
    return Meta("MetaSlots", (Slots,), {}), lambda: Meta.calls


def slots_with_new():
    made = []

    class NewSlots(Slots):
        def __new__(cls, *args):
            made.append(args)
            return Slots.__new__(cls)

    return NewSlots, lambda: len(made)


def slots_with_init():
    made = []

    class InitSlots(Slots):
        def __init__(self, *args):
            made.append(args)
            Slots.__init__(self, *args)

    return InitSlots, lambda: len(made)


def slots_with_init_replaced_later():
    made = []

    class Later(Slots):
        pass

    def init(self, *args):
        made.append(args)
        Slots.__init__(self, *args)

    def arm():
        Later.__init__ = init
        return len(made)

    return Later, arm


MAKERS = [slots_with_metaclass, slots_with_new, slots_with_init, slots_with_init_replaced_later]


@pytest.mark.parametrize("maker", MAKERS, ids=[m.__name__ for m in MAKERS])
def test_slot_class_call_runs_when_the_class_is_not_plain(ev, maker):
    cls, calls = maker()
    event_module.Slots = cls
    warm(ev)
    before = calls()
    assert ev.wait_for_signal("k", 0) is None
    assert calls() == before + 1
    assert ev._slot_map == {}


def test_slots_init_replaced_on_the_class_itself(ev, monkeypatch):
    warm(ev)
    made = []
    original = Slots.__init__

    def init(self, *args):
        made.append(args)
        original(self, *args)

    monkeypatch.setattr(Slots, "__init__", init)
    assert ev.wait_for_signal("k", 0) is None
    assert made == [("k",)]


# --- what calling a class does -----------------------------------------------------
# `Slots(id)` and `threading.Condition()` go as `type.__call__` takes them, whatever
# the class's `__init__` is: both hubs see the same calls, results and errors.

class LoggedCall(object):
    """A callable `__init__` that is not a descriptor: called without the instance."""

    def __init__(self, log):
        self.log = log

    def __call__(self, *args):
        self.log.append(("called", args))


class BindsItself(object):
    """An `__init__` whose own `__get__` binds it."""

    def __init__(self, log, base):
        self.log, self.base = log, base

    def __get__(self, obj, owner):
        self.log.append(("bound", type(obj) is owner))
        return lambda *args: self.base.__init__(obj, *args)


def init_returning_a_value(base, log):
    def __init__(self, *args):
        base.__init__(self, *args)
        return 1
    return type("Odd", (base,), {"__init__": __init__})


def init_as_staticmethod(base, log):
    def __init__(*args):
        log.append(("static", args))
    return type("Odd", (base,), {"__init__": staticmethod(__init__)})


def init_as_callable_object(base, log):
    return type("Odd", (base,), {"__init__": LoggedCall(log)})


def init_binding_itself(base, log):
    return type("Odd", (base,), {"__init__": BindsItself(log, base)})


def init_of_an_abstract_class(base, log):
    odd = type("Odd", (base,), {})
    odd.__abstractmethods__ = frozenset(["missing"])  # as ABCMeta marks a class
    return odd


# (the class made from the hub's Slots, what the wait ends with, the log)
CLASS_CALLS = [
    (init_returning_a_value, "TypeError: __init__() should return None, not 'int'", []),
    (init_as_staticmethod, "AttributeError", [("static", ("k",))]),
    (init_as_callable_object, "AttributeError", [("called", ("k",))]),
    (init_binding_itself, None, [("bound", True)]),
    (init_of_an_abstract_class, "TypeError", []),
]


def outcome_of_wait(hub, key="k"):
    try:
        result = hub.wait_for_signal(key, 0)
    except (TypeError, AttributeError) as error:
        text = "%s: %s" % (type(error).__name__, error)
        return text if "should return None" in text else type(error).__name__
    assert result is None
    return None


@pytest.mark.parametrize("make, outcome, log", CLASS_CALLS,
                         ids=[row[0].__name__ for row in CLASS_CALLS])
@pytest.mark.parametrize("hub_module", [reference_hub, event_module], ids=["python-hub", "module"])
def test_a_slot_class_is_called_as_type_calls_it(hub_module, make, outcome, log, monkeypatch):
    calls = []
    base = hub_module.Slots
    hub = hub_module.Event()
    warm(hub)
    monkeypatch.setattr(hub_module, "Slots", make(base, calls))
    assert outcome_of_wait(hub) == outcome
    assert calls == log


@pytest.mark.parametrize("hub_module", [reference_hub, event_module], ids=["python-hub", "module"])
def test_a_condition_class_is_called_as_type_calls_it(hub_module, monkeypatch):
    class ReturnsAValue(threading.Condition):
        def __init__(self):
            threading.Condition.__init__(self)
            return 0

    hub = hub_module.Event()
    warm(hub)
    monkeypatch.setattr(hub_module, "threading", types.SimpleNamespace(Condition=ReturnsAValue))
    assert outcome_of_wait(hub) == "TypeError: __init__() should return None, not 'int'"
    assert hub._slot_map == {}


# --- threading.Condition ---------------------------------------------------------

class Marker(object):
    def __init__(self):
        self.lock = threading.RLock()

    def __enter__(self):
        return self.lock.__enter__()

    def __exit__(self, *exc):
        return self.lock.__exit__(*exc)

    def wait(self, timeout=None):
        return False


def module_with_condition():
    module = types.ModuleType("threading_like")
    module.Condition = Marker
    return module


def module_with_getattr():
    module = types.ModuleType("threading_like")
    def __getattr__(name):
        if name == "Condition":
            return Marker
        raise AttributeError(name)

    module.__getattr__ = __getattr__
    return module


def module_subclass():
    class Module(types.ModuleType):
        Condition = property(lambda self: Marker)

    module = Module("threading_like")
    vars(module)["Condition"] = threading.Condition  # the property comes first
    return module


THREADINGS = [module_with_condition, module_with_getattr, module_subclass]


@pytest.mark.parametrize("make", THREADINGS, ids=[m.__name__ for m in THREADINGS])
def test_condition_class_found_as_attribute_lookup_finds_it(ev, make):
    if make is module_with_getattr and sys.version_info < (3, 7):
        pytest.skip("module __getattr__ is 3.7+")
    warm(ev)
    event_module.threading = make()
    assert type(Slots(1)._cond) is Marker
    assert ev.wait_for_signal("k", 0) is None


def test_condition_replaced_in_the_threading_module(ev, monkeypatch):
    warm(ev)
    monkeypatch.setattr(threading, "Condition", Marker)
    assert type(Slots(1)._cond) is Marker


# --- the condition's wait --------------------------------------------------------
# `slot._cond.wait` is the class's function until the instance has a `wait` of its
# own or the class's changes, on a condition class the hub has already waited on.

def own_wait_by_attribute(cond, wait):
    cond.wait = wait


def own_wait_in_asked_for_dict(cond, wait):
    vars(cond)["wait"] = wait  # asking for the dict first makes one


def class_wait_replaced(cond, wait):
    type(cond).wait = lambda self, timeout=None: wait(timeout)


WAITS = [own_wait_by_attribute, own_wait_in_asked_for_dict, class_wait_replaced]


@pytest.mark.parametrize("give_wait", WAITS, ids=[w.__name__ for w in WAITS])
@pytest.mark.parametrize("hub_module", [reference_hub, event_module], ids=["python-hub", "module"])
def test_a_wait_given_after_the_hub_has_waited_is_called(hub_module, give_wait, monkeypatch):
    log = []
    giving = []

    class Choosy(threading.Condition):
        def __init__(self, *args):
            threading.Condition.__init__(self, *args)
            if giving:
                give_wait(self, self.recording_wait)

        def recording_wait(self, timeout=None):
            log.append(timeout)
            return threading.Condition.wait(self, timeout)

    monkeypatch.setattr(hub_module, "threading", types.SimpleNamespace(Condition=Choosy))
    hub = hub_module.Event()
    for _ in range(3):
        assert hub.wait_for_signal("k", 0) is None
    assert log == []
    giving.append(True)
    assert hub.wait_for_signal("k", 0) is None
    assert log == [0]
    if give_wait is class_wait_replaced:
        del Choosy.wait
    giving.clear()
    assert hub.wait_for_signal("k", 0) is None
    assert log == [0]


# --- the with block ---------------------------------------------------------------

def recording_condition(kind):
    """A condition type whose __enter__ and __exit__ are of `kind`; returns (type, log)."""
    log = []

    def enter(*args):
        log.append(("enter", len(args)))

    def exit_(*args):
        log.append(("exit", len(args)))

    if kind == "function":
        methods = {"__enter__": enter, "__exit__": exit_}
    elif kind == "staticmethod":
        methods = {"__enter__": staticmethod(enter), "__exit__": staticmethod(exit_)}
    elif kind == "classmethod":
        methods = {"__enter__": classmethod(enter), "__exit__": classmethod(exit_)}
    else:  # a callable object without binding
        class Call(object):
            def __init__(self, what):
                self.what = what

            def __call__(self, *args):
                log.append((self.what, len(args)))

        methods = {"__enter__": Call("enter"), "__exit__": Call("exit")}
    methods["wait"] = lambda self, timeout=None: False
    methods["notify_all"] = lambda self: None
    return type("Cond", (object,), methods), log


@pytest.mark.parametrize("kind", ["function", "staticmethod", "classmethod", "callable"])
def test_with_block_calls_enter_and_exit_as_the_with_statement(ev, kind):
    cond_type, log = recording_condition(kind)
    with cond_type():
        pass
    expected = list(log)
    del log[:]
    slot = Slots("k")
    slot._cond = cond_type()
    ev._slot_map["k"] = slot
    ev.create_signal("k", 1)
    assert log == expected
    del log[:]
    assert ev.wait_for_signal("k", 0) is None
    assert log == expected


class WithSlots(Event):
    __slots__ = ("extra",)


class WithGetattr(Event):
    def __getattr__(self, name):
        raise AttributeError(name)


@pytest.mark.parametrize("cls", [WithSlots, WithGetattr], ids=["__slots__", "__getattr__"])
def test_hub_subclass_layouts_keep_every_attribute(cls, start_waiter):
    hub = cls()
    if cls is WithSlots:
        hub.extra = "extra"
    warm(hub)
    waiter = start_waiter(hub, "k", 10)
    wait_until(lambda: num_of(hub, "k") == 1)
    hub.reset_timeout("k", 5)
    assert hub._slot_map["k"]._timeout == 5
    hub.create_signal("k", "payload")
    assert waiter.join() == "payload"
    assert hub._slot_map == {}
    if cls is WithSlots:
        assert hub.extra == "extra"


def test_slot_classes_made_and_dropped_in_turn(ev):
    # Each class stores its attributes in another order, so their places in the
    # instances' storage differ; each new class may take a dropped one's memory.
    for round in range(12):
        def init(self, id, timeout=None, extra=round % 4):
            for i in range(extra):
                setattr(self, "_extra%d" % i, i)
            Slots.__init__(self, id, timeout)

        event_module.Slots = type("Round%d" % round, (Slots,), {"__init__": init})
        del init
        assert ev.wait_for_signal("k", 0) is None
        slot = ev._slot_map["k"] = event_module.Slots("k", 0)
        ev.create_signal("k", round)
        ev.reset_timeout("k", 0.0)
        assert (slot._data, slot._timeout, slot._num) == (round, 0.0, 0)
        assert list(vars(slot))[-5:] == ["_id", "_cond", "_num", "_timeout", "_data"]
        del ev._slot_map["k"], slot
        event_module.Slots = Slots
        gc.collect()


def test_first_store_into_values_that_a_dict_shares(ev):
    # From 3.13 on the dict that vars() makes shares the instance's values: a store
    # must go through it, or the dict would not count the entry a first store adds.
    slot = ev._slot_map["k"] = Slots("k", 1.0)
    ev.reset_timeout("k", 2.0)  # the hub has written a slot's _timeout before
    shared = vars(slot)
    del slot._timeout
    ev.reset_timeout("k", 0.5)
    assert list(shared.items()) == [("_id", "k"), ("_cond", slot._cond), ("_num", 0),
                                    ("_data", None), ("_timeout", 0.5)]
