// A server for the model, provider and command method tests: engines with
// chosen metadata and models, optional routers, live settings chosen per
// suite, and private configuration and data folders.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app_server_fixture.hpp"
#include "kelvo_api/inference_routing_router.hpp"
#include "kelvo_api/registry.hpp"
#include "kelvo_api/testing/in_memory_thread_store.hpp"
#include "kelvo_app_server/app_server.hpp"
#include "kelvo_app_server/local_client.hpp"
#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_core/runtime/runtime.hpp"

namespace kelvo_app_server::testing {

namespace ir = kelvo_api::inference_routing;

// An engine whose id, metadata and models the test picks; it answers every
// round with "ok" and remembers the model each round asked for.
class ModelEngine final : public ie::InferenceEngine {
 public:
  ModelEngine(std::string id, std::vector<ie::ModelDescriptor> models, ie::InferenceEngineMetadata metadata = {},
              bool listing_fails = false)
      : id_(std::move(id)), models_(std::move(models)), metadata_(std::move(metadata)), fails_(listing_fails) {
    // Reads the member because the parameter `id` has already been moved from. Metadata left at
    // its default thus shows the id as the display name.
    if (metadata_.display_name.empty()) metadata_.display_name = id_;
  }
  std::string id() const override { return id_; }
  ie::InferenceCapabilities capabilities() const override {
    // Everything but streaming keeps its default, and the provider listing test compares the full
    // set of flags.
    ie::InferenceCapabilities c;
    c.streaming = true;
    return c;
  }
  ie::InferenceEngineMetadata metadata() const override { return metadata_; }
  kelvo_base::Task<std::vector<ie::ModelDescriptor>> list_models(std::string) const override {
    // The `co_return` below makes this a coroutine, so the failure travels through the Task like
    // that of a real listing.
    if (fails_) throw kelvo_base::Error("model listing failed");
    co_return models_;
  }
  // Ignores the turn's context and gives each request the same short reply. What a test can check
  // afterwards is the recorded model, not the text.
  kelvo_base::Task<ie::InferenceEventStreamPtr> stream_turn(ie::InferenceTurnContext,
                                                            ie::AgentInferenceRequest request) const override {
    namespace ev = kelvo_api::inference_events;
    {
      // The lock has its own block, so it is released before the reply is built. Entries read
      // "provider/model", such as "zed/z1".
      std::lock_guard lock(mutex_);
      seen_models_.push_back(request.model.provider + "/" + request.model.model);
    }
    std::vector<ie::InferenceEvent> events;
    // One text delta followed by the completion with reason "stop": the whole scripted round.
    events.push_back(ev::MessageDelta{"ok", std::nullopt});
    events.push_back(ev::CompletionMetadata{std::string("stop"), std::nullopt});
    co_return std::make_unique<ScriptedStream>(std::move(events));
  }
  // Returns a copy made under the lock, so the caller can look through it while further rounds add
  // entries.
  std::vector<std::string> seen_models() const {
    std::lock_guard lock(mutex_);
    return seen_models_;
  }

 private:
  std::string id_;
  std::vector<ie::ModelDescriptor> models_;
  ie::InferenceEngineMetadata metadata_;
  bool fails_;
  // Mutable, like the list it guards, because `stream_turn` is const and still has to record the
  // request.
  mutable std::mutex mutex_;
  mutable std::vector<std::string> seen_models_;
};

inline ie::ModelDescriptor model(std::string id, std::optional<std::string> default_reasoning = std::nullopt,
                                 std::vector<std::string> efforts = {}) {
  ie::ModelDescriptor d;
  // The name is built before `id` is moved away on the next line; swapping the two would lose the
  // text. An id of "b1" gives the name "b1 name".
  d.name = id + " name";
  d.id = std::move(id);
  d.default_reasoning = std::move(default_reasoning);
  for (auto& e : efforts) d.supported_reasoning.push_back({std::move(e), "about " + e});
  return d;
}

// A router that offers fixed options but abstains from each decision, so a suite can list and
// choose options without the router itself picking a model.
class FixedRouter final : public ir::InferenceRouter {
 public:
  FixedRouter(std::string id, std::vector<ir::InferenceRoutingOptionDescriptor> options)
      : id_(std::move(id)), options_(std::move(options)) {}
  std::string id() const override { return id_; }
  std::vector<ir::InferenceRoutingOptionDescriptor> routing_options() const override { return options_; }
  kelvo_base::Task<ir::InferenceRoutingDecision> route(ir::InferenceRoutingContext) const override {
    ir::InferenceRoutingDecision decision;
    decision.router_id = id_;
    decision.outcome = ir::InferenceRoutingOutcome::Abstained;
    co_return decision;
  }

