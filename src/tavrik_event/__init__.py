"""The replying half of a request and reply on a signal hub.

A signal reaches only the threads that wait on its id at that moment: one sent
before its waiter waits is lost.  ``signal_once_waited`` waits until a thread
waits on the id, then signals it.  It ships with ``tavrik.pypack.system.event``
and leaves that module's namespace as it is.
"""
import time
from typing import TYPE_CHECKING, Any, Hashable, Optional

if TYPE_CHECKING:  # pragma: no cover
    from tavrik.pypack.system.event import Event

__all__ = ["signal_once_waited"]

# How often the hub is looked at while nobody waits yet.
POLL_SECONDS = 0.001


def signal_once_waited(hub: "Event", signal_id: Hashable, data: Any,
                       timeout: Optional[float] = 5.0) -> bool:
    """Signal ``signal_id`` on ``hub`` with ``data`` once a thread waits on it.

    Returns True once signalled, or False, with nothing signalled, when no
    thread waited on ``signal_id`` within ``timeout`` seconds (None: no limit).

    It reads ``hub._slot_map`` and a slot's ``_num``, public despite their
    underscore: a slot whose count is 1 or more has a waiter that is inside its
    condition's wait, or will be before ``create_signal`` can take the
    condition, so the signal cannot be lost.  A waiter that gave up (its own
    timeout passed) is no longer counted: give the waiting side the longer
    timeout.
    """
    give_up = None if timeout is None else time.monotonic() + timeout
    while getattr(hub._slot_map.get(signal_id), "_num", 0) < 1:
        if give_up is not None and time.monotonic() >= give_up:
            return False
        time.sleep(POLL_SECONDS)
    hub.create_signal(signal_id, data)
    return True
