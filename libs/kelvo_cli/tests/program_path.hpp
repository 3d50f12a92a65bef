// The kelvo program that the black-box tests run, and how they run it.
// KELVO_PROGRAM expands to a call of kelvo_program_path(): the program is
// found beside the test binary rather than compiled in as an absolute path,
// so that clones in other folders share compiled objects.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelvo_base/process.hpp"

const char* kelvo_program_path();

// How long one run of the program may take: long enough for a sanitizer build
// under load; a run that needs it has hung.
inline constexpr auto kRunLimit = std::chrono::seconds(60);

// Runs the program with `words` in `cwd` under an empty environment: `env`
// (HOME, the configuration and data folders, anything else the test sets),
// PATH=/usr/bin:/bin, and this process's sanitizer settings.
kelvo_base::ProcessOptions kelvo_program_options(std::vector<std::string> words, std::filesystem::path cwd,
                                                 std::vector<std::pair<std::string, std::string>> env);

// The whole of a file; "" when it cannot be read.
inline std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The threads stored under a data folder: the folders of `threads/` that
// hold a metadata.json.
std::size_t stored_thread_count(const std::filesystem::path& data_dir);
// The ids of those threads, in no order.
std::vector<std::string> stored_thread_ids(const std::filesystem::path& data_dir);

// The config.toml text that makes the fake model server (its base address,
// without "/v1") the default provider "fake" with the model "fake-model".
// Further lines of the [providers.fake] table may follow it.
inline std::string fake_provider_toml(std::string_view base_url, std::string_view protocol = "chat_completions") {
  std::string out = "model = \"kelvo/fake/fake-model\"\n\n[providers.fake]\nbase_url = \"";
  out.append(base_url);
  out += "/v1\"\nprotocol = \"";
  out.append(protocol);
  out += "\"\nmodels = [\"fake-model\"]\n";
  return out;
}

// A workspace whose discovery catalogue build takes long: 1,024 sparse
// 15 MiB command files in `workspace`'s .claude/commands, each read and
// hashed in full (some thirty seconds of scanning under the sanitizers),
// next to no disk.
inline void fill_with_large_commands(const std::filesystem::path& workspace) {
  const std::filesystem::path commands = workspace / ".claude" / "commands";
  std::filesystem::create_directories(commands);
  for (int i = 0; i < 1024; ++i) {
    const std::filesystem::path file = commands / ("c" + std::to_string(i) + ".md");
    std::ofstream(file).close();
    std::filesystem::resize_file(file, 15u << 20);
  }
}
