#!/usr/bin/env bash
# Compares two kelvo programs on the one-shell-call turn's extra cost: for
# each, `kelvo exec "say hi"` and a turn whose model makes one shell call
# (`cat notes.txt`, --mode bypass, a plain folder) against the loopback fake
# model server, and the difference of their medians. Each round runs the
# four program × row pairs in a random order: with a fixed order one run
# warms the caches for the next, which moved the difference by tenths of a
# millisecond, as much as the cuts this is meant to show.
#
# A fifth run each round times the shell call on its own, `bash -lc` as the
# tool starts it, with the same environment: the shell turn's extra cost
# less that is what kelvo itself spends on the call and its second model
# round. A login shell reads the system's profile (Debian's runs `id -u`),
# so its start varies from machine to machine.
#
#   bench/tool_turn_ab.sh path/to/kelvoA path/to/kelvoB [rounds]
#
# Each program in a build tree's layout: the fake server is found at
# <root>/libs/kelvo_fake_model_server/kelvo-fake-model-server beside
# <root>/apps/kelvo/kelvo (A's is used for both). Copy a program (`cp`)
# before rebuilding it. Target: the shell turn within exec + 5 ms.
set -euo pipefail
[ $# -ge 2 ] || { echo "usage: $0 kelvoA kelvoB [rounds]" >&2; exit 2; }
a="$(realpath "$1")"; b="$(realpath "$2")"; rounds="${3:-150}"
fake="$(dirname "$a")/../../libs/kelvo_fake_model_server/kelvo-fake-model-server"
[ -x "$fake" ] || { echo "no fake model server at $fake" >&2; exit 1; }

work="$(mktemp -d)"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM PIPE
mkdir -p "$work/home" "$work/project"
echo "a note to read" >"$work/project/notes.txt"
printf '%s\n' '{"tool":"shell","arguments":{"command":"cat notes.txt"}}' '{"text":"done"}' >"$work/script.jsonl"

# start_fake NAME ARGS...: a fake server and a configuration folder using it
start_fake() {
  local name="$1"; shift
  "$fake" "$@" >"$work/$name.out" 2>/dev/null &
  pids+=($!)
  for _ in $(seq 200); do grep -q listening "$work/$name.out" 2>/dev/null && break; sleep 0.02; done
  local url; url="$(sed -n 's/^listening on //p' "$work/$name.out")"
  [ -n "$url" ] || { echo "the fake model server did not start" >&2; exit 1; }
  mkdir -p "$work/$name"
  printf 'model = "kelvo/fake/fake-model"\n\n[providers.fake]\nbase_url = "%s/v1"\nprotocol = "chat_completions"\nmodels = ["fake-model"]\n' \
    "$url" >"$work/$name/config.toml"
}
start_fake exec --reply-text "hi from the fake"
start_fake shell --script "$work/script.jsonl"

cd "$work/project"
: >"$work/times"
programs=("$a" "$b")
for _ in $(seq "$rounds"); do
  for pair in $(shuf -e 0 1 2 3 4); do
    if (( pair == 4 )); then
      # Timed inside perl: one fork and one exec, as kelvo starts the tool.
      HOME="$work/home" perl -MTime::HiRes=time -e '
        my $t = time; my $pid = fork // die "fork: $!";
        if (!$pid) {
          open STDIN, "<", "/dev/null"; open STDOUT, ">", "/dev/null"; open STDERR, ">", "/dev/null";
          %ENV = (HOME => $ENV{HOME}, PATH => "/usr/bin:/bin");
          exec "bash", "-lc", "cat notes.txt" or exit 127;
        }
        waitpid $pid, 0; printf "2 alone %.3f\n", (time - $t) * 1000;' >>"$work/times"
      continue
    fi
    program="${programs[$((pair / 2))]}"
    if (( pair % 2 )); then row=shell; args=(exec --mode bypass "cat notes.txt"); else row=exec; args=(exec "say hi"); fi
    start=$EPOCHREALTIME
    env -i HOME="$work/home" PATH=/usr/bin:/bin KELVO_CONFIG_DIR="$work/$row" KELVO_DATA_DIR="$work/$row" \
      "$program" "${args[@]}" >/dev/null 2>&1 </dev/null
    end=$EPOCHREALTIME
    echo "$((pair / 2)) $row $(awk -v s="$start" -v e="$end" 'BEGIN {print (e - s) * 1000}')" >>"$work/times"
  done
done

median() { awk -v p="$1" -v r="$2" '$1 == p && $2 == r {print $3}' "$work/times" | sort -n |
  awk '{a[NR]=$1} END {if (NR % 2) print a[(NR+1)/2]; else print (a[NR/2] + a[NR/2+1]) / 2}'; }
alone="$(median 2 alone)"
for p in 0 1; do
  e="$(median "$p" exec)"; s="$(median "$p" shell)"
  printf '%s  exec %6.2f ms   shell %6.2f ms   shell - exec %5.2f ms   less the shell alone %5.2f ms   (%s rounds)\n' \
    "$([ "$p" = 0 ] && echo A || echo B)" "$e" "$s" "$(awk -v a="$e" -v b="$s" 'BEGIN {print b - a}')" \
    "$(awk -v a="$e" -v b="$s" -v c="$alone" 'BEGIN {print b - a - c}')" "$rounds"
done
printf 'the shell alone (bash -lc "cat notes.txt") %6.2f ms\n' "$alone"
