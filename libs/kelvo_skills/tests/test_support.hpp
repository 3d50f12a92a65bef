// A scratch folder with HOME pointed into it, so that nothing a test loads
// can come from the real home folder, and a helper for error chains.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "kelvo_base/testing/errors.hpp"
#include "kelvo_base/testing/scratch.hpp"

namespace kelvo_skills::testing {

namespace fs = std::filesystem;

class ScratchHome {
 public:
  const fs::path& path() const { return dir_.path(); }
  // Writes `text` at `relative`, creating its folders; returns the path.
  fs::path write(const std::string& relative, std::string_view text) const {
    return kelvo_base::testing::write_below(dir_.path(), relative, text);
  }

 private:
  static std::string home_in(const fs::path& dir) {
    fs::create_directories(dir / "home");
    return (dir / "home").string();
  }

  kelvo_base::testing::TempDir dir_;
  kelvo_base::testing::ScopedEnv home_{"HOME", home_in(dir_.path())};
};

using kelvo_base::testing::error_chain;

}  // namespace kelvo_skills::testing