 private:
  std::string id_;
  std::vector<ir::InferenceRoutingOptionDescriptor> options_;
};

// Builds one option whose provider and model become the baseline selection. The router id defaults
// to "local"; pass another when the suite's FixedRouter has a different id.
inline ir::InferenceRoutingOptionDescriptor option(std::string id, std::string label, std::string provider,
                                                   std::string model, std::string router = "local") {
  ir::InferenceRoutingOptionDescriptor o;
  o.id = std::move(id);
  o.label = std::move(label);
  o.router_id = std::move(router);
  o.baseline = kelvo_api::model_ref::ModelSelection::kelvo(provider, model);
  // Set to an empty object explicitly instead of keeping whatever a default Json holds.
  o.metadata = kelvo_base::Json::object();
  return o;
}

// Takes its arguments by value because a coroutine keeps its parameters in its own frame;
// references could outlive what the caller passed. Engines and routers are registered in the order
// given.
inline kelvo_base::Task<std::shared_ptr<AppServer>> make_server_with(
    std::vector<std::shared_ptr<ie::InferenceEngine>> engines, std::vector<std::shared_ptr<ir::InferenceRouter>> routers,
    kelvo_core::runtime::RuntimeConfig settings, std::filesystem::path dir) {
  kelvo_api::extension::ExtensionRegistryBuilder builder;
  for (auto& engine : engines) builder.inference_engine(engine);
  for (auto& router : routers) builder.inference_router(router);
  // Threads are kept in memory, so one test's threads do not carry over to another through files.
  builder.thread_store_factory(std::make_shared<kelvo_api::thread_store_testing::InMemoryThreadStoreFactory>());
  auto runtime = kelvo_core::runtime::Runtime::create(std::move(builder).build(), std::move(settings));
  AppServerFeatureConfig features;
  // Both feature paths are set under the test's folder, which TearDown deletes.
  features.workspace_registry_path = dir / "config" / "workspaces.json";
  features.automations.store_path = dir / "automations.sqlite3";  // never the user's
  co_return AppServer::create(std::move(runtime), std::move(features));
}

// One server per test, built from `engines`, `routers` and `settings`,
// which a suite sets before calling start().
class HandlersTest : public ::testing::Test {
 protected:
  // Prepares folders, environment and settings but starts no server. A derived suite calls this
  // first, then fills in engines, settings and config files, and calls `start()` last.
  void SetUp() override {
    dir_ = scratch_folder("h");
    std::filesystem::create_directories(dir_ / "config");
    ::setenv("KELVO_DATA_DIR", (dir_ / "data").c_str(), 1);
    ::setenv("KELVO_CONFIG_DIR", (dir_ / "config").c_str(), 1);
    // These two folders are only named here; `new_thread` creates "work" when a test needs it.
    settings_.workspace = dir_ / "work";
    settings_.state_dir = dir_ / "state";
  }
  // Goes from user to used: the client holds the server, and the server's work runs on the loop.
  // The folder is deleted last, once nothing started by the test should still be using it.
  void TearDown() override {
    client_.reset();
    server_.reset();
    loop_.stop();
    ::unsetenv("KELVO_CONFIG_DIR");
    std::filesystem::remove_all(dir_);
  }

