#!/usr/bin/env bash
# The behaviour map check reports exactly the fixture's broken rows: a file
# that is not there (full or relative to the row's library) and a name that
# none of the row's files declares. The sound row and other sections pass.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
if found="$("$here/../check-behaviour-map" "$here/behaviour-map")"; then
  echo "the check passed a fixture with broken rows" >&2
  exit 1
fi
expected="a moved file: no file libs/kelvo_a/gone.hpp
a renamed function: none of its files declares append_all
a relative file that is not there: no file store/missing.cpp
a name in a file of another row: none of its files declares Store::append"
if [ "$found" != "$expected" ]; then
  printf 'found:\n%s\nexpected:\n%s\n' "$found" "$expected" >&2
  exit 1
fi
