/*
 * Checks how a configuration becomes an extension registry, and tests the pieces used on the way:
 * router and routing settings, web search and subagent checks, the mock provider, the memory
 * backend check and the custom chat provider. Registry tests first point the configuration folder
 * at a temporary one, then fill a DefaultRegistryConfig, build, and compare the ids of the result.
 * The configuration is moved into the build, so each build gets one of its own. Refused settings
 * are recognised by the text of the kelvo_base::Error they raise, which makes those messages part
 * of what the tests fix.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "kelvo_api/inference_engine.hpp"
#include "kelvo_api/inference_request.hpp"
#include "kelvo_api/policy_mode_gate.hpp"
#include "kelvo_api/registry.hpp"
#include "kelvo_api/transcript.hpp"
#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_base/testing/scratch.hpp"
#include "kelvo_config/config.hpp"
#include "kelvo_ext_anthropic/engine.hpp"
#include "kelvo_ext_inference_router/router.hpp"
#include "kelvo_extension_host/kelvo_extension_host.hpp"

namespace {

namespace ext = kelvo_api::extension;
namespace eh = kelvo_extension_host;

// Points the configuration folder at a fresh temporary folder for the test.
class ScopedConfigDir {
 public:
  const std::filesystem::path& path() const { return dir_.path(); }

 private:
  kelvo_base::testing::TempDir dir_;
  // Must stay declared after dir_: its initializer reads the folder's path, and on destruction the
  // variable's scope ends before the folder goes away.
  kelvo_base::testing::ScopedEnv config_dir_{"KELVO_CONFIG_DIR", dir_.path().string()};
};

// An extension that installs nothing: only its manifest takes part.
class StubExtension final : public ext::KelvoExtension {
 public:
  StubExtension(std::string id, std::string name, std::string description)
      : id_(std::move(id)), name_(std::move(name)), description_(std::move(description)) {}
  ext::ExtensionManifest manifest() const override {
    return ext::ExtensionManifest::builder(id_, name_, "0.1.0").description(description_).build();
  }
  // Lets a test add an extension whose only visible effect is its entry in the manifest list.
  void install(ext::ExtensionRegistryBuilder&) const override {}

 private:
  std::string id_;
  std::string name_;
  std::string description_;
};

// Keeps the registry's order, so comparing the whole vector checks installation order as well as
// presence.
std::vector<std::string> manifest_ids(const ext::ExtensionRegistry& registry) {
  std::vector<std::string> ids;
  for (const auto& manifest : registry.manifests()) ids.push_back(manifest.id);
  return ids;
}

// Engine ids differ from the ids of the extensions that bring them: "codex" comes from
// kelvo-ext-codex-oauth-provider, for example. Order is kept here too.
std::vector<std::string> engine_ids(const ext::ExtensionRegistry& registry) {
  std::vector<std::string> ids;
  for (const auto& engine : registry.services().inference_engines) ids.push_back(engine->id());
  return ids;
}

TEST(DefaultRegistry, EmptyConfigurationInstallsTheFixedOrderWithMockFirst) {
  ScopedConfigDir dir;
  auto registry = eh::build_default_registry(eh::DefaultRegistryConfig{});
  // The comparison is exact, so adding, removing or moving a built-in extension means changing
  // this list with it. The engines below follow the same order, with "supergrok" in the place of
  // kelvo-ext-xai.
  std::vector<std::string> expected = {
      "kelvo-ext-mock-provider",     "kelvo-ext-codex-oauth-provider", "kelvo-ext-git",
      "kelvo-ext-fork-vorn",         "kelvo-ext-github-review",        "kelvo-ext-claude-code-provider",
      "kelvo-ext-xai",               "kelvo-ext-openrouter-provider",  "kelvo-ext-kelvo-cloud-provider",
      "kelvo-ext-inference-router",  "kelvo-ext-plan-mode",            "kelvo-ext-task-ledger",
      "kelvo-ext-verification",      "kelvo-ext-runner-unix-local",    "kelvo-ext-runner-docker",
      "kelvo-ext-task-process",      "kelvo-ext-notify-terminal",      "kelvo-ext-notify-desktop",
      "kelvo-ext-default-tui",       "kelvo-ext-builtin-echo-tools",   "kelvo-ext-builtin-coding-tools",
      "kelvo-ext-jsonl-thread-store"};
  EXPECT_EQ(manifest_ids(*registry), expected);
  EXPECT_EQ(engine_ids(*registry),
            (std::vector<std::string>{"mock", "codex", "claude-code", "supergrok", "openrouter", "kelvo-cloud"}));
  // Stops the test on a wrong size, because front() on an empty vector is undefined behaviour.
  ASSERT_EQ(registry->services().palette_sources.size(), 7u);
  EXPECT_EQ(registry->services().palette_sources.front().id, "commands");
  EXPECT_EQ(registry->services().status_segments.size(), 8u);
}

TEST(DefaultRegistry, CustomProvidersFollowTheBuiltInsAndReservedIdsAreSkipped) {
  ScopedConfigDir dir;
  eh::DefaultRegistryConfig config;
  // Two of the four ids are reserved. "openai" is skipped although no such engine is registered in
  // this build, so the check goes by a reserved name and not by a clash with an installed engine.
  // "local-llm" and "gateway" remain, in the order given.
  for (const char* id : {"openai", "local-llm", "kelvo-cloud", "gateway"}) {
    eh::config::CustomInferenceProviderConfig custom;
    custom.id = id;
    custom.base_url = "http://127.0.0.1:1";
    custom.chat_completions = true;
    config.custom_providers.push_back(custom);
  }
  auto registry = eh::build_default_registry(std::move(config));
  EXPECT_EQ(engine_ids(*registry),
            (std::vector<std::string>{"mock", "codex", "claude-code", "supergrok", "openrouter", "kelvo-cloud",
                                      "local-llm", "gateway"}));
}

TEST(DefaultRegistry, CustomProvidersGetTheEngineOfTheirProtocol) {
  ScopedConfigDir dir;
  eh::DefaultRegistryConfig config;
  config.inference_providers = {eh::config::InferenceProviderSelection::OpenAi,
                                eh::config::InferenceProviderSelection::Vertex};
  // The two entries differ in id and protocol flag: "chatty" has to become a CustomChatProvider,
  // "respondy" an engine of another type.
  for (bool chat : {true, false}) {
    eh::config::CustomInferenceProviderConfig custom;
    custom.id = chat ? "chatty" : "respondy";
    custom.base_url = "http://127.0.0.1:1";
    custom.chat_completions = chat;
    config.custom_providers.push_back(custom);
  }
  auto registry = eh::build_default_registry(std::move(config));
  EXPECT_NE(dynamic_cast<eh::custom_chat_provider::CustomChatProvider*>(registry->inference_engine("chatty").get()),
            nullptr);
  auto responses = registry->inference_engine("respondy");
  // Needed before the cast: dynamic_cast of a null pointer also gives null, so an engine that was
  // not registered would pass the next check.
  ASSERT_NE(responses, nullptr);
  EXPECT_EQ(dynamic_cast<eh::custom_chat_provider::CustomChatProvider*>(responses.get()), nullptr);
  // The built-in "openai" engine is there because it was selected above; custom entries do not
  // replace it.
  EXPECT_NE(registry->inference_engine("openai"), nullptr);
}

TEST(DefaultRegistry, XaiApiKeyEngineOnlyWhenSelected) {
  ScopedConfigDir dir;
  using Selection = eh::config::InferenceProviderSelection;
  // Each pair holds a selection and the engines it must give. Vertex and KimiCode add nothing to
  // the list here, and selecting Xai twice adds one "xai", directly after "supergrok".
  const std::pair<std::vector<Selection>, std::vector<std::string>> cases[] = {
      {{}, {"mock", "codex", "claude-code", "supergrok", "openrouter", "kelvo-cloud"}},
      {{Selection::Vertex, Selection::KimiCode},
       {"mock", "codex", "claude-code", "supergrok", "openrouter", "kelvo-cloud"}},
      {{Selection::Xai, Selection::Xai},
       {"mock", "codex", "claude-code", "supergrok", "xai", "openrouter", "kelvo-cloud"}},
  };
  for (const auto& [selection, engines] : cases) {
    eh::DefaultRegistryConfig config;
    config.inference_providers = selection;
    // The key is set in every case, including those that expect no "xai" engine, so a key without
    // a selection registers nothing.
    config.xai_api_key = "xai-key";
    auto registry = eh::build_default_registry(std::move(config));
    EXPECT_EQ(engine_ids(*registry), engines) << selection.size();
  }
}

// Each selectable provider's engine is registered only when selected, in
// installation order, once however often it is selected.
TEST(DefaultRegistry, SelectedProvidersRegisterTheirEnginesInOrder) {
  ScopedConfigDir dir;
  using Selection = eh::config::InferenceProviderSelection;
  // The second case selects Gemini before Anthropic and still expects "anthropic" ahead of
  // "claude-code" and "gemini" after it: position comes from the assembly, not from the selection.
  // The third selects Bedrock twice and expects it once.
  const std::pair<std::vector<Selection>, std::vector<std::string>> cases[] = {
      {{Selection::Anthropic},
       {"mock", "codex", "anthropic", "claude-code", "supergrok", "openrouter", "kelvo-cloud"}},
      {{Selection::Gemini, Selection::Anthropic},
       {"mock", "codex", "anthropic", "claude-code", "gemini", "supergrok", "openrouter", "kelvo-cloud"}},
      {{Selection::Bedrock, Selection::Bedrock},
       {"mock", "codex", "claude-code", "bedrock", "supergrok", "openrouter", "kelvo-cloud"}},
  };
  for (const auto& [selection, engines] : cases) {
    eh::DefaultRegistryConfig config;
    config.inference_providers = selection;
    // Both keys are present in every case. The first case therefore also shows that a Gemini key
    // alone brings no "gemini" engine.
    config.anthropic_api_key = " ant-key ";
    config.gemini_api_key = "gem-key";
    auto registry = eh::build_default_registry(std::move(config));
    EXPECT_EQ(engine_ids(*registry), engines) << engines[2];
  }
}

TEST(DefaultRegistry, ConfiguredKeysReachTheProviderEngines) {
  ScopedConfigDir dir;
  using Selection = eh::config::InferenceProviderSelection;
  // The second pass selects the same providers with no settings: the engines must still be
  // registered, and just their authenticated state may differ.
  for (bool keyed : {true, false}) {
    eh::DefaultRegistryConfig config;
    config.inference_providers = {Selection::Anthropic, Selection::Gemini, Selection::Bedrock};
    if (keyed) {
      config.anthropic_api_key = " ant-key ";
      config.gemini_api_key = "gem-key";
      config.bedrock.profile = "work";
      config.kelvo_cloud_api_key = "kvn_key";
    }
    auto registry = eh::build_default_registry(std::move(config));
    auto* anthropic =
        dynamic_cast<kelvo_ext_anthropic::AnthropicEngine*>(registry->inference_engine("anthropic").get());
    ASSERT_NE(anthropic, nullptr);
    if (keyed) {
      // The configured " ant-key " arrives trimmed. The pass without a key does not check what is
      // resolved.
      EXPECT_EQ(anthropic->resolve_api_key(), "ant-key");
    }
    auto gemini = registry->inference_engine("gemini");
    ASSERT_NE(gemini, nullptr);
    EXPECT_EQ(gemini->metadata().authenticated, keyed);
    // Without settings Bedrock may still find AWS credentials in the environment.
    auto bedrock = registry->inference_engine("bedrock");
    ASSERT_NE(bedrock, nullptr);
    if (keyed) {
      // A profile name is enough to count as authenticated; no access key is configured here.
      EXPECT_TRUE(bedrock->metadata().authenticated);
    }
    // The hosted engine is registered with or without a key.
    auto cloud = registry->inference_engine("kelvo-cloud");
    ASSERT_NE(cloud, nullptr);
    EXPECT_EQ(cloud->metadata().authenticated, keyed);
  }
}

TEST(InferenceRouter, LocalRoutingNeedsTheExactTrimmedWord) {
  struct Case {
    const char* router;
    const char* profile;
    bool enabled;
    std::optional<std::string> expected_profile;
  };
  // The router word is trimmed but compared with case: " local " enables routing, "Local" does
  // not. A profile of spaces becomes no profile, while " fast " becomes "fast".
  const Case cases[] = {
      {" local ", " fast ", true, "fast"},
      {"local", "   ", true, std::nullopt},
      {"Local", "fast", false, std::nullopt},
      {"remote", "fast", false, std::nullopt},
  };
  for (const Case& c : cases) {
    kelvo_config::InferenceRouterConfig section;
    // The section is switched on in every case, so a disabled result can come only from the router
    // word.
    section.enabled = true;
    section.router = c.router;
    section.profile = c.profile;
    section.baseline_model = "base";
    auto out = eh::local_inference_router_config(section);
    EXPECT_EQ(out.enabled, c.enabled) << c.router;
    EXPECT_EQ(out.profile, c.expected_profile) << c.router;
    // A refused word also drops the baseline model and the profile, so no half-filled
    // configuration is left behind.
    EXPECT_EQ(out.baseline_model, c.enabled ? std::optional<std::string>("base") : std::nullopt) << c.router;
  }
  kelvo_config::InferenceRouterConfig off;
  // The right word without the enabled flag is not enough, and neither is having no section at
  // all.
  off.router = "local";
  EXPECT_FALSE(eh::local_inference_router_config(off).enabled);
  EXPECT_FALSE(eh::local_inference_router_config(std::nullopt).enabled);
}

TEST(InferenceRouter, RegisteredAlwaysAndABadExtensionStopsTheAssembly) {
  ScopedConfigDir dir;
  // Nothing is configured, yet the "local" router is registered; configuration decides whether it
  // routes, not whether it exists.
  auto registry = eh::build_default_registry(eh::DefaultRegistryConfig{});
  auto router = registry->inference_router("local");
  ASSERT_NE(router, nullptr);
  EXPECT_NE(dynamic_cast<const kelvo_ext_inference_router::LocalInferenceRouter*>(router.get()), nullptr);

  eh::DefaultRegistryConfig config;
  kelvo_config::InferenceRouterConfig section;
  section.enabled = true;
  section.router = "local";
  // A JSON string where a table is expected. The error must leave build_default_registry instead
  // of being swallowed with the router left out.
  section.extension = kelvo_base::Json("not a table");
  config.inference_router = section;
  try {
    eh::build_default_registry(std::move(config));
    FAIL() << "expected the router's extension to be refused";
  } catch (const kelvo_base::Error& error) {
    // rfind with position 0 tests whether the message starts with this text; the detail after it
    // is left open.
    EXPECT_EQ(std::string(error.what()).rfind("invalid local inference_router.extension config", 0), 0u)
        << error.what();
  }
}

TEST(OpenRouter, RoutingComesFromTheTableForm) {
  using kelvo_base::parse_json;
  // Builds a request body that holds just the model, applies the routing read from the table and
  // returns the changed body, so each check below compares a complete body.
  auto routed = [](const kelvo_base::Json& table, const char* model) {
    kelvo_base::Json body = parse_json(std::string(R"({"model":")") + model + "\"}");
    eh::openrouter_routing_from_json(table).apply(body);
    return body;
  };
  // With no routing given, the provider part falls back to sorting by price.
  const auto defaults = parse_json(R"({"model":"m1","provider":{"sort":"price"}})");
  EXPECT_EQ(routed(kelvo_base::Json(), "m1"), defaults);
  // A null routing, an empty model table and a blank service tier each count as not given, so the
  // result equals the one for no table.
  EXPECT_EQ(routed(parse_json(R"({"routing":null,"model_routing":{},"service_tier":"  "})"), "m1"), defaults);

  const auto table = parse_json(
      R"({"routing":{"order":["a"]},"model_routing":{"m1":{"only":["b"]}},"service_tier":" flex "})");
  // The entry for m1 replaces the general routing and is not merged with it: "only" appears and
  // "order" does not. The service tier is trimmed and applies to both models.
  EXPECT_EQ(routed(table, "m1"), parse_json(R"({"model":"m1","provider":{"only":["b"]},"service_tier":"flex"})"));
  // m2 has no entry of its own and takes the general routing. The price sort of the default is
  // gone once routing is given.
  EXPECT_EQ(routed(table, "m2"), parse_json(R"({"model":"m2","provider":{"order":["a"]},"service_tier":"flex"})"));
}

TEST(DefaultRegistry, McpGrantIsExactAndDuplicateExtraExtensionsFail) {
  ScopedConfigDir dir;
  eh::DefaultRegistryConfig config;
  config.extra_extensions.push_back(
      std::make_shared<StubExtension>("kelvo-ext-mcp", "MCP Tools", "MCP"));
  config.extra_extensions.push_back(
      std::make_shared<StubExtension>("kelvo-ext-mcpx", "Other", "other"));
  auto registry = eh::build_default_registry(std::move(config));
  // Extra extensions keep their given order and come after the built-in ones, so the last one
  // given ends the list.
  EXPECT_EQ(manifest_ids(*registry).back(), "kelvo-ext-mcpx");

  eh::DefaultRegistryConfig twice;
  auto extra = std::make_shared<StubExtension>("kelvo-ext-extra", "Extra", "extra");
  // The same object twice means the same id twice; the second installation must fail by that id.
  twice.extra_extensions = {extra, extra};
  try {
    eh::build_default_registry(std::move(twice));
    FAIL() << "expected the duplicate to fail";
  } catch (const kelvo_base::Error& error) {
    EXPECT_STREQ(error.what(), "extension kelvo-ext-extra is already installed");
  }
}

TEST(DefaultRegistry, DisabledProcessExtensionsAreNeverRead) {
  ScopedConfigDir dir;
  eh::DefaultRegistryConfig config;
  kelvo_config::ProcessExtensionConfig entry;
  // The manifest path is one that is not expected to exist. The build succeeds because the
  // disabled flag is looked at before the path is opened.
  entry.table = kelvo_base::JsonObject{{"enabled", kelvo_base::Json(false)}, {"manifest", kelvo_base::Json("/missing")}};
  config.process_extensions.push_back(entry);
  EXPECT_NO_THROW(eh::build_default_registry(std::move(config)));
}

TEST(DefaultRegistry, MissingWorkspaceRootFailsAfterTheEchoTools) {
  ScopedConfigDir dir;
  eh::DefaultRegistryConfig config;
  // The folder is named but not created. The message must carry the full path, so that the user
  // can see which root was meant.
  config.workspace_root = dir.path() / "missing";
  try {
    eh::build_default_registry(std::move(config));
    FAIL();
  } catch (const kelvo_base::Error& error) {
    EXPECT_EQ(std::string(error.what()), "workspace root does not exist: " + (dir.path() / "missing").string());
  }
}

struct WebSearchCase {
  const char* name;
  // Changes a default configuration for one case. The generic lambdas in the table convert to this
  // type, which fixes their auto& parameter.
  std::function<void(eh::config::DefaultWebSearchConfig&)> setup;
  const char* error;  // nullptr: installs
};

TEST(WebSearch, ChecksKeysAndSelection) {
  using eh::config::WebSearchProviderKind;
  // A default configuration counts as enabled, since the case with an empty setup already fails
  // for lack of a key. When disabled, even a key for a provider that is not built in is ignored. A
  // key of spaces counts as none, but a real key for such a provider is refused even beside a
  // usable one.
  const WebSearchCase cases[] = {
      {"disabled with a foreign key", [](auto& c) { c.enabled = false; c.firecrawl.api_key = "k"; }, nullptr},
      {"blank perplexity key and tavily", [](auto& c) { c.perplexity.api_key = "  "; c.tavily.api_key = "t"; }, nullptr},
      {"parallel key refused first",
       [](auto& c) { c.parallel.api_key = "p"; c.tavily.api_key = "t"; },
       "web_search provider \"parallel\" is not built into this Kelvo distribution"},
      {"no key at all", [](auto&) {}, "web_search is enabled but no provider API key was configured"},
      {"custom selection", [](auto& c) { c.provider = WebSearchProviderKind::Custom; },
       "web_search provider \"custom\" is not built into this Kelvo distribution"},
      {"tavily selected without key", [](auto& c) { c.provider = WebSearchProviderKind::Tavily; },
       "web_search provider \"tavily\" is enabled but no API key was configured"},
  };
  for (const WebSearchCase& c : cases) {
    eh::config::DefaultWebSearchConfig config;
    c.setup(config);
    // A new builder for each case, so that nothing installed by one can clash with the next.
    ext::ExtensionRegistryBuilder builder;
    if (c.error == nullptr) {
      EXPECT_NO_THROW(eh::install_web_search(builder, config)) << c.name;
    } else {
      try {
        eh::install_web_search(builder, config);
        // Records the failure and lets the loop go on to the remaining cases, where FAIL would
        // leave the test.
        ADD_FAILURE() << c.name;
      } catch (const kelvo_base::Error& error) {
        EXPECT_STREQ(error.what(), c.error) << c.name;
      }
    }
  }
}

TEST(Subagents, ChecksRunInOrderBeforeAnythingIsInstalled) {
  eh::config::DefaultSubagentsConfig config;
  ext::ExtensionRegistryBuilder builder;
  EXPECT_NO_THROW(eh::install_subagents(builder, config));  // disabled
  config.enabled = true;
  kelvo_api::subagents::dispatcher::SubagentDefinition explore;
  explore.agent_type = "explore";
  config.definitions.push_back(explore);
  // Three settings are wrong at once, so the message that arrives shows which check runs first.
  // The agent name is compared without trimming, so " explore " does not match "explore".
  config.default_agent = " explore ";
  config.max_depth = 0;
  config.max_concurrent = 0;
  try {
    eh::install_subagents(builder, config);
    FAIL();
  } catch (const kelvo_base::Error& error) {
    EXPECT_STREQ(error.what(), "subagents.default_agent \" explore \" does not match a loaded agent definition");
  }
  // With the name put right the depth check is next. max_concurrent is still 0, but its check is
  // not reached.
  config.default_agent = "explore";
  try {
    eh::install_subagents(builder, config);
    FAIL();
  } catch (const kelvo_base::Error& error) {
    EXPECT_STREQ(error.what(), "subagents.max_depth must be at least 1");
  }
  // The same builder went through the disabled call and both refusals and is still empty, so a
  // failed check leaves no partial installation behind.
  EXPECT_TRUE(builder.manifests().empty());
}

TEST(MockProvider, DelayParsingIsStrict) {
  using eh::mock_provider::parse_response_delay;
  EXPECT_EQ(parse_response_delay("250"), std::chrono::milliseconds(250));
  EXPECT_EQ(parse_response_delay("+250"), std::chrono::milliseconds(250));
  // The whole text must be digits after an optional plus sign. The last entry has 21 digits, about
  // 1.2e20, which is more than 64 bits can hold (about 1.8e19), so it is refused rather than
  // wrapped or cut short.
  for (const char* bad : {"", "+", "-", "-5", "2.5", "abc", "123456789012345678901"}) {
    EXPECT_EQ(parse_response_delay(bad), std::nullopt) << bad;
  }
  EXPECT_EQ(parse_response_delay(std::nullopt), std::nullopt);
}

// Joins the text deltas in order and skips other events, so a reply split over several deltas
// compares as one string.
std::string reply_text(const std::vector<kelvo_api::inference_engine::InferenceEvent>& events) {
  std::string text;
  for (const auto& event : events) {
    if (const auto* delta = std::get_if<kelvo_api::inference_events::MessageDelta>(&event)) text += delta->text;
  }
  return text;
}

TEST(MockProvider, AnswersHelloUnlessTheScriptedQuestionIsOpen) {
  namespace tr = kelvo_api::transcript;
  kelvo_api::inference_engine::AgentInferenceRequest request;
  request.transcript.push_back(tr::UserMessage{"say hi", {}});
  auto events = eh::mock_provider::mock_events(request);
  EXPECT_EQ(reply_text(events), "hello from kelvo");
  // The size is asserted before back() is used. The plain reply takes four events, of which the
  // last carries the stop reason.
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(std::get<kelvo_api::inference_events::CompletionMetadata>(events.back()).stop_reason, "stop");

  // The marker may stand anywhere inside a user message. It turns the reply into a tool call, and
  // the transcript keeps growing across the steps below as it would in a real conversation.
  request.transcript.push_back(tr::UserMessage{"please FAKE_REQUEST_USER_INPUT now", {}});
  events = eh::mock_provider::mock_events(request);
  ASSERT_EQ(events.size(), 2u);
  const auto& call = std::get<kelvo_api::inference_events::ToolCallCompleted>(events[0]);
  EXPECT_EQ(call.name, "request_user_input");
  // Compares the first 60 characters, which end one letter into the question's second key; the
  // rest of the arguments is left open.
  EXPECT_EQ(call.arguments.substr(0, 60), R"({"questions":[{"header":"Failing e2e test before release","i)");

  tr::ToolResultRecord other;
  other.name = "read_file";
  request.transcript.push_back(other);
  // A result from another tool does not answer the question, so the same two events come again.
  EXPECT_EQ(eh::mock_provider::mock_events(request).size(), 2u);
  tr::ToolResultRecord answer;
  answer.name = "request_user_input";
  // A result named request_user_input closes the question, and the mock returns to its greeting
  // although the marker is still in the transcript.
  request.transcript.push_back(answer);
  EXPECT_EQ(reply_text(eh::mock_provider::mock_events(request)), "hello from kelvo");
}

TEST(DistributionHooks, UnsetUntilSetOnce) {
  // The hooks report the unset state differently: the extensions as an empty list, the inference
  // providers as no value. Code in this test program that set either one earlier would break these
  // checks.
  EXPECT_TRUE(eh::config::distribution_extensions().empty());
  EXPECT_EQ(eh::config::distribution_inference_providers(), std::nullopt);
}

TEST(MemoryCheck, RefusesOnlyUnknownBackends) {
  ScopedConfigDir dir;
  auto write = [&](const char* text) {
    // Mode "w" empties the file first, so each write replaces the previous configuration. Closing
    // it before the check runs puts the text on disk instead of leaving it in the stream's buffer.
    std::FILE* f = std::fopen((dir.path() / "config.toml").c_str(), "w");
    std::fputs(text, f);
    std::fclose(f);
  };
  // Trimmed and lowercased, " SQLite " becomes "sqlite" and passes.
  write("[memories]\nbackend = \" SQLite \"\n");
  EXPECT_NO_THROW(eh::install_memory_and_knowledge(true));
  write("[memories]\nbackend = \"Postgres\"\n");
  // With the flag off the function returns before it loads the file, so the unknown backend goes
  // unnoticed.
  EXPECT_NO_THROW(eh::install_memory_and_knowledge(false));
  try {
    eh::install_memory_and_knowledge(true);
    FAIL();
  } catch (const kelvo_base::Error& error) {
    // The message quotes the normalized name, so "Postgres" is reported in lowercase.
    EXPECT_STREQ(error.what(), "memory backend \"postgres\" is not built into this Kelvo distribution");
  }
}

// The memory check, the knowledge store and the image generators read the
// configuration the caller hands over, not config.toml; without one they
// read config.toml (once for all three).
TEST(DefaultRegistry, FileBackedSectionsComeFromTheGivenConfiguration) {
  ScopedConfigDir dir;
  // The four variables are cleared so that keys from the environment of the test run take no part;
  // the OpenAI key set in build below is the one provided.
  kelvo_base::testing::ScopedEnv no_openai("OPENAI_API_KEY", std::nullopt);
  kelvo_base::testing::ScopedEnv no_gemini("GEMINI_API_KEY", std::nullopt);
  kelvo_base::testing::ScopedEnv no_gemini_token("GEMINI_API_TOKEN", std::nullopt);
  kelvo_base::testing::ScopedEnv no_google("GOOGLE_API_KEY", std::nullopt);
  auto write = [&](const char* text) {
    std::FILE* f = std::fopen((dir.path() / "config.toml").c_str(), "w");
    std::fputs(text, f);
    std::fclose(f);
  };
  auto build = [&](std::optional<kelvo_config::Config> given) {
    eh::DefaultRegistryConfig config;
    config.home_dir = dir.path();
    config.workspace_root = dir.path();
    config.openai_api_key = "sk-test";
    // file_config stays null when nothing is given, which is the case that makes the assembly read
    // config.toml.
    if (given) config.file_config = std::make_shared<const kelvo_config::Config>(std::move(*given));
    return eh::build_default_registry(std::move(config));
  };
  auto has_image_tools = [](const ext::ExtensionRegistry& registry) {
    const auto ids = manifest_ids(registry);
    return std::find(ids.begin(), ids.end(), "kelvo-ext-openai-images") != ids.end();
  };

  // Every section in the file disagrees with the defaults: an unknown memory backend, no knowledge
  // store, no OpenAI images. Which source was read therefore shows in the result.
  write("[memories]\nbackend = \"postgres\"\n[knowledge]\nenabled = false\n"
        "[media.image_generation.providers.openai]\nenabled = false\n");
  EXPECT_THROW(build(std::nullopt), kelvo_base::Error);

  kelvo_config::Config given;  // defaults: sqlite memories, a knowledge store, images on
  // The same file that just made the build fail is still on disk, so success here shows that the
  // given configuration took its place. build receives a copy, which leaves given usable further
  // down.
  auto registry = build(given);
  EXPECT_EQ(registry->services().knowledge_stores.size(), 1u);
  EXPECT_TRUE(has_image_tools(*registry));

  // The unknown backend is taken out so that the build can finish and show the other two sections
  // being read from the file.
  write("[knowledge]\nenabled = false\n[media.image_generation.providers.openai]\nenabled = false\n");
  registry = build(std::nullopt);
  EXPECT_TRUE(registry->services().knowledge_stores.empty());
  EXPECT_FALSE(has_image_tools(*registry));

  given.memories = kelvo_config::MemoriesConfig{};
  // The file now names no memory backend, so the refusal below can come only from the given
  // configuration.
  given.memories->backend = "Postgres";
  try {
    (void)build(given);
    FAIL() << "the given memory backend was not checked";
  } catch (const kelvo_base::Error& error) {
    EXPECT_STREQ(error.what(), "memory backend \"postgres\" is not built into this Kelvo distribution");
  }
}

TEST(CustomChatProvider, RestrictsToolsAndBuildsTheUrl) {
  namespace tc = kelvo_api::tools::tool_choice;
  kelvo_api::inference_engine::AgentInferenceRequest request;
  for (const char* name : {"read", "write", "grep", "bash", "list"}) {
    kelvo_api::tools::ToolSpec spec;
    spec.name = name;
    request.tools.push_back(spec);
  }
  // The request insists on a tool that the restriction is about to remove.
  request.tool_choice = tc::Specific{"write"};
  eh::custom_chat_provider::restrict_tools(request, {"grep", "read"});
  ASSERT_EQ(request.tools.size(), 2u);
  // The remaining tools keep the order of the request, not of the allowed list, which names "grep"
  // first.
  EXPECT_EQ(request.tools[0].name, "read");
  // A choice that names a removed tool becomes None, so the request does not demand a tool it no
  // longer offers.
  EXPECT_TRUE(std::holds_alternative<tc::None>(request.tool_choice));
  // All trailing slashes are dropped before the path is added, not just one.
  EXPECT_EQ(eh::custom_chat_provider::chat_completions_url("http://h/v1//"), "http://h/v1/chat/completions");
}

}  // namespace

#include "kelvo_fake_model_server/fake_model_server.hpp"

namespace {

namespace fms = kelvo_fake_model_server;

// Runs discovery to its end and writes each model as "id@window", with 0 where the window is not
// known. The provider is taken by reference, which is enough for the temporaries passed in, since
// they live until the call returns.
std::vector<std::string> discovered(const eh::custom_chat_provider::CustomChatProvider& provider) {
  kelvo_base::Runtime runtime({.worker_threads = 1});
  std::vector<std::string> ids;
  for (const auto& model : runtime.block_on(provider.list_models(provider.id()))) {
    ids.push_back(model.id + "@" + std::to_string(model.context_window.value_or(0)));
  }
  return ids;
}

TEST(CustomChatProvider, ConfiguredModelsNeedNoServerAndDiscoveryTriesBothUrls) {
  // No fake server is running at this point. The configured names are returned as they stand, each
  // with the configured window of 32768.
  eh::custom_chat_provider::CustomChatProviderSettings settings{"local", "Local", "http://127.0.0.1:9", {"a", "b"}, {}, std::nullopt, 32768};
  EXPECT_EQ(discovered(eh::custom_chat_provider::CustomChatProvider(settings)),
            (std::vector<std::string>{"a@32768", "b@32768"}));

  fms::FakeModelServer server;
  // The 404 answers the first address tried and the list answers the second, so the models found
  // prove the fallback and the count of two proves there was no further attempt.
  server.enqueue(fms::ScriptedResponse::text(404, "{}"));
  server.enqueue(fms::model_list({"m1", "m2"}));
  // Without configured models the provider has to ask the server.
  settings.models.clear();
  settings.base_url = server.base_url() + "/";
  EXPECT_EQ(discovered(eh::custom_chat_provider::CustomChatProvider(settings)),
            (std::vector<std::string>{"m1@32768", "m2@32768"}));
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].header("authorization"), std::nullopt);

  // Two empty lists are queued, one for each address: an empty answer from the first does not end
  // the search, and the error comes once both have been tried.
  server.enqueue(fms::model_list({}));
  server.enqueue(fms::model_list({}));
  try {
    discovered(eh::custom_chat_provider::CustomChatProvider(settings));
    FAIL();
  } catch (const kelvo_base::Error& error) {
    EXPECT_EQ(std::string(error.what()).rfind("model discovery returned no models at ", 0), 0u) << error.what();
    EXPECT_NE(std::string(error.what()).find("/v1/models"), std::string::npos) << error.what();
  }
}

// [cua] enabled installs the computer-use tools and their policy; settings
// that fail their check stop the assembly.
TEST(DefaultRegistry, ComputerUseInstallsItsToolsAndPolicyOnlyWhenEnabled) {
  ScopedConfigDir dir;
  eh::DefaultRegistryConfig config;
  kelvo_config::CuaConfig cua;
  cua.enabled = true;
  config.cua = cua;
  auto registry = eh::build_default_registry(std::move(config));
  const auto ids = manifest_ids(*registry);
  EXPECT_NE(std::find(ids.begin(), ids.end(), "kelvo-ext-cua"), ids.end());
  bool tools = false;
  // The contributors use the id "cua", not the manifest's "kelvo-ext-cua". The flag is
  // accumulated, so the position in the list does not matter.
  for (const auto& contributor : registry->services().tool_contributors) tools = tools || contributor->id() == "cua";
  bool policy = false;
  for (const auto& contributor : registry->services().policy_contributors) policy = policy || contributor->id() == "cua";
  EXPECT_TRUE(tools);
  EXPECT_TRUE(policy);

  eh::DefaultRegistryConfig bad;
  // cua is the caller's own copy and is still enabled, so the bad value is the one difference from
  // the build that passed. 10 lies below the lower limit of 1000.
  cua.timeout_ms = 10;
  bad.cua = cua;
  try {
    eh::build_default_registry(std::move(bad));
    FAIL() << "expected the [cua] settings to be refused";
  } catch (const kelvo_base::Error& error) {
    EXPECT_NE(std::string(error.what()).find("cua.timeout_ms must be between 1000 and 120000"), std::string::npos)
        << error.what();
  }
  // The registry is a temporary that lasts until manifest_ids has returned; the ids are copied
  // strings, so they stay valid after it is gone.
  const auto plain = manifest_ids(*eh::build_default_registry(eh::DefaultRegistryConfig{}));
  EXPECT_EQ(std::find(plain.begin(), plain.end(), "kelvo-ext-cua"), plain.end());
}

}  // namespace
