"""More than one interpreter in a process: sub-interpreters and re-initialisation.

The module serves one interpreter per process.  Whichever interpreter loads it
first gets a working module; every other one gets the interpreter-change
ImportError, or (once the first has gone) a working module again, but never
the module of an interpreter that has been finalised: its namespace has been
cleared, and `Event` would be None.  A new interpreter may or may not be given
the address of one that has gone, so every case here holds whatever address it
gets.

Every case runs in a child process, where each interpreter reports one line:
"works" (the hub signals and times out), "refused <message>" (ImportError) or
"broken <what>" (anything else).
"""
import os
import subprocess
import sys
import textwrap

import pytest

from cbuild import BuildUnavailable, build_embedding
from conftest import event_module

pytestmark = pytest.mark.leak_run_skip("runs other interpreters in child processes")

IMPORT_ROOT = os.path.dirname(os.path.dirname(os.path.dirname(
    os.path.dirname(os.path.abspath(event_module.__file__)))))

CHANGE = ("refused Interpreter change detected - this module can only be loaded "
          "into one interpreter per process.")

# What each interpreter runs; it writes with os.write, which needs no sys.stdout
# of its own (a sub-interpreter started from C has the process's file descriptors).
PROBE = textwrap.dedent(r'''
    import os
    def report(line):
        os.write(1, (line + "\n").encode())
    try:
        import tavrik.pypack.system.event as event
    except ImportError as exc:
        report("refused %s" % exc)
    else:
        try:
            hub = event.Event()
            hub.create_signal("id", "lost")
            answer = hub.wait_for_signal("id", 0)
            if answer is not None or hub._slot_map:
                report("broken %r %r" % (answer, hub._slot_map))
            else:
                report("works")
        except Exception as exc:
            report("broken %s: %s (Event is %r)" % (
                type(exc).__name__, exc, vars(event).get("Event")))
''')

# Ways to run PROBE in a new sub-interpreter from Python; each ends it again.
RUNNERS = {
    "testcapi": textwrap.dedent('''
        from _testcapi import run_in_subinterp
        def run_sub(code):
            run_in_subinterp(code)
    '''),
    # The interpreters' own module: 3.8 to 3.12 as _xxsubinterpreters, 3.13 on
    # as _interpreters.  Legacy settings (a shared interpreter lock), which a
    # module without a per-interpreter declaration needs.
    "interpreters": textwrap.dedent('''
        import sys
        try:
            import _interpreters as interpreters
            make = lambda: interpreters.create("legacy")
        except ImportError:
            import _xxsubinterpreters as interpreters
            if sys.version_info >= (3, 12):
                make = lambda: interpreters.create(isolated=False)
            else:
                make = interpreters.create
        def run_sub(code):
            sub = make()
            try:
                interpreters.run_string(sub, code)
            finally:
                interpreters.destroy(sub)
    '''),
}


def run_child(runner, body):
    """Runs ``body`` after RUNNERS[runner] in a child; returns (lines, stderr, status)."""
    code = "\n".join([
        "import sys",
        "try:",
        textwrap.indent(RUNNERS[runner], "    "),
        "except ImportError:",
        "    print('unavailable')",
        "    sys.exit(0)",
        "PROBE = %r" % PROBE,
        textwrap.dedent(body),
    ])
    env = dict(os.environ, PYTHONPATH=IMPORT_ROOT)
    proc = subprocess.run([sys.executable, "-c", code], stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, universal_newlines=True, env=env, timeout=120)
    lines = proc.stdout.splitlines()
    if lines == ["unavailable"]:
        pytest.skip("this interpreter has no %s sub-interpreters" % runner)
    return lines, proc.stderr, proc.returncode


def assert_never_dead(lines):
    """The first loader works; every later one works again or gets the refusal."""
    assert lines and lines[0] == "works", lines
    for line in lines[1:]:
        assert line in ("works", CHANGE), lines


@pytest.mark.parametrize("runner", sorted(RUNNERS))
def test_sub_interpreter_first_then_the_main_one_is_refused(runner):
    lines, stderr, status = run_child(runner, '''
        run_sub(PROBE)
        exec(PROBE)
        print("main goes on")
    ''')
    # The main interpreter is alive all along: it is another interpreter.
    assert lines == ["works", CHANGE, "main goes on"], stderr
    assert (status, stderr) == (0, "")


@pytest.mark.parametrize("runner", sorted(RUNNERS))
def test_sub_interpreters_in_turn_never_get_a_dead_module(runner):
    # Each one is finalised before the next starts, which makes it likely that
    # the next is given the same address.
    lines, stderr, status = run_child(runner, '''
        for _ in range(4):
            run_sub(PROBE)
        exec(PROBE)
    ''')
    assert len(lines) == 5, (lines, stderr)
    assert_never_dead(lines[:4])
    assert lines[4] == CHANGE
    assert (status, stderr) == (0, "")


@pytest.mark.parametrize("runner", sorted(RUNNERS))
def test_main_interpreter_first_then_sub_interpreters_are_refused(runner):
    lines, stderr, status = run_child(runner, '''
        exec(PROBE)
        for _ in range(2):
            run_sub(PROBE)
        exec(PROBE)
    ''')
    assert lines == ["works", CHANGE, CHANGE, "works"], stderr
    assert (status, stderr) == (0, "")


# Set by a run that must show the embedding case (CI, on interpreters known to
# have a shared libpython): there a program that cannot be built fails the test.
EMBEDDING_REQUIRED = os.environ.get("TAVRIK_EVENT_REQUIRE_EMBEDDING") == "1"


@pytest.fixture(scope="module")
def embedding_program(tmp_path_factory):
    try:
        return build_embedding("embed_twice.c", "embed_twice",
                               str(tmp_path_factory.mktemp("embed")))
    except BuildUnavailable as why:
        if EMBEDDING_REQUIRED:
            pytest.fail("cannot build the embedding program, which this run requires: %s"
                        % why)
        pytest.skip("cannot build an embedding program here: %s" % why)


def test_reinitialised_interpreter_never_gets_a_dead_module(embedding_program):
    env = dict(os.environ, PYTHONPATH=IMPORT_ROOT)
    # A venv's interpreter sets these for its children; the program has its own
    # home, found from its own path (embed_twice.c names it), whatever PATH holds.
    for name in ("PYTHONHOME", "__PYVENV_LAUNCHER__"):
        env.pop(name, None)
    proc = subprocess.run([embedding_program, "3", PROBE], stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, universal_newlines=True, env=env, timeout=120)
    lines = proc.stdout.splitlines()
    assert lines[0::2] == ["round 1", "round 2", "round 3"], (lines, proc.stderr)
    assert_never_dead(lines[1::2])
    assert (proc.returncode, proc.stderr) == (0, "")
