"""Command-line demonstration of ``tavrik.pypack.system.event``.

The ``tavrik-event`` command (see :mod:`tavrik_event_demo.launcher`) runs the
event module as the main program, which makes the module's own body run its
demonstration.
"""
