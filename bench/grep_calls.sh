#!/usr/bin/env bash
# Times the grep tool's calls as the agent meets them: `kelvo exec` in TREE
# against the loopback fake model server, whose script makes the calls one
# after another; each call's time runs from the tool item's start event to
# its result event on `--json` standard output, as read by a timer beside
# the process. Each round also runs rg over the tree (its whole process)
# before each exec, and every call is set against that run: the target is
# each call within 0.5x of rg.
#
#   bench/grep_calls.sh path/to/kelvo [TREE] [REGEX] [ROUNDS]
#
# GREP_CALLS_VS=path/to/other/kelvo adds a second program (say, the one
# before a change), run in the same rounds in turn with the first.
#
# Defaults: the installed Boost headers, the regular expression of
# bench/search_vs_rg.sh and 9 rounds. The first program is taken in a build
# tree's layout: the fake server at
# <root>/libs/kelvo_fake_model_server/kelvo-fake-model-server and the search
# bench (which stores the record an earlier process leaves) at
# <root>/libs/kelvo_tools/kelvo_search_bench, beside <root>/apps/kelvo/kelvo.
#
# Rows:
#   first ever     - a data folder without a record: calls 1 and 2 (the
#                    second while the index the first started is built)
#   with record    - a record an earlier process left (older than the 2 s
#                    the record trusts no time within): calls 1 and 2, a
#                    third in indexed mode (it waits for the index under
#                    way: not a target row), and a later call (warm)
#   next process   - the first call in indexed mode, with the record
#   process        - each exec's whole process, for reference
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
[ $# -ge 1 ] || { echo "usage: $0 path/to/kelvo [TREE] [REGEX] [ROUNDS]" >&2; exit 2; }
programs=("$(realpath "$1")")
if [ -n "${GREP_CALLS_VS:-}" ]; then programs+=("$(realpath "$GREP_CALLS_VS")"); fi
tree="${2:-/usr/include/boost}"
regex="${3:-template\s*<\s*class\s+\w+Allocator}"
rounds="${4:-9}"
build_root="$(dirname "${programs[0]}")/../.."
fake="$build_root/libs/kelvo_fake_model_server/kelvo-fake-model-server"
search_bench="$build_root/libs/kelvo_tools/kelvo_search_bench"
for program in "$fake" "$search_bench"; do
  [ -x "$program" ] || { echo "grep_calls: no $program (build it first)" >&2; exit 1; }
done
command -v rg >/dev/null 2>&1 || { echo "grep_calls: rg (ripgrep) is not installed; skipping."; exit 0; }
[ -d "$tree" ] || { echo "grep_calls: $tree is not a folder" >&2; exit 2; }

# shellcheck source=bench/lib/fake_model.sh
. "$root/bench/lib/fake_model.sh"
make_bench_work
# Two servers, one per script: the second is ended here, the first by the
# library's cleanup.
indexed_pid=""
trap '[ -z "$indexed_pid" ] || kill "$indexed_pid" 2>/dev/null || true; bench_work_cleanup' EXIT

# The script's JSON strings hold the expression with its backslashes doubled.
query="$(printf '%s' "$regex" | sed 's/\\/\\\\/g; s/"/\\"/g')"
call() { printf '{"tool":"grep","arguments":{"query":"%s"%s}}\n' "$query" "${1:-}"; }
{ call; call; call ',"mode":"indexed"'; call; echo '{"text":"done"}'; } >"$work/calls.jsonl"
{ call ',"mode":"indexed"'; echo '{"text":"done"}'; } >"$work/indexed.jsonl"

mkdir -p "$work/servers/calls" "$work/servers/indexed"
start_fake_model_server "$fake" "$work/servers/indexed" --script "$work/indexed.jsonl"
indexed_pid="$fake_pid"
indexed_url="$fake_url"
start_fake_model_server "$fake" "$work/servers/calls" --script "$work/calls.jsonl"
calls_url="$fake_url"

cat >"$work/timer.py" <<'PY'
import json, subprocess, sys, time
kelvo, cwd, home = sys.argv[1:4]
env = {"HOME": home, "KELVO_CONFIG_DIR": home, "PATH": "/usr/bin:/bin"}
began = time.monotonic()
child = subprocess.Popen([kelvo, "exec", "--json", "--mode", "bypass", "go"], cwd=cwd, env=env,
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
started, times = {}, []
for line in child.stdout:
    now = time.monotonic()
    event = json.loads(line)
    item = event.get("item", {})
    if item.get("type") != "toolExecution":
        continue
    if event["type"] == "item.started":
        started[item["id"]] = now
    elif event["type"] == "item.completed":
        if item.get("status") != "completed":
            sys.exit("a grep call failed: " + item.get("text", "")[:200])
        times.append("%.2f" % ((now - started[item["id"]]) * 1000))
if child.wait() != 0:
    sys.exit("kelvo exec failed")
print(" ".join(times), "%.2f" % ((time.monotonic() - began) * 1000))
PY
# run_exec PROGRAM HOME: one exec in the tree; prints each grep call's
# milliseconds, then the whole process's.
run_exec() { python3 "$work/timer.py" "$1" "$tree" "$2"; }
rg_ms() {
  local start end
  start=$(date +%s%N)
  rg --no-messages -n -e "$regex" "$tree" >/dev/null || true
  end=$(date +%s%N)
  awk -v a="$start" -v b="$end" 'BEGIN { printf "%.2f", (b - a) / 1e6 }'
}
median() { sort -g | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else printf "%.2f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# Each program's data folders: "first" without a record, "calls" and
# "indexed" with the record an earlier process left, written by the search
# bench (a one-shot exec on the fake model ends before its background build
# has stored one) and then left older than 2 s.
for p in "${!programs[@]}"; do
  for name in first calls; do write_fake_config "$work/$p/$name" "$calls_url"; done
  write_fake_config "$work/$p/indexed" "$indexed_url"
  for name in calls indexed; do
    KELVO_SEARCH_CACHE_DIR="$work/$p/$name/search-cache" "$search_bench" grep-warm "$tree" "$regex" 1 >/dev/null
  done
done
sleep 2.5
for p in "${!programs[@]}"; do
  # One unmeasured run of each warms the caches.
  run_exec "${programs[p]}" "$work/$p/calls" >/dev/null
  run_exec "${programs[p]}" "$work/$p/indexed" >/dev/null
done

declare -A rows
add() { rows[$1]+="$2 "; }
for _ in $(seq "$rounds"); do
  for p in "${!programs[@]}"; do
    kelvo="${programs[p]}"
    rg=$(rg_ms)
    add rg "$rg"
    # A data folder without a record: the first call ever in the workspace.
    rm -rf "$work/$p/first/search-cache" "$work/$p/first/threads"
    read -r one two _ _ process < <(run_exec "$kelvo" "$work/$p/first")
    add "$p first ever, call 1" "$one $rg"
    add "$p first ever, call 2" "$two $rg"
    add "$p first ever, process" "$process $rg"
    rg=$(rg_ms)
    add rg "$rg"
    read -r one two three four process < <(run_exec "$kelvo" "$work/$p/calls")
    add "$p with record, call 1" "$one $rg"
    add "$p with record, call 2" "$two $rg"
    add "$p with record, call 3 indexed (waits for the build)" "$three $rg"
    add "$p with record, later call (warm)" "$four $rg"
    add "$p with record, process" "$process $rg"
    rg=$(rg_ms)
    add rg "$rg"
    read -r one process < <(run_exec "$kelvo" "$work/$p/indexed")
    add "$p next process, indexed call" "$one $rg"
    add "$p next process, process" "$process $rg"
  done
done

# shellcheck disable=SC2086
echo "tree: $tree, $rounds rounds, medians; rg's whole process $(printf '%s\n' ${rows[rg]} | median) ms;" \
  "load $(cut -d' ' -f1-3 /proc/loadavg)"
for p in "${!programs[@]}"; do
  echo "${programs[p]}:"
  for row in "first ever, call 1" "first ever, call 2" "with record, call 1" "with record, call 2" \
    "with record, call 3 indexed (waits for the build)" "with record, later call (warm)" "next process, indexed call" \
    "first ever, process" "with record, process" "next process, process"; do
    # Pairs of (call, rg just before its exec): the ratio is the median of
    # the rounds' ratios.
    read -r -a pairs <<<"${rows[$p $row]}"
    calls=() ratios=()
    for ((i = 0; i < ${#pairs[@]}; i += 2)); do
      calls+=("${pairs[i]}")
      ratios+=("$(awk -v a="${pairs[i]}" -v b="${pairs[i + 1]}" 'BEGIN { printf "%.3f", a / b }')")
    done
    printf '  %-50s %8s ms  ratio %s\n' "$row" "$(printf '%s\n' "${calls[@]}" | median)" \
      "$(printf '%s\n' "${ratios[@]}" | median)"
  done
done
echo "target: each call within 0.5x of rg's whole process"
