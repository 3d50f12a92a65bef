#!/usr/bin/env bash
# The quiet-catch check reports exactly the fixture's handlers marked "/* new */"
# (quiet, unexplained, not known) and the known line that matches no handler;
# the known handler, the explained one and the one that hands its error on
# pass.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
fixture="$here/quiet-catches/catches.cpp"
if found_output="$("$here/../list-quiet-catches" --new "$here/quiet-catches/known.txt" "$fixture")"; then
  echo "the check passed a fixture with new quiet handlers" >&2
  exit 1
fi
expected_lines="$(grep -nF '} /* new */ catch' "$fixture" | cut -d: -f1 | tr '\n' ' ')"
found_lines="$(printf '%s\n' "$found_output" | sed -n 's/^[^:]*:\([0-9]*\): catch.*/\1/p' | tr '\n' ' ')"
gone="$(printf '%s\n' "$found_output" | grep -c 'std::length_error.*gone or explained' || true)"
if [ "$found_lines" != "$expected_lines" ] || [ "$gone" != 1 ] || [ "$(printf '%s\n' "$found_output" | wc -l)" != 3 ]; then
  printf 'found:\n%s\nexpected new handlers on lines %sand one gone known line\n' "$found_output" "$expected_lines" >&2
  exit 1
fi
