"""The module object, its namespace and its function objects."""
import ast
import builtins
import ctypes
import gc
import importlib
import importlib.machinery
import os
import re
import shutil
import subprocess
import sys
import threading
import types
import weakref

import pytest

from cbuild import missing_compiler
from conftest import MODULE_NAME, ROOT, event_module, run_python

Slots = event_module.Slots
Event = event_module.Event

def test_import_yields_the_native_module():
    import tavrik.pypack.system.event as again
    assert again is event_module
    assert importlib.import_module(MODULE_NAME) is event_module
    assert sys.modules[MODULE_NAME] is event_module
    assert isinstance(event_module.__loader__, importlib.machinery.ExtensionFileLoader)


def test_import_attributes():
    spec = event_module.__spec__
    assert event_module.__name__ == MODULE_NAME == spec.name
    assert event_module.__file__ == spec.origin
    assert event_module.__loader__ is spec.loader
    assert event_module.__package__ == "tavrik.pypack.system"
    assert not hasattr(event_module, "__path__")
    assert event_module.__doc__ is None
    assert event_module.__builtins__ is builtins


# Attributes of a stand-in module spec beyond its name and origin, which the
# interpreter's loader needs to find the file; a name in `raising` is a property
# that fails with LookupError.
SPEC_ROWS = [
    pytest.param(
        {"loader": "the loader", "parent": "the.parent",
         "submodule_search_locations": ["a dir"]}, None,
        {"__loader__": "the loader", "__package__": "the.parent", "__path__": ["a dir"]},
        id="every-attribute"),
    pytest.param({}, None, {}, id="only-name-and-origin"),
    pytest.param({"loader": "the loader"}, "parent", "LookupError: no parent here",
                 id="attribute-that-fails"),
]


@pytest.mark.leak_run_skip("creates module objects in a child process")
@pytest.mark.parametrize("attributes, raising, expected", SPEC_ROWS)
def test_create_step_copies_what_the_spec_has(attributes, raising, expected):
    proc = run_python("""
        import _imp, importlib.util
        origin = importlib.util.find_spec(%r).origin

        class Spec(object):
            name = "given.name.event"

        def fails(self):
            raise LookupError("no %%s here" %% raising)

        spec, raising = Spec(), %r
        spec.origin = origin
        for name, value in %r.items():
            setattr(spec, name, value)
        if raising:
            setattr(Spec, raising, property(fails))
        try:
            module = _imp.create_dynamic(spec)
        except Exception as exc:
            print(repr("%%s: %%s" %% (type(exc).__name__, exc)))
        else:
            print(sorted((k, "<origin>" if v is origin else v) for k, v in vars(module).items()))
    """ % (MODULE_NAME, raising, attributes))
    assert (proc.stderr, proc.returncode) == ("", 0)
    if isinstance(expected, dict):
        # a new module's own attributes, then what was copied
        expected = dict({"__name__": "given.name.event", "__doc__": None, "__package__": None,
                         "__loader__": None, "__spec__": None, "__file__": "<origin>"},
                        **expected)
        expected = sorted(expected.items())
    assert ast.literal_eval(proc.stdout) == expected


def test_namespace_binds_threading_slots_event_in_order():
    # a fresh interpreter: tests elsewhere rebind these names
    proc = run_python("""
        import threading
        import tavrik.pypack.system.event as event
        print([name for name in vars(event) if not name.startswith("__")])
        print(event.threading is threading, type(event.Slots), type(event.Event))
    """)
    assert proc.stdout == ("['threading', 'Slots', 'Event']\n"
                           "True <class 'type'> <class 'type'>\n"), proc.stderr
    assert event_module.threading is threading


def test_reimport_returns_the_recorded_module_without_rerunning_the_body():
    proc = run_python("""
        import importlib, sys, threading
        import tavrik.pypack.system.event as first
        assert threading.active_count() == 1, threading.enumerate()
        event_class = first.Event
        first.marker = "kept"
        del sys.modules["tavrik.pypack.system.event"]
        second = importlib.import_module("tavrik.pypack.system.event")
        assert second is first
        assert second.Event is event_class
        assert second.marker == "kept"
        assert sys.modules["tavrik.pypack.system.event"] is first
        print("ok")
    """)
    assert (proc.stdout, proc.stderr, proc.returncode) == ("ok\n", "", 0)


