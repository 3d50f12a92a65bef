"""One `thread/read` (with its turns) of a stored thread by a fresh `kelvo
app-server`, for bench/huge_answer.sh: over its standard input and output
(stdio), or over the remote WebSocket listener on loopback (websocket). The
server runs under /usr/bin/time -v, so its peak resident size is that of the
whole process, the read's included. Prints the read's seconds and the peak
in KiB; OUT, when given, receives the answer's bytes (the line, or the
message's payload) to compare two builds' answers byte for byte.

    huge_answer_read.py KELVO PROJECT stdio|websocket TIME-FILE [OUT]

The environment is the server's; WRAP="heaptrack -o FILE" runs the server
under that command (the peak is then the wrapper's). The thread read is the one thread the
server's thread/list gives."""
import base64
import json
import os
import re
import signal
import socket
import struct
import subprocess
import sys
import time

kelvo, project, transport, time_file = sys.argv[1:5]
out_path = sys.argv[5] if len(sys.argv) > 5 else None
token = "bench-token-0123456789"
args = ["/usr/bin/time", "-v", "-o", time_file, *os.environ.pop("WRAP", "").split(), kelvo, "app-server"]
if transport == "websocket":
    args += ["--remote", "--listen", "ws://127.0.0.1:0", "--print-qr=false", "--auth-token", token]
p = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                     stderr=subprocess.PIPE if transport == "websocket" else None,
                     env=dict(os.environ), cwd=project)


class Stdio:
    def send(self, text):
        p.stdin.write(text.encode() + b"\n")
        p.stdin.flush()

    def message(self):
        line = p.stdout.readline()
        if not line:
            raise SystemExit("app-server closed its output")
        return line.rstrip(b"\n")

    def close(self):
        p.stdin.close()


class WebSocket:
    def __init__(self):
        banner = p.stderr.readline().decode()
        found = re.match(r"Remote app-server listening at 127\.0\.0\.1:(\d+)", banner)
        if not found:
            raise SystemExit("no listening banner: %r" % banner)
        self.s = socket.create_connection(("127.0.0.1", int(found.group(1))))
        key = base64.b64encode(os.urandom(16)).decode()
        self.s.sendall(("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                        "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n"
                        "Sec-WebSocket-Protocol: kelvo.remote.v1, bearer.%s\r\n\r\n" % (key, token)).encode())
        self.buf = b""
        while b"\r\n\r\n" not in self.buf:
            self.buf += self.recv_some()
        head, self.buf = self.buf.split(b"\r\n\r\n", 1)
        if not head.startswith(b"HTTP/1.1 101"):
            raise SystemExit("handshake refused: %r" % head[:200])

    def recv_some(self):
        got = self.s.recv(1 << 20)
        if not got:
            raise SystemExit("the listener closed the connection")
        return got

    def take(self, n):
        while len(self.buf) < n:
            self.buf += self.recv_some()
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def send(self, text):
        data = text.encode()
        mask = os.urandom(4)
        head = bytes([0x81])
        if len(data) < 126:
            head += bytes([0x80 | len(data)])
        elif len(data) < 65536:
            head += bytes([0x80 | 126]) + struct.pack("!H", len(data))
        else:
            head += bytes([0x80 | 127]) + struct.pack("!Q", len(data))
        masked = bytes(b ^ mask[i % 4] for i, b in enumerate(data))
        self.s.sendall(head + mask + masked)

    def message(self):
        parts = []
        while True:
            b0, b1 = self.take(2)
            n = b1 & 0x7F
            if n == 126:
                n = struct.unpack("!H", self.take(2))[0]
            elif n == 127:
                n = struct.unpack("!Q", self.take(8))[0]
            payload = self.take(n)
            opcode = b0 & 0x0F
            if opcode == 8:
                raise SystemExit("the listener closed the connection")
            if opcode in (9, 10):
                continue
            parts.append(payload)
            if b0 & 0x80:
                return b"".join(parts)

    def close(self):
        self.s.close()
        # The server itself, not /usr/bin/time, which would then not report.
        with open("/proc/%d/task/%d/children" % (p.pid, p.pid)) as children:
            for child in children.read().split():
                os.kill(int(child), signal.SIGTERM)


peer = WebSocket() if transport == "websocket" else Stdio()


def call(rid, method, params):
    peer.send(json.dumps({"jsonrpc": "2.0", "id": rid, "method": method, "params": params}))
    tag = b'"id":%d,' % rid
    while True:
        msg = peer.message()
        if tag in msg[:80] and b'"method":' not in msg[:80]:
            return msg


def result(raw):
    msg = json.loads(raw)
    if "error" in msg:
        raise SystemExit("app-server: %s" % msg["error"])
    return msg["result"]


result(call(1, "initialize", {}))
result(call(2, "workspace/create", {"roots": [{"path": project}], "defaultRootPath": project}))
threads = result(call(3, "thread/list", {}))["data"]
began = time.monotonic()
answer = call(4, "thread/read", {"threadId": threads[0]["id"], "includeTurns": True})
read_s = time.monotonic() - began
if b'"error":' in answer[:200]:
    result(answer)
if out_path:
    with open(out_path, "wb") as out:
        out.write(answer)
del answer
peer.close()
p.wait()
peak = 0
for row in open(time_file):
    if "Maximum resident set size" in row:
        peak = int(row.rsplit(":", 1)[1])
print("%.2f" % read_s, peak)
