#!/usr/bin/env bash
# The desktop window fed one long reply, as a user meets it: the optimised
# `kelvo-desktop` (build/release by default) under a private Xvfb, against a
# scripted loopback Chat Completions model (in this script) that streams the
# reply in 64 KB deltas. KIND "line" (the default) is one line of SIZE MB
# (default 2) with nowhere to break, "lines" as many bytes of short lines.
# Prints the seconds from Enter until the reply shows in the accessibility
# tree with its turn ended, the seconds a selection dragged with a real
# pointer (xdotool) over the reply's end takes until the window answers
# again, and the window's peak RSS. A window that lays such a reply out line
# by line from the text's start, or works out every line's carets at once,
# freezes here for a minute or more; the target is about a second.
#
#   bench/desktop_long_reply.sh [path/to/kelvo-desktop] [line|lines] [size in MB]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
desktop="${1:-$root/build/release/apps/kelvo-desktop/kelvo-desktop}"
[ -x "$desktop" ] || { echo "no kelvo-desktop program at $desktop" >&2; exit 1; }
for tool in Xvfb python3 xdotool; do
  command -v "$tool" >/dev/null || { echo "$tool is not installed" >&2; exit 1; }
done
desktop="$(realpath "$desktop")"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
trap 'exit 1' INT TERM PIPE

python3 - "$root/bench" "$desktop" "$work" "${2:-line}" "${3:-2}" <<'PY'
import os, signal, socket, subprocess, sys, time

sys.dont_write_bytecode = True  # nothing written beside the scripts
sys.path.insert(0, sys.argv[1])
import tui_loopback

desktop, work, kind, size = sys.argv[2], sys.argv[3], sys.argv[4], int(float(sys.argv[5]) * 1000000)

# One line with nowhere to break (letters and digits from a fixed seed), or
# as many bytes of short lines; either ends with a marker line.
seed, chars = 1, []
if kind == "line":
    for _ in range(size):
        seed = (seed * 1103515245 + 12345) % 2 ** 32
        chars.append("abcdefghijklmnopqrstuvwxyz0123456789"[(seed >> 16) % 36])
    reply = "Start of the reply.\n\n" + "".join(chars)
else:
    lines, total = [], 0
    while total < size:
        lines.append("l%d" % len(lines))
        total += len(lines[-1]) + 1
    reply = "\n".join(lines)
reply += "\n\nend of the reply answer-end\n"


class Model(tui_loopback.Model):
    def answer(self, messages):
        self.stream(reply, 65536, 0.0)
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
    program = subprocess.Popen([desktop], cwd=project, env=env, stdin=subprocess.DEVNULL,
                               stdout=log, stderr=log,
                               pass_fds=(fd,), start_new_session=True)
    children.append(program)
    theirs.close()
    control.settimeout(600)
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

    def wait_for(text, limit=600.0):
        """Until the tree shows `text` and no turn runs (no Interrupt button)."""
        deadline = time.monotonic() + limit
        while time.monotonic() < deadline:
            tree = ask("a11y")
            if text in tree and "button - Interrupt\n" not in tree:
                return
            time.sleep(0.05)
        raise SystemExit("no %r in the window:\n%s" % (text, ask("a11y")))

    xenv = {"DISPLAY": ":" + display, "PATH": "/usr/bin:/bin"}
    wait_for("input - Message")
    time.sleep(1.0)
    for c in "show it":
        ask("key space" if c == " " else "key " + c)
    began = time.monotonic()
    ask("key enter")
    wait_for("answer-end")
    print("%s reply of %.1f MB: shown, turn ended, after %.2f s" % (kind, len(reply) / 1e6, time.monotonic() - began),
          flush=True)
    # A selection dragged with a real pointer up from the end of the reply.
    where = ask("where end of the reply answer-end").split()
    x, y = int(where[1]), int(where[2])
    began = time.monotonic()
    subprocess.run(["xdotool", "mousemove", str(x), str(y), "mousedown", "1", "mousemove", str(x - 40), str(y - 120),
                    "mousemove", str(x - 60), str(y - 200), "mouseup", "1"], env=xenv, check=True)
    ask("a11y")
    print("drag-select, then the tree read, after %.2f s" % (time.monotonic() - began), flush=True)
    for line in open("/proc/%d/status" % program.pid):
        if line.startswith("VmHWM"):
            print("peak RSS %.1f MB" % (int(line.split()[1]) / 1024), flush=True)
    ask("key ctrl+q")
    try:
        program.wait(timeout=30)
    except subprocess.TimeoutExpired:
        pass
finally:
    cleanup()
PY
