#!/usr/bin/env python3
"""Writes a git work tree shaped like a user's project, for the benches that
measure how Kelvo's costs grow with a repository.

    make_repo.py DIR FILES

DIR gets about FILES committed files: nested folders (three levels, about
twenty files a folder) of 1-20 KB source-like text, a few large files (1-4 MB),
a .gitignore that leaves out build output, that build output itself (about a
twentieth of FILES, ignored), a handful of untracked files and one changed
tracked file. The contents come from a fixed seed, so every run writes the
same tree. Then, as a tree in use is, every file is made older than the index
that records them and the index is refreshed, so git's racy-timestamp check
reads nothing again. The caller waits two seconds more before timing (change
times cannot be set back).
"""
import os
import random
import subprocess
import sys

PER_FOLDER = 20
WORDS = ("int value return const auto struct class void static if else for while template typename "
         "namespace std vector string size_t include define public private protected bool true false "
         "nullptr begin end push_back emplace_back reserve find insert erase count").split()


def text_block(rng, size):
    out, length = [], 0
    while length < size:
        line = " ".join(rng.choice(WORDS) for _ in range(rng.randint(3, 12))) + ";\n"
        out.append(line)
        length += len(line)
    return "".join(out)[:size]


def main():
    root, files = sys.argv[1], int(sys.argv[2])
    rng = random.Random(20270104)
    # One long block sliced per file: unique files (a header with the path and
    # a different slice each) without building each one word by word.
    block = text_block(rng, 1 << 21)
    os.makedirs(root, exist_ok=True)
    folders = max(1, files // PER_FOLDER)
    fan = max(2, round(folders ** (1 / 3)))
    written = 0

    def write(path, body):
        full = os.path.join(root, path)
        os.makedirs(os.path.dirname(full) or root, exist_ok=True)
        with open(full, "w") as out:
            out.write(body)

    def source(path):
        size = rng.randint(1024, 20 * 1024)
        start = rng.randrange(0, len(block) - size)
        return "// %s\n%s" % (path, block[start:start + size])

    write("README.md", "# bench project\n\nA generated tree.\n")
    write(".gitignore", "build/\n*.o\nnode_modules/\n")
    written += 2
    for large in range(3):
        path = "assets/large-%d.dat" % large
        write(path, (block * 2)[:(1 + large) << 20])
        written += 1
    folder = 0
    while written < files:
        a, b, c = folder // (fan * fan), (folder // fan) % fan, folder % fan
        for k in range(PER_FOLDER):
            if written >= files:
                break
            path = "src/m%02d/p%02d/d%02d/file%02d.cpp" % (a, b, c, k)
            write(path, source(path))
            written += 1
        folder += 1
    env = dict(os.environ, GIT_CONFIG_GLOBAL="/dev/null", GIT_CONFIG_NOSYSTEM="1")
    # No automatic gc: run in the background, it would still write the
    # repository while the bench measures or removes it.
    git = ["git", "-C", root, "-c", "user.name=bench", "-c", "user.email=bench@example.com", "-c", "gc.auto=0"]
    subprocess.run(["git", "init", "-q", "-b", "main", root], check=True, env=env)
    subprocess.run(git + ["add", "-A"], check=True, env=env)
    subprocess.run(git + ["commit", "-q", "-m", "initial"], check=True, env=env)
    # Build output, ignored: a twentieth of the tree, in folders of its own.
    for k in range(max(10, files // 20)):
        write("build/obj%03d/unit%03d.o" % (k // 50, k % 50), source("build/%d" % k)[:2048])
    for k in range(8):
        write("notes/untracked-%d.txt" % k, "an untracked note %d\n" % k)
    with open(os.path.join(root, "README.md"), "a") as out:
        out.write("a change\n")
    subprocess.run(["find", root, "-path", os.path.join(root, ".git"), "-prune", "-o",
                    "-exec", "touch", "-h", "-d", "-2 minutes", "{}", "+"], check=True)
    subprocess.run(git + ["update-index", "-q", "--refresh"], env=env)
    subprocess.run(["find", os.path.join(root, ".git"), "-exec", "touch", "-h", "-d", "-1 minute", "{}", "+"],
                   check=True)


if __name__ == "__main__":
    main()
