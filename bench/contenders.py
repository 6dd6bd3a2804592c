"""The hubs a benchmark sets against each other, loaded by name.

module   the default build of ``tavrik.pypack.system.event``
generic  the build without direct attribute access (``TAVRIK_EVENT_GENERIC_ATTRIBUTES=1``)
python   ``tests/support/reference_hub.py``, the hub as a Python programmer writes it
mypyc    the same file compiled with mypyc, default settings (native classes),
         imported as ``reference_hub_mypyc``
mypyc_plain  the same file with ``@mypyc_attr(native_class=False)`` on both
         classes, compiled with mypyc, imported as ``reference_hub_mypyc_plain``
floor    a dict of bare ``threading.Condition`` objects: the least the work costs

The two mypyc builds have names of their own, so one process holds both.
The two builds of the module share one import name (and the module takes one
module object per process), so a process loads one of them
(bench/alternate.py says how the generic build is compared).
"""
import importlib
import importlib.util
import os
import sys
import threading

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
REFERENCE = os.path.join(ROOT, "tests", "support", "reference_hub.py")
MODULE = "tavrik.pypack.system.event"
NAMES = ("module", "generic", "python", "mypyc", "mypyc_plain", "floor")
# The import name of each mypyc build, and the decorator that makes the plain one.
MYPYC_MODULES = {"mypyc": "reference_hub_mypyc", "mypyc_plain": "reference_hub_mypyc_plain"}
PLAIN_CLASS = "@mypyc_attr(native_class=False)\n"


class FloorHub(object):
    """Count in, wait, count out, drop the entry when the last waiter leaves:
    no validation, no slot class, no guard against races."""

    def __init__(self):
        self._slot_map = {}

    def wait_for_signal(self, id, timeout=None):
        d = self._slot_map
        c = d.get(id)
        if c is None:
            c = d[id] = threading.Condition()
            c._num = 0
        with c:
            c._num += 1
            data = c.data if c.wait(timeout) else None
            c._num -= 1
            if not c._num:
                del d[id]
        return data

    def create_signal(self, id, data):
        c = self._slot_map.get(id)
        if c is not None:
            with c:
                c.data = data
                c.notify_all()

    def reset_timeout(self, id, timeout):
        self._slot_map.get(id)


def _from_folder(name, folder):
    """Imports `name` from `folder`, which goes first on sys.path, and checks
    that the folder's copy is the one loaded."""
    folder = os.path.abspath(folder)
    sys.path.insert(0, folder)
    module = importlib.import_module(name)
    if not os.path.abspath(module.__file__).startswith(folder + os.sep):
        raise ImportError("%s came from %s, not %s" % (name, module.__file__, folder))
    return module


def python_hub():
    """tests/support/reference_hub.py from its source, whatever else is on sys.path
    under that name (the mypyc build is)."""
    spec = importlib.util.spec_from_file_location("reference_hub_source", REFERENCE)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def load(name, folder=None):
    """The module (with an ``Event`` class) of contender `name`; `folder` is
    where its build lies (none for the module: the installed one)."""
    if name in ("module", "generic"):
        if folder:
            return _from_folder(MODULE, folder)
        if name == "generic":
            raise ImportError("the generic build needs its folder")
        return importlib.import_module(MODULE)
    if name == "python":
        return python_hub()
    if name in MYPYC_MODULES:
        module = _from_folder(MYPYC_MODULES[name], folder)
        if module.__file__.endswith(".py"):
            raise ImportError("%s is not a compiled module" % module.__file__)
        return module
    if name == "floor":
        return sys.modules[__name__]
    raise ValueError(name)


def mypyc_sources(name):
    """The source that mypyc compiles for contender `name`: the reference hub,
    for the plain build with both classes made ordinary Python classes."""
    with open(REFERENCE) as f:
        source = f.read()
    if name == "mypyc_plain":
        marked = source.replace("\nclass ", "\n" + PLAIN_CLASS + "class ")
        if marked.count(PLAIN_CLASS) != 2:
            raise RuntimeError("expected the two classes Slots and Event in " + REFERENCE)
        source = marked.replace("import threading\n",
                                "import threading\n\nfrom mypy_extensions import mypyc_attr\n", 1)
    return source


def make_hub(module):
    return FloorHub() if module is sys.modules[__name__] else module.Event()


def count(hub, id):
    """How many threads wait on `id`, read from the hub's own map."""
    slot = hub._slot_map.get(id)
    return slot._num if slot is not None else 0
