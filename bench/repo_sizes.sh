#!/usr/bin/env bash
# How Kelvo's costs grow with the repository it works in: in git work trees of
# about 1k, 10k, 100k and 300k committed files (bench/lib/make_repo.py: nested
# folders of 1-20 KB files, a few large files, a .gitignore with build output,
# that output, a few untracked files and a changed one), each row against the
# same command in a plain folder (README.md alone, no git), from the same run:
#   - a text turn: the model answers with text alone (`kelvo exec` against
#     the loopback fake model server, prompt "say hello");
#   - a turn with one `cat README.md` shell call (`kelvo exec --mode bypass`
#     against the loopback fake model server);
#   - each further shell call of a turn: a turn with eleven such calls less
#     the turn with one, over ten;
#   - the terminal UI from start to its first frame (in a pseudo-terminal).
# Each program keeps one data folder per row, as a user's does, so from the
# second run on it finds what earlier runs kept there. Medians of ROUNDS runs
# (default 9), programs and rows in a random order each round.
#
#   bench/repo_sizes.sh path/to/kelvoA [path/to/kelvoB] [rounds]
#
# REPO_SIZES="1000 10000" picks the sizes, REPO_ROWS="text" the rows (of
# text, one, eleven and tui; "each further shell call" needs one and eleven). Each tree is written under /tmp
# (TMPDIR) and removed once measured: 300k files take about 3.5 GB and
# about three minutes to write. The fake server is found at
# <root>/libs/kelvo_fake_model_server/kelvo-fake-model-server beside A's
# <root>/apps/kelvo/kelvo. Copy a program (`cp`) before rebuilding it.
# Targets: a text turn and each further shell call within 5 ms of the plain
# folder's, the first frame within 5 ms of the 1k tree's.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
# shellcheck source=lib/fake_model.sh
source "$here/lib/fake_model.sh"
[ $# -ge 1 ] || { echo "usage: $0 kelvoA [kelvoB] [rounds]" >&2; exit 2; }
programs=("$(realpath "$1")")
shift
if [ $# -ge 1 ] && [ -x "$1" ]; then programs+=("$(realpath "$1")"); shift; fi
rounds="${1:-9}"
sizes="${REPO_SIZES:-1000 10000 100000 300000}"
rows="${REPO_ROWS:-text one eleven tui}"
fake="$(dirname "${programs[0]}")/../../libs/kelvo_fake_model_server/kelvo-fake-model-server"
[ -x "$fake" ] || { echo "no fake model server at $fake" >&2; exit 1; }
command -v python3 >/dev/null || { echo "repo_sizes: needs python3" >&2; exit 1; }

make_bench_work
mkdir -p "$work/plain"
printf '# a readme\n' >"$work/plain/README.md"
call='{"tool":"shell","arguments":{"command":"cat README.md"}}'
printf '%s\n' "$call" '{"text":"done"}' >"$work/one.jsonl"
# The same call with the same result six times in a row ends a turn as a
# loop: the eleven calls take turns between two spellings of the command.
other='{"tool":"shell","arguments":{"command":"cat ./README.md"}}'
{ for n in $(seq 11); do if [ $((n % 2)) = 1 ]; then echo "$call"; else echo "$other"; fi; done
  echo '{"text":"done"}'; } >"$work/eleven.jsonl"
# One server per script: in its shared mode each run plays its script whole.
start_fake() {
  local name="$1" out
  shift
  "$fake" "$@" >"$work/$name.out" 2>/dev/null &
  echo $! >>"$work/fake-pids"
  for _ in $(seq 200); do grep -q listening "$work/$name.out" 2>/dev/null && break; sleep 0.02; done
  out="$(sed -n 's/^listening on //p' "$work/$name.out")"
  [ -n "$out" ] || { echo "the fake model server did not start" >&2; exit 1; }
  echo "$out"
}
text_url="$(start_fake text --reply-text "hello from the fake model")"
one_url="$(start_fake one --script "$work/one.jsonl")"
eleven_url="$(start_fake eleven --script "$work/eleven.jsonl")"
stop_fakes() { [ -f "$work/fake-pids" ] && xargs -r kill <"$work/fake-pids" 2>/dev/null || true; }
trap 'stop_fakes; bench_work_cleanup' EXIT

: >"$work/times"
# measure LABEL FOLDER: every row of every program in FOLDER, ROUNDS times.
measure() {
  local label="$1" folder="$2" p row
  for p in "${!programs[@]}"; do
    for row in $rows; do
      local url="$one_url"
      case "$row" in eleven) url="$eleven_url" ;; text) url="$text_url" ;; esac
      write_fake_config "$work/data/$label/$p/$row" "$url"
    done
  done
  for _ in $(seq "$rounds"); do
    for pair in $(for p in "${!programs[@]}"; do for row in $rows; do echo "$p:$row"; done; done | shuf); do
      p="${pair%%:*}"; row="${pair#*:}"
      local data="$work/data/$label/$p/$row"
      if [ "$row" = tui ]; then
        ms="$(python3 "$here/lib/first_frame.py" "${programs[$p]}" "$folder" "$work/home" "$data")"
      else
        local prompt="read the readme"
        [ "$row" = text ] && prompt="say hello"
        start=$EPOCHREALTIME
        (cd "$folder" && env -i HOME="$work/home" PATH=/usr/bin:/bin KELVO_CONFIG_DIR="$data" KELVO_DATA_DIR="$data" \
          "${programs[$p]}" exec --mode bypass "$prompt" >/dev/null 2>&1 </dev/null)
        end=$EPOCHREALTIME
        ms="$(awk -v s="$start" -v e="$end" 'BEGIN {print (e - s) * 1000}')"
      fi
      echo "$label $p $row $ms" >>"$work/times"
    done
  done
}

