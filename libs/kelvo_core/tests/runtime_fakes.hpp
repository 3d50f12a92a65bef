// Small fakes for building runtimes in tests: an inference engine, a router,
// tool contributors and extensions that only carry a manifest.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "kelvo_api/extension.hpp"
#include "kelvo_api/inference_engine.hpp"
#include "kelvo_api/inference_request.hpp"
#include "kelvo_api/inference_routing_router.hpp"
#include "kelvo_api/registry.hpp"
#include "kelvo_api/tools.hpp"
#include "kelvo_base/error.hpp"

namespace kelvo_core::testing {

// Has an identity but no models and default capabilities. Streaming throws, so a test that reaches
// a model call by mistake gets an error instead of an empty answer.
class FakeEngine final : public kelvo_api::inference_engine::InferenceEngine {
 public:
  // The default id equals the default provider of RuntimeConfig, "mock".
  explicit FakeEngine(std::string id = "mock") : id_(std::move(id)) {}
  std::string id() const override { return id_; }
  kelvo_api::inference_engine::InferenceCapabilities capabilities() const override { return {}; }
  kelvo_base::Task<std::vector<kelvo_api::inference_engine::ModelDescriptor>> list_models(std::string) const override {
    co_return std::vector<kelvo_api::inference_engine::ModelDescriptor>{};
  }
  kelvo_base::Task<kelvo_api::inference_engine::InferenceEventStreamPtr> stream_turn(
      kelvo_api::inference_engine::InferenceTurnContext, kelvo_api::inference_engine::AgentInferenceRequest) const override {
    throw kelvo_base::Error("fake engine does not stream");
    // Not reached, but needed: co_return makes the function a coroutine. Without it the error
    // would leave the call directly instead of travelling through the returned task.
    co_return nullptr;
  }

 private:
  std::string id_;
};

// Can be registered and looked up by id, but offers no options and throws when asked for a
// decision.
class FakeRouter final : public kelvo_api::inference_routing::InferenceRouter {
 public:
  explicit FakeRouter(std::string id) : id_(std::move(id)) {}
  std::string id() const override { return id_; }
  std::vector<kelvo_api::inference_routing::InferenceRoutingOptionDescriptor> routing_options() const override {
    return {};
  }
  kelvo_base::Task<kelvo_api::inference_routing::InferenceRoutingDecision> route(
      kelvo_api::inference_routing::InferenceRoutingContext) const override {
    throw kelvo_base::Error("fake router does not route");
    // Unreachable like the one in FakeEngine, and kept for the same reason: it makes route a
    // coroutine.
    co_return kelvo_api::inference_routing::InferenceRoutingDecision{};
  }

 private:
  std::string id_;
};

// A tool that echoes nothing; only its name matters.
class NamedTool final : public kelvo_api::tools::ToolExecutor {
 public:
  explicit NamedTool(std::string name) : name_(std::move(name)) {}
  kelvo_api::tools::ToolSpec spec() const override {
    kelvo_api::tools::ToolSpec spec;
    spec.name = name_;
    spec.description = "test tool";
    // A JSON schema for an object without declared properties, so the tool asks for no particular
    // arguments.
    spec.parameters = kelvo_base::Json{{"type", "object"}};
    return spec;
  }
  kelvo_api::tools::ToolExecutionMode execution_mode() const override { return {}; }
  kelvo_base::Task<kelvo_api::tools::ToolResult> execute(kelvo_api::tools::ToolCall,
                                                         kelvo_api::tools::ToolExecutionContext) const override {
    // Succeeds with an empty result whatever the call holds, as both parameters are ignored.
    co_return kelvo_api::tools::ToolResult{};
  }

 private:
  std::string name_;
};

// Registers one tool; from call number `fail_from` on (1 is the first) it
// fails instead. The registry's build makes one dry-run call, so 2 lets a
// registry build and the runtime's own contribution fail.
class FakeContributor final : public kelvo_api::tools::ToolContributor {
 public:
  // With fail_from left at 0 the contributor does not fail, since contribute tests for a value
  // above 0 first.
  FakeContributor(std::string id, std::string tool, int fail_from = 0)
      : id_(std::move(id)), tool_(std::move(tool)), fail_from_(fail_from) {}
  std::string id() const override { return id_; }
  int calls() const { return calls_; }
  void contribute(kelvo_api::tools::ToolRegistry& registry) const override {
    // Counts before the check, so calls() includes the failed calls. The local copy keeps the
    // number of this call even if another one raises the counter meanwhile. With fail_from 2, call
    // 1 registers the tool, and call 2 and later ones throw.
    const int call = ++calls_;
    // Thrown before the registration, so a failing call adds nothing to the registry.
    if (fail_from_ > 0 && call >= fail_from_) throw kelvo_base::Error("tool backend unavailable");
    registry.register_tool(std::make_shared<NamedTool>(tool_));
  }

 private:
  std::string id_;
  std::string tool_;
  int fail_from_;
  // Mutable because contribute is const, and atomic so that calls from several threads are counted
  // correctly. An atomic member also makes the class impossible to copy, so share one instance by
  // pointer to read its count afterwards.
  mutable std::atomic<int> calls_{0};
};

// An extension that registers nothing: it only shows up by its manifest.
class ManifestOnlyExtension final : public kelvo_api::extension::KelvoExtension {
 public:
  // The id also serves as the display name in the manifest, so a test can look for the same text
  // in either field.
  explicit ManifestOnlyExtension(std::string id) : id_(std::move(id)) {}
  kelvo_api::extension::ExtensionManifest manifest() const override {
    kelvo_api::extension::ExtensionManifest manifest;
    manifest.id = id_;
    manifest.name = id_;
    manifest.version = kelvo_api::semver::Version::parse("1.0.0");
    return manifest;
  }
  void install(kelvo_api::extension::ExtensionRegistryBuilder&) const override {}

 private:
  std::string id_;
};

}  // namespace kelvo_core::testing
