#!/usr/bin/env bash
# With libpelkqelta and libpelkqelta-dev installed, packages another project's program that uses
# the library (downstream/, built with debhelper as its packager would) and checks that the
# dependency dpkg-shlibdeps computes for it names the library's package from the version that
# brought the symbols it uses on, and that dpkg keeps the library while the program is installed.
#   downstream_package_check.sh PACKAGES_DIR WORK_DIR
# Exits with 77 (skipped) when not run as root or without the Debian packaging tools.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=tests/packaging/package_test_helpers.sh
source "$here/package_test_helpers.sh"

packages_dir=$1 work=$2
library_packages=(libpelkqelta libpelkqelta-dev)
require_tools dpkg dpkg-deb dpkg-buildpackage dh
require_root
for package in "${library_packages[@]}" pelkqelta-downstream; do
  installed "$package" && fail "$package is already installed; remove it first (dpkg --purge $package)"
done

we_installed=0
cleanup() {
  if ((we_installed)); then
    dpkg_locked dpkg --purge pelkqelta-downstream "${library_packages[@]}" >/dev/null || true
  fi
}
trap cleanup EXIT
rm -rf "$work"
mkdir -p "$work"
cp -r "$here/downstream" "$work/source"

debs=()
for package in "${library_packages[@]}"; do debs+=("$(deb_of "$packages_dir" "$package")"); done
we_installed=1
dpkg_locked dpkg -i "${debs[@]}"

echo "== the downstream package"
(cd "$work/source" &&
  env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME="$work" LANG=C.UTF-8 dpkg-buildpackage -b -us -uc) \
  >"$work/build.log" 2>&1 || { tail -n 40 "$work/build.log"; fail "dpkg-buildpackage"; }
if grep 'dpkg-shlibdeps: warning' "$work/build.log"; then fail "dpkg-shlibdeps warns"; fi
downstream_deb=$(deb_of "$work" pelkqelta-downstream)
depends=$(dpkg-deb -f "$downstream_deb" Depends)
echo "pelkqelta-downstream: $depends"
echo "$depends" | tr ',' '\n' | sed 's/^ *//' | grep -qx 'libpelkqelta (>= 1.0.0)' ||
  fail "the downstream package does not depend on libpelkqelta (>= 1.0.0)"

dpkg_locked dpkg -i "$downstream_deb"
output=$(env -i /usr/bin/pelkqelta-downstream) || fail "pelkqelta-downstream: $output"
[[ $output == "interface version 1" ]] || fail "pelkqelta-downstream printed: $output"
if dpkg_locked dpkg --remove libpelkqelta >"$work/remove.log" 2>&1; then
  fail "dpkg removed libpelkqelta although pelkqelta-downstream depends on it"
fi
grep -q "dependency problems" "$work/remove.log" || { cat "$work/remove.log"; fail "dpkg --remove libpelkqelta"; }
installed libpelkqelta || fail "libpelkqelta was removed"
