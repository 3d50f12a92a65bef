#!/usr/bin/env bash
# How soon the terminal UI shows what happens, measured in tmux as a user
# sees it: the optimised `kelvo` (build/release by default) in a private tmux
# server, watched through a tmux control-mode client, whose %output lines
# carry each byte the pane writes as tmux reads it. A scripted loopback
# Chat Completions model (in this script) answers at once, or streams deltas
# 200 ms apart and notes when it wrote each one.
#   - the floor: Enter to a `read; printf` shell's answer in a pane;
#   - start of the pane to the UI's first frame (the composer's placeholder);
#   - Enter to the instant model's answer on screen;
#   - a streamed delta written by the model to its first character on screen;
#   - the UI's processor time over 10 s of idling (KELVO_BENCH_IDLE_SECONDS),
#     as a share of one core.
# Prints the median and the slowest of RUNS runs each (default 15).
#
#   bench/tui_latency.sh [path/to/kelvo] [runs]
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/tui_loopback.sh"
runs="${2:-15}"

python3 - "$root/bench" "$kelvo" "$work" "$runs" "${KELVO_BENCH_IDLE_SECONDS:-10}" <<'PY'
import json, os, re, statistics, subprocess, sys, threading, time

sys.dont_write_bytecode = True  # nothing written beside the scripts
sys.path.insert(0, sys.argv[1])
import tui_loopback

kelvo, work, runs, idle_seconds = sys.argv[2], sys.argv[3], int(sys.argv[4]), float(sys.argv[5])
TMUX = tui_loopback.tmux_command(work)
# Greek capitals: one per streamed delta, found nowhere else on the screen.
DELTAS = "ΔΣΨΩΦΞΛΠΓΘ"
sent = {}  # delta character -> monotonic time the model wrote it


class Model(tui_loopback.Model):
    # "stream-test" streams the deltas 200 ms apart; any other prompt gets
    # "answer-<n>" (its "ask-<n>") at once.
    def answer(self, messages):
        prompt = ""
        for message in messages:
            if message.get("role") == "user":
                content = message.get("content")
                prompt = content if isinstance(content, str) else json.dumps(content)
        asked = re.search(r"ask-(\d+)", prompt)
        if "stream-test" in prompt:
            self.frame({"content": "streaming "})
            for c in DELTAS:
                time.sleep(0.2)
                self.frame({"content": c})
                sent[c] = time.monotonic()
        else:
            self.frame({"content": "answer-%s" % (asked.group(1) if asked else "x")})
        self.frame(finish="stop")
        return {"prompt_tokens": 5, "completion_tokens": 4, "total_tokens": 9}


port = tui_loopback.serve(Model)
home, config, project, env = tui_loopback.folders(work, port)

