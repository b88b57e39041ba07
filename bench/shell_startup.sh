#!/usr/bin/env bash
# The desktop client's window benchmarks on a virtual display and a private session bus:
#   bash bench/shell_startup.sh [path to tuq-vpn] [startup|idle]
# startup (shell_startup.py): cold start to the snapshot on screen, idle memory;
# idle (shell_idle.py): CPU while connected and idle, memory over a simulated day of statistics.
set -euo pipefail
cd "$(dirname "$0")/.."
export TUQ_EXE=${1:-${TUQ_EXE:-build/release/app/tuq-vpn}}
what=${2:-startup}
export TUQ_WEBDRIVER=${TUQ_WEBDRIVER:-WebKitWebDriver}
export TUQ_FAKE_XRAY=${TUQ_FAKE_XRAY:-build/release/tools/fake-xray}
[ -x "$TUQ_EXE" ] || { echo "no client at $TUQ_EXE (build it first)"; exit 1; }
export TUQ_EXE=$(realpath "$TUQ_EXE") TUQ_FAKE_XRAY=$(realpath "$TUQ_FAKE_XRAY")
exec dbus-run-session -- xvfb-run -a -s "-screen 0 1280x900x24" /usr/bin/python3 -W ignore "bench/shell_$what.py" 2>&1 \
  | grep -v -e '^dbus-daemon' -e 'SpiRegistry'
