/*
 * Resolves the tested program's path into one static string and hands out a pointer to it, which
 * the launch options then use. Those options take over the caller's words, folder and variables,
 * and append PATH and the sanitizer settings. Separately, the thread listing scans a data folder
 * on disk, and the count is the size of that list.
 */
#include "program_path.hpp"

#include <limits.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "kelvo_base/testing/sanitizer_env.hpp"

namespace {

#ifdef KELVO_PROGRAM_FROM_TESTS
std::string find_program() {
  char self[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return KELVO_PROGRAM_FROM_TESTS;
  std::string dir(self, static_cast<std::size_t>(n));
  // Keeps the slash: "/b/tests/t" becomes "/b/tests/", ready for the relative name.
  dir.erase(dir.rfind('/') + 1);
  return dir + KELVO_PROGRAM_FROM_TESTS;
}
#else
std::string find_program() { return {}; }
#endif

// Found before main: tests that fork call this in the child, where nothing
// may allocate.
const std::string program = find_program();

}  // namespace

// The pointer stays valid until static destruction.
const char* kelvo_program_path() { return program.c_str(); }

kelvo_base::ProcessOptions kelvo_program_options(std::vector<std::string> words, std::filesystem::path cwd,
                                                 std::vector<std::pair<std::string, std::string>> env) {
  kelvo_base::ProcessOptions o;
  o.program = kelvo_program_path();
  o.args = std::move(words);
  o.cwd = std::move(cwd);
  o.inherit_env = false;
  o.env = std::move(env);
  o.env.emplace_back("PATH", "/usr/bin:/bin");
  kelvo_base::testing::add_sanitizer_settings(o.env);
  return o;
}

// The tool discovery's folder sits beside the threads and is none.
std::vector<std::string> stored_thread_ids(const std::filesystem::path& data_dir) {
  std::vector<std::string> ids;
  std::error_code ec;
  // If `threads` is missing, ec is set and the loop sees an end iterator, so the list is empty.
  for (const auto& entry : std::filesystem::directory_iterator(data_dir / "threads", ec)) {
    const std::string name = entry.path().filename().string();
    if (name == "discovery-state") continue;
    if (entry.is_directory() && std::filesystem::exists(entry.path() / "metadata.json")) ids.push_back(name);
  }
  return ids;
}

std::size_t stored_thread_count(const std::filesystem::path& data_dir) { return stored_thread_ids(data_dir).size(); }
