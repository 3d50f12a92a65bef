# Sourced by the code index benches once `root_dir`, `kelvo`, `bench_name`
# and `trees` are set from their arguments: checks for the programs, takes
# KELVO_BENCH_BASE into `base` (with `programs` the rows to measure and
# `bin` each one's program), makes the bench's scratch folder (removed on
# exit) and, when no tree was named, exports this repository's committed
# files into it and adds the Boost headers (a copy of them there when
# `copy_boost` is set, for a bench that edits the files).
[ -x "$kelvo" ] || { echo "no kelvo program at $kelvo" >&2; exit 1; }
command -v python3 >/dev/null || { echo "$bench_name: needs python3" >&2; exit 1; }
base="${KELVO_BENCH_BASE:-}"
[ -z "$base" ] || base="$(realpath "$base")"
programs=(after)
[ -z "$base" ] || programs=(before after)
declare -A bin=([after]="$kelvo" [before]="$base")

scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
if [ ${#trees[@]} -eq 0 ]; then
  mkdir -p "$scratch/kelvo-sources"
  git -C "$root_dir" archive HEAD | tar -x -C "$scratch/kelvo-sources"
  if [ -n "${copy_boost:-}" ]; then
    cp -r /usr/include/boost "$scratch/boost"
    trees=("$scratch/kelvo-sources" "$scratch/boost")
  else
    trees=("$scratch/kelvo-sources" /usr/include/boost)
  fi
fi