def run_exec_step(module):
    """Runs the event module's exec step on `module` through the C API; returns 0,
    or raises what the step raised."""
    api = ctypes.pythonapi
    get_def, exec_def = api["PyModule_GetDef"], api["PyModule_ExecDef"]
    get_def.argtypes, get_def.restype = [ctypes.py_object], ctypes.c_void_p
    exec_def.argtypes, exec_def.restype = [ctypes.py_object, ctypes.c_void_p], ctypes.c_int
    return exec_def(module, get_def(event_module))


@pytest.mark.parametrize("fresh", [False, True], ids=["the-recorded-module", "another-module"])
def test_exec_step_runs_once_and_refuses_another_module_object(fresh):
    target = types.ModuleType(MODULE_NAME) if fresh else event_module
    before = dict(vars(target))
    recorded = dict(vars(event_module))
    if fresh:
        with pytest.raises(RuntimeError) as refused:
            run_exec_step(target)
        assert str(refused.value) == ("Module 'event' has already been imported. "
                                      "Re-initialisation is not supported.")
    else:
        assert run_exec_step(target) == 0
    # nothing ran: neither module gained or lost a name or had one rebound
    assert vars(target) == before
    assert vars(event_module) == recorded
    assert sys.modules[MODULE_NAME] is event_module


@pytest.mark.leak_run_skip("loads the module in a child process")
@pytest.mark.parametrize("present, entry", [(False, "the module"), (True, "the placeholder")],
                         ids=["absent", "present"])
def test_exec_step_adds_the_module_to_sys_modules_only_when_absent(present, entry):
    # module_from_spec and exec_module, unlike an import, leave sys.modules alone
    proc = run_python("""
        import importlib.util, sys
        name = %r
        spec = importlib.util.find_spec(name)
        module = importlib.util.module_from_spec(spec)
        placeholder = object()
        if %r:
            sys.modules[name] = placeholder
        assert sys.modules.get(name) is not module
        spec.loader.exec_module(module)
        entry = sys.modules.get(name)
        print({id(module): "the module", id(placeholder): "the placeholder"}.get(id(entry), entry))
    """ % (MODULE_NAME, present))
    assert (proc.stdout, proc.stderr, proc.returncode) == (entry + "\n", "", 0)


@pytest.mark.leak_run_skip("imports the module in a child process")
def test_missing_print_fails_the_import_and_a_retry_with_it_succeeds():
    proc = run_python("""
        import builtins, sys
        import tavrik.pypack.system
        saved = builtins.print
        del builtins.print
        try:
            import tavrik.pypack.system.event
        except NameError as exc:
            outcome = "NameError: %s" % exc
        else:
            outcome = "imported"
        builtins.print = saved
        print(outcome, "tavrik.pypack.system.event" in sys.modules)
        import tavrik.pypack.system.event as event
        print([name for name in vars(event) if not name.startswith("__")])
    """)
    assert proc.stdout == ("NameError: name 'print' is not defined False\n"
                           "['threading', 'Slots', 'Event']\n"), proc.stderr
    assert (proc.stderr, proc.returncode) == ("", 0)


def test_second_interpreter_is_refused_and_the_first_one_keeps_working():
    # Refused twice: the first refusal leaves nothing behind that would let a
    # second attempt in.  The first interpreter's module, its waiter and a new
    # hub carry on.
    proc = run_python('''
        import sys, threading, time
        try:
            from _testcapi import run_in_subinterp
        except ImportError:
            print("no subinterpreters")
            sys.exit(0)
        import tavrik.pypack.system.event as event
        hub = event.Event()
        results = []
        waiter = threading.Thread(target=lambda: results.append(hub.wait_for_signal("k", 30)))
        waiter.start()
        deadline = time.monotonic() + 10
        while "k" not in hub._slot_map or hub._slot_map["k"]._num != 1:
            assert time.monotonic() < deadline
            time.sleep(0.001)
        for attempt in range(2):
            run_in_subinterp(r"""
        import os
        try:
            import tavrik.pypack.system.event
        except ImportError as exc:
            os.write(1, ("refused: %s\\n" % exc).encode())
        else:
            os.write(1, b"imported\\n")
        """)
        assert sys.modules["tavrik.pypack.system.event"] is event
        hub.create_signal("k", "after")
        waiter.join(10)
        print(results, hub._slot_map, event.Event().wait_for_signal("k", 0))
    ''')
    if proc.stdout == "no subinterpreters\n":
        pytest.skip("this interpreter has no _testcapi.run_in_subinterp")
    refused = ("refused: Interpreter change detected - this module can only be "
               "loaded into one interpreter per process.\n")
    assert proc.stdout == refused * 2 + "['after'] {} None\n", proc.stderr
    assert (proc.stderr, proc.returncode) == ("", 0)


