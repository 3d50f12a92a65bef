// Creating threads: new empty threads, seeded children, and the runner
// binding a new thread asks for.
#include <utility>

#include "kelvo_api/events/payloads.hpp"
#include "kelvo_api/registry.hpp"
#include "kelvo_api/remote_runner.hpp"
#include "kelvo_api/thread_store.hpp"
#include "kelvo_api/tool_preparation.hpp"
#include "kelvo_base/async.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_base/time.hpp"
#include "kelvo_base/uuid.hpp"
#include "kelvo_core/runtime/model_policy.hpp"
#include "kelvo_core/runtime/runtime.hpp"
#include "kelvo_core/runtime/tool_advertisement.hpp"

namespace kelvo_core::runtime {

namespace {

using kelvo_api::remote_runner::RemoteRunnerProvider;

// Judges the text alone, because the path belongs to the runner's file system and cannot be looked
// up here. An empty text and a relative one such as "srv/app" are both refused.
bool is_absolute_path_text(std::string_view text) { return !text.empty() && text.front() == '/'; }

[[noreturn]] void throw_not_installed(std::string_view provider_id) {
  throw kelvo_base::Error("remote runner provider " + kelvo_base::debug_quote(provider_id) + " is not installed");
}

// What a new thread's first round will most likely offer.
struct ThreadTools {
  // The fields are copies, since the job that reads them can still be running after the creating
  // call has returned.
  RuntimeConfig settings;
  std::string provider;
  std::string model;
  std::vector<std::string> tool_allowlist;
  std::vector<kelvo_api::tools::ToolSpec> external_tools;
};

// Holds the runtime until the blocking job is done (a runtime that stops
// joins its blocking pool before it drops its tasks); the job holds the
// engine `preparer` belongs to.
kelvo_base::Task<void> run_tool_preparation(std::shared_ptr<Runtime> runtime,
                                            std::shared_ptr<const kelvo_api::inference_engine::InferenceEngine> engine,
                                            const kelvo_api::inference_engine::PreparesTools* preparer,
                                            std::shared_ptr<const ThreadTools> tools) {
  // A raw pointer is enough for the job: this coroutine's frame keeps `runtime` until the await
  // below has ended. The job therefore never holds a reference whose release could destroy the
  // runtime on a blocking thread.
  const Runtime* raw = runtime.get();
  auto job = kelvo_base::spawn_blocking([raw, engine = std::move(engine), preparer, tools] {
    const auto profile =
        model_policy::model_profile_for_provider_model(tools->settings, tools->provider, tools->model);
    preparer->prepare_tools(tool_advertisement::filtered_tool_specs(raw->tool_catalog(), tools->settings, tools->model,
                                                                    tools->provider, profile, tools->tool_allowlist,
                                                                    tools->external_tools));
  });
  try {
    co_await std::move(job);
  } catch (const std::exception&) {
    // Only a cache stays cold: the first request writes the tools itself.
  }
}

// A thread's first request writes its tools' definitions (a fresh process
// has written none), and its turn would wait for that. An engine that keeps
// what it writes gets the thread's tools now, off the turn's path, while the
// client goes on from creating the thread to starting its turn.
void prepare_thread_tools(const Runtime& runtime, const kelvo_api::thread::ThreadMetadata& metadata,
                          RuntimeConfig settings) {
  // Spawning needs a current async runtime, and the tool list depends on both provider and model,
  // so without any of these the preparation is skipped and creation goes on.
  if (kelvo_base::Runtime::current() == nullptr || !metadata.provider || !metadata.model) return;
  // The background task has to own a share of the runtime; if none can be had, nothing is started.
  auto self = runtime.shared_self();
  if (!self) return;
  std::shared_ptr<kelvo_api::inference_engine::InferenceEngine> engine;
  try {
    engine = runtime.engine_for(*metadata.provider);
  } catch (const std::exception&) {
    return;  // an unknown provider fails at the turn
  }
  // Preparing tools is an optional interface, so an engine without it yields null here. The result
  // points into the object that `engine` owns, which is why both are handed on together; moving
  // the shared pointer leaves that object where it is.
  const auto* preparer = dynamic_cast<const kelvo_api::inference_engine::PreparesTools*>(engine.get());
  if (preparer == nullptr) return;
  auto tools = std::make_shared<ThreadTools>(
      ThreadTools{std::move(settings), *metadata.provider, *metadata.model, metadata.tool_allowlist,
                  metadata.external_tools});
  kelvo_base::spawn(run_tool_preparation(std::move(self), std::move(engine), preparer, std::move(tools)));
}

}  // namespace

// The first provider with a matching id wins. Null means not installed, and the callers treat that
// differently: resolve_thread_runner_binding throws, while create_thread_with leaves a default
// destination unbound.
std::shared_ptr<RemoteRunnerProvider> Runtime::remote_runner_provider_by_id(std::string_view provider_id) const {
  for (const auto& provider : registry_->services().remote_runner_providers) {
    if (provider->id() == provider_id) return provider;
  }
  return nullptr;
}

// Builds a binding in three steps: find the provider, trim and check the paths, then let the
// provider judge the finished destination. A failure in any step throws, so the caller gets a
// complete binding or none. A workspace of "srv/app" stops at the second step, before the provider
// is asked.
kelvo_base::Task<kelvo_api::remote_runner::ThreadRunnerBinding> Runtime::resolve_thread_runner_binding(
    std::string thread_id, threads::ThreadRunnerSelection selection) {
  auto provider = remote_runner_provider_by_id(selection.provider_id);
  if (!provider) throw_not_installed(selection.provider_id);
  std::string workspace(kelvo_base::trim(selection.workspace));
  if (!is_absolute_path_text(workspace)) {
    throw kelvo_base::Error("runner workspace must be an absolute path on the runner: " +
                            kelvo_base::debug_quote(workspace));
  }
  std::vector<std::string> read_roots;
  read_roots.reserve(selection.read_roots.size());
  for (const auto& root : selection.read_roots) {
    std::string trimmed(kelvo_base::trim(root));
    if (!is_absolute_path_text(trimmed)) {
      throw kelvo_base::Error("runner read root must be an absolute path on the runner: " +
                              kelvo_base::debug_quote(trimmed));
    }
    read_roots.push_back(std::move(trimmed));
  }
  kelvo_api::remote_runner::RunnerDestination destination;
  // The id follows from the thread, so thread "ab12" gets "thread-ab12". Two threads with the same
  // provider and config still have destinations that can be told apart.
  destination.id = "thread-" + thread_id;
  destination.provider_id = selection.provider_id;
  destination.config = std::move(selection.config);
  co_await provider->validate_destination(destination);
  kelvo_api::remote_runner::ThreadRunnerBinding binding;
  binding.destination = std::move(destination);
  binding.workspace = std::move(workspace);
  binding.read_roots = std::move(read_roots);
  co_return binding;
}

// Tool names, the workspace and the runner are checked before the store is touched, so a request
// refused by one of these checks leaves neither a stored thread nor an event.
kelvo_base::Task<kelvo_api::thread::ThreadMetadata> Runtime::create_thread_with(threads::CreateThreadRequest request) {
  for (const auto& tool : request.external_tools) {
    if (tool.name == "computer") {
      throw kelvo_base::Error(
          "computer is reserved for the native browser binding; rename the external function tool");
    }
  }
  // One copy of the settings serves the whole creation. The awaits below can suspend, and reading
  // the configuration again afterwards could mix old and new defaults in one thread.
  RuntimeConfig settings = config();
  const kelvo_base::DateTime now = kelvo_base::DateTime::now_utc();
  std::string workspace = kelvo_api::thread::validate_thread_workspace(request.workspace).string();
  // Provider and model fall back separately: a request that names only a model is combined with
  // the provider from the settings.
  std::string provider = request.provider ? *request.provider : settings.provider;
  std::string model = request.model ? *request.model : settings.model;
  // The Manual mode takes copies of provider and model, because both strings are still needed for
  // the metadata further down.
  kelvo_api::inference_routing::ModelSelectionMode selection_mode =
      request.selection_mode ? std::move(*request.selection_mode)
                             : kelvo_api::inference_routing::ModelSelectionMode(
                                   kelvo_api::inference_routing::model_selection_mode::Manual{provider, model, {}});
  // The id has to exist before the runner is resolved, since the destination's id is derived from
  // it.
  std::string thread_id = kelvo_base::new_uuid_v4();

  std::optional<kelvo_api::remote_runner::ThreadRunnerBinding> binding;
  // A runner named in the request must resolve, or creation fails. The default from the settings
  // is more lenient: if its provider is not installed or no working directory is known, the thread
  // is created without a binding.
  if (request.runner) {
    binding = co_await resolve_thread_runner_binding(thread_id, std::move(*request.runner));
  } else if (settings.remote_runner_destination) {
    const auto& destination = *settings.remote_runner_destination;
    if (auto found = remote_runner_provider_by_id(destination.provider_id)) {
      std::optional<std::string> working_dir;
      if (destination.config.is_object()) {
        // Only a string counts as working_dir. With a number there, or no such member, the
        // provider's default directory is used.
        const kelvo_base::Json* member = destination.config.find("working_dir");
        if (member != nullptr && member->is_string()) working_dir = member->get_string();
      }
      if (!working_dir) working_dir = found->default_working_directory();
      if (working_dir) {
        // The default takes the same path as an explicit selection, with no read roots, so a
        // relative working_dir makes creation throw here too. The config is copied because
        // `settings` is still used below.
        threads::ThreadRunnerSelection synthesized{destination.provider_id, *working_dir, {}, destination.config};
        binding = co_await resolve_thread_runner_binding(thread_id, std::move(synthesized));
      }
    }
  }

  kelvo_api::thread::ThreadMetadata metadata;
  metadata.thread_id = std::move(thread_id);
  metadata.workspace = std::move(workspace);
  metadata.tool_allowlist = std::move(request.tool_allowlist);
  metadata.external_tools = std::move(request.external_tools);
  metadata.service_tier = std::move(request.service_tier);
  metadata.title = std::move(request.title);
  metadata.workspace_id = std::move(request.workspace_id);
  metadata.root_id = std::move(request.root_id);
  metadata.provider = std::move(provider);
  metadata.model = std::move(model);
  metadata.developer_instructions = std::move(request.developer_instructions);
  metadata.selection_mode = std::move(selection_mode);
  // The bound destination carries the id made for this thread, whereas the fallback is the
  // settings' destination unchanged. It is copied out before `binding` is moved into the metadata.
  if (binding) {
    metadata.runner_destination = binding->destination;
  } else {
    metadata.runner_destination = settings.remote_runner_destination;
  }
  metadata.runner_binding = std::move(binding);
  metadata.created_at = now;
  metadata.updated_at = now;

  // This gives `settings` away, so it must follow their last use, and it reads the metadata before
  // the store call moves it. Starting ahead of the store write lets the two overlap.
  prepare_thread_tools(*this, metadata, std::move(settings));
  // The metadata the store returns replaces the local one, so the event and the caller both see
  // the store's result. Without a store the metadata built here is returned as it is.
  if (thread_store_) metadata = co_await thread_store_->create_thread(std::move(metadata));

  kelvo_api::events::core_events::ThreadCreated created{metadata.thread_id, kelvo_base::DateTime::now_utc()};
  // The event follows the store write, so a listener that reacts by loading the thread does not
  // run ahead of it.
  co_await emit(kelvo_api::events::make_event<kelvo_api::events::EventKind::ThreadCreated>(std::move(created)));
  co_return metadata;
}

// Creates the child first and then appends the events one by one, each awaited before the next,
// which keeps them in the order of the vector. The thread is created under the id inside
// `metadata` but the events go to `child_thread_id`, so the caller must pass matching ids.
kelvo_base::Task<void> Runtime::seed_child_thread(std::shared_ptr<kelvo_api::thread::ThreadStore> store,
                                                  std::string child_thread_id,
                                                  kelvo_api::thread::ThreadMetadata metadata,
                                                  std::vector<kelvo_api::events::EventEnvelope> events) {
  if (!store) throw kelvo_base::Error("thread store is required to seed a child thread");
  co_await store->create_thread(std::move(metadata));
  for (auto& envelope : events) co_await store->append_event(child_thread_id, std::move(envelope));
}

}  // namespace kelvo_core::runtime
