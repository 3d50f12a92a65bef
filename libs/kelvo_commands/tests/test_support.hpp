// A scratch folder removed at the end of the test, and error helpers.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "kelvo_base/error.hpp"
#include "kelvo_base/files.hpp"

namespace kelvo_commands::testing {

namespace fs = std::filesystem;

class Scratch {
 public:
  Scratch() {
    std::string pattern = (fs::temp_directory_path() / "kelvo-commands-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = fs::canonical(pattern);
  }
  ~Scratch() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;

  const fs::path& path() const { return path_; }
  fs::path operator/(const std::string& relative) const { return path_ / relative; }

  fs::path write(const std::string& relative, std::string_view text) const {
    fs::path p = path_ / relative;
    fs::create_directories(p.parent_path());
    kelvo_base::write_file_atomic(p, text);
    return p;
  }

 private:
  fs::path path_;
};

// The outermost message of the kelvo_base::Error that `fn` throws.
template <class F>
std::string error_of(F&& fn) {
  try {
    fn();
  } catch (const kelvo_base::Error& e) {
    return e.what();
  }
  ADD_FAILURE() << "no kelvo_base::Error thrown";
  return {};
}

template <class F>
std::string chain_of(F&& fn) {
  try {
    fn();
  } catch (const kelvo_base::Error& e) {
    return e.format_chain();
  }
  ADD_FAILURE() << "no kelvo_base::Error thrown";
  return {};
}

}  // namespace kelvo_commands::testing
