#include "kelvo_extension_host/runtime_setup.hpp"

#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <system_error>
#include <utility>

#include "kelvo_api/discovery.hpp"
#include "kelvo_api/late_tools.hpp"
#include "kelvo_api/registry.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_config/config.hpp"
#include "kelvo_config/workflow_import/scanner.hpp"
#include "kelvo_extension_host/discovery_catalog.hpp"
#include "kelvo_skills/workspace.hpp"

namespace kelvo_extension_host::runtime_setup {

std::optional<std::vector<kelvo_skills::config::SkillConfigRule>> skill_rules(const kelvo_config::Config& config) {
  if (!config.skills) return std::nullopt;
  try {
    return kelvo_skills::config::read_skills_config(*config.skills).config;
  } catch (...) {
    kelvo_base::rethrow_with_context("invalid [skills] section");
  }
}

kelvo_skills::registry::SkillRegistry workspace_skills(
    const std::optional<std::filesystem::path>& workspace,
    const std::optional<std::vector<kelvo_skills::config::SkillConfigRule>>& rules) {
  return kelvo_skills::workspace::build_skills_registry(workspace.value_or(std::filesystem::path(".")), rules);
}

namespace {

discovery_catalog::CatalogSources catalog_sources(const kelvo_api::extension::ExtensionRegistry& registry) {
  const auto& services = registry.services();
  return {services.tool_contributors, services.subagent_dispatchers};
}

std::vector<kelvo_api::skills::SkillDescriptor> descriptors_of(const std::vector<kelvo_api::skills::Skill>& skills) {
  std::vector<kelvo_api::skills::SkillDescriptor> descriptors;
  descriptors.reserve(skills.size());
  for (const auto& skill : skills) descriptors.push_back(skill.descriptor);
  return descriptors;
}

std::string build_catalog(const discovery_catalog::CatalogSources& sources,
                          const std::vector<kelvo_api::skills::SkillDescriptor>& descriptors,
                          const kelvo_config::EnvLookup& env, const std::optional<std::filesystem::path>& workspace,
                          const std::function<bool()>& stopped = {}) {
  try {
    // Other agents' setups in the workspace are offered as imports.
    std::vector<kelvo_api::workflow::WorkflowImportItem> imports;
    if (workspace && !workspace->empty()) {
      kelvo_config::workflow_import::WorkflowImportScanOptions options;
      options.workspace = *workspace;
      options.env = env;
      imports = kelvo_config::workflow_import::scan_workflow_imports(options, stopped).items;
    }
    // Unchanged inputs leave the last build's files as they are.
    discovery_catalog::refresh_file_backed_catalog(sources, imports, descriptors,
                                                   discovery_catalog::DiscoveryCatalogPaths::from_env(env), stopped);
    return {};
  } catch (const kelvo_base::Error& error) {
    return "warning: discovery catalog unavailable: " + error.format_chain() + "\n";
  } catch (const std::exception& error) {
    return std::string("warning: discovery catalog unavailable: ") + error.what() + "\n";
  }
}

// Ends the rebuild when the job is done or dropped unrun.
struct RebuildMark {
  RebuildMark() { kelvo_api::discovery::catalog_rebuild_started(); }
  ~RebuildMark() { kelvo_api::discovery::catalog_rebuild_finished(); }
  RebuildMark(const RebuildMark&) = delete;
  RebuildMark& operator=(const RebuildMark&) = delete;
};

}  // namespace

std::string initialize_discovery_catalog(const kelvo_api::extension::ExtensionRegistry& registry,
                                         const std::vector<kelvo_api::skills::Skill>& skills,
                                         const kelvo_config::EnvLookup& env,
                                         const std::optional<std::filesystem::path>& workspace) {
  return build_catalog(catalog_sources(registry), descriptors_of(skills), env, workspace);
}

DiscoveryCatalogBuild start_discovery_catalog(const kelvo_api::extension::ExtensionRegistry& registry,
                                              std::vector<kelvo_api::skills::Skill> skills,
                                              std::function<void(const std::string&)> warn,
                                              std::optional<std::filesystem::path> workspace,
                                              std::shared_ptr<const kelvo_api::tools::LateTools> late) {
  auto mark = std::make_shared<RebuildMark>();
  // Made before any source can join, so that a reader who saw the join
  // waits for the build that takes it in.
  auto follow = late ? std::make_shared<kelvo_api::discovery::CatalogFollow>(late) : nullptr;
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto job = [mark, follow, sources = catalog_sources(registry), descriptors = descriptors_of(skills),
              warn = std::move(warn), workspace = std::move(workspace), late, stop](bool following) mutable {
    const std::function<bool()> stopped = [stop] { return stop->load(std::memory_order_relaxed); };
    if (late) late->wait_started();
    // Taken before the build reads the tools: a source that joins meanwhile
    // makes the next build.
    std::uint64_t seen = late ? late->generation() : 0;
    std::string warning = build_catalog(sources, descriptors, kelvo_config::process_env(), workspace, stopped);
    // A build given up for a stopping program is no news to its user.
    if (!warning.empty() && !stopped()) warn(warning);
    if (follow) follow->built(seen);
    mark.reset();
    // A server that joins after its start-up limit comes into the catalogue
    // when it does; the same warning is not repeated.
    while (following && late && !stopped()) {
      const std::optional<std::uint64_t> next = late->next_change(seen);
      if (!next) break;
      seen = *next;
      RebuildMark rebuilding;
      std::string again = build_catalog(sources, descriptors, kelvo_config::process_env(), workspace, stopped);
      if (follow) follow->built(seen);
      if (stopped()) break;
      if (!again.empty() && again != warning) warn(again);
      warning = std::move(again);
    }
    // Readers no longer wait for changes this build does not follow.
    follow.reset();
  };
  try {
    return DiscoveryCatalogBuild(kelvo_base::Thread({"kelvo-catalog"}, [job]() mutable { job(true); }), late, stop);
  } catch (const std::system_error&) {
    // No thread to be had: build it here, once.
  }
  job(false);
  return {};
}

}  // namespace kelvo_extension_host::runtime_setup
