"""The CPython 3.6+ interpreters on this machine, for the task runner, the benchmark
driver and the classifier check.

    python3 tools/pythons.py      # prints what find() and find_newest() return

Candidates are every ``python3.N`` (and its ``-dbg`` twin) in pyenv's
``versions/*/bin`` folders and in each PATH directory, whatever N is, and
``python3`` and ``python3-dbg`` on PATH.  Each is asked what it is; two names
for one executable count once.  Runs on every interpreter it finds, 3.6 on.

The interpreters newer than this machine's libc runs (CPython 3.14 on) live in
a Debian root, where ``.ci/in-newest-root`` runs commands: ``find_newest()``
asks this same script inside it what it finds there.
"""
import collections
import json
import os
import re
import shutil
import subprocess
import sys

OLDEST = (3, 6)
NAME = re.compile(r"python3(\.\d+)?(-dbg)?$")

_PROBE = (
    "import os, platform, sys;"
    "print(platform.python_implementation());"
    "print('%d.%d.%d' % sys.version_info[:3]);"
    "print(int(hasattr(sys, 'gettotalrefcount')));"
    "print(os.path.realpath(sys.executable))"
)


class Interpreter(collections.namedtuple("Interpreter", "path version debug real")):
    """path: the name it was found under; version: (major, minor, micro);
    debug: it has sys.gettotalrefcount; real: its executable, links resolved."""

    @property
    def minor(self):
        return "%d.%d" % self.version[:2]

    def __str__(self):
        return "%-6s %-8s %s" % (self.minor, "%d.%d.%d" % self.version, self.path)


Found = collections.namedtuple("Found", "release debug skipped")

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# The command that runs another command inside the Debian root, and the
# variable it sets there.
NEWEST_ROOT = os.path.join(ROOT, ".ci", "in-newest-root")
INSIDE_NEWEST_ROOT = bool(os.environ.get("TAVRIK_EVENT_IN_NEWEST_ROOT"))
# Newest(found, why): the Found inside the root, and why it is empty if it is.
Newest = collections.namedtuple("Newest", "found why")
NOTHING = Found([], [], [])


def probe(path):
    """Returns an Interpreter for a CPython 3.6+ at path, or None."""
    try:
        out = subprocess.run(
            [path, "-c", _PROBE], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
            stdin=subprocess.DEVNULL, universal_newlines=True, timeout=30)
    except (OSError, subprocess.SubprocessError):
        return None
    lines = out.stdout.splitlines()
    if out.returncode != 0 or len(lines) != 4 or lines[0] != "CPython":
        return None
    version = tuple(int(part) for part in lines[1].split("."))
    if version[:2] < OLDEST:
        return None
    return Interpreter(path, version, lines[2] == "1", lines[3])


def pyenv_root():
    """pyenv's folder: what `pyenv root` says, else $PYENV_ROOT or ~/.pyenv if there."""
    pyenv = shutil.which("pyenv")
    if pyenv:
        try:
            root = subprocess.run(
                [pyenv, "root"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                stdin=subprocess.DEVNULL, universal_newlines=True, timeout=30).stdout.strip()
        except (OSError, subprocess.SubprocessError):
            root = ""
        if root:
            return root
    root = os.environ.get("PYENV_ROOT") or os.path.expanduser("~/.pyenv")
    return root if os.path.isdir(root) else None


def _named(directory):
    """Executables in directory whose names NAME matches."""
    try:
        # python3.N before python3, so that an interpreter goes by its most telling name.
        names = sorted((n for n in os.listdir(directory) if NAME.match(n)),
                       key=lambda n: (NAME.match(n).group(1) is None, n))
    except OSError:
        return []
    paths = (os.path.join(directory, n) for n in names)
    return [p for p in paths if os.path.isfile(p) and os.access(p, os.X_OK)]


def candidates():
    """pyenv's interpreters by version folder, then PATH's in PATH order."""
    found = []
    root = pyenv_root()
    if root:
        versions = os.path.join(root, "versions")
        for version in sorted(os.listdir(versions)) if os.path.isdir(versions) else []:
            found += _named(os.path.join(versions, version, "bin"))
    for directory in os.environ.get("PATH", "").split(os.pathsep):
        found += _named(directory or ".")
    return found


def find():
    """Found(release, debug, skipped): one release interpreter per minor version,
    the first found, sorted by version; every debug interpreter; and the release
    interpreters left out because an earlier one had the same minor version."""
    seen = set()
    chosen = {}
    debug = []
    skipped = []
    for path in candidates():
        # Names linking to an executable already asked need no asking.
        if os.path.realpath(path) in seen:
            continue
        interp = probe(path)
        if interp is None or interp.real in seen:
            continue
        seen.add(interp.real)
        if interp.debug:
            debug.append(interp)
        elif interp.minor in chosen:
            skipped.append(interp)
        else:
            chosen[interp.minor] = interp
    return Found(sorted(chosen.values(), key=lambda i: i.version), debug, skipped)


def _run(command, timeout):
    """(exit status, stdout) of command, or (None, why) if it did not run."""
    try:
        proc = subprocess.run(
            command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
            stdin=subprocess.DEVNULL, universal_newlines=True, timeout=timeout)
    except (OSError, subprocess.SubprocessError) as exc:
        return None, str(exc)
    return proc.returncode, proc.stdout


def find_newest():
    """Newest(found, why): what find() finds inside the Debian root of
    .ci/in-newest-root, paths as they read inside it; nothing, with the reason,
    where the root cannot be used (or this already runs inside it)."""
    if INSIDE_NEWEST_ROOT:
        return Newest(NOTHING, "this runs inside the root")
    status, out = _run([NEWEST_ROOT, "--check"], 60)
    if status != 0:
        return Newest(NOTHING, out.strip() or "%s --check failed" % NEWEST_ROOT)
    status, out = _run([NEWEST_ROOT, "python3", os.path.abspath(__file__), "--json"], 300)
    if status != 0:
        return Newest(NOTHING, "asking inside the root failed: %s" % out.strip())
    # The last line: whatever the root prints before it is not ours.
    data = json.loads(out.strip().splitlines()[-1])
    found = Found(*([Interpreter(i[0], tuple(i[1]), i[2], i[3]) for i in data[key]]
                    for key in Found._fields))
    return Newest(found, None if found.release else "no interpreter inside the root")


def describe(found, newest=None):
    """Lines naming every interpreter found and what it is used for; with
    ``newest``, those inside the Debian root too."""
    lines = ["CPython interpreters found (%d):" % len(found.release)]
    lines += ["  " + str(i) for i in found.release]
    lines += ["  not used, same minor version as above: " + str(i) for i in found.skipped]
    lines += ["  debug interpreter: " + str(i) for i in found.debug]
    if newest is not None and newest.found.release:
        lines += ["CPython interpreters inside the Debian root, for .ci/in-newest-root (%d):"
                  % len(newest.found.release)]
        lines += describe(newest.found)[1:]
    elif newest is not None:
        lines += ["CPython interpreters inside the Debian root: none (%s)" % newest.why]
    return lines


if __name__ == "__main__":
    if sys.argv[1:] == ["--json"]:
        print(json.dumps(find()._asdict()))
    else:
        print("\n".join(describe(find(), None if INSIDE_NEWEST_ROOT else find_newest())))
    sys.exit(0)
