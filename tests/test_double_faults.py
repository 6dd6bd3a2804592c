"""Double faults: a fault in an operation of the hub, then another in the cleanup.

For each operation, tests/double_fault_child.py injects a fault at each point
i in turn, and then again at each point j that the run went on to reach after
it.  After every case: the process is alive; the exception that propagates is
the cleanup's own with the original as its ``__context__`` when the cleanup
failed, or the original unchanged when a retried step succeeded; no slot that
nobody waits on is left in the map (and if its removal kept failing, no later
wait is governed by it); no condition stays locked; and a new wait and signal
on the id work.

The search runs in a child process, so that a crash ends only the child: the
parent records the case and starts a new child after it.
"""
import os
import re
import signal
import subprocess
import sys

import pytest

from cbuild import BuildUnavailable, build_extension
from conftest import FRAME_PUSH_ASSERTION, event_module

pytestmark = pytest.mark.leak_run_skip("runs its searches in child processes")

HERE = os.path.dirname(os.path.abspath(__file__))
CHILD = os.path.join(HERE, "double_fault_child.py")
IMPORT_ROOT = os.path.dirname(os.path.dirname(os.path.dirname(
    os.path.dirname(os.path.abspath(event_module.__file__)))))

OPS = ["wait-expires", "wait-signalled", "wait-joins", "create_signal", "reset_timeout",
       "Slots", "Event"]
# Points of Python code that Slots() and Event() reach: Slots() only
# threading.Condition(), Event() none, so that only allocations fail there.
TICKS_OF = {"Slots": 1, "Event": 0}


# Damage that the interpreter's own code does under allocation failure and that
# shows only when the process ends, traced with AddressSanitizer to code the
# module never touches.
KNOWN_EXIT_CRASHES = {
    # _PyCode_InitOpcache frees the cache it has half made when its second
    # allocation fails but leaves the pointer set; code_dealloc frees it again
    # at exit.  Under PYTHONMALLOC=debug that is a fatal error.
    (3, 8): "CPython 3.8 frees a code object's opcache twice after a failed allocation",
}


@pytest.fixture(scope="session")
def alloc_helper(tmp_path_factory):
    """The directory of the allocation-failure helper module, or None."""
    directory = str(tmp_path_factory.mktemp("alloc_faults"))
    try:
        build_extension("alloc_faults.c", "alloc_faults", directory)
    except BuildUnavailable as why:
        return why
    return directory


# How a debug interpreter reports that it failed to make the frame of a Python
# function and set no exception: an assertion in ceval, or its check of the
# result of a call of a Python function.
DEBUG_FRAME_PUSH_SIGNS = [
    re.escape(FRAME_PUSH_ASSERTION),
    r"_Py_CheckFunctionResult: a function returned NULL without setting an exception"
    r"(.|\n)*SystemError: <function \S+ at 0x[0-9a-f]+> returned NULL",
]


def search(mode, op, helper):
    """Runs the child until it finishes; returns (cases, bad lines, notes, crashes)."""
    path = [IMPORT_ROOT] + ([helper] if isinstance(helper, str) else [])
    # A fixed hash seed: the same points in the same order in every child.
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(path), PYTHONHASHSEED="0")
    after, done, cases, bad, notes, crashes = None, False, 0, [], [], []
    while not done:
        command = [sys.executable, CHILD, mode, op] + (["--after", after] if after else [])
        proc = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              env=env, timeout=600)
        # A crash report may quote freed memory: bytes that are no text.
        proc.stdout = proc.stdout.decode("utf-8", "replace")
        proc.stderr = proc.stderr.decode("utf-8", "replace")
        last, tried = None, 0
        for line in proc.stdout.splitlines():
            word, _, rest = line.partition(" ")
            if word == "try":
                last = rest
                tried += 1
            elif word == "bad":
                bad.append(rest)
            elif word == "note":
                notes.append(rest)
            elif word == "done":
                done = True
                cases += int(rest.split()[-1])
            elif word == "unavailable":
                pytest.skip("no allocation-failure helper: %s" % helper)
        if done and proc.returncode != 0:
            # Every case ran; the process died on its way out.
            known = KNOWN_EXIT_CRASHES.get(sys.version_info[:2])
            if known and mode in ("mixed", "allocs"):
                notes.append("exit crash: " + known)
            else:
                crashes.append("on exit (status %d) %s" % (proc.returncode,
                                                         proc.stderr.strip()[-300:]))
        if not done:
            cases += tried
            assert last is not None and last != after, (proc.returncode, proc.stderr[-3000:])
            if mode in ("mixed", "allocs") and proc.returncode == -signal.SIGABRT \
                    and any(re.search(sign, proc.stderr) for sign in DEBUG_FRAME_PUSH_SIGNS):
                # A debug build's forms of the interpreter's failed frame push under
                # allocation failure (see test_faults.py).
                notes.append("%s frame-push-failed-without-exception (debug build's check)"
                             % last)
            else:
                crashes.append("%s (status %d) %s" % (last, proc.returncode,
                                                      proc.stderr.strip()[-300:]))
            after = last
    return cases, bad, notes, crashes


def grouped(lines):
    """One line per kind of finding: how many cases, and the first few of them."""
    groups = {}
    for line in lines:
        case, _, what = line.partition(" ")
        groups.setdefault(what, []).append(case)
    return ["%d x %s: %s%s" % (len(cases), what, " ".join(cases[:3]),
                               " ..." if len(cases) > 3 else "")
            for what, cases in sorted(groups.items(), key=lambda item: -len(item[1]))]


@pytest.mark.parametrize("op", OPS)
@pytest.mark.parametrize("mode", ["ticks", "mixed", "allocs"])
def test_double_faults(mode, op, alloc_helper):
    if mode != "ticks" and not isinstance(alloc_helper, str):
        pytest.skip("no allocation-failure helper: %s" % alloc_helper)
    cases, bad, notes, crashes = search(mode, op, alloc_helper)
    print("%s %s: %d cases" % (mode, op, cases))
    for line in grouped(notes):
        print("in the interpreter's own code, not the hub's:", line)
    assert not crashes, "crashed at %d cases:\n%s%s" % (
        len(crashes), "\n".join(crashes[:10]), "\n..." if len(crashes) > 10 else "")
    assert not bad, "%d broken promises:\n%s" % (len(bad), "\n".join(grouped(bad)))
    # The search reached the operation's points at all.
    assert cases > 0 or (mode != "allocs" and TICKS_OF.get(op) == 0)


# A waiter count of a Python type (a Slots subclass may store one) makes the
# count's own steps fail too.  Each runs once, as the statements do: a failed
# `_num -= 1` leaves the waiter counted, as the Python hub does, and a failed
# `_num == 0` leaves the slot to the next waiter, which finds it empty and
# retires it before waiting.
@pytest.mark.parametrize("op", ["wait-expires", "wait-joins"])
def test_double_faults_in_the_waiter_count(op):
    cases, bad, notes, crashes = search("counts", op, None)
    print("counts %s: %d cases" % (op, cases))
    assert not crashes, "crashed at %d cases:\n%s" % (len(crashes), "\n".join(crashes[:10]))
    assert not bad, "%d broken promises:\n%s" % (len(bad), "\n".join(grouped(bad)))
