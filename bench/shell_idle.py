"""The desktop client while connected and idle.

  bash bench/shell_startup.sh [path to tuq-vpn] idle

CPU: the client connected through the stand-in core (auto connect at start), the home screen
shown; the CPU time (utime + stime from /proc) of the client and of its WebKit processes over
TUQ_BENCH_CPU seconds, in per cent of one core, with the window focused, shown but not focused,
and hidden to the tray. Memory over a day: through WebKitWebDriver, the page is handed a
day's worth of once-a-second "tuq://stats" events through the shell's own event entry point
(window.__tuq_event), each in a task of its own with a painted frame now and then, and the web
process's resident set is read every simulated few hours."""
import json
import os
import time

import shell_bench as b

t = b.t
CPU_SECONDS = float(os.environ.get("TUQ_BENCH_CPU", "20"))
DAYS = float(os.environ.get("TUQ_BENCH_DAYS", "1"))
SETTLE = float(os.environ.get("TUQ_BENCH_SETTLE", "15"))
FAKE_XRAY = os.environ["TUQ_FAKE_XRAY"]


def connected_home():
    return t.Home(state=t.state_doc(lang="en", subscription=t.CANONICAL, auto_connect=True, mixed_port=t.free_port()),
                  servers=[t.server("srv-1", "Benchland")],
                  cores={"xray": FAKE_XRAY, "geoip.dat": "", "geosite.dat": ""})


def proxy_set(h):
    try:
        with open(os.path.join(h.root, "config", "glib-2.0", "settings", "keyfile")) as f:
            return "mode='manual'" in f.read()
    except FileNotFoundError:
        return False


def cpu_percent(pids, seconds):
    before = {p: b.cpu_ticks(p) for p in pids}
    start = time.monotonic()
    time.sleep(seconds)
    elapsed = time.monotonic() - start
    return {p: 100.0 * (b.cpu_ticks(p) - before[p]) / b.HZ / elapsed for p in pids}


def idle_cpu():
    h = connected_home()
    client = t.start_client(h)
    try:
        t.eventually(lambda: t.window_viewable("Tuq VPN"), what="the window")
        t.eventually(lambda: proxy_set(h), what="connected (the system proxy set)")
        time.sleep(3)
        webkit = t.webkit_processes(client.pid)
        pids = [client.pid] + webkit
        wid = t.find_window("Tuq VPN")[0]
        results = []
        for label, prepare in (("focused", lambda: t.set_input_focus(wid)),
                               ("shown, not focused", lambda: t.set_input_focus(0)),
                               ("hidden to the tray", lambda: t.click_close_button("Tuq VPN"))):
            prepare()
            time.sleep(1)
            results.append((label, cpu_percent(pids, CPU_SECONDS)))
        print("connected, idle on the home screen, CPU over %.0f s (%% of one core):" % CPU_SECONDS)
        names = {p: b.comm(p) for p in pids}
        for label, per in results:
            parts = "  ".join("%s %5.1f" % (names[p], per[p]) for p in pids)
            print("  %-20s %s  total %5.1f" % (label, parts, sum(per.values())))
    finally:
        t.stop(client)
        h.cleanup()


STATS_DAY = """
const [hours, done] = [arguments[0], arguments[arguments.length - 1]];
const channel = new MessageChannel();
const next_task = () => new Promise((r) => { channel.port1.onmessage = r; channel.port2.postMessage(0); });
const frame = () => new Promise((r) => requestAnimationFrame(r));
(async () => {
  window.__bench_n = window.__bench_n || 0;
  for (let i = 0; i < hours * 3600; i++) {
    const n = ++window.__bench_n;
    const up = (n * 7919) % 20000, down = (n * 104729) % 900000;
    window.__tuq_event(JSON.stringify({event: 'tuq://stats',
                                       payload: {up, down, upTotal: n * 10000, downTotal: n * 450000}}));
    await (n % 60 === 0 ? frame() : next_task());
  }
  done(window.__bench_n);
})();
"""


def web_rss(pid):
    return [b.memory_kib(p)[0] for p in t.webkit_processes(pid) if b.comm(p).startswith("WebKitWebProces")][0]


def stats_day():
    h = connected_home()
    driver = t.WebDriver(h)
    try:
        page = driver.session()
        client = driver.browsers()[0]
        t.eventually(lambda: page.execute("return !!document.querySelector('.power-connected')"), limit=60,
                     what="connected")
        page._call("POST", "/timeouts", {"script": 3_600_000})
        time.sleep(SETTLE)
        start = web_rss(client)
        print("a simulated day of once-a-second statistics events (web process RSS, %.0f s after each burst):"
              % SETTLE)
        print("  connected, idle  %7.1f MiB" % (start / 1024))
        warm = None
        hour = 0
        for mark in [1] + list(range(6, int(DAYS * 24) + 1, 6)):
            began = time.monotonic()
            page.execute_async(STATS_DAY, mark - hour)
            took = time.monotonic() - began
            hour = mark
            time.sleep(SETTLE)  # the collector's own pace, not the burst's
            rss = web_rss(client)
            warm = warm or rss
            print("  after %3d h      %7.1f MiB  %+5.1f %%  (%+5.1f %% after the first hour; %.0f s)" % (
                hour, rss / 1024, 100.0 * (rss - start) / start, 100.0 * (rss - warm) / warm, took))
        shown = page.execute("return document.querySelector('.home') ? document.body.innerText : ''")
        if "/s" not in shown:
            raise AssertionError("the speeds are not on the home screen: %r" % shown)
        page.close()
    finally:
        driver.quit()
        h.cleanup()


def main():
    parts = os.environ.get("TUQ_BENCH_PARTS", "cpu,day").split(",")
    if "cpu" in parts:
        idle_cpu()
    if "day" in parts:
        stats_day()


if __name__ == "__main__":
    main()
