#!/usr/bin/env bash
# Stored bytes and peak memory of one huge answer through `kelvo exec`: the
# fake model server streams SIZE bytes of text (default 10 MB and 100 MB) in
# deltas of DELTA bytes (default 4096) as a PROVIDER answer: chat_completions
# (the default) or responses (a custom provider), anthropic or gemini (the
# built-in providers, their hosts reached through the fake server as an
# HTTPS proxy). Prints,
# per size, the program's peak resident size (from /usr/bin/time -v) and the
# bytes of the thread's folder, each against the answer's size, and the
# thread's files over 1 MB. VIA=app-server runs the turn through `kelvo
# app-server` over stdio instead, with a client that reads every line
# (bench/huge_answer_client.py; its peak is the server's own, SLOW=SECONDS
# makes the client sleep after each line, RECORD=1 keeps the lines in the
# scratch folder's lines.jsonl). WRAP="heaptrack -o FILE" runs the exec
# under that command (its peak is then the wrapper's). heaptrack's own heap
# peak counts the 3 MiB block each new thread takes and frees at once to grow
# its heap (never touched, so never resident): a thread started late in the
# turn can add up to that much to it, run to run. TOOL=NAME (Chat Completions, Responses or Gemini) makes
# the answer one call of that tool in one delta, {"path": "big.txt",
# "content": SIZE bytes of text} (write_file writes it), then "done" (also
# to the ask to verify the change): huge tool-call arguments, not a text.
# TOOL_DELTA=BYTES (Responses only) also streams the call's arguments in
# deltas of that size, repeated in their done event, as a real server does.
# LISTED=0 (Responses only) makes the completed response list no output:
# the answer's item then comes from its done event alone.
# TRANSPORT=websocket (Responses only) answers over the WebSocket transport.
# BACKEND=codex runs the turn through `kelvo app-server --backend codex`
# (VIA=app-server implied) with bench/fake_codex_answer.py as codex, which
# streams the answer in DELTA-byte deltas, then the completed item whole.
# BACKEND=pi does the same through `kelvo app-server --backend pi` with
# bench/fake_pi_answer.py as pi, which streams the answer in DELTA-byte text
# deltas, then the message's end. Through the app server the table also
# gives the seconds until turn/completed, those of a thread/read after it
# and the peak once that read is answered (the peak column is the turn's).
# FRESH_READ=1 (through the app server) then reads the stored thread again
# (thread/read with its turns) in a fresh `kelvo app-server` each, over its
# stdio and over its remote WebSocket listener on loopback
# (bench/huge_answer_read.py), and adds each read's seconds and the server's
# peak from /usr/bin/time -v: what a read alone costs, the turn's records not
# held. The two answers are kept in the scratch folder (read-stdio.json,
# read-websocket.json) and must be the same bytes.
# KINDS=1 also lists the logs' bytes by record kind (bench/log_records.py),
# each against the answer's size: which records hold the answer, how often.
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
provider="${PROVIDER:-chat_completions}"
via="${VIA:-exec}"
backend="${BACKEND:-}"
[ -z "$backend" ] || [ "$backend" = codex ] || [ "$backend" = pi ] || { echo "BACKEND must be codex or pi" >&2; exit 1; }
[ -z "$backend" ] || via=app-server
tool="${TOOL:-}"
[ -z "$tool" ] || [ "$provider" = chat_completions ] || [ "$provider" = responses ] || [ "$provider" = gemini ] ||
  { echo "TOOL needs PROVIDER=chat_completions, responses or gemini" >&2; exit 1; }
[ "$via" = exec ] || [ "$via" = app-server ] || { echo "VIA must be exec or app-server" >&2; exit 1; }
model="kelvo/fake/fake-model" protocol="$provider" tunnel=()
case "$provider" in
  chat_completions | responses) ;;
  anthropic) model="kelvo/anthropic/claude-fable-5-2" protocol=chat_completions tunnel=(api.anthropic.com ANTHROPIC_API_KEY) ;;
  gemini) model="kelvo/gemini/gemini-3.1-pro-preview" protocol=chat_completions tunnel=(generativelanguage.googleapis.com GEMINI_API_KEY) ;;
  *) echo "PROVIDER must be chat_completions, responses, anthropic or gemini" >&2; exit 1 ;;