def built_copy(tmp, python=sys.executable, env=None):
    """Builds a copy of the project in ``tmp`` with ``python``; returns its src dir."""
    why = missing_compiler()
    if why:
        pytest.skip(why)
    for name in ("setup.py", "layout_probe.py", "setup.cfg", "pyproject.toml", "README.md",
                 "LICENSE"):
        shutil.copy(os.path.join(ROOT, name), tmp)
    ignore = shutil.ignore_patterns("*.so", "*.pyd", "__pycache__", "*.egg-info")
    for name in ("native", "src"):
        shutil.copytree(os.path.join(ROOT, name), os.path.join(tmp, name), ignore=ignore)
    proc = subprocess.run(
        [python, "setup.py", "build_ext", "--inplace", "-q"],
        cwd=tmp, env=dict(os.environ, **(env or {})), stdout=subprocess.PIPE,
        stderr=subprocess.STDOUT, universal_newlines=True, timeout=600)
    assert proc.returncode == 0, proc.stdout
    return os.path.join(tmp, "src")


def mismatch_warning(built, running=sys.version_info[:2]):
    return ("compile time Python version %d.%d of module 'tavrik.pypack.system.event' "
            "does not match runtime version %d.%d" % (built + running))


@pytest.fixture(scope="module")
def mismatched_build(tmp_path_factory):
    """A copy of the project built as if against Python 3.5; its src dir."""
    return built_copy(str(tmp_path_factory.mktemp("built35")),
                      env={"TAVRIK_EVENT_BUILT_VERSION": "3.5"})


MISMATCH = mismatch_warning((3, 5))


@pytest.mark.slow
@pytest.mark.leak_run_skip("rebuilds the extension; runs it in a child process")
def test_version_mismatch_warns_once_and_import_succeeds(mismatched_build):
    proc = run_python("""
        import tavrik.pypack.system.event as event
        import tavrik.pypack.system.event
        print(event.Event.__name__)
    """, pythonpath=mismatched_build, options=["-W", "always"])
    assert (proc.stdout, proc.returncode) == ("Event\n", 0), proc.stderr
    assert proc.stderr.count("RuntimeWarning: " + MISMATCH + "\n") == 1, proc.stderr


@pytest.mark.slow
@pytest.mark.leak_run_skip("rebuilds the extension; runs it in a child process")
def test_version_mismatch_as_error_fails_the_import(mismatched_build):
    proc = run_python("import tavrik.pypack.system.event",
                      pythonpath=mismatched_build, options=["-W", "error::RuntimeWarning"])
    assert proc.returncode != 0
    assert "RuntimeWarning: " + MISMATCH in proc.stderr


@pytest.mark.slow
@pytest.mark.leak_run_skip("rebuilds the extension; runs it in a child process")
def test_failed_exec_forgets_the_module_so_a_retry_builds_a_new_one(mismatched_build):
    proc = run_python("""
        import sys, warnings
        warnings.simplefilter("error", RuntimeWarning)
        try:
            import tavrik.pypack.system.event
        except RuntimeWarning as exc:
            print("refused")
        assert "tavrik.pypack.system.event" not in sys.modules
        warnings.simplefilter("ignore", RuntimeWarning)
        import tavrik.pypack.system.event as event
        public = [n for n in vars(event) if not n.startswith("__")]
        print(public)
        event.Event().create_signal(1, 2)
    """, pythonpath=mismatched_build)
    assert proc.stdout == "refused\n['threading', 'Slots', 'Event']\n", proc.stderr
    assert (proc.stderr, proc.returncode) == ("", 0)


# A build for one minor version given the file name of the next: the public ABI
# promises nothing for it, and the layouts of instance storage differ.
BUILT_FOR, LOADED_BY = (3, 11), (3, 12)


@pytest.fixture(scope="module")
def build_for_another_minor(tmp_path_factory):
    """A copy built by a 3.11 interpreter, its file renamed for 3.12; its src dir."""
    if sys.version_info[:2] != LOADED_BY:
        pytest.skip("loads a build for %d.%d under %d.%d" % (BUILT_FOR + LOADED_BY))
    import pythons
    found = [i.path for i in pythons.find().release if i.version[:2] == BUILT_FOR]
    if not found or subprocess.run([found[0], "-c", "import setuptools"]).returncode != 0:
        pytest.skip("needs a %d.%d interpreter with setuptools" % BUILT_FOR)
    src = built_copy(str(tmp_path_factory.mktemp("built311")), python=found[0])
    folder = os.path.join(src, "tavrik", "pypack", "system")
    [built] = [name for name in os.listdir(folder) if name.startswith("event.") and
               name != "event.pyi"]
    os.rename(os.path.join(folder, built), os.path.join(
        folder, "event" + importlib.machinery.EXTENSION_SUFFIXES[0]))
    return src


