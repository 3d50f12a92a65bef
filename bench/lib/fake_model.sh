# shellcheck shell=bash
# Sourced by the benches that talk to the loopback fake model server.
#
#   make_bench_work
#     sets work to a new temporary folder (with home/ and project/) that is
#     removed at exit, together with the fake server if one was started; a
#     signal or a closed output pipe ends the bench the same way.
#   start_fake_model_server FAKE WORK [server args...]
#     starts FAKE with the given arguments, output in WORK/fake.out; sets
#     fake_pid and fake_url (the caller's trap kills fake_pid); fails when
#     the server does not say where it listens within four seconds.
#   write_fake_config DIR URL [protocol]
#     DIR/config.toml: the fake model as the default, through Chat
#     Completions unless another protocol is named.
start_fake_model_server() {
  local fake="$1" work="$2"
  shift 2
  "$fake" "$@" >"$work/fake.out" 2>/dev/null &
  fake_pid=$!
  for _ in $(seq 200); do grep -q listening "$work/fake.out" 2>/dev/null && break; sleep 0.02; done
  fake_url="$(sed -n 's/^listening on //p' "$work/fake.out")"
  [ -n "$fake_url" ] || { echo "the fake model server did not start" >&2; return 1; }
}

write_fake_config() {
  mkdir -p "$1"
  printf 'model = "kelvo/fake/fake-model"\n\n[providers.fake]\nbase_url = "%s/v1"\nprotocol = "%s"\nmodels = ["fake-model"]\n' \
    "$2" "${3:-chat_completions}" >"$1/config.toml"
}

make_bench_work() {
  work="$(mktemp -d)"
  fake_pid=""
  trap 'bench_work_cleanup' EXIT
  trap 'exit 1' INT TERM PIPE
  mkdir -p "$work/home" "$work/project"
}

bench_work_cleanup() {
  if [ -n "$fake_pid" ]; then
    kill "$fake_pid" 2>/dev/null || true
    wait "$fake_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
