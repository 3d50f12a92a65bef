#!/usr/bin/env bash
# The desktop window over a turn whose model runs CALLS (default 4) shell
# calls in one answer that each print SIZE MB (default 8, the shell tool's
# own bound; the call's item keeps the capped text the model sees), as a
# user meets a model that cats a few big logs: the optimised
# `kelvo-desktop` (build/release by default) under a private Xvfb, against
# a scripted loopback Chat Completions model (in this script) that then
# streams its answer in 400 small deltas. Prints the seconds from Enter
# until the turn has ended and the window's RSS and peak RSS, then the
# seconds of each of FOLLOW (default 5) more turns streamed the same way and
# the memory after them or, with FOLLOW 0, the same after the progress is
# shown and each call's row opened (its output panel; later turns would
# scroll those rows out of reach), and the seconds Ctrl+Q takes. With SHOTS
# set to a folder, the window is grabbed there (turn-ended.png,
# rows-open.png, and the tree in rows-open.txt) to compare two builds. WAIT
# bounds each wait for the window, in seconds (default 600).
#
#   [SHOTS=dir] bench/desktop_tool_outputs.sh [path/to/kelvo-desktop] [calls] [size in MB] [follow]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$root/bench/lib/desktop_bench.sh"
desktop_bench_start "${1:-}" Xvfb python3

python3 - "$root/bench" "$desktop" "$work" "${2:-4}" "${3:-8}" "${4:-5}" "${SHOTS:-}" <<'PY'
import json, os, subprocess, sys, time

sys.dont_write_bytecode = True  # nothing written beside the scripts
sys.path[:0] = [sys.argv[1], os.path.join(sys.argv[1], "lib")]
import desktop_window, tui_loopback

desktop, work, calls, size, follow, shots = (sys.argv[2], sys.argv[3], int(sys.argv[4]),
                                             int(float(sys.argv[5]) * 1000000), int(sys.argv[6]), sys.argv[7])


class OutputsModel(tui_loopback.Model):
    answers = 0  # the answers streamed so far, one per turn

    def answer(self, messages):
        last = messages[-1] if messages else {}
        if last.get("role") == "user" and "cat the logs" in str(last.get("content")):
            self.frame({"tool_calls": [
                {"index": i, "id": "call_%d" % i, "type": "function",
                 "function": {"name": "shell", "arguments": json.dumps({"command": "cat log%d.txt" % i})}}
                for i in range(calls)]})
            self.frame(finish="tool_calls")
        else:
            OutputsModel.answers += 1
            self.stream("word " * 399 + "answer-%d-end." % OutputsModel.answers, 5, 0.002)
            self.frame(finish="stop")
        return {"prompt_tokens": 20, "completion_tokens": 8, "total_tokens": 28}


port = tui_loopback.serve(OutputsModel)
window = desktop_window.Window(work, port, answer_timeout=600, wait_limit=float(os.environ.get("WAIT", "600")))
ask, wait_for, memory = window.ask, window.wait_for, window.memory


def grab(name):
    if shots:
        time.sleep(1.0)  # the hover and any late frame settled
        ask("grab " + os.path.join(shots, name + ".png"))


try:
    line = "%07d log line of the bench, long enough to wrap nowhere\n"
    for i in range(calls):
        with open(os.path.join(window.project, "log%d.txt" % i), "w") as f:
            n = 0
            written = 0
            while written < size:
                text = line % n
                f.write(text)
                written += len(text)
                n += 1
    window.start([desktop])
    began = window.send_prompt("cat the logs")
    wait_for("answer-1-end")
    print("%d outputs of %.1f MB: turn ended after %.2f s" % (calls, size / 1e6, time.monotonic() - began), flush=True)
    memory("turn ended")
    grab("turn-ended")
    for turn in range(2, follow + 2):
        began = window.send_prompt("next")
        wait_for("answer-%d-end" % turn)
        print("turn %d ended after %.2f s" % (turn, time.monotonic() - began), flush=True)
    if follow:
        memory("after %d more turns" % follow)
    if follow == 0:
        # Later turns scroll the first one's rows out of the tree.
        began = time.monotonic()
        ask("click Show all progress")
        if calls > 1:
            # One row for the group of calls, opened to show each call's row.
            group = "Read %d files" % calls
            wait_for(group)
            ask("click " + group)
        for i in range(calls):
            wait_for("Read log%d.txt" % i)
            ask("click Read log%d.txt" % i)
        wait_for("Copy output")
        print("progress shown and %d rows opened after %.2f s" % (calls, time.monotonic() - began), flush=True)
        memory("rows open")
        grab("rows-open")
        if shots:
            with open(os.path.join(shots, "rows-open.txt"), "w") as f:
                f.write(ask("a11y"))
    window.quit()
finally:
    window.close()
PY
