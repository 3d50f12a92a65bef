#!/usr/bin/env bash
# The terminal UI shown a tool call whose arguments run to megabytes, as a
# user meets a model that wrote SIZE MB (default 20) into one argument of a
# read_file call: the optimised `kelvo` (build/release by default) in a
# private tmux server at 160x45, against a scripted loopback Chat
# Completions model (in this script). Prints the seconds from Enter until
# the turn has ended (its answer shown and the footer ready), the program's
# RSS and peak RSS then, and the width of the call's row on the screen (one
# bounded line: a UI that formats the arguments whole per frame spends its
# time and memory there), then the seconds until the call's detail view
# opens on it. With TOOL=shell the call is a shell call whose command runs
# to SIZE MB instead (`echo xxx…`; the shell refuses a command that long,
# so the call fails and the turn goes on).
#
#   [TOOL=shell] bench/tui_tool_arguments.sh [path/to/kelvo] [size in MB]
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/tui_loopback.sh"

python3 - "$root/bench" "$kelvo" "$work" "${2:-20}" "${TOOL:-read_file}" <<'PY'
import json, os, subprocess, sys, time

sys.dont_write_bytecode = True  # nothing written beside the scripts
sys.path.insert(0, sys.argv[1])
import tui_loopback

kelvo, work, size, tool = sys.argv[2], sys.argv[3], int(float(sys.argv[4]) * 1000000), sys.argv[5]
TMUX = tui_loopback.tmux_command(work)
if tool == "shell":
    arguments = json.dumps({"command": "echo " + "x" * size})
    is_row = lambda l: "Run" in l and ("shell command" in l or "echo" in l)
else:
    arguments = json.dumps({"path": "notes.txt", "note": "x" * size})
    is_row = lambda l: "notes.txt" in l and "note=" in l

port = tui_loopback.serve(tui_loopback.tool_call_model(tool, arguments, "The notes say hello answer-end."))
home, config, project, env = tui_loopback.folders(work, port)
with open(os.path.join(project, "notes.txt"), "w") as f:
    f.write("hello from the notes\n")
tui_loopback.new_session(work, 160, 45, "cd %s && exec %s %s" % (project, env, kelvo))


def tmux(*args):
    return subprocess.run(TMUX + list(args), capture_output=True, text=True).stdout


def screen():
    return tmux("capture-pane", "-p", "-t", "bench")


def wait_until(test, what, limit=900.0):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        if test(screen()):
            return
        time.sleep(0.05)
    raise SystemExit("no %s on the screen:\n%s" % (what, screen()))


def ready(text):
    lines = [l for l in text.splitlines() if l.strip()]
    return bool(lines) and lines[-1].strip().startswith("ready")


def report(label):
    pid = tmux("display", "-p", "-t", "bench", "#{pane_pid}").strip()
    fields = {}
    for line in open("/proc/%s/status" % pid):
        name, _, value = line.partition(":")
        if name in ("VmRSS", "VmHWM"):
            fields[name] = int(value.split()[0]) / 1024
    print("%-12s VmRSS %7.1f MB  VmHWM %7.1f MB" % (label, fields["VmRSS"], fields["VmHWM"]), flush=True)


wait_until(lambda s: "Ask Kelvo" in s, "prompt")
time.sleep(1.0)
report("start")
tmux("send-keys", "-t", "bench", "-l", "read it")
began = time.monotonic()
tmux("send-keys", "-t", "bench", "Enter")
wait_until(lambda s: "answer-end" in s and ready(s), "turn end")
print("arguments of %.1f MB: turn ended after %.2f s" % (len(arguments) / 1e6, time.monotonic() - began), flush=True)
report("turn ended")
row = next((l for l in screen().splitlines() if is_row(l)), "")
print("call's row: %d characters: %s" % (len(row.rstrip()), row.strip()[:60]), flush=True)
tmux("send-keys", "-t", "bench", "C-d")
PY
