#!/bin/sh
# Compares an indexed literal query with ripgrep over the same tree. The
# indexed figure is BM_IndexedRareLiteral of kelvo_search_index_bench (built
# with -DKELVO_BUILD_BENCH=ON in an optimised tree); the target is at least
# five times faster than rg.
#   bench/search_vs_rg.sh BUILD_DIR [TREE] [QUERY]
set -eu
build=${1:?usage: search_vs_rg.sh BUILD_DIR [TREE] [QUERY]}
tree=${2:-/usr/include/boost}
query=${3:-basic_waitable_timer}
if ! command -v rg >/dev/null 2>&1; then
  echo "rg is not installed; nothing to compare" >&2
  exit 0
fi
start=$(date +%s%N)
rg --fixed-strings --ignore-case --count-matches "$query" "$tree" >/dev/null || true
end=$(date +%s%N)
echo "rg: $(( (end - start) / 1000000 )) ms"
KELVO_BENCH_TREE=$tree "$build/libs/kelvo_search/kelvo_search_index_bench" --benchmark_filter=BM_IndexedRareLiteral
