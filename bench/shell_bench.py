"""Shared pieces of the window benchmarks: the client's memory and CPU time
from /proc, and pictures of the X screen."""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "app", "tests", "e2e"))

import tuq_e2e as t  # noqa: E402
from tuq_e2e import comm, descendants  # noqa: E402,F401

HZ = os.sysconf("SC_CLK_TCK")


def memory_kib(pid):
    """(RSS, PSS, USS, private dirty) in KiB. USS is every page no other process maps, which
    includes library code that only this process has touched (it depends on what else runs);
    the private dirty pages are the ones the process wrote itself."""
    fields = {}
    with open("/proc/%d/smaps_rollup" % pid) as f:
        for line in f:
            parts = line.split()
            if len(parts) >= 2 and parts[0].endswith(":") and parts[1].isdigit():
                fields[parts[0][:-1]] = int(parts[1])
    dirty = fields.get("Private_Dirty", 0)
    return fields.get("Rss", 0), fields.get("Pss", 0), fields.get("Private_Clean", 0) + dirty, dirty


def cpu_ticks(pid):
    """utime + stime of a process in clock ticks."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])


Screen = t.Screen