@pytest.mark.slow
@pytest.mark.leak_run_skip("builds the extension with another interpreter; runs it in a child")
def test_build_for_another_minor_version_warns_and_keeps_to_the_object_protocol(
        build_for_another_minor):
    # With its direct paths on, this build would read 3.12's instance storage
    # with 3.11's layout: the hub and the slot here keep their attributes in
    # values, with no dict made, so that a round trip is what shows them off.
    proc = run_python("""
        import threading, time
        import tavrik.pypack.system.event as event
        hub = event.Event()
        got = []
        waiter = threading.Thread(target=lambda: got.append(hub.wait_for_signal("k", 30)))
        waiter.start()
        deadline = time.time() + 30
        while not ("k" in hub._slot_map and hub._slot_map["k"]._num == 1):
            assert time.time() < deadline, "the waiter never registered"
            time.sleep(0.001)
        hub.reset_timeout("k", 20)
        hub.create_signal("k", "payload")
        waiter.join(30)
        print(got, hub._slot_map, hub.wait_for_signal("k", 0))
    """, pythonpath=build_for_another_minor, options=["-X", "faulthandler", "-W", "always"])
    assert (proc.stdout, proc.returncode) == ("['payload'] {} None\n", 0), proc.stderr
    warning = "RuntimeWarning: " + mismatch_warning(BUILT_FOR, LOADED_BY) + "\n"
    assert proc.stderr.count(warning) == 1, proc.stderr


FUNCTIONS = [
    pytest.param(Slots, "__init__", (None,), id="Slots.__init__"),
    pytest.param(Event, "__init__", None, id="Event.__init__"),
    pytest.param(Event, "wait_for_signal", (None,), id="Event.wait_for_signal"),
    pytest.param(Event, "create_signal", None, id="Event.create_signal"),
    pytest.param(Event, "reset_timeout", None, id="Event.reset_timeout"),
]


@pytest.mark.parametrize("owner, name, defaults", FUNCTIONS)
def test_function_object_attributes(owner, name, defaults):
    func = owner.__dict__[name]
    qualname = owner.__name__ + "." + name
    assert getattr(owner, name) is func
    assert func.__name__ == name
    assert func.__qualname__ == qualname
    assert func.__module__ == MODULE_NAME
    assert func.__defaults__ == defaults
    assert type(func.__defaults__) is type(defaults)
    assert re.match(r"^<[\w .-]*\b%s\b[^>]*>$" % re.escape(qualname), repr(func)), repr(func)


# On 3.7 a method fetched from an instance is a built-in method bound to it, the
# one form that interpreter passes keyword arguments to as they are: it has no
# __func__ (docs/versioning.md).
BOUND_BUILTIN = sys.version_info[:2] == (3, 7)


@pytest.mark.parametrize("owner, name, defaults", FUNCTIONS)
def test_function_binds_as_a_method(owner, name, defaults):
    instance = owner(1) if owner is Slots else owner()
    method = getattr(instance, name)
    assert method.__self__ is instance
    if BOUND_BUILTIN:
        assert isinstance(method, types.BuiltinMethodType)
        assert (method.__name__, method.__module__) == (name, "tavrik.pypack.system.event")
    else:
        assert method.__func__ is owner.__dict__[name]


def test_all_methods_share_one_native_function_type():
    kinds = {type(func) for func in (Slots.__init__, Event.__init__, Event.wait_for_signal,
                                     Event.create_signal, Event.reset_timeout)}
    assert len(kinds) == 1
    kind = kinds.pop()
    assert kind is not type(run_python) and kind is not type(len)


@pytest.mark.parametrize("owner, name, defaults", FUNCTIONS)
def test_function_supports_weakref_and_gc(owner, name, defaults):
    func = owner.__dict__[name]
    ref = weakref.ref(func)
    assert ref() is func
    assert gc.is_tracked(func)
    assert any(obj is vars(event_module) for obj in gc.get_referents(func))


def test_event_methods_defined_in_order():
    names = [n for n in vars(Event) if n in
             ("__init__", "wait_for_signal", "create_signal", "reset_timeout")]
    assert names == ["__init__", "wait_for_signal", "create_signal", "reset_timeout"]
