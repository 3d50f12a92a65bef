#!/usr/bin/env bash
# One thread of many turns over `kelvo app-server` (stdio, the offline mock
# provider, a fresh configuration folder under env -i), turns one after the
# other: prints the cost of a turn (turn/start to turn/completed, the median
# of the 9 turns around it) at turn 10, 100, 1,000 and the last, their
# ratio, and the server's resident memory at the start, after the first
# turns, halfway and at the end, with what each later turn added (from
# halfway on: what a turn keeps once the allocator holds room for a long
# history's buffers; target under 2 KB). Over HTTP each mark also gives its
# turn's request bytes, what sending those bytes alone to the fake server
# costs (posted from the bench over one kept connection), and the turn net
# of it: the last turn's within 1.3x of turn 10's. At the end `exec resume`
# of the long thread is timed against a new thread's `exec` (the median of
# 11 runs each under env -i; target within 3x; RESUME=0 skips it).
#
#   bench/long_thread.sh [path/to/kelvo] [turns]
#
# Defaults: build/release's kelvo and 1,000 turns. Target: the last turn
# within 1.2x of turn 10. HTTP=1 answers from the fake model server over
# loopback (a Chat Completions provider; the server sets TCP_NODELAY) instead
# of the offline mock: the request then carries the whole history, as a real
# provider's does. The fake server is looked for beside the program's build
# tree or in KELVO_FAKE_MODEL_SERVER; it keeps no copy of the bodies, so that
# its own cost does not grow with the thread.
#
# With HTTP=1, PROTOCOL picks the provider's protocol: chat_completions (the
# default), responses (a custom provider of that protocol), anthropic or
# gemini (the provider itself, reached through the fake server as an HTTPS
# proxy with a certificate of its own). TOOLS=1 makes every turn one shell
# call (`cat notes.txt`, bypass mode; TOOL=read_file reads it with that tool)
# and then an answer of its own words, as a real coding thread's turns are;
# TOOLS=N makes every Nth turn so and the others text turns. RECORD=FILE appends every request the
# fake server gets to FILE (method, target, headers and body), and STORE=DIR
# copies the data folder (the thread's files) to DIR at the end: a run of
# one program against another's, to tell their requests and files equal.
# PAIRS=N runs N turns of each thread in the two-threads phase (default 30).
# WS=1 (with PROTOCOL=responses) sends the requests over the Responses
# WebSocket instead of one HTTP request each; the fake server plays a script
# line per connection, so past the first turn a kept connection's turns are
# text turns whatever TOOLS says.
set -euo pipefail
pairs="${PAIRS:-30}"
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
kelvo="${1:-$root/build/release/apps/kelvo/kelvo}"
turns="${2:-1000}"
[ -x "$kelvo" ] || { echo "no kelvo program at $kelvo" >&2; exit 1; }
command -v python3 >/dev/null || { echo "long_thread: needs python3" >&2; exit 1; }
work="$(mktemp -d)"
server=""
cleanup() {
  [ -n "$server" ] && kill "$server" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/home" "$work/data" "$work/project"
protocol="${PROTOCOL:-chat_completions}"
tools="${TOOLS:-0}"
through=()
if [ -n "${HTTP:-}" ]; then
  kelvo="$(realpath "$kelvo")"
  fake="${KELVO_FAKE_MODEL_SERVER:-$(dirname "$kelvo")/../../libs/kelvo_fake_model_server/kelvo-fake-model-server}"
  [ -x "$fake" ] || { echo "no fake model server at $fake (build the kelvo-fake-model-server target)" >&2; exit 1; }
  model="kelvo/fake/fake-model" tunnel=()
  case "$protocol" in
    chat_completions | responses) ;;
    anthropic) model="kelvo/anthropic/claude-fable-5-2" tunnel=(api.anthropic.com ANTHROPIC_API_KEY) ;;
    gemini) model="kelvo/gemini/gemini-3.1-pro-preview" tunnel=(generativelanguage.googleapis.com GEMINI_API_KEY) ;;
    *) echo "PROTOCOL must be chat_completions, responses, anthropic or gemini" >&2; exit 1 ;;
  esac
  answers=(--reply-text "hello from the fake model")
  if [ "$tools" != 0 ]; then
    # A call and an answer per turn, in turn: each call has an id of its own
    # (the line's number) and each answer words of its own, as a model's
    # have. The script is shared, not played by conversation: turns run one
    # after the other and each asks twice, and the server then reads no body.
    # TOOL=read_file reads the file instead: its result holds no wall time,
    # so two runs' requests are the same bytes.
    call='{"tool":"shell","arguments":{"command":"cat notes.txt"}}'
    [ "${TOOL:-shell}" = shell ] || call='{"tool":"read_file","arguments":{"path":"notes.txt"}}'
    # Enough for the long thread's turns and the 60 of the two threads in
    # turn after them: past the script the server answers with plain text.
    # TOOLS=N makes every Nth turn one (TOOLS=1: every turn) and the others
    # text turns.
    for n in $(seq "$((turns + 2 * pairs + 20))"); do
      [ $(((n - 1) % tools)) -ne 0 ] || printf '%s\n' "$call"
      printf '%s\n' "{\"text\":\"done with turn $n\"}"
    done >"$work/script.jsonl"
    answers=(--script "$work/script.jsonl")
    echo "a note to read" >"$work/project/notes.txt"
  fi
  proxy=()
  [ "${#tunnel[@]}" -eq 0 ] || proxy=(--tunnel-tls "${tunnel[0]}" --ca-file "$work/ca.pem")
  "$fake" "${answers[@]}" --port-file "$work/port" --keep-bodies no --record-sizes "$work/sizes" \
    ${RECORD:+--record "$RECORD"} "${proxy[@]}" \
    >"$work/fake.log" 2>&1 &
  server=$!
  for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.1; done
  port="$(cat "$work/port")"
  [ "${#tunnel[@]}" -eq 0 ] ||
    through=("HTTPS_PROXY=http://127.0.0.1:$port" "SSL_CERT_FILE=$work/ca.pem" "${tunnel[1]}=fake-key-0123456789")
  if [ -n "${WS:-}" ]; then
    [ "$protocol" = responses ] || { echo "WS=1 needs PROTOCOL=responses" >&2; exit 1; }
    through+=("KELVO_RESPONSES_TRANSPORT=websocket")
  fi
  wire="$protocol"
  [ "${#tunnel[@]}" -eq 0 ] || wire=chat_completions
  cat >"$work/data/config.toml" <<TOML
