"""The CPython 3.6+ interpreters on this machine, for the task runner and the benchmark driver.

    python3 tools/pythons.py      # prints what find() returns

Candidates are every ``python3.N`` (and its ``-dbg`` twin) in pyenv's
``versions/*/bin`` folders and in each PATH directory, whatever N is, and
``python3`` and ``python3-dbg`` on PATH.  Each is asked what it is; two names
for one executable count once.  Runs on every interpreter it finds, 3.6 on.
"""
import collections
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


def describe(found):
    """Lines naming every interpreter found and what it is used for."""
    lines = ["CPython interpreters found (%d):" % len(found.release)]
    lines += ["  " + str(i) for i in found.release]
    lines += ["  not used, same minor version as above: " + str(i) for i in found.skipped]
    lines += ["  debug interpreter: " + str(i) for i in found.debug]
    return lines


if __name__ == "__main__":
    print("\n".join(describe(find())))
    sys.exit(0)
