#!/usr/bin/env bash
# The desktop window shown a tool call whose arguments run to megabytes, as
# a user meets a model that wrote SIZE MB (default 20) into one argument of
# a read_file call: the optimised `kelvo-desktop` (build/release by default)
# under a private Xvfb, against a scripted loopback Chat Completions model
# (in this script). Prints the seconds from Enter until the turn has ended,
# then from a click on "Show all progress" until the call's row shows, and
# the window's RSS and peak RSS after each, and the length of the row's
# accessible name (one bounded line; a window that lays the arguments out
# whole holds them all there), then the seconds the open row and its raw
# input take to show, "Copy input" (the clipboard must hold the arguments
# byte for byte), and the seconds Ctrl+Q takes to end the program. With
# SHOTS set to a folder, the window is grabbed there (row-open.png,
# raw-shown.png) to compare two builds' pixels.
#
#   [SHOTS=dir] bench/desktop_tool_arguments.sh [path/to/kelvo-desktop] [size in MB]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$root/bench/lib/desktop_bench.sh"
desktop_bench_start "${1:-}" Xvfb python3

python3 - "$root/bench" "$desktop" "$work" "${2:-20}" "${SHOTS:-}" <<'PY'
import json, os, subprocess, sys, time

sys.dont_write_bytecode = True  # nothing written beside the scripts
sys.path[:0] = [sys.argv[1], os.path.join(sys.argv[1], "lib")]
import desktop_window, tui_loopback

desktop, work, size, shots = sys.argv[2], sys.argv[3], int(float(sys.argv[4]) * 1000000), sys.argv[5]
arguments = json.dumps({"path": "notes.txt", "note": "x" * size})

port = tui_loopback.serve(tui_loopback.tool_call_model("read_file", arguments, "The notes say hello answer-end."))
window = desktop_window.Window(work, port, answer_timeout=600, wait_limit=600.0)
ask, wait_for, memory = window.ask, window.wait_for, window.memory

try:
    with open(os.path.join(window.project, "notes.txt"), "w") as f:
        f.write("hello from the notes\n")
    window.start([desktop])
    began = window.send_prompt("read it")
    wait_for("answer-end")
    print("arguments of %.1f MB: turn ended after %.2f s" % (len(arguments) / 1e6, time.monotonic() - began), flush=True)
    memory("turn ended")
    began = time.monotonic()
    ask("click Show all progress")
    wait_for("Read notes.txt note=")
    print("row shown after %.2f s" % (time.monotonic() - began), flush=True)
    memory("row shown")
    tree = ask("a11y")
    at = tree.find("Read notes.txt note=")
    name = tree[at:tree.find("\n", at)]
    print("row's accessible name: %d characters" % len(name), flush=True)
    # The row opened, then its raw input shown (cut to what the panel keeps).
    for click, shows, shot in ((name, "Show raw input", "row-open"), ("Show raw input", "Hide raw input", "raw-shown")):
        began = time.monotonic()
        ask("click " + click)
        wait_for(shows)
        print("%r clicked: %r after %.2f s" % (click[:30], shows, time.monotonic() - began), flush=True)
        memory("after it")
        if shots:
            time.sleep(1.0)  # the hover and any late frame settled
            ask("grab " + os.path.join(shots, shot + ".png"))
    began = time.monotonic()
    ask("click Copy input")
    clip = ask("clipboard")
    want = "clipboard " + arguments + "\nok\n"
    print("'Copy input' clicked and read back after %.2f s: %s" % (
        time.monotonic() - began, "the whole arguments" if clip == want else "WRONG (%d bytes)" % len(clip)), flush=True)
    memory("after the copy")
    window.quit()
finally:
    window.close()
PY