model = "$model"

[providers.fake]
base_url = "http://127.0.0.1:$port/v1"
protocol = "$wire"
models = ["fake-model"]
TOML
  [ "$tools" = 0 ] || printf '\n[policy_modes]\ndefault_mode = "bypass"\n' >>"$work/data/config.toml"
elif [ -n "${PROTOCOL:-}" ] || [ "$tools" != 0 ] || [ -n "${RECORD:-}" ] || [ -n "${WS:-}" ]; then
  echo "PROTOCOL, TOOLS, RECORD and WS need HTTP=1" >&2
  exit 1
fi
PYTHONPATH="$root/bench" python3 - "$(realpath "$kelvo")" "$work" "$turns" "$pairs" "${port:-}" "${through[@]}" <<'PY'
import http.client, json, os, socket, statistics, subprocess, sys, time
from app_server import AppServer
kelvo, work, turns, npairs, port = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), sys.argv[5]
env = {"HOME": work + "/home", "PATH": "/usr/bin:/bin",
       "KELVO_CONFIG_DIR": work + "/data", "KELVO_DATA_DIR": work + "/data"}
# The provider's key and the proxy that leads to the fake server.
env.update(dict(a.split("=", 1) for a in sys.argv[6:]))
project = work + "/project"
server = AppServer(kelvo, env, project)
def cpu_ns():
    # The server's on-CPU time, all its threads: steadier than wall time on
    # a busy machine.
    total = 0
    import os
    for task in os.listdir("/proc/%d/task" % server.pid):
        try:
            total += int(open("/proc/%d/task/%s/schedstat" % (server.pid, task)).read().split()[0])
        except OSError:
            pass
    return total
