"""``tavrik-event``: run ``tavrik.pypack.system.event`` as the main program.

``python -m`` cannot run an extension module, and the extension loader looks
the initialisation function up by the last component of the module's name,
so the module cannot simply be loaded under the name "__main__".  We do what
``python -m`` does for a module written in Python instead: the module is
created from its own spec (dotted name, file, loader); then, before its body
runs, its ``__name__`` is set to "__main__" and it takes the place of
``__main__`` in ``sys.modules``.  The body then sees that it is the main
program and runs the demonstration, which idles until interrupted.

Import path while the module runs:

* the module's own directory comes first, as a program's directory does, so
  that the client package's ``state`` module beside it imports as the
  top-level ``state`` the demonstration expects;
* ``fallback/`` of this package, holding a stand-in ``state``, comes last, so
  that any real ``state`` on the path wins over it.

Ctrl-C ends the program the way the interpreter ends on an unhandled
KeyboardInterrupt from 3.8 on, on every version: with no traceback, by SIGINT
itself, so that the shell sees a program killed by the signal (it reports
status 130 and starts its prompt on a line of its own).  Any other error raised
while it starts is reported by the interpreter as usual.  When
standard output is a pipe or a socket and its reader goes away (``tavrik-event
| head -1``), the program ends as ``cat`` does there, killed by SIGPIPE (the
shell's status 141) with nothing on standard error: on the next line a worker
writes, or, when none is left to write, as soon as the reader has gone.

The command takes no arguments of its own besides ``--help`` and
``--version``, which answer without running the demonstration.
"""
import argparse
import importlib.util
import io
import os
import select
import signal
import stat
import sys
import threading
import warnings

MODULE = "tavrik.pypack.system.event"
FALLBACK_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fallback")
# Where no signal can end the process (Windows), the status the interpreter
# itself exits with there after Ctrl-C: STATUS_CONTROL_C_EXIT.
EXIT_INTERRUPTED_WINDOWS = 0xC000013A
DISTRIBUTION = "tavrik-event"
DESCRIPTION = """\
Run the demonstration of %s.

Two worker threads wait on the heartbeat id of the client package's `state`
module (a stand-in ships with this command), the main thread signals it once
with 2222 after one second, and each worker prints what its wait returned:
"2222", or "None" when it arrived after the signal and its two-second wait ran
out. The program then idles until Ctrl-C, which ends it by the signal, as it
ends the interpreter (a shell reports status 130).""" % MODULE
# The demonstration calls Thread.setDaemon(True), deprecated since 3.10.  That
# one warning is the demonstration's own and says nothing to its user: it
# neither fails the run under -W error nor shows.
SET_DAEMON_WARNING = r"setDaemon\(\) is deprecated"


def version():
    """The installed distribution's version, or a note that it is not installed."""
    try:
        from importlib.metadata import PackageNotFoundError, version as found
    except ImportError:  # Python 3.6 and 3.7
        try:
            import pkg_resources
        except ImportError:
            return "(version unknown: no importlib.metadata or pkg_resources)"
        try:
            return pkg_resources.get_distribution(DISTRIBUTION).version
        except pkg_resources.DistributionNotFound:
            return "(not installed)"
    try:
        return found(DISTRIBUTION)
    except PackageNotFoundError:
        return "(not installed)"


def parse_arguments(argv):
    """Answer --help and --version (exit 0); any other argument is a usage error (exit 2)."""
    parser = argparse.ArgumentParser(prog="tavrik-event", description=DESCRIPTION,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--version", action="version",
                        version="%s %s (Python %d.%d.%d)"
                        % ((DISTRIBUTION, version()) + tuple(sys.version_info[:3])))
    parser.parse_args(argv)


def find_module():
    """Return the spec of the built module, without importing the module."""
    spec = importlib.util.find_spec(MODULE)
    if spec is None or spec.origin is None:
        raise ModuleNotFoundError("No module named %r" % MODULE, name=MODULE)
    return spec


def line_buffer_stdout():
    """Make every printed line reach standard output at once, pipes included."""
    out = sys.stdout
    if hasattr(out, "reconfigure"):
        out.reconfigure(line_buffering=True)
    elif isinstance(out, io.TextIOWrapper):
        # Python 3.6: wrap the same binary stream again, settings unchanged.
        out.flush()
        encoding, errors = out.encoding, out.errors
        wrapped = io.TextIOWrapper(
            out.detach(), encoding=encoding, errors=errors,
            newline=None if os.name == "nt" else "\n", line_buffering=True)
        if sys.__stdout__ is out:
            sys.__stdout__ = wrapped
        sys.stdout = wrapped


def end_with_reader():
    """On POSIX, when standard output is a pipe or a socket: end the process by
    SIGPIPE once its reader has gone, instead of raising BrokenPipeError.

    A write after that point gets the signal's default action, as it does in
    ``cat``.  The demonstration idles after its two lines, so a watcher thread
    waits for the reader to go (poll() reports an error condition on the write
    end then) and sends the signal itself.
    """
    if not hasattr(signal, "SIGPIPE") or not hasattr(select, "poll"):
        return
    try:
        fd = sys.stdout.fileno()
        mode = os.fstat(fd).st_mode
    except (AttributeError, ValueError, OSError, io.UnsupportedOperation):
        return
    if not (stat.S_ISFIFO(mode) or stat.S_ISSOCK(mode)):
        return
    signal.signal(signal.SIGPIPE, signal.SIG_DFL)
    watcher = threading.Thread(target=watch_reader, args=(fd,),
                               name="tavrik-event-reader-watch", daemon=True)
    watcher.start()


def watch_reader(fd):
    """Block until `fd` reports an error or a hang-up; then SIGPIPE this process."""
    poller = select.poll()
    poller.register(fd, 0)    # error conditions are reported whatever is asked for
    if any(flags & (select.POLLERR | select.POLLHUP) for _, flags in poller.poll()):
        os.kill(os.getpid(), signal.SIGPIPE)


def end_by_interrupt():
    """End the process as killed by SIGINT, as CPython 3.8+ does after an
    unhandled KeyboardInterrupt: the signal's default action, re-raised."""
    # A second Ctrl-C from here on ends the process at once, without a traceback.
    signal.signal(signal.SIGINT, signal.SIG_DFL)
    for stream in (sys.stdout, sys.stderr):
        try:
            stream.flush()
        except (AttributeError, ValueError, OSError):
            pass    # closed, gone, or its reader left: nothing more can be said
    if os.name != "posix":
        sys.exit(EXIT_INTERRUPTED_WINDOWS)
    os.kill(os.getpid(), signal.SIGINT)
    # The kernel ends every thread before this one runs on; should it not:
    sys.exit(128 + signal.SIGINT)


def run_as_main(spec):
    """Create the module from `spec` as ``__main__`` and run its body."""
    module = importlib.util.module_from_spec(spec)
    module.__name__ = "__main__"
    sys.modules["__main__"] = module
    spec.loader.exec_module(module)


def main(argv=None):
    parse_arguments(sys.argv[1:] if argv is None else argv)
    warnings.filterwarnings("ignore", message=SET_DAEMON_WARNING, category=DeprecationWarning)
    try:
        spec = find_module()
        sys.path.insert(0, os.path.dirname(spec.origin))
        sys.path.append(FALLBACK_DIR)
        sys.argv[0] = spec.origin
        line_buffer_stdout()
        end_with_reader()
        run_as_main(spec)
    except KeyboardInterrupt:
        end_by_interrupt()
