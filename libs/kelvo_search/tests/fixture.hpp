// A scratch workspace with a private HOME, so that no user ignore file leaks
// into a walk.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "kelvo_base/testing/scratch.hpp"

namespace kelvo_search::testing {

// Gives each test a scratch folder with "home" and "ws" inside, HOME set to the first and files
// written below the second, missing parent folders included.
class Workspace : public ::testing::Test {
 protected:
  Workspace() : home_("HOME", (scratch_.path() / "home").string()), xdg_("XDG_CONFIG_HOME", std::nullopt) {
    std::filesystem::create_directories(scratch_.path() / "home");
    std::filesystem::create_directories(root());
  }
  std::filesystem::path root() const { return scratch_.path() / "ws"; }
  std::filesystem::path scratch() const { return scratch_.path(); }
  void write(const std::filesystem::path& relative, std::string_view text) const {
    auto path = root() / relative;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }

 private:
  // Must stay the first member: home_ is initialised from its path, and members are destroyed in
  // reverse order, so the folder outlives both environment overrides.
  kelvo_base::testing::TempDir scratch_;
  kelvo_base::testing::ScopedEnv home_;
  kelvo_base::testing::ScopedEnv xdg_;
};

}  // namespace kelvo_search::testing
