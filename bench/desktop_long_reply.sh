#!/usr/bin/env bash
# The desktop window fed one long reply, as a user meets it: the optimised
# `kelvo-desktop` (build/release by default) under a private Xvfb, against a
# scripted loopback Chat Completions model (in this script) that streams the
# reply in 64 KB deltas. KIND "line" (the default) is one line of SIZE MB
# (default 2) with nowhere to break, "lines" as many bytes of short lines,
# "code" one paragraph of as many bytes of inline code spans (`x1` `x2` ...,
# 100 k spans in about 0.8 MB), the shape where per-span work adds up.
# Prints the seconds from Enter until the reply shows in the accessibility
# tree with its turn ended, the gaps between the frames drawn while it
# streamed (median and longest, overall and over its last quarter), the seconds a selection dragged with a real
# pointer (xdotool) over the reply's end takes until the window answers
# again, the window's RSS and peak RSS after each, and the seconds Ctrl+Q
# then takes to end the program (the bench fails, with the window's thread
# stacks, when it does not end). Before the quit, the reply is scrolled
# through twice with a real drag of the conversation's scrollbar (up to its
# start, then back down), RSS after each pass: a window that keeps what it
# shaped to draw each part it passed grows with every pass. With SHOTS set
# to a folder, the window is grabbed at three places of the reply
# (at-02.png, at-50.png, at-98.png) to compare two builds' pixels.
# A window that lays such a reply out line
# by line from the text's start, or works out every line's carets at once,
# freezes here for a minute or more; the target is about a second.
# KELVO_BENCH_WRAPPER (say "heaptrack -o /tmp/desk") runs the program under
# a profiler; the peak is then read from the window under it.
#
# PACE (seconds, default 0) spaces the deltas, so that each gets a frame of
# its own; DELTA (bytes, default 65536) sizes them (the whole reply in one
# delta draws it whole, to compare a streamed reply's pixels with); FRAMES
# names a file to keep the window's frame log in.
#
#   [SHOTS=dir] [PACE=s] [DELTA=bytes] [FRAMES=file] bench/desktop_long_reply.sh [path/to/kelvo-desktop]
#       [line|lines|code] [size in MB]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$root/bench/lib/desktop_bench.sh"
desktop_bench_start "${1:-}" Xvfb python3 xdotool

python3 - "$root/bench" "$desktop" "$work" "${2:-line}" "${3:-2}" "${KELVO_BENCH_WRAPPER:-}" "${SHOTS:-}" \
  "${PACE:-0}" "${FRAMES:-}" "${DELTA:-65536}" <<'PY'
import os, shlex, shutil, subprocess, sys, threading, time

sys.dont_write_bytecode = True  # nothing written beside the scripts
sys.path[:0] = [sys.argv[1], os.path.join(sys.argv[1], "lib")]
import desktop_window, tui_loopback

desktop, work, kind, size = sys.argv[2], sys.argv[3], sys.argv[4], int(float(sys.argv[5]) * 1000000)
wrapper, shots, pace, frames_copy = sys.argv[6], sys.argv[7], float(sys.argv[8]), sys.argv[9]
delta = int(sys.argv[10])

# One line with nowhere to break (letters and digits from a fixed seed), or
# as many bytes of short lines; either ends with a marker line.
seed, chars = 1, []
if kind == "line":
    for _ in range(size):
        seed = (seed * 1103515245 + 12345) % 2 ** 32
        chars.append("abcdefghijklmnopqrstuvwxyz0123456789"[(seed >> 16) % 36])
    reply = "Start of the reply.\n\n" + "".join(chars)
elif kind == "code":
    spans, total = [], 0
    while total < size:
        spans.append("`x%d`" % len(spans))
        total += len(spans[-1]) + 1
    reply = "Start of the reply.\n\n" + " ".join(spans)
else:
    lines, total = [], 0
    while total < size:
        lines.append("l%d" % len(lines))
        total += len(lines[-1]) + 1
    reply = "\n".join(lines)
reply += "\n\nend of the reply answer-end\n"


# Set once the model has sent the whole reply: until then the bench reads
# nothing from the window, whose frames it times (a read of the tree would
# take the window's time between them).
sent = threading.Event()


class Model(tui_loopback.Model):
    def answer(self, messages):
        self.stream(reply, delta, pace)
        self.frame(finish="stop")
        sent.set()
        return {"prompt_tokens": 20, "completion_tokens": 8, "total_tokens": 28}


port = tui_loopback.serve(Model)
window = desktop_window.Window(work, port, answer_timeout=600, wait_limit=600.0)
ask, wait_for = window.ask, window.wait_for

frame_log = os.path.join(work, "frames.log")


def frames_between(start, end):
    """The frames that reached the screen in [start, end] (the monotonic
    clock), each after the first as (seconds since the one before, the
    window's processor time for it, when logged)."""
    frames, at = [], None
    for line in open(frame_log):
        parts = line.split()
        if len(parts) != 2:
            continue
        if parts[0] == "frame":
            at = int(parts[1]) / 1e9
            frames.append([at, None]) if start <= at <= end else None
        elif parts[0] == "busy" and frames and frames[-1][0] == at:
            frames[-1][1] = int(parts[1]) / 1e9
    return [(b[0] - a[0], b[1] - a[1] if a[1] is not None and b[1] is not None else None)
            for a, b in zip(frames, frames[1:])]


