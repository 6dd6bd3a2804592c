"""The signal hub written the way a Python programmer would write it.

Same behaviour, validation and output as the native module, with Python's
own argument errors.  It is the straightforward version: test, create,
store, fetch, wait, count, with no extra locking.  That makes it both the
speed reference of the benchmarks and the known-faulty control of the
concurrency tests: an id whose ``__hash__``/``__eq__`` let another thread
run can make two waiters end on different slots, a waiter can block on a
slot that its last waiter has already removed, and a retiring waiter can
delete a newer slot than its own.
"""
import threading


class Slots:
    def __init__(self, id, timeout=None):
        self._id = id
        self._cond = threading.Condition()
        self._num = 0
        self._timeout = timeout
        self._data = None


class Event:
    def __init__(self):
        self._slot_map = {}
        self._signal_map = {}

    def wait_for_signal(self, id, timeout=None):
        if not ((isinstance(timeout, (int, float)) and timeout >= 0) or timeout == None):  # noqa: E711
            print("set timeout error")
            return None
        if id not in self._slot_map:
            self._slot_map[id] = Slots(id)
            self._slot_map[id]._timeout = timeout
        slot = self._slot_map[id]
        with slot._cond:
            slot._num += 1
            if not slot._cond.wait(timeout=slot._timeout):
                slot._num -= 1
                if slot._num == 0:
                    del self._slot_map[id]
                return None
            data = slot._data
            slot._num -= 1
            if slot._num == 0:
                del self._slot_map[id]
        return data

    def create_signal(self, id, data):
        if id in self._slot_map:
            slot = self._slot_map[id]
            with slot._cond:
                slot._data = data
                slot._cond.notify_all()

    def reset_timeout(self, id, timeout):
        if not ((isinstance(timeout, (int, float)) and timeout >= 0) or timeout is None):
            return None
        if id in self._slot_map:
            self._slot_map[id]._timeout = timeout
