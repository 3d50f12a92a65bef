#!/usr/bin/env bash
# The code index's first status and first search in a fresh `kelvo
# app-server`, against `rg -l` over the same tree:
#   bench/code_index_search.sh [path/to/kelvo] [ROUNDS] [QUERY] [TREE...]
# Defaults: build/release's kelvo, 9 rounds, the query "basic_string", this
# repository's own sources (its committed files, exported to a folder of the
# bench's own, without build trees) and the installed Boost headers.
#
# Each tree is indexed once ("index/rebuild", not measured) in a
# configuration folder of the bench's own; then every round starts a new
# server under `env -i` in the tree that sends one "index/status", and
# another that sends one "index/search": "first status" and "first search"
# are from the request to its answer, "process" the whole search server
# from its start to its exit after that answer (start-up included, as rg's
# figure is). "after rebuild" is the first round's status, the first a
# server answers over the freshly built store (a status reads every page of
# a store whose files changed since a check last passed). KELVO_BENCH_BASE
# names a second kelvo (say, of an older commit) measured in the same
# rounds, A B A B, with a configuration folder of its own; the figures are
# medians over the rounds.
set -euo pipefail
root_dir="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
kelvo="$(realpath "${1:-$root_dir/build/release/apps/kelvo/kelvo}")"
rounds="${2:-9}"
query="${3:-basic_string}"
shift $(($# < 3 ? $# : 3))
trees=("$@")
bench_name=code_index_search
source "$root_dir/bench/code_index_setup.sh"

# drive KELVO CONFIG TREE METHOD PARAMS: one fresh server, one request;
# prints the request's and the whole process's milliseconds.
drive() {
  python3 - "$@" <<'PY'
import json, os, subprocess, sys, time
kelvo, config, tree, method, params = sys.argv[1:6]
env = {"HOME": config + "/home", "PATH": "/usr/bin:/bin", "KELVO_CONFIG_DIR": config,
       "KELVO_DATA_DIR": config}
os.makedirs(config + "/home", exist_ok=True)
start = time.perf_counter()
child = subprocess.Popen([kelvo, "app-server"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL, env=env, cwd=tree)
sent = time.perf_counter()
child.stdin.write((json.dumps({"jsonrpc": "2.0", "id": 1, "method": method,
                               "params": json.loads(params)}) + "\n").encode())
child.stdin.flush()
answer = None
for line in child.stdout:
    message = json.loads(line)
    if message.get("id") == 1:
        answer = message
        break
answered = time.perf_counter()
child.stdin.close()
child.wait()
ended = time.perf_counter()
if answer is None or "result" not in answer:
    sys.exit("no result: " + json.dumps(answer)[:300])
hits = len(answer["result"].get("response", {}).get("results", []))
print(f"{(answered - sent) * 1000:.1f} {(ended - start) * 1000:.1f} {hits}")
PY
}

median() { sort -g | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else printf "%.1f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
now_ns() { date +%s%N; }

search_params="{\"query\":\"$query\"}"
printf '%-28s %-8s %14s %14s %14s %12s %6s\n' tree program "after rebuild" "first status" "first search" process hits
for tree in "${trees[@]}"; do
  tree="$(realpath "$tree")"
  for program in "${programs[@]}"; do
    drive "${bin[$program]}" "$scratch/$program" "$tree" index/rebuild '{}' >/dev/null
    drive "${bin[$program]}" "$scratch/$program" "$tree" index/search "$search_params" >/dev/null
  done
  declare -A first=() whole=() count=() status=() rebuilt=()
  rg_ms=()
  for _ in $(seq "$rounds"); do
    for program in "${programs[@]}"; do
      read -r request _ _ < <(drive "${bin[$program]}" "$scratch/$program" "$tree" index/status '{}')
      [ -n "${rebuilt[$program]:-}" ] || rebuilt[$program]="$request"
      status[$program]+="$request "
      read -r request process hits < <(drive "${bin[$program]}" "$scratch/$program" "$tree" index/search "$search_params")
      first[$program]+="$request "
      whole[$program]+="$process "
      count[$program]="$hits"
    done
    command -v rg >/dev/null || continue
    start=$(now_ns)
    rg -l -i -F "$query" "$tree" >/dev/null || true
    end=$(now_ns)
    rg_ms+=("$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.1f", (b - a) / 1e6 }')")
  done
  name="$(basename "$tree")"
  for program in "${programs[@]}"; do
    printf '%-28s %-8s %11s ms %11s ms %11s ms %9s ms %6s\n' "$name" "$program" "${rebuilt[$program]}" \
      "$(tr ' ' '\n' <<<"${status[$program]}" | grep . | median)" \
      "$(tr ' ' '\n' <<<"${first[$program]}" | grep . | median)" \
      "$(tr ' ' '\n' <<<"${whole[$program]}" | grep . | median)" "${count[$program]}"
  done
  if [ ${#rg_ms[@]} -gt 0 ]; then
    printf '%-28s %-8s %14s %14s %14s %9s ms\n' "$name" "rg -l" "" "" "" "$(printf '%s\n' "${rg_ms[@]}" | median)"
  else
    printf '%-28s %-8s %s\n' "$name" "rg -l" "(rg is not installed)"
  fi
  unset first whole count status rebuilt
done