try:
    window.start(shlex.split(wrapper) + [desktop], {"KELVO_DESKTOP_FRAME_LOG": frame_log})
    began = window.send_prompt("show it")
    sent.wait(600)
    wait_for("answer-end")
    shown = time.monotonic()
    print("%s reply of %.1f MB: shown, turn ended, after %.2f s" % (kind, len(reply) / 1e6, shown - began),
          flush=True)
    # The frames drawn while the reply streamed: the gaps between them are
    # what a user sees of a frame's cost (the stream comes faster than the
    # window draws). The last quarter is the reply near its end.
    frames = frames_between(began, shown)
    if len(frames) >= 4:
        def median(values):
            return sorted(values)[len(values) // 2]
        def figures(part):
            gaps = [gap for gap, _ in part]
            busy = [work for _, work in part if work is not None]
            text = "gap median %.1f ms, max %.1f ms" % (median(gaps) * 1e3, max(gaps) * 1e3)
            if busy:
                text += ", work median %.1f ms, max %.1f ms" % (median(busy) * 1e3, max(busy) * 1e3)
            return text
        print("frames while it streamed: %d; %s; last quarter %s"
              % (len(frames) + 1, figures(frames), figures(frames[len(frames) * 3 // 4:])), flush=True)
        busy = [work for _, work in frames if work is not None]
        if busy:
            deltas = (len(reply) + delta - 1) // delta
            print("the window's processor time for its frames: %.2f s, %.1f ms per delta of %d bytes"
                  % (sum(busy), sum(busy) / deltas * 1e3, delta), flush=True)
    pid = window.program.pid
    while wrapper:  # the window is the wrapper's newest descendant
        kids = open("/proc/%d/task/%d/children" % (pid, pid)).read().split()
        if not kids:
            break
        pid = int(kids[-1])

    def memory(label):
        window.memory(label, pid)

    # The peak so far is the reply's stream and layout; the drag's own
    # shapes (the selection's highlights) come on top of it.
    memory("shown")
    # A selection dragged with a real pointer up from the end of the reply.
    where = ask("where end of the reply answer-end").split()
    x, y = int(where[1]), int(where[2])
    began = time.monotonic()
    subprocess.run(["xdotool", "mousemove", str(x), str(y), "mousedown", "1", "mousemove", str(x - 40), str(y - 120),
                    "mousemove", str(x - 60), str(y - 200), "mouseup", "1"], env=window.x_env(), check=True)
    ask("a11y")
    print("drag-select, then the tree read, after %.2f s" % (time.monotonic() - began), flush=True)
    memory("after the drag")
    # The scrollbar's thumb dragged from the end to the start, then back:
    # each step of the pointer paints another part of the reply.
    # The scrollbar shows from the frame after the one that measured the
    # reply: asked again until it does.
    for _ in range(100):
        box = [int(v) for v in ask("where Conversation position").split()[7:11]]
        if len(box) == 4:
            break
        time.sleep(0.05)
    else:
        raise SystemExit("no scrollbar beside the reply")
    bar_x, bar_top, bar_height = box[0] + box[2] // 2, box[1] + 2, box[3] - 4
    def pointer(*steps):
        subprocess.run(["xdotool"] + [str(s) for s in steps], env=window.x_env(), check=True)
    for label, start, end in (("up to its start", 1.0, 0.0), ("back down to its end", 0.0, 1.0)):
        began = time.monotonic()
        steps = ["mousemove", bar_x, int(bar_top + bar_height * start), "mousedown", "1"]
        for i in range(1, 301):
            steps += ["mousemove", bar_x, int(bar_top + bar_height * (start + (end - start) * i / 300)), "sleep", "0.02"]
        pointer(*(steps + ["mouseup", "1", "mousemove", bar_x - 400, bar_top + bar_height // 2]))
        ask("a11y")
        print("scrollbar dragged %s, then the tree read, after %.2f s" % (label, time.monotonic() - began), flush=True)
        memory("after it")
    if shots:
        for at in (2, 50, 98):
            pointer("mousemove", bar_x, int(bar_top + bar_height * at / 100), "click", "1",
                    "mousemove", bar_x - 400, bar_top + bar_height // 2)
            time.sleep(1.5)  # the hover's badge gone, the frames settled
            ask("grab " + os.path.join(shots, "at-%02d.png" % at))
        pointer("mousemove", bar_x, bar_top + bar_height, "click", "1", "mousemove", bar_x - 400, bar_top + bar_height // 2)
    # Ctrl+Q as the user presses it after the drag: the seconds until the
    # program has ended, its open tabs saved. A window that takes the key in
    # turn behind a frame still in flight ends late; one that never ends
    # fails the bench with every thread's stack (gdb), not a silent hang.
    limit = 30 if not wrapper else 120
    began = time.monotonic()
    window.control.settimeout(limit)
    try:
        ask("key ctrl+q")
        status = window.program.wait(timeout=max(1.0, limit - (time.monotonic() - began)))
    except (OSError, subprocess.TimeoutExpired):
        status = None
    if status is None:
        print("ctrl+q: the program had not ended after %.0f s" % (time.monotonic() - began), flush=True)
        if shutil.which("gdb"):
            subprocess.run(["gdb", "-p", str(pid), "-batch", "-ex", "thread apply all bt 30"],
                           stdin=subprocess.DEVNULL, timeout=120, check=False)
        sys.exit(1)
    print("ctrl+q: ended (status %d) after %.2f s" % (status, time.monotonic() - began), flush=True)
    saved = ""
    for folder, _, files in os.walk(window.config):
        if "tabs.json" in files:
            saved += open(os.path.join(folder, "tabs.json")).read()
    if window.project not in saved:
        print("ctrl+q: the open tabs were not saved on the way out", flush=True)
        sys.exit(1)
finally:
    window.close()
    if frames_copy and os.path.exists(frame_log):
        shutil.copy(frame_log, frames_copy)
PY
