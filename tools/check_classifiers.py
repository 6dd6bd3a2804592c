"""Check that setup.cfg's version classifiers name exactly the tested interpreters.

    python3 tools/check_classifiers.py

The tested interpreters are those every test session runs on, as pythons.py
finds them (the list ``nox -s interpreters`` prints): this machine's release
interpreters, and those inside the Debian root where ``.ci/in-newest-root``
runs the same sessions (CPython 3.14 on).  Each needs its
``Programming Language :: Python :: 3.N`` classifier, and no classifier may
name a version that was not tested.  Exit status 1 says which differ.
"""
import configparser
import os
import re
import sys

import pythons  # beside this script, so on the path of `python3 tools/check_classifiers.py`

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
VERSION_CLASSIFIER = re.compile(r"Programming Language :: Python :: (3\.\d+)$")


def classified():
    config = configparser.ConfigParser()
    config.read(os.path.join(ROOT, "setup.cfg"))
    lines = config["metadata"]["classifiers"].strip().splitlines()
    return {m.group(1) for m in map(VERSION_CLASSIFIER.match, (line.strip() for line in lines))
            if m}


def tested():
    """The minor versions of the release interpreters found, here and inside the
    Debian root, and why the root added none (None if it did)."""
    newest = pythons.find_newest()
    found = pythons.find().release + newest.found.release
    return {i.minor for i in found}, newest.why


def key(minor):
    return tuple(int(part) for part in minor.split("."))


def main():
    claimed = classified()
    found, root_missing = tested()
    if not found:
        sys.exit("no CPython 3.6+ interpreter found")
    print("tested: %s" % ", ".join(sorted(found, key=key)))
    print("classifiers: %s" % ", ".join(sorted(claimed, key=key)))
    untested = sorted(claimed - found, key=key)
    unclaimed = sorted(found - claimed, key=key)
    if untested:
        print("classified but not tested here: %s" % ", ".join(untested))
        if root_missing:
            print("no interpreter from the Debian root: %s" % root_missing)
    if unclaimed:
        print("tested but not classified: %s" % ", ".join(unclaimed))
    return 1 if untested or unclaimed else 0


if __name__ == "__main__":
    sys.exit(main())
