/*
 * Builds a complete runtime from an extension registry and its settings, and has the store write
 * what it still holds when the runtime ends. Creation checks the settings first, then gathers
 * store, tools, media service and folders as local values and moves them through one bundle into
 * the private constructor. The weak self pointer and the append-failure handler follow, since both
 * need the finished shared pointer, and the start-up events go out last. From then on the settings
 * can still change and are read as copies under a lock, while the registry and the store pointer
 * stay as they were set.
 */
#include "kelvo_core/runtime/runtime.hpp"

#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

#include "kelvo_api/catalog.hpp"
#include "kelvo_api/events/payloads.hpp"
#include "kelvo_api/registry.hpp"
#include "kelvo_api/thread_store.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_base/time.hpp"
#include "kelvo_core/events/emission.hpp"
#include "kelvo_core/runtime/agent_control.hpp"
#include "kelvo_core/runtime/model_policy.hpp"
#include "kelvo_core/media_generation/image_tool.hpp"
#include "kelvo_core/runtime/model_profiles.hpp"
#include "kelvo_core/threads/event_tools.hpp"
#include "kelvo_core/runtime/turn_registry.hpp"
#include "kelvo_core/teams/team_manager.hpp"
#include "kelvo_core/threads/state.hpp"

namespace kelvo_core::runtime {

namespace {

using kelvo_api::events::EventKind;
using kelvo_api::extension::ExtensionRegistry;

void validate_settings(const ExtensionRegistry& registry, const RuntimeConfig& config) {
  // An absent window passes; only an explicit zero is refused.
  if (config.model_context_window && *config.model_context_window == 0) {
    throw kelvo_base::Error("model_context_window must be positive");
  }
  if (registry.services().inference_engines.empty()) {
    throw kelvo_base::Error("at least one inference engine must be registered");
  }
  if (config.reasoning) {
    // Only Gemini rows are checked here: other providers tolerate an effort
    // they do not list, and the turn's own preparation checks it again.
    const auto* entry = kelvo_api::catalog::lookup_provider_model(config.provider, config.model);
    // A model the catalogue does not know gives a null entry and passes without an effort check.
    if (entry != nullptr && entry->provider == "gemini") {
      model_policy::validate_reasoning_effort(config.provider, config.model, *config.reasoning);
    }
  }
  model_profiles::validate_runtime_inference_router_config(registry, config);
}

// Runs the contributors in registration order and stops at the first that fails. The error is
// rethrown inside the handler, while it is still the current exception, with the contributor's id
// added so that the failing extension can be told apart.
void contribute_tools(const ExtensionRegistry& registry, kelvo_api::tools::ToolRegistry& tools) {
  for (const auto& contributor : registry.services().tool_contributors) {
    try {
      contributor->contribute(tools);
    } catch (const std::exception&) {
      kelvo_base::rethrow_with_context("tool contributor " + contributor->id() + " failed");
    }
  }
}

// The error_code overload reports failure without throwing, so callers see a kelvo_base::Error
// like the other construction failures and not a filesystem_error.
std::filesystem::path current_folder() {
  std::error_code error;
  std::filesystem::path folder = std::filesystem::current_path(error);
  if (error) throw kelvo_base::Error("failed to read the current directory: " + error.message());
  return folder;
}

}  // namespace

// Loads the counters one after another, so the result is no single instant: of two counters raised
// together during the call, one may show the change and the other not.
kelvo_api::lifecycle::LifecycleMetricsSnapshot LifecycleCounters::snapshot() const noexcept {
  constexpr auto order = std::memory_order_acquire;
  kelvo_api::lifecycle::LifecycleMetricsSnapshot out;
  out.shutdown_drain_count = shutdown_drain_count.load(order);
  out.clean_shutdown_count = clean_shutdown_count.load(order);
  out.deadline_exceeded_count = deadline_exceeded_count.load(order);
  out.persistence_failed_count = persistence_failed_count.load(order);
  out.restart_reconciliation_count = restart_reconciliation_count.load(order);
  out.lifecycle_persistence_failure_count = lifecycle_persistence_failure_count.load(order);
  out.shutdown_drain_duration_ms_total = shutdown_drain_duration_ms_total.load(order);
  out.provider_cleanup_confirmed_count = provider_cleanup_confirmed_count.load(order);
  out.provider_cleanup_timed_out_count = provider_cleanup_timed_out_count.load(order);
  out.provider_cleanup_unknown_count = provider_cleanup_unknown_count.load(order);
  return out;
}

// Everything construction builds before the runtime object exists, so that
// a failure leaves nothing behind.
struct Runtime::Pieces {
  std::shared_ptr<const ExtensionRegistry> registry;
  RuntimeConfig config;
  event_bus::EventBus bus;
  std::shared_ptr<kelvo_api::thread::ThreadStore> thread_store;
  kelvo_api::tools::ToolRegistry tools;
  std::shared_ptr<const media_generation::MediaGenerationService> media_generation;
  context_artifacts::ContextArtifactPlacement context_artifacts;
  // The folders in effect, after the defaults are applied; the optional values inside config stay
  // as the caller gave them.
  std::filesystem::path workspace;
  std::filesystem::path state_dir;
};

std::shared_ptr<Runtime> Runtime::create(std::shared_ptr<const ExtensionRegistry> registry, RuntimeConfig config) {
  return create(std::move(registry), std::move(config), event_bus::EventBus(event_bus::kRuntimeEventCapacity));
}

std::shared_ptr<Runtime> Runtime::create(std::shared_ptr<const ExtensionRegistry> registry, RuntimeConfig config,
                                         event_bus::EventBus bus) {
  // Must come first, as the settings check dereferences the registry.
  if (!registry) throw std::invalid_argument("Runtime::create needs an extension registry");
  validate_settings(*registry, config);

  const auto& services = registry->services();
  std::shared_ptr<kelvo_api::thread::ThreadStore> thread_store;
  // Only the first registered factory is used. Without one the store stays null, which the
  // placement choice and the destructor both have to accept.
  if (!services.thread_store_factories.empty()) thread_store = services.thread_store_factories.front()->create();

  kelvo_api::tools::ToolRegistry tools;
  // When the registry hands over a tool set, that set is taken and the contributors are not run
  // here; otherwise they run now.
  if (auto contributed = registry->take_contributed_tools()) {
    tools = std::move(*contributed);
  } else {
    contribute_tools(*registry, tools);
  }

  agent_control::contribute_agent_control_tools(tools);
  threads::contribute_event_tools(tools);

  // One service is shared by the image tool and the runtime itself. It reads the settings here,
  // before they are moved away below.
  auto media = std::make_shared<const media_generation::MediaGenerationService>(services.media_generator_providers,
                                                                                config.media_generation);
  tools.replace(std::make_shared<media_generation::MediaGenerateImageTool>(media));

  // Read even when the workspace is configured: a process without a
  // readable current folder cannot run tools reliably.
  std::filesystem::path cwd = current_folder();
  // A configured workspace wins over the current folder, and the state folder follows whichever
  // was chosen. With no settings and a current folder of /srv/app, the state goes to
  // /srv/app/.kelvo; with the workspace set to /data it goes to /data/.kelvo.
  std::filesystem::path workspace = config.workspace ? *config.workspace : std::move(cwd);
  std::filesystem::path state_dir = config.state_dir ? *config.state_dir : workspace / ".kelvo";

  // Takes the raw pointer while the local still owns the store; the next statement moves it away.
  auto placement = context_artifacts::choose_context_artifact_placement(thread_store.get());

  // The initialisers are positional and must keep the order of the fields in Pieces. The locals
  // named here are spent afterwards, so later code goes through the runtime.
  Pieces parts{std::move(registry), std::move(config), std::move(bus), std::move(thread_store), std::move(tools),
              std::move(media),    std::move(placement), std::move(workspace), std::move(state_dir)};
  // The constructor is private, so std::make_shared could not call it.
  std::shared_ptr<Runtime> runtime(new Runtime(std::move(parts)));
  // Cannot be done in the constructor, where no shared pointer owns the object yet; until this
  // line shared_self() returns null.
  runtime->self_ = runtime;
  runtime->threads_->append_failure_handler = events::make_append_failure_handler(runtime, runtime->threads_);

  // Published on the bus directly: no thread store or sink takes start-up
  // events.
  kelvo_api::events::core_events::RuntimeStarted started{kelvo_base::DateTime::now_utc()};
  runtime->bus_.emit(kelvo_api::events::make_event<EventKind::RuntimeStarted>(std::move(started)));
  for (const auto& manifest : runtime->registry_->manifests()) {
    kelvo_api::events::core_events::ExtensionRegistered registered{manifest.id, kelvo_base::DateTime::now_utc()};
    runtime->bus_.emit(kelvo_api::events::make_event<EventKind::ExtensionRegistered>(std::move(registered)));
  }
  return runtime;
}

// Members are initialised in the order the class declares them, whatever the order of this list.
// Two steps depend on it: team_data_dir_ is copied out of the settings before config_ takes them,
// and the team manager, built last, reads the finished team_data_dir_ or uses the default folder.
Runtime::Runtime(Pieces parts)
    : registry_(std::move(parts.registry)),
      thread_store_(std::move(parts.thread_store)),
      tool_registry_(std::move(parts.tools)),
      bus_(std::move(parts.bus)),
      media_generation_(std::move(parts.media_generation)),
      context_artifacts_(std::move(parts.context_artifacts)),
      workspace_(std::move(parts.workspace)),
      state_dir_(std::move(parts.state_dir)),
      team_data_dir_(parts.config.team_data_dir),
      config_(std::move(parts.config)),
      turns_(std::make_unique<TurnRegistry>()),
      team_manager_(std::make_shared<teams::TeamManager>(team_data_dir_ ? *team_data_dir_
                                                                        : teams::default_team_data_dir())) {}

// What the store still holds back is written while the runtime can report
// its failures.
Runtime::~Runtime() {
  // Runs in the destructor's body, when the bus and the other members still exist; they are
  // destroyed only after it returns.
  if (thread_store_) thread_store_->write_deferred_events();
}

RuntimeConfig Runtime::config() const {
  // The returned copy is complete before the lock is released, so a concurrent edit_config is seen
  // either wholly or not at all.
  std::shared_lock lock(config_mutex_);
  return config_;
}

// The view keeps a plain reference to the runtime that contains it, which holds because a Runtime
// can be neither copied nor moved.
const kelvo_api::tools::ToolRegistry& Runtime::ToolCatalogView::tool_registry() const {
  return runtime_.tool_registry();
}

std::shared_ptr<kelvo_api::inference_engine::InferenceEngine> Runtime::ToolCatalogView::engine_for(
    std::string_view provider) const {
  // Lookup errors of the runtime, such as an unregistered provider, pass through to the caller.
  return runtime_.engine_for(provider);
}

}  // namespace kelvo_core::runtime
