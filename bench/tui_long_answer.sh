#!/usr/bin/env bash
# What a long answer streamed in small deltas costs the terminal UI, against
# `kelvo exec` on the same stream (the pipeline without the UI, the floor).
# The loopback fake model server streams SIZE bytes of text (lines of 80;
# default 0.3, 1 and 3 MB) in deltas of DELTA bytes (default 16, a token's
# size). The optimised `kelvo` (build/release by default) runs in a private
# tmux server at 100x30; the time runs from Enter to the turn's summary on
# the screen (the pane read back every 20 ms). Prints per size: the exec's
# wall time, the UI's wall time and processor time (all its threads), each
# also per delta in microseconds, and the UI's peak resident memory. A cost per delta that grows with SIZE is
# work that grows with the text already streamed.
#
#   bench/tui_long_answer.sh [path/to/kelvo] [size-in-bytes ...]
#
# The fake server is looked for beside the program's build tree or in
# KELVO_FAKE_MODEL_SERVER. RUNS (default 3) runs each row that many times and
# prints the medians.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/tui_loopback.sh"
shift || true
sizes=("$@")
[ "${#sizes[@]}" -gt 0 ] || sizes=(300000 1000000 3000000)
fake="${KELVO_FAKE_MODEL_SERVER:-$(dirname "$kelvo")/../../libs/kelvo_fake_model_server/kelvo-fake-model-server}"
[ -x "$fake" ] || { echo "no fake model server at $fake (build the kelvo-fake-model-server target)" >&2; exit 1; }

python3 - "$root/bench" "$kelvo" "$fake" "$work" "${DELTA:-16}" "${RUNS:-3}" "${sizes[@]}" <<'PY'
import os, statistics, subprocess, sys, time

sys.dont_write_bytecode = True  # nothing written beside the scripts
sys.path.insert(0, sys.argv[1])
import tui_loopback
from tui_loopback import cpu_seconds, peak_mib

kelvo, fake, work, delta, runs = sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5]), int(sys.argv[6])
sizes = [int(s) for s in sys.argv[7:]]
TMUX = tui_loopback.tmux_command(work)


def setup(run, size):
    """A scratch folder with the fake server answering `size` bytes; the
    server's process and the env -i prefix that runs kelvo against it."""
    for d in ("home", "config", "project"):
        os.makedirs(os.path.join(run, d))
    with open(os.path.join(run, "script.jsonl"), "w") as f:
        f.write('{"text_bytes": %d, "delta_bytes": %d}\n' % (size, delta))
    port_file = os.path.join(run, "port")
    server = subprocess.Popen([fake, "--script", os.path.join(run, "script.jsonl"), "--port-file", port_file],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    for _ in range(100):
        if os.path.exists(port_file) and os.path.getsize(port_file) > 0:
            break
        time.sleep(0.05)
    with open(port_file) as f:
        port = int(f.read())
    with open(os.path.join(run, "config", "config.toml"), "w") as f:
        f.write('model = "kelvo/fake/fake-model"\n\n[providers.fake]\nbase_url = "http://127.0.0.1:%d/v1"\n'
                'protocol = "chat_completions"\nmodels = ["fake-model"]\n' % port)
    env = ["env", "-i", "HOME=" + os.path.join(run, "home"), "PATH=/usr/bin:/bin", "TERM=xterm-256color",
           "KELVO_CONFIG_DIR=" + os.path.join(run, "config"), "KELVO_DATA_DIR=" + os.path.join(run, "config")]
    return server, env


def screen():
    return subprocess.run(TMUX + ["capture-pane", "-p", "-t", "bench"], capture_output=True, text=True).stdout


def wait_for(text, limit):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        if text in screen():
            return time.monotonic()
        time.sleep(0.02)
    raise SystemExit("no %r on the screen after %d s:\n%s" % (text, limit, screen()))


def exec_run(run, size):
    server, env = setup(run, size)
    try:
        t0 = time.monotonic()
        subprocess.run(env + [kelvo, "exec", "--skip-git-repo-check", "say a lot"], cwd=os.path.join(run, "project"),
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
        return time.monotonic() - t0
    finally:
        server.kill()
        server.wait()


def tui_run(run, size):
    server, env = setup(run, size)
    try:
        command = "cd %s && exec %s %s" % (os.path.join(run, "project"), " ".join(env), kelvo)
        subprocess.run(TMUX + ["new-session", "-d", "-s", "bench", "-x", "100", "-y", "30", command], check=True)
        wait_for("Ask Kelvo", 20)
        pid = int(subprocess.run(TMUX + ["display", "-p", "-t", "bench", "#{pane_pid}"], capture_output=True,
                                 text=True).stdout)
        time.sleep(1.5)  # the welcome animation ends
        subprocess.run(TMUX + ["send-keys", "-t", "bench", "-l", "say a lot"], check=True)
        time.sleep(0.3)
        before = cpu_seconds(pid)
        t0 = time.monotonic()
        subprocess.run(TMUX + ["send-keys", "-t", "bench", "Enter"], check=True)
        done = wait_for("Turn completed", 600)
        cpu = cpu_seconds(pid) - before
        peak = peak_mib(pid)
        subprocess.run(TMUX + ["kill-server"], check=True)
        return done - t0, cpu, peak
    finally:
        server.kill()
        server.wait()


print("%-10s %8s %10s %8s %10s %8s %10s %9s" % ("answer", "exec s", "us/delta", "tui s", "us/delta", "tui cpu", "us/delta",
                                              "peak MiB"))
for size in sizes:
    deltas = -(-size // delta)
    execs, walls, cpus, peaks = [], [], [], []
    for n in range(runs):
        execs.append(exec_run(os.path.join(work, "exec-%d-%d" % (size, n)), size))
        wall, cpu, peak = tui_run(os.path.join(work, "tui-%d-%d" % (size, n)), size)
        walls.append(wall)
        cpus.append(cpu)
        peaks.append(peak)
    e, w, c = statistics.median(execs), statistics.median(walls), statistics.median(cpus)
    print("%-10d %8.2f %10.2f %8.2f %10.2f %8.2f %10.2f %9.1f" % (size, e, e / deltas * 1e6, w, w / deltas * 1e6, c,
                                                                c / deltas * 1e6, statistics.median(peaks)), flush=True)
PY
