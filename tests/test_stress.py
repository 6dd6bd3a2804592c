"""A short run of the stress program: the module holds, the Python hub breaks.

The full run and its options are in tests/support/stress.py.
"""
import io

import pytest
import stress

# The stress program has runs of its own; repeated, it would take minutes.
pytestmark = pytest.mark.leak_run_skip("the stress program, run on its own")


def report(summary):
    out = io.StringIO()
    stress.report(summary, out)
    return out.getvalue()


@pytest.mark.parametrize("switch_in_eq", [False, True], ids=["switch-in-hash", "and-in-eq"])
def test_module_keeps_every_waiter(switch_in_eq):
    # Ids that let other threads run while hashed, and also while compared,
    # where an insertion left unguarded would file a second entry for an id
    # (see test_races.py).
    summary = stress.run(hub="native", seconds=4, threads=16, seed=11, switch_in_eq=switch_in_eq)
    assert summary["violations"] == {}, report(summary)
    # the run did meet both ends of a wait (a loaded machine runs fewer rounds)
    assert summary["deliveries"] > 10 and summary["timeouts"] > 10, report(summary)
    assert summary["operations"]["reset"] > 0, report(summary)


# A waiter is lost to every signal when the signal never came to it, and as
# surely when it blocks on a slot that is no longer the map's entry.
LOST_WAITER = ["lost", "retired slot"]


def test_reference_hub_loses_waiters():
    """The straightforward hub is caught, well within the bound."""
    summary = stress.run(hub="reference", seconds=60, threads=16, seed=11, until=LOST_WAITER)
    assert any(summary["violations"].get(kind) for kind in LOST_WAITER), report(summary)
    assert summary["seconds"] < 60, report(summary)
