#!/usr/bin/env bash
# The code index's rebuilds in `kelvo app-server`, whole programs:
#   bench/code_index_rebuild.sh [path/to/kelvo] [ROUNDS] [TREE...]
# Defaults: build/release's kelvo, 7 rounds, this repository's own sources
# (its committed files, exported to a folder of the bench's own) and a copy
# of the installed Boost headers (copies, since the bench edits them).
#
# Per tree and program: "full" is one server's first "index/rebuild" in a
# configuration folder of its own (a rebuild from nothing), with the whole
# process's maximum resident size and the store folder's size after it;
# "after one edit" is the median, over the rounds, of an "index/rebuild" in
# that same server after one line was appended to one file (a search for the
# appended identifier must then find it); the store is measured once that
# server has ended. KELVO_BENCH_BASE names a second
# kelvo (say, of an older commit) measured on the same trees, one after the
# other, each program's rows printed together.
set -euo pipefail
root_dir="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
kelvo="$(realpath "${1:-$root_dir/build/release/apps/kelvo/kelvo}")"
rounds="${2:-7}"
shift $(($# < 2 ? $# : 2))
trees=("$@")
bench_name=code_index_rebuild
copy_boost=1
source "$root_dir/bench/code_index_setup.sh"

# run KELVO TREE: prints the full rebuild's ms, its process's max RSS (KiB),
# the store's MB and the median ms of a rebuild after one edit.
run() {
  python3 - "$@" "$rounds" "$scratch" <<'PY'
import json, os, resource, subprocess, sys, tempfile, time
kelvo, tree, rounds, scratch = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
config = tempfile.mkdtemp(dir=scratch)
env = {"HOME": config + "/home", "PATH": "/usr/bin:/bin", "KELVO_CONFIG_DIR": config, "KELVO_DATA_DIR": config}
os.makedirs(config + "/home")
# The file edited: the first header or source file in walk order.
edited = None
for folder, dirs, files in os.walk(tree):
    dirs.sort()
    for name in sorted(files):
        if name.endswith((".hpp", ".cpp", ".h")):
            edited = os.path.join(folder, name)
            break
    if edited:
        break
child = subprocess.Popen([kelvo, "app-server"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL, env=env, cwd=tree)
calls = [0]
def call(method, params):
    calls[0] += 1
    child.stdin.write((json.dumps({"jsonrpc": "2.0", "id": calls[0], "method": method, "params": params}) + "\n").encode())
    child.stdin.flush()
    for line in child.stdout:
        message = json.loads(line)
        if message.get("id") == calls[0]:
            if "result" not in message:
                sys.exit("no result: " + json.dumps(message)[:300])
            return message["result"]
    sys.exit("the server ended")
start = time.perf_counter()
call("index/rebuild", {})
full = (time.perf_counter() - start) * 1000
after = []
with open(edited, "rb") as f:
    original = f.read()
try:
    for round in range(rounds):
        ident = "bench_appended_%d_%d" % (os.getpid(), round)
        with open(edited, "a") as f:
            f.write("int %s;\n" % ident)
        time.sleep(0.2)  # past the clock grain, as an edit a person makes is
        start = time.perf_counter()
        call("index/rebuild", {})
        after.append((time.perf_counter() - start) * 1000)
        if not call("index/search", {"query": ident})["response"]["results"]:
            sys.exit("the appended identifier was not found")
finally:
    with open(edited, "wb") as f:
        f.write(original)
child.stdin.close()
child.wait()
store = sum(os.path.getsize(os.path.join(d, f)) for d, _, fs in os.walk(config + "/code-index") for f in fs)
rss = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss
after.sort()
print(f"{full:.0f} {rss} {store / (1 << 20):.0f} {after[len(after) // 2]:.1f}")
PY
}

printf '%-20s %-8s %12s %10s %10s %16s\n' tree program "full" "max RSS" store "after one edit"
for tree in "${trees[@]}"; do
  tree="$(realpath "$tree")"
  for program in "${programs[@]}"; do
    read -r full rss store edit < <(run "${bin[$program]}" "$tree")
    printf '%-20s %-8s %9s ms %7s MB %7s MB %13s ms\n' "$(basename "$tree")" "$program" "$full" \
      "$((rss / 1024))" "$store" "$edit"
  done
done
