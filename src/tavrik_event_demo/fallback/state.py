"""Stand-in for the client package's ``state`` module.

The real ``state`` belongs to the client package and is installed beside the
event module.  This one holds only what the demonstration reads,
``SysState.P_State_GetHeartbeat``, and is found only after every other entry
of the import path, so a real ``state`` always wins.
"""
import enum


class SysState(enum.Enum):
    P_State_GetHeartbeat = 1
