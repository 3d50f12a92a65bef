"""A fresh `kelvo app-server`'s first one-shell-call turn against a later
turn of the same server, phase by phase: each notification's time since
turn/start (as the client reads it), the median over fresh servers. Run by
`SHELL_TURNS_PHASES=1 bench/shell_turns_concurrent.sh A [B] 1 ROUNDS`, which
sets up the fake model server, the work tree and each program's data folder.

    shell_turn_phases.py kelvoA kelvoB work rounds
"""
import json
import random
import statistics
import sys
import time

from app_server import AppServer, name_of

a, b, work, rounds = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
project = work + "/project"
programs = {"A": (a, work + "/a"), "B": (b, work + "/b")}
marks = {which: ({}, {}) for which in programs}


for _ in range(rounds):
    for which in random.sample(sorted(programs), 2):
        kelvo, data = programs[which]
        env = {"HOME": work + "/home", "PATH": "/usr/bin:/bin", "KELVO_CONFIG_DIR": data, "KELVO_DATA_DIR": data,
               "KELVO_POLICY_MODE": "bypass"}
        server = AppServer(kelvo, env, project)
        ws = server.workspace(project)
        for turn in range(2):
            tid = server.start_thread(10 + turn, ws)
            began = time.perf_counter()
            server.send(100 + turn, "turn/start", {"threadId": tid, "prompt": "read it"})
            seen = {}
            while True:
                msg = json.loads(server.line())
                if "error" in msg:
                    raise SystemExit("app-server: %s" % msg["error"])
                name = name_of(msg)
                # The n-th of a name keeps its own row.
                seen[name] = seen.get(name, 0) + 1
                key = name if seen[name] == 1 else "%s #%d" % (name, seen[name])
                marks[which][turn].setdefault(key, []).append((time.perf_counter() - began) * 1000)
                if msg.get("method") == "turn/completed":
                    break
        server.close()

print("ms since turn/start, median of %d fresh servers: first turn, a later turn, first - later" % rounds)
for which, (kelvo, _) in programs.items():
    first, later = marks[which]
    print("%s  %s" % (which, kelvo))
    for key in sorted(first, key=lambda k: statistics.median(first[k])):
        f = statistics.median(first[key])
        l = statistics.median(later[key]) if key in later else float("nan")
        print("  %-42s %8.2f %8.2f %+7.2f" % (key, f, l, f - l))
