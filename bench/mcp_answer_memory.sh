#!/usr/bin/env bash
# Peak resident memory of one `kelvo exec` turn in which the model calls an
# MCP tool whose answer is large: 10 MiB and 60 MiB answers over stdio and
# HTTP, as one JSON body and as an event stream (kept whole in a context
# artifact; a 60 MiB answer should peak at 150 MB at most), a 200 MiB HTTP answer (plain JSON) and an event-stream
# event that never ends (the server sends 512 MiB of it). The scripted
# loopback model asks for the tool, then answers. Prints the peak of each
# run (GNU time's maximum resident size), the size of the artifact the
# answer became, and how the turn ended.
#
#   bench/mcp_answer_memory.sh [path/to/kelvo] [path/to/kelvo-fake-model-server]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
kelvo="$(realpath "${1:-$root/build/release/apps/kelvo/kelvo}")"
fake="$(realpath "${2:-$root/build/release/libs/kelvo_fake_model_server/kelvo-fake-model-server}")"
[ -x "$kelvo" ] || { echo "no kelvo program at $kelvo" >&2; exit 1; }
[ -x "$fake" ] || { echo "no fake model server at $fake" >&2; exit 1; }
work="$(mktemp -d)"
pids=()
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; rm -rf "$work"' EXIT
mkdir -p "$work/home" "$work/config" "$work/project"

cat >"$work/mcp_http.py" <<'PY'
import http.server, json, sys
mode, size, port_file = sys.argv[1], int(sys.argv[2]), sys.argv[3]
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def log_message(self, *a):
        pass
    def do_DELETE(self):
        self.send_response(200); self.send_header("content-length", "0"); self.end_headers()
    def do_POST(self):
        m = json.loads(self.rfile.read(int(self.headers["content-length"])))
        if "id" not in m:
            self.send_response(202); self.send_header("content-length", "0"); self.end_headers(); return
        if m["method"] == "tools/call":
            chunk = b"x" * (1 << 20)
            if mode in ("json", "ssewhole"):
                head = b'{"jsonrpc":"2.0","id":%d,"result":{"content":[{"type":"text","text":"' % m["id"]
                tail = b'END-OF-ANSWER-16"}]}}'
                if mode == "ssewhole":
                    head, tail = b"event: message\r\ndata: " + head, tail + b"\r\n\r\n"
                self.send_response(200)
                self.send_header("content-type", "application/json" if mode == "json" else "text/event-stream")
                self.send_header("content-length", str(len(head) + size - 16 + len(tail)))
                self.end_headers()
                self.wfile.write(head)
                rest = size - 16
                while rest > 0:
                    self.wfile.write(chunk[:min(rest, len(chunk))])
                    rest -= min(rest, len(chunk))
                self.wfile.write(tail)
            else:
                self.send_response(200)
                self.send_header("content-type", "text/event-stream")
                self.send_header("content-length", str(size + 100))
                self.end_headers()
                try:
                    self.wfile.write(b'data: {"jsonrpc":"2.0","id":%d,"result":{"content":[{"type":"text","text":"' % m["id"])
                    for _ in range(size >> 20):
                        self.wfile.write(chunk)
                except (BrokenPipeError, ConnectionResetError):
                    pass
            return
        r = ({"protocolVersion": "2025-06-18", "capabilities": {}} if m["method"] == "initialize"
             else {"tools": [{"name": "big", "inputSchema": {"type": "object"}}]})
        body = json.dumps({"jsonrpc": "2.0", "id": m["id"], "result": r}).encode()
        self.send_response(200); self.send_header("content-type", "application/json")
        self.send_header("content-length", str(len(body))); self.end_headers(); self.wfile.write(body)
s = http.server.ThreadingHTTPServer(("127.0.0.1", 0), H)
open(port_file, "w").write(str(s.server_address[1]))
s.serve_forever()
PY

printf '%s\n' '{"tool": "mcp__m__big", "arguments": {}}' '{"text": "done"}' >"$work/script.jsonl"
"$fake" --script "$work/script.jsonl" --port-file "$work/model.port" >/dev/null 2>&1 &
pids+=($!)
for _ in $(seq 100); do [ -s "$work/model.port" ] && break; sleep 0.05; done
model_port="$(cat "$work/model.port")"
printf 'model = "kelvo/fake/fake-model"\n\n[providers.fake]\nbase_url = "http://127.0.0.1:%s/v1"\nprotocol = "chat_completions"\nmodels = ["fake-model"]\n' \
  "$model_port" >"$work/config/config.toml"

run() {
  local label="$1"
  rm -f "$work/config/mcp.json" "$work/project/.mcp.json"
  cat >"$2"
  cd "$work/project"
  touch "$work/stdout.start"
  local out
  out="$(env -i HOME="$work/home" PATH=/usr/bin:/bin KELVO_CONFIG_DIR="$work/config" KELVO_DATA_DIR="$work/config" \
    /usr/bin/time -f 'PEAK_KB %M' "$kelvo" exec --json "go" </dev/null 2>&1 >"$work/stdout" || true)"
  local peak
  peak="$(grep -o 'PEAK_KB [0-9]*' <<<"$out" | awk '{print $2}')"
  local answer
  answer="$(python3 -c '
import json, sys
for line in open(sys.argv[1]):
    e = json.loads(line)
    if e.get("type") == "item.completed" and e["item"].get("type") == "toolExecution":
        print(e["item"].get("text", "")[:150].replace("\n", " "))
' "$work/stdout")"
  local artifact
  artifact="$(find "$work/config" -name 'artifact-*.txt' -newer "$work/stdout.start" -printf '%s\n' 2>/dev/null | head -1)"
  printf "%-32s peak %7.1f MB  artifact %10s bytes  %s\n" "$label" "$(awk -v k="$peak" 'BEGIN {print k / 1024}')" \
    "${artifact:--}" "$answer"
}

for size in $(((10 << 20) + 16)) $(((60 << 20) + 16)); do
  run "stdio answer, $((size >> 20)) MiB + 16" "$work/config/mcp.json" <<EOF
{"mcpServers": {"m": {"command": "python3", "args": ["$root/bench/lib/stdio_mcp_server.py", "--answer-bytes", "$size"]}}}
EOF
done

for row in "json $(((10 << 20) + 16))" "json $(((60 << 20) + 16))" "json $((200 << 20))" \
  "ssewhole $(((10 << 20) + 16))" "ssewhole $(((60 << 20) + 16))" "sse $((512 << 20))"; do
  read -r mode size <<<"$row"
  rm -f "$work/http.port"
  python3 "$work/mcp_http.py" "$mode" "$size" "$work/http.port" &
  pids+=($!)
  for _ in $(seq 100); do [ -s "$work/http.port" ] && break; sleep 0.05; done
  label="HTTP answer, $((size >> 20)) MiB"
  [ $((size & 16)) -ne 0 ] && label="$label + 16"
  [ "$mode" = ssewhole ] && label="SSE answer, $((size >> 20)) MiB + 16"
  [ "$mode" = sse ] && label="SSE event without end, 512 MiB"
  run "$label" "$work/project/.mcp.json" <<EOF
{"mcpServers": {"m": {"url": "http://127.0.0.1:$(cat "$work/http.port")/mcp"}}}
EOF
  kill "${pids[-1]}" 2>/dev/null || true
done
