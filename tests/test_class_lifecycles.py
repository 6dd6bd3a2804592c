"""Classes that come and go, run out of version tags, or change while the
module looks at them: the hub must still read what the object protocol reads.

The module remembers the hub and slot classes it has checked.  Each test
here makes what it remembers stale: a class freed and another made at its
address, a version tag that repeats or runs out, a class changed by a
comparison in the middle of the module's own lookup.  Cases that may crash
the interpreter run in a child (tests/class_faults_child.py, under the debug
allocator); the search at the end compares the module with the Python hub of
``tests/support/`` over random life cycles of classes.
"""
import ast
import gc
import os
import subprocess
import sys
import threading
import types
import warnings

import pytest
from hypothesis import HealthCheck, settings
from hypothesis import strategies as st
from hypothesis.stateful import RuleBasedStateMachine, rule

from conftest import IMPORT_ROOT, HashesLike, event_module, reference_hub

# From 3.13 on sys._clear_internal_caches clears the type cache, and the old
# name warns.
clear_type_cache = getattr(sys, "_clear_internal_caches", None) or sys._clear_type_cache

pytestmark = pytest.mark.leak_run_skip(
    "runs in child processes, or property-based: hypothesis keeps per-run state")

CHILD = os.path.join(os.path.dirname(os.path.abspath(__file__)), "class_faults_child.py")


def run_case(case):
    """What the child's ``case`` saw, read from its one line of output."""
    env = dict(os.environ)
    env["PYTHONMALLOC"] = "debug"
    env["PYTHONPATH"] = os.pathsep.join([IMPORT_ROOT] + sys.path)
    proc = subprocess.run(
        [sys.executable, CHILD, case], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
        env=env, universal_newlines=True, timeout=120)
    assert proc.returncode == 0, "the child ended with status %d:\n%s" % (
        proc.returncode, proc.stderr[-4000:])
    return ast.literal_eval(proc.stdout.splitlines()[-1])


# --- a class at the address of a freed remembered class -----------------------

NO_TAGS = pytest.mark.skipif(
    sys.version_info < (3, 13),
    reason="before 3.13 a class gets a new version tag however often it changes")
REPEATED_TAGS = pytest.mark.skipif(
    sys.version_info >= (3, 11),
    reason="from 3.11 on the interpreter never gives a version tag twice")

REUSE_CASES = [
    # A hub class whose members sit where a plain hub keeps its attributes.
    pytest.param("reused-hub-member", [([], "payload", 7)] * 8, marks=NO_TAGS,
                 id="no-tags-hub-class-with-slots-members"),
    # A slot class whose member is set before the slot's own attributes.
    pytest.param("reused-slot-member", [(None, "k", 0, 5, None, "object")] * 8, marks=NO_TAGS,
                 id="no-tags-slot-class-with-a-slots-member"),
    # After a cache clear the new class gets the freed one's tag too.
    pytest.param("reused-hub-property", ("payload", 7), marks=REPEATED_TAGS,
                 id="cache-cleared-hub-class-with-a-slot-map-property"),
]


@pytest.mark.parametrize("case, expected", REUSE_CASES)
def test_a_class_at_the_address_of_a_freed_remembered_class(case, expected):
    # The child makes classes until one takes the freed class's address, and
    # asserts nothing; "kept alive" means that the module holds the old class,
    # so that no other can take its place: then only the new class's behaviour
    # is shown.
    seen = run_case(case)
    assert seen["old class"] in ("freed, its address reused", "kept alive")
    # Where the interpreter tells the tag: the new class really has none.
    assert seen.get("tag") in (0, None)
    assert seen["runs"] == expected


# What may come of each replacement: the slot made by the original __init__
# before the comparison ran (the order of Python code: `Slots(id)`, then the
# store of `_timeout` whose lookup compares the key), or by the replacement
# after it (a check of the class that looks `_timeout` up first).  Never an
# error of the module's own, and never a crash.
ORIGINAL_INIT_RAN = (("returned", None), [])
INIT_REPLACEMENTS = [
    # The replacement runs, records its call and hands on to the original.
    pytest.param("function", [ORIGINAL_INIT_RAN, (("returned", None), [("k",)])],
                 id="python-function"),
    pytest.param("int", [ORIGINAL_INIT_RAN,
                         (("raised", "TypeError", "'int' object is not callable"), [])],
                 id="int"),
    pytest.param("method", [ORIGINAL_INIT_RAN, (
        ("raised", "TypeError", "__init__() takes exactly 1 positional argument (2 given)"), [])],
                 id="another-method-of-the-module"),
]


