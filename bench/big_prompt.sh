#!/usr/bin/env bash
# Peak memory and stored bytes of one big prompt through `kelvo app-server`:
# initialize, workspace/create, thread/start, then a turn/start whose text
# input holds SIZE bytes (default 50 MB), against the offline mock provider.
# Prints the server's peak resident size (from /usr/bin/time -v) and the
# bytes written under the thread's folder and the whole data folder.
#
#   bench/big_prompt.sh [path/to/kelvo] [size-in-bytes]
#
# KEEP=1 leaves the scratch folder (its path is printed) for a look at the
# stored files. A sanitizer build gets ASAN_OPTIONS from the caller; its
# figures include the sanitizer's own memory (quarantine_size_mb=0 keeps
# freed memory out of them).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
kelvo="${1:-$root/build/release/apps/kelvo/kelvo}"
size="${2:-50000000}"
[ -x "$kelvo" ] || { echo "no kelvo program at $kelvo (run ./run --version first)" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "this bench needs /usr/bin/time (apt-get install time)" >&2; exit 1; }
kelvo="$(realpath "$kelvo")"
work="$(mktemp -d)"
[ -n "${KEEP:-}" ] && echo "work folder: $work" || trap 'rm -rf "$work"' EXIT
mkdir -p "$work/home" "$work/config" "$work/project"
cd "$work/project"

coproc server {
  env -i HOME="$work/home" PATH=/usr/bin:/bin KELVO_CONFIG_DIR="$work/config" KELVO_DATA_DIR="$work/config" \
    ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=0}" \
    /usr/bin/time -v -o "$work/time.txt" "$kelvo" app-server 2>"$work/stderr.txt"
}
to="${server[1]}"
from="${server[0]}"
pid="$server_PID"

# Reads output lines until one holds the pattern; leaves it in $line (a
# command substitution would not see the coprocess's descriptors).
wait_for() {
  while IFS= read -r line <&"$from"; do
    [[ "$line" == *"$1"* ]] && return 0
  done
  echo "the server ended before answering ($1); its standard error:" >&2
  cat "$work/stderr.txt" >&2
  exit 1
}

echo '{"jsonrpc":"2.0","id":1,"method":"initialize","params":{}}' >&"$to"
wait_for '"id":1'
echo '{"jsonrpc":"2.0","id":2,"method":"workspace/create","params":{"roots":[{"path":"'"$work/project"'"}],"defaultRootPath":"'"$work/project"'"}}' >&"$to"
wait_for '"id":2'
workspace="$(sed -n 's/.*"workspace":{"id":"\([^"]*\)".*/\1/p' <<<"$line")"
echo '{"jsonrpc":"2.0","id":3,"method":"thread/start","params":{"workspaceId":"'"$workspace"'"}}' >&"$to"
wait_for '"id":3'
thread="$(sed -n 's/.*"thread":{"id":"\([^"]*\)".*/\1/p' <<<"$line")"
[ -n "$thread" ] || { echo "thread/start gave no thread id" >&2; exit 1; }

{
  printf '{"jsonrpc":"2.0","id":4,"method":"turn/start","params":{"threadId":"%s","input":[{"type":"text","text":"' "$thread"
  head -c "$size" /dev/zero | tr '\0' 'a'
  printf '"}]}}\n'
} >&"$to"
wait_for '"method":"turn/completed"'
exec {to}>&-
cat <&"$from" >/dev/null
wait "$pid" || true

peak_kib="$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$work/time.txt")"
thread_dir="$(find "$work/config" -type d -name "$thread" | head -n 1)"
thread_bytes="$(du -sb "$thread_dir" | cut -f1)"
data_bytes="$(du -sb "$work/config" | cut -f1)"
printf 'prompt bytes           %12d\n' "$size"
printf 'peak resident size     %12d KiB (%.2f x the prompt)\n' "$peak_kib" "$(awk -v k="$peak_kib" -v s="$size" 'BEGIN {print k * 1024 / s}')"
printf 'thread folder          %12d bytes (%.2f x the prompt)\n' "$thread_bytes" "$(awk -v b="$thread_bytes" -v s="$size" 'BEGIN {print b / s}')"
printf 'whole data folder      %12d bytes (%.2f x the prompt)\n' "$data_bytes" "$(awk -v b="$data_bytes" -v s="$size" 'BEGIN {print b / s}')"
echo "files over 1 MB:"
find "$work/config" -type f -size +1M -printf '  %s  %P\n' | sort -rn