  // The fields are passed as copies, so changing `engines_`, `routers_` or `settings_` afterwards
  // does not reach the running server. `call` needs the client made here.
  void start() {
    server_ = loop_.block_on(make(engines_, routers_, settings_, dir_));
    client_ = std::make_unique<LocalAppClient>(server_);
  }
  static kelvo_base::Task<std::shared_ptr<AppServer>> make(std::vector<std::shared_ptr<ie::InferenceEngine>> engines,
                                                           std::vector<std::shared_ptr<ir::InferenceRouter>> routers,
                                                           kelvo_core::runtime::RuntimeConfig settings,
                                                           std::filesystem::path dir) {
    // A plain function that hands on the task and is no coroutine itself, so the arguments must be
    // moved into the callee, whose frame then owns them.
    return make_server_with(std::move(engines), std::move(routers), std::move(settings), std::move(dir));
  }

  // Splices the method and parameters into the request as text, so `params` must already be valid
  // JSON. With nullopt the "params" key is left out altogether, which is not the same request as
  // one with `{}`. The whole response comes back, and the test picks "result" or "error" from it.
  kelvo_base::Json call(const std::string& method, const std::optional<std::string>& params) {
    std::string line = R"({"jsonrpc":"2.0","id":1,"method":")" + method + "\"";
    if (params) line += ",\"params\":" + *params;
    line += "}";
    auto request = kelvo_protocol::read_request_text(line);
    // Blocks until the answer arrives, so requests never overlap here and the fixed id 1 is
    // enough.
    auto response = loop_.block_on(client_->send_request(std::move(request)));
    return kelvo_base::to_json(response);
  }
  // When the call succeeded, the response itself is returned in the text, so a failed comparison
  // shows what came back.
  static std::string error_message(const kelvo_base::Json& response) {
    const auto* error = response.find("error");
    return error ? error->at("message").get_string() : "(no error: " + kelvo_base::to_json_string(response) + ")";
  }

  // Makes a workspace over the work folder and starts a thread on its default root. Model,
  // provider and reasoning are sent as null, leaving the choice to the server. `extra` is pasted
  // in before the closing brace, so it has to begin with a comma.
  std::string new_thread(const std::string& extra = "") {
    std::filesystem::create_directories(dir_ / "work");
    const std::string path = (dir_ / "work").string();
    auto ws = call("workspace/create",
                   R"({"roots":[{"path":")" + path + R"("}],"defaultRootPath":")" + path + R"("})");
    const auto& workspace = ws.at("result").at("workspace");
    auto started = call("thread/start", R"({"workspaceId":")" + workspace.at("id").get_string() + R"(","rootId":")" +
                                            workspace.at("defaultRootId").get_string() +
                                            R"(","model":null,"modelProvider":null,"reasoning":null)" + extra + "}");
    // Prints the whole response on an error, since reading "result" on the next line would say
    // nothing about the cause.
    EXPECT_EQ(started.find("error"), nullptr) << kelvo_base::to_json_string(started);
    return started.at("result").at("thread").at("id").get_string();
  }

  void write_file(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    // The temporary stream is closed at the end of the statement, so the text is on file before
    // the next call. Existing content is replaced, and binary mode keeps line ends as given.
    std::ofstream(path, std::ios::binary) << text;
  }
  static std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    // A file that cannot be opened reads as an empty string, so check for existence separately
    // where that matters.
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  std::vector<std::shared_ptr<ie::InferenceEngine>> engines_;
  std::vector<std::shared_ptr<ir::InferenceRouter>> routers_;
  kelvo_core::runtime::RuntimeConfig settings_;
  // Declared before the server and client, and so destroyed after them, even where TearDown has
  // not reset them.
  kelvo_base::Runtime loop_;
  std::filesystem::path dir_;
  std::shared_ptr<AppServer> server_;
  std::unique_ptr<LocalAppClient> client_;
};

}  // namespace kelvo_app_server::testing
