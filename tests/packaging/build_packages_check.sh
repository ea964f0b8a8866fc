#!/usr/bin/env bash
# Builds the Debian packages as a packager would (dpkg-buildpackage on a copy of the source tree,
# in a plain environment) and checks them: lintian finds no error or warning (the library's
# package overrides only what follows from its missing soname), the binaries are hardened and
# stripped with their debug information in the -dbgsym packages, and the control fields say what
# the packages need and provide. The other package tests use the packages it leaves in WORK_DIR.
#   build_packages_check.sh SOURCE_DIR WORK_DIR
# Exits with 77 (skipped) without the Debian packaging tools.
set -euo pipefail
# shellcheck source=tests/packaging/package_test_helpers.sh
source "$(dirname "$0")/package_test_helpers.sh"

source_dir=$1 work=$2
require_tools dpkg-buildpackage dpkg-deb dh dh_python3 lintian readelf objdump

rm -rf "$work"
mkdir -p "$work/source"
# The files a checkout holds (tracked, or new and not ignored), without any build tree.
if git -C "$source_dir" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  # shellcheck disable=SC2016 # the inner shell expands $f
  (cd "$source_dir" && git ls-files -z --cached --others --exclude-standard |
    xargs -0 sh -c 'for f; do if [ -e "$f" ]; then printf "%s\0" "$f"; fi; done' sh |
    tar --null -T - -cf -) | tar -C "$work/source" -xf -
else
  tar -C "$source_dir" --exclude='./build*' --exclude=./.git -cf - . | tar -C "$work/source" -xf -
fi

jobs=$(nproc)
((jobs > 4)) && jobs=4
echo "== dpkg-buildpackage"
(cd "$work/source" &&
  env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME="$work" LANG=C.UTF-8 \
    DEB_BUILD_OPTIONS="parallel=$jobs" dpkg-buildpackage -b -us -uc) >"$work/build.log" 2>&1 ||
  { tail -n 60 "$work/build.log"; fail "dpkg-buildpackage"; }
changes=("$work"/pelkqelta_*.changes)
[[ -f ${changes[0]} ]] || fail "dpkg-buildpackage wrote no .changes file"

echo "== lintian"
# Only these may be overridden: each follows from the library having no soname.
allowed_overrides="empty-shared-library-symbols
sharedobject-in-library-directory-missing-soname
surplus-shared-library-symbols"
# lintian counts shown overrides as failures, so its findings are read from its output: a line
# per finding, starting with E (error), W (warning), I (information) or O (overridden).
lintian --fail-on none --display-info --show-overrides "${changes[0]}" >"$work/lintian.log" 2>&1 ||
  { cat "$work/lintian.log"; fail "lintian did not run"; }
grep -v "running with root privileges" "$work/lintian.log" || true
if grep -q '^[EW]: ' "$work/lintian.log"; then fail "lintian reports errors or warnings"; fi
if grep -q '^I: .* hardening-' "$work/lintian.log"; then fail "lintian finds binaries without hardening"; fi
while read -r package tag; do
  package=${package%:}
  if [[ $package != libpelkqelta ]] || ! echo "$allowed_overrides" | grep -qx -- "$tag"; then
    fail "lintian: $package overrides $tag, which does not follow from the missing soname"
  fi
done < <(sed -n 's/^O: \([^ ]*\) \([^ ]*\).*/\1 \2/p' "$work/lintian.log")

echo "== control fields"
field() { dpkg-deb -f "$(deb_of "$work" "$1")" "$2"; }
depends() { field "$1" Depends | tr ',' '\n' | sed 's/^ *//'; }
version=$(field libpelkqelta Version)
declare -A multi_arch=([libpelkqelta]=same [libpelkqelta-dev]=same [pelkqelta-tools]=foreign
  [python3-pelkqelta]=no)
for package in "${packages[@]}" "${debug_packages[@]}"; do
  echo "$package: $(field "$package" Depends)"
  [[ $(field "$package" Version) == "$version" ]] || fail "$package is not at version $version"
  [[ $(field "$package" Source) == pelkqelta ]] || fail "$package does not name its source pelkqelta"
done
for package in "${packages[@]}"; do
  [[ $(field "$package" Multi-Arch) == "${multi_arch[$package]}" ]] ||
    fail "$package: Multi-Arch '$(field "$package" Multi-Arch)', expected '${multi_arch[$package]}'"
done
for package in libpelkqelta pelkqelta-tools python3-pelkqelta; do
  for needed in libc6 libstdc++6 libgcc-s1; do
    depends "$package" | grep -q "^$needed " || fail "$package does not depend on $needed"
  done
done
for package in libpelkqelta-dev pelkqelta-tools python3-pelkqelta; do
  depends "$package" | grep -qx "libpelkqelta (= $version)" ||
    fail "$package does not depend on libpelkqelta (= $version)"
done
for needed in python3-numpy "python3 (>= 3.[0-9]*~)"; do
  depends python3-pelkqelta | grep -qx "$needed" || fail "python3-pelkqelta does not depend on $needed"
done

echo "== binaries and their debug information"
mkdir -p "$work/contents"
for package in "${packages[@]}" "${debug_packages[@]}"; do
  dpkg-deb -x "$(deb_of "$work" "$package")" "$work/contents/$package"
done
declare -A elf_files=()
for package in "${packages[@]}"; do
  while IFS= read -r -d '' file; do
    [[ $(head -c 4 "$file" | od -An -c | tr -d ' ') == '177ELF' ]] || continue
    elf_files[$package]=$((${elf_files[$package]:-0} + 1))
    name=${file#"$work/contents/$package"}
    sections=$(readelf -S -W "$file")
    [[ $sections == *.debug_info* || $sections == *" .symtab "* ]] && fail "$name is not stripped"
    readelf -d "$file" | grep -q 'BIND_NOW' || fail "$name is not linked with -z now"
    build_id=$(readelf -n "$file" | sed -n 's/.*Build ID: \([0-9a-f]*\)/\1/p')
    debug_file=$work/contents/$package-dbgsym/usr/lib/debug/.build-id/${build_id:0:2}/${build_id:2}.debug
    [[ -n $build_id && -f $debug_file ]] || fail "$name: no debug file in $package-dbgsym"
    readelf -S -W "$debug_file" 2>/dev/null | grep -q ' .debug_info ' || fail "$name: its debug file has no .debug_info"
  done < <(find "$work/contents/$package" -type f -print0)
done
for package in libpelkqelta pelkqelta-tools python3-pelkqelta; do
  ((${elf_files[$package]:-0} > 0)) || fail "no binary found in $package"
done

library=$(find "$work/contents/libpelkqelta" -name libpelkqelta.so)
readelf -d "$library" | grep -q SONAME && fail "the library has a soname"
dpkg-deb -e "$(deb_of "$work" libpelkqelta)" "$work/control-libpelkqelta"
exports=$(objdump -T "$library" | awk '$0 ~ /^[0-9a-f]+ / && $0 !~ /\*UND\*/ { print $NF "@" $(NF - 1) }')
[[ $(echo "$exports" | grep -c '^qelta_.*@LIBPELKQELTA_1\.0$') -eq 21 ]] ||
  fail "the library does not export 21 functions under LIBPELKQELTA_1.0: $exports"
for symbol in $exports; do
  grep -q "^ $symbol 1\.0\.0$" "$work/control-libpelkqelta/symbols" ||
    fail "the symbols file does not list $symbol"
done
built=("$work"/*.deb)
echo "${#built[@]} packages built and checked"
