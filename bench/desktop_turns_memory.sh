#!/usr/bin/env bash
# The desktop window's memory over a thread of one-line turns, measured as a
# user drives it: the optimised `kelvo-desktop` (build/release by default;
# measure a copy of it, a binary run from its build tree maps more) under a
# private Xvfb in a fresh project whose configuration names a scripted
# loopback Chat Completions model (in this script) that streams a one-line
# answer four characters at a time. Each of TURNS turns (default 50) types
# a one-line prompt into the composer through the program's test-control
# socket, sends it with Enter and waits for the answer in the accessibility
# tree with the turn finished. After each turn the window process's memory
# is read; the table shows turns 1, 10, 20, 50 (and every 50th beyond):
# VmRSS, its anonymous, file and shared parts and, with gdb installed, the
# live heap (glibc's "in use bytes", malloc_stats called through gdb). The
# file part moves with the page cache under memory pressure: RssAnon and the
# heap are the figures to compare. Then the growth per turn after a warm-up
# of 20 turns (Qt's gradient cache of the working sweep and the window's
# caches are full by then), from turn 20 to 50 and to each 50th turn, and
# from turn 50 to the last given 100 turns or more: a figure taken early
# alone would show a cache filling, not a window that keeps growing. The
# RssAnon slope is fitted over every turn from 20 on, so that one page more
# or less at either end does not move it. Target: a few KiB per turn, what
# a turn adds to the thread, from the first turns on.
# KELVO_BENCH_WRAPPER (say "heaptrack -o /tmp/desk") runs the program under
# a profiler; its figures are then the wrapper's. KELVO_BENCH_KEEP=1 keeps
# the work folder (the program's log is desktop.log there).
# KELVO_BENCH_GRABS=DIR saves the window's screenshots there (turn-N.png at
# the table's turns and, with xdotool installed, top.png and bottom.png
# after wheeling the transcript to its start and back), to compare what two
# builds draw.
#
#   bench/desktop_turns_memory.sh [path/to/kelvo-desktop] [turns]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
desktop="${1:-$root/build/release/apps/kelvo-desktop/kelvo-desktop}"
[ -x "$desktop" ] || { echo "no kelvo-desktop program at $desktop" >&2; exit 1; }
command -v Xvfb >/dev/null || { echo "Xvfb is not installed" >&2; exit 1; }
command -v python3 >/dev/null || { echo "python3 is not installed" >&2; exit 1; }
desktop="$(realpath "$desktop")"
turns="${2:-100}"
work="$(mktemp -d)"; [ -n "${KELVO_BENCH_KEEP:-}" ] && echo "work folder: $work" >&2
trap '[ -n "${KELVO_BENCH_KEEP:-}" ] || rm -rf "$work"' EXIT
trap 'exit 1' INT TERM PIPE

python3 - "$root/bench" "$desktop" "$work" "$turns" "${KELVO_BENCH_WRAPPER:-}" "${KELVO_BENCH_GRABS:-}" <<'PY'
import os, re, shlex, shutil, subprocess, sys, time

sys.dont_write_bytecode = True  # nothing written beside the scripts
sys.path[:0] = [sys.argv[1], os.path.join(sys.argv[1], "lib")]
import desktop_window, tui_loopback

desktop, work, turns, wrapper, grabs = sys.argv[2], sys.argv[3], int(sys.argv[4]), sys.argv[5], sys.argv[6]


class Model(tui_loopback.Model):
    # The newest prompt's turn number comes back in a one-line answer.
    def answer(self, messages):
        turn = 0
        for message in messages:
            if message.get("role") == "user":
                found = re.search(r"turn-(\d+)", str(message.get("content")))
                if found:
                    turn = int(found.group(1))
        self.stream("Noted: the parser keeps its state across chunks, as asked. answer-%d-end" % turn, 4, 0.01)
        self.frame(finish="stop")
        return {"prompt_tokens": 20, "completion_tokens": 8, "total_tokens": 28}


port = tui_loopback.serve(Model)
window = desktop_window.Window(work, port, answer_timeout=30, wait_limit=60.0)
ask, wait_for = window.ask, window.wait_for

