#!/usr/bin/env bash
# Makes the Debian packages of the source tree the Debian way (packaging/build_debs.sh:
# dpkg-buildpackage on a clean copy) into OUT and unpacks them into OUT/root, as dpkg would lay
# them out. Exit 77 (skipped) without the tools.
# usage: make_debs.sh SOURCE-TREE OUT
set -euo pipefail
source_tree=$1 out=$2
for tool in dpkg-buildpackage dpkg-deb dh; do
  if ! command -v "$tool" >/dev/null; then
    echo "make_debs: $tool is missing (./qv setup installs it): skipped"
    exit 77
  fi
done
rm -rf "$out"
"$source_tree/packaging/build_debs.sh" "$source_tree" "$out"
mkdir -p "$out/root"
for deb in "$out"/*.deb; do
  case $deb in *-dbgsym_*) continue ;; esac
  dpkg-deb -x "$deb" "$out/root"
  echo "$(basename "$deb"): $(dpkg-deb -f "$deb" Depends)"
done
