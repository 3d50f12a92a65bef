// The ignore-aware folder walker: lists the regular files under a folder the
// way git would leave them, without needing a git repository.
//
// Honoured, from strongest to weakest: ".ignore" files, ".gitignore" files
// (a deeper folder's file before its parent's, the root's ancestors
// included), the repository's "info/exclude" and the user's global excludes
// file (core.excludesFile in ~/.gitconfig or $XDG_CONFIG_HOME/git/config,
// else $XDG_CONFIG_HOME/git/ignore, else ~/.config/git/ignore). Hidden
// entries are walked; symbolic links are never followed, so a walk never
// leaves its root through one. Within a folder entries come in byte order of
// their names, depth first.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kelvo_tools::search {

class IgnoreFile;

// What one ignore file says about a path: nothing, ignore it, or keep it
// (a "!" rule).
enum class IgnoreVerdict { None, Ignore, Keep };

// The rules of one ignore file, matched against paths below `base`.
class IgnoreFile {
 public:
  IgnoreFile(std::string base, std::string_view text);
  // `path` is absolute and lies below the base; `name` is its last component.
  IgnoreVerdict match(std::string_view path, std::string_view name, bool is_dir) const;
  bool empty() const noexcept { return rules_.empty(); }

  struct Rule;

 private:
  std::string base_;
  std::vector<std::shared_ptr<const Rule>> rules_;
};

struct WalkOptions {
  // Called for each entry below the root with its name; true prunes it (a
  // folder is not entered).
  std::function<bool(std::string_view name)> skip_name;
};

// Calls `visit` with the absolute path of each regular file under `root` (a
// folder) that the ignore rules let through. Throws kelvo_base::Error for a
// folder that cannot be read (the root included); an exception from `visit`
// ends the walk and propagates.
void walk_files(const std::string& root, const WalkOptions& options,
                const std::function<void(const std::string& path)>& visit);

}  // namespace kelvo_tools::search
