// What `kelvo --help` and `kelvo SUBCOMMAND --help` print, and the refusal of
// words a command does not know. Help is answered before anything is built:
// no runtime, no stored thread, no listener.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo_base/error.hpp"

namespace kelvo::help {

// The page of `kelvo --help`: what kelvo is, its subcommands, the global
// options and where the documentation is.
std::string_view program_help();

// The usage text of a subcommand word (an alias gives its command's), ending
// in a line feed; none for a word that is no subcommand.
std::optional<std::string> subcommand_usage(std::string_view word);

// "--help" or "-h" among the words, before a "--" that ends the options.
bool asks_for_help(const std::vector<std::string>& words);

// Answers a request for help in the arguments (after --config-dir is taken
// out): prints the page or the usage on standard output and gives the exit
// status 0. Nothing for arguments that ask for no help.
std::optional<int> answer_help(const std::vector<std::string>& arguments);

// A word or option that a command does not know: what() is the problem on
// its first line and then the command's usage. The program reports it
// without the "Error: " report and ends with status 2, before it has started
// anything.
class UsageError : public kelvo_base::Error {
 public:
  UsageError(std::string_view command, const std::string& problem);
};

inline constexpr int kUsageExitStatus = 2;

}  // namespace kelvo::help
