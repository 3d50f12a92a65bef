#!/usr/bin/env bash
# Whole-process start-up figures of the optimised `kelvo` (build/release by
# default): `kelvo --version` and `kelvo exec "say hi"` with the mock provider
# in a fresh configuration folder. Prints the median wall time and peak
# resident memory of RUNS runs each (default 15), the wall time from bash's clock, the peak memory from /usr/bin/time.
#
#   bench/startup.sh [path/to/kelvo] [runs]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
kelvo="${1:-$root/build/release/apps/kelvo/kelvo}"
runs="${2:-15}"
[ -x "$kelvo" ] || { echo "no kelvo program at $kelvo (run ./run --version first)" >&2; exit 1; }
kelvo="$(realpath "$kelvo")"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/home" "$work/config" "$work/project"

# median of the numbers on standard input
median() { sort -n | awk '{a[NR]=$1} END {if (NR % 2) print a[(NR+1)/2]; else print (a[NR/2] + a[NR/2+1]) / 2}'; }

measure() {
  local label="$1"; shift
  local times="$work/times" peaks="$work/peaks"
  : >"$times"; : >"$peaks"
  # Wall time from bash's microsecond clock around the bare program; peak
  # memory from /usr/bin/time in a second pass (its own start would blur the
  # wall figure).
  for _ in $(seq "$runs"); do
    local start end
    start=$EPOCHREALTIME
    (cd "$work/project" && exec env -i HOME="$work/home" PATH=/usr/bin:/bin \
      KELVO_CONFIG_DIR="$work/config" KELVO_DATA_DIR="$work/config" "$kelvo" "$@" >/dev/null 2>&1 </dev/null)
    end=$EPOCHREALTIME
    awk -v s="$start" -v e="$end" 'BEGIN {print (e - s)}' >>"$times"
    (cd "$work/project" && env -i HOME="$work/home" PATH=/usr/bin:/bin \
      KELVO_CONFIG_DIR="$work/config" KELVO_DATA_DIR="$work/config" \
      /usr/bin/time -f "%M" -o "$work/one" "$kelvo" "$@" >/dev/null 2>&1 </dev/null)
    cat "$work/one" >>"$peaks"
  done
  printf '%-28s median %7.1f ms   peak %6.1f MB   (%s runs)\n' "$label" \
    "$(median <"$times" | awk '{print $1 * 1000}')" "$(median <"$peaks" | awk '{print $1 / 1024}')" "$runs"
}

measure "kelvo --version" --version
measure "kelvo exec \"say hi\" (mock)" exec "say hi"
