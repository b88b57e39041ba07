"""The window during a latency test of many servers (see window_ping_bench.sh).

  bash bench/window_ping_bench.sh [path to tuq-vpn]

The real client, driven through WebKitWebDriver on a virtual display, with a subscription of
TUQ_BENCH_SERVERS (1,000) servers behind the stand-in core; every probe reaches one local
HTTPS check endpoint (ping_bench --check-endpoint) that answers after 100 ms. On the servers
screen the test is started and, while it runs, a mouse click is sent every 100 ms through
XTest onto the screen's title, as a user's click would arrive. Figures per run:
  - input latency: from sending a click to its mousedown handler running in the page;
  - main-thread busy time: a 5 ms timer chain in the page adds up how late each tick runs,
    less the same measure taken while idle, from the start of the test until the page shows
    it finished (on a loaded machine this also counts time the web process waits for a CPU),
    and the longest pause of that chain;
  - of the busy time, what the state events took: their parse, the render that followed in the
    same task, and the frame after it up to the next task;
  - engine time: from the start to state.json holding every server's result (it is saved when
    the test ends); page time: from the start to the page showing the test finished;
  - CPU time of the client and of its web process (and of that process's main thread) over the test;
  - the readings (p50/p95/max from state.json), the servers reported failed and the rows that
    show "no answer": every server answers, so any failure makes the run exit non-zero."""
import ctypes
import json
import os
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "app", "tests", "e2e"))

import tuq_e2e as t  # noqa: E402

RUNS = int(os.environ.get("TUQ_BENCH_RUNS", "3"))
SERVERS = int(os.environ.get("TUQ_BENCH_SERVERS", "1000"))
CLICK_MS = 100
CHECK_HOST = os.environ.get("TUQ_CHECK_HOST", "check.example.invalid")
PING_BENCH = os.environ["TUQ_PING_BENCH"]
# TUQ_BENCH_DROP=1: the page drops every state event of the test but the first and the last, unread; what is
# left is the cost of receiving the events at all (the floor for any page).
DROP = os.environ.get("TUQ_BENCH_DROP") == "1"
FAKE_XRAY = os.environ["TUQ_FAKE_XRAY"]
HZ = os.sysconf("SC_CLK_TCK")

# Installed in the page before the test: the timer chain, the click log and the arrival time
# of every state event (the text is only measured, never parsed, so the probe costs nothing).
PROBE = """
const b = window.__bench = {busy: 0, ticks: 0, clicks: [], events: 0, done: 0, armed: false, running: false};
let last = performance.now();
const tick = () => {
  const now = performance.now();
  b.busy += Math.max(0, now - last - 5);
  if (b.armed && !b.done) b.gap = Math.max(b.gap || 0, now - last);
  b.ticks++;
  last = now;
  if (b.armed && !b.done) {
    const btn = document.querySelector('.servers .head-actions button');
    // "Check ping" is marked busy (aria-busy) while the test runs; it keeps focus.
    if (btn && (btn.disabled || btn.getAttribute('aria-busy') === 'true')) b.running = true;
    else if (btn && b.running) b.done = Date.now();
  }
  setTimeout(tick, 5);
};
setTimeout(tick, 5);
document.addEventListener('mousedown', () => b.clicks.push(Date.now()), true);
// Where a state event's time goes: its parse, the render that follows in the same task, and
// the frame's style, layout and paint up to the next task.
b.parse = 0; b.render = 0; b.frame = 0; b.worst = [0, 0, 0];
const parse = JSON.parse;
const next_task = new MessageChannel();
let painted = null;
next_task.port1.onmessage = () => {
  const d = performance.now() - painted.at;
  if (b.armed) { b.frame += d; if (painted.sum + d > b.worst[0] + b.worst[1] + b.worst[2]) b.worst = [painted.p, painted.r, d]; }
  painted = null;
};
JSON.parse = function (text, reviver) {
  const t0 = performance.now();
  const value = parse.call(this, text, reviver);
  if (typeof text !== 'string' || !text.startsWith('{"event":"tuq://state",')) return value;
  const t1 = performance.now();
  // The render is queued as a microtask after this one's handlers: two hops land after it.
  queueMicrotask(() => queueMicrotask(() => {
    const t2 = performance.now();
    if (b.armed) { b.parse += t1 - t0; b.render += t2 - t1; }
    if (!painted) { painted = {at: t2, p: t1 - t0, r: t2 - t1, sum: t2 - t0}; next_task.port2.postMessage(0); }
  }));
  return value;
};
const deliver = window.__tuq_event;
window.__tuq_event = (text) => {
  b.events++;
  const state = text.startsWith('{"event":"tuq://state",');
  if (DROP && state && b.armed && b.passed && !text.includes('"pinging":false')) return;
  if (state && b.armed) b.passed = true;
  deliver(text);
};
"""


