#!/usr/bin/env bash
# Stored bytes and peak memory of one huge answer through `kelvo exec`: the
# fake model server streams SIZE bytes of text (default 10 MB and 100 MB) in
# deltas of DELTA bytes (default 4096) as a Chat Completions answer. Prints,
# per size, the program's peak resident size (from /usr/bin/time -v) and the
# bytes of the thread's folder, each against the answer's size, and the
# thread's files over 1 MB.
#
#   bench/huge_answer.sh [path/to/kelvo] [size-in-bytes ...]
#
# The fake server is looked for beside the program's build tree
# (libs/kelvo_fake_model_server/kelvo-fake-model-server) or in
# KELVO_FAKE_MODEL_SERVER. KEEP=1 leaves the scratch folder. A sanitizer
# build gets ASAN_OPTIONS from the caller (its sizes are not the release's).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
kelvo="${1:-$root/build/release/apps/kelvo/kelvo}"
shift || true
sizes=("$@")
[ "${#sizes[@]}" -gt 0 ] || sizes=(10000000 100000000)
delta="${DELTA:-4096}"
[ -x "$kelvo" ] || { echo "no kelvo program at $kelvo (run ./run --version first)" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "this bench needs /usr/bin/time (apt-get install time)" >&2; exit 1; }
kelvo="$(realpath "$kelvo")"
fake="${KELVO_FAKE_MODEL_SERVER:-$(dirname "$kelvo")/../../libs/kelvo_fake_model_server/kelvo-fake-model-server}"
[ -x "$fake" ] || { echo "no fake model server at $fake (build the kelvo-fake-model-server target)" >&2; exit 1; }
work="$(mktemp -d)"
server=""
cleanup() {
  [ -n "$server" ] && kill "$server" 2>/dev/null || true
  [ -n "${KEEP:-}" ] && echo "work folder: $work" || rm -rf "$work"
}
trap cleanup EXIT

printf '%-12s %14s %8s %14s %8s\n' "answer" "peak KiB" "x" "thread bytes" "x"
for size in "${sizes[@]}"; do
  run="$work/$size"
  mkdir -p "$run/home" "$run/config" "$run/project"
  printf '{"text_bytes": %d, "delta_bytes": %d}\n' "$size" "$delta" >"$run/script.jsonl"
  "$fake" --script "$run/script.jsonl" --port-file "$run/port" >"$run/fake.log" 2>&1 &
  server=$!
  for _ in $(seq 100); do [ -s "$run/port" ] && break; sleep 0.1; done
  port="$(cat "$run/port")"
  cat >"$run/config/config.toml" <<TOML
model = "kelvo/fake/fake-model"

[providers.fake]
base_url = "http://127.0.0.1:$port/v1"
protocol = "chat_completions"
models = ["fake-model"]
TOML
  if ! (cd "$run/project" && env -i HOME="$run/home" PATH=/usr/bin:/bin KELVO_CONFIG_DIR="$run/config" \
    KELVO_DATA_DIR="$run/config" ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=0}" \
    /usr/bin/time -v -o "$run/time.txt" "$kelvo" exec --skip-git-repo-check "say a lot" \
    >"$run/stdout.txt" 2>"$run/stderr.txt"); then
    echo "kelvo exec failed for $size bytes; its standard error:" >&2
    cat "$run/stderr.txt" >&2
    exit 1
  fi
  kill "$server" 2>/dev/null || true
  wait "$server" 2>/dev/null || true
  server=""
  peak_kib="$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$run/time.txt")"
  thread_dir="$(dirname "$(find "$run/config/threads" -name events.jsonl | head -n 1)")"
  thread_bytes="$(du -sb "$thread_dir" | cut -f1)"
  printf '%-12d %14d %8.2f %14d %8.2f\n' "$size" "$peak_kib" \
    "$(awk -v k="$peak_kib" -v s="$size" 'BEGIN {print k * 1024 / s}')" "$thread_bytes" \
    "$(awk -v b="$thread_bytes" -v s="$size" 'BEGIN {print b / s}')"
  find "$thread_dir" -type f -size +1M -printf '    %s  %P\n' | sort -rn
done
