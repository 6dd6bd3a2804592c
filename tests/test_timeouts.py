"""Timeout validation of wait_for_signal and reset_timeout."""
import builtins
import sys
from decimal import Decimal
from fractions import Fraction

import pytest

from conftest import event_module, monotonic

Slots = event_module.Slots


class IntSub(int):
    pass


class FloatSub(float):
    pass


class EqualsNone(object):
    """Not a number, but claims equality with None."""

    def __eq__(self, other):
        return other is None

    __hash__ = object.__hash__


class NotNegative(object):
    """Compares like a non-negative number, yet is neither int nor float."""

    def __ge__(self, other):
        return True


class SaysNegative(int):
    """An int subclass whose own comparison reports it negative."""

    def __ge__(self, other):
        return False


class Boom(Exception):
    pass


class RaisingCompare(float):
    def __ge__(self, other):
        raise Boom("compare")


class BadTruth(object):
    def __bool__(self):
        raise Boom("truth")


class FalsyCompare(int):
    def __ge__(self, other):
        return BadTruth()


class RaisingEquality(object):
    def __eq__(self, other):
        raise Boom("equality")

    __hash__ = object.__hash__


# Accepted by both operations, each handed on unchanged.
VALID = [
    pytest.param(0, id="int-0"),
    pytest.param(0.0, id="float-0"),
    pytest.param(-0.0, id="negative-zero"),
    pytest.param(0.25, id="float"),
    pytest.param(3, id="int"),
    pytest.param(False, id="False"),
    pytest.param(True, id="True"),
    pytest.param(IntSub(2), id="int-subclass"),
    pytest.param(FloatSub(0.5), id="float-subclass"),
    pytest.param(10 ** 100, id="huge-int"),
    pytest.param(float("inf"), id="inf"),
    pytest.param(None, id="None"),
]

# Rejected by both operations.
INVALID = [
    pytest.param(-1, id="negative-int"),
    pytest.param(-0.5, id="negative-float"),
    pytest.param(float("-inf"), id="negative-inf"),
    pytest.param(float("nan"), id="nan"),
    pytest.param(Decimal("1"), id="Decimal"),
    pytest.param(Fraction(1, 2), id="Fraction"),
    pytest.param("1", id="str"),
    pytest.param(b"1", id="bytes"),
    pytest.param(1j, id="complex"),
    pytest.param([1], id="list"),
    pytest.param(object(), id="object"),
    pytest.param(NotNegative(), id="number-like"),
    pytest.param(SaysNegative(5), id="int-subclass-says-negative"),
]


@pytest.mark.parametrize("timeout", VALID)
def test_wait_hands_a_valid_timeout_to_the_condition(ev, recorded, capsys, timeout):
    recorded.passthrough = False      # the wait reports a timeout at once
    assert ev.wait_for_signal("k", timeout) is None
    waits = recorded.waits()
    assert len(waits) == 1 and list(waits[0]) == ["timeout"]
    assert waits[0]["timeout"] is timeout
    assert ev._slot_map == {}
    assert capsys.readouterr().out == ""


def test_wait_accepts_an_object_equal_to_none(ev, recorded, capsys):
    recorded.passthrough = False
    timeout = EqualsNone()
    assert ev.wait_for_signal("k", timeout) is None
    assert [w["timeout"] for w in recorded.waits()] == [timeout]
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("timeout", INVALID)
def test_wait_reports_an_invalid_timeout(ev, recorded, capsys, timeout):
    assert ev.wait_for_signal("k", timeout) is None
    assert capsys.readouterr() == ("set timeout error\n", "")
    assert recorded.conditions == []      # no slot was made
    assert ev._slot_map == {}


@pytest.mark.parametrize("timeout", VALID)
def test_reset_stores_a_valid_timeout(ev, capsys, timeout):
    slot = ev._slot_map["k"] = Slots("k", "before")
    assert ev.reset_timeout("k", timeout) is None
    assert slot._timeout is timeout
    assert ev._slot_map == {"k": slot}
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("timeout", INVALID + [pytest.param(EqualsNone(), id="equals-None")])
def test_reset_ignores_an_invalid_timeout_silently(ev, capsys, timeout):
    slot = ev._slot_map["k"] = Slots("k", "before")
    assert ev.reset_timeout("k", timeout) is None
    assert slot._timeout == "before"
    assert capsys.readouterr() == ("", "")


@pytest.mark.parametrize("operation", ["wait_for_signal", "reset_timeout"])
@pytest.mark.parametrize("timeout, message", [
    pytest.param(RaisingCompare(1.0), "compare", id="comparison-raises"),
    pytest.param(FalsyCompare(1), "truth", id="truth-test-raises"),
])
def test_errors_from_the_comparison_propagate(ev, capsys, operation, timeout, message):
    with pytest.raises(Boom, match=message):
        getattr(ev, operation)("k", timeout)
    assert ev._slot_map == {}
    assert capsys.readouterr().out == ""


def test_equality_with_none_is_asked_only_by_wait(ev, capsys):
    with pytest.raises(Boom, match="equality"):
        ev.wait_for_signal("k", RaisingEquality())
    assert ev.reset_timeout("k", RaisingEquality()) is None
    assert ev._slot_map == {}
    assert capsys.readouterr().out == ""


def test_invalid_timeout_goes_through_the_print_captured_at_import(ev, capsys, monkeypatch):
    calls = []
    monkeypatch.setattr(builtins, "print", lambda *a, **k: calls.append(a))
    monkeypatch.setattr(event_module, "print", lambda *a, **k: calls.append(a), raising=False)
    assert ev.wait_for_signal("k", -1) is None
    assert calls == []
    assert capsys.readouterr().out == "set timeout error\n"


def test_an_error_from_the_print_propagates(ev, monkeypatch):
    class BrokenStdout(object):
        def write(self, text):
            raise Boom("stdout")

        def flush(self):
            pass

    monkeypatch.setattr(sys, "stdout", BrokenStdout())
    with pytest.raises(Boom, match="stdout"):
        ev.wait_for_signal("k", "bad")
    assert ev._slot_map == {}


def test_wait_times_out_and_retires_the_slot(ev):
    assert ev.wait_for_signal("k", 0) is None
    assert ev._slot_map == {}
    started = monotonic()
    assert ev.wait_for_signal("k", 0.05) is None
    assert monotonic() - started >= 0.04
    assert ev._slot_map == {}
