// The runtime build loads the workspace's skills into the runtime and writes
// the discovery catalogue beside the configuration.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_base/files.hpp"
#include "kelvo_cli/bootstrap/runtime_build.hpp"
#include "kelvo_core/runtime/runtime.hpp"

namespace {

namespace fs = std::filesystem;

// A workspace as the current folder, with HOME and the configuration folder
// in a scratch folder; everything is put back afterwards.
class ScratchWorkspace {
 public:
  ScratchWorkspace() : old_cwd_(fs::current_path()) {
    std::string pattern = (fs::temp_directory_path() / "kelvo-wiring-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    root_ = pattern;
    fs::create_directories(root_ / "home");
    fs::create_directories(root_ / "ws");
    for (const char* name : {"HOME", "KELVO_CONFIG_DIR", "KELVO_DATA_DIR", "KELVO_DISCOVERY_CATALOG_DIR",
                             "KELVO_DISCOVERY_STATE_DIR"}) {
      if (const char* value = ::getenv(name)) saved_.emplace_back(name, value);
      ::unsetenv(name);
    }
    ::setenv("HOME", (root_ / "home").c_str(), 1);
    ::setenv("KELVO_CONFIG_DIR", (root_ / "config").c_str(), 1);
    fs::current_path(root_ / "ws");
  }
  ~ScratchWorkspace() {
    std::error_code ignored;
    fs::current_path(old_cwd_, ignored);
    for (const char* name : {"HOME", "KELVO_CONFIG_DIR", "KELVO_DISCOVERY_CATALOG_DIR"}) ::unsetenv(name);
    for (const auto& [name, value] : saved_) ::setenv(name.c_str(), value.c_str(), 1);
    fs::remove_all(root_, ignored);
  }
  const fs::path& root() const { return root_; }
  void write(const std::string& relative, std::string_view text) const {
    fs::create_directories((root_ / relative).parent_path());
    kelvo_base::write_file_atomic(root_ / relative, text);
  }

 private:
  fs::path old_cwd_;
  fs::path root_;
  std::vector<std::pair<std::string, std::string>> saved_;
};

kelvo::bootstrap::BuiltRuntime build(kelvo_config::Config config) {
  kelvo_base::Runtime loop({.worker_threads = 1});
  return loop.block_on(kelvo::bootstrap::build_runtime_with_config(std::move(config), kelvo::args::CliOptions{}));
}

TEST(WiringSkills, AWorkspaceSkillReachesTheRuntimeAndTheCatalogue) {
  ScratchWorkspace scratch;
  scratch.write("ws/.agents/skills/lint/SKILL.md", "---\nname: lint\ndescription: Lints the code\n---\nRun it.\n");
  auto built = build(kelvo_config::Config{});
  const auto snapshot = built.runtime->skills_snapshot();
  const auto lint = std::find_if(snapshot.skills.begin(), snapshot.skills.end(),
                                 [](const auto& skill) { return skill.descriptor.name == "lint"; });
  ASSERT_NE(lint, snapshot.skills.end());
  EXPECT_TRUE(std::holds_alternative<kelvo_api::skills::skill_source::Workspace>(lint->descriptor.source));
  EXPECT_EQ(lint->body.find("Run it."), 0u);

  const std::string index = kelvo_base::read_file(scratch.root() / "config" / "discovery" / "index.json");
  EXPECT_NE(index.find("skills:registry"), std::string::npos);
  const std::string skills_group =
      kelvo_base::read_file(scratch.root() / "config" / "discovery" / "skills" / "registry" / "index.json");
  EXPECT_NE(skills_group.find("lint"), std::string::npos);
}

TEST(WiringSkills, ABadSkillsSectionStopsTheBuildAndABadCatalogueFolderOnlyWarns) {
  ScratchWorkspace scratch;
  kelvo_config::Config bad;
  bad.skills = kelvo_config::SkillsConfig{kelvo_base::JsonObject{{"config", kelvo_base::Json("nope")}}};
  try {
    build(std::move(bad));
    FAIL() << "a malformed [skills] section was ignored";
  } catch (const kelvo_base::Error& error) {
    EXPECT_STREQ(error.what(), "invalid [skills] section");
  }

  scratch.write("not-a-folder", "x");
  ::setenv("KELVO_DISCOVERY_CATALOG_DIR", (scratch.root() / "not-a-folder").c_str(), 1);
  testing::internal::CaptureStderr();
  auto built = build(kelvo_config::Config{});
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(built.runtime, nullptr);
  EXPECT_EQ(err.rfind("warning: discovery catalog unavailable: ", 0), 0u) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
}

}  // namespace