tui_loopback.new_session(work, 100, 30, "sleep 100000")
control = subprocess.Popen(TMUX + ["-C", "attach", "-t", "bench"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                           bufsize=0)
lines = []  # (monotonic time, pane, decoded text), appended by the reader
replies = []
lock = threading.Condition()
OCTAL = re.compile(rb"\\([0-7]{3})")
# Escape sequences: control sequences, operating-system commands, the rest.
ESCAPES = re.compile(r"\x1b\[[0-9;:?<=>]*[ -/]*[@-~]|\x1b\][^\x07\x1b]*(?:\x07|\x1b\\)|\x1bP[^\x1b]*\x1b\\|\x1b.|[\r\n]")


def reader():
    block = None
    for raw in iter(control.stdout.readline, b""):
        now = time.monotonic()
        raw = raw.rstrip(b"\n")
        with lock:
            if raw.startswith(b"%output "):
                _, pane, data = raw.split(b" ", 2)
                data = OCTAL.sub(lambda m: bytes([int(m.group(1), 8)]), data)
                lines.append((now, pane.decode(), ESCAPES.sub("", data.decode("utf-8", "replace"))))
            elif raw.startswith(b"%begin"):
                block = []
            elif raw.startswith(b"%end") or raw.startswith(b"%error"):
                if block is not None:
                    replies.append(block)
                block = None
            elif block is not None:
                block.append(raw.decode())
            lock.notify_all()


threading.Thread(target=reader, daemon=True).start()
with lock:  # the attach itself answers first
    lock.wait_for(lambda: replies, timeout=10)


def command(text):
    with lock:
        want = len(replies) + 1
    control.stdin.write(text.encode() + b"\n")
    with lock:
        lock.wait_for(lambda: len(replies) >= want, timeout=10)
        return replies[want - 1] if len(replies) >= want else []


def wait_output(pane, text, since, limit=20.0):
    """The time of the first output of `pane` after index `since` that makes
    the pane's text since then hold `text` (which has no blanks)."""
    deadline = time.monotonic() + limit
    seen = ""
    i = since
    with lock:
        while True:
            while i < len(lines):
                at, p, data = lines[i]
                i += 1
                if p == pane:
                    # The UI writes only the cells that change, and moves
                    # between runs of them: the words are looked for with
                    # the blanks left out.
                    seen += data.replace(" ", "")
                    if text in seen:
                        return at
            if not lock.wait(timeout=max(0.0, deadline - time.monotonic())):
                if time.monotonic() >= deadline:
                    raise SystemExit("no %r from %s in %r" % (text, pane, seen[-2000:]))


def wait_screen(pane, text, since, limit=20.0):
    """The time of the output of `pane` (after index `since`) that put `text`
    on its screen: after each batch of its output the screen is read back,
    and the batch's last line counts."""
    deadline = time.monotonic() + limit
    i = since
    while time.monotonic() < deadline:
        with lock:
            lock.wait_for(lambda: any(p == pane for _, p, _ in lines[i:]), timeout=max(0.0, deadline - time.monotonic()))
            batch = [at for at, p, _ in lines[i:] if p == pane]
            i = len(lines)
        if not batch:
            continue
        screen = "".join(command("capture-pane -p -t %s" % pane))
        if text in screen:
            return batch[-1]
    raise SystemExit("no %r on the screen of %s" % (text, pane))


def mark():
    with lock:
        return len(lines)


def open_pane(script):
    path = os.path.join(work, "pane.sh")
    with open(path, "w") as f:
        f.write(script + "\n")
    since = mark()
    started = time.monotonic()
    reply = command("new-window -d -P -F '#{pane_id}' 'sh %s'" % path)
    if not reply:
        raise SystemExit("tmux did not open a window")
    pane = reply[0].strip()
    return pane, started, since


cpu_seconds = tui_loopback.cpu_seconds


def show(label, values):
    print("%-52s median %7.1f ms   slowest %7.1f ms   (%d)" % (
        label, statistics.median(values) * 1000, max(values) * 1000, len(values)))


floor, first, answer, delta, idle = [], [], [], [], []
for run in range(runs):
    pane, _, since = open_pane('read line; printf "floor-%s\\n" "$line"; exec sleep 100000')
    time.sleep(0.2)
    since = mark()
    command("send-keys -t %s -l x%d" % (pane, run))
    wait_output(pane, "x%d" % run, since)
    since = mark()
    t0 = time.monotonic()
    command("send-keys -t %s Enter" % pane)
    floor.append(wait_output(pane, "floor-x%d" % run, since) - t0)
    command("kill-pane -t %s" % pane)

    pane, started, since = open_pane("cd %s && exec %s %s" % (project, env, kelvo))
    first.append(wait_output(pane, "AskKelvo", since) - started)
    pid = int(command("display -p -t %s '#{pane_pid}'" % pane)[0])
    time.sleep(1.5)  # the welcome animation ends
    if run < 3:
        before = cpu_seconds(pid)
        time.sleep(idle_seconds)
        idle.append((cpu_seconds(pid) - before) / idle_seconds)
    for ask in range(3):
        tag = "ask-%d%d" % (run, ask)
        since = mark()
        command("send-keys -t %s -l %s" % (pane, tag))
        wait_output(pane, tag, since)
        time.sleep(0.3)
        since = mark()
        t0 = time.monotonic()
        command("send-keys -t %s Enter" % pane)
        answer.append(wait_screen(pane, "answer-%d%d" % (run, ask), since) - t0)
        time.sleep(0.4)
    since = mark()
    sent.clear()
    command("send-keys -t %s -l stream-test" % pane)
    time.sleep(0.3)
    command("send-keys -t %s Enter" % pane)
    for c in DELTAS[1:]:  # the first one may come with the turn's start
        at = wait_screen(pane, c, since)
        delta.append(at - sent[c])
        since = mark()
    time.sleep(0.5)
    command("kill-pane -t %s" % pane)

show("floor: Enter to a shell's printf on screen", floor)
show("kelvo: pane start to first frame", first)
show("kelvo: Enter to the instant answer on screen", answer)
show("kelvo: streamed delta written to drawn", delta)
print("%-52s median %7.3f %%   highest %7.3f %%   (%d)" % (
    "kelvo: idle processor time (one core = 100 %)", statistics.median(idle) * 100, max(idle) * 100, len(idle)))
control.stdin.close()
PY
