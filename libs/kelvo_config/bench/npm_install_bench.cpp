// An npm package install against a loopback registry, beside npm's own run of
// the same install, and around an npm stand-in that takes no time: the
// target is under 300 ms beyond npm. The registry serves
// one packument and its tarball; npm's cache lives in a private HOME, so both
// measures see the same warm cache and revalidate against the registry alike.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "kelvo_base/blocking_process.hpp"
#include "kelvo_base/files.hpp"
#include "kelvo_base/testing/scratch.hpp"
#include "kelvo_config/packages/ops.hpp"
#include "kelvo_fake_model_server/fake_model_server.hpp"

namespace {

namespace fs = std::filesystem;
namespace pk = kelvo_config::packages;
using kelvo_fake_model_server::ScriptedResponse;

bool have_npm() { return std::system("command -v npm >/dev/null 2>&1") == 0; }

// The registry, the package's tarball and a HOME whose .npmrc points at it.
class LoopbackRegistry {
 public:
  LoopbackRegistry() {
    using kelvo_base::testing::write_below;
    const fs::path source = dir_.path() / "src" / "package";
    write_below(source, "package.json", R"({"name":"review-kit","version":"1.0.0","kelvo":{"skills":["skills"]}})");
    write_below(source, "skills/review/SKILL.md", "---\nname: review\ndescription: Reviews\n---\nReview.\n");
    const fs::path tarball = dir_.path() / "review-kit-1.0.0.tgz";
    const std::string tar = "tar -czf '" + tarball.string() + "' -C '" + (dir_.path() / "src").string() + "' package";
    if (std::system(tar.c_str()) != 0) std::cerr << "tar failed\n";
    tarball_ = kelvo_base::read_file(tarball);
    const std::string base = server_.base_url();
    server_.set_fallback([this, base](const kelvo_fake_model_server::RecordedRequest& request) {
      if (request.path() == "/review-kit") {
        return ScriptedResponse::text(
            200, R"({"name":"review-kit","dist-tags":{"latest":"1.0.0"},"versions":{"1.0.0":{"name":"review-kit",)"
                 R"("version":"1.0.0","dist":{"tarball":")" + base + R"(/review-kit/-/review-kit-1.0.0.tgz"}}}})");
      }
      if (request.path() == "/review-kit/-/review-kit-1.0.0.tgz") {
        return ScriptedResponse::text(200, tarball_, "application/octet-stream");
      }
      return ScriptedResponse::text(404, R"({"error":"not found"})");
    });
    write_below(dir_.path() / "home", ".npmrc", "registry=" + base + "/\n");
    ::setenv("HOME", (dir_.path() / "home").c_str(), 1);
    ::setenv("npm_config_registry", (base + "/").c_str(), 1);
    ::setenv("npm_config_update_notifier", "false", 1);
  }
  const fs::path& root() const { return dir_.path(); }

 private:
  kelvo_base::testing::TempDir dir_;
  std::string tarball_;
  kelvo_fake_model_server::FakeModelServer server_;
};

LoopbackRegistry& registry() {
  static LoopbackRegistry shared;
  return shared;
}

// npm alone, with the flags the package fetch gives it.
void BM_NpmOwnInstall(benchmark::State& state) {
  if (!have_npm()) {
    state.SkipWithError("npm is not installed");
    return;
  }
  const fs::path prefix = registry().root() / "npm-prefix";
  auto install = [&] {
    kelvo_base::BlockingRunOptions options;
    options.argv = {"npm", "install", "review-kit@1.0.0", "--ignore-scripts", "--omit=dev", "--no-audit",
                    "--no-fund", "--prefix", prefix.string()};
    options.stdout_mode = kelvo_base::BlockingRunOptions::Stream::Null;
    options.stderr_mode = kelvo_base::BlockingRunOptions::Stream::Null;
    return kelvo_base::run_blocking(options).ok();
  };
  // Once untimed, to fill npm's cache.
  if (!install()) {
    state.SkipWithError("npm install failed");
    return;
  }
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(prefix);
    state.ResumeTiming();
    if (!install()) state.SkipWithError("npm install failed");
  }
}
BENCHMARK(BM_NpmOwnInstall)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(8);

// The whole package install: npm, then the copy into the store, the
// manifest, the resources and the settings file.
void BM_NpmPackageInstall(benchmark::State& state) {
  if (!have_npm()) {
    state.SkipWithError("npm is not installed");
    return;
  }
  pk::PackagePaths paths;
  paths.user_root = registry().root() / "config";
  fs::create_directories(paths.user_root);
  for (auto _ : state) {
    auto installed = pk::install_package(paths, pk::PackageScope::User, "npm:review-kit@1.0.0", {});
    if (installed.resources.size() != 1) state.SkipWithError("the package lost its skill");
    state.PauseTiming();
    pk::remove_package(paths, pk::PackageScope::User, "review-kit");
    state.ResumeTiming();
  }
}
BENCHMARK(BM_NpmPackageInstall)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(8);

// Kelvo's own share: the same install around an npm stand-in that only puts
// the unpacked package where npm would (a shell and one cp).
void BM_PackageInstallAroundAnInstantNpm(benchmark::State& state) {
  using kelvo_base::testing::write_below;
  const fs::path root = registry().root();
  write_below(root, "instant-npm.sh",
              "for last; do :; done\nmkdir -p \"$last/node_modules\" && cp -R '" + (root / "src" / "package").string() +
                  "' \"$last/node_modules/review-kit\"\n");
  pk::PackagePaths paths;
  paths.user_root = root / "instant-config";
  fs::create_directories(paths.user_root);
  pk::InstallOptions options;
  options.npm_command = std::vector<std::string>{"/bin/sh", (root / "instant-npm.sh").string()};
  for (auto _ : state) {
    auto installed = pk::install_package(paths, pk::PackageScope::User, "npm:review-kit@1.0.0", options);
    if (installed.resources.size() != 1) state.SkipWithError("the package lost its skill");
    state.PauseTiming();
    pk::remove_package(paths, pk::PackageScope::User, "review-kit");
    state.ResumeTiming();
  }
}
BENCHMARK(BM_PackageInstallAroundAnInstantNpm)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
