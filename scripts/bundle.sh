#!/usr/bin/env bash
# Lays out the program folder from built programs:
#
#   BUNDLE/orv-launcher   BUNDLE/bin/orv-agent   BUNDLE/bin/hysteria
#   BUNDLE/browser/firefox (a link to the system's firefox-esr)
#   BUNDLE/profile/ (user.js, extensions/, orv-bookmarks.html)
#   BUNDLE/hysteria.yaml (seed)
#
# usage: scripts/bundle.sh [BUILD_DIR] [BUNDLE_DIR]
#   BUILD_DIR defaults to build, BUNDLE_DIR to BUILD_DIR/bundle.
# ORV_HYSTERIA_BIN names the real Hysteria client to ship as bin/hysteria;
# without it the demo tunnel program (orv-demo-tunnel) stands in.
# The folder is built beside the old one and swapped in whole.
# bin/.bin-version and bin/.bin-signed-at hold the release's version
# (ORV_RELEASE_VERSION, else the project's) and the time its update
# documents were signed (ORV_RELEASE_SIGNED_AT, seconds since the epoch, else
# now): the floor below which the updater takes no signed manifest.
set -euo pipefail
cd "$(dirname "$0")/.."

build="${1:-build}"
out="${2:-$build/bundle}"
bin="$build/bin"

for p in orv-launcher orv-agent; do
  [ -x "$bin/$p" ] || { echo "bundle: $bin/$p is missing; build it first" >&2; exit 1; }
done
hysteria="${ORV_HYSTERIA_BIN:-$bin/orv-demo-tunnel}"
[ -x "$hysteria" ] || { echo "bundle: tunnel program $hysteria is missing" >&2; exit 1; }
firefox="$(command -v firefox-esr || command -v firefox || true)"
[ -n "$firefox" ] || { echo "bundle: no firefox-esr on this machine (scripts/install-deps.sh installs it)" >&2; exit 1; }
# The session watch compares each process's executable with this link's
# target, so it points at the browser program itself, not a wrapper script.
firefox="$(readlink -f "$firefox")"

tmp="$out.new.$$"
rm -rf "$tmp"
mkdir -p "$tmp/bin" "$tmp/browser" "$tmp/profile/extensions"
install -m 0755 "$bin/orv-launcher" "$tmp/orv-launcher"
install -m 0755 "$bin/orv-agent" "$tmp/bin/orv-agent"
install -m 0755 "$hysteria" "$tmp/bin/hysteria"
ln -s "$firefox" "$tmp/browser/firefox"
install -m 0644 bundle/profile/user.js bundle/profile/orv-bookmarks.html "$tmp/profile/"
if [ -d bundle/profile/extensions ]; then
  cp -R bundle/profile/extensions/. "$tmp/profile/extensions/"
fi
install -m 0644 bundle/hysteria.yaml "$tmp/hysteria.yaml"
version="${ORV_RELEASE_VERSION:-$(sed -n 's/^project([a-z]* VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)}"
[ -n "$version" ] || { echo "bundle: no release version (ORV_RELEASE_VERSION)" >&2; exit 1; }
signed_at="${ORV_RELEASE_SIGNED_AT:-$(date +%s)}"
printf '%s' "$version" >"$tmp/bin/.bin-version"
printf '%s' "$signed_at" >"$tmp/bin/.bin-signed-at"
chmod 0644 "$tmp/bin/.bin-version" "$tmp/bin/.bin-signed-at"

rm -rf "$out.old.$$"
[ ! -e "$out" ] || mv "$out" "$out.old.$$"
mv "$tmp" "$out"
rm -rf "$out.old.$$"
echo "bundle: $out"
