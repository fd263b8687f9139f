#!/usr/bin/env bash
# Builds the Debian packages the Debian way (dpkg-buildpackage -us -uc -b on debian/) from a
# clean copy of the source tree, so that the tree itself stays as it is, and leaves them (the
# four packages, their -dbgsym and the .changes and .buildinfo files) in OUT.
# usage: build_debs.sh SOURCE-TREE OUT
set -euo pipefail
source_tree=$(cd "$1" && pwd)
mkdir -p "$2"
out=$(cd "$2" && pwd)
version=$(cd "$source_tree" && dpkg-parsechangelog -S Version)
copy=$out/src/qvelsocketctrl-$version

rm -rf "$out/src" "$out"/*.deb "$out"/*.ddeb "$out"/*.changes "$out"/*.buildinfo
mkdir -p "$copy"
# The tree's files as git knows them (committed or not, but not ignored), else every file but
# the build folders.
if git -C "$source_tree" rev-parse --show-toplevel >/dev/null 2>&1; then
  (cd "$source_tree" && git ls-files -z --cached --others --exclude-standard |
    while IFS= read -r -d '' file; do [ -e "$file" ] && printf '%s\0' "$file"; done |
    tar --null -T - -cf -) | tar -C "$copy" -xf -
else
  tar -C "$source_tree" --exclude='./build*' --exclude=./.git -cf - . | tar -C "$copy" -xf -
fi

echo "build_debs: dpkg-buildpackage -us -uc -b in $copy"
(cd "$copy" && DEB_BUILD_OPTIONS="parallel=$(nproc) ${DEB_BUILD_OPTIONS:-}" \
  dpkg-buildpackage -us -uc -b) >"$out/build.log" 2>&1 || {
  tail -n 25 "$out/build.log" >&2
  echo "build_debs: dpkg-buildpackage failed; the whole log is $out/build.log" >&2
  exit 1
}
mv "$out"/src/*.deb "$out"/src/*.changes "$out"/src/*.buildinfo "$out"/
if compgen -G "$out/src/*.ddeb" >/dev/null; then mv "$out"/src/*.ddeb "$out"/; fi
rm -rf "$out/src"
for deb in "$out"/*.deb; do echo "  $(basename "$deb")"; done
