"""The ``tavrik-event`` command: the event module run as the main program.

Each test runs the command as a user would, in a subprocess, and reads its
standard output through a pipe line by line as it arrives.  Timing bounds are
generous upper limits for a loaded machine; the only lower bounds are the
demonstration's own sleeps and timeouts, which no correct run can beat.
"""
import configparser
import contextlib
import json
import os
import queue
import re
import select
import shutil
import signal
import subprocess
import sys
import sysconfig
import textwrap
import threading
import time

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SRC = os.path.join(ROOT, "src")
MODULE = "tavrik.pypack.system.event"
DEMO_NAMES = ("time", "state", "_event", "thread1", "thread2", "_thread")

START_UP = 20.0      # interpreter start plus the first one-second sleep
BETWEEN = 10.0       # from the first result to the second (nominally <= 2 s)
QUIET = 1.0          # how long we watch for output that must not come
SIGNAL_EXIT = 10.0   # from sending a signal to the process having ended

# The work happens in the child processes the leak run does not see.
pytestmark = pytest.mark.leak_run_skip("runs the command in child processes")

posix_only = pytest.mark.skipif(os.name != "posix", reason="POSIX signals")

# A debug build of the interpreter (Debian's 3.11) can abort when SIGINT lands
# while it imports a module, in any program, this one or a plain script: the
# interrupt is already set when a helper of os.stat multiplies two ints, and the
# build's check of slot results ends the process.
DEBUG_BUILD_ABORT = "_Py_CheckSlotResult: Slot * of type int succeeded with an exception set"

# SIGINT during start-up can land inside threading's own Python code, in
# Condition.wait between the lock's release and the block that takes it back:
# the `with` block around the wait then releases the lock a second time and the
# interpreter ends with this error (status 1), in any program starting a thread.
THREADING_INTERRUPTED = re.compile(
    r'File "[^"]*threading\.py", line \d+, in __exit__\n.*\n'
    r"RuntimeError: release unlocked lock\s*$")

# CPython 3.9 and 3.10: when Ctrl-C interrupts Thread.start() and the program
# then ends, the new thread's bootstrap reads the finalised interpreter's state;
# with the freed-memory fill of PYTHONMALLOC=debug that is a segmentation fault
# (a plain script that starts daemon threads in a loop shows it too).
THREAD_START_CRASH = (3, 9) <= sys.version_info[:2] <= (3, 10) \
    and os.environ.get("PYTHONMALLOC") == "debug"


def find_command():
    """The command line that runs the demonstration, and extra path entries.

    The installed ``tavrik-event`` of this interpreter is preferred; without
    it the launcher is run from the source tree.
    """
    for where in (os.path.dirname(sys.executable), sysconfig.get_path("scripts")):
        found = shutil.which("tavrik-event", path=where)
        if found:
            return [found], []
    code = "from tavrik_event_demo.launcher import main; main()"
    return [sys.executable, "-c", code], [SRC]


COMMAND, EXTRA_PATH = find_command()


def environment(*path_dirs, warnings=None):
    """os.environ with `path_dirs` first on PYTHONPATH.

    Settings that would hide faults of the command (unbuffered output) or
    change its course (warnings as errors) are dropped; `warnings`, if given,
    becomes PYTHONWARNINGS.
    """
    env = dict(os.environ)
    for name in ("PYTHONUNBUFFERED", "PYTHONWARNINGS"):
        env.pop(name, None)
    if warnings is not None:
        env["PYTHONWARNINGS"] = warnings
    entries = [str(d) for d in path_dirs] + EXTRA_PATH
    if env.get("PYTHONPATH"):
        entries.append(env["PYTHONPATH"])
    env["PYTHONPATH"] = os.pathsep.join(entries)
    return env


def write_state(directory, source):
    """Write a ``state`` module holding `source` into `directory`."""
    directory.mkdir(parents=True, exist_ok=True)
    (directory / "state.py").write_text(textwrap.dedent(source))
    return directory


def marked_state(directory, marker):
    """A working ``state`` module that prints `marker` when imported."""
    return write_state(directory, """\
        print(%r)

        class SysState:
            P_State_GetHeartbeat = "heartbeat"
        """ % marker)


