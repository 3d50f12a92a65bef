"""Many turns at once in one `kelvo app-server`, notification by
notification: for each kind, when the first, the median and the last of the
turns' got it (ms since the batch's turn/starts were sent), in a later batch
of the same server (the first one warms it up). A kind whose first and last
lie far apart while the turns began together shows where the turns queue
behind each other. Run by `SHELL_TURNS_TIMELINE=1
bench/shell_turns_concurrent.sh A [B] TURNS ROUNDS`, which sets up the fake
model server, the work tree and each program's data folder.

    shell_turn_timeline.py kelvoA kelvoB work turns rounds
"""
import json
import statistics
import sys
import time

from app_server import AppServer, name_of

a, b, work, turns, rounds = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4]), int(sys.argv[5])
project = work + "/project"


def batch(server, ws, first_id):
    threads = [server.start_thread(first_id + n, ws) for n in range(turns)]
    began = time.perf_counter()
    for n, tid in enumerate(threads):
        server.send(first_id + 100000 + n, "turn/start", {"threadId": tid, "prompt": "read it"})
    done = 0
    marks = {}
    while done < turns:
        msg = json.loads(server.line())
        if "error" in msg:
            raise SystemExit("app-server: %s" % msg["error"])
        marks.setdefault(name_of(msg), []).append((time.perf_counter() - began) * 1000)
        if msg.get("method") == "turn/completed":
            done += 1
    return marks


print("%d turns at once, ms since the turn/starts were sent: first / median / last of each kind, "
      "median over %d fresh servers" % (turns, rounds))
for which, kelvo in (("A", a), ("B", b)):
    rows = {}
    for _ in range(rounds):
        data = work + "/" + which.lower()
        env = {"HOME": work + "/home", "PATH": "/usr/bin:/bin", "KELVO_CONFIG_DIR": data, "KELVO_DATA_DIR": data,
               "KELVO_POLICY_MODE": "bypass"}
        server = AppServer(kelvo, env, project)
        ws = server.workspace(project)
        batch(server, ws, 10)
        for name, times in batch(server, ws, 10 + turns).items():
            times.sort()
            rows.setdefault(name, []).append((len(times), times[0], statistics.median(times), times[-1]))
        server.close()
    print("%s  %s" % (which, kelvo))
    for name in sorted(rows, key=lambda k: statistics.median(r[1] for r in rows[k])):
        r = rows[name]
        print("  %-42s n=%4d %8.2f %8.2f %8.2f" % (name, r[0][0], *(statistics.median(x[i] for x in r) for i in (1, 2, 3))))
