# Type stub for the native module tavrik.pypack.system.event.
#
# Installed twice: beside the built module (editors that read a .pyi next to an
# extension module) and as tavrik-stubs/pypack/system/event.pyi, the stub-only
# layout that mypy finds without a py.typed marker in the shared namespace
# directories.  Kept in 3.6-compatible typing syntax.
import threading as threading
from typing import Any, Dict, Hashable, Optional

class Slots:
    """The waiter slot of one signal id, alive while threads wait on it."""

    _id: Hashable
    _cond: threading.Condition
    _num: int
    _timeout: Optional[float]
    _data: Any
    def __init__(self, id: Hashable, timeout: Optional[float] = None) -> None: ...

class Event:
    """A signal hub: threads wait on ids, other threads signal them."""

    _slot_map: Dict[Hashable, Slots]
    _signal_map: Dict[Any, Any]
    def __init__(self) -> None: ...
    def wait_for_signal(self, id: Hashable, timeout: Optional[float] = None) -> Optional[Any]: ...
    def create_signal(self, id: Hashable, data: Any) -> None: ...
    def reset_timeout(self, id: Hashable, timeout: Optional[float]) -> None: ...