@contextlib.contextmanager
def interruptible_children():
    """Let children install their Ctrl-C handler even if we ignore SIGINT.

    A child inherits an ignored SIGINT, and the interpreter then leaves it
    ignored (for example under a shell that starts background jobs so).
    """
    if os.name != "posix" or signal.getsignal(signal.SIGINT) != signal.SIG_IGN:
        yield
        return
    signal.signal(signal.SIGINT, signal.default_int_handler)
    try:
        yield
    finally:
        signal.signal(signal.SIGINT, signal.SIG_IGN)


class Demo:
    """One run of the command, its output lines read as they arrive."""

    RESULT = re.compile(r"2222|None")

    def __init__(self, tmp_path, path_dirs, warnings=None):
        self._stderr = open(str(tmp_path / "stderr.txt"), "w+")
        with interruptible_children():
            self.proc = subprocess.Popen(
                COMMAND, stdout=subprocess.PIPE, stderr=self._stderr,
                env=environment(*path_dirs, warnings=warnings), cwd=str(tmp_path),
                universal_newlines=True)
        self.started = time.monotonic()
        self._lines = queue.Queue()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for line in self.proc.stdout:
            self._lines.put((time.monotonic(), line.rstrip("\r\n")))
        self._lines.put((time.monotonic(), None))

    def line(self, timeout):
        """Return (arrival time since start, text) of the next line."""
        try:
            at, text = self._lines.get(timeout=timeout)
        except queue.Empty:
            pytest.fail("no output line within %.0f s" % timeout)
        if text is None:
            pytest.fail("output ended; exit status %s, stderr:\n%s"
                        % (self.proc.wait(), self.stderr()))
        return at - self.started, text

    def result(self, timeout):
        """Return (arrival time since start, text) of the next result line.

        Each worker's line arrives whole, even when both workers wake on the
        same signal and print at the same moment.
        """
        at, text = self.line(timeout)
        assert self.RESULT.fullmatch(text), "unexpected output %r" % text
        return at, text

    def quiet_for(self, seconds):
        """Assert that no further output comes for `seconds`."""
        try:
            at, text = self._lines.get(timeout=seconds)
        except queue.Empty:
            return
        pytest.fail("unexpected output %r after %.1f s" % (text, at - self.started))

    def end_with(self, signum):
        """Send `signum`; return the exit status once the process has ended."""
        self.proc.send_signal(signum)
        try:
            return self.proc.wait(timeout=SIGNAL_EXIT)
        except subprocess.TimeoutExpired:
            pytest.fail("still running %.0f s after signal %d" % (SIGNAL_EXIT, signum))

    def wait(self, timeout):
        try:
            return self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            pytest.fail("still running after %.0f s" % timeout)

    def stderr(self):
        self._stderr.flush()
        self._stderr.seek(0)
        return self._stderr.read()

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        # The reader sees the end of the pipe once the process is gone; closing
        # the pipe under it instead would fail its read.
        self._reader.join(SIGNAL_EXIT)
        self.proc.stdout.close()
        self._stderr.close()


@pytest.fixture
def run_demo(tmp_path):
    """Start the command with the given directories first on PYTHONPATH."""
    runs = []

    def start(*path_dirs, warnings=None):
        demo = Demo(tmp_path, path_dirs, warnings)
        runs.append(demo)
        return demo

    yield start
    for demo in runs:
        demo.close()


@pytest.fixture(scope="module")
def module_file():
    """Path of the built module, as the command will find it."""
    code = "import importlib.util as u; print(u.find_spec(%r).origin)" % MODULE
    out = subprocess.check_output([sys.executable, "-c", code],
                                  env=environment(), universal_newlines=True)
    path = out.strip()
    assert os.path.isfile(path), "the module is not built: %r" % path
    return path


def main_error(stderr):
    """The exception line of the main program's traceback in `stderr`.

    The workers' own reports (of the same exception, for a broken ``state``)
    do not pass through the launcher, so its frame marks the main one.  A
    worker that fails at the same moment as the main thread may start its
    report in between: its heading lines are passed over.
    """
    lines = stderr.splitlines()
    frames = [i for i, line in enumerate(lines) if "launcher.py" in line]
    assert frames, "no traceback of the main program:\n" + stderr
    for line in lines[frames[-1] + 1:]:
        if re.match(r"Exception in thread |Traceback \(most recent call last\):$", line):
            continue
        if line and not line[0].isspace():
            return line
    pytest.fail("traceback without an exception line:\n" + stderr)


