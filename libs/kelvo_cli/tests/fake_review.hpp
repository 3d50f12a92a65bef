// The verification review a scripted model sends once it has changed files:
// the runtime holds back the final answer of an editing turn until a review
// passes.
#pragma once

#include <string_view>

#include "kelvo_core/fake_provider.hpp"
#include "kelvo_fake_model_server/fake_model_server.hpp"

inline kelvo_fake_model_server::ScriptedResponse passing_review_call(std::string_view id = "call_review") {
  return kelvo_fake_model_server::chat_completions_tool_call(
      id, "verification_review", kelvo_core::fake_provider::matchers::verification_arguments(false));
}
