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
import os, re, shlex, shutil, signal, socket, subprocess, sys, time

sys.dont_write_bytecode = True  # nothing written beside the scripts
sys.path.insert(0, sys.argv[1])
import tui_loopback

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
home, config, project, _ = tui_loopback.folders(work, port)
run = os.path.join(home, "run")
os.makedirs(run, mode=0o700)
children = []


def config_processes():
    """The project daemons the window started: every process whose
    environment names this bench's configuration folder."""
    entry = ("KELVO_CONFIG_DIR=" + config).encode()
    out = []
    for name in os.listdir("/proc"):
        if not name.isdigit() or int(name) == os.getpid():
            continue
        try:
            with open("/proc/%s/environ" % name, "rb") as f:
                if entry in f.read().split(b"\0"):
                    out.append(int(name))
        except OSError:
            pass
    return out


def cleanup():
    for pid in config_processes():
        try:
            os.kill(pid, signal.SIGKILL)
        except OSError:
            pass
    for child in reversed(children):
        try:
            os.killpg(child.pid, signal.SIGKILL)
        except OSError:
            pass
        child.wait()


try:
    # Xvfb names its display on descriptor 3.
    r, w = os.pipe()
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-screen", "0", "1280x800x24", "-nolisten", "tcp"],
                            pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            start_new_session=True, env={"PATH": "/usr/bin:/bin", "HOME": home})
    children.append(xvfb)
    os.close(w)
    display = b""
    while not display.endswith(b"\n"):
        got = os.read(r, 16)
        if not got:
            raise SystemExit("Xvfb did not start")
        display += got
    os.close(r)
    display = display.decode().strip()

    control, theirs = socket.socketpair()
    env = {"HOME": home, "PATH": "/usr/bin:/bin", "KELVO_CONFIG_DIR": config, "KELVO_DATA_DIR": config,
           "XDG_RUNTIME_DIR": run, "DISPLAY": ":" + display, "QT_QPA_PLATFORM": "xcb",
           "DBUS_SESSION_BUS_ADDRESS": "disabled:"}
    log = open(os.path.join(work, "desktop.log"), "w")
    fd = theirs.fileno()
    env["KELVO_DESKTOP_TEST_CONTROL_FD"] = str(fd)
    program = subprocess.Popen(shlex.split(wrapper) + [desktop], cwd=project, env=env, stdin=subprocess.DEVNULL,
                               stdout=log, stderr=log,
                               pass_fds=(fd,), start_new_session=True)
    children.append(program)
    theirs.close()
    control.settimeout(30)
    pending = b""

    def ask(command):
        global pending
        control.sendall(command.encode() + b"\n")
        while True:
            # An answer ends with a line of its own: "ok", or "end" after a tree.
            for end in (b"ok\n", b"end\n"):
                at = 0 if pending.startswith(end) else pending.find(b"\n" + end)
                if at >= 0:
                    stop = at + len(end) + (0 if at == 0 and pending.startswith(end) else 1)
                    answer, pending = pending[:stop], pending[stop:]
                    return answer.decode(errors="replace")
            if pending.startswith(b"error") and b"\n" in pending:
                answer, _, pending = pending.partition(b"\n")
                return answer.decode(errors="replace")
            got = control.recv(65536)
            if not got:
                raise SystemExit("the program went away:\n" + open(os.path.join(work, "desktop.log")).read())
            pending += got

    def wait_for(text, limit=60.0):
        """Until the tree shows `text` and no turn runs (no Interrupt button)."""
        deadline = time.monotonic() + limit
        while time.monotonic() < deadline:
            tree = ask("a11y")
            if text in tree and "button - Interrupt\n" not in tree:
                return
            time.sleep(0.05)
        raise SystemExit("no %r in the window:\n%s" % (text, ask("a11y")))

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
        before = os.path.getsize(os.path.join(work, "desktop.log"))
        subprocess.run([gdb, "-p", str(window_pid()), "-batch", "-nx", "-ex", "call (void) malloc_stats()"],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)
        with open(os.path.join(work, "desktop.log")) as f:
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
                           env={"DISPLAY": ":" + display, "PATH": "/usr/bin:/bin"}, check=True)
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
    cleanup()
PY