@pytest.mark.usefixtures("module_file")
def test_prints_both_results_then_keeps_running(run_demo):
    demo = run_demo()

    at, first = demo.result(START_UP)
    assert first == "2222"
    assert at >= 0.95, "signalled before the main thread's one-second sleep"

    at, second = demo.result(BETWEEN)
    assert second in ("2222", "None")
    if second == "None":
        # thread1 sleeps one second, then its wait times out after two.
        assert at >= 2.9, "thread1 timed out early, at %.2f s" % at

    demo.quiet_for(QUIET)
    assert demo.proc.poll() is None, "stopped instead of idling"
    assert "Traceback" not in demo.stderr()


@pytest.mark.usefixtures("module_file")
@pytest.mark.parametrize("warnings", ["error", "always"])
def test_warning_settings_neither_fail_nor_clutter_it(run_demo, warnings):
    # Thread.setDaemon, which the demonstration calls, warns from 3.10 on.
    demo = run_demo(warnings=warnings)
    assert demo.result(START_UP)[1] == "2222"
    demo.result(BETWEEN)
    assert demo.proc.poll() is None, "ended under PYTHONWARNINGS=%s:\n%s" % (
        warnings, demo.stderr())
    assert demo.stderr() == ""


def run_command(*args):
    """Run the command with `args` to its end: (exit status, stdout, stderr)."""
    proc = subprocess.run(COMMAND + list(args), stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, env=environment(),
                          universal_newlines=True, timeout=START_UP)
    return proc.returncode, proc.stdout, proc.stderr


def project_version():
    config = configparser.ConfigParser()
    config.read(os.path.join(ROOT, "setup.cfg"))
    return config["metadata"]["version"]


def test_help_describes_the_command_without_running_it():
    status, out, err = run_command("--help")
    assert (status, err) == (0, "")
    assert out.startswith("usage: tavrik-event [-h] [--version]\n")
    assert "Ctrl-C" in out and "2222" in out
    assert not re.search(r"^(2222|None)$", out, re.M), "the demonstration ran"


def test_version_names_the_release_without_running_it():
    status, out, err = run_command("--version")
    assert (status, err) == (0, "")
    match = re.fullmatch(r"tavrik-event (.+) \(Python (\d+\.\d+\.\d+)\)\n", out)
    assert match, out
    # From a source tree the metadata of an in-place build may be on the path, or none.
    expected = {project_version()}
    if COMMAND[0] == sys.executable:
        expected.add("(not installed)")
    assert match.group(1) in expected
    assert match.group(2) == "%d.%d.%d" % sys.version_info[:3]


@pytest.mark.parametrize("args", [["extra"], ["--seconds", "3"], ["-v"], ["--version=1"]],
                         ids=["positional", "unknown-option", "short-option", "option-value"])
def test_other_arguments_are_a_usage_error(args):
    status, out, err = run_command(*args)
    assert status == 2
    assert out == ""
    assert err.startswith("usage: tavrik-event")
    assert "tavrik-event: error: " in err


# Ctrl-C ends the command by the signal itself, as it ends the interpreter from
# 3.8 on, so that a shell sees a program killed by SIGINT (status 130).
@posix_only
@pytest.mark.parametrize("moment, signame, status", [
    ("idle", "SIGINT", -signal.SIGINT),
    ("start-up", "SIGINT", -signal.SIGINT),
    ("idle", "SIGTERM", -signal.SIGTERM),
], ids=["sigint-while-idle", "sigint-during-start-up", "sigterm-while-idle"])
def test_signal_ends_it(run_demo, tmp_path, moment, signame, status):
    if moment == "idle":
        demo = run_demo()
        demo.result(START_UP)    # the main thread has raised its signal
    else:
        demo = run_demo(marked_state(tmp_path / "user", "state imported"))
        assert demo.line(START_UP)[1] == "state imported"

    ended = demo.end_with(getattr(signal, signame))
    stderr = demo.stderr()
    if ended == -signal.SIGABRT and hasattr(sys, "gettotalrefcount") \
            and DEBUG_BUILD_ABORT in stderr:
        pytest.skip("the debug interpreter aborted on SIGINT during an import")
    if ended == 1 and moment == "start-up" and THREADING_INTERRUPTED.search(stderr):
        pytest.skip("SIGINT landed inside threading.Condition.wait's own Python code")
    if ended == -signal.SIGSEGV and moment != "idle" and THREAD_START_CRASH:
        pytest.skip("the interpreter crashed in a thread started as SIGINT came")
    assert ended == status, stderr
    assert "Traceback" not in stderr
    assert "KeyboardInterrupt" not in stderr


