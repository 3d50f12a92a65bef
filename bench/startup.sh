#!/usr/bin/env bash
# Whole-process start-up figures of the optimised `kelvo` (build/release by
# default), each in a fresh configuration folder under `env -i`:
#   - an empty process (/bin/true through the same env -i), the floor that
#     every other figure includes;
#   - `kelvo --version`;
#   - `kelvo exec "say hi"` with the mock provider;
#   - `kelvo exec "say hi"` against the loopback fake model server (a custom
#     Chat Completions provider, and the same through the Responses
#     protocol), when kelvo-fake-model-server is built beside, an exec in
#     which that server's model reads one file, writes one and reviews the
#     change, and one whose
#     turn makes one shell call (in a plain folder and in a git work tree);
#   - `kelvo app-server`: from start to the answer of "initialize", and a
#     whole mock turn over stdio up to "turn/completed" (driven by python3);
#   - `kelvo` (the terminal UI) in a pseudo-terminal: from start to its first
#     frame, its resident memory then (also once the program's pages were
#     dropped from the page cache and read back from disk), and the processor
#     time it takes over 10 s of idling (KELVO_BENCH_IDLE_SECONDS; driven by
#     python3);
#   - in a build tree, whether the link's section order (startup.order) is
#     stale (`scripts/startup-order --check`).
# Prints the median wall time and the median peak resident memory of RUNS
# runs each (default 15): wall time from bash's microsecond clock around the
# bare program, peak memory from /usr/bin/time in a second pass.
#
#   bench/startup.sh [path/to/kelvo ...] [runs]
#
# With two or more programs (say a build of the commit before a change and
# one of the change), every row runs them in turn, A B A B ..., and prints
# each one's figures under its letter: a machine whose speed or memory
# pressure drifts during the bench then moves them alike. The fake model
# server is the first program's. Each program is copied into the bench's
# folder and its copy's pages dropped from the page cache, so neither runs
# from large folios just written by the linker.
#
# KELVO_BENCH_RT=1 runs every measured program at real-time priority
# (`chrt -f 10`, needs root): on a machine busy with builds the scheduler
# otherwise adds milliseconds of preemption to each run. The disk stays
# shared, so fsync-bound figures still vary.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
runs=15
programs=()
for arg in "$@"; do
  case "$arg" in
    *[!0-9]* | "") programs+=("$arg") ;;
    *) runs="$arg" ;;
  esac
