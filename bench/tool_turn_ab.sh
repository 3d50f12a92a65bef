#!/usr/bin/env bash
# Compares two kelvo programs on the one-shell-call turn's extra cost: for
# each, `kelvo exec "say hi"` and a turn whose model makes one shell call
# (`cat notes.txt`, --mode bypass, a plain folder) against the loopback fake
# model server, and the difference of their medians. Each round runs every
# program × row pair in a random order: with a fixed order one run warms the
# caches for the next, which moved the difference by tenths of a
# millisecond, as much as the cuts this is meant to show.
#
# The "shell" tool always starts a login shell (`bash -lc`), which reads the
# system's profile (Debian's forks `id -u`), so its own run varies from
# machine to machine and can take several milliseconds. So each round also:
#   - times that shell call on its own, forked and exec'd by perl with the
#     same environment: the shell row less it is what kelvo itself spends on
#     the call and its second model round;
#   - runs the same call through "exec_command" with "login": false
#     (`bash -c`, no profile), the other road a command takes, and times
#     `bash -c` alone likewise: a command that runs in about as long as the
#     model's call itself.
#
#   bench/tool_turn_ab.sh path/to/kelvoA path/to/kelvoB [rounds]
#
# With TOOL_TURN_GIT=1 the folder is a git work tree (one commit, a changed
# and an untracked file), where every shell call checks which files it
# changed; each program then also reports how many git processes one turn
# with one shell call and one turn with two shell calls start, the first
# time in a data folder and a later time (counted by a git first on PATH: a
# figure the machine's load does not move). TOOL_TURN_GIT=branch does the
# same on a branch one commit ahead of main, where each check also lists the
# paths committed since the base; TOOL_TURN_GIT=clone on main tracking an
# up-to-date origin/main, as a fresh clone is.
#
# Each program in a build tree's layout: the fake server is found at
# <root>/libs/kelvo_fake_model_server/kelvo-fake-model-server beside
# <root>/apps/kelvo/kelvo (A's is used for both). Copy a program (`cp`)
# before rebuilding it. Target: a turn with one shell call within exec + 5 ms.
set -euo pipefail
[ $# -ge 2 ] || { echo "usage: $0 kelvoA kelvoB [rounds]" >&2; exit 2; }
a="$(realpath "$1")"; b="$(realpath "$2")"; rounds="${3:-150}"
fake="$(dirname "$a")/../../libs/kelvo_fake_model_server/kelvo-fake-model-server"
[ -x "$fake" ] || { echo "no fake model server at $fake" >&2; exit 1; }

work="$(mktemp -d)"
pids=()
counts=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM PIPE
mkdir -p "$work/home" "$work/project"
echo "a note to read" >"$work/project/notes.txt"
printf '%s\n' '{"tool":"shell","arguments":{"command":"cat notes.txt"}}' '{"text":"done"}' >"$work/script.jsonl"
printf '%s\n' '{"tool":"exec_command","arguments":{"cmd":"cat notes.txt","login":false}}' '{"text":"done"}' \
  >"$work/script-command.jsonl"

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
start_fake command --script "$work/script-command.jsonl"

if [ "${TOOL_TURN_GIT:-0}" != 0 ]; then
  git -C "$work/project" init -q -b main
  printf 'a readme\n' >"$work/project/README.md"
  git -C "$work/project" add -A
  git -C "$work/project" -c user.name=bench -c user.email=bench@example.com commit -q -m initial
  if [ "$TOOL_TURN_GIT" = branch ]; then
    git -C "$work/project" checkout -q -b topic
    echo "on the branch" >"$work/project/topic.txt"
    git -C "$work/project" add -A
    git -C "$work/project" -c user.name=bench -c user.email=bench@example.com commit -q -m topic
  elif [ "$TOOL_TURN_GIT" = clone ]; then
    git -C "$work/project" config remote.origin.url https://example.com/project.git
    git -C "$work/project" config remote.origin.fetch '+refs/heads/*:refs/remotes/origin/*'
    git -C "$work/project" config branch.main.remote origin
    git -C "$work/project" config branch.main.merge refs/heads/main
    git -C "$work/project" update-ref refs/remotes/origin/main HEAD
    git -C "$work/project" symbolic-ref refs/remotes/origin/HEAD refs/remotes/origin/main
  fi
  echo "a change" >>"$work/project/README.md"
  echo "new" >"$work/project/untracked.txt"
  mkdir -p "$work/bin"
  printf '#!/bin/sh\necho x >>"%s/gits"\nexec /usr/bin/git "$@"\n' "$work" >"$work/bin/git"
  chmod +x "$work/bin/git"
  # Old enough that a remembered base and listing are trusted, as in any
  # real work tree: the files older than the index that records them, and
  # the change times (which touch cannot move back) two seconds old.
  find "$work/project" -path "$work/project/.git" -prune -o -exec touch -h -d '-2 minutes' {} +
  git -C "$work/project" update-index -q --refresh
  find "$work/project/.git" -exec touch -h -d '-1 minute' {} +
  sleep 2.1
  printf '%s\n' '{"tool":"shell","arguments":{"command":"cat notes.txt"}}' \
    '{"tool":"shell","arguments":{"command":"cat notes.txt"}}' '{"text":"done"}' >"$work/script-two.jsonl"
  start_fake two --script "$work/script-two.jsonl"
  # Each program in a data folder of its own, twice: the first run finds
  # the work tree's top and base, a later one may have kept them.
  for p in "$a" "$b"; do
    for row in shell two; do
      mkdir -p "$work/count-$row"
      cp "$work/$row/config.toml" "$work/count-$row/"
      rm -f "$work/count-$row/git-state.json"
      for _ in first later; do
        : >"$work/gits"
        (cd "$work/project" && env -i HOME="$work/home" PATH="$work/bin:/usr/bin:/bin" \
          KELVO_CONFIG_DIR="$work/count-$row" KELVO_DATA_DIR="$work/count-$row" \
          "$p" exec --mode bypass "cat notes.txt" >/dev/null 2>&1 </dev/null)
        counts+=("$(wc -l <"$work/gits")")
      done
    done
  done
fi

cd "$work/project"
: >"$work/times"
programs=("$a" "$b")
rows=(exec shell command)
for _ in $(seq "$rounds"); do
  # 0-5: program (pair / 3) × row (pair % 3); 6 and 7: the shells alone.
  for pair in $(shuf -e 0 1 2 3 4 5 6 7); do
    if (( pair >= 6 )); then
      # Timed inside perl: one fork and one exec, as kelvo starts the tool.
      flag=-lc; (( pair == 7 )) && flag=-c
      HOME="$work/home" perl -MTime::HiRes=time -e '
        my $t = time; my $pid = fork // die "fork: $!";
        if (!$pid) {
          open STDIN, "<", "/dev/null"; open STDOUT, ">", "/dev/null"; open STDERR, ">", "/dev/null";
          %ENV = (HOME => $ENV{HOME}, PATH => "/usr/bin:/bin");
          exec "bash", $ARGV[0], "cat notes.txt" or exit 127;
        }
        waitpid $pid, 0; printf "2 alone%s %.3f\n", $ARGV[0], (time - $t) * 1000;' -- "$flag" >>"$work/times"
      continue
    fi
    program="${programs[$((pair / 3))]}"
    row="${rows[$((pair % 3))]}"
    if [ "$row" = exec ]; then args=(exec "say hi"); else args=(exec --mode bypass "cat notes.txt"); fi
    start=$EPOCHREALTIME
    env -i HOME="$work/home" PATH=/usr/bin:/bin KELVO_CONFIG_DIR="$work/$row" KELVO_DATA_DIR="$work/$row" \
      "$program" "${args[@]}" >/dev/null 2>&1 </dev/null
    end=$EPOCHREALTIME
    echo "$((pair / 3)) $row $(awk -v s="$start" -v e="$end" 'BEGIN {print (e - s) * 1000}')" >>"$work/times"
  done
done

median() { awk -v p="$1" -v r="$2" '$1 == p && $2 == r {print $3}' "$work/times" | sort -n |
  awk '{a[NR]=$1} END {if (NR % 2) print a[(NR+1)/2]; else print (a[NR/2] + a[NR/2+1]) / 2}'; }
login="$(median 2 alone-lc)"; plain="$(median 2 alone-c)"
for p in 0 1; do
  e="$(median "$p" exec)"; s="$(median "$p" shell)"; c="$(median "$p" command)"
  awk -v n="$([ "$p" = 0 ] && echo A || echo B)" -v e="$e" -v s="$s" -v c="$c" -v l="$login" -v q="$plain" -v r="$rounds" 'BEGIN {
    printf "%s  exec %6.2f ms   shell %6.2f ms   shell - exec %5.2f ms   less the shell alone %5.2f ms   (%s rounds)\n", n, e, s, s - e, s - e - l, r
    printf "%s  exec_command, no login: %6.2f ms   - exec %5.2f ms   less bash -c alone %5.2f ms\n", n, c, c - e, c - e - q }'
done
printf 'the shell alone: bash -lc "cat notes.txt" %6.2f ms, bash -c %6.2f ms\n' "$login" "$plain"
if [ "${TOOL_TURN_GIT:-0}" != 0 ]; then
  printf 'git processes, a turn with one shell call / with two, first run in a data folder then later: A %s, %s / %s, %s   B %s, %s / %s, %s\n' \
    "${counts[@]}"
fi
