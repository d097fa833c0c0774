"""What the bench scripts read of a process they started (its resident
memory, its CPU time) and the free loopback port they start it on."""

import os
import socket

_MISSING = object()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def status_kib(pid, key, default=_MISSING):
    """A kB line of /proc/<pid>/status (VmRSS, VmHWM, RssAnon, ...);
    `default` where the line is missing, else KeyError."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    if default is _MISSING:
        raise KeyError(key)
    return default


def cpu_seconds(pid):
    """User and system CPU time of the process so far, in seconds."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
