"""Classes that come and go, run out of version tags, or change while the
module looks at them: the hub must still read what the object protocol reads.

The module remembers the hub and slot classes it has checked.  Each test
here makes what it remembers stale: a class freed and another made at its
address, a version tag that repeats or runs out, a class changed by a
comparison in the middle of the module's own lookup.  Cases that may crash
the interpreter run in a child (tests/class_faults_child.py, under the debug
allocator).
"""
import ast
import os
import subprocess
import sys

import pytest

from conftest import IMPORT_ROOT

pytestmark = pytest.mark.leak_run_skip("runs in child processes")

CHILD = os.path.join(os.path.dirname(os.path.abspath(__file__)), "class_faults_child.py")


def run_case(case):
    """What the child's ``case`` saw, read from its one line of output."""
    env = dict(os.environ)
    env["PYTHONMALLOC"] = "debug"
    env["PYTHONPATH"] = os.pathsep.join([IMPORT_ROOT] + sys.path)
    proc = subprocess.run(
        [sys.executable, CHILD, case], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
        env=env, universal_newlines=True, timeout=120)
    assert proc.returncode == 0, "the child ended with status %d:\n%s" % (
        proc.returncode, proc.stderr[-4000:])
    return ast.literal_eval(proc.stdout.splitlines()[-1])


# --- a class at the address of a freed remembered class -----------------------

NO_TAGS = pytest.mark.skipif(
    sys.version_info < (3, 13),
    reason="before 3.13 a class gets a new version tag however often it changes")
REPEATED_TAGS = pytest.mark.skipif(
    sys.version_info >= (3, 11),
    reason="from 3.11 on the interpreter never gives a version tag twice")

REUSE_CASES = [
    # A hub class whose members sit where a plain hub keeps its attributes.
    pytest.param("reused-hub-member", [([], "payload", 7)] * 8, marks=NO_TAGS,
                 id="no-tags-hub-class-with-slots-members"),
    # A slot class whose member is set before the slot's own attributes.
    pytest.param("reused-slot-member", [(None, "k", 0, 5, None, "object")] * 8, marks=NO_TAGS,
                 id="no-tags-slot-class-with-a-slots-member"),
    # After a cache clear the new class gets the freed one's tag too.
    pytest.param("reused-hub-property", ("payload", 7), marks=REPEATED_TAGS,
                 id="cache-cleared-hub-class-with-a-slot-map-property"),
]


@pytest.mark.parametrize("case, expected", REUSE_CASES)
def test_a_class_at_the_address_of_a_freed_remembered_class(case, expected):
    # The child makes classes until one takes the freed class's address, and
    # asserts nothing; "kept alive" means that the module holds the old class,
    # so that no other can take its place: then only the new class's behaviour
    # is shown.
    seen = run_case(case)
    assert seen["old class"] in ("freed, its address reused", "kept alive")
    # Where the interpreter tells the tag: the new class really has none.
    assert seen.get("tag") in (0, None)
    assert seen["runs"] == expected


INIT_REPLACEMENTS = [
    # The replacement runs, records its call and hands on to the original.
    pytest.param("function", ("returned", None), [("k",)], id="python-function"),
    pytest.param("int", ("raised", "TypeError", "'int' object is not callable"), [], id="int"),
    pytest.param("method",
                 ("raised", "TypeError", "__init__() takes exactly 1 positional argument (2 given)"),
                 [], id="another-method-of-the-module"),
]


@pytest.mark.parametrize("replacement, result, calls", INIT_REPLACEMENTS)
def test_slots_init_replaced_while_the_module_checks_the_class(replacement, result, calls):
    # A key of the slot class compares like "_timeout": looking _timeout up
    # in the class replaces Slots.__init__.  The new slot is made as
    # Slots(id) would make it now, with the __init__ the class has then.
    assert run_case("init-replaced-by-" + replacement) == {
        "fired": True, "result": result, "calls": calls, "map": {}}
