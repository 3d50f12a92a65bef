#!/usr/bin/env python3
"""Prints the milliseconds from starting the terminal UI in a pseudo-terminal
to its first frame (the composer's placeholder drawn), then ends it.

    first_frame.py KELVO FOLDER HOME DATA
"""
import fcntl
import os
import select
import signal
import struct
import sys
import termios
import time

kelvo, folder, home, data = sys.argv[1:5]
env = {"HOME": home, "PATH": "/usr/bin:/bin", "TERM": "xterm-256color",
       "KELVO_CONFIG_DIR": data, "KELVO_DATA_DIR": data}


def drain(fd, seconds, until=None):
    seen, end = b"", time.perf_counter() + seconds
    while time.perf_counter() < end:
        ready, _, _ = select.select([fd], [], [], max(0.0, end - time.perf_counter()))
        if not ready:
            continue
        try:
            chunk = os.read(fd, 65536)
        except OSError:
            return seen, False
        if not chunk:
            return seen, False
        seen += chunk
        if until and until in seen:
            return seen, True
    return seen, until is None


start = time.perf_counter()
pid, fd = os.forkpty()
if pid == 0:
    os.chdir(folder)
    os.execve(kelvo, [kelvo], env)
fcntl.ioctl(fd, termios.TIOCSWINSZ, struct.pack("HHHH", 30, 100, 0, 0))
_, ok = drain(fd, 30, b"Ask Kelvo to work on this repo")
first = time.perf_counter() - start
os.kill(pid, signal.SIGTERM)
drain(fd, 10)
os.waitpid(pid, 0)
os.close(fd)
if not ok:
    raise SystemExit("no first frame")
print("%.3f" % (first * 1000))
