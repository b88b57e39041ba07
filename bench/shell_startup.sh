#!/usr/bin/env bash
# Start-up time and idle memory of the desktop client (see shell_startup.py), on a virtual
# display and a private session bus.
set -euo pipefail
cd "$(dirname "$0")/.."
export TUQ_EXE=${1:-${TUQ_EXE:-build/release/app/tuq-vpn}}
export TUQ_WEBDRIVER=${TUQ_WEBDRIVER:-WebKitWebDriver}
[ -x "$TUQ_EXE" ] || { echo "no client at $TUQ_EXE (build it first)"; exit 1; }
export TUQ_EXE=$(realpath "$TUQ_EXE")
exec dbus-run-session -- xvfb-run -a -s "-screen 0 1280x900x24" /usr/bin/python3 -W ignore bench/shell_startup.py 2>&1 \
  | grep -v -e '^dbus-daemon' -e 'SpiRegistry'
