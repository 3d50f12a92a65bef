# shellcheck shell=bash
# Sourced by the benches whose shell calls run in a git work tree.
#
#   make_settled_work_tree DIR
#     DIR as a user's work tree is: a commit of README.md, then a change
#     to it and an untracked file; settled as a tree in use is, the files
#     older than the index that records them and every change time two
#     seconds old (so git's racy-timestamp check reads nothing again).
make_settled_work_tree() {
  local dir="$1"
  printf 'a readme\n' >"$dir/README.md"
  git -C "$dir" init -q -b main
  git -C "$dir" add -A
  git -C "$dir" -c user.name=bench -c user.email=bench@example.com commit -q -m initial
  echo "a change" >>"$dir/README.md"
  echo "new" >"$dir/untracked.txt"
  find "$dir" -path "$dir/.git" -prune -o -exec touch -h -d '-2 minutes' {} +
  git -C "$dir" update-index -q --refresh
  find "$dir/.git" -exec touch -h -d '-1 minute' {} +
  sleep 2.1
}