measure plain "$work/plain"
for size in $sizes; do
  tree="$(mktemp -d "${TMPDIR:-/tmp}/repo-sizes.XXXXXX")"
  python3 "$here/lib/make_repo.py" "$tree/project" "$size"
  sleep 2.1
  measure "$size" "$tree/project"
  rm -rf "$tree" 2>/dev/null || { sleep 1; rm -rf "$tree"; }
done

median() {
  awk -v l="$1" -v p="$2" -v r="$3" '$1 == l && $2 == p && $3 == r {print $4}' "$work/times" | sort -n |
    awk '{a[NR]=$1} END {if (NR == 0) print "nan"; else if (NR % 2) print a[(NR+1)/2]; else print (a[NR/2] + a[NR/2+1]) / 2}'
}
letters=(A B)
for p in "${!programs[@]}"; do
  echo "${letters[$p]}: ${programs[$p]}   ($rounds rounds)"
  printf '  %-34s' "row (ms; ratio to the plain folder)"
  for label in plain $sizes; do printf '%16s' "$label"; done
  echo
  for row in text one further tui; do
    # "each further shell call" is the eleven-call turn less the one-call turn.
    if [ "$row" = further ]; then
      case " $rows " in *" one "*) ;; *) continue ;; esac
      case " $rows " in *" eleven "*) ;; *) continue ;; esac
    else
      case " $rows " in *" $row "*) ;; *) continue ;; esac
    fi
    case "$row" in
      text) printf '  %-34s' "a text turn" ;;
      one) printf '  %-34s' "a turn with one shell call" ;;
      further) printf '  %-34s' "each further shell call" ;;
      tui) printf '  %-34s' "terminal UI: first frame" ;;
    esac
    base=""
    for label in plain $sizes; do
      if [ "$row" = further ]; then
        v="$(awk -v a="$(median "$label" "$p" eleven)" -v b="$(median "$label" "$p" one)" 'BEGIN {print (a - b) / 10}')"
      elif [ "$row" = one ] || [ "$row" = text ]; then
        v="$(median "$label" "$p" "$row")"
      else
        v="$(median "$label" "$p" tui)"
      fi
      [ -z "$base" ] && base="$v"
      printf '%16s' "$(awk -v v="$v" -v b="$base" 'BEGIN {printf "%.1f (%.2fx)", v, v / b}')"
    done
    echo
  done
done
