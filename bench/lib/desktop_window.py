# What the desktop benches share: the optimised window run as a user meets
# it, under a private Xvfb, in the folders of a loopback model (see
# tui_loopback.folders), and driven through its test-control socket. Each
# bench brings its own model and measurements. Imported with bench/ on
# sys.path, beside tui_loopback.
import os, signal, socket, subprocess, time

import tui_loopback


class Window:
    def __init__(self, work, port, answer_timeout, wait_limit):
        """The folders only; start() starts the processes, close() ends
        every one of them. `answer_timeout` bounds one answer on the control
        socket, `wait_limit` the default wait for a text in the tree."""
        self.work, self.answer_timeout, self.wait_limit = work, answer_timeout, wait_limit
        self.home, self.config, self.project, _ = tui_loopback.folders(work, port)
        self.run = os.path.join(self.home, "run")
        os.makedirs(self.run, mode=0o700)
        self.log_path = os.path.join(work, "desktop.log")
        self.children = []
        self.display = None
        self.program = None
        self.log = None
        self.pending = bytearray()

    def start(self, command, extra_env=None):
        """Starts Xvfb, then `command` (the window's program, maybe behind a
        wrapper) in the project folder with the window's environment (and
        `extra_env` over it)."""
        # Xvfb names its display on descriptor 3.
        r, w = os.pipe()
        xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-screen", "0", "1280x800x24", "-nolisten", "tcp"],
                                pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                start_new_session=True, env={"PATH": "/usr/bin:/bin", "HOME": self.home})
        self.children.append(xvfb)
        os.close(w)
        display = b""
        while not display.endswith(b"\n"):
            got = os.read(r, 16)
            if not got:
                raise SystemExit("Xvfb did not start")
            display += got
        os.close(r)
        self.display = display.decode().strip()

        self.control, theirs = socket.socketpair()
        env = {"HOME": self.home, "PATH": "/usr/bin:/bin", "KELVO_CONFIG_DIR": self.config,
               "KELVO_DATA_DIR": self.config, "XDG_RUNTIME_DIR": self.run, "DISPLAY": ":" + self.display,
               "QT_QPA_PLATFORM": "xcb", "DBUS_SESSION_BUS_ADDRESS": "disabled:"}
        self.log = open(self.log_path, "w")
        fd = theirs.fileno()
        env["KELVO_DESKTOP_TEST_CONTROL_FD"] = str(fd)
        env.update(extra_env or {})
        self.program = subprocess.Popen(command, cwd=self.project, env=env, stdin=subprocess.DEVNULL,
                                        stdout=self.log, stderr=self.log, pass_fds=(fd,), start_new_session=True)
        self.children.append(self.program)
        theirs.close()
        self.control.settimeout(self.answer_timeout)

    def x_env(self):
        """The environment of an X client (xdotool) on the window's display."""
        return {"DISPLAY": ":" + self.display, "PATH": "/usr/bin:/bin"}

    def ask(self, command):
        self.control.sendall(command.encode() + b"\n")
        pending = self.pending
        # pending[:searched] holds no end of an answer: each read is searched
        # alone (with an end's length before it, for an end cut by the read),
        # so a tree of tens of megabytes costs one pass, not one per read.
        searched = 0
        while True:
            # An answer ends with a line of its own: "ok", or "end" after a tree.
            for end in (b"ok\n", b"end\n"):
                if pending.startswith(end):
                    stop = len(end)
                else:
                    at = pending.find(b"\n" + end, max(0, searched - len(end)))
                    stop = -1 if at < 0 else at + 1 + len(end)
                if stop >= 0:
                    answer, self.pending = pending[:stop], pending[stop:]
                    return answer.decode(errors="replace")
            if pending.startswith(b"error") and b"\n" in pending:
                answer, _, self.pending = pending.partition(b"\n")
                return answer.decode(errors="replace")
            searched = len(pending)
            got = self.control.recv(1 << 20)
            if not got:
                raise SystemExit("the program went away:\n" + open(self.log_path).read())
            pending += got

    def send_prompt(self, prompt):
        """Types `prompt` into the composer once it shows and sends it with
        Enter; the monotonic time of the Enter."""
        self.wait_for("input - Message")
        time.sleep(1.0)
        for c in prompt:
            self.ask("key space" if c == " " else "key " + c)
        began = time.monotonic()
        self.ask("key enter")
        return began

    def memory(self, label, pid=None):
        """Prints the RSS and peak RSS of the window (or of `pid`)."""
        fields = {}
        for line in open("/proc/%d/status" % (self.program.pid if pid is None else pid)):
            name, _, value = line.partition(":")
            if name in ("VmRSS", "VmHWM"):
                fields[name] = int(value.split()[0]) / 1024
        print("%s: RSS %.1f MB, peak RSS %.1f MB" % (label, fields["VmRSS"], fields["VmHWM"]), flush=True)

    def wait_for(self, text, limit=None):
        """Until the tree shows `text` and no turn runs (no Interrupt button)."""
        deadline = time.monotonic() + (self.wait_limit if limit is None else limit)
        while time.monotonic() < deadline:
            tree = self.ask("a11y")
            if text in tree and "button - Interrupt\n" not in tree:
                return
            time.sleep(0.05)
        raise SystemExit("no %r in the window:\n%s" % (text, self.ask("a11y")))

    def quit(self):
        """Ctrl+Q, and the seconds until the program has ended, printed."""
        began = time.monotonic()
        self.control.settimeout(30)
        self.ask("key ctrl+q")
        try:
            status = self.program.wait(timeout=30)
            print("ctrl+q: ended (status %d) after %.2f s" % (status, time.monotonic() - began), flush=True)
        except subprocess.TimeoutExpired:
            print("ctrl+q: the program had not ended after 30 s", flush=True)

    def config_processes(self):
        """The project daemons the window started: every process whose
        environment names this bench's configuration folder."""
        entry = ("KELVO_CONFIG_DIR=" + self.config).encode()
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

    def close(self):
        for pid in self.config_processes():
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass
        for child in reversed(self.children):
            try:
                os.killpg(child.pid, signal.SIGKILL)
            except OSError:
                pass
            child.wait()
