#!/usr/bin/env bash
# Compares the grep and glob backends with ripgrep on one tree, in one run:
#   bench/search_vs_rg.sh [TREE] [REGEX] [GLOB]
# Defaults: the installed Boost headers, a regular expression, and **/*.hpp.
# Targets: grep within 1.2x of `rg`, glob within 1.5x of `rg --files -g`.
# "grep" times the local backend's grep_search as the tool calls it; "scan"
# times the parallel, ignore-aware scan engine on its own.
set -euo pipefail

root_dir="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
tree="${1:-/usr/include/boost}"
regex="${2:-template\s*<\s*class\s+\w+Allocator}"
glob="${3:-**/*.hpp}"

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

build="$root_dir/build/bench"
cmake -S "$root_dir" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKELVO_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target kelvo_search_bench >/dev/null
bench="$build/libs/kelvo_tools/kelvo_search_bench"

# Best of three wall-clock runs of a command, in milliseconds.
best_ms() {
  local best=""
  for _ in 1 2 3; do
    local start end ms
    start=$(date +%s%N)
    "$@" >/dev/null
    end=$(date +%s%N)
    ms=$(( (end - start) / 1000000 ))
    if [ -z "$best" ] || [ "$ms" -lt "$best" ]; then best=$ms; fi
  done
  echo "$best"
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b <= 0) b = 1; printf "%.2f", a / b }'; }

cd "$tree"
rg_grep=$(best_ms rg --no-messages -n -e "$regex" .)
read -r kelvo_grep grep_lines < <("$bench" grep "$tree" "$regex")
read -r kelvo_scan scan_lines < <("$bench" scan "$tree" "$regex")
rg_glob=$(best_ms rg --files -g "$glob" .)
read -r kelvo_glob glob_files < <("$bench" glob "$tree" "$glob")

echo "tree: $tree"
echo "grep  /$regex/: kelvo ${kelvo_grep} ms ($grep_lines lines), rg ${rg_grep} ms, ratio $(ratio "$kelvo_grep" "$rg_grep") (target 1.2)"
echo "scan  /$regex/: kelvo parallel scan engine ${kelvo_scan} ms ($scan_lines lines), ratio $(ratio "$kelvo_scan" "$rg_grep") (target 1.2)"
echo "glob  $glob: kelvo ${kelvo_glob} ms ($glob_files files), rg --files -g ${rg_glob} ms, ratio $(ratio "$kelvo_glob" "$rg_glob") (target 1.5)"
