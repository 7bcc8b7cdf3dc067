#!/usr/bin/env bash
# Makes the Wine prefix that the inventory tests copy from: once per build
# folder (a marker file says it is complete), under a lock so that parallel
# tests wait for one wineboot instead of starting several. No display is
# needed: the graphical parts are switched off for the boot.
# Usage: make_wine_prefix.sh <prefix folder>
set -euo pipefail
prefix=$1
wine=$(command -v wine64 || command -v wine || true)
[ -n "$wine" ] || wine=/usr/lib/wine/wine64
if [ ! -x "$wine" ]; then
  echo "make_wine_prefix: no wine here; the tests that need a prefix skip" >&2
  exit 0
fi
mkdir -p "$(dirname "$prefix")"
exec 9>"$prefix.lock"
flock 9
if [ -f "$prefix/.quillvane-ready" ]; then exit 0; fi
rm -rf "$prefix"
export WINEPREFIX=$prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
unset DISPLAY WAYLAND_DISPLAY
timeout 300 "$wine" wineboot --init >/dev/null 2>&1
wineserver=$(dirname "$(readlink -f "$wine")")/wineserver
[ -x "$wineserver" ] || wineserver=$(command -v wineserver)
timeout 60 "$wineserver" -w || true
[ -f "$prefix/system.reg" ] && [ -f "$prefix/user.reg" ]
touch "$prefix/.quillvane-ready"
