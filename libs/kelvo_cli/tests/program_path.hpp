// The kelvo program that the black-box tests run, and how they run it.
// KELVO_PROGRAM expands to a call of kelvo_program_path(): the program is
// found beside the test binary rather than compiled in as an absolute path,
// so that clones in other folders share compiled objects.
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "kelvo_base/process.hpp"

const char* kelvo_program_path();

// Runs the program with `words` in `cwd` under an empty environment: `env`
// (HOME, the configuration and data folders, anything else the test sets),
// PATH=/usr/bin:/bin, and this process's sanitizer settings.
kelvo_base::ProcessOptions kelvo_program_options(std::vector<std::string> words, std::filesystem::path cwd,
                                                 std::vector<std::pair<std::string, std::string>> env);

// The threads stored under a data folder: the folders of `threads/` that
// hold a metadata.json.
std::size_t stored_thread_count(const std::filesystem::path& data_dir);
