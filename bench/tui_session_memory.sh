#!/usr/bin/env bash
# The terminal UI's resident memory over a long session, measured as a user
# runs it: the optimised `kelvo` (build/release by default) in a private
# tmux server at 160x45, against a scripted loopback Chat Completions model
# (in this script). Each of TURNS turns (default 40) reads a file through a
# tool and streams a markdown answer of about 3 KB; one prompt in the middle
# is a pasted 5,000-line text, and the window shrinks and grows back during
# one answer. Prints the program's VmRSS and RssAnon at start, every 10
# turns and before exit, and the peak (VmHWM). Target: under 40 MB before
# exit (the live heap is about 15 MB; the rest is what the allocator keeps). KELVO_BENCH_WRAPPER (say
# "heaptrack -o /tmp/kelvo") runs the program under a profiler; its figures
# are then the wrapper's. KELVO_BENCH_PASTE_LINES (default 5000) sets the
# paste's length; its figures before the paste and once its turn is over
# show what the sent paste still holds.
#
#   bench/tui_session_memory.sh [path/to/kelvo] [turns]
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/tui_loopback.sh"
turns="${2:-40}"

python3 - "$root/bench" "$kelvo" "$work" "$turns" "${KELVO_BENCH_WRAPPER:-}" "${KELVO_BENCH_PASTE_LINES:-5000}" <<'PY'
import json, os, re, subprocess, sys, time

sys.dont_write_bytecode = True  # nothing written beside the scripts
sys.path.insert(0, sys.argv[1])
import tui_loopback

kelvo, work, turns, wrapper = sys.argv[2], sys.argv[3], int(sys.argv[4]), sys.argv[5]
paste_lines = int(sys.argv[6])
TMUX = tui_loopback.tmux_command(work)


def answer_text(n):
    rows = ["## Turn %d" % n, ""]
    for i in range(24):
        rows.append("- item %d of turn %d: the parser keeps **state** across `chunks` and emits "
                    "tokens one by one, see [docs](https://example.com/t%d/%d)" % (i, n, n, i))
    rows += ["", "```cpp", "int main() { return %d; }" % n, "```", "", "answer-%d-end" % n]
    return "\n".join(rows)


class Model(tui_loopback.Model):
    # A user's prompt gets a read_file call; the tool's result, the turn's
    # markdown answer.
    def answer(self, messages):
        last = messages[-1] if messages else {}
        turn = 0
        for message in messages:
            if message.get("role") == "user":
                content = message.get("content")
                text = content if isinstance(content, str) else json.dumps(content)
                found = re.search(r"turn-(\d+)", text)
                if found:
                    turn = int(found.group(1))
        if last.get("role") == "user":
            call = {"index": 0, "id": "call_%d" % turn, "type": "function",
                    "function": {"name": "read_file", "arguments": json.dumps({"path": "notes.txt"})}}
            self.frame({"tool_calls": [call]})
            self.frame(finish="tool_calls")
        else:
            text = answer_text(turn)
            for start in range(0, len(text), 64):
                self.frame({"content": text[start:start + 64]})
                time.sleep(0.002)
            self.frame(finish="stop")
        return {"prompt_tokens": 50, "completion_tokens": 40, "total_tokens": 90}


port = tui_loopback.serve(Model)
home, config, project, env = tui_loopback.folders(work, port)
with open(os.path.join(project, "notes.txt"), "w") as f:
    for i in range(200):
        f.write("line %d of the notes the tool reads every turn\n" % i)
tui_loopback.new_session(work, 160, 45, "cd %s && exec %s %s %s" % (project, env, wrapper, kelvo))


def tmux(*args):
    return subprocess.run(TMUX + list(args), capture_output=True, text=True).stdout


def screen():
    return tmux("capture-pane", "-p", "-t", "bench")


def wait_for(text, limit=120.0):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        if text in screen():
            return
        time.sleep(0.05)
    raise SystemExit("no %r on the screen:\n%s" % (text, screen()))


def wait_idle(limit=120.0):
    """Until the footer's last line says the UI is ready for the next prompt."""
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        lines = [l for l in screen().splitlines() if l.strip()]
        if lines and lines[-1].strip().startswith("ready"):
            return
        time.sleep(0.05)
    raise SystemExit("the turn did not end:\n%s" % screen())


def memory():
    pid = tmux("display", "-p", "-t", "bench", "#{pane_pid}").strip()
    if wrapper:  # the program is the wrapper's newest descendant
        while True:
            children = open("/proc/%s/task/%s/children" % (pid, pid)).read().split()
            if not children:
                break
            pid = children[-1]
    fields = {}
    for line in open("/proc/%s/status" % pid):
        name, _, value = line.partition(":")
        if name in ("VmRSS", "RssAnon", "VmHWM"):
            fields[name] = int(value.split()[0]) / 1024
    return fields


def report(label):
    m = memory()
    print("%-16s VmRSS %6.1f MB  RssAnon %6.1f MB  VmHWM %6.1f MB" % (label, m["VmRSS"], m["RssAnon"], m["VmHWM"]),
          flush=True)


wait_for("Ask Kelvo")
time.sleep(1.0)
report("start")
paste = "\n".join("pasted line %d: some text that a user pasted into the prompt" % i for i in range(paste_lines))
for n in range(1, turns + 1):
    if n == turns // 2:
        report("before paste")
        with open(os.path.join(work, "paste.txt"), "w") as f:
            f.write("turn-%d summarise this:\n%s" % (n, paste))
        tmux("load-buffer", "-b", "p", os.path.join(work, "paste.txt"))
        tmux("paste-buffer", "-p", "-d", "-b", "p", "-t", "bench")
        time.sleep(1.0)
    else:
        tmux("send-keys", "-t", "bench", "-l", "turn-%d go on" % n)
    tmux("send-keys", "-t", "bench", "Enter")
    if n == turns // 4:
        time.sleep(0.3)
        tmux("resize-window", "-t", "bench", "-x", "100", "-y", "30")
        time.sleep(0.3)
        tmux("resize-window", "-t", "bench", "-x", "160", "-y", "45")
    wait_for("answer-%d-end" % n)
    wait_idle()
    if n == turns // 2:
        time.sleep(1.0)
        report("after paste")
    if n % 10 == 0:
        report("after turn %d" % n)
time.sleep(1.0)
report("before exit")
tmux("send-keys", "-t", "bench", "C-d")
if wrapper:
    time.sleep(15)  # the profiler writes its data as the program ends
PY
