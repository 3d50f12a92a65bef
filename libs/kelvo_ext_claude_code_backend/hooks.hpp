// The hook bridge: Claude Code runs our hook commands (given with
// "--settings"), which copy each hook's input into the pane's state folder;
// the session drains those files and, for the hooks that wait, writes the
// reply file the waiting command prints back to Claude Code.
//
// Files only ever appear under a final name when complete (written under
// "pending." or a ".$$" name first, then moved), and replies are moved into
// place, so neither side reads a partial file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "kelvo_api/backend.hpp"
#include "kelvo_base/json.hpp"

namespace kelvo_ext_claude_code_backend::hooks {

namespace event {
struct MessageDisplay {
  std::string message_id;
  std::uint64_t index = 0;
  std::string delta;
};
struct PreToolUse {
  std::string tool_name;
  std::string tool_use_id;
  kelvo_base::Json tool_input;
};
struct PermissionRequest {
  std::string tool_name;
  kelvo_base::Json tool_input;
};
struct PostToolUse {
  std::string tool_name;
  std::string tool_use_id;
  kelvo_base::Json tool_response;
};
struct PostToolUseFailure {
  std::string tool_name;
  std::string tool_use_id;
  std::string error;
};
struct Stop {
  std::optional<std::string> last_assistant_message;
};
struct StopFailure {
  std::optional<std::string> error;
  std::optional<std::string> last_assistant_message;
};
}  // namespace event

// One hook input, by its "hook_event_name".
using Event = std::variant<event::MessageDisplay, event::PreToolUse, event::PermissionRequest, event::PostToolUse,
                           event::PostToolUseFailure, event::Stop, event::StopFailure>;

// Throws kelvo_base::Error for an unknown tag or a missing or mistyped key.
Event parse_event(const kelvo_base::Json& value);

struct Observation {
  Event event;
  std::optional<std::filesystem::path> reply;  // set for a request that waits
};

// The settings text handed to Claude Code: compact JSON.
std::string settings();

namespace settings_parts {
// A hook group whose command stores the hook input as `file_name` in the
// state folder.
kelvo_base::Json file_hook(const std::string& file_name);
// A hook group that spools the input as an event file, or as a request file
// and then waits for its reply.
kelvo_base::Json spool(const std::optional<std::string>& matcher, bool wait_for_reply);
}  // namespace settings_parts

// The complete event and request files of `folder`, oldest first; each one
// returned (or unreadable) has been deleted.
std::vector<Observation> drain(const std::filesystem::path& folder);

// Writes the answer of one request atomically.
void reply(const std::filesystem::path& reply_path, const kelvo_base::Json& value);

// The questions of Claude Code's "AskUserQuestion" tool input as
// single-choice questions; none when they cannot be shown that way.
std::optional<std::vector<kelvo_api::backend::BackendQuestion>> questions(const kelvo_base::Json& tool_input);

}  // namespace kelvo_ext_claude_code_backend::hooks
