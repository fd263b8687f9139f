#!/usr/bin/env bash
# The packages that make_debs.sh made against what they promise: the four and their -dbgsym;
# the library in the multiarch folder and Multi-Arch: same; qvhub headless (no Qt in its
# dependencies or its program), without RUNPATH, with the sysusers dependency and Suggests:
# postgresql; qvhub-gui with Qt; the log rotation as docs/OPERATIONS.md prints it; the docs
# compressed with the README; the changelog's version that of the project and of qvhub
# --version; the -dev package's interface without fmt and with the install's absolute paths;
# debian/control's Build-Depends in step with ./qv's package groups.
# usage: check_debs.sh OUT SOURCE-TREE PROJECT-VERSION
set -uo pipefail
out=$1 source_tree=$2 version=$3
root=$out/root
problems=0
problem() {
  echo "check_debs: $*" >&2
  problems=$((problems + 1))
}
field() { dpkg-deb -f "$out/${1}_${version}_$(dpkg --print-architecture).deb" "$2" 2>/dev/null; }
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)

for package in libqvelsocketctrl0 libqvelsocketctrl-dev qvhub qvhub-gui \
  libqvelsocketctrl0-dbgsym qvhub-dbgsym qvhub-gui-dbgsym; do
  [ "$(field "$package" Version)" = "$version" ] || problem "no $package $version"
done
[ "$(cd "$source_tree" && dpkg-parsechangelog -S Version)" = "$version" ] ||
  problem "debian/changelog's version is not the project's $version"

# debian/control's Build-Depends and ./qv's groups name the same build: everything the build
# group installs (but the compiler, which build-essential brings), and nothing that neither the
# build nor the deb group installs (./qv deb installs those two).
groups=$(sed -n '/^declare -A package_groups/,/^package_group_order=/p' "$source_tree/qv")
build_group=$(bash -c "$groups"$'\n''echo ${package_groups[build]}')
deb_group=$(bash -c "$groups"$'\n''echo ${package_groups[deb]}')
build_depends=$(cd "$source_tree" && perl -MDpkg::Control::Info -e '
  my $b = Dpkg::Control::Info->new("debian/control")->get_source()->{"Build-Depends"};
  $b =~ s/\([^)]*\)//g;
  print join(" ", map { s/^\s+|\s+$//gr } split(/,/, $b))')
named() { tr ' ' '\n' <<<"$2" | grep -qxF -- "$1"; }
for package in $build_group; do
  case $package in g++) continue ;; esac
  named "$package" "$build_depends" ||
    problem "debian/control does not build-depend on $package (./qv's build group)"
done
for package in $build_depends; do
  case $package in debhelper-compat | dh-sequence-*) continue ;; esac
  named "$package" "$build_group $deb_group" ||
    problem "debian/control build-depends on $package, which ./qv's build and deb groups do not install"
done

[ "$(field libqvelsocketctrl0 Multi-Arch)" = same ] || problem "libqvelsocketctrl0 is not Multi-Arch: same"
[ -f "$root/usr/lib/$multiarch/libqvelsocketctrl.so.0" ] || problem "no library in /usr/lib/$multiarch"

depends=$(field qvhub Depends)
if grep -qi qt <<<"$depends"; then problem "qvhub depends on Qt: $depends"; fi
grep -qF "systemd | systemd-standalone-sysusers | systemd-sysusers" <<<"$depends" ||
  problem "qvhub does not depend on a sysusers (the user would be missing): $depends"
grep -qw postgresql <<<"$(field qvhub Suggests)" || problem "qvhub does not suggest postgresql"
dynamic=$(readelf -d "$root/usr/bin/qvhub")
if grep -qE 'RUNPATH|RPATH' <<<"$dynamic"; then problem "qvhub has a RUNPATH: $(grep PATH <<<"$dynamic")"; fi
if grep -qi 'libqt' <<<"$dynamic"; then problem "qvhub links Qt"; fi
grep -q libqt6widgets6 <<<"$(field qvhub-gui Depends)" || problem "qvhub-gui does not depend on Qt's widgets"
grep -qF "qvhub (= $version)" <<<"$(field qvhub-gui Depends)" || problem "qvhub-gui does not depend on its qvhub"

# The guide's block after the line that ends in `/etc/logrotate.d/qvhub`:, without its indent.
printed=$(awk '/\/etc\/logrotate.d\/qvhub`:$/ { found = 1; next }
  found && /^ *```$/ { if (on) exit; on = 1; next } on' "$source_tree/docs/OPERATIONS.md" |
  sed 's/^  //')
[ -n "$printed" ] && [ "$printed" = "$(cat "$root/etc/logrotate.d/qvhub" 2>/dev/null)" ] ||
  problem "/etc/logrotate.d/qvhub is not what docs/OPERATIONS.md prints"

for doc in README.md OPERATIONS.md qvhub.md; do
  [ -f "$root/usr/share/doc/qvhub/$doc.gz" ] || problem "no compressed $doc in /usr/share/doc/qvhub"
done
shown=$(LD_LIBRARY_PATH=$root/usr/lib/$multiarch "$root/usr/bin/qvhub" --version)
[ "${shown#qvhub $version}" != "$shown" ] || problem "qvhub --version says '$shown', not $version"

pc=$root/usr/lib/$multiarch/pkgconfig/qvelsocketctrl.pc
expanded=$(PKG_CONFIG_LIBDIR=$(dirname "$pc") PKG_CONFIG_ALLOW_SYSTEM_CFLAGS=1 \
  PKG_CONFIG_ALLOW_SYSTEM_LIBS=1 pkg-config --cflags --libs qvelsocketctrl 2>&1)
[ "$(xargs <<<"$expanded")" = "-std=c++20 -I/usr/include -L/usr/lib/$multiarch -lqvelsocketctrl" ] ||
  problem "pkg-config --cflags --libs gives '$expanded'"
cmake_dir=$root/usr/lib/$multiarch/cmake/qvelsocketctrl
if grep -qi fmt "$pc" "$cmake_dir/qvelsocketctrlConfig.cmake" ||
  grep -i INTERFACE_LINK_LIBRARIES "$cmake_dir"/qvelsocketctrlTargets*.cmake | grep -qi fmt; then
  problem "the -dev package's interface hands fmt on to consumers"
fi
if grep -rqE '#include *<fmt/' "$root/usr/include/qvelsocketctrl"; then problem "an installed header includes fmt"; fi

if [ "$problems" -gt 0 ]; then exit 1; fi
echo "check_debs: the four packages and their -dbgsym keep every promise checked here"
