"""Typed use of the event module; mypy must accept all of it.

It also runs as written: one waiter, one signal, then the timeout path.
"""
import threading
from typing import Dict, Hashable, List, Optional

from tavrik.pypack.system.event import Event, Slots
from tavrik_event import signal_once_waited

hub = Event()
results: List[Optional[object]] = []


def waiter() -> None:
    results.append(hub.wait_for_signal("ready", 5))


def wait_without_limit(id: Hashable) -> Optional[object]:
    return hub.wait_for_signal(id)  # timeout defaults to None: no limit


thread = threading.Thread(target=waiter)
thread.start()
while "ready" not in hub._slot_map:
    pass
slot: Slots = hub._slot_map["ready"]
count: int = slot._num
stored: Optional[float] = slot._timeout
cond: threading.Condition = slot._cond
hub.reset_timeout("ready", 2.5)
hub.reset_timeout(id="ready", timeout=None)
hub.create_signal("ready", {"answer": 42})
thread.join()

payload = hub.wait_for_signal(id=("pair", 1), timeout=0)
if payload is not None:
    print(payload.anything)  # a payload is any object
hub.create_signal(id=7, data=None)  # nobody waits: lost
live: Dict[Hashable, Slots] = hub._slot_map
replied: bool = signal_once_waited(hub, "nobody", "lost", timeout=0)  # nobody waits: False
assert results == [{"answer": 42}] and payload is None and not live and not replied
print("usage ok", count, stored, cond is not None)
