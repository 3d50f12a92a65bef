#!/usr/bin/env bash
# Compares the grep and glob backends with ripgrep on one tree, in one run:
#   bench/search_vs_rg.sh [TREE] [REGEX] [GLOB] [ROUNDS]
# Defaults: the installed Boost headers, a regular expression, **/*.hpp and
# 9 rounds. Targets: grep at most 0.5x of `rg`, both cold (the first call of
# a fresh process, which scans, passing over the files that the record an
# earlier process stored shows cannot match) and warm (once the index that
# the first call started in the background is ready; "second call" is the
# next call of the first one's process, while that index is being built),
# glob within 1.5x of `rg --files -g`. The "no record" row is the first call
# of a process that finds none (the first ever in a workspace): a plain scan;
# its "second call" row is the next call of that process, while the index
# is built from the whole tree.
# The "next process" row is a fresh process after one that built and stored
# its index: its one grep, in indexed mode, waits for the index it makes from
# the stored record (a walk that reads only the files changed since; the
# record's posting lists stay where they are, read as a query needs them)
# and answers from it; its "process" figure against rg's is the one that
# counts. The "warm" row's process figure is the same process's cost with a
# call first: that call's scan finds the tree as recorded, so the index is
# made from the record without another walk.
#
# Each round runs rg once and kelvo once, one after the other, so that a
# machine whose load drifts slows both alike; the figures are the medians
# over the rounds, and the ratio is the median of the rounds' ratios. "tool"
# is the backend operation as the grep and glob tools call it, timed inside
# the process (what a tool call costs); "process" is the whole bench
# process, start-up included, as rg's figure is.
set -euo pipefail

root_dir="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
tree="${1:-/usr/include/boost}"
regex="${2:-template\s*<\s*class\s+\w+Allocator}"
glob="${3:-**/*.hpp}"
rounds="${4:-9}"

# The yardstick is installed on first use, as the project's scripts install
# everything else (Debian's package, sudo when not root).
if ! command -v rg >/dev/null 2>&1; then
  sudo_cmd=()
  if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
  "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends ripgrep >&2 || true
fi
if ! command -v rg >/dev/null 2>&1; then
  echo "search_vs_rg: rg (ripgrep) could not be installed; skipping the comparison."
  exit 0
fi
if [ ! -d "$tree" ]; then
  echo "search_vs_rg: $tree is not a folder" >&2
  exit 2
fi

# KELVO_SEARCH_BENCH names a kelvo_search_bench already built (say, of
# another tree, to compare two versions in one run).
if [ -n "${KELVO_SEARCH_BENCH:-}" ]; then
  bench="$(realpath "$KELVO_SEARCH_BENCH")"
else
  build="$(realpath -m "${KELVO_BENCH_BUILD:-$root_dir/build/bench}")"
  cmake -S "$root_dir" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKELVO_BUILD_TESTS=OFF >/dev/null
  cmake --build "$build" --target kelvo_search_bench >/dev/null
  bench="$build/libs/kelvo_tools/kelvo_search_bench"
fi

now_ns() { date +%s%N; }
median() { sort -g | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else printf "%.2f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b <= 0) b = 1; printf "%.2f", a / b }'; }

# The record an earlier process left, in a folder of the bench's own.
record_dir="$(mktemp -d)"
trap 'rm -rf "$record_dir"' EXIT
export KELVO_SEARCH_CACHE_DIR="$record_dir"

# compare NAME TARGET KELVO_MODE KELVO_PATTERN RG_ARGS...: the rounds of one
# comparison.
compare() {
  local name="$1" target="$2" mode="$3" pattern="$4"
  shift 4
  local tool_ms=() process_ms=() rg_ms=() ratios=() count=""
  # One unmeasured round of each warms the caches.
  "$@" >/dev/null
  "$bench" "$mode" "$tree" "$pattern" 1 >/dev/null
  for _ in $(seq "$rounds"); do
    local start end rg kelvo_start kelvo_end tool
    start=$(now_ns)
    "$@" >/dev/null
    end=$(now_ns)
    rg=$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.1f", (b - a) / 1e6 }')
    kelvo_start=$(now_ns)
    read -r tool count < <("$bench" "$mode" "$tree" "$pattern" 1)
    kelvo_end=$(now_ns)
    rg_ms+=("$rg")
    tool_ms+=("$tool")
    process_ms+=("$(awk -v a="$kelvo_start" -v b="$kelvo_end" 'BEGIN { printf "%.1f", (b - a) / 1e6 }')")
    ratios+=("$(ratio "$tool" "$rg")")
  done
  local rg_median tool_median process_median ratio_median
  rg_median=$(printf '%s\n' "${rg_ms[@]}" | median)
  tool_median=$(printf '%s\n' "${tool_ms[@]}" | median)
  process_median=$(printf '%s\n' "${process_ms[@]}" | median)
  ratio_median=$(printf '%s\n' "${ratios[@]}" | median)
  echo "$name: kelvo tool ${tool_median} ms (process ${process_median} ms, $count results), rg ${rg_median} ms," \
    "ratio $ratio_median (process $(ratio "$process_median" "$rg_median"); target $target)"
}

cd "$tree"
echo "tree: $tree, $rounds rounds, medians"
# One process that waits for its index leaves the record.
"$bench" grep-warm "$tree" "$regex" 1 >/dev/null
for stored in "$record_dir"/*.idx; do echo "stored index: $(basename "$stored"), $(stat -c %s "$stored") bytes"; done
KELVO_SEARCH_CACHE_DIR="" compare "grep /$regex/ cold, no record" 0.5 grep "$regex" rg --no-messages -n -e "$regex" .
compare "grep /$regex/ cold" 0.5 grep "$regex" rg --no-messages -n -e "$regex" .
compare "grep /$regex/ second call" 0.5 grep-second "$regex" rg --no-messages -n -e "$regex" .
KELVO_SEARCH_CACHE_DIR="" compare "grep /$regex/ second call, no record" 0.5 grep-second "$regex" \
  rg --no-messages -n -e "$regex" .
compare "grep /$regex/ warm" 0.5 grep-warm "$regex" rg --no-messages -n -e "$regex" .
compare "grep /$regex/ next process, indexed" 0.5 grep-indexed "$regex" rg --no-messages -n -e "$regex" .
compare "glob $glob" 1.5 glob "$glob" rg --files -g "$glob" .
