// The scripted interactive `claude` (tests/fake_claude/main.cc), built
// beside the test binaries, and a folder to run it from: `dir()` holds a
// `claude` link to it for PATH, and the log it writes.
#pragma once

#include <limits.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "kelvo_base/testing/scratch.hpp"

namespace kelvo_ext_claude_code_backend::testing {

// `relative` is the fake's folder as seen from the running test binary's.
inline std::filesystem::path fake_claude_binary(const std::string& relative = ".") {
  char self[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  std::filesystem::path dir = std::filesystem::path(std::string(self, n > 0 ? static_cast<std::size_t>(n) : 0))
                                  .parent_path();
  return std::filesystem::weakly_canonical(dir / relative / "kelvo-fake-claude");
}

class FakeClaude {
 public:
  explicit FakeClaude(const std::string& relative = ".") {
    std::filesystem::create_directories(bin());
    std::filesystem::create_symlink(fake_claude_binary(relative), program());
    std::filesystem::create_directories(log());
  }
  std::filesystem::path bin() const { return dir_.path() / "bin"; }
  std::filesystem::path program() const { return bin() / "claude"; }
  // Where the fake logs, given to it as KELVO_FAKE_CLAUDE_LOG.
  std::filesystem::path log() const { return dir_.path() / "log"; }
  const std::filesystem::path& dir() const { return dir_.path(); }
  std::vector<std::string> lines(const char* name) const {
    std::ifstream in(log() / name);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

 private:
  kelvo_base::testing::TempDir dir_;
};

}  // namespace kelvo_ext_claude_code_backend::testing
