# shellcheck shell=bash
# Sourced by the benches that drive bench/spawn_many_server.py: one
# `kelvo exec PROMPT` (env -i, bypass mode) against a fresh server, in a
# folder made afresh, the server stopped after it.
#
#   spawn_many_start KELVO
#     sets programs (KELVO's real path, then $BEFORE's when set) and labels
#     ("kelvo", "before"), and work: a new folder removed at exit (KEEP=DIR:
#     DIR, kept) with the server stopped; a signal or a closed pipe ends the
#     bench the same way.
#   spawn_many_exec PROGRAM PROMPT DIR [wrapper...]
#     DIR gets home/, data/ (config.toml), project/, requests.log,
#     stdout.txt and stderr.txt; sets `wall_ms`. A failed exec ends the bench.
#   server_pid is set while the server runs (for the caller's EXIT trap).
spawn_many_exec() {
  local program="$1" prompt="$2" dir="$3"
  shift 3
  rm -rf "$dir" && mkdir -p "$dir/home" "$dir/data" "$dir/project"
  python3 "$root/bench/spawn_many_server.py" --log "$dir/requests.log" >"$dir/server.out" 2>&1 &
  server_pid=$!
  local url=""
  for _ in $(seq 200); do grep -q listening "$dir/server.out" 2>/dev/null && break; sleep 0.02; done
  url="$(sed -n 's/^listening on //p' "$dir/server.out")"
  [ -n "$url" ] || { echo "the loopback server did not start" >&2; exit 1; }
  printf 'model = "kelvo/fake/fake-model"\n\n[policy_modes]\ndefault_mode = "bypass"\n\n[providers.fake]\nbase_url = "%s/v1"\nprotocol = "chat_completions"\nmodels = ["fake-model"]\n' \
    "$url" >"$dir/data/config.toml"
  local began ended
  began=$(date +%s%N)
  (cd "$dir/project" && env -i HOME="$dir/home" PATH=/usr/bin:/bin KELVO_CONFIG_DIR="$dir/data" \
    KELVO_DATA_DIR="$dir/data" "$@" "$program" exec "$prompt" >"$dir/stdout.txt" 2>"$dir/stderr.txt") ||
    { echo "exec failed:" >&2; tail -5 "$dir/stderr.txt" >&2; exit 1; }
  ended=$(date +%s%N)
  kill "$server_pid" 2>/dev/null || true
  wait "$server_pid" 2>/dev/null || true
  server_pid=""
  wall_ms=$(( (ended - began) / 1000000 ))
}

spawn_many_start() {
  [ -x "$1" ] || { echo "no kelvo program at $1" >&2; exit 1; }
  programs=("$(realpath "$1")")
  labels=(kelvo)
  if [ -n "${BEFORE:-}" ]; then
    [ -x "$BEFORE" ] || { echo "no kelvo program at $BEFORE" >&2; exit 1; }
    programs+=("$(realpath "$BEFORE")")
    labels+=(before)
  fi
  work="${KEEP:-$(mktemp -d)}"
  mkdir -p "$work"
  server_pid=""
  trap spawn_many_cleanup EXIT
  trap 'exit 1' INT TERM PIPE
}

spawn_many_cleanup() {
  [ -z "$server_pid" ] || kill "$server_pid" 2>/dev/null || true
  [ -n "${KEEP:-}" ] || rm -rf "$work"
}
