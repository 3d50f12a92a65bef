# Sourced by the terminal UI benches (with their arguments): the program to
# measure, their first argument or the release build's; the tools they
# need; and a work folder that goes, with its private tmux server, when the
# script ends. Sets root, kelvo and work.
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
kelvo="${1:-$root/build/release/apps/kelvo/kelvo}"
[ -x "$kelvo" ] || { echo "no kelvo program at $kelvo (run ./run --version first)" >&2; exit 1; }
command -v tmux >/dev/null || { echo "tmux is not installed" >&2; exit 1; }
command -v python3 >/dev/null || { echo "python3 is not installed" >&2; exit 1; }
kelvo="$(realpath "$kelvo")"
work="$(mktemp -d)"
trap 'tmux -S "$work/tmux.sock" kill-server 2>/dev/null || true; rm -rf "$work"' EXIT
trap 'exit 1' INT TERM PIPE
