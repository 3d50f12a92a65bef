#!/usr/bin/env bash
# `kelvo exec resume --last` on a thread of many turns against one of few:
# builds each thread with `kelvo app-server` (the offline mock provider, a
# fresh configuration folder under env -i), then times one resumed turn on
# it with /usr/bin/time -v, RUNS times, and prints the medians of wall time
# and peak resident size, and their ratio.
#
#   bench/resume_long.sh [path/to/kelvo] [long-turns] [short-turns]
#
# Defaults: build/release's kelvo, 1,000 and 10 turns, RUNS=5. Target: the
# long thread within 2x of the short one. BEFORE=path/to/other/kelvo times
# that program too, on the same threads, each run of one right after the
# same run of the other (A B A B), for a before/after pair on a busy machine.
#
# Then the same on threads in a real coding thread's shape: every turn makes
# one shell call (`cat notes.txt`, bypass mode) and ends with the token usage
# a provider reports, built against the loopback fake model server (a Chat
# Completions provider; each thread plays the script from where its own
# history stands), whose plain answer then serves the timed resumes.
# The fake server is looked for in KELVO_FAKE_MODEL_SERVER, beside the
# program's build tree, or in this checkout's build/release; TOOLS=0 leaves
# these threads out. A turn that does not complete while a thread is built
# ends the bench with its error.
#
# BY_ID=1 resumes each thread by its id (`exec resume <id>`, which looks at
# the thread with "thread/read" first) instead of with --last.
#
# INSTRUCTIONS=1 also counts the instructions of one resume of each thread
# under callgrind (valgrind), for each program: a figure that does not swing
# with the machine's load as wall time does.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
kelvo="${1:-$root/build/release/apps/kelvo/kelvo}"
long="${2:-1000}"
short="${3:-10}"
runs="${RUNS:-5}"
[ -x "$kelvo" ] || { echo "no kelvo program at $kelvo" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "this bench needs /usr/bin/time (apt-get install time)" >&2; exit 1; }
kelvo="$(realpath "$kelvo")"
before="${BEFORE:-}"
if [ -n "$before" ]; then
  [ -x "$before" ] || { echo "no kelvo program at $before" >&2; exit 1; }
  before="$(realpath "$before")"
fi
tools="${TOOLS:-1}"
fake=""
if [ "$tools" != 0 ]; then
  fake="${KELVO_FAKE_MODEL_SERVER:-$(dirname "$kelvo")/../../libs/kelvo_fake_model_server/kelvo-fake-model-server}"
  # A program copied out of its build tree: this checkout's release tree's.
  [ -x "$fake" ] || [ -n "${KELVO_FAKE_MODEL_SERVER:-}" ] ||
    fake="$root/build/release/libs/kelvo_fake_model_server/kelvo-fake-model-server"
  [ -x "$fake" ] || { echo "no fake model server at $fake (build the kelvo-fake-model-server target, or TOOLS=0)" >&2; exit 1; }
  fake="$(realpath "$fake")"
