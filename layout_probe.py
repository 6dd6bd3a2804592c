"""Does the running interpreter's internal layout match native/layout.h?

    python3 layout_probe.py     # prints the verdict for this interpreter

setup.py asks this before it compiles the extension: only when native/layout_check.c
compiles against this interpreter's own internal headers does the build define
EVENT_LAYOUT_CHECKED, which compiles the direct reads of an instance's values
array.  Any other outcome (no internal headers, a field that moved, a version
with no mirror, a compiler that cannot be run) builds the public path instead.
Runs on every interpreter 3.6 on; needs nothing but the C compiler the
interpreter was built with (or $CC).
"""
import os
import re
import shlex
import subprocess
import sys
import sysconfig
import tempfile

NATIVE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "native")
CHECK = os.path.join(NATIVE, "layout_check.c")
LAYOUT = os.path.join(NATIVE, "layout.h")


def mirrored_versions(layout=LAYOUT):
    """The (3, minor) versions whose layout native/layout.h mirrors, read from
    its EVENT_LAYOUT_FIRST_MINOR and EVENT_LAYOUT_LAST_MINOR."""
    with open(layout, encoding="utf-8") as f:
        bounds = dict(re.findall(r"^#define EVENT_LAYOUT_(FIRST|LAST)_MINOR (\d+)$", f.read(),
                                 re.MULTILINE))
    return [(3, minor) for minor in range(int(bounds["FIRST"]), int(bounds["LAST"]) + 1)]


MIRRORED = mirrored_versions()


def verdict(include=None):
    """Returns (agrees, why): agrees is True only if the probe compiled against
    the headers in `include` (by default the running interpreter's)."""
    minor = sys.version_info[:2]
    if minor not in MIRRORED:
        return False, "no layout mirrored for %d.%d" % minor
    if sysconfig.get_config_var("Py_GIL_DISABLED"):
        return False, "a free-threaded build"
    if sys.platform == "win32":
        return False, "no probe compile on Windows"
    include = include or sysconfig.get_paths()["include"]
    internal = os.path.join(include, "internal", "pycore_dict.h")
    if not os.path.exists(internal):
        return False, "no internal headers in %s" % include
    cc = shlex.split(os.environ.get("CC") or sysconfig.get_config_var("CC") or "cc")
    with tempfile.TemporaryDirectory() as scratch:
        command = cc + ["-w", "-c", "-I" + NATIVE, "-I" + include, CHECK,
                        "-o", os.path.join(scratch, "layout_check.o")]
        try:
            run = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                 stdin=subprocess.DEVNULL, universal_newlines=True,
                                 timeout=120)
        except (OSError, subprocess.SubprocessError) as error:
            return False, "the probe compile could not run: %s" % error
    if run.returncode != 0:
        first = next((line for line in run.stdout.splitlines() if "error" in line),
                     run.stdout.strip()[:200])
        return False, "the headers disagree: %s" % first
    return True, "checked against %s" % include


def describe():
    agrees, why = verdict()
    return "%d.%d values-array layout: %s (%s)" % (
        sys.version_info[0], sys.version_info[1], "compiled" if agrees else "public path", why)


if __name__ == "__main__":
    print(describe())
