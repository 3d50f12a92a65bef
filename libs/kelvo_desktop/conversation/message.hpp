// One message of a tab's transcript as the conversation view draws it: the
// session's own shared row, so that a message is held once. A published
// message is never changed: a changed message arrives as a new record, so
// the record's address names its content (the markdown cache keys on it).
#pragma once

#include <memory>

#include "kelvo_tui/app/native_message.hpp"

namespace kelvo_desktop::conversation {

using ToolStatus = kelvo_tui::app::NativeToolStatus;
using ToolCall = kelvo_tui::app::NativeToolCall;
// What a user prompt is to its turn.
namespace prompt_key = kelvo_tui::app::native_prompt_key;
using PromptKey = kelvo_tui::app::NativePromptKey;
// Set on the final answer of a finished turn.
using Completion = kelvo_tui::app::NativeCompletion;
using Message = kelvo_tui::app::NativeMessage;

using SharedMessage = std::shared_ptr<const Message>;

}  // namespace kelvo_desktop::conversation
