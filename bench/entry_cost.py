#!/usr/bin/env python3
"""What a call of a Python function costs from Python code and from C.

The hubs call the same Python code on every wait (``Condition()`` with its
``__init__``, the condition's ``__enter__``, ``wait`` and ``__exit__``): the
Python hub from Python code, the module from C.  This measures the two kinds of
call on their own, with a function that does nothing: from Python, a loop that
calls it; from C, ``map`` calling it for each item.  The loops themselves
(a bare Python loop, a bare ``deque`` over the items) are timed apart and
taken off.  Also the call of a Python class with a Python
``__init__``, as ``threading.Condition()`` is made.

    python3 bench/entry_cost.py          # one line for this interpreter
"""
import os
import platform
import statistics
import sys
import timeit
from collections import deque

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from run import cpu_name  # noqa: E402

ITEMS = 1000
ROUNDS = 15


def noop(item):
    return None


class Plain(object):
    def __init__(self, item):
        pass


def per_item(stmt, namespace):
    timer = timeit.Timer(stmt, globals=namespace)
    number = max(1, timer.autorange()[0])
    samples = [timer.timeit(number) / number / ITEMS for _ in range(ROUNDS)]
    return statistics.median(samples)


def main():
    ns = {"f": noop, "C": Plain, "items": range(ITEMS), "deque": deque}
    loop = per_item("for item in items: pass", ns)
    from_python = per_item("for item in items: f(item)", ns) - loop
    c_loop = per_item("deque(items, 0)", ns)
    from_c = per_item("deque(map(f, items), 0)", ns) - c_loop
    class_from_python = per_item("for item in items: C(item)", ns) - loop
    class_from_c = per_item("deque(map(C, items), 0)", ns) - c_loop
    print("CPython %s (%s): a Python function called from Python %.1f ns, from C %.1f ns; "
          "a Python class called from Python %.1f ns, from C %.1f ns"
          % (platform.python_version(), cpu_name(),
             from_python * 1e9, from_c * 1e9, class_from_python * 1e9, class_from_c * 1e9))


if __name__ == "__main__":
    main()
