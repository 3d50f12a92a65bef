// One message of a tab's transcript as the conversation view draws it. A
// published message is never changed: a changed message arrives as a new
// record, so the record's address names its content (the markdown cache
// keys on it).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "kelvo_base/boxed_optional.hpp"
#include "kelvo_base/boxed_vector.hpp"

namespace kelvo_desktop::conversation {

enum class ToolStatus : std::uint8_t { Running = 0, Done = 1, Failed = 2 };

struct ToolCall {
  bool is_command = false;
  std::string id;
  std::string title;    // "Run", "Read", "Edited a.txt (+3 -1)", "… integration"
  std::string subject;  // path, pattern or command
  std::string input;
  std::string output;
  std::vector<std::string> preview_lines;  // an edit's diff preview
  ToolStatus status = ToolStatus::Running;
  friend bool operator==(const ToolCall&, const ToolCall&) = default;
};

// What a user prompt is to its turn.
namespace prompt_key {
struct New {
  friend bool operator==(const New&, const New&) = default;
};
struct Steer {  // steered into the running turn
  friend bool operator==(const Steer&, const Steer&) = default;
};
struct Id {  // a restored prompt
  std::string id;
  friend bool operator==(const Id&, const Id&) = default;
};
}  // namespace prompt_key
using PromptKey = std::variant<prompt_key::New, prompt_key::Steer, prompt_key::Id>;

// Set on the final answer of a finished turn.
struct Completion {
  std::optional<std::string> prompt_id;
  std::uint64_t elapsed_secs = 0;
  std::uint32_t elapsed_nanos = 0;
  friend bool operator==(const Completion&, const Completion&) = default;
};

struct Message {
  // "You", "Kelvo", "System", "Error", "Shell", "Tool", "Output", "Agent",
  // "Plan" or "Turn".
  std::string role;
  std::string text;
  // The rarely set members are boxed: a long transcript holds many messages.
  kelvo_base::BoxedOptional<std::string> detail;
  kelvo_base::BoxedVector<ToolCall> tool_calls;
  kelvo_base::BoxedVector<std::string> images;
  kelvo_base::BoxedOptional<PromptKey> prompt_key;  // user prompts only
  kelvo_base::BoxedOptional<Completion> completion;
  friend bool operator==(const Message&, const Message&) = default;
};

using SharedMessage = std::shared_ptr<const Message>;

}  // namespace kelvo_desktop::conversation
