"""Classes that change under the module's feet, one case per child process.

Run by test_class_lifecycles.py, or by hand:

    PYTHONMALLOC=debug PYTHONPATH=src python tests/class_faults_child.py CASE

It prints one line, a dict literal of what the case saw.  A case that breaks
the interpreter ends the child instead; under the debug allocator, a write
past the end of an object ends it when the object is freed.

The ``reused-*`` cases use a class so that the module learns it, free it, and
make classes until one lands at the freed one's address: a class object of
the same size takes that memory.  Where the module keeps the old class
alive, no class can take its address; the case then shows only that the new
class is honoured, and says so (``"old class": "kept alive"``).
"""
import faulthandler
import gc
import sys
import warnings
import weakref

import tavrik.pypack.system.event as event_module
from conftest import HashesLike, Recording  # tests/ is this program's folder
from tavrik.pypack.system.event import Event, Slots

# From 3.13 on sys._clear_internal_caches clears the type cache, and the old
# name warns.
clear_type_cache = getattr(sys, "_clear_internal_caches", None) or sys._clear_type_cache

faulthandler.enable()  # a crash shows where it happened

TRIES = 50
# More changes than CPython 3.13 gives one class version tags for (1000).
CHANGES = 1100


def warm(hub):
    """Every operation once, so that the module learns the classes involved."""
    hub.wait_for_signal("warm", 0)
    hub.create_signal("warm", 1)
    hub.reset_timeout("warm", 1)


def at_freed_address(use_old, make_new):
    """Runs ``use_old()``, which uses a class and returns a weak reference to it
    and its id; frees the class; then calls ``make_new()`` until the class it
    returns sits at the freed one's address.

    Returns (that class, or None; what became of the old class).
    """
    ref, address = use_old()
    gc.collect()
    if ref() is not None:
        return make_new(), "kept alive"
    made = []  # kept, so that each try takes other memory
    for _ in range(TRIES):
        cls = make_new()
        if id(cls) == address:
            return cls, "freed, its address reused"
        made.append(cls)
    return None, "freed, its address not reused in %d tries" % TRIES


def version_tag(cls):
    """The class's version tag where the interpreter tells it (3.12+), else None."""
    try:
        from _testcapi import type_get_version
    except ImportError:
        return None
    return type_get_version(cls)


def without_tags(cls):
    """``cls`` changed more often than 3.13 gives a class tags for."""
    for _ in range(CHANGES):
        cls.counter += 1
    cls.counter  # noqa: B018  (a lookup: it would give the class a tag if one were left)
    return cls


class HubMembers(Event):
    # The new hub class takes its members from here, so that the class object
    # itself is as large as the old class's (own __slots__ make it larger).
    __slots__ = ("first", "second")


class SlotMembers(Slots):
    __slots__ = ("first",)


HUB = Event()


def reused_hub_member():
    def use_old():
        class Hub(Event):
            counter = 0

        warm(Hub())
        return weakref.ref(Hub), id(Hub)

    cls, old = at_freed_address(
        use_old, lambda: without_tags(type("Hub", (HubMembers,), {"counter": 0})))
    seen = {"old class": old}
    if cls is None:
        return seen
    seen["tag"] = version_tag(cls)
    runs = []
    # What a stale layout would take for the map depends on what the members
    # hold: several hubs, each with members of its own.
    for _ in range(8):
        hub = cls()
        hub.first = hub.second = Recording()
        slot = Slots("k", 5)
        hub._slot_map["k"] = slot
        hub.create_signal("k", "payload")
        hub.reset_timeout("k", 7)
        runs.append((hub.first.asked, slot._data, slot._timeout))
    seen["runs"] = runs
    return seen


def reused_slot_member():
    def use_old():
        class Slot(Slots):
            counter = 0

        event_module.Slots = Slot
        warm(HUB)
        event_module.Slots = Slots
        return weakref.ref(Slot), id(Slot)

    def init(self, id, timeout=None):
        self.first = object()  # set before the slot's own attributes
        Slots.__init__(self, id, timeout)

    cls, old = at_freed_address(
        use_old,
        lambda: without_tags(type("Slot", (SlotMembers,), {"counter": 0, "__init__": init})))
    seen = {"old class": old}
    if cls is None:
        return seen
    seen["tag"] = version_tag(cls)
    event_module.Slots = cls
    runs = []
    for _ in range(8):
        result = HUB.wait_for_signal("k", 0)
        slot = cls("k", 5)
        runs.append((result, slot._id, slot._num, slot._timeout, slot._data,
                     type(slot.first).__name__))
        del slot
        gc.collect()  # frees the slots, and with them what a stray write hit
    seen["runs"] = runs
    seen["map"] = dict(HUB._slot_map)
    return seen


def aside(hub):
    return vars(hub).setdefault("_aside", {})


def stored_plainly(hub, value):
    vars(hub)["_slot_map"] = value  # where a class without the property keeps it


def tagged_after_a_cache_clear(name):
    """A hub class with a property called ``name``, given its version tag
    right after the type cache was cleared: before 3.11 the tags start again
    there, and two such classes get the same tag."""
    clear_type_cache()
    cls = type("Hub", (Event,), {name: property(aside, stored_plainly)})
    getattr(cls, "tagged", None)  # a lookup: the class takes its tag here
    return cls


def reused_hub_property():
    def use_old():
        cls = tagged_after_a_cache_clear("_unused")
        warm(cls())
        return weakref.ref(cls), id(cls)

    cls, old = at_freed_address(use_old, lambda: tagged_after_a_cache_clear("_slot_map"))
    seen = {"old class": old}
    if cls is None:
        return seen
    hub = cls()
    slot = Slots("k", 5)
    hub._slot_map["k"] = slot  # into the property's map
    hub.create_signal("k", "payload")
    hub.reset_timeout("k", 7)
    seen["runs"] = (slot._data, slot._timeout)
    return seen


def init_replaced(replacement):
    """A slot class whose dict holds a key that compares like ``_timeout``: the
    module's check of the class looks ``_timeout`` up, and the comparison
    replaces ``Slots.__init__`` meanwhile."""
    odd = HashesLike("_timeout")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)  # 3.13: a non-string key in a class
        cls = type("Slot", (Slots,), {odd: None})
    calls = []
    original = Slots.__init__

    def recorded(self, *args):
        calls.append(args)
        original(self, *args)

    new_init = {"function": recorded, "int": 5, "method": Event.__init__}[replacement]
    odd.action = lambda: setattr(Slots, "__init__", new_init)
    event_module.Slots = cls
    hub = Event()
    try:
        result = ("returned", hub.wait_for_signal("k", 0))
    except Exception as exc:
        result = ("raised", type(exc).__name__, str(exc))
    return {"fired": odd.action is None, "result": result, "calls": calls,
            "map": dict(hub._slot_map)}


CASES = {
    "reused-hub-member": reused_hub_member,
    "reused-slot-member": reused_slot_member,
    "reused-hub-property": reused_hub_property,
    "init-replaced-by-function": lambda: init_replaced("function"),
    "init-replaced-by-int": lambda: init_replaced("int"),
    "init-replaced-by-method": lambda: init_replaced("method"),
}

if __name__ == "__main__":
    print(repr(CASES[sys.argv[1]]()))