try:
    window.start(shlex.split(wrapper) + [desktop])
    program, log = window.program, window.log

    def window_pid():
        if not wrapper:
            return program.pid
        pid = program.pid  # the program is the wrapper's newest descendant
        while True:
            kids = open("/proc/%d/task/%d/children" % (pid, pid)).read().split()
            if not kids:
                return pid
            pid = int(kids[-1])

    def memory():
        fields = {}
        for line in open("/proc/%d/status" % window_pid()):
            name, _, value = line.partition(":")
            if name in ("VmRSS", "RssAnon", "RssFile", "RssShmem"):
                fields[name] = int(value.split()[0]) / 1024
        return fields

    gdb = shutil.which("gdb")

    def heap():
        """glibc's bytes in use over every arena, in MiB (malloc_stats on the
        program's standard error, called through gdb); None without gdb."""
        if not gdb or wrapper:
            return None
        log.flush()
        before = os.path.getsize(window.log_path)
        subprocess.run([gdb, "-p", str(window_pid()), "-batch", "-nx", "-ex", "call (void) malloc_stats()"],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)
        with open(window.log_path) as f:
            f.seek(before)
            text = f.read()
        found = re.findall(r"in use bytes\s*=\s*(\d+)", text)
        return int(found[-1]) / 1048576 if found else None

    def grab(name):
        time.sleep(0.3)  # the hover and focus frames settle
        answer = ask("grab " + os.path.join(os.path.abspath(grabs), name))
        if answer != "ok\n":
            raise SystemExit("no screenshot: " + answer)

    wait_for("input - Message")
    if grabs:
        os.makedirs(grabs, exist_ok=True)
    time.sleep(1.0)
    shown = [1, 10, 20, 50] + list(range(100, turns + 1, 50))
    rows = []
    start = memory()
    print("%-10s %10s %10s %10s %10s %10s" % ("", "VmRSS", "RssAnon", "RssFile", "RssShmem", "heap"), flush=True)

    def row(label, m, h):
        print("%-10s %7.1f MB %7.2f MB %7.1f MB %7.1f MB %s" % (
            label, m["VmRSS"], m["RssAnon"], m["RssFile"], m["RssShmem"],
            "%7.2f MB" % h if h is not None else "      -"), flush=True)

    row("start", start, heap())
    samples = {}
    heaps = {}
    for n in range(1, turns + 1):
        for c in "turn-%d go on" % n:
            if ask("key space" if c == " " else "key " + c) != "ok\n":
                raise SystemExit("the key %r was refused" % c)
        ask("key enter")
        wait_for("answer-%d-end" % n)
        samples[n] = memory()
        if n in shown or n == turns:
            heaps[n] = heap()
            row("turn %d" % n, samples[n], heaps[n])
            if grabs:
                grab("turn-%d.png" % n)
    xdotool = shutil.which("xdotool")
    if grabs and xdotool:
        # Rows that scrolled off long ago are drawn again on the way back.
        for name, button in (("top.png", "4"), ("bottom.png", "5")):
            subprocess.run([xdotool, "mousemove", "640", "300", "click", "--repeat", "400", "--delay", "5", button],
                           env=window.x_env(), check=True)
            grab(name)
    warm = 20
    if turns > warm:
        def per_turn(field, a, b):
            return (samples[b][field] - samples[a][field]) * 1024 / (b - a)

        ends = [n for n in shown if n > warm and n <= turns]
        if turns not in ends:
            ends.append(turns)
        # And from turn 50 on: flat means the same figure there.
        spans = [(warm, end) for end in ends] + ([(50, turns)] if turns >= 100 else [])
        for a, b in spans:
            line = "growth per turn from turn %d to %d: RssAnon %.1f KiB" % (a, b, per_turn("RssAnon", a, b))
            if heaps.get(a) is not None and heaps.get(b) is not None:
                line += ", heap %.1f KiB" % ((heaps[b] - heaps[a]) * 1024 / (b - a))
            print(line, flush=True)
        xs = list(range(warm, turns + 1))
        if len(xs) > 2:
            ys = [samples[n]["RssAnon"] * 1024 for n in xs]
            mx, my = sum(xs) / len(xs), sum(ys) / len(ys)
            slope = sum((x - mx) * (y - my) for x, y in zip(xs, ys)) / sum((x - mx) ** 2 for x in xs)
            print("RssAnon slope fitted over turns %d to %d: %.1f KiB a turn" % (warm, turns, slope), flush=True)
    else:
        print("(no growth per turn: it is taken from turn %d on)" % warm, flush=True)
    ask("key ctrl+q")
    try:
        program.wait(timeout=30 if not wrapper else 60)
    except subprocess.TimeoutExpired:
        pass
finally:
    window.close()
PY
