#!/usr/bin/env bash
# A turn with one shell call (`cat README.md`, --mode bypass) in a git work
# tree holding 0, 5,000 and 50,000 untracked files (the same tracked and
# modified files in each: a committed README.md and src/, one file changed
# since), against the loopback fake model server: the median wall time of
# `kelvo exec` under env -i over RUNS runs (default 7) per size, and each
# size's excess over the tree with none. Every shell call checks which files
# it changed, so what that check costs per untracked file shows here.
#
#   bench/shell_turn_untracked.sh [path/to/kelvo]
#
# Defaults: build/release's kelvo. Target: 50,000 untracked within ~100 ms
# of none. BEFORE=path/to/other/kelvo times that program too, each run right
# after the same run of the other (A B A B), for a before/after pair on a
# busy machine. SIZES="0 5000 50000" picks the sizes. The fake server is
# looked for in KELVO_FAKE_MODEL_SERVER or beside the program's build tree.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
kelvo="${1:-$root/build/release/apps/kelvo/kelvo}"
runs="${RUNS:-7}"
sizes="${SIZES:-0 5000 50000}"
[ -x "$kelvo" ] || { echo "no kelvo program at $kelvo" >&2; exit 1; }
kelvo="$(realpath "$kelvo")"
before="${BEFORE:-}"
if [ -n "$before" ]; then
  [ -x "$before" ] || { echo "no kelvo program at $before" >&2; exit 1; }
  before="$(realpath "$before")"
fi
fake="${KELVO_FAKE_MODEL_SERVER:-$(dirname "$kelvo")/../../libs/kelvo_fake_model_server/kelvo-fake-model-server}"
[ -x "$fake" ] || fake="$root/build/release/libs/kelvo_fake_model_server/kelvo-fake-model-server"
[ -x "$fake" ] || { echo "no fake model server at $fake (build the kelvo-fake-model-server target)" >&2; exit 1; }
work="$(mktemp -d)"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

mkdir -p "$work/home" "$work/config"
# The script is played per request history: every run makes the same call.
printf '%s\n' '{"tool":"shell","arguments":{"command":"cat README.md"}}' '{"text":"done"}' >"$work/script.jsonl"
"$fake" --script "$work/script.jsonl" >"$work/fake.out" 2>/dev/null &
pids+=($!)
for _ in $(seq 200); do grep -q listening "$work/fake.out" 2>/dev/null && break; sleep 0.02; done
url="$(sed -n 's/^listening on //p' "$work/fake.out")"
[ -n "$url" ] || { echo "the fake model server did not start" >&2; exit 1; }
printf 'model = "kelvo/fake/fake-model"\n\n[providers.fake]\nbase_url = "%s/v1"\nprotocol = "chat_completions"\nmodels = ["fake-model"]\n' \
  "$url" >"$work/config/config.toml"

# make_tree DIR COUNT: the committed files, one change, COUNT untracked
# files of a few lines in folders of 100.
make_tree() {
  local dir="$1" count="$2"
  mkdir -p "$dir/src"
  printf 'a readme\n' >"$dir/README.md"
  for i in $(seq 20); do printf 'int f%d() { return %d; }\n' "$i" "$i" >"$dir/src/f$i.c"; done
  git -C "$dir" init -q -b main
  git -C "$dir" add -A
  git -C "$dir" -c user.name=bench -c user.email=bench@example.com commit -q -m initial
  echo "a change" >>"$dir/src/f1.c"
  python3 - "$dir" "$count" <<'PY'
import os, sys
top, count = sys.argv[1], int(sys.argv[2])
for i in range(count):
    folder = os.path.join(top, "data", "d%04d" % (i // 100))
    if i % 100 == 0:
        os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "f%03d.txt" % (i % 100)), "w") as f:
        f.write("line one\nline two %d\n" % i)
PY
  # As a tree in use is: its files and the index settled a while ago.
  find "$dir" -path "$dir/.git" -prune -o -exec touch -h -d '-2 minutes' {} +
  git -C "$dir" update-index -q --refresh
  find "$dir/.git" -exec touch -h -d '-1 minute' {} +
}

# time_one PROGRAM DIR: one turn's wall time in ms
time_one() {
  local start end
  start=$EPOCHREALTIME
  (cd "$2" && env -i HOME="$work/home" PATH=/usr/bin:/bin KELVO_CONFIG_DIR="$work/config" \
    KELVO_DATA_DIR="$work/data-$(basename "$1")-$$" "$1" exec --mode bypass "cat README.md" >"$work/last.out" 2>&1 </dev/null) ||
    { echo "kelvo exec failed in $2:" >&2; cat "$work/last.out" >&2; exit 1; }
  end=$EPOCHREALTIME
  awk -v s="$start" -v e="$end" 'BEGIN {printf "%.1f\n", (e - s) * 1000}'
}
median() { sort -n | awk '{a[NR]=$1} END {if (NR % 2) print a[(NR+1)/2]; else print (a[NR/2] + a[NR/2+1]) / 2}'; }

for size in $sizes; do make_tree "$work/tree-$size" "$size"; done
sleep 2.1
for size in $sizes; do
  : >"$work/a-$size"; : >"$work/b-$size"
  time_one "$kelvo" "$work/tree-$size" >/dev/null  # a first run: the page cache, the data folder
  [ -z "$before" ] || time_one "$before" "$work/tree-$size" >/dev/null
  for _ in $(seq "$runs"); do
    [ -z "$before" ] || time_one "$before" "$work/tree-$size" >>"$work/b-$size"
    time_one "$kelvo" "$work/tree-$size" >>"$work/a-$size"
  done
done
base_a="" base_b=""
for size in $sizes; do
  a="$(median <"$work/a-$size")"
  [ -n "$base_a" ] || base_a="$a"
  line="$(printf '%6s untracked: %8.1f ms (+%7.1f)' "$size" "$a" "$(awk -v x="$a" -v y="$base_a" 'BEGIN {print x - y}')")"
  if [ -n "$before" ]; then
    b="$(median <"$work/b-$size")"
    [ -n "$base_b" ] || base_b="$b"
    line+="$(printf '   BEFORE %8.1f ms (+%7.1f)' "$b" "$(awk -v x="$b" -v y="$base_b" 'BEGIN {print x - y}')")"
  fi
  echo "$line   (median of $runs)"
done