done
[ ${#programs[@]} -gt 0 ] || programs=("$root/build/release/apps/kelvo/kelvo")
for p in "${programs[@]}"; do
  [ -x "$p" ] || { echo "no kelvo program at $p (run ./run --version first)" >&2; exit 1; }
done
kelvo="$(realpath "${programs[0]}")"
rt=()
if [ "${KELVO_BENCH_RT:-0}" = 1 ]; then
  command -v chrt >/dev/null || { echo "KELVO_BENCH_RT=1 needs chrt" >&2; exit 1; }
  rt=(chrt -f 10)
fi
fake="$(dirname "$kelvo")/../../libs/kelvo_fake_model_server/kelvo-fake-model-server"

work="$(mktemp -d)"
fake_pid=""
cleanup() {
  [ -n "$fake_pid" ] && kill "$fake_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
# A closed output pipe or a signal must not leave the fake server running.
trap 'exit 1' INT TERM PIPE
mkdir -p "$work/home" "$work/project"

# The programs measured, A B ... in that order. One alone runs where it is
# built, as it always did; several are copied (see the top).
letters=(A B C D E F G H)
[ ${#programs[@]} -le ${#letters[@]} ] || { echo "at most ${#letters[@]} programs" >&2; exit 1; }
kelvos=()
if [ ${#programs[@]} -eq 1 ]; then
  kelvos=("$kelvo")
else
  for i in "${!programs[@]}"; do
    mkdir -p "$work/programs/${letters[$i]}"
    cp "$(realpath "${programs[$i]}")" "$work/programs/${letters[$i]}/kelvo"
    kelvos+=("$work/programs/${letters[$i]}/kelvo")
    echo "${letters[$i]}: $(realpath "${programs[$i]}")"
  done
  python3 - "${kelvos[@]}" <<'PY'
import os, sys
for path in sys.argv[1:]:
    fd = os.open(path, os.O_RDONLY)
    os.fsync(fd)
    os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
    os.close(fd)
PY
fi

# median of the numbers on standard input
median() { sort -n | awk '{a[NR]=$1} END {if (NR % 2) print a[(NR+1)/2]; else print (a[NR/2] + a[NR/2+1]) / 2}'; }

# report LABEL SUFFIX
report() {
  printf '%-40s median %7.1f ms   peak %6.1f MB   (%s runs)\n' "$1" \
    "$(median <"$work/times$2" | awk '{print $1 * 1000}')" "$(median <"$work/peaks$2" | awk '{print $1 / 1024}')" "$runs"
}

# measure LABEL CONFIG_DIR PROGRAM ARGS...: PROGRAM "KELVO" stands for each
# program measured in turn.
measure() {
  local label="$1" config="$2"; shift 2
  local count=1 i
  [ "$1" = KELVO ] && count=${#kelvos[@]}
  for ((i = 0; i < count; i++)); do : >"$work/times.$i"; : >"$work/peaks.$i"; done
  cd "$work/project"
  for _ in $(seq "$runs"); do
    for ((i = 0; i < count; i++)); do
      local command=("$@") start end
      [ "$1" = KELVO ] && command[0]="${kelvos[$i]}"
      start=$EPOCHREALTIME
      env -i HOME="$work/home" PATH=/usr/bin:/bin KELVO_CONFIG_DIR="$config" KELVO_DATA_DIR="$config" \
        ${rt[@]+"${rt[@]}"} "${command[@]}" >/dev/null 2>&1 </dev/null
      end=$EPOCHREALTIME
      awk -v s="$start" -v e="$end" 'BEGIN {print (e - s)}' >>"$work/times.$i"
      env -i HOME="$work/home" PATH=/usr/bin:/bin KELVO_CONFIG_DIR="$config" KELVO_DATA_DIR="$config" \
        /usr/bin/time -f "%M" -o "$work/one" "${command[@]}" >/dev/null 2>&1 </dev/null
      cat "$work/one" >>"$work/peaks.$i"
    done
  done
  cd "$root"
  if [ "$count" -eq 1 ]; then
    report "$label" .0
  else
    for ((i = 0; i < count; i++)); do report "$label [${letters[$i]}]" ".$i"; done
  fi
}

mkdir -p "$work/mock"
measure "empty process (floor)" "$work/mock" /bin/true
measure "kelvo --version" "$work/mock" KELVO --version
measure "kelvo exec \"say hi\" (mock)" "$work/mock" KELVO exec "say hi"

if [ -x "$fake" ]; then
  "$fake" --reply-text "hi from the fake" >"$work/fake.out" 2>/dev/null &
  fake_pid=$!
  for _ in $(seq 100); do grep -q listening "$work/fake.out" 2>/dev/null && break; sleep 0.02; done
  url="$(sed -n 's/^listening on //p' "$work/fake.out")"
  mkdir -p "$work/fake"
  printf 'model = "kelvo/fake/fake-model"\n\n[providers.fake]\nbase_url = "%s/v1"\nprotocol = "chat_completions"\nmodels = ["fake-model"]\n' \
    "$url" >"$work/fake/config.toml"
  measure "kelvo exec \"say hi\" (fake server)" "$work/fake" KELVO exec "say hi"
  # The same answer through the Responses protocol.
  mkdir -p "$work/fake-responses"
  printf 'model = "kelvo/fake/fake-model"\n\n[providers.fake]\nbase_url = "%s/v1"\nprotocol = "responses"\nmodels = ["fake-model"]\n' \
    "$url" >"$work/fake-responses/config.toml"
  measure "kelvo exec \"say hi\" (fake, Responses)" "$work/fake-responses" KELVO exec "say hi"
  kill "$fake_pid" 2>/dev/null || true
  wait "$fake_pid" 2>/dev/null || true

  # One read and one write tool call, the review that a turn which changed
  # files must pass before it may answer, then the answer. Each request gets
  # the line its own conversation reached, so a run that asks once more than
  # the script holds cannot shift the runs after it onto calls their threads
  # already answered.
  printf '%s\n' '{"tool":"read_file","arguments":{"path":"notes.txt"}}' \
    '{"tool":"write_file","arguments":{"path":"out.txt","content":"written"}}' \
    '{"tool":"verification_review","arguments":{"originalTask":"read notes.txt, write out.txt","changedFiles":["out.txt"],"toolEvidence":["write_file wrote out.txt"],"testsRun":[],"openGaps":[],"status":"completed"}}' \
    '{"text":"done"}' >"$work/script.jsonl"
  echo "a note to read" >"$work/project/notes.txt"
  "$fake" --script "$work/script.jsonl" --script-mode conversation >"$work/fake-tools.out" 2>/dev/null &
  fake_pid=$!
  for _ in $(seq 100); do grep -q listening "$work/fake-tools.out" 2>/dev/null && break; sleep 0.02; done
  url="$(sed -n 's/^listening on //p' "$work/fake-tools.out")"
  mkdir -p "$work/fake-tools"
  printf 'model = "kelvo/fake/fake-model"\n\n[providers.fake]\nbase_url = "%s/v1"\nprotocol = "chat_completions"\nmodels = ["fake-model"]\n' \
    "$url" >"$work/fake-tools/config.toml"
  measure "kelvo exec (fake server, read + write)" "$work/fake-tools" KELVO exec "read notes.txt, write out.txt"
  kill "$fake_pid" 2>/dev/null || true
  wait "$fake_pid" 2>/dev/null || true

  # A turn with one shell call (`cat notes.txt`, about a millisecond of
  # work): against the plain exec above, what a tool round costs.
  printf '%s\n' '{"tool":"shell","arguments":{"command":"cat notes.txt"}}' '{"text":"done"}' >"$work/script-shell.jsonl"
  "$fake" --script "$work/script-shell.jsonl" --script-mode conversation >"$work/fake-shell.out" 2>/dev/null &
  fake_pid=$!
  for _ in $(seq 100); do grep -q listening "$work/fake-shell.out" 2>/dev/null && break; sleep 0.02; done
  url="$(sed -n 's/^listening on //p' "$work/fake-shell.out")"
  mkdir -p "$work/fake-shell"
  printf 'model = "kelvo/fake/fake-model"\n\n[providers.fake]\nbase_url = "%s/v1"\nprotocol = "chat_completions"\nmodels = ["fake-model"]\n' \
    "$url" >"$work/fake-shell/config.toml"
  measure "kelvo exec (fake server, one shell call)" "$work/fake-shell" KELVO exec --mode bypass "cat notes.txt"
  # The same turn in a git work tree with one commit: the shell tool asks git
  # what changed before and after the command.
  if command -v git >/dev/null; then
    project_dir="$work/project"
    GIT_CONFIG_GLOBAL=/dev/null GIT_CONFIG_NOSYSTEM=1 git -C "$project_dir" init -q
    GIT_CONFIG_GLOBAL=/dev/null GIT_CONFIG_NOSYSTEM=1 git -C "$project_dir" -c user.name=bench -c user.email=bench@example.com commit -q --allow-empty -m initial
    measure "kelvo exec (one shell call, git tree)" "$work/fake-shell" KELVO exec --mode bypass "cat notes.txt"
    rm -rf "$project_dir/.git"
  fi
else
  echo "kelvo exec against the fake server: skipped (no $fake)"
fi

if command -v python3 >/dev/null; then
  mkdir -p "$work/stdio"
  BENCH_KELVOS="$(IFS=:; echo "${kelvos[*]}")" python3 - "$work" "$runs" ${rt[@]+"${rt[@]}"} <<'PY'
import json, os, statistics, subprocess, sys, time
work, runs = sys.argv[1], int(sys.argv[2])
prefix = sys.argv[3:]
kelvos = os.environ["BENCH_KELVOS"].split(":")
env = {"HOME": work + "/home", "PATH": "/usr/bin:/bin",
       "KELVO_CONFIG_DIR": work + "/stdio", "KELVO_DATA_DIR": work + "/stdio"}
project = work + "/project"

def session(kelvo, turn):
    start = time.perf_counter()
    p = subprocess.Popen(prefix + [kelvo, "app-server"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL, env=env, cwd=project, text=True, bufsize=1)
    def send(obj):
        p.stdin.write(json.dumps(obj) + "\n"); p.stdin.flush()
    def answer(rid):
        while True:
            line = p.stdout.readline()
            if not line: raise SystemExit("app-server closed its output")
            msg = json.loads(line)
            if msg.get("id") == rid: return msg
    send({"jsonrpc": "2.0", "id": 1, "method": "initialize", "params": {}})
    answer(1)
    initialized = time.perf_counter() - start
    done = None
    if turn:
        send({"jsonrpc": "2.0", "id": 2, "method": "workspace/create",
              "params": {"roots": [{"path": project}], "defaultRootPath": project}})
        ws = answer(2)["result"]
        ws = ws.get("workspace", ws)
        send({"jsonrpc": "2.0", "id": 3, "method": "thread/start",
              "params": {"workspaceId": ws["id"], "rootId": ws["defaultRootId"]}})
        tid = answer(3)["result"]["thread"]["id"]
        send({"jsonrpc": "2.0", "id": 4, "method": "turn/start", "params": {"threadId": tid, "prompt": "say hi"}})
        while True:
            line = p.stdout.readline()
            if not line: raise SystemExit("app-server closed its output")
            if json.loads(line).get("method") == "turn/completed": break
        done = time.perf_counter() - start
    p.stdin.close()
    # This child's own peak, where RUSAGE_CHILDREN would mix the programs.
    _, status, usage = os.wait4(p.pid, 0)
    p.returncode = os.waitstatus_to_exitcode(status)
    return initialized, done, usage.ru_maxrss / 1024

def median_ms(values): return statistics.median(values) * 1000
inits, turns, peaks = ([[] for _ in kelvos] for _ in range(3))
for _ in range(runs):
    for k, kelvo in enumerate(kelvos):
        i, _, pi = session(kelvo, False); inits[k].append(i)
        _, t, pt = session(kelvo, True); turns[k].append(t)
        peaks[k] += [pi, pt]
for k in range(len(kelvos)):
    tag = " [%s]" % "ABCDEFGH"[k] if len(kelvos) > 1 else ""
    print("%-40s median %7.1f ms   (%d runs)" % ("kelvo app-server: start to initialize" + tag, median_ms(inits[k]), runs))
    print("%-40s median %7.1f ms   peak %6.1f MB (largest child)   (%d runs)" %
          ("kelvo app-server: whole mock turn" + tag, median_ms(turns[k]), max(peaks[k]), runs))
PY
else
  echo "kelvo app-server: skipped (no python3)"
fi

if command -v python3 >/dev/null; then
  mkdir -p "$work/tui"
  BENCH_KELVOS="$(IFS=:; echo "${kelvos[*]}")" python3 - "$work" "$runs" ${rt[@]+"${rt[@]}"} <<'PY'
import fcntl, os, select, signal, statistics, struct, sys, termios, time
work, runs = sys.argv[1], int(sys.argv[2])
idle_seconds = float(os.environ.get("KELVO_BENCH_IDLE_SECONDS", "10"))
prefix = sys.argv[3:]
kelvos = os.environ["BENCH_KELVOS"].split(":")
env = {"HOME": work + "/home", "PATH": "/usr/bin:/bin", "TERM": "xterm-256color",
       "KELVO_CONFIG_DIR": work + "/tui", "KELVO_DATA_DIR": work + "/tui"}

def cpu_seconds(pid):
    # The scheduler's own run time per thread, in nanoseconds: exact, where
    # /proc/PID/stat's clock ticks cannot tell 0.1 % apart from 0.
    total = 0
    for task in os.listdir("/proc/%d/task" % pid):
        try:
            total += int(open("/proc/%d/task/%s/schedstat" % (pid, task)).read().split()[0])
        except (OSError, ValueError, IndexError):
            pass
    return total / 1e9

def rss_mb(pid):
    for line in open("/proc/%d/status" % pid):
        if line.startswith("VmRSS:"): return int(line.split()[1]) / 1024
    return 0.0

def drain(fd, seconds, until=None):
    seen, end = b"", time.perf_counter() + seconds
    while time.perf_counter() < end:
        ready, _, _ = select.select([fd], [], [], max(0.0, end - time.perf_counter()))
        if not ready: continue
        try: chunk = os.read(fd, 65536)
        except OSError: return seen, False
        if not chunk: return seen, False
        seen += chunk
        if until and until in seen: return seen, True
    return seen, until is None

def session(kelvo, idle):
    start = time.perf_counter()
    pid, fd = os.forkpty()
    if pid == 0:
        os.chdir(work + "/project")
        os.execve(prefix[0] if prefix else kelvo, prefix + [kelvo], env) if prefix else os.execve(kelvo, [kelvo], env)
    fcntl.ioctl(fd, termios.TIOCSWINSZ, struct.pack("HHHH", 30, 100, 0, 0))
    # The composer's placeholder: drawn in the first frame.
    _, ok = drain(fd, 30, b"Ask Kelvo to work on this repo")
    first = time.perf_counter() - start
    if not ok: raise SystemExit("no first frame")
    rss = rss_mb(pid)
    cpu = None
    if idle:
        drain(fd, 1.0)
        before = cpu_seconds(pid)
        drain(fd, idle_seconds)
        cpu = (cpu_seconds(pid) - before) / idle_seconds * 100
    os.kill(pid, signal.SIGTERM)
    drain(fd, 10)
    os.waitpid(pid, 0)
    os.close(fd)
    return first, rss, cpu

firsts, rsses, read_back, cpus = ([[] for _ in kelvos] for _ in range(4))
for _ in range(runs):
    for k, kelvo in enumerate(kelvos):
        f, r, _ = session(kelvo, False)
        firsts[k].append(f); rsses[k].append(r)
# A program just linked sits in the page cache as the linker wrote it, in
# large folios that a fault maps whole: ~2 MB more resident than the same
# program read back from disk, as it is once it was evicted or after a boot.
for kelvo in kelvos:
    fd = os.open(kelvo, os.O_RDONLY)
    os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
    os.close(fd)
for _ in range(max(1, runs // 3)):
    for k, kelvo in enumerate(kelvos):
        _, r, _ = session(kelvo, False)
        read_back[k].append(r)
for k, kelvo in enumerate(kelvos):
    _, _, cpu = session(kelvo, True)
    cpus[k] = cpu
for k in range(len(kelvos)):
    tag = " [%s]" % "ABCDEFGH"[k] if len(kelvos) > 1 else ""
    print("%-40s median %7.1f ms   resident %6.1f MB   (%d runs)" %
          ("kelvo (terminal UI): start to first frame" + tag, statistics.median(firsts[k]) * 1000,
           statistics.median(rsses[k]), runs))
    print("%-40s resident %6.1f MB   (%d runs)" %
          ("kelvo (terminal UI): read back from disk" + tag, statistics.median(read_back[k]), len(read_back[k])))
    print("%-40s %7.3f %% of one core over %d s" % ("kelvo (terminal UI): idle" + tag, cpus[k], idle_seconds))
PY
else
  echo "kelvo terminal UI: skipped (no python3)"
fi

# Start-up's memory figures hold only while the section order the link lays
# the program out by still names what the program has. Only for one program:
# this tree's order file says nothing of another commit's build.
build="$(dirname "$kelvo")/../.."
if [ ${#kelvos[@]} -eq 1 ] && [ -f "$build/build.ninja" ] && command -v ninja >/dev/null; then
  "$root/scripts/startup-order" --check "$build" || true
fi
