"""Start-up time and idle memory of the desktop client.

  bash bench/shell_startup.sh [path to tuq-vpn]

Cold start: from the spawn of the client (a monotonic clock read just before it) to the first
frame on the X screen that shows the snapshot, i.e. the home screen as it looks once settled.
The screen is read in bands of rows as fast as the X server answers; a band counts as shown once
it equals that band of the settled picture. Each run gets a fresh data folder and web storage;
the figures are medians of TUQ_BENCH_RUNS runs; TUQ_BENCH_SERVERS sets the subscription's size. Memory: the client idle on the home screen for
TUQ_BENCH_IDLE seconds, then the resident set (RSS), the proportional set (PSS, shared pages
divided among their users) and the private set (USS) of the client and every process under it
(the web view's WebKit processes)."""
import os
import statistics
import time

import shell_bench as b

t = b.t
RUNS = int(os.environ.get("TUQ_BENCH_RUNS", "7"))
IDLE_SECONDS = float(os.environ.get("TUQ_BENCH_IDLE", "60"))
# How many servers the subscription holds, each with a configuration of a real one's size.
SERVERS = int(os.environ.get("TUQ_BENCH_SERVERS", "2"))
BAND_ROWS = 8
SETTLED = 3.0  # no change on the screen for this long: the picture is the settled one


def full_server(i):
    """A server whose configuration has the shape and size (~1 KB) of one made from a share link."""
    s = t.server("srv-%d" % i, "Land %d" % i)
    c = s["config"]
    c["remarks"] = "Land %d" % i
    c["log"] = {"loglevel": "warning"}
    c["dns"] = {"servers": ["1.1.1.1", "1.0.0.1"], "queryStrategy": "UseIP"}
    c["inbounds"] = [{"tag": "socks", "port": 10808, "listen": "127.0.0.1", "protocol": "socks",
                      "settings": {"udp": True, "auth": "noauth"},
                      "sniffing": {"enabled": True, "routeOnly": False, "destOverride": ["http", "tls", "quic"]}}]
    c["outbounds"][0]["streamSettings"] = {
        "network": "tcp", "security": "reality",
        "realitySettings": {"serverName": "node%d.example.test" % i, "fingerprint": "chrome",
                            "publicKey": "k%042d" % i, "shortId": "%08x" % i, "spiderX": "/"}}
    c["outbounds"] += [{"tag": "direct", "protocol": "freedom"}, {"tag": "block", "protocol": "blackhole"}]
    c["routing"] = {"domainStrategy": "IPIfNonMatch",
                    "rules": [{"type": "field", "outboundTag": "direct", "ip": ["geoip:private"]}]}
    return s


def home():
    if SERVERS > 2:
        servers = [full_server(i) for i in range(SERVERS)]
    else:
        servers = [t.server("srv-1", "Benchland"), t.server("srv-2", "Otherland")]
    return t.Home(state=t.state_doc(lang="en", subscription=t.CANONICAL), servers=servers)


def bands(screen, pixels):
    step = screen.width * 4 * BAND_ROWS
    return tuple(hash(pixels[i:i + step]) for i in range(0, len(pixels), step))


def cold_start(screen, **env):
    """(first frame of the window, first frame showing the snapshot) in ms after the spawn."""
    h = home()
    baseline = bands(screen, screen.grab())
    frames = []
    start = time.monotonic()
    client = t.start_client(h, **env)
    try:
        changed = start
        while True:
            picture = bands(screen, screen.grab())
            now = time.monotonic()
            if not frames or frames[-1][1] != picture:
                frames.append((now - start, picture))
                changed = now
            elif len(frames) > 1 and now - changed > SETTLED:
                break
            if now - start > 60:
                raise AssertionError("the screen did not settle in 60 s")
    finally:
        t.stop(client)
        h.cleanup()
    final = frames[-1][1]
    content = [i for i, band in enumerate(final) if band != baseline[i]]
    window = next(at for at, picture in frames if picture != baseline)
    for at, picture in frames:
        if sum(picture[i] == final[i] for i in content) >= 0.97 * len(content):
            return window * 1000.0, at * 1000.0
    raise AssertionError("no frame showed the settled picture")


def _is_web_process(pid):
    try:
        return b.comm(pid).startswith("WebKitWebProces")
    except OSError:
        return False


def idle_memory(**env):
    h = home()
    client = t.start_client(h, **env)
    try:
        t.eventually(lambda: t.window_viewable("Tuq VPN"), what="the window")
        time.sleep(IDLE_SECONDS)
        rows = [(p, b.comm(p)) + b.memory_kib(p) for p in b.descendants(client.pid)]
        # USS depends on what else maps the same libraries: how many web views run beside it.
        return rows, sum(1 for p in os.listdir("/proc") if p.isdigit() and _is_web_process(int(p)))
    finally:
        t.stop(client)
        h.cleanup()


def main():
    screen = b.Screen()
    env = {}
    windows, shown = [], []
    for _ in range(RUNS):
        window, snapshot = cold_start(screen, **env)
        windows.append(window)
        shown.append(snapshot)
    if RUNS:
        print("cold start, %d runs, from the spawn (ms): median / min / max" % RUNS)
        print("  window on screen           %6.0f %6.0f %6.0f" % (statistics.median(windows), min(windows), max(windows)))
        print("  snapshot painted on screen %6.0f %6.0f %6.0f" % (statistics.median(shown), min(shown), max(shown)))
    rows, web_processes = idle_memory(**env)
    print("idle on the home screen after %.0f s (%d WebKit web processes on the machine):" % (IDLE_SECONDS, web_processes))
    for pid, name, rss, pss, uss, dirty in rows:
        print("  %-16s pid %-7d RSS %6.1f  PSS %6.1f  USS %6.1f  private dirty %6.1f MiB" % (
            name, pid, rss / 1024, pss / 1024, uss / 1024, dirty / 1024))
    print("  %-16s             RSS %6.1f  PSS %6.1f  USS %6.1f  private dirty %6.1f MiB" % (
        "total", *(sum(r[i] for r in rows) / 1024 for i in range(2, 6))))


if __name__ == "__main__":
    main()
