#!/usr/bin/env bash
# What one `kelvo exec "say hi"` (the offline mock, a warm data folder under
# `env -i`) does to the thread store's files, counted with strace: rewrites
# of metadata.json and thread-index.json (a temporary renamed over each),
# files created, fdatasyncs, and opens of metadata.json and events.jsonl;
# then the same for `exec resume --last` on that thread (one that exists
# already). Counts, not times: they do not vary with the machine's load.
#
#   bench/store_writes.sh path/to/kelvoA [path/to/kelvoB]
set -euo pipefail
command -v strace >/dev/null || { echo "store_writes: needs strace" >&2; exit 1; }
[ $# -ge 1 ] || { echo "usage: $0 kelvoA [kelvoB]" >&2; exit 2; }
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
count() {
  local kelvo="$1" label="$2" data="$work/$2"
  mkdir -p "$data/home" "$data/config" "$data/project"
  run() {
    (cd "$data/project" && env -i HOME="$data/home" PATH=/usr/bin:/bin KELVO_CONFIG_DIR="$data/config" \
      KELVO_DATA_DIR="$data/config" "$@" </dev/null >/dev/null 2>&1)
  }
  # A warm folder: the catalogue built, a few threads stored.
  for _ in 1 2 3; do run "$kelvo" exec "say hi"; done
  run strace -f -o "$data/new.trace" -e trace=openat,rename,fdatasync "$kelvo" exec "say hi"
  run strace -f -o "$data/resume.trace" -e trace=openat,rename,fdatasync "$kelvo" exec resume --last "and now"
  for kind in new resume; do
    local t="$data/$kind.trace"
    printf '%-8s %-7s metadata.json rewrites %2d  thread-index.json rewrites %2d  files created %2d  fdatasync %2d  metadata.json opens %2d  events.jsonl opens %2d\n' \
      "$label" "$kind" \
      "$(grep -c 'rename(.*/\.metadata\.json\..*\.tmp' "$t" || true)" \
      "$(grep -c 'rename(.*/\.thread-index\.json\..*\.tmp' "$t" || true)" \
      "$(grep 'O_CREAT' "$t" | grep -vc -e '= -1' || true)" \
      "$(grep -c 'fdatasync(' "$t" || true)" \
      "$(grep -c 'openat(.*/metadata\.json"' "$t" || true)" \
      "$(grep -c 'openat(.*/events\.jsonl"' "$t" || true)"
  done
}
count "$(realpath "$1")" A
[ $# -ge 2 ] && count "$(realpath "$2")" B
exit 0
