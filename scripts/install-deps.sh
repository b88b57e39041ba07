#!/usr/bin/env bash
# Installs every build and test dependency on Debian 12. Skips what is already there.
set -euo pipefail

pkgs=(
  # build
  # clang 16: the compiler of every build, its sanitizer and libFuzzer runtimes and the
  # symbolizer of the sanitizers' stack traces (llvm-16)
  cmake ninja-build g++ clang-16 libclang-rt-16-dev llvm-16 pkg-config
  # libraries
  nlohmann-json3-dev libicu-dev libsodium-dev libcurl4-openssl-dev libproxy-dev
  libboost1.81-dev libboost-filesystem1.81-dev
  # desktop
  libgtk-3-dev libwebkit2gtk-4.1-dev libdbusmenu-glib-dev libnotify-dev libx11-dev
  gsettings-desktop-schemas libglib2.0-bin libbrotli-dev polkitd pkexec
  # tests
  libgtest-dev libgmock-dev libbenchmark-dev libcpp-httplib-dev libssl-dev openssl
  minisign xvfb xauth dbus dbus-x11 webkit2gtk-driver python3 python3-dbus python3-gi chromium
  # the shell's end-to-end tests look at the window on the virtual display (xwininfo)
  x11-utils
  # the .deb (cpack -G DEB) reads the executable's library dependencies with dpkg-shlibdeps;
  # its test judges the package with lintian
  dpkg-dev lintian
  # icons are rendered from SVG at build time
  librsvg2-bin
  # Chinese glyphs for the page's screenshots (desktops bring their own CJK fonts)
  fonts-noto-cjk
)
# Node.js often comes from another packaging with npm inside it; take Debian's only when absent.
command -v node >/dev/null 2>&1 || pkgs+=(nodejs)
command -v npm >/dev/null 2>&1 || pkgs+=(npm)

missing=()
for p in "${pkgs[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
