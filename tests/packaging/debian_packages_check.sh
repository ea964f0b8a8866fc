#!/usr/bin/env bash
# Installs the Debian packages that the package build test made into this machine with dpkg,
# builds outside applications (C, and C++ on the C++ header) against them through pkg-config and
# through the CMake package, runs the installed qelta and the installed Python package against
# the installed qelta-hub, runs the installed Python example, checks that tshark loads the installed
# dissector with no option, and removes the packages again, checking that nothing of them is
# left.
#   debian_packages_check.sh PACKAGES_DIR WORK_DIR SOURCE_DIR C_COMPILER CXX_COMPILER GENERATOR
# Exits with 77 (skipped) when not run as root or without dpkg's tools.
set -euo pipefail
# shellcheck source=tests/packaging/package_test_helpers.sh
source "$(dirname "$0")/package_test_helpers.sh"

packages_dir=$1 work=$2 source_dir=$3 c_compiler=$4 cxx_compiler=$5 generator=$6
address=127.73.1.1
require_tools dpkg dpkg-deb dpkg-query pkg-config readelf tshark
require_root
for package in "${packages[@]}"; do
  installed "$package" && fail "$package is already installed; remove it first (dpkg --purge $package)"
done

hub_pid=""
we_installed=0
cleanup() {
  [[ -n $hub_pid ]] && kill "$hub_pid" 2>/dev/null && wait "$hub_pid" 2>/dev/null
  if ((we_installed)); then dpkg_locked dpkg --purge "${packages[@]}" >/dev/null || true; fi
}
trap cleanup EXIT
rm -rf "$work"
mkdir -p "$work"

echo "== install"
debs=()
for package in "${packages[@]}"; do debs+=("$(deb_of "$packages_dir" "$package")"); done
dpkg_locked dpkg -i "${debs[@]}"
we_installed=1
for package in "${packages[@]}"; do installed "$package" || fail "$package did not install"; done

echo "== outside application"
# Only the system's own search paths: nothing points into the build.
read -r -a flags <<<"$(env -i PATH=/usr/bin:/bin pkg-config --cflags --libs pelkqelta)"
[[ ${flags[*]} == "-lpelkqelta" ]] ||
  fail "pkg-config prints '${flags[*]}': the compiler's own directories are not left out"
mkdir -p "$work/consumer"
(
  unset PKG_CONFIG_PATH CMAKE_PREFIX_PATH LD_LIBRARY_PATH
  "$c_compiler" -std=c11 -o "$work/consumer/by-pkg-config" "$source_dir/tests/api/install_consumer/main.c" \
    "${flags[@]}"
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

echo "== /usr/bin/qelta and the Python package against /usr/bin/qelta-hub on $address"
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
# Debian's interpreter finds the package on its own path, and the package the packaged library.
python_output=$(env -i /usr/bin/python3 -c '
import sys
import pelkqelta
assert pelkqelta.__file__.startswith("/usr/lib/python3/dist-packages/pelkqelta/"), pelkqelta.__file__
with pelkqelta.Hub(sys.argv[1]) as hub:
    hub.config()
    with hub.stream([(0, 0)]) as stream:
        data = stream.read(samples=200)
(samples,) = data.values()
print(samples.shape, samples.dtype)
maps = open("/proc/self/maps").read()
library = [line.split()[-1] for line in maps.splitlines() if "libpelkqelta.so" in line]
print(sorted(set(library)))' "$address" 2>&1) || fail "the Python package: $python_output"
expected="(200, 2) float32
['/usr/lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH)/libpelkqelta.so']"
[[ $python_output == "$expected" ]] || fail "the Python package printed: $python_output"
example=/usr/share/doc/python3-pelkqelta/examples/stream_means.py
[[ -f $example ]] || fail "the Python examples are not installed: no $example"
example_output=$(env -i /usr/bin/python3 "$example" "$address" 2>&1) ||
  fail "$example: $example_output"
grep -q '^stream .*samples, mean' <<<"$example_output" || fail "$example printed: $example_output"
kill -TERM "$hub_pid"
hub_status=0
wait "$hub_pid" || hub_status=$?
hub_pid=""
((hub_status == 0)) || fail "qelta-hub exited with $hub_status: $(cat "$work/hub.err")"

echo "== the dissector, loaded by tshark with no option"
# A home of its own, so that a copy in the user's own plugin directory cannot stand in.
mkdir -p "$work/home"
protocols=$(env -i HOME="$work/home" PATH=/usr/bin:/bin tshark -G protocols 2>"$work/tshark.err") ||
  fail "tshark -G protocols: $(cat "$work/tshark.err")"
grep -q $'^Sensor hub protocol\tPELKQELTA\tpelkqelta$' <<<"$protocols" ||
  fail "tshark -G protocols does not list pelkqelta: the installed dissector is not where tshark" \
    "loads Lua plugins ($(dpkg -L pelkqelta-tools | grep '\.lua$'))"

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
# Directories the packages filled, the Python package's byte code among them.
for dir in /usr/lib/python3/dist-packages/pelkqelta /usr/lib/*/cmake/pelkqelta /usr/include/pelkqelta \
  /usr/share/pelkqelta "${packages[@]/#//usr/share/doc/}"; do
  [[ -e $dir ]] && fail "left behind: $dir"
done
echo "${#files[@]} files installed and removed again"
