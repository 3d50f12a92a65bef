#!/usr/bin/env bash
# The include check reports exactly the fixture's two undeclared edges: one
# still reached through a declared library, one not reached at all. The
# declared edge, the library's own headers and its tests' includes pass.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
if found="$("$here/../list-undeclared-includes" "$here/undeclared-includes")"; then
  echo "the check passed a fixture with undeclared edges" >&2
  exit 1
fi
expected="kelvo_a kelvo_c transitive libs/kelvo_a/a.cpp
kelvo_a kelvo_d not reached libs/kelvo_a/a.cpp
2 undeclared include edges"
if [ "$found" != "$expected" ]; then
  printf 'found:\n%s\nexpected:\n%s\n' "$found" "$expected" >&2
  exit 1
fi