esac
[ -x "$kelvo" ] || { echo "no kelvo program at $kelvo (run ./run --version first)" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "this bench needs /usr/bin/time (apt-get install time)" >&2; exit 1; }
kelvo="$(realpath "$kelvo")"
fake="${KELVO_FAKE_MODEL_SERVER:-$(dirname "$kelvo")/../../libs/kelvo_fake_model_server/kelvo-fake-model-server}"
[ -n "$backend" ] || [ -x "$fake" ] || { echo "no fake model server at $fake (build the kelvo-fake-model-server target)" >&2; exit 1; }
work="$(mktemp -d)"
server=""
cleanup() {
  [ -n "$server" ] && kill "$server" 2>/dev/null || true
  [ -n "${KEEP:-}" ] && echo "work folder: $work" || rm -rf "$work"
}
trap cleanup EXIT

fresh_read="${FRESH_READ:-}"
[ -z "$fresh_read" ] || [ "$via" = app-server ] || { echo "FRESH_READ needs VIA=app-server" >&2; exit 1; }
printf '%-12s %14s %8s %14s %8s' "answer" "peak KiB" "x" "thread bytes" "x"
[ "$via" = exec ] || printf ' %8s %8s %14s' "end s" "read s" "read peak KiB"
[ -z "$fresh_read" ] || printf ' %8s %14s %6s %8s %14s %6s' "fresh s" "fresh KiB" "x" "ws s" "ws KiB" "x"
echo
for size in "${sizes[@]}"; do
  run="$work/$size"
  mkdir -p "$run/home" "$run/config" "$run/project"
  if [ -n "$tool" ]; then
    streamed=""
    [ -z "${TOOL_DELTA:-}" ] || streamed=", \"arguments_delta_bytes\": $TOOL_DELTA"
    printf '{"tool": "%s", "arguments": {"path": "big.txt"}, "fill_bytes": %d%s}\n' "$tool" "$size" "$streamed" \
      >"$run/script.jsonl"
    # A turn that changed files is asked to verify them: one answer for that too.
    printf '{"text": "done"}\n{"text": "done"}\n{"text": "done"}\n' >>"$run/script.jsonl"
  else
    listed=""
    [ "${LISTED:-1}" != 0 ] || listed=', "output_listed": false'
    printf '{"text_bytes": %d, "delta_bytes": %d%s}\n' "$size" "$delta" "$listed" >"$run/script.jsonl"
  fi
  proxy=() through=() port=0
  if [ -z "$backend" ]; then
    [ "${#tunnel[@]}" -eq 0 ] || proxy=(--tunnel-tls "${tunnel[0]}" --ca-file "$run/ca.pem")
    "$fake" --script "$run/script.jsonl" --port-file "$run/port" "${proxy[@]}" >"$run/fake.log" 2>&1 &
    server=$!
    for _ in $(seq 100); do [ -s "$run/port" ] && break; sleep 0.1; done
    port="$(cat "$run/port")"
    [ "${#tunnel[@]}" -eq 0 ] ||
      through=(HTTPS_PROXY="http://127.0.0.1:$port" SSL_CERT_FILE="$run/ca.pem" "${tunnel[1]}=fake-key-0123456789")
    cat >"$run/config/config.toml" <<TOML
model = "$model"