def read_lines(pipe, count, timeout):
    """The first `count` lines from the binary `pipe`, read without a thread."""
    deadline = time.monotonic() + timeout
    data = b""
    while data.count(b"\n") < count:
        remaining = deadline - time.monotonic()
        ready, _, _ = select.select([pipe], [], [], max(remaining, 0))
        if not ready:
            pytest.fail("%d of %d lines within %.0f s: %r" % (data.count(b"\n"), count,
                                                              timeout, data))
        chunk = os.read(pipe.fileno(), 4096)
        if not chunk:
            pytest.fail("output ended after %r" % data)
        data += chunk
    return data.decode().splitlines()[:count]


@posix_only
@pytest.mark.usefixtures("module_file")
@pytest.mark.parametrize("lines", [1, 2], ids=["reader-leaves-after-one-line",
                                               "reader-leaves-after-both"])
def test_ends_quietly_when_its_reader_goes(tmp_path, lines):
    # As `tavrik-event | head -n 1` (or -n 2): after the first line the second
    # may or may not have been written yet; after both, nothing more comes.
    with open(str(tmp_path / "stderr.txt"), "w+") as stderr:
        proc = subprocess.Popen(COMMAND, stdout=subprocess.PIPE, stderr=stderr,
                                env=environment(), cwd=str(tmp_path))
        try:
            assert read_lines(proc.stdout, lines, START_UP + BETWEEN)[0] == "2222"
            proc.stdout.close()
            status = proc.wait(timeout=BETWEEN)
        except subprocess.TimeoutExpired:
            pytest.fail("still running %.0f s after its reader went" % BETWEEN)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        stderr.seek(0)
        assert (status, stderr.read()) == (-signal.SIGPIPE, "")


# The interpreter's fatal error when a daemon thread holds a stream's lock at exit.
DAEMON_SHUTDOWN_ABORT = "could not acquire lock for <_io.BufferedWriter name='<stderr>'> " \
    "at interpreter shutdown"


@pytest.mark.parametrize("source, error", [
    ("raise LookupError('state is broken')",
     "LookupError: state is broken"),
    ("HEARTBEAT = 1",
     "AttributeError: module 'state' has no attribute 'SysState'"),
    ("class SysState:\n    pass\n",
     "AttributeError: type object 'SysState' has no attribute 'P_State_GetHeartbeat'"),
], ids=["state-fails-to-import", "no-SysState", "no-heartbeat-id"])
def test_start_up_error_is_reported(run_demo, tmp_path, source, error):
    demo = run_demo(write_state(tmp_path / "user", source))
    status = demo.wait(START_UP)
    stderr = demo.stderr()
    if status == -signal.SIGABRT and DAEMON_SHUTDOWN_ABORT in stderr:
        # Without a heartbeat id the worker that slept fails at the moment the
        # main thread does; the interpreter aborts its own shutdown when that
        # daemon thread still holds stderr's lock.
        status = 1
    assert status == 1, stderr
    assert "Traceback (most recent call last):" in stderr
    assert main_error(stderr) == error


