// Claude Code as an inference engine ("claude-code"): each round of a turn
// of the system's own runtime runs one Claude Code session, which drives its
// own tool loop and calls the system's tools through the turn's
// TurnToolExecutor.
#pragma once

#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "kelvo_api/extension.hpp"
#include "kelvo_api/inference_engine.hpp"
#include "kelvo_base/async/mutex.hpp"
#include "kelvo_base/async/runtime.hpp"
#include "kelvo_ext_claude_code/client.hpp"
#include "kelvo_ext_claude_code/continuity.hpp"
#include "kelvo_ext_claude_code/options.hpp"

namespace kelvo_ext_claude_code {

namespace eng = kelvo_api::inference_engine;

// Lets the turn wait for a round's session task once its stream has ended.
class SdkClaudeCodeCleanup final : public eng::ProviderTurnCleanup {
 public:
  explicit SdkClaudeCodeCleanup(kelvo_base::JoinHandle<void> task);
  kelvo_api::lifecycle::TurnCleanupOwnership ownership() const override;
  // The first caller waits for the task; later ones succeed at once.
  kelvo_base::Task<void> wait_for_cleanup() const override;

 private:
  struct Slot {
    kelvo_base::AsyncMutex mutex;
    std::optional<kelvo_base::JoinHandle<void>> task;
  };
  std::shared_ptr<Slot> slot_;
};

struct RunnerStream {
  kelvo_base::UnboundedReceiver<ClientEvent> events;
  std::shared_ptr<eng::ProviderTurnCleanup> cleanup;  // may be none
  std::function<void()> stop;
};

// Starts one Claude Code session.
class ClaudeCodeRunner {
 public:
  virtual ~ClaudeCodeRunner() = default;
  virtual kelvo_base::Task<kelvo_base::UnboundedReceiver<ClientEvent>> stream(options::ClientOptions options,
                                                                              continuity::Prompt prompt) const = 0;
  virtual kelvo_base::Task<RunnerStream> stream_with_cleanup(options::ClientOptions options,
                                                             continuity::Prompt prompt) const = 0;
};

class SdkClaudeCodeRunner final : public ClaudeCodeRunner {
 public:
  kelvo_base::Task<kelvo_base::UnboundedReceiver<ClientEvent>> stream(options::ClientOptions options,
                                                                      continuity::Prompt prompt) const override;
  kelvo_base::Task<RunnerStream> stream_with_cleanup(options::ClientOptions options,
                                                     continuity::Prompt prompt) const override;
};

// The continuity of each thread the engine serves. A Claude Code session
// holds one thread's conversation, so only that thread may resume it, even
// when another thread's transcript begins with the same items. Beyond
// kMaxThreads the least recently used are forgotten: their next round
// replays the whole transcript to a fresh session.
class ThreadContinuities {
 public:
  static constexpr std::size_t kMaxThreads = 256;
  std::shared_ptr<continuity::SessionContinuity> for_thread(const std::string& thread_id);
  std::size_t size() const;

 private:
  using Entry = std::pair<std::string, std::shared_ptr<continuity::SessionContinuity>>;
  mutable std::mutex mutex_;
  std::list<Entry> recent_;  // most recently used first
  std::unordered_map<std::string, std::list<Entry>::iterator> index_;
};

class ClaudeCodeEngine final : public eng::InferenceEngine {
 public:
  explicit ClaudeCodeEngine(EngineConfig config, std::shared_ptr<const ClaudeCodeRunner> runner = nullptr);

  std::string id() const override { return "claude-code"; }
  eng::InferenceCapabilities capabilities() const override;
  eng::InferenceEngineMetadata metadata() const override;
  kelvo_base::Task<std::vector<eng::ModelDescriptor>> list_models(std::string provider_id) const override;
  bool tool_result_image_input(std::string_view) const override { return true; }
  kelvo_base::Task<eng::InferenceEventStreamPtr> stream_turn(eng::InferenceTurnContext context,
                                                            eng::AgentInferenceRequest request) const override;

  // For tests: what the thread's next round would resume.
  continuity::SessionContinuity& continuity(const std::string& thread_id) const {
    return *continuities_->for_thread(thread_id);
  }
  std::size_t threads_remembered() const { return continuities_->size(); }

 private:
  EngineConfig config_;
  std::shared_ptr<const ClaudeCodeRunner> runner_;
  std::shared_ptr<ThreadContinuities> continuities_;
};

class ClaudeCodeExtension final : public kelvo_api::extension::KelvoExtension {
 public:
  explicit ClaudeCodeExtension(EngineConfig config = {}) : config_(std::move(config)) {}
  kelvo_api::extension::ExtensionManifest manifest() const override;
  void install(kelvo_api::extension::ExtensionRegistryBuilder& builder) const override;

 private:
  EngineConfig config_;
};

}  // namespace kelvo_ext_claude_code