class XTest:
    """Mouse clicks as the X server's input: they reach the window through GTK and WebKit's
    UI process like a user's."""

    def __init__(self):
        self.x = ctypes.cdll.LoadLibrary("libX11.so.6")
        self.xt = ctypes.cdll.LoadLibrary("libXtst.so.6")
        self.x.XOpenDisplay.restype = ctypes.c_void_p
        self.x.XOpenDisplay.argtypes = [ctypes.c_char_p]
        self.x.XFlush.argtypes = [ctypes.c_void_p]
        self.xt.XTestFakeMotionEvent.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int, ctypes.c_int,
                                                 ctypes.c_ulong]
        self.xt.XTestFakeButtonEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
        self.display = self.x.XOpenDisplay(None)

    def click(self, x, y):
        self.xt.XTestFakeMotionEvent(self.display, -1, x, y, 0)
        self.xt.XTestFakeButtonEvent(self.display, 1, 1, 0)
        self.xt.XTestFakeButtonEvent(self.display, 1, 0, 0)
        self.x.XFlush(self.display)


def window_origin(title):
    wid = t.find_window(title)[0]
    info = subprocess.run(["xwininfo", "-id", str(wid)], capture_output=True, text=True).stdout
    value = lambda key: int([l for l in info.splitlines() if l.strip().startswith(key)][0].split(":")[1])
    return value("Absolute upper-left X"), value("Absolute upper-left Y")


