# shellcheck shell=bash
# Helpers of the package tests (sourced): failing and skipping, the project's packages, and
# dpkg waiting for its lock.

# The binary packages the project builds, each with a -dbgsym package beside it but the -dev one.
# shellcheck disable=SC2034 # used by the scripts that source this file
packages=(libpelkqelta libpelkqelta-dev pelkqelta-tools python3-pelkqelta)
# shellcheck disable=SC2034
debug_packages=(libpelkqelta-dbgsym pelkqelta-tools-dbgsym python3-pelkqelta-dbgsym)

fail() {
  echo "FAILED: $*" >&2
  exit 1
}

skip() {
  echo "SKIPPED: $*"
  exit 77
}

require_tools() {
  local tool
  for tool; do
    command -v "$tool" >/dev/null || skip "$tool is missing (scripts/setup installs it)"
  done
}

require_root() {
  [[ $(id -u) -eq 0 ]] || skip "installing packages with dpkg needs root (CI runs this test as root)"
}

installed() { dpkg-query -W -f='${db:Status-Status}\n' "$1" 2>/dev/null | grep -qx installed; }

# The built .deb of a package in the directory the package build wrote.
deb_of() {
  local deb=("$1/$2"_*.deb)
  [[ -f ${deb[0]} ]] || fail "no package $2 in $1 (the package build test makes them)"
  echo "${deb[0]}"
}

# Runs a dpkg command, waiting up to 10 minutes while dpkg is busy with another installation.
dpkg_locked() {
  local deadline=$((SECONDS + 600)) errors
  errors=$(mktemp)
  until "$@" 2>"$errors"; do
    if ! grep -q "lock" "$errors" || ((SECONDS >= deadline)); then
      cat "$errors" >&2
      rm -f "$errors"
      return 1
    fi
    sleep 2
  done
  rm -f "$errors"
}
