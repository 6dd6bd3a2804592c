"""Calls the stub must reject: each marked line is one error, with its code.

check.py runs mypy on this file and fails unless mypy reports exactly the
marked errors.
"""
from tavrik.pypack.system.event import Event, Slots
from tavrik_event import signal_once_waited

hub = Event()
hub.wait_for_signal("id", "5")  # expect: arg-type
hub.wait_for_signal("id", timeout=[1])  # expect: arg-type
hub.wait_for_signal(ident="id")  # expect: call-arg
hub.create_signal("id")  # expect: call-arg
hub.reset_timeout("id")  # expect: call-arg
hub.wait_for_signal({"un": "hashable"})  # expect: arg-type
nothing = hub.create_signal("id", 1)  # expect: func-returns-value
result = hub.wait_for_signal("id", 1)
result.upper()  # expect: union-attr
count: str = hub._slot_map["id"]._num  # expect: assignment
Slots()  # expect: call-arg
hub.wake_all()  # expect: attr-defined
Event(1)  # expect: call-arg
signal_once_waited(hub, "id", 1, timeout="5")  # expect: arg-type
signal_once_waited(hub, "id")  # expect: call-arg
