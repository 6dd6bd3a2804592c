"""signal_once_waited, the replying half that ships beside the module: it
signals only once a thread waits, on the module's hub and on the Python hub."""
import pytest

from conftest import event_module, num_of, reference_hub, start_thread, wait_until
from tavrik_event import signal_once_waited


@pytest.fixture(params=["module", "reference"])
def hub(request):
    """A hub whose create_signal records the waiter count it found, then signals."""
    hub = {"module": event_module.Event, "reference": reference_hub.Event}[request.param]()
    hub.counts_at_signal = []
    real = hub.create_signal

    def create_signal(id, data):
        hub.counts_at_signal.append(num_of(hub, id))
        real(id, data)

    hub.create_signal = create_signal
    return hub


def test_signals_a_waiter_that_comes_late(hub):
    signal_id = object()
    # The helper starts first: a signal sent at once would find nobody and be lost.
    signaller = start_thread(signal_once_waited, hub, signal_id, "late", timeout=60)
    signaller.thread.join(0.2)
    assert signaller.thread.is_alive(), "it signalled before anyone waited"
    assert hub.counts_at_signal == []
    assert hub.wait_for_signal(signal_id, 60) == "late"
    assert signaller.join() is True
    assert hub.counts_at_signal == [1]
    assert signal_id not in hub._slot_map


def test_signals_a_waiter_already_waiting(hub, start_waiter):
    waiter = start_waiter(hub, "ready", 60)
    wait_until(lambda: num_of(hub, "ready") == 1)
    assert signal_once_waited(hub, "ready", {"answer": 42}, timeout=0) is True
    assert waiter.join() == {"answer": 42}


@pytest.mark.parametrize("timeout", [0, 0.05])
def test_gives_up_and_signals_nothing_when_nobody_waits(hub, timeout):
    assert signal_once_waited(hub, "unheard", "lost", timeout=timeout) is False
    assert hub.counts_at_signal == []
    assert hub._slot_map == {}


def test_a_waiter_that_gave_up_is_not_waited_for(hub):
    assert hub.wait_for_signal("gone", 0.01) is None
    assert signal_once_waited(hub, "gone", "late", timeout=0.05) is False
    assert hub.counts_at_signal == []