def rss_mb(field="VmRSS:"):
    for line in open("/proc/%d/status" % server.pid):
        if line.startswith(field): return int(line.split()[1]) / 1024
    return 0.0
ws = server.workspace(project)
tid = server.start_thread(3, ws)
start_rss = rss_mb()
costs = []
cpus = []
bodies = []  # each turn's request bytes, over HTTP
sizes_at = [0]
def turn_bodies():
    # The sizes the fake server noted of the requests since the last call.
    if not port: return 0
    with open(work + "/sizes") as f:
        f.seek(sizes_at[0])
        text = f.read()
    done = text.rfind("\n") + 1
    sizes_at[0] += done
    return sum(int(x) for x in text[:done].split())
rid = [10]
def turn(thread_id):
    rid[0] += 1
    began = time.perf_counter()
    cpu_began = cpu_ns()
    server.send(rid[0], "turn/start", {"threadId": thread_id, "prompt": "say hi"})
    server.until_turn_completed()
    return time.perf_counter() - began, (cpu_ns() - cpu_began) / 1e9
# The first turns page in code and fill caches the server keeps whatever the
# thread's length: a stored turn's cost is the growth after them. Memory is
# also read halfway, once the allocator holds room for a long history's
# buffers: what each turn adds from there on is what it keeps.
# Each is read once the server is idle: the work a turn leaves queued at
# turn/completed (the heaps' trim on the blocking pool, the kept request
# prefix on an idle worker) still holds the last request's buffers, which
# would be counted as kept, by chance, at one mark and not at the other.
def idle_rss():
    time.sleep(0.5)
    return rss_mb(), rss_mb("RssAnon:")
settled = min(10, turns)
half = turns // 2
settled_rss = settled_anon = half_rss = half_anon = 0.0
for n in range(turns):
    if n == settled:
        settled_rss, settled_anon = idle_rss()
    if n == half:
        half_rss, half_anon = idle_rss()
    cost, cpu = turn(tid)
    costs.append(cost)
    cpus.append(cpu)
    bodies.append(turn_bodies())
end_rss, end_anon = idle_rss()
if settled == turns: settled_rss, settled_anon = end_rss, end_anon
# The same server then runs a new thread's first turns and the long
# thread's next ones in turn, A B A B: both see the same machine, so a busy
# machine's drift does not enter their ratio.
short = server.start_thread(4, ws)
pairs = []
for n in range(npairs):
    a = turn(short)
    b = turn(tid)
    if n >= 5: pairs.append((a, b))
server.close()
def at(k, series=costs):
    k = min(k, len(series))
    window = series[max(0, k - 5):k + 4]
    return statistics.median(window) * 1000
marks = sorted({m for m in (10, 100, 1000, turns) if m <= turns})
# What sending a turn's body costs by itself: the same bytes posted to the
# fake server from here over one kept loopback connection (TCP_NODELAY), its
# answer read whole, the median of 9. A turn's cost net of it is what Kelvo
# adds on top of its request's bytes.
def floor_ms(nbytes):
    if not port or nbytes == 0: return 0.0
    filler = max(0, nbytes - 120)
    body = json.dumps({"model": "fake-model", "stream": True,
                       "messages": [{"role": "user", "content": "x" * filler}]}).encode()
    conn = http.client.HTTPConnection("127.0.0.1", int(port))
    conn.connect()
    conn.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    times = []
    for _ in range(9):
        began = time.perf_counter()
        conn.request("POST", "/v1/chat/completions", body, {"content-type": "application/json"})
        conn.getresponse().read()
        times.append(time.perf_counter() - began)
    conn.close()
    return statistics.median(times) * 1000
