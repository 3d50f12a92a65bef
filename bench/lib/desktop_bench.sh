# What the desktop benches' shell parts share, sourced by each: the
# window's program to measure (the given path, else the optimised build's),
# the tools the bench needs, and a work folder removed at the end.
#
#   desktop_bench_start "${1:-}" Xvfb python3 [xdotool ...]
# sets `desktop` (its real path) and `work`.
desktop_bench_start() {
  desktop="${1:-$root/build/release/apps/kelvo-desktop/kelvo-desktop}"
  shift
  [ -x "$desktop" ] || { echo "no kelvo-desktop program at $desktop" >&2; exit 1; }
  for tool in "$@"; do
    command -v "$tool" >/dev/null || { echo "$tool is not installed" >&2; exit 1; }
  done
  desktop="$(realpath "$desktop")"
  work="$(mktemp -d)"
  trap 'rm -rf "$work"' EXIT
  trap 'exit 1' INT TERM PIPE
}
