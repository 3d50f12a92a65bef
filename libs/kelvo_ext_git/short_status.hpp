// `git status --short` of a work tree for callers outside the provider (the
// context planner), answered from the provider's work-tree snapshot when
// nothing git reads has changed since git last answered.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kelvo_ext_git {

// Runs `git status --short` at a work tree's top, led by `settings` ("-c"
// pairs), and gives its standard output; none when git failed.
using AskShortStatus = std::function<std::optional<std::string>(const std::vector<std::string>& settings)>;

// The short status of the work tree whose top is `top`: git's answer kept
// for an equal snapshot (taken before git ran), else `ask_git`'s, kept for
// the next caller (in this process, and in `state_file` when one is named
// and the provider keeps a record of the tree there). A failed git is not
// kept.
std::optional<std::string> short_status(const std::filesystem::path& top, const std::filesystem::path& state_file,
                                        const AskShortStatus& ask_git);

}  // namespace kelvo_ext_git
