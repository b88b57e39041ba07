#!/usr/bin/env bash
# The window during a latency test of 1,000 servers (see window_ping_bench.py), on a virtual
# display and a private session bus.
set -euo pipefail
cd "$(dirname "$0")/.."
export TUQ_EXE=${1:-${TUQ_EXE:-build/release/app/tuq-vpn}}
export TUQ_WEBDRIVER=${TUQ_WEBDRIVER:-WebKitWebDriver}
export TUQ_PING_BENCH=${TUQ_PING_BENCH:-build/release/bench/ping_bench}
export TUQ_FAKE_XRAY=${TUQ_FAKE_XRAY:-build/release/tools/fake-xray}
for f in "$TUQ_EXE" "$TUQ_PING_BENCH" "$TUQ_FAKE_XRAY"; do
  [ -x "$f" ] || { echo "no $f (build it first)"; exit 1; }
done
export TUQ_EXE=$(realpath "$TUQ_EXE") TUQ_PING_BENCH=$(realpath "$TUQ_PING_BENCH") TUQ_FAKE_XRAY=$(realpath "$TUQ_FAKE_XRAY")
exec dbus-run-session -- xvfb-run -a -s "-screen 0 1280x900x24" /usr/bin/python3 -W ignore bench/window_ping_bench.py 2>&1 \
  | grep -v -e '^dbus-daemon' -e 'SpiRegistry'