def sh(cwd, *args):
    subprocess.run(args, cwd=cwd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def make_certs(folder):
    """A CA for SSL_CERT_FILE and a leaf for the check host."""
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    with open(os.path.join(folder, "leaf.ext"), "w") as f:
        f.write("subjectAltName=DNS:%s\nbasicConstraints=CA:FALSE\n" % CHECK_HOST)
    sh(folder, "openssl", "req", "-x509", *ec, "-keyout", "ca.key", "-out", "ca.pem", "-days", "2",
       "-subj", "/CN=Bench CA")
    sh(folder, "openssl", "req", *ec, "-keyout", "srv.key", "-out", "srv.csr", "-subj", "/CN=check")
    sh(folder, "openssl", "x509", "-req", "-in", "srv.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
       "-CAcreateserial", "-out", "srv.pem", "-days", "2", "-extfile", "leaf.ext")
    return os.path.join(folder, "ca.pem")


def cpu_seconds(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / HZ
    except OSError:
        return 0.0


def pings_done(home):
    try:
        return len(home.read_state().get("pings") or {}) >= SERVERS
    except (OSError, ValueError):
        return False


def one_run(cert, endpoint_port):
    servers = [t.server("srv-%04d" % i, "Bench %d" % i) for i in range(SERVERS)]
    home = t.Home(state=t.state_doc(lang="en", subscription=t.CANONICAL, mixed_port=t.free_port()),
                  servers=servers, cores={"xray": FAKE_XRAY, "geoip.dat": "", "geosite.dat": ""})
    driver = t.WebDriver(home, SSL_CERT_FILE=cert,
                         FAKE_XRAY_REDIRECT="%s:443=127.0.0.1:%d" % (CHECK_HOST, endpoint_port))
    try:
        page = driver.session()
        client = driver.browsers()[0]
        page.wait_text("Bench 0", limit=60)
        page.click_text("nav.tabs button", "Servers")
        t.eventually(lambda: page.execute("return document.querySelectorAll('.server-row').length;") == SERVERS,
                     limit=60, what="every server row")
        page.execute("const DROP = %s;" % ("true" if DROP else "false") + PROBE)

        # Where the screen's title is on the X screen; one click checks the mapping.
        ox, oy = window_origin("Tuq VPN")
        r = page.execute("const r = document.querySelector('.screen-head h1').getBoundingClientRect();"
                         "return [r.left + 10, r.top + r.height / 2];")
        x, y = ox + int(r[0]), oy + int(r[1])
        xt = XTest()
        xt.click(x, y)
        t.eventually(lambda: len(page.execute("return window.__bench.clicks;")) == 1, limit=10,
                     what="the calibration click in the page")
        # The sampler's own lateness while idle.
        b0 = page.execute("const b = window.__bench; b.busy = 0; b.ticks = 0; b.clicks = [];"
                          "return performance.now();")
        time.sleep(2.0)
        idle = page.execute("const b = window.__bench; return [b.busy, performance.now()];")
        idle_rate = idle[0] / (idle[1] - b0)

        web = t.web_process(client)
        cpu0 = cpu_seconds(client), cpu_seconds(web) if web else 0.0
        main0 = t.main_thread_ms(web) if web else 0.0
        started = page.execute("const b = window.__bench; b.busy = 0; b.ticks = 0; b.armed = true;"
                               "b.t0 = performance.now();"
                               "document.querySelector('.servers .head-actions button').click();"
                               "return Date.now();")
        sent = []
        engine_end = [None]
        stop = threading.Event()

        def watch_state():
            while not stop.is_set() and engine_end[0] is None:
                if pings_done(home):
                    engine_end[0] = time.time() * 1000
                time.sleep(0.01)

        watcher = threading.Thread(target=watch_state)
        watcher.start()
        # Clicks until the engine has finished and the page has caught up with every click
        # sent so far (a frozen page gets clicks all the time it is frozen).
        limit = time.monotonic() + 180
        while time.monotonic() < limit:
            sent.append(time.time() * 1000)
            xt.click(x, y)
            time.sleep(CLICK_MS / 1000)
            if engine_end[0] is not None and time.time() * 1000 > engine_end[0] + 500:
                break
        stop.set()
        watcher.join()
        got = t.eventually(lambda: (lambda b: b if b["done"] and len(b["clicks"]) >= len(sent) else None)(
            page.execute("const b = window.__bench; return {done: b.done, clicks: b.clicks, busy: b.busy,"
                         "events: b.events, t: performance.now() - b.t0, parse: b.parse, render: b.render,"
                         "frame: b.frame, worst: b.worst, gap: b.gap || 0};")),
                           limit=180, what="every click and the finished test in the page")
        cpu1 = cpu_seconds(client), cpu_seconds(web) if web else 0.0
        main1 = t.main_thread_ms(web) if web else 0.0
        # A row with a number shows a latency; one with a badge but no number shows "no answer".
        rows = page.execute("const p = [...document.querySelectorAll('.server-row .ping')];"
                            "return [p.filter(e => e.querySelector('bdi')).length,"
                            "p.filter(e => !e.querySelector('bdi') && !e.classList.contains('ping-none')).length];")
        pings = home.read_state().get("pings") or {}
        readings = [pings.get(s["id"], -1) for s in servers]
        page.close()
        lat = [c - s for c, s in zip(got["clicks"], sent)]
        at_1s = min(range(len(sent)), key=lambda i: abs(sent[i] - started - 1000))
        # Busy up to the page's finish: the sampler ran on until the figures were read.
        window_ms = got["done"] - started
        busy = max(0.0, got["busy"] - idle_rate * got["t"])
        return {
            "p95": statistics.quantiles(lat, n=20, method="inclusive")[18] if len(lat) >= 2 else lat[0],
            "max": max(lat),
            "at_1s": lat[at_1s],
            "clicks": len(lat),
            "busy": busy,
            "engine": (engine_end[0] - started) if engine_end[0] else float("nan"),
            "page": window_ms,
            "events": got["events"],
            "parse": got["parse"],
            "render": got["render"],
            "frame": got["frame"],
            "worst": got["worst"],
            "gap": got["gap"],
            "client_cpu": (cpu1[0] - cpu0[0]) * 1000,
            "web_cpu": (cpu1[1] - cpu0[1]) * 1000,
            "web_main_cpu": main1 - main0,
            "rows": rows[0],
            "no_answer_rows": rows[1],
            "readings": sorted(v for v in readings if v >= 0),
            "failed": sum(1 for v in readings if v < 0),
        }
    finally:
        driver.quit()
        home.cleanup()


def main():
    folder = tempfile.mkdtemp(prefix="tuq-window-ping-")
    cert = make_certs(folder)
    # A worker for every connection; the endpoint warms itself before it prints its port.
    endpoint = subprocess.Popen([PING_BENCH, "--check-endpoint", folder, str(SERVERS + 64)], stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, text=True)
    port = int(endpoint.stdout.readline())
    try:
        runs = [one_run(cert, port) for _ in range(RUNS)]
    finally:
        endpoint.stdin.close()
        endpoint.wait()
    med = lambda key: statistics.median(r[key] for r in runs)
    med_of = lambda f: statistics.median(f(r) for r in runs)
    print("latency test of %d servers in the window (check endpoint 100 ms), %d runs, medians:" % (SERVERS, RUNS))
    print("  input latency: p95 %.0f ms (goal <= 100), max %.0f ms, a click 1 s into the test %.0f ms (%d clicks)"
          % (med("p95"), med("max"), med("at_1s"), med("clicks")))
    print("  page main thread busy: %.0f ms (goal <= 1500); longest pause of its timer %.0f ms (goal <= 200)"
          % (med("busy"), med("gap")))
    print("  engine finished after %.0f ms; page showed it after %.0f ms; %d state events"
          % (med("engine"), med("page"), med("events")))
    print("  of that, for state events: parse %.0f ms, render %.0f ms, the frames after them %.0f ms"
          % (med("parse"), med("render"), med("frame")))
    print("  CPU over the test: client %.0f ms, web process %.0f ms (its main thread %.0f ms)"
          % (med("client_cpu"), med("web_cpu"), med("web_main_cpu")))
    pct = lambda v, p: v[min(len(v) - 1, max(0, -(-len(v) * p // 100) - 1))] if v else float("nan")
    print("  readings: p50 %.0f ms, p95 %.0f ms, max %.0f ms; servers reported failed: %d (every one answers)"
          % (med_of(lambda r: pct(r["readings"], 50)), med_of(lambda r: pct(r["readings"], 95)),
             med_of(lambda r: pct(r["readings"], 100)), max(r["failed"] for r in runs)))
    print("  rows with a latency: %d of %d; rows showing no answer: %d"
          % (min(r["rows"] for r in runs), SERVERS, max(r["no_answer_rows"] for r in runs)))
    for i, r in enumerate(runs):
        print("  run %d: p95 %.0f ms, busy %.0f ms, engine %.0f ms, page %.0f ms, failed %d;"
              " costliest event: parse %.0f, render %.0f, frame %.0f ms"
              % (i + 1, r["p95"], r["busy"], r["engine"], r["page"], r["failed"], *r["worst"]))
    if any(r["failed"] or r["no_answer_rows"] or r["rows"] < SERVERS for r in runs):
        print("FAILED: servers that answer were reported failed, or rows lack a latency")
        sys.exit(1)


if __name__ == "__main__":
    main()
