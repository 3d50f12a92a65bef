#!/usr/bin/env python3
"""Loopback Chat Completions server: the request whose last user message holds
"SPAWNMANY N" gets N spawn_agent calls in one answer; one holding
"MAILFLOOD M [KB]" gets a spawn_agent call of w0, then M send_message calls
to w0 of KB (default 10) KB each in one answer; every other request a short
text. Prints "listening on URL"; with --log, a line per request
(monotonic time, kind) for timing."""
import json, socket, sys, time, threading
from http.server import ThreadingHTTPServer, BaseHTTPRequestHandler

log = None
lock = threading.Lock()

def frames_text(text):
    def chunk(delta, finish):
        return {"id": "c", "object": "chat.completion.chunk", "model": "fake-model",
                "choices": [{"index": 0, "delta": delta, "finish_reason": finish}]}
    out = [chunk({"role": "assistant", "content": text}, None), chunk({}, "stop")]
    return out

def frames_calls(n):
    calls = [{"index": i, "id": "call_%d" % i, "type": "function",
              "function": {"name": "spawn_agent",
                           "arguments": json.dumps({"task_name": "w%d" % i, "message": "say hi %d" % i})}}
             for i in range(n)]
    return [{"id": "c", "object": "chat.completion.chunk", "model": "fake-model",
             "choices": [{"index": 0, "delta": {"role": "assistant", "tool_calls": calls}, "finish_reason": None}]},
            {"id": "c", "object": "chat.completion.chunk", "model": "fake-model",
             "choices": [{"index": 0, "delta": {}, "finish_reason": "tool_calls"}]}]

def frames_of(calls):
    return [{"id": "c", "object": "chat.completion.chunk", "model": "fake-model",
             "choices": [{"index": 0, "delta": {"role": "assistant", "tool_calls": calls}, "finish_reason": None}]},
            {"id": "c", "object": "chat.completion.chunk", "model": "fake-model",
             "choices": [{"index": 0, "delta": {}, "finish_reason": "tool_calls"}]}]

def call(i, name, args):
    return {"index": i, "id": "%s_%d" % (name, i), "type": "function",
            "function": {"name": name, "arguments": json.dumps(args)}}

def mail_flood(words, tools):
    """The lead's answer in a MAILFLOOD run, by how many tool results it has."""
    count = int(words[0])
    kb = int(words[1]) if len(words) > 1 and words[1].isdigit() else 10
    if tools == 0:
        return "lead-first", frames_of([call(0, "spawn_agent", {"task_name": "w0", "message": "wait for mail"})])
    if tools == 1:
        return "lead-mail", frames_of([call(i, "send_message", {"target": "w0", "message": ("mail %d " % i) + "m" * (kb * 1024)})
                                       for i in range(count)])
    return "lead-after", frames_text("all sent")

def text_of(content):
    if isinstance(content, str): return content
    if isinstance(content, list): return " ".join(p.get("text", "") for p in content if isinstance(p, dict))
    return ""

class H(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def log_message(self, *a): pass
    def setup(self):
        super().setup()
        self.connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    def do_GET(self):
        body = json.dumps({"object": "list", "data": [{"id": "fake-model", "object": "model"}]}).encode()
        self.send_response(200); self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body))); self.end_headers(); self.wfile.write(body)
    def do_POST(self):
        n = int(self.headers.get("Content-Length", "0"))
        req = json.loads(self.rfile.read(n) or b"{}")
        msgs = req.get("messages", [])
        has_tool = any(m.get("role") == "tool" for m in msgs)
        users = [text_of(m.get("content")) for m in msgs if m.get("role") == "user"]
        kind = "child"
        frames = None
        # The lead's requests: its prompt last, or its spawn's result among
        # them (a member forked from the lead holds the prompt too).
        prompt = [u for u in users if "MAILFLOOD" in u]
        results = [m for m in msgs if m.get("role") == "tool"]
        lead = any(m.get("tool_call_id") == "spawn_agent_0" for m in results) or \
            (not results and users and "MAILFLOOD" in users[-1])
        if prompt and lead:
            kind, frames = mail_flood(prompt[0].split("MAILFLOOD", 1)[1].split(), len(results))
        elif has_tool:
            kind = "lead-after"
            frames = frames_text("all spawned")
        else:
            for u in users[-1:]:
                if "SPAWNMANY" in u:
                    count = int(u.split("SPAWNMANY", 1)[1].split()[0])
                    kind = "lead-first"
                    frames = frames_calls(count)
                    break
        if frames is None:
            frames = frames_text("child done")
        if log:
            with lock:
                log.write("%.6f %s %d\n" % (time.monotonic(), kind, n)); log.flush()
        body = b"".join(b"data: " + json.dumps(f).encode() + b"\n\n" for f in frames) + b"data: [DONE]\n\n"
        self.send_response(200); self.send_header("Content-Type", "text/event-stream")
        self.send_header("Content-Length", str(len(body))); self.end_headers(); self.wfile.write(body)

if __name__ == "__main__":
    args = sys.argv[1:]
    if "--log" in args:
        log = open(args[args.index("--log") + 1], "a")
    srv = ThreadingHTTPServer(("127.0.0.1", 0), H)
    srv.daemon_threads = True
    print("listening on http://127.0.0.1:%d" % srv.server_address[1], flush=True)
    srv.serve_forever()
