#!/usr/bin/env bash
# Peak memory and stored bytes of one big prompt through `kelvo exec -`: the
# prompt (SIZE bytes, default 20 MB) arrives on standard input and runs one
# turn against the offline mock provider. Prints the program's peak resident
# size (from /usr/bin/time -v) and the bytes written under the thread's
# folder and the whole data folder, like bench/big_prompt.sh does for the
# app server.
#
#   bench/big_prompt_exec.sh [path/to/kelvo] [size-in-bytes]
#
# KEEP=1 leaves the scratch folder (its path is printed). A sanitizer build
# gets ASAN_OPTIONS from the caller.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
kelvo="${1:-$root/build/release/apps/kelvo/kelvo}"
size="${2:-20000000}"
[ -x "$kelvo" ] || { echo "no kelvo program at $kelvo (run ./run --version first)" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "this bench needs /usr/bin/time (apt-get install time)" >&2; exit 1; }
kelvo="$(realpath "$kelvo")"
work="$(mktemp -d)"
[ -n "${KEEP:-}" ] && echo "work folder: $work" || trap 'rm -rf "$work"' EXIT
mkdir -p "$work/home" "$work/config" "$work/project"
cd "$work/project"
head -c "$size" /dev/zero | tr '\0' 'a' >"$work/prompt.txt"

if ! env -i HOME="$work/home" PATH=/usr/bin:/bin KELVO_CONFIG_DIR="$work/config" KELVO_DATA_DIR="$work/config" \
  ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=0}" \
  /usr/bin/time -v -o "$work/time.txt" "$kelvo" exec --skip-git-repo-check - \
  <"$work/prompt.txt" >"$work/stdout.txt" 2>"$work/stderr.txt"; then
  echo "kelvo exec failed; its standard error:" >&2
  cat "$work/stderr.txt" >&2
  exit 1
fi

peak_kib="$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$work/time.txt")"
thread_dir="$(dirname "$(find "$work/config/threads" -name events.jsonl | head -n 1)")"
thread_bytes="$(du -sb "$thread_dir" | cut -f1)"
data_bytes="$(du -sb "$work/config" | cut -f1)"
printf 'prompt bytes           %12d\n' "$size"
printf 'peak resident size     %12d KiB (%.2f x the prompt)\n' "$peak_kib" "$(awk -v k="$peak_kib" -v s="$size" 'BEGIN {print k * 1024 / s}')"
printf 'thread folder          %12d bytes (%.2f x the prompt)\n' "$thread_bytes" "$(awk -v b="$thread_bytes" -v s="$size" 'BEGIN {print b / s}')"
printf 'whole data folder      %12d bytes (%.2f x the prompt)\n' "$data_bytes" "$(awk -v b="$data_bytes" -v s="$size" 'BEGIN {print b / s}')"
echo "files over 1 MB:"
find "$work/config" -type f -size +1M -printf '  %s  %P\n' | sort -rn
