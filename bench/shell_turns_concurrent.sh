#!/usr/bin/env bash
# Many turns at once in one `kelvo app-server`, each with one shell call, in a
# git work tree: from sending every turn/start to the last turn/completed.
# Each turn's model answers first with a "shell" call (`cat README.md`) and
# then with text, from the loopback fake model server in its per-conversation
# script mode (each thread gets the whole script however many ask at once).
#
# The floor is the same work with nothing between: as many clients at once
# (threads of this script), each sending the first request, running the
# command with `sh -c`, then sending the second request.
#
#   bench/shell_turns_concurrent.sh path/to/kelvoA [path/to/kelvoB] [turns] [rounds]
#
# Defaults: 50 turns, 7 rounds; each round runs A, B and the floor in a
# random order; the medians are printed, to 0.01 ms. Each server then runs
# as many turns again on new threads, timed the same way: the "later" figure,
# without the first turn's costs (the first connection, workers still
# starting). Each round also times `sh -c` and `bash -lc` alone: the
# login shell's extra over `sh -c` is what a turn's shell may add to the
# floor, so at 1 turn the row's target, floor + that extra + 5 ms, is
# printed beside it. With more turns, the shells one after another are
# printed too (turns x bash -lc): what the batch took when every shell call
# held the runtime's tool execution lock exclusively, so that the turns' shells
# of one server never overlapped (a line that only reads, as `cat README.md`
# does, now holds it shared). The fake server is found at
# <root>/libs/kelvo_fake_model_server/kelvo-fake-model-server beside A's
# <root>/apps/kelvo/kelvo. Copy a program (`cp`) before rebuilding it.
# Target: within 2x the floor. With SHELL_TURNS_PLAIN=1 the folder is no
# git work tree (no change check), which shows what the check costs. With
# SHELL_TURNS_PHASES=1 it times a fresh server's first turn against a later
# one, notification by notification (bench/shell_turn_phases.py), instead.
# With SHELL_TURNS_TIMELINE=1 it shows, for each kind of notification, when
# the first, the median and the last of the turns got it
# (bench/shell_turn_timeline.py): where concurrent turns queue.
set -euo pipefail
# shellcheck source=lib/fake_model.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib/fake_model.sh"
# shellcheck source=lib/work_tree.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib/work_tree.sh"
[ $# -ge 1 ] || { echo "usage: $0 kelvoA [kelvoB] [turns] [rounds]" >&2; exit 2; }
a="$(realpath "$1")"
b="$a"
if [ $# -ge 2 ] && [ -x "$2" ]; then b="$(realpath "$2")"; shift; fi
turns="${2:-50}"; rounds="${3:-7}"
fake="$(dirname "$a")/../../libs/kelvo_fake_model_server/kelvo-fake-model-server"
[ -x "$fake" ] || { echo "no fake model server at $fake" >&2; exit 1; }
command -v python3 >/dev/null || { echo "shell_turns_concurrent: needs python3" >&2; exit 1; }

work="$(mktemp -d)"
fake_pid=
cleanup() {
  [ -n "$fake_pid" ] && kill "$fake_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM PIPE
mkdir -p "$work/home" "$work/project"
printf '%s\n' '{"tool":"shell","arguments":{"command":"cat README.md"}}' '{"text":"done"}' >"$work/script.jsonl"
start_fake_model_server "$fake" "$work" --script "$work/script.jsonl" --script-mode conversation
for p in a b; do write_fake_config "$work/$p" "$fake_url"; done

# A work tree as a user has one: a commit, a changed and an untracked file.
if [ "${SHELL_TURNS_PLAIN:-0}" != 1 ]; then
  make_settled_work_tree "$work/project"
else
  printf 'a readme\n' >"$work/project/README.md"
fi

if [ "${SHELL_TURNS_PHASES:-0}" = 1 ]; then
  PYTHONPATH="$(dirname "${BASH_SOURCE[0]}")" python3 "$(dirname "${BASH_SOURCE[0]}")/shell_turn_phases.py" \
    "$a" "$b" "$work" "$rounds"
  exit
fi
if [ "${SHELL_TURNS_TIMELINE:-0}" = 1 ]; then
  PYTHONPATH="$(dirname "${BASH_SOURCE[0]}")" python3 "$(dirname "${BASH_SOURCE[0]}")/shell_turn_timeline.py" \
    "$a" "$b" "$work" "$turns" "$rounds"
  exit
fi

PYTHONPATH="$(dirname "${BASH_SOURCE[0]}")" python3 - "$a" "$b" "$work" "$fake_url" "$turns" "$rounds" <<'PY'
import http.client, json, random, statistics, subprocess, sys, threading, time, urllib.parse
from app_server import AppServer
a, b, work, url, turns, rounds = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5]), int(sys.argv[6])
project = work + "/project"
host = urllib.parse.urlparse(url)

def app_server_round(kelvo, data):
    env = {"HOME": work + "/home", "PATH": "/usr/bin:/bin", "KELVO_CONFIG_DIR": data, "KELVO_DATA_DIR": data,
           "KELVO_POLICY_MODE": "bypass"}
    server = AppServer(kelvo, env, project)
    ws = server.workspace(project)
    def batch(first_id):
        threads = [server.start_thread(first_id + n, ws) for n in range(turns)]
        began = time.perf_counter()
        for n, tid in enumerate(threads):
            server.send(first_id + 100000 + n, "turn/start", {"threadId": tid, "prompt": "read it"})
        done = 0
        shells = 0
        while done < turns:
            line = server.line()
            msg = json.loads(line)
            if msg.get("method") == "turn/completed": done += 1
            if "error" in msg: raise SystemExit("app-server: %s" % msg["error"])
            if "cat README.md" in line and msg.get("method") == "item/completed": shells += 1
        return time.perf_counter() - began, shells
    took, shells = batch(10)
    later, later_shells = batch(10 + turns)
    server.close()
    return took, later, min(shells, later_shells)

def floor_round():
    body = json.dumps({"model": "fake-model", "stream": True, "messages": [{"role": "user", "content": "read it"}]})
    second = json.dumps({"model": "fake-model", "stream": True, "messages": [
        {"role": "user", "content": "read it"}, {"role": "assistant", "tool_calls": []},
        {"role": "tool", "content": "a readme"}]})
    def post(text):
        c = http.client.HTTPConnection(host.hostname, host.port)
        c.request("POST", "/v1/chat/completions", body=text, headers={"content-type": "application/json"})
        c.getresponse().read(); c.close()
    def one():
        post(body)
        subprocess.run(["sh", "-c", "cat README.md"], cwd=project, stdout=subprocess.DEVNULL,
                       env={"PATH": "/usr/bin:/bin"})
        post(second)
    began = time.perf_counter()
    ts = [threading.Thread(target=one) for _ in range(turns)]
    for t in ts: t.start()
    for t in ts: t.join()
    return time.perf_counter() - began

def shell_alone(argv):
    # The environment the server's shell gets from this script: HOME and PATH.
    began = time.perf_counter()
    subprocess.run(argv, cwd=project, stdout=subprocess.DEVNULL,
                   env={"HOME": work + "/home", "PATH": "/usr/bin:/bin"})
    return time.perf_counter() - began

times = {"A": [], "B": [], "A later": [], "B later": [], "floor": [], "sh": [], "bash": []}
checked = set()
for _ in range(rounds):
    for which in random.sample(["A", "B", "floor", "sh", "bash"], 5):
        if which == "floor":
            times[which].append(floor_round()); continue
        if which in ("sh", "bash"):
            argv = ["sh", "-c"] if which == "sh" else ["bash", "-lc"]
            times[which].append(shell_alone(argv + ["cat README.md"])); continue
        took, later, shells = app_server_round(a if which == "A" else b, work + "/" + which.lower())
        if shells < turns and which not in checked:
            raise SystemExit("%s: only %d of %d turns ran the shell call" % (which, shells, turns))
        checked.add(which)
        times[which].append(took)
        times[which + " later"].append(later)
med = {k: statistics.median(v) * 1000 for k, v in times.items()}
floor = med["floor"]
login = med["bash"] - med["sh"]
print("%d concurrent turns with one shell call, median of %d rounds" % (turns, rounds))
for which, prog in (("A", a), ("B", b)):
    m, later = med[which], med[which + " later"]
    print("  %-5s %9.2f ms  (%.2fx the floor)  later turns %9.2f ms (%.2fx)  %s" %
          (which, m, m / floor, later, later / floor, prog))
print("  floor %9.2f ms  (%d x (2 requests + sh -c), at once)" % (floor, turns))
print("  shell alone: sh -c %.2f ms, bash -lc %.2f ms: the login shell's extra %.2f ms" %
      (med["sh"], med["bash"], login))
if turns > 1:
    serial = turns * med["bash"]
    print("  shells one after another (as under an exclusive tool execution lock): %d x bash -lc = %.2f ms (%.2fx the floor);"
          " A %+.2f, B %+.2f ms over it (later turns A %+.2f, B %+.2f)" %
          (turns, serial, serial / floor, med["A"] - serial, med["B"] - serial, med["A later"] - serial,
           med["B later"] - serial))
if turns == 1:
    target = floor + login + 5
    print("  target (floor + login extra + 5 ms) %.2f ms: A %+.2f, B %+.2f ms (later turns A %+.2f, B %+.2f)" %
          (target, med["A"] - target, med["B"] - target, med["A later"] - target, med["B later"] - target))
PY
