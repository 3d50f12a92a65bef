"""One turn of `kelvo app-server` over stdio for bench/huge_answer.sh: opens
the project, starts a thread and a turn, reads every line the server writes
until turn/completed, reads the thread back (thread/read with its turns) and
prints the server's own peak resident size in KiB (VmHWM) at the turn's
end, the seconds from the turn's start to turn/completed, those of the
thread/read, and the peak once the thread/read is answered.

    huge_answer_client.py KELVO PROJECT [LINES-FILE]

The environment is the server's. LINES-FILE, when given, receives every line
the server wrote (for comparing two builds' notifications). SLOW=SECONDS
sleeps that long after every line read, a client that falls behind."""
import json
import os
import subprocess
import sys
import time

kelvo, project = sys.argv[1], sys.argv[2]
record = open(sys.argv[3], "wb") if len(sys.argv) > 3 else None
slow = float(os.environ.pop("SLOW", "0") or 0)
backend = os.environ.pop("BENCH_BACKEND", "")
p = subprocess.Popen([kelvo, "app-server"] + (["--backend", backend] if backend else []), stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=sys.stderr,
                     env=dict(os.environ), cwd=project)


def send(rid, method, params):
    p.stdin.write(json.dumps({"jsonrpc": "2.0", "id": rid, "method": method, "params": params}).encode() + b"\n")
    p.stdin.flush()


def method_of(line):
    # A huge notification is not parsed: its method comes before its params.
    at = line.find(b'"method":"', 0, 200)
    return line[at + 10:line.index(b'"', at + 10)].decode() if at >= 0 else None


def read_until(done):
    while True:
        line = p.stdout.readline()
        if not line:
            raise SystemExit("app-server closed its output")
        if record:
            record.write(line)
        if slow:
            time.sleep(slow)
        if done(line):
            return line


def call(rid, method, params):
    send(rid, method, params)
    tag = b'"id":%d,' % rid
    line = read_until(lambda l: method_of(l) is None and tag in l[:60])
    msg = json.loads(line)
    if "error" in msg:
        raise SystemExit("app-server: %s" % msg["error"])
    return msg["result"]


def peak_kib():
    for row in open("/proc/%d/status" % p.pid):
        if row.startswith("VmHWM:"):
            return int(row.split()[1])
    return 0


call(1, "initialize", {})
ws = call(2, "workspace/create", {"roots": [{"path": project}], "defaultRootPath": project})
ws = ws.get("workspace", ws)
thread = call(3, "thread/start", {"workspaceId": ws["id"], "rootId": ws["defaultRootId"]})["thread"]["id"]
began = time.monotonic()
send(4, "turn/start", {"threadId": thread, "prompt": "say a lot"})
turn = json.loads(read_until(lambda l: method_of(l) == "turn/completed"))["params"]["turn"]
ended = time.monotonic()
turn_peak = peak_kib()
call(5, "thread/read", {"threadId": thread, "includeTurns": True})
read = time.monotonic()
print(turn_peak, "%.2f" % (ended - began), "%.2f" % (read - ended), peak_kib())
p.stdin.close()
p.wait()
if turn.get("status") != "completed":
    raise SystemExit("the turn ended %s: %s" % (turn.get("status"), json.dumps(turn.get("error"))))
