// Helpers shared by the configuration tests: a scratch folder, an
// environment map pointing the configuration directory into it, fixture
// files, and exact-message checks.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "kelvo_base/error.hpp"
#include "kelvo_base/files.hpp"
#include "kelvo_base/testing/scratch.hpp"
#include "kelvo_config/env.hpp"

namespace kelvo_config::testing {

namespace fs = std::filesystem;

class ScratchDir {
 public:
  const fs::path& path() const { return dir_.path(); }
  fs::path operator/(const std::string& name) const { return dir_.path() / name; }

 private:
  kelvo_base::testing::TempDir dir_;
};

using Vars = std::map<std::string, std::string, std::less<>>;

// An environment whose configuration directory is `dir`, plus `more`.
inline EnvLookup env_in(const fs::path& dir, Vars more = {}) {
  more.emplace("KELVO_CONFIG_DIR", dir.string());
  return env_from_map(std::move(more));
}

// Writes `text` to `path`, creating the folders above it.
inline void put(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// The whole chain of the kelvo_base::Error that `fn` throws; "<no error>"
// when it throws none.
inline std::string error_of(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const kelvo_base::Error& e) {
    return e.format_chain();
  }
  return "<no error>";
}

inline unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Runs `fn`, which must throw a std::exception whose what() is `message`.
template <class F>
::testing::AssertionResult throws_message(F&& fn, const std::string& message) {
  try {
    fn();
  } catch (const std::exception& e) {
    if (e.what() == message) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "threw \"" << e.what() << "\"\n  expected \"" << message << "\"";
  }
  return ::testing::AssertionFailure() << "did not throw; expected \"" << message << "\"";
}

}  // namespace kelvo_config::testing
