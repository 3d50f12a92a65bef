// A whole app server over a real runtime for black-box tests: a scripted
// "mock" engine that answers every round from a fixed list of events, the
// in-memory thread store, and a scratch folder as workspace and
// configuration folder.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <utility>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kelvo_api/inference_engine.hpp"
#include "kelvo_api/registry.hpp"
#include "kelvo_api/testing/in_memory_thread_store.hpp"
#include "kelvo_app_server/app_server.hpp"
#include "kelvo_app_server/local_client.hpp"
#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/json_record.hpp"
#include "kelvo_core/runtime/runtime.hpp"

namespace kelvo_app_server::testing {

namespace ie = kelvo_api::inference_engine;

class ScriptedStream final : public ie::InferenceEventStream {
 public:
  explicit ScriptedStream(std::vector<ie::InferenceEvent> events) : events_(std::move(events)) {}
  kelvo_base::Task<std::optional<ie::InferenceEvent>> next() override {
    if (pos_ >= events_.size()) co_return std::nullopt;
    co_return events_[pos_++];
  }

 private:
  std::vector<ie::InferenceEvent> events_;
  std::size_t pos_ = 0;
};

// Answers every round with one message and a completion.
class ScriptedEngine final : public ie::InferenceEngine {
 public:
  explicit ScriptedEngine(std::string reply = "hello from kelvo") : reply_(std::move(reply)) {}
  std::string id() const override { return "mock"; }
  // The system text of the latest round, for tests that check what a turn sends.
  static std::mutex& seen_mutex() {
    static std::mutex mutex;
    return mutex;
  }
  static std::optional<std::string>& last_system_text() {
    static std::optional<std::string> text;
    return text;
  }
  ie::InferenceCapabilities capabilities() const override { return {}; }
  kelvo_base::Task<std::vector<ie::ModelDescriptor>> list_models(std::string) const override {
    co_return std::vector<ie::ModelDescriptor>{};
  }
  kelvo_base::Task<ie::InferenceEventStreamPtr> stream_turn(ie::InferenceTurnContext,
                                                            ie::AgentInferenceRequest request) const override {
    namespace ev = kelvo_api::inference_events;
    {
      std::lock_guard lock(seen_mutex());
      last_system_text() = request.instructions.system;
    }
    std::vector<ie::InferenceEvent> events;
    events.push_back(ev::MessageDelta{reply_, std::nullopt});
    events.push_back(ev::CompletionMetadata{std::string("stop"), std::nullopt});
    co_return std::make_unique<ScriptedStream>(std::move(events));
  }

 private:
  std::string reply_;
};

inline std::filesystem::path scratch_folder(const std::string& name) {
  static std::atomic<int> counter{0};
  auto dir = std::filesystem::temp_directory_path() /
             ("kelvo-app-server-" + name + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir / "work");
  return std::filesystem::canonical(dir);
}

// Writes `text` as the whole of `path`, creating its folders.
inline void write_text(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// The notifications of `notes` up to and including the first of `method`,
// each waited for 20 s at most (a sanitizer build under load; a wait that
// needs longer has hung): when it does not come, a failure of the test and
// what came before.
inline std::vector<kelvo_protocol::JsonRpcNotification> notifications_until(
    kelvo_base::Runtime& loop, kelvo_base::BroadcastReceiver<kelvo_protocol::JsonRpcNotification>& notes,
    const std::string& method) {
  std::vector<kelvo_protocol::JsonRpcNotification> seen;
  for (;;) {
    auto got = loop.block_on(notes.recv_for(std::chrono::seconds(20)));
    if (!got || !got->has_value()) {
      ADD_FAILURE() << "no " << method;
      return seen;
    }
    seen.push_back(std::move(*got).value());
    if (seen.back().method == method) return seen;
  }
}

class AppServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = scratch_folder("t");
    // File-backed context artifacts land in the scratch folder, never in HOME.
    ::setenv("KELVO_DATA_DIR", (dir_ / "data").c_str(), 1);
    server_ = loop_.block_on(make_server(
        dir_, [this](kelvo_api::extension::ExtensionRegistryBuilder& builder) { extend_registry(builder); },
        mock_engine()));
    client_ = std::make_unique<LocalAppClient>(server_);
  }
  void TearDown() override {
    client_.reset();
    server_.reset();
    loop_.stop();
    std::filesystem::remove_all(dir_);
  }

