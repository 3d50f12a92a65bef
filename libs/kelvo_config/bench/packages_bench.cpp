// The package steps a start-up and a user wait on: the enabled-package
// snapshot of 50 installed local-folder packages, read afresh at every start
// (target: under 10 ms), the skill, command and theme folders derived from
// it, and one local-folder install (target: under 30 ms).
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "kelvo_base/testing/scratch.hpp"
#include "kelvo_config/packages/ops.hpp"
#include "kelvo_config/packages/snapshot.hpp"

namespace {

namespace fs = std::filesystem;
namespace pk = kelvo_config::packages;

// One package folder with a manifest, two skills, two commands and a theme.
void write_package(const fs::path& root, const std::string& id) {
  using kelvo_base::testing::write_below;
  write_below(root, "kelvo.toml", "[package]\nid = \"" + id + "\"\nversion = \"1.0.0\"\n");
  for (const char* skill : {"review", "lint"}) {
    write_below(root, std::string("skills/") + skill + "/SKILL.md",
                std::string("---\nname: ") + skill + "\ndescription: " + skill + " the code\n---\nSteps.\n");
  }
  write_below(root, "commands/ship.md", "Ship it.\n");
  write_below(root, "commands/check.md", "Check it.\n");
  write_below(root, "themes/dark.css", "Screen { background: black; }\n");
}

class InstalledPackages {
 public:
  explicit InstalledPackages(int count) {
    paths_.user_root = dir_.path() / "config";
    fs::create_directories(paths_.user_root);
    for (int i = 0; i < count; ++i) {
      const fs::path root = dir_.path() / "packages" / ("pkg-" + std::to_string(i));
      write_package(root, "pkg-" + std::to_string(i));
      pk::install_package(paths_, pk::PackageScope::User, root.string(), {});
    }
  }
  const pk::PackagePaths& paths() const { return paths_; }
  const fs::path& root() const { return dir_.path(); }

 private:
  kelvo_base::testing::TempDir dir_;
  pk::PackagePaths paths_;
};

void BM_SnapshotOfFiftyPackages(benchmark::State& state) {
  InstalledPackages installed(50);
  for (auto _ : state) {
    auto snapshot = pk::enabled_package_resources(installed.paths());
    if (snapshot.first.size() != 50) state.SkipWithError("the snapshot lost packages");
    benchmark::DoNotOptimize(snapshot);
  }
}
BENCHMARK(BM_SnapshotOfFiftyPackages)->Unit(benchmark::kMillisecond);

// What the skill, command and theme registries each ask for at start-up.
void BM_RegistryFoldersOfFiftyPackages(benchmark::State& state) {
  InstalledPackages installed(50);
  for (auto _ : state) {
    auto skills = pk::package_skill_roots(installed.paths());
    auto commands = pk::package_command_dirs(installed.paths());
    auto themes = pk::package_theme_dirs(installed.paths());
    if (skills.size() != 50 || commands.size() != 50 || themes.size() != 50) state.SkipWithError("folders lost");
    benchmark::DoNotOptimize(skills);
    benchmark::DoNotOptimize(commands);
    benchmark::DoNotOptimize(themes);
  }
}
BENCHMARK(BM_RegistryFoldersOfFiftyPackages)->Unit(benchmark::kMillisecond);

void BM_LocalFolderInstall(benchmark::State& state) {
  InstalledPackages installed(0);
  const fs::path source = installed.root() / "source";
  write_package(source, "review-kit");
  for (auto _ : state) {
    auto done = pk::install_package(installed.paths(), pk::PackageScope::User, source.string(), {});
    benchmark::DoNotOptimize(done);
    state.PauseTiming();
    pk::remove_package(installed.paths(), pk::PackageScope::User, "review-kit");
    state.ResumeTiming();
  }
}
BENCHMARK(BM_LocalFolderInstall)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
