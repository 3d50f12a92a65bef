#!/usr/bin/env bash
# What a stdio MCP server listing many tools costs `kelvo exec "hi"` (the
# offline mock model answers): the first run, which builds the discovery
# catalogue with a schema file per tool, and the next, which finds it
# unchanged. Prints wall and CPU seconds and the peak resident size of each.
#
#   bench/mcp_many_tools.sh [path/to/kelvo] [tool counts...]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
kelvo="$(realpath "${1:-$root/build/release/apps/kelvo/kelvo}")"
shift || true
counts=("$@")
[ ${#counts[@]} -gt 0 ] || counts=(1000 20000 100000)
[ -x "$kelvo" ] || { echo "no kelvo program at $kelvo" >&2; exit 1; }
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

printf '%-8s %-7s %8s %8s %10s\n' tools run wall_s cpu_s peak_MiB
for n in "${counts[@]}"; do
  rm -rf "$work/home" "$work/config" "$work/project"
  mkdir -p "$work/home" "$work/config" "$work/project"
  printf '{"mcpServers": {"many": {"command": "python3", "args": ["%s", "--tools", "%s"], "startup_timeout_seconds": 60}}}\n' \
    "$root/bench/lib/stdio_mcp_server.py" "$n" >"$work/config/mcp.json"
  for run in first again; do
    (cd "$work/project" && /usr/bin/time -f '%e %U %S %M' -o "$work/time" \
      env -i HOME="$work/home" KELVO_CONFIG_DIR="$work/config" KELVO_DATA_DIR="$work/config" PATH=/usr/bin:/bin \
      "$kelvo" exec "hi" >/dev/null 2>"$work/stderr") || { echo "run failed:" >&2; cat "$work/stderr" >&2; exit 1; }
    read -r wall user sys peak <"$work/time"
    printf '%-8s %-7s %8.2f %8.2f %10.1f\n' "$n" "$run" "$wall" "$(echo "$user + $sys" | bc)" "$(echo "$peak / 1024" | bc -l)"
  done
done