nets = {}
for m in marks:
    line = "turn %5d: %7.2f ms (server CPU %.2f ms)" % (m, at(m), at(m, cpus))
    if port:
        # A tool turn makes two requests: each is sent as such.
        body = int(statistics.median(bodies[max(0, m - 5):m + 4]))
        floor = floor_ms(body)
        nets[m] = at(m) - floor
        line += "; request bodies %.0f KB, sent alone %.2f ms, turn net of them %.2f ms" % (body / 1024, floor, nets[m])
    print(line)
print("turn %d / turn 10: %.2f (target 1.2); server CPU %.2f" % (turns, at(turns) / at(10), at(turns, cpus) / at(10, cpus)))
if port and 10 in nets:
    print("turn %d / turn 10 net of the request bodies: %.2f (target 1.3)" % (turns, nets[turns] / nets[10]))
med = lambda xs: statistics.median(xs) * 1000
print("in turn with a new thread (its turns 6-%d against turns %d-%d): %.2f ms against %.2f ms = %.2f; "
      "server CPU %.2f against %.2f ms = %.2f" % (
      npairs, turns + 6, turns + npairs, med([b[0] for a, b in pairs]), med([a[0] for a, b in pairs]),
      statistics.median([b[0] / a[0] for a, b in pairs]),
      med([b[1] for a, b in pairs]), med([a[1] for a, b in pairs]),
      statistics.median([b[1] / a[1] for a, b in pairs])))
later = max(1, turns - settled)
print("resident: %.1f MB after thread/start, %.1f MB after turn %d, %.1f MB after turn %d, %.1f MB after %d turns" %
      (start_rss, settled_rss, settled, half_rss, half, end_rss, turns))
print("growth after turn %d: %.1f KB a turn (anonymous memory %.1f KB a turn, target < 10)" %
      (settled, (end_rss - settled_rss) * 1024 / later, (end_anon - settled_anon) * 1024 / later))
if half > settled:
    print("growth after turn %d: %.1f KB a turn (anonymous memory %.1f KB a turn, target < 2)" %
          (half, (end_rss - half_rss) * 1024 / (turns - half), (end_anon - half_anon) * 1024 / (turns - half)))
print("total: %.1f s" % sum(costs))
with open(work + "/thread_id", "w") as f: f.write(tid)
PY
if [ -n "${STORE:-}" ]; then
  rm -rf "$STORE" && cp -a "$work/data" "$STORE"
fi
# `exec resume` of the long thread against `exec` of a new one, each a
# whole program run under env -i (the median of 11 wall times): what a long
# thread costs a program that reads it from its files afresh.
[ -n "${RESUME:-1}" ] && [ "${RESUME:-1}" != 0 ] || exit 0
PYTHONPATH="$root/bench" python3 - "$(realpath "$kelvo")" "$work" "$turns" "${through[@]}" <<'PY'
import statistics, subprocess, sys, time
kelvo, work, turns = sys.argv[1], sys.argv[2], int(sys.argv[3])
env = {"HOME": work + "/home", "PATH": "/usr/bin:/bin",
       "KELVO_CONFIG_DIR": work + "/data", "KELVO_DATA_DIR": work + "/data"}
env.update(dict(a.split("=", 1) for a in sys.argv[4:]))
tid = open(work + "/thread_id").read().strip()
def run(args):
    began = time.perf_counter()
    done = subprocess.run([kelvo, "exec", *args], cwd=work + "/project", env=env, stdin=subprocess.DEVNULL,
                          stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    took = time.perf_counter() - began
    if done.returncode != 0: raise SystemExit("kelvo exec %s: %s" % (args[0], done.stderr.strip()[-400:]))
    return took
fresh, resumed = [], []
for _ in range(11):
    fresh.append(run(["say hi"]))
    resumed.append(run(["resume", tid, "say hi"]))
f, r = statistics.median(fresh) * 1000, statistics.median(resumed) * 1000
print("exec resume of the %d-turn thread: %.1f ms against %.1f ms for a new thread's exec = %.2f (target 3)" %
      (turns, r, f, r / f))
PY
