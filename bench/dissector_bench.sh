#!/bin/bash
# The dissector's cost in tshark: each capture read by tshark without the dissector and with it,
# median of --runs runs each, and their ratio (target <= 3).
#   bench/dissector_bench.sh [--runs N] [--megabytes M] [--frames F] [--captures PROGRAM]
# Captures: M MB of 65,535-byte sample frames (default 160), and F one-sample frames, one per
# segment (default 500,000), written by dissector_captures (default build-bench/bench/).
# Both runs print every packet's summary line and the same with the packet details (-V), to
# /dev/null; the details runs build the tree, so the dissector verifies every frame's check
# value there.
set -euo pipefail
cd "$(dirname "$0")/.."
runs=3 megabytes=160 frames=500000 captures=build-bench/bench/dissector_captures
while (($#)); do
  case "$1" in
  --runs) runs=$2; shift 2 ;;
  --megabytes) megabytes=$2; shift 2 ;;
  --frames) frames=$2; shift 2 ;;
  --captures) captures=$2; shift 2 ;;
  *) echo "usage: $0 [--runs N] [--megabytes M] [--frames F] [--captures PROGRAM]" >&2; exit 2 ;;
  esac
done
# The dissector that the build wrote, from the build directory of the captures program.
dissector=$(dirname "$captures")/../tools/wireshark/pelkqelta.lua
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$captures" large "$work/large.pcapng" "$megabytes"
"$captures" small "$work/small.pcapng" "$frames"

# Median wall-clock seconds of `runs` runs of tshark with the given arguments.
median_seconds() {
  local times=()
  for ((i = 0; i < runs; i++)); do
    local start end
    start=$(date +%s.%N)
    WIRESHARK_CONFIG_DIR=/nonexistent tshark -n "$@" >/dev/null 2>&1
    end=$(date +%s.%N)
    times+=("$(echo "$end - $start" | bc)")
  done
  printf '%s\n' "${times[@]}" | sort -n | sed -n "$(((runs + 1) / 2))p"
}

version=$(tshark --version 2>/dev/null | head -1 | awk '{print $3}')
echo "Dissector in tshark $version, median of $runs runs"
printf '  %-44s %10s %10s %7s\n' capture without with ratio
for capture in large small; do
  file=$work/$capture.pcapng
  size=$(du -m "$file" | cut -f1)
  packets=$(capinfos -c -M "$file" | awk '/Number of packets/ {print $NF}')
  for mode in summary details; do
    extra=()
    [[ $mode == details ]] && extra=(-V)
    without=$(median_seconds -r "$file" "${extra[@]}")
    with=$(median_seconds -r "$file" -X lua_script:"$dissector" "${extra[@]}")
    printf '  %-44s %9.2fs %9.2fs %6.2fx\n' "$capture ($size MB, $packets packets), $mode" \
      "$without" "$with" "$(echo "$with / $without" | bc -l)"
  done
done