fi
work="$(mktemp -d)"
fakes=()
cleanup() {
  for p in "${fakes[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM
# Each program runs from a copy: a program file fresh from the linker shows
# tens of MiB more peak resident size than a copy of it (how its pages sit in
# the page cache), which would swamp what the resume itself costs.
label="$kelvo"
label_before="$before"
mkdir -p "$work/program" && cp "$kelvo" "$work/program/kelvo" && kelvo="$work/program/kelvo"
if [ -n "$before" ]; then
  mkdir -p "$work/before" && cp "$before" "$work/before/kelvo" && before="$work/before/kelvo"
fi

start_fake() {  # name args... -> the server's port in $work/NAME.port
  rm -f "$work/$1.port"
  # No copy of each body kept: a long thread's requests grow to megabytes
  # each, and kept whole (twice, as received and decoded) they outgrow the
  # machine's memory before a 5,000-turn thread is built.
  "$fake" "${@:2}" --keep-bodies no --port-file "$work/$1.port" >/dev/null 2>&1 &
  fakes+=($!)
  local i
  for i in $(seq 200); do [ -s "$work/$1.port" ] && return; sleep 0.02; done
  echo "the fake model server did not start" >&2
  exit 1
}

provider() {  # folder port [extra toml]: the folder's configuration uses the fake server
  printf 'model = "kelvo/fake/fake-model"\n%s\n[providers.fake]\nbase_url = "http://127.0.0.1:%s/v1"\nprotocol = "chat_completions"\nmodels = ["fake-model"]\n' \
    "${3:-}" "$2" >"$1/data/config.toml"
}

build_thread() {  # folder turns
  mkdir -p "$1/home" "$1/data" "$1/project"
  echo "a note to read" >"$1/project/notes.txt"
  PYTHONPATH="$root/bench" python3 - "$kelvo" "$1" "$2" <<'PY'
import sys
from app_server import AppServer
kelvo, work, turns = sys.argv[1], sys.argv[2], int(sys.argv[3])
env = {"HOME": work + "/home", "PATH": "/usr/bin:/bin", "KELVO_CONFIG_DIR": work + "/data", "KELVO_DATA_DIR": work + "/data"}
server = AppServer(kelvo, env, work + "/project")
tid = server.start_thread(3, server.workspace(work + "/project"))
for n in range(turns):
    server.send(10 + n, "turn/start", {"threadId": tid, "prompt": "say hi"})
    server.until_turn_completed()
server.close()
open(work + "/thread_id", "w").write(tid)
PY
}

target() {  # folder -> what `exec resume` is given: --last, or with BY_ID=1 the thread's id
  if [ "${BY_ID:-0}" != 0 ]; then cat "$1/thread_id"; else echo --last; fi
}

run_once() {  # folder program -> "wall-us peak-KiB"
  local dir="$1" program="$2"
  # Each run resumes a copy of the thread as built, so every run reads the
  # same number of turns.
  rm -rf "$dir/run" && cp -a "$dir/data" "$dir/run"
  local began ended
  began=$(date +%s%N)
  (cd "$dir/project" && env -i HOME="$dir/home" PATH=/usr/bin:/bin KELVO_CONFIG_DIR="$dir/run" \
    KELVO_DATA_DIR="$dir/run" /usr/bin/time -f "%M" -o "$dir/peak" \
    "$program" exec resume "$(target "$dir")" "say hi" >/dev/null 2>"$dir/stderr.txt") ||
    { echo "resume failed:" >&2; cat "$dir/stderr.txt" >&2; exit 1; }
  ended=$(date +%s%N)
  echo "$(( (ended - began) / 1000 )) $(cat "$dir/peak")"
}

instructions() {  # folder program -> the instructions of one resume, as callgrind counts them
  local dir="$1" program="$2"
  rm -rf "$dir/run" && cp -a "$dir/data" "$dir/run"
  (cd "$dir/project" && env -i HOME="$dir/home" PATH=/usr/bin:/bin KELVO_CONFIG_DIR="$dir/run" \
    KELVO_DATA_DIR="$dir/run" valgrind --tool=callgrind --callgrind-out-file=/dev/null \
    "$program" exec resume "$(target "$dir")" "say hi" >/dev/null 2>"$dir/callgrind.txt") ||
    { echo "resume failed:" >&2; cat "$dir/callgrind.txt" >&2; exit 1; }
  sed -n 's/.*Collected : //p' "$dir/callgrind.txt"
}

count() {  # title short-folder long-folder: instructions of each program, and their ratio
  [ "${INSTRUCTIONS:-0}" != 0 ] || return 0
  command -v valgrind >/dev/null || { echo "INSTRUCTIONS=1 needs valgrind" >&2; exit 1; }
  local label_of program s l
  echo "== $1: instructions (callgrind)"
  for label_of in kelvo before; do
    program="$kelvo"
    [ "$label_of" = kelvo ] || program="$before"
    [ -n "$program" ] || continue
    s=$(instructions "$2" "$program")
    l=$(instructions "$3" "$program")
    awk -v who="$label_of" -v s="$s" -v l="$l" -v sn="$short" -v ln="$long" \
      'BEGIN { printf "%s: %d turns %d, %d turns %d, long / short %.2f\n", who, sn, s, ln, l, l / s }'
  done
}

median() {  # files... -> "wall-ms peak-KiB" medians
  cat "$@" | python3 -c '
import statistics, sys
rows = [l.split() for l in sys.stdin if l.strip()]
print("%.1f %d" % (statistics.median(float(r[0]) for r in rows) / 1000, statistics.median(int(r[1]) for r in rows)))'
}

measure() {  # folder -> the medians of kelvo, then (with BEFORE) of the other program
  local dir="$1" i
  rm -f "$dir"/time.* "$dir"/before.*
  for i in $(seq "$runs"); do
    [ -z "$before" ] || run_once "$dir" "$before" >"$dir/before.$i"
    run_once "$dir" "$kelvo" >"$dir/time.$i"
  done
  median "$dir"/time.*
  [ -z "$before" ] || median "$dir"/before.*
}

bytes() { du -sb "$1"/data/threads | cut -f1; }
report() {  # label short-folder long-folder short-row long-row
  local s_ms s_kib l_ms l_kib
  read -r s_ms s_kib <<<"$4"
  read -r l_ms l_kib <<<"$5"
  echo "$1"
  printf '%6d turns: %7.1f ms %8.1f MiB  (thread root %d bytes)\n' "$short" "$s_ms" "$(echo "$s_kib/1024" | bc -l)" "$(bytes "$2")"
  printf '%6d turns: %7.1f ms %8.1f MiB  (thread root %d bytes)\n' "$long" "$l_ms" "$(echo "$l_kib/1024" | bc -l)" "$(bytes "$3")"
  awk -v a="$l_ms" -v b="$s_ms" -v c="$l_kib" -v d="$s_kib" \
    'BEGIN { printf "long / short: %.2f time, %.2f memory (target 2)\n", a / b, c / d }'
}
compare() {  # title short-folder long-folder
  # Not in a subshell: a failed resume ends the bench.
  measure "$2" >"$work/short.rows"
  measure "$3" >"$work/long.rows"
  local short_rows long_rows
  mapfile -t short_rows <"$work/short.rows"
  mapfile -t long_rows <"$work/long.rows"
  echo "== $1"
  [ -z "$before" ] || report "before: $label_before" "$2" "$3" "${short_rows[1]}" "${long_rows[1]}"
  report "kelvo: $label" "$2" "$3" "${short_rows[0]}" "${long_rows[0]}"
}

build_thread "$work/short" "$short"
build_thread "$work/long" "$long"
compare "text turns (the offline mock provider)" "$work/short" "$work/long"
count "text turns" "$work/short" "$work/long"
if [ "$tools" != 0 ]; then
  # A call and an answer per turn: each call has an id of its own (the line's
  # number), as a model's have; a repeated id would end the turn instead.
  # Each answer has words of its own, as a model's have: a thread's streamed
  # answers are not one text repeated.
  for n in $(seq "$(( long > short ? long : short ))"); do
    printf '%s\n' '{"tool":"shell","arguments":{"command":"cat notes.txt"}}' "{\"text\":\"done with turn $n\"}"
  done >"$work/script.jsonl"
  start_fake script --script "$work/script.jsonl" --script-mode conversation
  for f in tools-short tools-long; do
    mkdir -p "$work/$f/data"
    provider "$work/$f" "$(cat "$work/script.port")" $'\n[policy_modes]\ndefault_mode = "bypass"\n'
  done
  build_thread "$work/tools-short" "$short"
  build_thread "$work/tools-long" "$long"
  # The timed resumes get a plain answer, the same on both threads.
  start_fake reply --reply-text "hi from the fake"
  for f in tools-short tools-long; do
    provider "$work/$f" "$(cat "$work/reply.port")" $'\n[policy_modes]\ndefault_mode = "bypass"\n'
  done
  compare "turns with a shell call and token usage (the fake model server)" "$work/tools-short" "$work/tools-long"
  count "turns with a shell call" "$work/tools-short" "$work/tools-long"
fi
