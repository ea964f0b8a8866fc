#!/usr/bin/env bash
# Builds the Debian packages as a packager would (Release, prefix /usr), installs them into this
# machine with dpkg, builds outside applications (C, and C++ on the C++ header) against them
# through pkg-config and through the CMake package, runs the installed qelta against the installed qelta-hub, and removes the
# packages again, checking that nothing of them is left.
#   debian_packages_check.sh SOURCE_DIR WORK_DIR C_COMPILER CXX_COMPILER GENERATOR
# Exits with 77 (skipped) when not run as root or without dpkg's tools.
set -euo pipefail

source_dir=$1 work=$2 c_compiler=$3 cxx_compiler=$4 generator=$5
packages=(libpelkqelta libpelkqelta-dev pelkqelta-tools)
address=127.73.1.1

for tool in dpkg dpkg-deb dpkg-query dpkg-shlibdeps cpack pkg-config readelf; do
  if ! command -v "$tool" >/dev/null; then
    echo "SKIPPED: $tool is missing; the package test needs dpkg, dpkg-dev and cpack"
    exit 77
  fi
done
if [[ $(id -u) -ne 0 ]]; then
  echo "SKIPPED: installing packages with dpkg needs root (CI runs this test as root)"
  exit 77
fi

fail() {
  echo "FAILED: $*" >&2
  exit 1
}
installed() { dpkg-query -W -f='${db:Status-Status}\n' "$1" 2>/dev/null | grep -qx installed; }

for package in "${packages[@]}"; do
  installed "$package" && fail "$package is already installed; remove it first (dpkg --purge $package)"
done

# dpkg may be busy with another installation on this machine: wait for its lock.
dpkg_locked() {
  local deadline=$((SECONDS + 600))
  until "$@" 2>"$work/dpkg.err"; do
    grep -q "lock" "$work/dpkg.err" && ((SECONDS < deadline)) || { cat "$work/dpkg.err" >&2; return 1; }
    sleep 2
  done
}

hub_pid=""
we_installed=0
cleanup() {
  [[ -n $hub_pid ]] && kill "$hub_pid" 2>/dev/null && wait "$hub_pid" 2>/dev/null
  if ((we_installed)); then dpkg_locked dpkg --purge "${packages[@]}" >/dev/null || true; fi
}
trap cleanup EXIT

rm -rf "$work"
mkdir -p "$work"
jobs=$(nproc)
((jobs > 8)) && jobs=8

echo "== packager's build"
cmake -S "$source_dir" -B "$work/build" -G "$generator" -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_INSTALL_PREFIX=/usr -DPELK_BUILD_TESTS=OFF -DPELK_BUILD_BENCH=OFF -DPELK_BUILD_PYTHON=OFF \
  -DCMAKE_C_COMPILER="$c_compiler" -DCMAKE_CXX_COMPILER="$cxx_compiler" >"$work/configure.log" ||
  { cat "$work/configure.log"; fail "configure"; }
cmake --build "$work/build" -j "$jobs" >"$work/build.log" || { cat "$work/build.log"; fail "build"; }
(cd "$work/build" && cpack -G DEB >"$work/cpack.log") || { cat "$work/cpack.log"; fail "cpack"; }

debs=()
for package in "${packages[@]}"; do
  deb=("$work/build/${package}_"*.deb)
  [[ -f ${deb[0]} ]] || fail "no package $package"
  debs+=("${deb[0]}")
  echo "$package: $(dpkg-deb -f "${deb[0]}" Depends)"
done
# Debian's runtime packages as dpkg-shlibdeps found them, and the library by exact version.
version=$(dpkg-deb -f "${debs[0]}" Version)
depends() { dpkg-deb -f "$1" Depends | tr ',' '\n' | sed 's/^ *//'; }
for needed in libc6 libstdc++6 libgcc-s1; do
  depends "${debs[0]}" | grep -q "^$needed " || fail "libpelkqelta does not depend on $needed"
  depends "${debs[2]}" | grep -q "^$needed " || fail "pelkqelta-tools does not depend on $needed"
