// The one way the git provider runs git: one child per command, no shell,
// stdin on /dev/null, its own process group, a time limit after which the
// whole group is killed. Failures come back as the version-control error
// "command_failed", paths are checked before any of them reaches git.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kelvo_api/version_control/types.hpp"
#include "kelvo_base/async/task.hpp"
#include "kelvo_base/process.hpp"

namespace kelvo_ext_git::git {

inline constexpr std::chrono::seconds kGitCommandTimeout{30};

struct GitRunOptions {
  std::chrono::steady_clock::duration timeout = kGitCommandTimeout;
  // Set on top of the inherited environment.
  std::vector<std::pair<std::string, std::string>> env;
  // The file in the data folder where a work tree's top and base are kept
  // for the next process; empty: remembered in this process only.
  std::filesystem::path state_file;
};

// Runs git with `args` in `cwd` and gives its standard output (invalid UTF-8
// replaced, not trimmed). Throws VcsFailure "command_failed" carrying
// `provider_id` and `operation`: the start error, "timed out after 30s", or
// git's trimmed standard error with its exit code.
kelvo_base::Task<std::string> git_at(std::filesystem::path cwd, std::vector<std::string> args,
                                     std::string provider_id, kelvo_api::version_control::VcsOperation operation,
                                     GitRunOptions options = {});

// What one run of git gave; without output it did not start, and
// start_error says why.
struct GitProcessRun {
  std::optional<kelvo_base::ProcessOutput> output;
  std::string start_error;
};

// Runs git with exactly `args` in `cwd` under the options' environment and
// time limit. A start error comes back rather than thrown, so that each
// caller words it as its own failure.
kelvo_base::Task<GitProcessRun> run_git_process(std::filesystem::path cwd, std::vector<std::string> args,
                                                GitRunOptions options);

// `args` led by the settings that keep git from starting a program the
// repository's own configuration names where the answer needs none (its
// file-system monitor).
std::vector<std::string> without_repository_programs(std::vector<std::string> args);

// "git " and the arguments joined with blanks: the command text of errors.
std::string command_text(const std::vector<std::string>& args);

// The repository-relative, "/"-separated form of `path`, refused with
// "path_invalid" when it is empty or absolute, starts with ":" (pathspec
// magic) or has an empty, "." or ".." part.
std::string normalized_relative_path(const std::string& provider_id, const std::string& path);

// Splits git's -z output at NUL bytes; the empty piece after the last NUL is
// dropped.
std::vector<std::string> split_nul(const std::string& text);

// Splits at line feeds, dropping a carriage return before one; a last line
// without a line feed counts.
std::vector<std::string> split_text_lines(const std::string& text);

}  // namespace kelvo_ext_git::git
