#!/usr/bin/env bash
# The instructions a turn costs in `kelvo app-server` at turn ~10 of a new
# thread against turn ~1,000 of a long one, over an HTTP provider (the fake
# model server on loopback, Chat Completions): counted by callgrind, so the
# machine's load does not move the figure the way it moves time.
#
#   bench/turn_instructions.sh [path/to/kelvo] [long-turns] [batch]
#
# Defaults: build/release's kelvo, 1,000 turns and batches of 10 turns. One
# server under callgrind, counting off, builds the long thread; a new thread
# then runs 5 turns uncounted and `batch` counted (its turns 6 on), and the
# long thread `batch` counted ones (its turns long-turns+1 on). Prints the
# instructions per turn of each batch, their ratio (target 1.2), and the
# same with the request's writing (serialize_chat_request, inclusive) taken
# out of both. KEEP=dir keeps the two callgrind files (short.out, long.out)
# for callgrind_annotate. The fake server is found beside the program's
# build tree or in KELVO_FAKE_MODEL_SERVER.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
kelvo="${1:-$root/build/release/apps/kelvo/kelvo}"
turns="${2:-1000}"
batch="${3:-10}"
[ -x "$kelvo" ] || { echo "no kelvo program at $kelvo" >&2; exit 1; }
for tool in valgrind callgrind_control callgrind_annotate python3; do
  command -v "$tool" >/dev/null || { echo "turn_instructions: needs $tool (apt-get install valgrind python3)" >&2; exit 1; }
done
kelvo="$(realpath "$kelvo")"
fake="${KELVO_FAKE_MODEL_SERVER:-$(dirname "$kelvo")/../../libs/kelvo_fake_model_server/kelvo-fake-model-server}"
[ -x "$fake" ] || { echo "no fake model server at $fake (build the kelvo-fake-model-server target)" >&2; exit 1; }
# shellcheck source=lib/fake_model.sh
. "$root/bench/lib/fake_model.sh"
make_bench_work
start_fake_model_server "$fake" "$work" --reply-text "hello from the fake model"
write_fake_config "$work/data" "$fake_url"
PYTHONPATH="$root/bench" python3 - "$kelvo" "$work" "$turns" "$batch" "${KEEP:-}" <<'PY'
import os, shutil, subprocess, sys, time
from app_server import AppServer
kelvo, work, turns, batch, keep = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), sys.argv[5]
env = {"HOME": work + "/home", "PATH": "/usr/bin:/bin",
       "KELVO_CONFIG_DIR": work + "/data", "KELVO_DATA_DIR": work + "/data",
       # callgrind counts each byte a `rep movsb` / `rep stosb` moves as an
       # instruction: glibc's vector loops instead keep a copy's count near
       # its cost in time.
       "GLIBC_TUNABLES": "glibc.cpu.x86_rep_movsb_threshold=%d:glibc.cpu.x86_rep_stosb_threshold=%d" % (2**62, 2**62)}
project = work + "/project"
out = work + "/callgrind.out"
server = AppServer(kelvo, env, project, wrapper=(
    "valgrind", "--tool=callgrind", "--instr-atstart=no", "--separate-threads=no",
    "--callgrind-out-file=" + out, "--log-file=" + work + "/valgrind.log"))
def control(*args):
    subprocess.run(["callgrind_control", *args, str(server.pid)], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
rid = [10]
def turn(thread_id):
    rid[0] += 1
    server.send(rid[0], "turn/start", {"threadId": thread_id, "prompt": "say hi"})
    server.until_turn_completed()
def counted(thread_id, label):
    # A turn's writes may finish after turn/completed: the pauses let the
    # last uncounted turn's end out of the batch and the batch's own in.
    time.sleep(1)
    control("--zero")
    control("--instr=on")
    for _ in range(batch):
        turn(thread_id)
    time.sleep(1)
    control("--instr=off")
    control("--dump=" + label)
    # Each dump is callgrind.out.N beside the final one; the earlier ones are renamed.
    for name in os.listdir(work):
        if name.startswith("callgrind.out."):
            os.rename(os.path.join(work, name), os.path.join(work, label + ".out"))
            return os.path.join(work, label + ".out")
    raise SystemExit("callgrind wrote no dump for " + label)
ws = server.workspace(project)
long = server.start_thread(3, ws)
for _ in range(turns):
    turn(long)
short = server.start_thread(4, ws)
for _ in range(5):
    turn(short)
files = {"short": counted(short, "short"), "long": counted(long, "long")}
server.close()
def costs(path):
    # Whole program's instructions and serialize_chat_request's inclusive ones.
    text = subprocess.run(["callgrind_annotate", "--inclusive=yes", "--threshold=100", path],
                          check=True, capture_output=True, text=True).stdout
    total = serialize = 0
    for line in text.splitlines():
        line = line.strip()
        if line.endswith("PROGRAM TOTALS"):
            total = int(line.split()[0].replace(",", ""))
        elif "serialize_chat_request(" in line and serialize == 0:
            serialize = int(line.split()[0].replace(",", ""))
    return total / batch, serialize / batch
(s_all, s_req), (l_all, l_req) = costs(files["short"]), costs(files["long"])
print("instructions a turn, new thread's turns 6-%d: %.2f M (request writing %.2f M)" % (5 + batch, s_all / 1e6, s_req / 1e6))
print("instructions a turn, long thread's turns %d-%d: %.2f M (request writing %.2f M)" % (
    turns + 1, turns + batch, l_all / 1e6, l_req / 1e6))
print("turn %d / turn ~10: %.3f whole, %.3f with the request's writing taken out (target 1.2)" % (
    turns, l_all / s_all, (l_all - l_req) / (s_all - s_req)))
if keep:
    os.makedirs(keep, exist_ok=True)
    for label, path in files.items():
        shutil.copy(path, os.path.join(keep, label + ".out"))
PY