done
for deb in "${debs[1]}" "${debs[2]}"; do
  depends "$deb" | grep -qx "libpelkqelta (= $version)" ||
    fail "$(dpkg-deb -f "$deb" Package) does not depend on libpelkqelta (= $version)"
done

echo "== install"
dpkg_locked dpkg -i "${debs[@]}"
we_installed=1
for package in "${packages[@]}"; do installed "$package" || fail "$package did not install"; done

# The library is shipped exactly as built: no soname, its exports under LIBPELKQELTA_1.0.
library=$(dpkg -L libpelkqelta | grep '/libpelkqelta\.so$')
cmp "$library" "$work/build/src/libpelkqelta.so" || fail "$library differs from the built library"
readelf -d "$library" | grep -q SONAME && fail "$library has a soname"
readelf --dyn-syms -W "$library" | grep -q 'qelta_open@@LIBPELKQELTA_1.0' ||
  fail "$library does not export qelta_open@@LIBPELKQELTA_1.0"

echo "== outside application"
mkdir -p "$work/consumer"
# Only the system's own search paths: nothing points into the build.
(
  unset PKG_CONFIG_PATH CMAKE_PREFIX_PATH LD_LIBRARY_PATH
  "$c_compiler" -std=c11 -o "$work/consumer/by-pkg-config" "$source_dir/tests/api/install_consumer/main.c" \
    $(pkg-config --cflags --libs pelkqelta)
  cmake -S "$source_dir/tests/api/install_consumer" -B "$work/consumer/cmake" -G "$generator" \
    -DCMAKE_C_COMPILER="$c_compiler" -DCMAKE_CXX_COMPILER="$cxx_compiler" \
    -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF >/dev/null
  cmake --build "$work/consumer/cmake" >/dev/null
) || fail "building the outside application"
for program in "$work/consumer/by-pkg-config" "$work/consumer/cmake/consumer" \
  "$work/consumer/cmake/consumer_cpp"; do
  output=$(env -i "$program") || fail "$program: $output"
  [[ $output == "version 1"* ]] || fail "$program printed: $output"
done

echo "== /usr/bin/qelta against /usr/bin/qelta-hub on $address"
env -i /usr/bin/qelta-hub "$address" --ready-file "$work/ready" >"$work/hub.out" 2>"$work/hub.err" &
hub_pid=$!
for _ in $(seq 500); do
  [[ -s $work/ready ]] && break
  kill -0 "$hub_pid" 2>/dev/null || fail "qelta-hub ended: $(cat "$work/hub.err")"
  sleep 0.02
done
[[ $(cat "$work/ready") == "listening on $address:3000" ]] || fail "qelta-hub is not ready"
info=$(env -i /usr/bin/qelta --host "$address" device-info) || fail "qelta device-info: $info"
[[ $info =~ ^[0-9a-f]{184}$ ]] || fail "qelta device-info printed: $info"
config=$(env -i /usr/bin/qelta --host "$address" config get) || fail "qelta config get: $config"
[[ $config == \{* ]] || fail "qelta config get printed: $config"
kill -TERM "$hub_pid"
hub_status=0
wait "$hub_pid" || hub_status=$?
hub_pid=""
((hub_status == 0)) || fail "qelta-hub exited with $hub_status: $(cat "$work/hub.err")"

echo "== remove"
files=()
for package in "${packages[@]}"; do
  while IFS= read -r path; do
    [[ -f $path || -L $path ]] && files+=("$path")
  done < <(dpkg -L "$package")
done
((${#files[@]} > 0)) || fail "the installed packages list no files"
dpkg_locked dpkg --purge "${packages[@]}"
we_installed=0
for package in "${packages[@]}"; do installed "$package" && fail "$package is still installed"; done
for path in "${files[@]}"; do [[ -e $path || -L $path ]] && fail "left behind: $path"; done
ldconfig -p | grep -q libpelkqelta && fail "the loader's cache still lists libpelkqelta"
for dir in /usr/share/doc/pelkqelta /usr/lib/*/cmake/pelkqelta /usr/lib/cmake/pelkqelta; do
  [[ -e $dir ]] && fail "left behind: $dir"
done
echo "${#files[@]} files installed and removed again"
