#!/usr/bin/env bash
# The co_await temporaries check flags exactly the fixture's lines marked
# "// flagged": the forms g++ 12 miscompiles, and none of the safe ones.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
fixture="$here/co-await-temporaries/awaits.cpp"
expected="$(grep -n '// flagged' "$fixture" | cut -d: -f1 | tr '\n' ' ')"
if found_output="$("$here/../check-co-await-temporaries" "$fixture" 2>/dev/null)"; then
  echo "the check passed a fixture with flagged statements" >&2
  exit 1
fi
found="$(printf '%s\n' "$found_output" | sed -n 's/^[^:]*:\([0-9]*\):.*/\1/p' | tr '\n' ' ')"
if [ "$found" != "$expected" ]; then
  echo "flagged lines: $found" >&2
  echo "expected:      $expected" >&2
  printf '%s\n' "$found_output" >&2
  exit 1
fi
