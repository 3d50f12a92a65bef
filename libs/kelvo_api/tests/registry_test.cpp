/*
 * Exercises the path from extensions to a frozen registry: an ExtensionRegistryBuilder takes
 * extensions and directly registered host services, and build() turns it into an
 * ExtensionRegistry. Small fakes carry little more than an id, because the registry works with
 * ids, declared services and tool names. install() compares what an extension registered with what
 * its manifest declares, while build() checks manifests, services, tools and capabilities as a
 * whole. A builder is used up by build(), whether that succeeds or fails. Table rows state the
 * exact error text, so the order of the checks is tested along with their outcome.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kelvo_api/context.hpp"
#include "kelvo_api/inference_routing.hpp"
#include "kelvo_api/inference_routing_router.hpp"
#include "kelvo_api/notifications.hpp"
#include "kelvo_api/registry.hpp"
#include "kelvo_api/speech.hpp"
#include "kelvo_api/tools.hpp"
#include "kelvo_api/version_control/provider.hpp"

namespace kelvo_api::extension {
namespace {

using capabilities::CapabilityDecision;
using capabilities::CapabilityRequest;
using capabilities::CapabilityStatus;

// ---------------------------------------------------------------------------
// Small fake services and extensions

class FakeTool : public tools::ToolExecutor {
 public:
  // The name is the only thing that tells two of these tools apart, and it is what the clash check
  // in build() compares.
  explicit FakeTool(std::string name) : name_(std::move(name)) {}
  tools::ToolSpec spec() const override { return {name_, "fake", kelvo_base::Json::object()}; }
  tools::ToolExecutionMode execution_mode() const override { return tools::ToolExecutionMode::Parallel; }
  kelvo_base::Task<tools::ToolResult> execute(tools::ToolCall, tools::ToolExecutionContext) const override {
    co_return tools::ToolResult{};
  }

 private:
  std::string name_;
};

class FakeContributor : public tools::ToolContributor {
 public:
  FakeContributor(std::string id, std::vector<std::string> tools) : id_(std::move(id)), tools_(std::move(tools)) {}
  std::string id() const override { return id_; }
  // Creates new tools on every call, so running a contributor twice against one registry would
  // repeat its names. Two contributors listing the same name collide here, when the second one
  // registers it.
  void contribute(tools::ToolRegistry& registry) const override {
    for (const std::string& name : tools_) registry.register_tool(std::make_shared<FakeTool>(name));
  }

 private:
  std::string id_;
  std::vector<std::string> tools_;
};

class FakeRouter : public inference_routing::InferenceRouter {
 public:
  explicit FakeRouter(std::string id) : id_(std::move(id)) {}
  std::string id() const override { return id_; }
  std::vector<inference_routing::InferenceRoutingOptionDescriptor> routing_options() const override { return {}; }
  // Abstains with its own id as the source. The tests look routers up by id and do not route
  // anything.
  kelvo_base::Task<inference_routing::InferenceRoutingDecision> route(
      inference_routing::InferenceRoutingContext) const override {
    co_return inference_routing::InferenceRoutingDecision::abstain(id_, "fake");
  }

 private:
  std::string id_;
};

class FakePlanner : public context::ContextPlanner {
 public:
  explicit FakePlanner(std::string id) : id_(std::move(id)) {}
  std::string id() const override { return id_; }
  // Hands the blocks back unchanged, the smallest valid plan.
  kelvo_base::Task<std::vector<context::ContextBlock>> plan(context::ContextQuery,
                                                            std::vector<context::ContextBlock> blocks) override {
    co_return blocks;
  }

 private:
  std::string id_;
};

class FakeSink : public notifications::NotificationSink {
 public:
  explicit FakeSink(std::string id) : id_(std::move(id)) {}
  std::string id() const override { return id_; }

 private:
  std::string id_;
};

using Install = std::function<void(ExtensionRegistryBuilder&)>;

// An extension assembled from a manifest and a callback, so each table row can make the two agree
// or disagree. It also counts how often its manifest is read.
class FakeExtension : public KelvoExtension {
 public:
  FakeExtension(ExtensionManifest manifest, Install install)
      : manifest_(std::move(manifest)), install_(std::move(install)) {}
  ExtensionManifest manifest() const override {
    ++manifest_calls;
    return manifest_;
  }
  void install(ExtensionRegistryBuilder& builder) const override {
    // A null callback stands for an extension that registers nothing, which lets rows test the
    // manifest alone.
    if (install_) install_(builder);
  }
  // Mutable because manifest() is const, yet the count has to change inside it.
  mutable int manifest_calls = 0;

 private:
  ExtensionManifest manifest_;
  Install install_;
};

ExtensionManifest manifest(std::string id, std::vector<ProvidedService> provides = {},
                           std::vector<CapabilityRequest> capabilities = {}) {
  // Services and capabilities are assigned after the builder has finished, so repeated or
  // unmatched entries reach the registry exactly as a row lists them.
  ExtensionManifest m = ExtensionManifest::builder(std::move(id), "Fake", "0.1.0").build();
  m.provides = std::move(provides);
  m.required_capabilities = std::move(capabilities);
  return m;
}

Install tools(std::string id, std::vector<std::string> names = {}) {
  // The id and names are captured by value because the callback runs after this helper has
  // returned. Each run makes a new contributor, so tools("a") used twice registers two distinct
  // objects with one id.
  return [id, names](ExtensionRegistryBuilder& b) { b.tool_contributor(std::make_shared<FakeContributor>(id, names)); };
}
Install router(std::string id) {
  return [id](ExtensionRegistryBuilder& b) { b.inference_router(std::make_shared<FakeRouter>(id)); };
}
Install both(Install a, Install b) {
  // Runs a before b, and that order is the registration order. The undeclared-service row relies
  // on it to show that errors follow service order instead.
  return [a, b](ExtensionRegistryBuilder& builder) {
    a(builder);
    b(builder);
  };
}

const ProvidedService kToolA{ServiceKind::ToolProvider, "a"};
const ProvidedService kRouterLocal{ServiceKind::InferenceRouter, "local"};

// Turns an outcome into text so a table can hold success and failure in one column. Only
// kelvo_base::Error is caught; any other exception escapes and fails the test, so a wrong
// exception type cannot pass as a match.
std::string error_of(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const kelvo_base::Error& e) {
    // The text is copied into the returned string before the exception object goes away.
    return e.what();
  }
  return "no error";
}

// ---------------------------------------------------------------------------
// Install

TEST(RegistryInstall, RecordsManifestsAndServicesInOrder) {
  ExtensionRegistryBuilder builder;
  FakeExtension first(manifest("kelvo-ext-a", {kToolA}), tools("a"));
  // Installs by reference here and by shared_ptr below; both forms have to record the manifest and
  // the services alike.
  builder.install(first);
  auto second = std::make_shared<const FakeExtension>(manifest("kelvo-ext-b", {kRouterLocal}), router("local"));
  builder.install(second);
  builder.context_planner(std::make_shared<FakePlanner>("host-planner"));  // belongs to no extension

  // One read means the manifest that was checked is also the one recorded, even if an extension
  // were to return something different on a second call.
  EXPECT_EQ(first.manifest_calls, 1);
  ASSERT_EQ(builder.manifests().size(), 2u);
  EXPECT_EQ(builder.manifests()[0].id, "kelvo-ext-a");
  EXPECT_EQ(builder.manifests()[1].id, "kelvo-ext-b");
  // Services are listed by kind, not by time of registration: the router and planner come before
  // tool provider "a", which was registered first.
  EXPECT_EQ(actual_services(builder),
            (std::vector<ProvidedService>{kRouterLocal, {ServiceKind::ContextPlanner, "host-planner"}, kToolA}));
}

TEST(RegistryInstall, RefusalsAndWhatTheyLeave) {
  struct Case {
    const char* name;
    ExtensionManifest manifest;
    Install install;
    const char* error;
    std::vector<ProvidedService> left;  // the services in the builder afterwards
  };
  // Registers one service and then throws, to show that install() does not undo registrations made
  // before the failure.
  auto failing = [](ExtensionRegistryBuilder& b) {
    b.tool_contributor(std::make_shared<FakeContributor>("half", std::vector<std::string>{}));
    throw kelvo_base::Error("configuration of fake is invalid");
  };
  // The undeclared check runs after the callback, so a refused extension's services are already in
  // the builder and stay there. A repeated id is refused before the callback matters, leaving only
  // the base tool. Declared services that are missing, and second entries of a declared one, pass
  // here and are left for build() to judge.
  const Case cases[] = {
      {"id installed already", manifest("kelvo-ext-base"), nullptr, "extension kelvo-ext-base is already installed",
       {kToolA}},
      {"undeclared service", manifest("kelvo-ext-x"), tools("b"),
       "extension kelvo-ext-x installed undeclared service ToolProvider(b); declare it in the manifest provides list",
       {kToolA, {ServiceKind::ToolProvider, "b"}}},
      {"first undeclared in service order, not registration order", manifest("kelvo-ext-x"),
       both(tools("b"), router("z")),
       "extension kelvo-ext-x installed undeclared service InferenceRouter(z); declare it in the manifest provides "
       "list",
       {{ServiceKind::InferenceRouter, "z"}, kToolA, {ServiceKind::ToolProvider, "b"}}},
      {"a second entry of a declared service is not undeclared", manifest("kelvo-ext-x", {kToolA}), tools("a"), nullptr,
       {kToolA, kToolA}},
      {"a declared but unregistered service passes install", manifest("kelvo-ext-x", {kRouterLocal}), nullptr,
       nullptr, {kToolA}},
      {"the extension's own error, leftovers kept", manifest("kelvo-ext-x"), failing,
       "configuration of fake is invalid", {kToolA, {ServiceKind::ToolProvider, "half"}}},
  };
  for (const Case& c : cases) {
    ExtensionRegistryBuilder builder;
    // The extension is a temporary that dies at the end of this statement, so the builder has to
    // hold its own copy of the manifest and share ownership of the services.
    builder.install(FakeExtension(manifest("kelvo-ext-base", {kToolA}), tools("a")));
    FakeExtension extension(c.manifest, c.install);
    std::string error = error_of([&] { builder.install(extension); });
    EXPECT_EQ(error, c.error ? c.error : "no error") << c.name;
    EXPECT_EQ(actual_services(builder), c.left) << c.name;
    // A refused extension's manifest is not recorded even where its services remain, so the count
    // is 1 after an error and 2 after success.
    EXPECT_EQ(builder.manifests().size(), c.error ? 1u : 2u) << c.name;
    EXPECT_EQ(builder.manifests()[0].id, "kelvo-ext-base") << c.name;
  }
}

TEST(RegistryInstall, ServiceCountsAndNullHandles) {
  ExtensionRegistryBuilder builder;
  // The builder accepts the same id twice and just counts it; the duplicate becomes an error only
  // in build().
  builder.tool_contributor(std::make_shared<FakeContributor>("t", std::vector<std::string>{}));
  builder.tool_contributor(std::make_shared<FakeContributor>("t", std::vector<std::string>{}));
  builder.status_segment(tui_status::StatusSegment{"mode", 1, 4, nullptr});
  builder.palette_source(tui_status::PaletteSourceDescriptor{"commands", "Commands", 10});
  // Status segments and palette sources are plain values rather than shared handles, but they are
  // counted by kind and id in the same way.
  EXPECT_EQ(service_counts(builder), (ServiceCounts{{{ServiceKind::ToolProvider, "t"}, 2},
                                                    {{ServiceKind::StatusSegment, "mode"}, 1},
                                                    {{ServiceKind::PaletteSource, "commands"}, 1}}));
  // Null handles are refused at once with std::invalid_argument, not kelvo_base::Error, so
  // error_of would not catch them.
  EXPECT_THROW(builder.tool_contributor(nullptr), std::invalid_argument);
  EXPECT_THROW(builder.install(std::shared_ptr<const KelvoExtension>()), std::invalid_argument);
}

// ---------------------------------------------------------------------------
// Build

TEST(RegistryBuild, FreezesListsLookupsAndCapabilities) {
  ExtensionRegistryBuilder builder;
  // Each service is both declared and registered, as build() requires. The second capability
  // carries a reason, which has to show up again in the statuses.
  builder.install(FakeExtension(
      manifest("kelvo-ext-a", {kToolA, kRouterLocal},
               {{"network.mcp", std::nullopt}, {"process.spawn.shell", "runs the tests"}}),
      both(tools("a", {"read"}), router("local"))));
  builder.install(FakeExtension(manifest("kelvo-ext-b", {{ServiceKind::NotificationSink, "bell"}}),
                                [](ExtensionRegistryBuilder& b) { b.notification_sink(std::make_shared<FakeSink>("bell")); }));
  builder.context_planner(std::make_shared<FakePlanner>("host-planner"));
  // Granting the same capability twice has the effect of granting it once: the statuses below hold
  // a single entry for it.
  builder.grant_capability("kelvo-ext-a", "network.mcp");
  builder.grant_capability("kelvo-ext-a", "network.mcp");
  builder.grant_capability("kelvo-ext-a", "process.spawn");  // no prefix matching
  // A grant for an extension that was never installed is ignored: it causes no error and adds no
  // entry to the statuses.
  builder.grant_capability("kelvo-ext-never-installed", "network.web");

  // build() is called on an rvalue, so the caller has to give the builder up explicitly with
  // std::move.
  std::shared_ptr<const ExtensionRegistry> registry = std::move(builder).build();
  ASSERT_EQ(registry->manifests().size(), 2u);
  EXPECT_EQ(registry->services().tool_contributors.size(), 1u);
  EXPECT_EQ(registry->services().context_planners.front()->id(), "host-planner");

  // The lookup returns the very handle held in the service list, not a second router.
  EXPECT_EQ(registry->inference_router("local"), registry->services().inference_routers.front());
  // Ids are matched exactly, without case folding or trimming, and an unknown id gives null rather
  // than an exception.
  EXPECT_EQ(registry->inference_router("Local"), nullptr);
  EXPECT_EQ(registry->inference_router("local "), nullptr);
  EXPECT_EQ(registry->agent_backend("codex"), nullptr);
  EXPECT_EQ(registry->speech_synthesizer("anything"), nullptr);
  EXPECT_EQ(registry->speech_transcriber(""), nullptr);

  // Statuses are kept per extension and in the order requested. Granting "process.spawn" leaves
  // "process.spawn.shell" at Requested, and an extension that asks for nothing still has an entry
  // with an empty list.
  EXPECT_EQ(registry->capability_statuses(),
            (CapabilityStatuses{{"kelvo-ext-a",
                                 {CapabilityStatus{"network.mcp", CapabilityDecision::Granted, std::nullopt},
                                  CapabilityStatus{"process.spawn.shell", CapabilityDecision::Requested,
                                                   "runs the tests"}}},
                                {"kelvo-ext-b", {}}}));
  // The reason key is left out when there is none, rather than written as null.
  EXPECT_EQ(kelvo_base::to_json_string(registry->capability_statuses().at("kelvo-ext-a")),
            R"([{"id":"network.mcp","decision":"granted"},)"
            R"({"id":"process.spawn.shell","decision":"requested","reason":"runs the tests"}])");
}

TEST(RegistryBuild, EmptyBuilderBuildsAnEmptyRegistry) {
  // build() has no minimum: with nothing installed it returns a usable registry.
  std::shared_ptr<const ExtensionRegistry> registry = ExtensionRegistryBuilder{}.build();
  EXPECT_TRUE(registry->manifests().empty());
  EXPECT_TRUE(registry->capability_statuses().empty());
  // The resolver is built over no providers.
  version_control::RegistryVcsProviderResolver resolver = registry->version_control_resolver();
  (void)resolver;
}

TEST(RegistryBuild, FailuresInTheirOrder) {
  struct Ext {
    ExtensionManifest manifest;
    Install install;
  };
  // A row lists the extensions to install in order, then what the host registers directly, then
  // the error expected from build(), where null means success.
  struct Case {
    const char* name;
    std::vector<Ext> extensions;
    Install host;  // registered directly
    const char* error;
  };
  // Changes only the version requirement, so a failure in these rows can come from nothing else.
  auto api = [](const char* requirement) {
    ExtensionManifest m = manifest("kelvo-ext-api");
    m.api_version = requirement;
    return m;
  };
  // Registers a planner without a manifest. Host services need no declaration, but they take part
  // in the check for duplicate installed ids.
  auto planner = [](const char* id) {
    return [id](ExtensionRegistryBuilder& b) { b.context_planner(std::make_shared<FakePlanner>(id)); };
  };
  const ProvidedService memory{ServiceKind::MemoryStore, "m"};
  const ProvidedService sink{ServiceKind::EventSink, "s"};
  // Many rows contain more than one fault, and the reported one shows which check runs first. The
  // doubled EventSink is also never registered, yet the duplicate declaration is reported. Two
  // extensions that declare and register router "local" fail on the declarations, not on the
  // installed duplicates. With one declaration and two registrations of "a", only the installed
  // services clash.
  const Case cases[] = {
      {"blank id", {{manifest("   "), nullptr}}, nullptr, "extension manifest has an empty id"},
      {"ids differing by a blank are distinct", {{manifest(" a"), nullptr}, {manifest("a"), nullptr}}, nullptr,
       nullptr},
      {"api 0.1", {{api("0.1"), nullptr}}, nullptr, nullptr},
      {"api ^0.1", {{api("^0.1"), nullptr}}, nullptr, nullptr},
      {"api =0.1.0", {{api("=0.1.0"), nullptr}}, nullptr, nullptr},
      {"api >=0.1.0", {{api(">=0.1.0"), nullptr}}, nullptr, nullptr},
      {"api *", {{api("*"), nullptr}}, nullptr, nullptr},
      // No requirement but a version: read as exactly that version.
      {"api with build metadata", {{api("0.1.0+build.5"), nullptr}}, nullptr, nullptr},
      {"api 0.2.0", {{api("0.2.0"), nullptr}}, nullptr,
       "extension kelvo-ext-api requires unsupported API version 0.2.0; supported 0.1.0"},
      {"api 1.0", {{api("1.0"), nullptr}}, nullptr,
       "extension kelvo-ext-api requires unsupported API version 1.0; supported 0.1.0"},
      {"api 0.0.9", {{api("0.0.9"), nullptr}}, nullptr,
       "extension kelvo-ext-api requires unsupported API version 0.0.9; supported 0.1.0"},
      {"other version with build metadata", {{api("0.2.0+b"), nullptr}}, nullptr,
       "extension kelvo-ext-api requires unsupported API version 0.2.0+b; supported 0.1.0"},
      {"api unreadable", {{api("v0.1.0"), nullptr}}, nullptr,
       "unexpected character 'v' while parsing major version number"},
      {"service declared twice by one manifest", {{manifest("kelvo-ext-s", {sink, sink}), nullptr}}, nullptr,
       "duplicate provided service EventSink(s) declared by kelvo-ext-s and kelvo-ext-s"},
      {"one engine declared and registered by two extensions",
       {{manifest("kelvo-ext-1", {kRouterLocal}), router("local")},
        {manifest("kelvo-ext-2", {kRouterLocal}), router("local")}},
       nullptr, "duplicate provided service InferenceRouter(local) declared by kelvo-ext-1 and kelvo-ext-2"},
      {"a kind nothing can register", {{manifest("kelvo-ext-m", {memory}), nullptr}}, nullptr,
       "manifest declares provided service MemoryStore(m) but no matching service was installed"},
      {"declared, never registered", {{manifest("kelvo-ext-r", {kToolA, kRouterLocal}), tools("a")}}, nullptr,
       "manifest declares provided service InferenceRouter(local) but no matching service was installed"},
      {"one contributor id registered twice, declared once", {{manifest("kelvo-ext-t", {kToolA}),
                                                               both(tools("a"), tools("a"))}},
       nullptr, "duplicate installed service ToolProvider(a)"},
      {"host planner alone", {}, planner("p"), nullptr},
      {"host planner clashing with another", {}, both(planner("p"), planner("p")),
       "duplicate installed service ContextPlanner(p)"},
      {"two contributors offering one tool",
       {{manifest("kelvo-ext-1", {kToolA}), tools("a", {"read", "grep"})},
        {manifest("kelvo-ext-2", {{ServiceKind::ToolProvider, "b"}}), tools("b", {"read"})}},
       nullptr, "tool \"read\" is already registered"},
      {"capability requested twice",
       {{manifest("kelvo-ext-c", {}, {{"fs.read.workspace", std::nullopt}, {"fs.read.workspace", "again"}}), nullptr}},
       nullptr, "extension kelvo-ext-c declares capability fs.read.workspace more than once"},
      {"the same capability from two extensions",
       {{manifest("kelvo-ext-1", {}, {{"network.web", std::nullopt}}), nullptr},
        {manifest("kelvo-ext-2", {}, {{"network.web", std::nullopt}}), nullptr}},
       nullptr, nullptr},
      // Services are checked before tools, tools before capabilities.
      {"service fault before a tool clash",
       {{manifest("kelvo-ext-1", {kToolA, memory}), tools("a", {"read"})}}, tools("b", {"read"}),
       "manifest declares provided service MemoryStore(m) but no matching service was installed"},
      {"tool clash before a capability fault",
       {{manifest("kelvo-ext-1", {kToolA}, {{"x", std::nullopt}, {"x", std::nullopt}}), tools("a", {"read"})}},
       tools("b", {"read"}), "tool \"read\" is already registered"},
  };
  for (const Case& c : cases) {
    ExtensionRegistryBuilder builder;
    // Manifests reach the builder only through install, which refuses some of
    // what the build checks; the rest comes in through extensions here.
    std::string install_error;
    for (const Ext& e : c.extensions) {
      install_error = error_of([&] { builder.install(FakeExtension(e.manifest, e.install)); });
      // Stops the test if install() refuses a row, since the expected error has to come from
      // build() and not from this step.
      ASSERT_EQ(install_error, "no error") << c.name;
    }
    // The host registers last, so in the tool clash rows the extension's contributor is already in
    // the builder when the host adds its own "read".
    if (c.host) c.host(builder);
    // The cast to an rvalue sits inside the callback, so the builder is given up only when
    // error_of runs it.
    std::string error = error_of([&] { std::move(builder).build(); });
    EXPECT_EQ(error, c.error ? c.error : "no error") << c.name;
  }
}

TEST(RegistryBuild, TheToolsOfTheNameCheckGoToTheFirstTakerOnly) {
  ExtensionRegistryBuilder builder;
  // build() has to run every contributor to find clashing tool names. The registry keeps the tools
  // made for that check and hands them out on request, so the first taker need not run the
  // contributors again.
  builder.tool_contributor(std::make_shared<FakeContributor>("a", std::vector<std::string>{"read", "grep"}));
  builder.tool_contributor(std::make_shared<FakeContributor>("b", std::vector<std::string>{"write"}));
  auto registry = std::move(builder).build();
  auto taken = registry->take_contributed_tools();
  // Must stop here when empty, because the next lines dereference the result.
  ASSERT_TRUE(taken);
  std::vector<std::string> names;
  for (const auto& spec : taken->specs()) names.push_back(spec.name);
  // The specs come back sorted by name, not in contribution order, which was read, grep, write.
  EXPECT_EQ(names, (std::vector<std::string>{"grep", "read", "write"}));
  // The first call moved the tools out, so a later caller gets an empty result and has to be ready
  // for it.
  EXPECT_FALSE(registry->take_contributed_tools());
}

TEST(RegistryBuild, ValidateManifestsRefusesARepeatedId) {
  // Calls the check directly, because install() already refuses a repeated id and such a list
  // could not reach build() through it.
  EXPECT_EQ(error_of([] { validate_manifests({manifest("a"), manifest("b"), manifest("a")}); }),
            "duplicate extension id a");
  EXPECT_EQ(error_of([] { validate_manifests({}); }), "no error");
}

TEST(RegistryBuild, AFailedBuildDropsEverythingAndHandlesOutliveTheRegistry) {
  auto contributor = std::make_shared<FakeContributor>("a", std::vector<std::string>{});
  // A weak_ptr observes the contributor without keeping it alive, so it can tell when the last
  // owner has let go.
  std::weak_ptr<FakeContributor> watched = contributor;
  {
    ExtensionRegistryBuilder builder;
    // Moves the only strong reference into the builder; a copy kept here would hold the
    // contributor alive and make the expiry check below meaningless.
    builder.tool_contributor(std::move(contributor));
    // The second contributor with id "a" is what makes build() fail.
    builder.tool_contributor(std::make_shared<FakeContributor>("a", std::vector<std::string>{}));
    EXPECT_THROW(std::move(builder).build(), kelvo_base::Error);
    // The builder was consumed even though the build failed.
    EXPECT_TRUE(watched.expired());
    // The builder may still be read after it was moved from, and it is empty rather than half
    // filled.
    EXPECT_TRUE(builder.services().tool_contributors.empty());
  }

  auto router_service = std::make_shared<FakeRouter>("local");
  std::weak_ptr<FakeRouter> router_watch = router_service;
  std::shared_ptr<inference_routing::InferenceRouter> handle;
  {
    ExtensionRegistryBuilder builder;
    builder.inference_router(std::move(router_service));
    // The registry is a temporary that is destroyed at the end of this statement, so from here on
    // the router lives only through the returned handle.
    handle = std::move(builder).build()->inference_router("local");
  }
  // Asserted first because the id is read through this handle below; a lookup that returned a
  // non-owning pointer would leave it dangling.
  ASSERT_NE(handle, nullptr);
  EXPECT_FALSE(router_watch.expired());
  EXPECT_EQ(handle->id(), "local");
}

}  // namespace
}  // namespace kelvo_api::extension
