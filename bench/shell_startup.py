"""Start-up time and idle memory of the desktop client.

  bash bench/shell_startup.sh [path to tuq-vpn]

Cold start: from the process's start (its start time in /proc) to the moment the page shows
the snapshot (the selected server's name on the home screen), seen by polling the page
through WebKitWebDriver; each run gets a fresh data folder and web storage. Memory: the
client started directly, idle on the home screen for a while, then the resident set (RSS) and
the proportional set (PSS, shared pages divided among their users) of the client and every
process under it (the web view's WebKit processes)."""
import os
import statistics
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "app", "tests", "e2e"))

import tuq_e2e as t  # noqa: E402

RUNS = int(os.environ.get("TUQ_BENCH_RUNS", "7"))
IDLE_SECONDS = float(os.environ.get("TUQ_BENCH_IDLE", "15"))
HZ = os.sysconf("SC_CLK_TCK")


def boot_time():
    with open("/proc/stat") as f:
        for line in f:
            if line.startswith("btime "):
                return int(line.split()[1])
    raise RuntimeError("no btime")


def process_start(pid):
    """Wall-clock start of a process in seconds (a clock tick's resolution)."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return boot_time() + int(fields[19]) / HZ


def home():
    return t.Home(state=t.state_doc(lang="en", subscription=t.CANONICAL),
                  servers=[t.server("srv-1", "Benchland"), t.server("srv-2", "Otherland")])


def cold_start():
    h = home()
    driver = t.WebDriver(h)
    try:
        page = driver.session()
        pid = driver.browsers()[0]
        started = process_start(pid)
        seen = t.eventually(
            lambda: page.execute("const n = document.querySelector('.server-name');"
                                 "return n && n.textContent === 'Benchland' ? Date.now() : 0;"),
            limit=60, step=0.005, what="the snapshot on the home screen")
        paint = page.execute("const p = performance.getEntriesByName('first-contentful-paint')[0];"
                             "return p ? performance.timeOrigin + p.startTime : null;")
        page.close()
        return (seen / 1000.0 - started) * 1000.0, None if paint is None else (paint / 1000.0 - started) * 1000.0
    finally:
        driver.quit()
        h.cleanup()


def descendants(pid):
    children = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open("/proc/%s/stat" % entry) as f:
                    ppid = int(f.read().rsplit(")", 1)[1].split()[1])
                children.setdefault(ppid, []).append(int(entry))
            except (OSError, ValueError, IndexError):
                pass
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        out.append(p)
        todo.extend(children.get(p, []))
    return out


def memory_kib(pid):
    rss = pss = 0
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                rss = int(line.split()[1])
    with open("/proc/%d/smaps_rollup" % pid) as f:
        for line in f:
            if line.startswith("Pss:"):
                pss = int(line.split()[1])
    return rss, pss


def comm(pid):
    with open("/proc/%d/comm" % pid) as f:
        return f.read().strip()


def idle_memory():
    h = home()
    client = t.start_client(h)
    try:
        t.eventually(lambda: t.window_viewable("Tuq VPN"), what="the window")
        time.sleep(IDLE_SECONDS)
        rows = [(p, comm(p)) + memory_kib(p) for p in descendants(client.pid)]
        return rows
    finally:
        t.stop(client)
        h.cleanup()


def main():
    times, paints = [], []
    for _ in range(RUNS):
        shown, paint = cold_start()
        times.append(shown)
        if paint is not None:
            paints.append(paint)
    print("cold start to the snapshot on screen, %d runs: median %.0f ms, min %.0f ms, max %.0f ms"
          % (RUNS, statistics.median(times), min(times), max(times)))
    if paints:
        print("  first contentful paint: median %.0f ms" % statistics.median(paints))
    rows = idle_memory()
    print("idle on the home screen after %.0f s:" % IDLE_SECONDS)
    for pid, name, rss, pss in rows:
        print("  %-22s pid %-7d RSS %7.1f MiB  PSS %7.1f MiB" % (name, pid, rss / 1024, pss / 1024))
    print("  %-22s             RSS %7.1f MiB  PSS %7.1f MiB" % (
        "total", sum(r[2] for r in rows) / 1024, sum(r[3] for r in rows) / 1024))


if __name__ == "__main__":
    main()
