// What the bootstrap does once the runtime exists: load the workspace's
// skills for it and build the discovery catalogue from its tools, sub-agents,
// those skills and the workspace's workflow imports.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "kelvo_base/thread.hpp"
#include "kelvo_api/late_tools.hpp"
#include "kelvo_api/skills.hpp"
#include "kelvo_config/env.hpp"
#include "kelvo_skills/config.hpp"
#include "kelvo_skills/registry.hpp"

namespace kelvo_api::extension {
class ExtensionRegistry;
}  // namespace kelvo_api::extension

namespace kelvo_config {
struct Config;
}  // namespace kelvo_config

namespace kelvo_extension_host::runtime_setup {

// The rules of [skills]; none without the section. A section that does not
// read throws "invalid [skills] section" over the reader's error: ignoring it
// would switch on skills the user switched off.
std::optional<std::vector<kelvo_skills::config::SkillConfigRule>> skill_rules(const kelvo_config::Config& config);

// The skill registry of the workspace, or of "." when the current folder is
// unknown. Never fails.
kelvo_skills::registry::SkillRegistry workspace_skills(
    const std::optional<std::filesystem::path>& workspace,
    const std::optional<std::vector<kelvo_skills::config::SkillConfigRule>>& rules);

// Builds the file-backed discovery catalogue of the registry's tools and
// sub-agents, these skills and the workflow imports found in `workspace`
// (none without one) in the folders the environment names. Never
// throws: a failure comes back as the one warning line
// "warning: discovery catalog unavailable: <error with its causes>\n";
// success is an empty text.
std::string initialize_discovery_catalog(const kelvo_api::extension::ExtensionRegistry& registry,
                                         const std::vector<kelvo_api::skills::Skill>& skills,
                                         const kelvo_config::EnvLookup& env = kelvo_config::process_env(),
                                         const std::optional<std::filesystem::path>& workspace = std::nullopt);

// A catalogue build running on a thread of its own. `wait` lets it finish,
// after its waits for sources still starting were ended: the program's end
// never waits for a server's start. The handle's going gives the build up
// (as `stop`) and joins it: a program that ends without asking for the
// build never waits for a huge workspace's scan, and the next start builds
// again.
class DiscoveryCatalogBuild {
 public:
  DiscoveryCatalogBuild() = default;
  DiscoveryCatalogBuild(kelvo_base::Thread thread, std::shared_ptr<const kelvo_api::tools::LateTools> late,
                        std::shared_ptr<std::atomic<bool>> stopped)
      : thread_(std::move(thread)), late_(std::move(late)), stopped_(std::move(stopped)) {}
  DiscoveryCatalogBuild(DiscoveryCatalogBuild&&) noexcept = default;
  DiscoveryCatalogBuild& operator=(DiscoveryCatalogBuild&& other) noexcept {
    stop();
    wait();
    thread_ = std::move(other.thread_);
    late_ = std::move(other.late_);
    stopped_ = std::move(other.stopped_);
    return *this;
  }
  ~DiscoveryCatalogBuild() {
    stop();
    wait();
  }
  void wait() {
    if (late_) late_->stop_blocking_waits();
    if (thread_.joinable()) thread_.join();
  }
  // From any thread, also while another waits: the build gives up before
  // its next file (a stopping program need not wait for a huge workspace's
  // scan), says nothing of it, and leaves no stamp, so the next start
  // builds again.
  void stop() const {
    if (stopped_) stopped_->store(true, std::memory_order_relaxed);
    if (late_) late_->stop_blocking_waits();
  }

 private:
  kelvo_base::Thread thread_;
  std::shared_ptr<const kelvo_api::tools::LateTools> late_;
  std::shared_ptr<std::atomic<bool>> stopped_;
};

// initialize_discovery_catalog on a thread of its own (inline when none can
// be had), so that the rest of the start goes on meanwhile; the discovery
// tools wait for it before they read the catalogue. `warn` gets the warning
// line, if any, on that thread. With `late`, the build first waits for its
// sources still starting (as a turn's first request does), so that the
// tools of servers that answer in time are in the catalogue, and builds it
// again whenever a later source joins.
DiscoveryCatalogBuild start_discovery_catalog(const kelvo_api::extension::ExtensionRegistry& registry,
                                              std::vector<kelvo_api::skills::Skill> skills,
                                              std::function<void(const std::string&)> warn,
                                              std::optional<std::filesystem::path> workspace = std::nullopt,
                                              std::shared_ptr<const kelvo_api::tools::LateTools> late = nullptr);

}  // namespace kelvo_extension_host::runtime_setup
