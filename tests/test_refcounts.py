"""Reference counts of ids, payloads and timeouts after every kind of call.

Whatever path a call takes (a delivered signal, a timeout, an invalid
timeout, an argument error, a failure inside the held block), once it is over
and the hub holds no slot for the id, the hub keeps no reference to the id,
the payload or the timeout it was given: each object's reference count is
back at its value before the call.  Every object counted here is made fresh
by the test, so that no other code shares it.
"""
import fractions
import gc
import sys
import threading

import pytest

from conftest import Boom, Cond, PayloadRaises, event_module, num_of, wait_until

Slots = event_module.Slots


class Key(object):
    """A hashable id that nothing else refers to."""


class Payload(object):
    pass


def counts(*objects):
    gc.collect()
    return [sys.getrefcount(obj) for obj in objects]


def call(operation, expected=None):
    """Runs ``operation()``; an ``expected`` exception is caught and dropped."""
    if expected is None:
        return operation()
    try:
        operation()
    except expected:
        return None
    raise AssertionError("%s not raised" % expected.__name__)


@pytest.fixture
def objs():
    """A fresh id, payload and timeout (a float of its own, not a shared constant)."""
    return Key(), Payload(), float("0.01")


def assert_released(ev, objs, operation, expected=None):
    key, payload, timeout = objs
    before = counts(key, payload, timeout)
    result = call(operation, expected)
    assert result is None
    result = None
    assert key not in ev._slot_map
    assert counts(key, payload, timeout) == before


# --- paths without a second thread ------------------------------------------

SINGLE_THREAD = [
    pytest.param(lambda ev, k, p, t: ev.wait_for_signal(k, t), None, id="wait-times-out"),
    pytest.param(lambda ev, k, p, t: ev.wait_for_signal(k, 0), None, id="wait-zero"),
    pytest.param(lambda ev, k, p, t: ev.wait_for_signal(id=k, timeout=t), None,
                 id="wait-by-keyword"),
    pytest.param(lambda ev, k, p, t: ev.create_signal(k, p), None, id="signal-no-waiter"),
    pytest.param(lambda ev, k, p, t: ev.reset_timeout(k, t), None, id="reset-no-slot"),
    pytest.param(lambda ev, k, p, t: ev.wait_for_signal(k, -t), None,
                 id="wait-invalid-negative"),
    pytest.param(lambda ev, k, p, t: ev.reset_timeout(k, -t), None,
                 id="reset-invalid-negative"),
    pytest.param(lambda ev, k, p, t: ev.wait_for_signal(k, fractions.Fraction(1, 100)), None,
                 id="wait-invalid-fraction"),
    pytest.param(lambda ev, k, p, t: ev.wait_for_signal(k, float("nan")), None,
                 id="wait-invalid-nan"),
    pytest.param(lambda ev, k, p, t: ev.wait_for_signal(k, t, p), TypeError,
                 id="wait-too-many-arguments"),
    pytest.param(lambda ev, k, p, t: ev.wait_for_signal(k, t, timeout=p), TypeError,
                 id="wait-multiple-values"),
    pytest.param(lambda ev, k, p, t: ev.create_signal(k, data=p, extra=t), TypeError,
                 id="signal-unexpected-keyword"),
    pytest.param(lambda ev, k, p, t: ev.create_signal(k), TypeError,
                 id="signal-missing-argument"),
    pytest.param(lambda ev, k, p, t: ev.reset_timeout(k, t, p), TypeError,
                 id="reset-too-many-arguments"),
    pytest.param(lambda ev, k, p, t: event_module.Event.wait_for_signal(ev, k, t, p), TypeError,
                 id="through-the-class"),
    pytest.param(lambda ev, k, p, t: ev.wait_for_signal(k, 10 ** 100 + int(t)), OverflowError,
                 id="wait-overflowing-timeout"),
]


@pytest.mark.parametrize("operation, expected", SINGLE_THREAD)
def test_single_thread_paths_release_everything(ev, objs, capsys, operation, expected):
    key, payload, timeout = objs
    assert_released(ev, objs, lambda: operation(ev, key, payload, timeout), expected)


# --- a delivered signal -------------------------------------------------------

def test_delivered_signal_releases_id_payload_and_timeouts(ev, objs):
    key, payload, timeout = objs
    reset = float("30.5")
    before = counts(key, payload, timeout, reset)
    results = []
    waiter = threading.Thread(
        target=lambda: results.append(ev.wait_for_signal(key, 30 + timeout)))
    waiter.start()
    wait_until(lambda: num_of(ev, key) == 1)
    ev.reset_timeout(key, reset)
    ev.create_signal(key, payload)
    waiter.join(10)
    assert results == [payload]
    del results[:]
    waiter = None
    assert ev._slot_map == {}
    assert counts(key, payload, timeout, reset) == before


# --- failures inside the held block ------------------------------------------

HELD_BLOCK = [
    pytest.param(Slots, dict(wait=Boom), "wait", id="wait-raises"),
    pytest.param(Slots, dict(wait=KeyboardInterrupt), "wait", id="wait-interrupted"),
    pytest.param(Slots, dict(exit=Boom), "wait", id="exit-raises-after-wait"),
    pytest.param(Slots, dict(wait=Boom, exit=Boom), "wait",
                 id="exit-raises-over-wait-error"),
    pytest.param(PayloadRaises, dict(), "wait", id="payload-read-raises"),
    pytest.param(Slots, dict(notify=Boom), "signal", id="notify-raises"),
    pytest.param(Slots, dict(exit=Boom), "signal", id="exit-raises-after-notify"),
]


@pytest.mark.parametrize("slot_class, cond_kwargs, what", HELD_BLOCK)
def test_failure_inside_the_held_block_releases_everything(ev, objs, slot_class, cond_kwargs,
                                                           what):
    key, payload, timeout = objs
    before = counts(key, payload, timeout)
    slot = ev._slot_map[key] = slot_class(key)
    slot._cond = Cond(**cond_kwargs)
    slot._timeout = timeout
    if what == "wait":
        call(lambda: ev.wait_for_signal(key, timeout), BaseException)
        assert slot._num == 0 and ev._slot_map == {}
    else:
        slot._num = 1
        call(lambda: ev.create_signal(key, payload), Boom)
        assert slot._data is payload
        del ev._slot_map[key]
    slot = None
    assert counts(key, payload, timeout) == before


@pytest.mark.parametrize("where", ["hash", "eq"])
def test_failing_id_is_released(ev, where):
    class BadKey(object):
        def __hash__(self):
            if where == "hash":
                raise Boom("hash")
            return 1

        def __eq__(self, other):
            raise Boom("eq")

    key, other, payload = BadKey(), BadKey(), Payload()
    if where == "eq":
        # An entry with the same hash makes the lookup compare.
        ev._slot_map[other] = Slots(other)
    before = counts(key, payload)
    for operation in (lambda: ev.wait_for_signal(key, 0),
                      lambda: ev.create_signal(key, payload),
                      lambda: ev.reset_timeout(key, 1)):
        call(operation, Boom)
    assert counts(key, payload) == before
