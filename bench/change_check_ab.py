#!/usr/bin/env python3
"""Compares what two kelvo programs report as changed by each shell call,
byte for byte, over a set of cases, in generated work trees of two sizes
(one a walk states, one past it).

    bench/change_check_ab.py path/to/kelvoA path/to/kelvoB [files ...]

Each case is a turn of several shell calls (changes, and commands that
change nothing, in turn) in a fresh copy of the tree, with a data folder of
its own per program; every "workspace/changeObserved" record of the turn
(its tool call and files) is compared. Prints each case with "same" or the
two reports, and exits 1 when any differ. The fake model server is found at
<root>/libs/kelvo_fake_model_server/kelvo-fake-model-server beside A's
<root>/apps/kelvo/kelvo. Default sizes: 2000 and 10000 files.
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

here = os.path.dirname(os.path.abspath(__file__))
a, b = os.path.realpath(sys.argv[1]), os.path.realpath(sys.argv[2])
sizes = [int(n) for n in sys.argv[3:]] or [2000, 10000]
only = os.environ.get("CHANGE_CHECK_CASES")  # names, comma-separated: only those
fake = os.path.join(os.path.dirname(a), "..", "..", "libs", "kelvo_fake_model_server", "kelvo-fake-model-server")

GIT = "git -c user.name=t -c user.email=t@example.com"
CAT = "cat README.md"
D = "src/m00/p00/d00"
CASES = {
    # In place, same size, modification time put back: only the change time
    # tells, and git reads it to the second, so the second must have moved
    # on since git last refreshed the index.
    "edits": ["echo more >> README.md", CAT, "sleep 1.1; printf 'x' | dd of=%s/file02.cpp bs=1 seek=10 conv=notrunc "
              "2>/dev/null; touch -r %s/file03.cpp %s/file02.cpp" % (D, D, D), CAT],
    "deletes": ["rm %s/file04.cpp" % D, CAT, "rm -r src/m00/p00/d01", CAT],
    "renames": ["mv %s/file05.cpp %s/renamed.cpp" % (D, D), CAT, "mv src/m00/p01 src/m00/p01-moved", CAT,
                "echo later > src/m00/p01-moved/later.txt"],
    "untracked": ["echo new > notes/new.txt", CAT, "mkdir -p fresh/a/b && echo c > fresh/a/b/c.txt", CAT,
                  "echo d > fresh/a/b/d.txt", "echo more >> notes/new.txt"],
    "ignored": ["echo o > build/new.o", CAT, "mkdir -p build/deep && echo o > build/deep/x.o", "echo '*.md' >> .gitignore"],
    "index and commits": [GIT + " add README.md", CAT, GIT + " commit -q -m step", CAT, "echo x >> README.md",
                          GIT + " reset -q --hard HEAD~1"],
    "modes": ["chmod +x %s/file06.cpp" % D, CAT, "chmod -x %s/file06.cpp" % D],
    "a branch ahead of main": [GIT + " checkout -q -b topic && echo t > topic.txt && " + GIT + " add topic.txt && " +
                               GIT + " commit -q -m topic", CAT, "echo y >> topic.txt", CAT],
    "a repository inside": ["mkdir -p inner && cd inner && git init -q && echo i > i.txt && " + GIT + " add i.txt && " +
                            GIT + " commit -q -m i", CAT, "cd inner && " + GIT + " commit -q --allow-empty -m again", CAT],
    "nothing": [CAT, CAT, CAT],
}


def start_fake(work, name, calls):
    script = os.path.join(work, name + ".jsonl")
    with open(script, "w") as out:
        for command in calls:
            out.write(json.dumps({"tool": "shell", "arguments": {"command": command}}) + "\n")
        out.write(json.dumps({"text": "done"}) + "\n")
    log = open(os.path.join(work, name + ".out"), "w+")
    server = subprocess.Popen([fake, "--script", script], stdout=log, stderr=subprocess.DEVNULL)
    for _ in range(200):
        log.seek(0)
        text = log.read()
        if "listening on " in text:
            return server, text.split("listening on ")[1].split()[0]
        time.sleep(0.02)
    raise SystemExit("the fake model server did not start")


def observed(program, tree, data, url):
    os.makedirs(data, exist_ok=True)
    with open(os.path.join(data, "config.toml"), "w") as out:
        out.write('model = "kelvo/fake/fake-model"\n\n[providers.fake]\nbase_url = "%s/v1"\n'
                  'protocol = "chat_completions"\nmodels = ["fake-model"]\n' % url)
    env = {"HOME": os.path.join(data, "home"), "PATH": "/usr/bin:/bin", "KELVO_CONFIG_DIR": data,
           "KELVO_DATA_DIR": data}
    subprocess.run([program, "exec", "--mode", "bypass", "go"], cwd=tree, env=env, stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=600)
    records = []
    for root, _, files in os.walk(os.path.join(data, "threads")):
        if "events.jsonl" in files:
            for line in open(os.path.join(root, "events.jsonl")):
                if "WorkspaceChangeObserved" not in line:
                    continue
                change = json.loads(line)["event"]["WorkspaceChangeObserved"]["change"]
                records.append(json.dumps({"call": change["toolCallId"], "files": change["files"]}, sort_keys=True))
    return records


def main():
    differ = False
    work = tempfile.mkdtemp(dir=os.environ.get("TMPDIR", "/tmp"))
    try:
        for size in sizes:
            base = os.path.join(work, "base-%d" % size)
            subprocess.run([sys.executable, os.path.join(here, "lib", "make_repo.py"), base, str(size)], check=True)
            time.sleep(2.1)
            for name, calls in CASES.items():
                if only and name not in only.split(","):
                    continue
                server, url = start_fake(work, "case", calls)
                try:
                    reports = []
                    for letter, program in (("A", a), ("B", b)):
                        tree = os.path.join(work, "tree-" + letter)
                        shutil.rmtree(tree, ignore_errors=True)
                        subprocess.run(["cp", "-a", base, tree], check=True)
                        data = os.path.join(work, "data-" + letter)
                        shutil.rmtree(data, ignore_errors=True)
                        reports.append(observed(program, tree, data, url))
                finally:
                    server.kill()
                    server.wait()
                same = reports[0] == reports[1]
                differ |= not same
                print("%6d files  %-24s %s (%d reports)" % (size, name, "same" if same else "DIFFER", len(reports[0])))
                if not same:
                    for letter, report in zip("AB", reports):
                        print("  %s:" % letter)
                        for line in report:
                            print("    " + line)
            shutil.rmtree(base)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    sys.exit(1 if differ else 0)


main()