@pytest.mark.parametrize("replacement, outcomes", INIT_REPLACEMENTS)
def test_slots_init_replaced_while_the_module_checks_the_class(replacement, outcomes):
    # A key of the slot class compares like "_timeout": looking _timeout up
    # in the class replaces Slots.__init__.
    seen = run_case("init-replaced-by-" + replacement)
    assert (seen["fired"], seen["map"]) == (True, {})
    assert (seen["result"], seen["calls"]) in outcomes


# --- the search -----------------------------------------------------------------

# More changes than CPython 3.13 gives one class version tags for (1000).
CHANGES = 1100


def aside(hub):
    return vars(hub).setdefault("_aside", {})


def stored_plainly(obj, value):
    vars(obj)["_slot_map"] = value  # where a class without the property keeps it


def kept(slot):
    return vars(slot).get("_kept")


def keep(slot, value):
    vars(slot)["_kept"] = value


def read(obj, name):
    try:
        return getattr(obj, name)
    except AttributeError as exc:
        return ("AttributeError", str(exc))


def handing_on(base, member=False):
    """An __init__ that hands on to ``base``'s, after setting a member if asked."""
    def __init__(self, id, timeout=None):
        if member:
            self.first = object()
        base.__init__(self, id, timeout)
    return __init__


class World(object):
    """One hub implementation, the module or the Python hub, with the classes
    the search makes for it.  Its conditions never block: a wait records the
    timeout it was given and reports it elapsed."""

    def __init__(self, module):
        self.module = module
        self.Event, self.Slots = module.Event, module.Slots
        self.saved_threading = module.threading
        self.hub_members = type("HubMembers", (self.Event,), {"__slots__": ("first", "second")})
        self.slot_members = type("SlotMembers", (self.Slots,), {"__slots__": ("first",)})
        self.waits = waits = []

        class Condition(threading.Condition):
            def wait(self, timeout=None):
                waits.append(timeout)
                return False

        module.threading = types.SimpleNamespace(Condition=Condition)
        self.hub_class = self.slot_class = self.hub = None
        self.planted = {}
        self.overtaken = False

    def restore(self):
        self.module.threading, self.module.Slots = self.saved_threading, self.Slots

    def new_hub(self):
        self.hub = self.hub_class()
        if self.hub_class.__base__ is self.hub_members:
            self.hub.first = self.hub.second = {}  # never the map
        self.planted = {}

    def make_hub_class(self, shape):
        # Every shape has the same kinds of values in its namespace, so that
        # classes made alike after a cache clear take the same version tag.
        bases = (self.hub_members,) if shape == "members" else (self.Event,)
        name = "_slot_map" if shape == "property" else "_unused"
        self.hub_class = type("Hub", bases, {"counter": 0, name: property(aside, stored_plainly)})
        getattr(self.hub_class, "tagged", None)  # a lookup: its tag is taken now
        self.new_hub()

    def make_slot_class(self, shape):
        base, namespace = self.Slots, {"counter": 0}
        if shape == "own-init":
            namespace["__init__"] = handing_on(self.Slots)
        elif shape == "member":
            base, namespace["__init__"] = self.slot_members, handing_on(self.Slots, True)
        elif shape == "property":
            namespace["_timeout"] = property(kept, keep)
        elif shape.startswith("odd"):
            # A key of a base compares like "_timeout": the first lookup of
            # _timeout runs the change, after the class itself was searched.
            odd = HashesLike("_timeout")
            with warnings.catch_warnings():
                warnings.simplefilter("ignore", RuntimeWarning)  # 3.13: a non-string key
                base = type("Keyed", (base,), {odd: None})
            odd.action = lambda: self.change(shape)
        self.slot_class = type("Slot", (base,), namespace)
        getattr(self.slot_class, "tagged", None)
        self.module.Slots = self.slot_class
        self.new_hub()

    def change(self, shape):
        if shape == "odd-init":
            # Does what the old one did: the operation must go on alike.
            self.slot_class.__init__ = handing_on(self.Slots)
        else:
            self.slot_class._timeout = property(kept, keep)
            self.overtaken = True

    def state(self):
        """What Python code sees of the hub and of the slots planted in it."""
        return (list(self.waits), sorted(self.hub._slot_map),
                sorted((key,) + tuple(read(slot, name) for name in ("_timeout", "_data", "_num"))
                       for key, slot in self.planted.items()))


