#!/usr/bin/env bash
# Makes the Debian packages of the build (cpack, dependencies from dpkg-shlibdeps) into OUT and
# unpacks them into OUT/root, as dpkg would lay them out. Exit 77 (skipped) without the tools.
# usage: make_debs.sh BUILD-DIR OUT
set -euo pipefail
build=$1 out=$2
for tool in cpack dpkg-deb dpkg-shlibdeps; do
  if ! command -v "$tool" >/dev/null; then
    echo "make_debs: $tool is missing (./qv setup installs it): skipped"
    exit 77
  fi
done
rm -rf "$out"
mkdir -p "$out/root"
if ! (cd "$build" && cpack -G DEB -B "$out" >"$out/cpack.log" 2>&1); then
  cat "$out/cpack.log" >&2
  exit 1
fi
rm -rf "$out/_CPack_Packages"
for deb in "$out"/*.deb; do
  dpkg-deb -x "$deb" "$out/root"
  echo "$(basename "$deb"): $(dpkg-deb -f "$deb" Depends)"
done
