// Translation between the app server's vocabulary and the editor's: turn
// notifications and stored thread items become "session/update" payloads,
// prompt content blocks become turn input. Pure functions, no I/O.
//
//   if (auto note = acp_session_update(session_id, notification)) co_await peer->send_notification(*note);
//   auto input = prompt_blocks_to_turn_input(request.prompt);   // throws AcpFailure
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelvo_api/tool_effect.hpp"
#include "kelvo_app_server/acp/protocol.hpp"
#include "kelvo_protocol/rpc.hpp"
#include "kelvo_protocol/thread_params.hpp"

namespace kelvo_app_server::acp {

// The "session/update" notification of one app-server notification, or none
// when it has no form the editor shows (never an error).
std::optional<kelvo_protocol::JsonRpcNotification> acp_session_update(
    std::string_view session_id, const kelvo_protocol::JsonRpcNotification& notification);

// {"jsonrpc":"2.0","method":"session/update","params":{"sessionId","update"}}.
kelvo_protocol::JsonRpcNotification session_update_notification(std::string_view session_id, Json update);

// The updates that show one stored thread item (JSON form of the protocol's
// Item), in order.
std::vector<Json> replay_item(const Json& item);

// "tool_call" / "tool_call_update" of a tool execution item; none for others.
std::optional<Json> tool_call_started(const Json& item);
std::optional<Json> tool_call_completed(const Json& item);

// "read", "edit", "delete", "search", "execute" or "other", from the name
// alone: for a call whose tool's effect is not known.
std::string tool_kind_for_name(std::string_view name);
// The kind of a call: its tool's declared effect decides when known (a
// command is "execute", a file change "edit" or "delete"), else the name.
std::string tool_kind(std::string_view name, std::optional<kelvo_api::tools::ToolEffect> effect);
std::optional<std::string> desktop_kind(std::string_view name);

// The tool calls of a turn the editor was told had started and not yet that
// they ended, in the order they started.
class OpenToolCalls {
 public:
  // Notes one update sent to the editor.
  void track(const Json& update);
  // A final "tool_call_update" (status "failed") for each call still open,
  // which are then forgotten.
  std::vector<Json> take_unfinished();

 private:
  struct OpenCall {
    std::string id;
    std::string title;
    std::string kind;  // as the tool_call gave it
  };
  std::vector<OpenCall> open_;
};

// A "tool_call_update" with the patch streamed so far as its raw input.
Json patch_progress_update(const Json& progress);

// One input item per block, or the AcpFailure of the first block that cannot
// be taken.
std::vector<kelvo_protocol::TurnInputItem> prompt_blocks_to_turn_input(const std::vector<Json>& prompt);

}  // namespace kelvo_app_server::acp
