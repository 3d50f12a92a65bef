// A scratch folder removed at the end of the test, and error helpers.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "kelvo_base/testing/errors.hpp"
#include "kelvo_base/testing/scratch.hpp"

namespace kelvo_commands::testing {

namespace fs = std::filesystem;

class Scratch {
 public:
  const fs::path& path() const { return path_; }
  fs::path operator/(const std::string& relative) const { return path_ / relative; }
  fs::path write(const std::string& relative, std::string_view text) const {
    return kelvo_base::testing::write_below(path_, relative, text);
  }

 private:
  kelvo_base::testing::TempDir dir_;
  // Links resolved, as the loaders report paths.
  fs::path path_ = fs::canonical(dir_.path());
};

using kelvo_base::testing::error_chain;
using kelvo_base::testing::error_of;

}  // namespace kelvo_commands::testing