  // More services for one test suite's runtime.
  virtual void extend_registry(kelvo_api::extension::ExtensionRegistryBuilder&) {}
  // The "mock" engine of the suite's runtime.
  virtual std::shared_ptr<ie::InferenceEngine> mock_engine() { return std::make_shared<ScriptedEngine>(); }

  static kelvo_base::Task<std::shared_ptr<AppServer>> make_server(
      std::filesystem::path dir, std::function<void(kelvo_api::extension::ExtensionRegistryBuilder&)> extend = {},
      std::shared_ptr<ie::InferenceEngine> engine = nullptr) {
    kelvo_api::extension::ExtensionRegistryBuilder builder;
    if (extend) extend(builder);
    builder.inference_engine(engine ? std::move(engine) : std::make_shared<ScriptedEngine>());
    builder.thread_store_factory(std::make_shared<kelvo_api::thread_store_testing::InMemoryThreadStoreFactory>());
    kelvo_core::runtime::RuntimeConfig config;
    config.workspace = dir / "work";
    config.state_dir = dir / "state";
    auto runtime = kelvo_core::runtime::Runtime::create(std::move(builder).build(), std::move(config));
    AppServerFeatureConfig features;
    features.workspace_registry_path = dir / "config" / "workspaces.json";
    features.automations.store_path = dir / "automations.sqlite3";  // never the user's
    co_return AppServer::create(std::move(runtime), std::move(features));
  }

  // One request line in, one response line out, as a transport would do it.
  std::string exchange(const std::string& line) {
    kelvo_protocol::JsonRpcRequest request;
    try {
      request = kelvo_protocol::read_request_text(line);
    } catch (const kelvo_base::JsonError& e) {
      return kelvo_base::to_json_string(kelvo_protocol::parse_error_response(e.what()));
    }
    return kelvo_base::to_json_string(loop_.block_on(client_->send_request(std::move(request))));
  }
  kelvo_base::Json call(const std::string& line) { return kelvo_base::parse_json(exchange(line)); }

  // A workspace over `folder` (created when missing) as {id, defaultRootId}.
  std::pair<std::string, std::string> create_workspace(const std::filesystem::path& folder) {
    std::filesystem::create_directories(folder);
    std::string path = folder.string();
    auto ws = call(R"({"id":"w","method":"workspace/create","params":{"roots":[{"path":")" + path +
                   R"("}],"defaultRootPath":")" + path + R"("}})");
    const auto& workspace = ws.at("result").at("workspace");
    return {workspace.at("id").get_string(), workspace.at("defaultRootId").get_string()};
  }
  // A new thread in the scratch workspace; its id.
  std::string new_thread() {
    auto [workspace_id, root_id] = create_workspace(dir_ / "work");
    auto started = call(R"({"id":"s","method":"thread/start","params":{"workspaceId":")" + workspace_id +
                        R"(","rootId":")" + root_id + R"(","model":null,"modelProvider":null,"reasoning":null}})");
    EXPECT_EQ(started.find("error"), nullptr) << kelvo_base::to_json_string(started);
    return started.at("result").at("thread").at("id").get_string();
  }
  // Runs one turn to its end; its id.
  std::string run_turn(const std::string& thread_id, const std::string& prompt) {
    auto notes = server_->subscribe_notifications();
    auto turn = call(R"({"id":"t","method":"turn/start","params":{"threadId":")" + thread_id +
                     R"(","input":[],"prompt":)" + kelvo_base::to_json_string(kelvo_base::Json(prompt)) + "}}");
    EXPECT_EQ(turn.find("error"), nullptr) << kelvo_base::to_json_string(turn);
    notifications_until(loop_, notes, "turn/completed");
    // The runtime releases the turn just after announcing its end.
    loop_.block_on(server_->runtime()->wait_turn_drained(turn.at("result").at("turnId").get_string()));
    return turn.at("result").at("turnId").get_string();
  }

  kelvo_base::Runtime loop_;
  std::filesystem::path dir_;
  std::shared_ptr<AppServer> server_;
  std::unique_ptr<LocalAppClient> client_;
};

// An agent backend that answers every request it is given with `result`:
// an answer of any size, for the transports' writers.
class BackendThatAnswers final : public AgentBackendBridge {
 public:
  explicit BackendThatAnswers(kelvo_base::Json result) : result_(std::move(result)) {}
  kelvo_base::Task<std::optional<MethodOutcome>> handle(const kelvo_protocol::JsonRpcRequest&) override {
    co_return MethodOutcome(result_);
  }
  kelvo_base::Task<void> shutdown_sessions() override { co_return; }

 private:
  kelvo_base::Json result_;
};

}  // namespace kelvo_app_server::testing
