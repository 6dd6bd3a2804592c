"""Check that setup.cfg's version classifiers name exactly the tested interpreters.

    python3 tools/check_classifiers.py

The tested interpreters are those that ``nox -s interpreters`` lists, the
ones every test session runs on: this machine's, and those inside the Debian
root where ``.ci/in-newest-root`` runs the same sessions (CPython 3.14 on).
Each needs its ``Programming Language :: Python :: 3.N`` classifier, and no
classifier may name a version that was not tested.  Exit status 1 says which
differ.
"""
import configparser
import os
import re
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
VERSION_CLASSIFIER = re.compile(r"Programming Language :: Python :: (3\.\d+)$")
# A full CPython 3 version, as the session prints it for each interpreter.
FULL_VERSION = re.compile(r"\b(3\.\d+)\.\d+\b")
# Lines of the listing that name interpreters the test sessions do not run on.
NOT_TESTED = re.compile(r"not used|debug interpreter")


def classified():
    config = configparser.ConfigParser()
    config.read(os.path.join(ROOT, "setup.cfg"))
    lines = config["metadata"]["classifiers"].strip().splitlines()
    return {m.group(1) for m in map(VERSION_CLASSIFIER.match, (line.strip() for line in lines))
            if m}


def tested():
    """The minor versions that `nox -s interpreters` lists, and its whole output."""
    proc = subprocess.run(
        [sys.executable, "-m", "nox", "--noxfile", os.path.join(ROOT, "noxfile.py"),
         "-s", "interpreters"],
        stdout=subprocess.PIPE, stderr=subprocess.STDOUT, universal_newlines=True,
        cwd=ROOT, stdin=subprocess.DEVNULL)
    if proc.returncode != 0:
        sys.exit("nox -s interpreters failed:\n" + proc.stdout)
    minors = set()
    for line in proc.stdout.splitlines():
        if not NOT_TESTED.search(line):
            minors.update(FULL_VERSION.findall(line))
    return minors, proc.stdout


def key(minor):
    return tuple(int(part) for part in minor.split("."))


def main():
    claimed = classified()
    found, listing = tested()
    if not found:
        sys.exit("no interpreter found in the output of nox -s interpreters:\n" + listing)
    print("tested: %s" % ", ".join(sorted(found, key=key)))
    print("classifiers: %s" % ", ".join(sorted(claimed, key=key)))
    untested = sorted(claimed - found, key=key)
    unclaimed = sorted(found - claimed, key=key)
    if untested:
        print("classified but not tested here: %s" % ", ".join(untested))
        # Where the root cannot be used, the listing says why.
        print("".join(line + "\n" for line in listing.splitlines() if "Debian root" in line),
              end="")
    if unclaimed:
        print("tested but not classified: %s" % ", ".join(unclaimed))
    return 1 if untested or unclaimed else 0


if __name__ == "__main__":
    sys.exit(main())
