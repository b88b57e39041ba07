"""The window while a latency test's state events arrive, without the test itself
(see window_events_bench.sh).

  bash bench/window_events_bench.sh [path to tuq-vpn]

The real client on a virtual display with TUQ_BENCH_SERVERS (5,000) servers, on the servers
screen. The page is sent what a latency test sends, for each of TUQ_BENCH_EVENTS (7 and 25) in
turn: that many state events 150 ms apart, each with the results of the next share of the
servers, the last one with the test finished; so the cost of the page alone is measured, apart
from the engine's. Figures per case: the main thread's CPU time of the web process, the longest
pause of a 5 ms timer chain in the page, and how late that chain ran in all (busy), up to the
moment every row shows its result. A row left without its result fails the run."""
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "app", "tests", "e2e"))

import tuq_e2e as t  # noqa: E402

SERVERS = int(os.environ.get("TUQ_BENCH_SERVERS", "5000"))
EVENTS = [int(x) for x in os.environ.get("TUQ_BENCH_EVENTS", "7,25").split(",")]
RUNS = int(os.environ.get("TUQ_BENCH_RUNS", "3"))
GAP_MS = 150

# The snapshot is taken once; each event is the same snapshot with more results, sent as the
# shell sends it. Resolves when every row shows its latency, or with the rows still missing.
SEND = """
const [events, run, gap] = arguments;
const done = arguments[arguments.length - 1];
(async () => {
  const snap = window.__bench_snap;
  const n = snap.servers.length;
  const ping = (i) => 100 + ((i + 7 * run) % 500) + run;
  let longest = 0, busy = 0, last = performance.now(), live = true;
  const tick = () => {
    const now = performance.now();
    longest = Math.max(longest, now - last);
    busy += Math.max(0, now - last - 5);
    last = now;
    if (live) setTimeout(tick, 5);
  };
  setTimeout(tick, 5);
  const t0 = performance.now();
  for (let k = 0; k < events; k++) {
    snap.status.pinging = k < events - 1;
    const upto = Math.round(((k + 1) * n) / events);
    for (let i = 0; i < upto; i++) snap.servers[i].ping = ping(i);
    window.__tuq_event(JSON.stringify({ event: 'tuq://state', payload: snap }));
    await new Promise((r) => setTimeout(r, gap));
  }
  const missing = () => {
    const cells = document.querySelectorAll('.server-row .ping');
    let left = n - cells.length;
    cells.forEach((c, i) => { if (c.textContent !== ping(i) + ' ms') left++; });
    return left;
  };
  const limit = performance.now() + 60000;
  while (missing() && performance.now() < limit) await new Promise((r) => setTimeout(r, 10));
  live = false;
  done({ wall: performance.now() - t0, longest, busy, missing: missing() });
})().catch((e) => done({ error: String(e) }));
"""


def main():
    servers = [t.server("srv-%04d" % i, "Bench %d" % i) for i in range(SERVERS)]
    home = t.Home(state=t.state_doc(lang="en", subscription=t.CANONICAL, mixed_port=t.free_port()),
                  servers=servers, cores={})
    driver = t.WebDriver(home)
    failed = False
    try:
        page = driver.session()
        web = t.web_process(driver.browsers()[0])
        if web is None:
            raise RuntimeError("no web process")
        page.wait_text("Bench 0", limit=60)
        page.click_text("nav.tabs button", "Servers")
        t.eventually(lambda: page.execute("return document.querySelectorAll('.server-row').length;") == SERVERS,
                     limit=60, what="every server row")
        page.execute_async("""
            const done = arguments[arguments.length - 1];
            window.webkit.messageHandlers.tuq.postMessage(JSON.stringify({kind: 'command', name: 'snapshot', args: {}}))
              .then((reply) => { window.__bench_snap = JSON.parse(reply).value; done(true); });""")
        time.sleep(5)  # the list's first layout and paint settle
        print("state events of a latency test of %d servers, %d ms apart, into the window; %d runs, medians:"
              % (SERVERS, GAP_MS, RUNS))
        for events in EVENTS:
            rows = []
            for run in range(RUNS):
                cpu0 = t.main_thread_ms(web)
                r = page.execute_async(SEND, events, run, GAP_MS)
                if "error" in r:
                    raise RuntimeError(r["error"])
                r["cpu"] = t.main_thread_ms(web) - cpu0
                rows.append(r)
                failed |= r["missing"] > 0
            med = lambda key: sorted(x[key] for x in rows)[len(rows) // 2]
            print("  %2d events: web main thread CPU %.0f ms, longest pause %.0f ms (goal <= 200), busy %.0f ms,"
                  " all rows shown after %.0f ms; rows without their result: %d"
                  % (events, med("cpu"), med("longest"), med("busy"), med("wall"), max(x["missing"] for x in rows)))
    finally:
        driver.quit()
        home.cleanup()
    if failed:
        print("FAILED: rows lack their result")
        sys.exit(1)


if __name__ == "__main__":
    main()
