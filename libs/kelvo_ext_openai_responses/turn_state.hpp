// The ChatGPT-account backend's sticky turn state: the last
// "x-codex-turn-state" answer per conversation and account, sent back with
// the next request of the same conversation. One process-wide cache of at
// most 256 keys.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelvo_base/siphash.hpp"

namespace kelvo_ext_openai_responses {

// "<base url without trailing />::<16 hex digits of the account hash>::<conversation id>".
std::string codex_turn_state_key(std::string_view base_url,
                                 const std::vector<std::pair<std::string, std::string>>& extra_headers,
                                 std::string_view api_key, std::string_view conversation_id);
std::optional<std::string> get_codex_turn_state(const std::string& key);
void record_codex_turn_state(const std::string& key, std::string_view value);
void clear_codex_turn_state(const std::string& key);

// The account hash's SipHash (kelvo_base), named here for existing callers.
using kelvo_base::siphash;
using kelvo_base::siphash13;

}  // namespace kelvo_ext_openai_responses
