/*
 * Checks what Runtime::create accepts, refuses and publishes, which folders a new runtime settles
 * on, and how reasoning efforts are validated. Tables of setups go through try_create, which
 * subscribes to a bus before the runtime gets it, so that events published during construction are
 * seen too. Other tests build a registry directly and give it to two runtimes in turn, because the
 * first one takes over tools that the build has already made. Real model ids and efforts they do
 * not list are looked up in the catalogue and not written into the tests.
 */
#include "kelvo_core/runtime/runtime.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kelvo_api/catalog.hpp"
#include "kelvo_api/registry.hpp"
#include "kelvo_api/testing/in_memory_thread_store.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_core/context_artifacts.hpp"
#include "kelvo_core/runtime/model_policy.hpp"
#include "kelvo_core/tests/runtime_fakes.hpp"

namespace kelvo_core::runtime {
namespace {

using kelvo_api::extension::ExtensionRegistry;
using kelvo_api::extension::ExtensionRegistryBuilder;
using testing::FakeContributor;
using testing::FakeEngine;
using testing::FakeRouter;
using testing::ManifestOnlyExtension;

// The first catalogue row of a provider with an effort its row does not list.
std::pair<const kelvo_api::catalog::ModelCatalogEntry*, std::string> row_without_effort(std::string_view provider) {
  // The pointer handed back aims at the catalogue's own row, so this relies on model_catalog()
  // giving access to lasting storage and not to a temporary copy.
  for (const auto& row : kelvo_api::catalog::model_catalog()) {
    if (row.provider != provider) continue;
    // Candidates are tried in this order and the first unlisted one wins: a row that lists "ultra"
    // and "max" gives "xhigh". A row listing all four is passed over for the provider's next row.
    for (std::string effort : {"ultra", "max", "xhigh", "minimal"}) {
      bool listed = false;
      // A row with no options at all leaves listed false and qualifies at once with "ultra". Tests
      // that need a listed effort must check for options themselves.
      for (const auto& option : row.reasoning_options) listed = listed || option.effort == effort;
      if (!listed) return {&row, effort};
    }
  }
  // Reached when the provider has no suitable row. Callers have to test the pointer before they
  // use it.
  return {nullptr, ""};
}

// The tables below fill this by position as engine, routers, configure, so the order of the fields
// matters to every row.
struct RuntimeSetup {
  bool engine = true;
  std::vector<std::string> routers;
  // May be left null, in which case the configuration keeps its defaults.
  std::function<void(RuntimeConfig&)> configure;
};

std::shared_ptr<const ExtensionRegistry> registry_for(const RuntimeSetup& setup) {
  ExtensionRegistryBuilder builder;
  if (setup.engine) builder.inference_engine(std::make_shared<FakeEngine>());
  for (const auto& id : setup.routers) builder.inference_router(std::make_shared<FakeRouter>(id));
  return std::move(builder).build();
}

// Builds a runtime on a bus subscribed beforehand; returns the error text, or
// "" on success, and what the bus carried.
std::string try_create(const RuntimeSetup& setup, std::vector<std::string>* kinds = nullptr) {
  RuntimeConfig config;
  // Runs before the runtime is created, since the configuration is moved into it afterwards.
  if (setup.configure) setup.configure(config);
  event_bus::EventBus bus(event_bus::kRuntimeEventCapacity);
  // Has to come before create: the startup events are published during construction, and the point
  // of the refusal test is that none show up.
  auto rx = bus.subscribe();
  std::string error;
  try {
    // The returned runtime is dropped at once. The bus is a local of this function, so the
    // receiver can still be read after that.
    Runtime::create(registry_for(setup), std::move(config), bus);
  } catch (const kelvo_base::Error& e) {
    error = e.what();
  }
  // Emptied after failures as well as successes, so that a caller can see whether anything went
  // out before an error.
  for (auto got = rx.try_recv(); got.has_value(); got = rx.try_recv()) {
    if (kinds) kinds->push_back(got.value().kind);
  }
  return error;
}

// Every row must give its exact message and an empty list of events, so a new check in create
// belongs ahead of the first publication.
TEST(RuntimeCreateTest, RefusesUnusableSettingsBeforePublishingAnything) {
  const auto [gemini, gemini_effort] = row_without_effort("gemini");
  ASSERT_NE(gemini, nullptr);
  const std::string gemini_model(gemini->id);
  // The first row breaks two rules, a window of 0 and no engine, and its message shows that the
  // window is checked first. The two unknown-router rows show that the available ids are appended
  // only if there are some.
  const struct {
    const char* name;
    RuntimeSetup setup;
    std::string expected;
  } cases[] = {
      {"zero context window goes first", {false, {}, [](RuntimeConfig& c) { c.model_context_window = 0; }},
       "model_context_window must be positive"},
      {"no inference engine", {false, {}, nullptr}, "at least one inference engine must be registered"},
      {"gemini effort not offered",
       {true, {}, [&](RuntimeConfig& c) {
          c.provider = "gemini";
          c.model = gemini_model;
          c.reasoning = gemini_effort;
        }},
       "model kelvo/gemini/" + gemini_model + " does not support reasoning effort " + gemini_effort},
      {"routing without router id", {true, {}, [](RuntimeConfig& c) { c.inference_router.enabled = true; }},
       "inference_router.enabled requires inference_router.router"},
      {"unknown router, two registered",
       {true, {"r-one", "r-two"}, [](RuntimeConfig& c) { c.inference_router = {"missing", true}; }},
       "inference router \"missing\" is not registered; available routers: r-one, r-two"},
      {"unknown router, none registered",
       {true, {}, [](RuntimeConfig& c) { c.inference_router = {"missing", true}; }},
       "inference router \"missing\" is not registered"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> kinds;
    EXPECT_EQ(try_create(c.setup, &kinds), c.expected) << c.name;
    EXPECT_TRUE(kinds.empty()) << c.name;
  }
}

TEST(RuntimeCreateTest, AcceptsSettingsThatOnlyLookOdd) {
  const auto [openai, openai_effort] = row_without_effort("openai");
  ASSERT_NE(openai, nullptr);
  const std::string openai_model(openai->id);
  // The counterparts of the refusals above: 1 is the smallest window allowed, an unlisted effort
  // is refused for gemini but not for openai, and an unknown router matters only while routing is
  // enabled.
  const struct {
    const char* name;
    RuntimeSetup setup;
  } cases[] = {
      {"defaults", {true, {}, nullptr}},
      {"context window present and positive", {true, {}, [](RuntimeConfig& c) { c.model_context_window = 1; }}},
      {"unlisted effort of a non-gemini row",
       {true, {}, [&](RuntimeConfig& c) {
          c.provider = "openai";
          c.model = openai_model;
          c.reasoning = openai_effort;
        }}},
      {"any effort of an unknown model",
       {true, {}, [](RuntimeConfig& c) {
          // The provider is one whose efforts are checked, but the model has no catalogue row, so
          // there is no list to hold "ultra" against and it passes.
          c.provider = "gemini";
          c.model = "no-such-model";
          c.reasoning = "ultra";
        }}},
      {"routing off with an unknown id",
       {true, {}, [](RuntimeConfig& c) { c.inference_router = {"missing", false}; }}},
      {"routing through a registered router",
       {true, {"r-one", "r-two"}, [](RuntimeConfig& c) { c.inference_router = {"r-two", true}; }}},
  };
  for (const auto& c : cases) EXPECT_EQ(try_create(c.setup), "") << c.name;
}

TEST(RuntimeCreateTest, FailingToolContributorIsNamedInTheContext) {
  ExtensionRegistryBuilder builder;
  builder.inference_engine(std::make_shared<FakeEngine>());
  builder.tool_contributor(std::make_shared<FakeContributor>("steady", "steady_tool"));
  // The registry's build makes call 1, which succeeds. The first runtime reuses that result, so
  // call 2, the first to fail, falls to the second runtime.
  builder.tool_contributor(std::make_shared<FakeContributor>("flaky", "flaky_tool", /*fail_from=*/2));
  auto registry = std::move(builder).build();
  // The first runtime takes the tools the build made; the next contributes.
  Runtime::create(registry, RuntimeConfig{});
  try {
    Runtime::create(registry, RuntimeConfig{});
    FAIL() << "construction succeeded";
  } catch (const kelvo_base::Error& e) {
    // The chain runs from the outside in: the wrapper that names the contributor, then the
    // contributor's own error.
    EXPECT_EQ(e.chain(), (std::vector<std::string>{"tool contributor flaky failed", "tool backend unavailable"}));
  }
}

TEST(RuntimeCreateTest, OnlyTheFirstRuntimeReusesTheToolsTheBuildMade) {
  ExtensionRegistryBuilder builder;
  builder.inference_engine(std::make_shared<FakeEngine>());
  auto contributor = std::make_shared<FakeContributor>("steady", "steady_tool");
  builder.tool_contributor(contributor);
  auto registry = std::move(builder).build();
  EXPECT_EQ(contributor->calls(), 1);  // the build's name check
  auto first = Runtime::create(registry, RuntimeConfig{});
  // Still 1: the first runtime took the tools from the build and did not ask the contributor
  // again.
  EXPECT_EQ(contributor->calls(), 1);
  auto second = Runtime::create(registry, RuntimeConfig{});
  EXPECT_EQ(contributor->calls(), 2);
  // Each runtime has the tool, and an executor of its own.
  auto mine = first->tool_registry().get("steady_tool");
  auto theirs = second->tool_registry().get("steady_tool");
  ASSERT_TRUE(mine && theirs);
  // Different objects, so nothing an executor holds is shared between runtimes built from the same
  // registry.
  EXPECT_NE(mine, theirs);
  // Taking the build's tools and contributing afresh must lead to the same number of tools.
  EXPECT_EQ(first->tool_registry().specs().size(), second->tool_registry().specs().size());
}

TEST(RuntimeCreateTest, PublishesStartupEventsInRegistrationOrder) {
  ExtensionRegistryBuilder builder;
  builder.inference_engine(std::make_shared<FakeEngine>());
  builder.tool_contributor(std::make_shared<FakeContributor>("steady", "steady_tool"));
  // Installed with zeta ahead of alpha, so that the expected order cannot be confused with sorting
  // by name.
  builder.install(ManifestOnlyExtension("kelvo-ext-zeta"));
  builder.install(ManifestOnlyExtension("kelvo-ext-alpha"));
  event_bus::EventBus bus(event_bus::kRuntimeEventCapacity);
  auto rx = bus.subscribe();

  auto runtime = Runtime::create(std::move(builder).build(), RuntimeConfig{}, bus);

  std::vector<std::string> seen;
  for (auto got = rx.try_recv(); got.has_value(); got = rx.try_recv()) {
    const auto& envelope = got.value();
    std::string line = std::to_string(envelope.seq) + " " + envelope.kind;
    // Read as JSON because the kinds differ in their fields: runtime.started has no extension_id,
    // and its line stays at number and kind.
    const kelvo_base::Json payload = envelope.event.payload_json();
    if (const auto* id = payload.find("extension_id")) line += " " + std::string(id->as_str().value());
    seen.push_back(line);
  }
  // Numbering starts at 1 with runtime.started. The directly added tool contributor gets no line,
  // since only installed extensions are announced.
  EXPECT_EQ(seen, (std::vector<std::string>{"1 runtime.started", "2 extension.registered kelvo-ext-zeta",
                                            "3 extension.registered kelvo-ext-alpha"}));
  EXPECT_NE(runtime->tool_registry().get("steady_tool"), nullptr);
  EXPECT_TRUE(runtime->is_accepting());
  EXPECT_EQ(runtime->lifecycle_metrics(), kelvo_api::lifecycle::LifecycleMetricsSnapshot{});
  EXPECT_EQ(runtime->config(), RuntimeConfig{});
}

TEST(RuntimeCreateTest, FoldersAndArtifactsWithoutThreadStore) {
  ExtensionRegistryBuilder builder;
  builder.inference_engine(std::make_shared<FakeEngine>());
  auto runtime = Runtime::create(std::move(builder).build(), RuntimeConfig{});

  EXPECT_EQ(runtime->thread_store(), nullptr);
  // With nothing configured, the workspace is the current directory and the state folder is .kelvo
  // inside it. The team folder has no such fallback and stays unset.
  EXPECT_EQ(runtime->workspace(), std::filesystem::current_path());
  EXPECT_EQ(runtime->state_dir(), std::filesystem::current_path() / ".kelvo");
  EXPECT_EQ(runtime->team_data_dir(), std::nullopt);
  const auto& artifacts = runtime->context_artifacts();
  EXPECT_FALSE(artifacts.thread_store_own.has_value());
  EXPECT_FALSE(artifacts.thread_store_layout);
  // Compared with the function itself and not a fixed path, because the default depends on the
  // environment of the test run.
  EXPECT_EQ(artifacts.root, context_artifacts::default_context_artifact_dir());
}

TEST(RuntimeCreateTest, FoldersAndArtifactsWithThreadStore) {
  ExtensionRegistryBuilder builder;
  builder.inference_engine(std::make_shared<FakeEngine>());
  // The folder given to the factory reappears as the artifact root below, ahead of the default
  // folder and independent of the configured state_dir.
  builder.thread_store_factory(
      std::make_shared<kelvo_api::thread_store_testing::InMemoryThreadStoreFactory>("/srv/kelvo/threads"));
  RuntimeConfig config;
  config.workspace = "/srv/project";
  config.state_dir = "/srv/state";
  config.team_data_dir = "/srv/state/teams";
  auto runtime = Runtime::create(std::move(builder).build(), config);

  ASSERT_NE(runtime->thread_store(), nullptr);
  EXPECT_EQ(runtime->workspace(), "/srv/project");
  EXPECT_EQ(runtime->state_dir(), "/srv/state");
  EXPECT_EQ(runtime->team_data_dir(), std::filesystem::path("/srv/state/teams"));
  const auto& artifacts = runtime->context_artifacts();
  EXPECT_EQ(artifacts.root, "/srv/kelvo/threads");
  EXPECT_TRUE(artifacts.thread_store_layout);
}

TEST(ContextArtifactsTest, DefaultFolderFollowsTheEnvironment) {
  using kelvo_config::env_from_map;
  using context_artifacts::default_context_artifact_dir;
  // KELVO_DATA_DIR wins over HOME and is used as it stands, without a .kelvo level in between.
  EXPECT_EQ(default_context_artifact_dir(env_from_map({{"KELVO_DATA_DIR", "/data"}, {"HOME", "/home/u"}})),
            "/data/context-artifacts");
  EXPECT_EQ(default_context_artifact_dir(env_from_map({{"KELVO_DATA_DIR", ""}, {"HOME", "/home/u"}})),
            "context-artifacts");
  // HOME gets a .kelvo level of its own. With neither variable set, the same path is relative to
  // the working directory.
  EXPECT_EQ(default_context_artifact_dir(env_from_map({{"HOME", "/home/u"}})), "/home/u/.kelvo/context-artifacts");
  EXPECT_EQ(default_context_artifact_dir(env_from_map({})), ".kelvo/context-artifacts");
}

TEST(ModelPolicyTest, ValidateReasoningEffort) {
  const auto [gemini, missing] = row_without_effort("gemini");
  ASSERT_NE(gemini, nullptr);
  // Needed before front(), which is undefined on an empty list.
  ASSERT_FALSE(gemini->reasoning_options.empty());
  const std::string model(gemini->id);
  const std::string listed(gemini->reasoning_options.front().effort);

  EXPECT_NO_THROW(model_policy::validate_reasoning_effort("gemini", model, "none"));
  EXPECT_NO_THROW(model_policy::validate_reasoning_effort("gemini", model, listed));
  // A model without a catalogue row is let through, as in Runtime::create.
  EXPECT_NO_THROW(model_policy::validate_reasoning_effort("gemini", "no-such-model", "high"));
  // Exact comparison: neither case nor blanks are forgiven.
  for (const std::string& effort : {missing, " " + listed, kelvo_base::to_ascii_upper(listed)}) {
    try {
      model_policy::validate_reasoning_effort("gemini", model, effort);
      // ADD_FAILURE and not FAIL, which would return from the test and leave the remaining
      // spellings untried.
      ADD_FAILURE() << effort << " passed";
    } catch (const kelvo_base::Error& e) {
      // The message repeats the effort exactly as given, including the leading blank of the second
      // spelling.
      EXPECT_EQ(std::string(e.what()), "model kelvo/gemini/" + model + " does not support reasoning effort " + effort);
    }
  }
}

}  // namespace
}  // namespace kelvo_core::runtime
