#!/usr/bin/env bash
# The packages under a real systemd: a minimal Debian root made with mmdebstrap (cached between
# runs, keyed by what goes into it), the built packages offered to its apt as a local
# repository, installed there once without a running systemd (the service user and folders must
# exist all the same), then the root booted with systemd-nspawn -b on a private network, where
# boot/checks.sh (a unit of the root) installs qvhub and runs the checks, prints how many
# packages `apt-get install qvhub` pulled in, and powers the root off. Only the root made here is
# ever booted, in WORK (never under /tmp). Exit 77 (skipped) without root or the tools.
# usage: booted_root.sh DEBS-DIR WORK-DIR
set -uo pipefail
debs=$1 work=$2
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
docs=$(cd "$here/../../docs" && pwd)
start=$SECONDS

skip() {
  echo "booted_root: $*: skipped"
  exit 77
}
fail() {
  echo "booted_root: $*" >&2
  exit 1
}
if [ "$(id -u)" -ne 0 ]; then skip "making and booting a root needs root"; fi
for tool in mmdebstrap systemd-nspawn dpkg-scanpackages; do
  command -v "$tool" >/dev/null || skip "$tool is missing (./qv setup test installs it)"
done
compgen -G "$debs/qvhub_*.deb" >/dev/null || fail "no qvhub package in $debs"
mkdir -p "$work"
work=$(cd "$work" && pwd)
case "$work/" in /tmp/*) fail "the root is booted only from a folder of the test's own, not $work" ;; esac

# ---- the base root: minbase with systemd as init, sudo (the operations guide's commands) and
# iproute2 (the guide's addresses), for this machine's release, whose libraries the packages
# were built against.
codename=$(. /etc/os-release && echo "$VERSION_CODENAME")
packages=systemd,systemd-sysv,sudo,iproute2
mirror=()
if [ -f /etc/apt/sources.list.d/debian.sources ]; then mirror=(/etc/apt/sources.list.d/debian.sources); fi
key=$( (echo "$codename $packages $(mmdebstrap --version)"; cat "${mirror[@]}" 2>/dev/null) |
  sha256sum | cut -c1-16)
cache=${XDG_CACHE_HOME:-$HOME/.cache}/qvelsocketctrl/boot-roots
base=$cache/$codename-$key.tar
mkdir -p "$cache"
find "$cache" -name '*.tar' -mtime +7 -delete  # a week-old root would miss the mirror's updates
if [ ! -f "$base" ]; then
  echo "booted_root: making the base root ($codename: minbase, $packages)"
  mkdir -p "$work/tmp"
  if ! TMPDIR=$work/tmp mmdebstrap --quiet --variant=minbase --include="$packages" "$codename" \
    "$cache/partial-$$.tar" "${mirror[@]}" >"$work/mmdebstrap.log" 2>&1; then
    cat "$work/mmdebstrap.log" >&2
    rm -f "$cache/partial-$$.tar"
    fail "mmdebstrap could not make the base root"
  fi
  mv "$cache/partial-$$.tar" "$base"
else
  echo "booted_root: the base root from the cache ($base)"
fi

# A command in a root, as a container that is not booted (no systemd runs there), with this
# machine's network for apt.
in_root() {
  local root=$1
  shift
  systemd-nspawn --quiet --register=no --keep-unit --resolv-conf=copy-host --timezone=off \
    -D "$root" -E DEBIAN_FRONTEND=noninteractive "$@"
}

# ---- the root of this run: the packages as a local repository, everything that installing
# qvhub needs downloaded into apt's cache (the booted root has no network).
root=$work/root
rm -rf "$root" "$work/root-unbooted"
mkdir -p "$root"
tar -C "$root" -xf "$base" || fail "cannot unpack $base"
mkdir -p "$root/srv/qvdebs" "$root/root/qv"
for deb in "$debs"/*.deb; do
  case $deb in *-dbgsym_*) ;; *) cp "$deb" "$root/srv/qvdebs/" ;; esac
done
(cd "$root/srv/qvdebs" && dpkg-scanpackages --multiversion . >Packages 2>/dev/null) ||
  fail "dpkg-scanpackages failed"
echo "deb [trusted=yes] file:/srv/qvdebs ./" >"$root/etc/apt/sources.list.d/qvdebs.list"
in_root "$root" apt-get update -qq >"$work/prepare.log" 2>&1 &&
  in_root "$root" apt-get install --download-only -y -qq qvhub >>"$work/prepare.log" 2>&1 || {
  cat "$work/prepare.log" >&2
  fail "cannot download what qvhub needs into the root"
}

# ---- installed where no systemd runs: the user and the folders exist all the same.
cp -a "$root" "$work/root-unbooted"
unbooted=$(in_root "$work/root-unbooted" /bin/sh -c 'exec 2>&1
  apt-get install -y -qq qvhub >/dev/null 2>&1 || echo "the install failed"
  getent passwd qvhub | cut -d: -f6 | grep -qx /var/lib/qvelsocketctrl || echo "no user qvhub"
  for dir in /var/lib/qvelsocketctrl /var/log/qvelsocketctrl; do
    [ "$(stat -c "%U:%G %a" "$dir" 2>&1)" = "qvhub:qvhub 750" ] ||
      echo "$dir: $(stat -c "%U:%G %a" "$dir" 2>&1), not qvhub:qvhub 750"
  done' 2>>"$work/prepare.log")
rm -rf "$work/root-unbooted"
if [ -n "$unbooted" ]; then fail "installed without a running systemd: $unbooted"; fi
echo "booted_root: installed without a running systemd: the user qvhub and its folders are there"

# ---- the booted root: the checks run as a unit of its own, which powers the root off.
cp "$here/boot/checks.sh" "$root/root/qv/checks.sh"
cp "$docs/OPERATIONS.md" "$root/root/qv/OPERATIONS.md"
chmod 0755 "$root/root/qv/checks.sh"
cat >"$root/etc/systemd/system/qv-checks.service" <<'UNIT'
[Unit]
Description=qvelsocketctrl package checks
After=multi-user.target
SuccessAction=poweroff
FailureAction=poweroff

[Service]
Type=oneshot
ExecStart=/root/qv/checks.sh
TimeoutStartSec=900

[Install]
WantedBy=multi-user.target
UNIT
ln -sf /etc/systemd/system/qv-checks.service \
  "$root/etc/systemd/system/multi-user.target.wants/qv-checks.service"
ln -sf /dev/null "$root/etc/systemd/system/console-getty.service"
echo qvboot >"$root/etc/hostname"
echo "127.0.1.1 qvboot" >>"$root/etc/hosts"

echo "booted_root: booting the root (systemd-nspawn -b, private network)"
boot_start=$SECONDS
timeout -k 30 1200 systemd-nspawn --quiet --register=no --keep-unit --private-network \
  --machine="qvboot$$" -D "$root" -b </dev/null >"$work/console.log" 2>&1
nspawn_status=$?
echo "booted_root: the root ran for $((SECONDS - boot_start))s (systemd-nspawn exit $nspawn_status)"
cat "$root/root/qv/checks.log" 2>/dev/null || echo "booted_root: the checks wrote no log"
result=$(cat "$root/root/qv/result" 2>/dev/null)
if [ "$result" != passed ]; then
  echo "--- the end of the console:" >&2
  tail -n 30 "$work/console.log" >&2
  fail "the checks in the booted root did not pass (${result:-no result})"
fi
echo "booted_root: every check passed in the booted root; apt-get install qvhub pulled" \
  "$(cat "$root/root/qv/package-count") packages into the minimal root; $((SECONDS - start))s in all"
