#!/usr/bin/env bash
# Installs what is missing, builds the front end and the client, and starts the client.
# Arguments are passed to the client (for example --minimized, or a zedada:// link).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

echo "== front end"
(cd web && { [ -d node_modules ] || npm ci --no-audit --no-fund; } && npm run build)

echo "== client"
# A folder configured earlier with g++ (which configuring now refuses) is configured anew.
fresh=()
[ -f build/release/CMakeCache.txt ] && ! grep -q '^CMAKE_CXX_COMPILER:.*clang' build/release/CMakeCache.txt && fresh=(--fresh)
cmake "${fresh[@]}" -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/release --target tuq-vpn

exec build/release/app/tuq-vpn "$@"
