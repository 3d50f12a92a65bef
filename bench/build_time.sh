#!/usr/bin/env bash
# Wall time of each step of `.ci/run` on a fresh clone of HEAD, cold (an empty
# compile cache) and warm (the cache filled by the cold run, which built the
# same commit in another folder), plus each tree's summed compile-job time
# and what that sum projects to on CORES cores.
#
#   bench/build_time.sh [--cores N] [--cold-only] [--keep]
#
# --cores N runs the builds pinned to N processors (taskset), as a machine of
# that size would; without it every processor is used and the projection is
# printed for 8. Needs git, taskset and the packages of scripts/install-deps.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cores=""
cold_only=0
keep=0
while [ $# -gt 0 ]; do
  case "$1" in
    --cores) cores="$2"; shift 2 ;;
    --cold-only) cold_only=1; shift ;;
    --keep) keep=1; shift ;;
    *) echo "usage: bench/build_time.sh [--cores N] [--cold-only] [--keep]" >&2; exit 2 ;;
  esac
done
project_cores="${cores:-8}"

work="$(mktemp -d /tmp/kelvo-build-time.XXXXXX)"
if [ "$keep" -eq 0 ]; then trap 'rm -rf "$work"' EXIT; fi
export CCACHE_DIR="$work/ccache"
export CCACHE_MAXSIZE=20G
mkdir -p "$CCACHE_DIR"

pin=()
if [ -n "$cores" ]; then pin=(taskset -c "0-$((cores - 1))"); fi

# Sum of the compile and link jobs that ninja ran in a tree, in seconds.
job_seconds() {
  awk 'NR > 1 { s += ($2 - $1) / 1000 } END { printf "%.0f", s }' "$1/.ninja_log" 2>/dev/null || echo 0
}

run_ci() {
  local label="$1" clone="$work/$1"
  git clone -q --no-local "$root" "$clone"
  git -C "$clone" checkout -q "$(git -C "$root" rev-parse HEAD)"
  ccache -z >/dev/null
  local start=$SECONDS
  (cd "$clone" && "${pin[@]}" bash .ci/run) >"$work/$label.log" 2>&1 || {
    echo "$label: .ci/run failed, see $work/$label.log" >&2
    keep=1
    trap - EXIT
    exit 1
  }
  local total=$((SECONDS - start))
  echo "== $label ($(git -C "$root" rev-parse --short HEAD), ${cores:-$(nproc)} processors)"
  grep '^step: ' "$work/$label.log" | sed 's/^step: /  /'
  echo "  total: $total s"
  local hits
  hits="$(ccache -s | awk '/^ *Hits:/ { print $2 "/" $4; exit }')"
  echo "  compile cache hits: $hits"
  for tree in test release; do
    local sum
    sum="$(job_seconds "$clone/build/$tree")"
    echo "  build/$tree job time: $sum s, on $project_cores cores about $((sum / project_cores)) s"
  done
}

run_ci cold
if [ "$cold_only" -eq 0 ]; then run_ci warm; fi
