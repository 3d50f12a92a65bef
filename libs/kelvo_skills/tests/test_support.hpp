// A scratch folder with HOME pointed into it, so that nothing a test loads
// can come from the real home folder, and a helper for error chains.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "kelvo_base/error.hpp"
#include "kelvo_base/files.hpp"

namespace kelvo_skills::testing {

namespace fs = std::filesystem;

class ScratchHome {
 public:
  ScratchHome() {
    std::string pattern = (fs::temp_directory_path() / "kelvo-skills-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
    if (const char* home = ::getenv("HOME")) old_home_ = home;
    fs::create_directories(path_ / "home");
    ::setenv("HOME", (path_ / "home").c_str(), 1);
  }
  ~ScratchHome() {
    if (old_home_) {
      ::setenv("HOME", old_home_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  ScratchHome(const ScratchHome&) = delete;
  ScratchHome& operator=(const ScratchHome&) = delete;

  const fs::path& path() const { return path_; }

  // Writes `text` at `relative`, creating its folders; returns the path.
  fs::path write(const std::string& relative, std::string_view text) const {
    fs::path p = path_ / relative;
    fs::create_directories(p.parent_path());
    kelvo_base::write_file_atomic(p, text);
    return p;
  }

 private:
  fs::path path_;
  std::optional<std::string> old_home_;
};

// The chain of the kelvo_base::Error that `fn` throws ("outer: inner").
template <class F>
std::string error_chain(F&& fn) {
  try {
    fn();
  } catch (const kelvo_base::Error& e) {
    return e.format_chain();
  }
  ADD_FAILURE() << "no kelvo_base::Error thrown";
  return {};
}

}  // namespace kelvo_skills::testing
