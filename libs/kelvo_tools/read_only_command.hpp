// Whether a shell command line can be told, from its text alone, to change
// nothing: only then may it run beside other calls that change nothing
// (while an edit or a command that writes runs alone). The reading is
// strict and never guesses: a plain list or pipeline of a few programs known
// to read only (cat, ls, grep, head, …), with their options checked where
// an option writes or runs something, words without expansions other than
// globs, and no redirection but into /dev/null or of stderr to stdout. Any
// other line (a variable, a substitution, a quote it cannot read, a program
// not in the list, a path to a program) is taken to write.
#pragma once

#include <string_view>

namespace kelvo_tools {

// `shell` is the program that will run the line (a path or a name): only the
// POSIX family (sh, bash, dash, zsh, ksh) is read; any other answers false.
bool command_only_reads(std::string_view shell, std::string_view command);

}  // namespace kelvo_tools
