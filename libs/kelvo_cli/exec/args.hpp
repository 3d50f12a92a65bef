// The command line of `kelvo exec` and where its prompt comes from.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "kelvo_base/json.hpp"
#include "kelvo_cli/args.hpp"

namespace kelvo::exec {

struct ResumeLatest {};
struct ResumeThread {
  std::string thread_id;
};
// None: start a new thread.
using ResumeTarget = std::variant<std::monostate, ResumeThread, ResumeLatest>;

struct ExecCli {
  std::vector<std::filesystem::path> images;
  std::optional<std::string> prompt;
  std::optional<std::filesystem::path> output_last_message;
  args::CliOptions options;
  ResumeTarget resume;
  bool json = false;
  bool skip_git_repo_check = false;
  bool ephemeral = false;
  bool task_ledger_required = false;
  // Lines for standard error about how the words were read.
  std::vector<std::string> warnings;
};

// The help text, printed for "-h" or "--help" anywhere after "exec".
extern const std::string_view kExecHelp;
bool wants_help(const std::vector<std::string>& arguments);

// Throws kelvo_base::Error with the option's message; unknown words are
// prompt words, never errors.
ExecCli parse_exec_cli(const std::vector<std::string>& arguments);

// "-" reads all of standard input; no prompt reads it when it is not a
// terminal. Throws when standard input cannot be read, holds more than
// kMaxStdinPromptBytes or is not UTF-8.
std::optional<std::string> resolve_prompt(std::optional<std::string> prompt);

// The most a prompt on standard input may hold: as much as one request line
// of the stdio app server, and far more than any model's context. An endless
// producer (`yes | kelvo exec`) or a log of gigabytes is refused once past it
// instead of being read until memory runs out.
inline constexpr std::size_t kMaxStdinPromptBytes = std::size_t{64} << 20;
// All of `fd` up to its end; throws once it holds more than `max_bytes`.
std::string read_prompt_input(int fd, std::size_t max_bytes = kMaxStdinPromptBytes);
// The same over given input, for tests.
std::optional<std::string> resolve_prompt_from(std::optional<std::string> prompt, bool stdin_is_terminal,
                                               const std::function<std::string()>& read_stdin);

// One {"type": "image", "imageUrl": data URL} item per image, in order, as
// the other front ends send them: the file is read here, so that the model
// sees its bytes. Throws, naming the file, when one cannot be read or is no
// image.
kelvo_base::Json turn_input_items(const std::vector<std::filesystem::path>& images);

}  // namespace kelvo::exec