@pytest.mark.parametrize("layout", ["on-pythonpath", "beside-module"])
def test_real_state_wins_over_stand_in(run_demo, tmp_path, module_file, layout):
    on_path = marked_state(tmp_path / "user", "state from PYTHONPATH")
    if layout == "on-pythonpath":
        demo = run_demo(on_path)
        expected = "state from PYTHONPATH"
    else:
        # A copy of the module with a client's state module beside it.
        tree = tmp_path / "client"
        system = tree / "tavrik" / "pypack" / "system"
        marked_state(system, "state beside module")
        shutil.copy(module_file, str(system))
        demo = run_demo(tree, on_path)
        expected = "state beside module"

    assert demo.line(START_UP)[1] == expected
    assert demo.result(START_UP)[1] == "2222"


@pytest.mark.usefixtures("module_file")
def test_normal_import_runs_no_demonstration(tmp_path):
    code = textwrap.dedent("""\
        import json, sys, threading
        before = threading.active_count()
        import %s as event
        print(json.dumps({
            "bound": [n for n in %r if n in vars(event)],
            "new_threads": threading.active_count() - before,
            "state_imported": "state" in sys.modules,
            "name": event.__name__,
            "names": sorted(n for n in vars(event) if not n.startswith("__")),
        }))
        """ % (MODULE, DEMO_NAMES))
    state_dir = marked_state(tmp_path / "user", "state imported")
    out = subprocess.check_output(
        [sys.executable, "-c", code], env=environment(state_dir),
        cwd=str(tmp_path), universal_newlines=True, timeout=START_UP)
    assert json.loads(out) == {
        "bound": [],
        "new_threads": 0,
        "state_imported": False,
        "name": MODULE,
        "names": ["Event", "Slots", "threading"],
    }


# A stand-in `state` whose import starts a prober: once the workers are bound in
# the running module's namespace, it makes one call of `expression` with them,
# prints the outcome and ends the process.  The heartbeat id, read only inside a
# worker's body, raises for the prober, so that a call that got past the binder
# shows by that and waits for nothing.
PROBING_STATE = """\
    import os, sys, threading, time

    class Reached(Exception):
        pass

    class _SysState(object):
        @property
        def P_State_GetHeartbeat(self):
            if threading.current_thread() is prober:
                raise Reached
            return "heartbeat"

    SysState = _SysState()

    def probe():
        namespace = vars(sys.modules["__main__"])
        deadline = time.monotonic() + %(timeout)r
        while "thread2" not in namespace:
            if time.monotonic() > deadline:
                outcome = "the workers were never bound"
                break
            time.sleep(0.001)
        else:
            workers = {"thread1": namespace["thread1"], "thread2": namespace["thread2"]}
            try:
                outcome = "returned %%r" %% (eval(%(expression)r, workers),)
            except Reached:
                outcome = "reached the body"
            except Exception as exc:
                outcome = "%%s: %%s" %% (type(exc).__name__, exc)
        sys.stdout.write("outcome: %%s\\n" %% outcome)
        sys.stdout.flush()
        os._exit(0)

    prober = threading.Thread(target=probe, daemon=True)
    prober.start()
    """


@pytest.mark.parametrize("expression, outcome", [
    ("thread1(1)", "TypeError: thread1() takes no arguments (1 given)"),
    ("thread2(1, 2)", "TypeError: thread2() takes no arguments (2 given)"),
    ("thread1(x=1)", "TypeError: thread1() takes no keyword arguments"),
    ("thread2(1, x=1)", "TypeError: thread2() takes no keyword arguments"),
    ("thread2(**{})", "reached the body"),
    ("[(f.__name__, f.__qualname__) for f in (thread1, thread2)]",
     "returned [('thread1', 'thread1'), ('thread2', 'thread2')]"),
], ids=["positional", "two-positional", "keyword", "keyword-checked-first",
        "empty-keywords-accepted", "names"])
def test_workers_take_no_arguments_and_carry_their_names(run_demo, tmp_path, expression,
                                                         outcome):
    demo = run_demo(write_state(tmp_path / "user", PROBING_STATE % {
        "expression": expression, "timeout": START_UP}))
    # The prober gives up on the names first, and says so.
    line = demo.line(START_UP + BETWEEN)[1]
    while Demo.RESULT.fullmatch(line):    # a worker may print before the prober ends it all
        line = demo.line(START_UP + BETWEEN)[1]
    assert line == "outcome: " + outcome, demo.stderr()
    assert demo.wait(START_UP) == 0
