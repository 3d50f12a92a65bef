// Pi's turn events ("message_update", "tool_execution_end", "agent_settled",
// ...) as backend events, and the readers of Pi's message content that the
// session files share.
#pragma once

#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "kelvo_api/backend.hpp"
#include "kelvo_base/json.hpp"

namespace kelvo_ext_pi_backend {

using EventQueue = std::deque<kelvo_api::backend::BackendEvent>;

// The turn in progress.
struct Turn {
  std::string id;
  std::optional<kelvo_api::backend::TokenUsage> usage;
  std::optional<std::string> error;  // reported if the turn settles without being aborted
  std::map<std::string, std::string> tool_outputs;  // call id -> output so far
  bool retrying = false;  // Pi is in an automatic provider retry
  bool saw_user_message = false;

  explicit Turn(std::string turn_id) : id(std::move(turn_id)) {}

  // Appends the events of one Pi message; true when it ended the turn.
  bool ingest(const kelvo_base::Json& message, EventQueue& events);
  void add_usage(const std::optional<kelvo_api::backend::TokenUsage>& more);
};

// Pi's usage object; none without a usable "totalTokens".
std::optional<kelvo_api::backend::TokenUsage> tokens(const kelvo_base::Json& usage);
// A string as it is; a list's "text" elements joined by "\n"; else "".
std::string content_text(const kelvo_base::Json& content);
std::string result_text(const kelvo_base::Json& result);
kelvo_api::backend::UserMessage user_message(const kelvo_base::Json& content);
// Appends the part of `next` that is new after `previous` (all of it when
// `next` does not continue `previous`), unless that is empty.
void emit_output_delta(EventQueue& events, const std::string& call_id, const std::string& next,
                       const std::string& previous);
std::string tool_name(const kelvo_base::Json& message);

// Secret-looking words of an agent's failure text replaced.
std::string redacted(std::string_view text);

}  // namespace kelvo_ext_pi_backend
