#!/usr/bin/env bash
# Where one `kelvo exec --json "say hi"` against the loopback fake model
# server spends its wall time, from outside the program: the moment each
# kind of event line reaches its standard output, and the exit, measured
# from the spawn (medians of RUNS runs, a warm data folder under `env -i`).
#
#   spawn -> thread.started   loading, configuration, the runtime and the
#                             in-process app server, workspace/create and
#                             thread/start
#   -> turn.started           turn/start
#   -> item.started           the model request: built, sent, first answer
#   -> turn.completed         the answer stored and the turn ended
#   -> exit                   settling, the runtime's stop and the exit
#
# With two programs, A and B run in turn (A B A B ...) and both are printed,
# with the floor (`env -i /bin/true`, spawned the same way) beside them.
#
#   bench/exec_phases.sh [path/to/kelvoA] [path/to/kelvoB] [runs]
#
# KELVO_BENCH_RT=1 runs the bench, and so the fake server and every program
# it starts, at real-time priority (`chrt -f 10`, needs root), as
# bench/startup.sh does: on a machine busy with builds the scheduler
# otherwise adds milliseconds to each phase, more than the phases differ by.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
a="${1:-$root/build/release/apps/kelvo/kelvo}"
b="${2:-}"
runs="${3:-31}"
[ -x "$a" ] || { echo "no kelvo program at $a" >&2; exit 1; }
if [ "${KELVO_BENCH_RT:-0}" = 1 ] && [ -z "${KELVO_BENCH_RT_ON:-}" ]; then
  command -v chrt >/dev/null || { echo "KELVO_BENCH_RT=1 needs chrt" >&2; exit 1; }
  KELVO_BENCH_RT_ON=1 exec chrt -f 10 "$0" "$@"
fi
command -v python3 >/dev/null || { echo "exec_phases: needs python3" >&2; exit 1; }
a="$(realpath "$a")"
[ -n "$b" ] && b="$(realpath "$b")"
fake="$(dirname "$a")/../../libs/kelvo_fake_model_server/kelvo-fake-model-server"
[ -x "$fake" ] || { echo "no fake model server at $fake" >&2; exit 1; }

# shellcheck source=bench/lib/fake_model.sh
. "$root/bench/lib/fake_model.sh"
make_bench_work
start_fake_model_server "$fake" "$work" --reply-text "hi from the fake"
for side in A B; do write_fake_config "$work/$side" "$fake_url"; done

python3 - "$work" "$runs" "$a" ${b:+"$b"} <<'PY'
import json, os, statistics, subprocess, sys, time
work, runs, programs = sys.argv[1], int(sys.argv[2]), sys.argv[3:]
marks = ["thread.started", "turn.started", "item.started", "turn.completed"]

def env_for(side):
    return {"HOME": work + "/home", "PATH": "/usr/bin:/bin",
            "KELVO_CONFIG_DIR": work + "/" + side, "KELVO_DATA_DIR": work + "/" + side}

def once(program, side):
    seen = {}
    start = time.perf_counter()
    p = subprocess.Popen([program, "exec", "--json", "say hi"], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL, env=env_for(side), cwd=work + "/project")
    for line in p.stdout:
        now = time.perf_counter()
        try:
            kind = json.loads(line).get("type")
        except ValueError:
            continue
        if kind in marks and kind not in seen:
            seen[kind] = now - start
    p.wait()
    seen["exit"] = time.perf_counter() - start
    if p.returncode != 0 or len(seen) != len(marks) + 1:
        raise SystemExit("exec failed (exit %d, saw %s)" % (p.returncode, sorted(seen)))
    return seen

def floor_once():
    start = time.perf_counter()
    subprocess.run(["/bin/true"], env=env_for("A"))
    return time.perf_counter() - start

sides = [("A", programs[0])] + ([("B", programs[1])] if len(programs) > 1 else [])
for side, program in sides:
    for _ in range(3):
        once(program, side)  # a warm folder: the catalogue built, threads stored
results = {side: [] for side, _ in sides}
floors = []
for _ in range(runs):
    floors.append(floor_once())
    for side, program in sides:
        results[side].append(once(program, side))

def ms(values):
    return statistics.median(values) * 1000

print("floor (/bin/true): %.1f ms   (%d runs)" % (ms(floors), runs))
header = "%-32s" % "phase (median ms)" + "".join("%10s" % side for side, _ in sides)
print(header)
previous = None
for mark in marks + ["exit"]:
    label = ("spawn" if previous is None else previous) + " -> " + mark
    row = "%-32s" % label
    for side, _ in sides:
        if previous is None:
            row += "%10.2f" % ms([r[mark] for r in results[side]])
        else:
            row += "%10.2f" % ms([r[mark] - r[previous] for r in results[side]])
    print(row)
    previous = mark
row = "%-32s" % "whole run"
for side, _ in sides:
    row += "%10.2f" % ms([r["exit"] for r in results[side]])
print(row)
PY