[providers.fake]
base_url = "http://127.0.0.1:$port/v1"
protocol = "$protocol"
models = ["fake-model"]
TOML
  fi
  path=/usr/bin:/bin
  if [ -n "$backend" ]; then
    mkdir -p "$run/bin"
    printf '#!/bin/sh\nexec python3 %s\n' "$root/bench/fake_${backend}_answer.py" >"$run/bin/$backend"
    chmod +x "$run/bin/$backend"
    path="$run/bin:$path"
  fi
  if [ "$via" = app-server ]; then
    cmd=(env BENCH_BACKEND="$backend" FAKE_CODEX_ANSWER_BYTES="$size" FAKE_CODEX_DELTA_BYTES="$delta"
      FAKE_PI_ANSWER_BYTES="$size" FAKE_PI_DELTA_BYTES="$delta"
      python3 "$root/bench/huge_answer_client.py" "$kelvo" "$run/project" ${RECORD:+"$run/lines.jsonl"})
  else
    cmd=(/usr/bin/time -v -o "$run/time.txt" ${WRAP:-} "$kelvo" exec --skip-git-repo-check "say a lot")
  fi
  if ! (cd "$run/project" && env -i HOME="$run/home" PATH="$path" KELVO_CONFIG_DIR="$run/config" \
    KELVO_DATA_DIR="$run/config" "${through[@]}" ${TRANSPORT:+KELVO_RESPONSES_TRANSPORT=$TRANSPORT} ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=0}" ${SLOW:+SLOW=$SLOW} \
    "${cmd[@]}" \
    >"$run/stdout.txt" 2>"$run/stderr.txt"); then
    echo "kelvo $via failed for $size bytes; its standard error:" >&2
    cat "$run/stderr.txt" >&2
    exit 1
  fi
  if [ -n "$server" ]; then
    kill "$server" 2>/dev/null || true
    wait "$server" 2>/dev/null || true
  fi
  server=""
  if [ "$via" = app-server ]; then
    read -r peak_kib end_s read_s read_peak_kib <"$run/stdout.txt"
  else
    peak_kib="$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$run/time.txt")"
  fi
  thread_dir="$(dirname "$(find "$run/config/threads" -name events.jsonl | head -n 1)")"
  # The files' own bytes: du would add the folder's 4 KiB entry, which hides a one-line turn's size.
  thread_bytes="$(find "$thread_dir" -type f -printf '%s\n' | awk '{ s += $1 } END { print s + 0 }')"
  printf '%-12d %14d %8.2f %14d %8.2f' "$size" "$peak_kib" \
    "$(awk -v k="$peak_kib" -v s="$size" 'BEGIN {print k * 1024 / s}')" "$thread_bytes" \
    "$(awk -v b="$thread_bytes" -v s="$size" 'BEGIN {print b / s}')"
  [ "$via" = exec ] || printf ' %8s %8s %14s' "$end_s" "$read_s" "$read_peak_kib"
  if [ -n "$fresh_read" ]; then
    for transport in stdio websocket; do
      read -r fresh_s fresh_kib < <(cd "$run/project" && env -i HOME="$run/home" PATH="$path" \
        KELVO_CONFIG_DIR="$run/config" KELVO_DATA_DIR="$run/config" ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=0}" \
        python3 "$root/bench/huge_answer_read.py" "$kelvo" "$run/project" "$transport" "$run/read-time.txt" \
        "$run/read-$transport.json" 2>"$run/read-stderr.txt") ||
        { echo "the fresh $transport read failed; its standard error:" >&2; cat "$run/read-stderr.txt" >&2; exit 1; }
      printf ' %8s %14d %6.2f' "$fresh_s" "$fresh_kib" "$(awk -v k="$fresh_kib" -v s="$size" 'BEGIN {print k * 1024 / s}')"
    done
  fi
  echo
  [ -z "$fresh_read" ] || cmp -s "$run/read-stdio.json" "$run/read-websocket.json" ||
    echo "    the stdio and WebSocket answers differ" >&2
  find "$thread_dir" -type f -size +1M -printf '    %s  %P\n' | sort -rn
  [ -z "${KINDS:-}" ] || python3 "$root/bench/log_records.py" "$thread_dir" "$size"
done
