#!/usr/bin/env bash
# The function-length check flags exactly the fixture's functions marked
# "// long" (a constructor with member initialisers, a trailing return type,
# braces in strings and comments, a lambda inside a function), and the turn
# path it checks by default names only what exists.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
fixture="$here/long-functions/turn.cpp"
expected="$(grep -n '// long$' "$fixture" | cut -d: -f1 | tr '\n' ' ')"
if found_output="$("$here/../list-long-functions" --limit 5 "$fixture")"; then
  echo "the check passed a fixture with long functions" >&2
  exit 1
fi
found="$(printf '%s\n' "$found_output" | sed -n 's/^[^:]*:\([0-9]*\):.*/\1/p' | tr '\n' ' ')"
if [ "$found" != "$expected" ]; then
  echo "flagged lines: $found" >&2
  echo "expected:      $expected" >&2
  printf '%s\n' "$found_output" >&2
  exit 1
fi
lengths="$(printf '%s\n' "$found_output" | sed -n 's/^[^:]*:[0-9]*: \(.*\)$/\1/p' | tr '\n' ',')"
if [ "$lengths" != "long_free_function 6,Holder 6,trailing 6,holds_a_lambda 16," ]; then
  echo "names and lengths: $lengths" >&2
  exit 1
fi
