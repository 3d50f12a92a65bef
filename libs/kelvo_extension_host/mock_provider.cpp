/*
 * Answers inference turns from fixed data: stream_turn sits out an optional delay, has mock_events
 * build the round's whole event list from the request, and wraps that list in a stream that hands
 * it out piece by piece. The transcript is the only memory of the scripted exchange: the marker in
 * a user message opens it and a recorded result of the question tool closes it. The extension
 * class puts the engine into the registry under the service its manifest declares.
 */
#include "kelvo_extension_host/mock_provider.hpp"

#include <charconv>
#include <cstdlib>
#include <memory>
#include <utility>
#include <variant>

#include "kelvo_api/catalog.hpp"
#include "kelvo_api/inference_request.hpp"
#include "kelvo_api/registry.hpp"
#include "kelvo_api/transcript.hpp"
#include "kelvo_base/async/time.hpp"
#include "kelvo_base/json.hpp"

namespace kelvo_extension_host::mock_provider {

namespace ie = kelvo_api::inference_engine;
namespace ev = kelvo_api::inference_events;
namespace tr = kelvo_api::transcript;
namespace ext = kelvo_api::extension;
using kelvo_base::Json;

namespace {

// Owns one round's events. At the end next_ stays equal to the size, so further calls keep giving
// nullopt.
class VectorStream final : public ie::InferenceEventStream {
 public:
  explicit VectorStream(std::vector<ie::InferenceEvent> events) : events_(std::move(events)) {}
  kelvo_base::Task<std::optional<ie::InferenceEvent>> next() override {
    if (next_ == events_.size()) co_return std::nullopt;
    // Moves the event out: each can be read once, and the stream cannot be rewound.
    co_return std::move(events_[next_++]);
  }

 private:
  std::vector<ie::InferenceEvent> events_;
  std::size_t next_ = 0;
};

// Searches the whole transcript, not just the latest message, so a marker from an earlier round
// still matches.
bool user_message_contains(const ie::AgentInferenceRequest& request, std::string_view marker) {
  for (const tr::TranscriptItem& item : request.transcript) {
    const auto* message = std::get_if<tr::UserMessage>(&item);
    if (message != nullptr && message->text.find(marker) != std::string::npos) return true;
  }
  return false;
}

// Matches by tool name, not by call id: one earlier result is enough, and a second marker in the
// same transcript asks nothing.
bool has_tool_result(const ie::AgentInferenceRequest& request, std::string_view tool_name) {
  for (const tr::TranscriptItem& item : request.transcript) {
    const auto* result = tr::item_if<tr::ToolResultRecord>(&item);
    if (result != nullptr && result->name == tool_name) return true;
  }
  return false;
}

Json option(std::string_view label, std::string_view description) {
  return Json{{"label", std::string(label)}, {"description", std::string(description)}};
}

std::string user_input_arguments() {
  Json question{{"header", "Failing e2e test before release"},
                {"id", "release"},
                {"question", "How do you want to handle the failing e2e test before releasing?"},
                {"options", Json::array({option("fix-first", "Fix the api_key assertion before cutting the release."),
                                         option("ship-anyway", "Release now and fix the test in a follow-up."),
                                         option("hold", "Hold the release until we investigate further.")})}};
  return kelvo_base::to_json_string(Json{{"questions", Json::array({std::move(question)})}});
}

}  // namespace

std::optional<std::chrono::milliseconds> parse_response_delay(std::optional<std::string_view> value) {
  if (!value) return std::nullopt;
  std::string_view digits = *value;
  // std::from_chars takes no plus sign, so one is dropped here: "+250" gives 250, while "++250"
  // fails in the loop below.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  // std::from_chars would stop quietly at the first other character, so "12ms" has to be refused
  // here rather than read as 12.
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t ms = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), ms);
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  // A count beyond what the steady clock can hold waits as long as it can.
  constexpr auto kMax = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::duration::max()).count());
  // Clamping before the cast to the signed type keeps a huge count from turning negative. With a
  // 64-bit nanosecond clock the ceiling is 9223372036854 ms.
  return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(ms > kMax ? kMax : ms));
}

std::vector<ie::InferenceEvent> mock_events(const ie::AgentInferenceRequest& request) {
  std::vector<ie::InferenceEvent> events;
  // With the marker and no result yet, the round ends in a tool call; once the result is in the
  // transcript, the next round falls through to the greeting.
  if (user_message_contains(request, kUserInputMarker) && !has_tool_result(request, "request_user_input")) {
    events.emplace_back(ev::ToolCallCompleted{"mock-user-input", "request_user_input", user_input_arguments()});
    events.emplace_back(ev::CompletionMetadata{"tool_calls", std::nullopt});
    return events;
  }
  // The pieces carry their own leading spaces, so plain concatenation gives the full sentence.
  for (std::string_view piece : {"hello", " from", " kelvo"}) {
    events.emplace_back(ev::MessageDelta{std::string(piece), std::nullopt});
  }
  events.emplace_back(ev::CompletionMetadata{"stop", std::nullopt});
  return events;
}

std::string FakeInferenceEngine::id() const { return "mock"; }

ie::InferenceCapabilities FakeInferenceEngine::capabilities() const {
  ie::InferenceCapabilities caps;
  caps.streaming = true;
  return caps;
}

ie::InferenceEngineMetadata FakeInferenceEngine::metadata() const {
  ie::InferenceEngineMetadata metadata;
  metadata.display_name = "Mock";
  metadata.description = "Local deterministic provider for tests";
  metadata.sort_order = 1000;
  metadata.recommended = false;
  metadata.auth_type = kelvo_api::inference_request::ProviderAuthType::None;
  metadata.authenticated = true;
  return metadata;
}

kelvo_base::Task<std::vector<ie::ModelDescriptor>> FakeInferenceEngine::list_models(std::string) const {
  co_return kelvo_api::catalog::models_for_provider("mock", true);
}

kelvo_base::Task<ie::InferenceEventStreamPtr> FakeInferenceEngine::stream_turn(ie::InferenceTurnContext,
                                                                              ie::AgentInferenceRequest request) const {
  // Read on every turn, so a changed value applies to the next one. An unset variable is a null
  // pointer, which must not reach string_view.
  const char* raw = std::getenv("KELVO_MOCK_RESPONSE_DELAY_MS");
  if (auto delay = parse_response_delay(raw ? std::optional<std::string_view>(raw) : std::nullopt)) {
    co_await kelvo_base::sleep(*delay);
  }
  // The request was taken by value, so it is still alive here after the sleep.
  ie::InferenceEventStreamPtr stream = std::make_unique<VectorStream>(mock_events(request));
  co_return stream;
}

ext::ExtensionManifest FakeProviderExtension::manifest() const {
  // The declared service name has to stay equal to FakeInferenceEngine::id(), as install registers
  // that engine.
  return ext::ExtensionManifest::builder("kelvo-ext-mock-provider", "Mock Provider", "0.1.0")
      .description("Deterministic local provider for tests and offline development")
      .provides({ext::ServiceKind::InferenceEngine, "mock"})
      .build();
}

void FakeProviderExtension::install(ext::ExtensionRegistryBuilder& builder) const {
  builder.inference_engine(std::make_shared<FakeInferenceEngine>());
}

}  // namespace kelvo_extension_host::mock_provider