HUB_SHAPES = ["plain", "members", "property"]
SLOT_SHAPES = ["plain", "own-init", "member", "property", "odd-init"]
if sys.version_info >= (3, 13):
    # Before 3.13 the interpreter's own type cache may keep the answer of a
    # lookup that the change overtook, so that Python code misses the new
    # property too, until the cache entry is evicted: no reference to compare with.
    SLOT_SHAPES.append("odd-property")
KEYS = st.sampled_from(["a", "b"])
TIMEOUTS = st.sampled_from([0, 5, None])


def warm(world):
    """Every operation once: a wait that makes its own slot, then the others
    on a slot planted for the purpose."""
    hub = world.hub
    hub.wait_for_signal("w", 0)
    hub._slot_map["w"] = world.planted["w"] = world.slot_class("w", 5)
    hub.create_signal("w", "x")
    hub.reset_timeout("w", 7)
    hub.wait_for_signal("w", 0)


class ClassLifeCycles(RuleBasedStateMachine):
    """The module's hub and the Python hub, each given classes made, changed
    and freed alike, with the type cache cleared now and then; after each
    operation both must have returned and stored the same."""

    def __init__(self):
        super(ClassLifeCycles, self).__init__()
        # What exists now is left out of the collections that free classes
        # below (3.7+), which then take a fraction of the time.
        gc.collect()
        getattr(gc, "freeze", lambda: None)()
        self.worlds = [World(event_module), World(reference_hub)]
        for world in self.worlds:
            world.make_hub_class("plain")
            world.make_slot_class("plain")

    def teardown(self):
        for world in self.worlds:
            world.restore()
        getattr(gc, "unfreeze", lambda: None)()

    def free(self, attribute):
        # The Python hub's class is freed first, so that the module's old class
        # is the memory the next class object takes.
        for world in reversed(self.worlds):
            setattr(world, attribute, None)
            world.hub = None
            world.planted = {}
            world.module.Slots = world.slot_class or world.Slots
            gc.collect()

    def remake(self, which, shape, tags_used_up):
        """A new class for each world in place of the freed one, then every
        operation once on it.  Each is made right after a cache clear: before
        3.11 the tags start again there, so that a class made as the freed one
        was takes its tag as well as its memory."""
        self.free(which)
        clear_type_cache()
        for world in self.worlds:
            getattr(world, "make_" + which)(shape)
            if tags_used_up:
                cls = getattr(world, which)
                for _ in range(CHANGES):
                    cls.counter += 1
        self.each(warm)

    @rule(shape=st.sampled_from(HUB_SHAPES), tags_used_up=st.booleans())
    def new_hub_class(self, shape, tags_used_up):
        self.remake("hub_class", shape, tags_used_up)

    @rule(shape=st.sampled_from(SLOT_SHAPES), tags_used_up=st.booleans())
    def new_slot_class(self, shape, tags_used_up):
        self.remake("slot_class", shape, tags_used_up)

    @rule()
    def clear_type_cache(self):
        clear_type_cache()

    def each(self, operation):
        seen = []
        for world in self.worlds:
            world.overtaken = False
            del world.waits[:]
            try:
                result = ("returned", operation(world))
            except Exception as exc:
                result = ("raised", type(exc).__name__, str(exc))
            seen.append((result, world.state()))
        if any(world.overtaken for world in self.worlds):
            # A property arrived in the middle of a lookup that had passed its
            # class: which lookup came first, the module's or the interpreter's,
            # decides which stores of this operation it saw.  The next
            # operations start from fresh hubs.
            for world in self.worlds:
                world.new_hub()
            return
        module, python = seen
        assert module == python

    @rule(key=KEYS, timeout=TIMEOUTS)
    def wait(self, key, timeout):
        self.each(lambda world: world.hub.wait_for_signal(key, timeout))

    @rule(key=KEYS, timeout=TIMEOUTS)
    def plant(self, key, timeout):
        def plant(world):
            slot = world.planted[key] = world.slot_class(key, timeout)
            world.hub._slot_map[key] = slot
        self.each(plant)

    @rule(key=KEYS, data=st.sampled_from(["x", "y"]))
    def signal(self, key, data):
        self.each(lambda world: world.hub.create_signal(key, data))

    @rule(key=KEYS, timeout=TIMEOUTS)
    def reset(self, key, timeout):
        self.each(lambda world: world.hub.reset_timeout(key, timeout))


TestClassLifeCycles = ClassLifeCycles.TestCase
TestClassLifeCycles.settings = settings(
    # 3.6 has no gc.freeze: there every collection walks the whole heap.
    max_examples=60 if hasattr(gc, "freeze") else 20, stateful_step_count=20,
    deadline=None, suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large])
