// Requests the terminal UI sends for threads driven by an external
// coding-agent backend (its queue, terminal and automation settings), and the
// two answers no other header carries. No key is ever left out.
#pragma once

#include <string>

#include "kelvo_api/backend/automation.hpp"
#include "kelvo_api/backend/queue.hpp"
#include "kelvo_api/backend/terminal.hpp"
#include "kelvo_base/json_record.hpp"
#include "kelvo_protocol/thread_actions.hpp"

namespace kelvo_protocol {

using ThreadQueueModesParams = ThreadIdParamsOf<"ThreadQueueModesParams">;
using ThreadTerminalReadParams = ThreadIdParamsOf<"ThreadTerminalReadParams">;
using ThreadAutomationSettingsParams = ThreadIdParamsOf<"ThreadAutomationSettingsParams">;

// The expected turn id lets the receiver notice that the client's view is out of date, for example
// when the turn it saw has ended and another has begun.
struct TurnClearQueueParams {
  std::string thread_id;
  std::string expected_turn_id;  // the turn the client believes is running
  friend bool operator==(const TurnClearQueueParams&, const TurnClearQueueParams&) = default;
};
// Both keys are required; a client that knows of no running turn has no way to leave the second
// one out.
constexpr auto json_record(kelvo_base::JsonTag<TurnClearQueueParams>) {
  using kelvo_base::field;
  using P = TurnClearQueueParams;
  return kelvo_base::record<P>("TurnClearQueueParams", field("threadId", &P::thread_id),
                               field("expectedTurnId", &P::expected_turn_id));
}

// The update is nested under `modes` and not spread beside `threadId`, so new modes cannot clash
// with the request's own keys.
struct ThreadSetQueueModesParams {
  std::string thread_id;
  kelvo_api::backend::queue::BackendQueueModesUpdate modes;  // partial: absent modes stay
  friend bool operator==(const ThreadSetQueueModesParams&, const ThreadSetQueueModesParams&) = default;
};
// Which modes are present is decided by the nested type's own record; this one writes the `modes`
// key even when the update changes nothing.
constexpr auto json_record(kelvo_base::JsonTag<ThreadSetQueueModesParams>) {
  using kelvo_base::field;
  using P = ThreadSetQueueModesParams;
  return kelvo_base::record<P>("ThreadSetQueueModesParams", field("threadId", &P::thread_id),
                               field("modes", &P::modes));
}

// The kinds of input are defined by the backend header; this record adds just the thread that the
// input is meant for.
struct ThreadTerminalInputParams {
  std::string thread_id;
  kelvo_api::backend::terminal::BackendTerminalInput input;
  friend bool operator==(const ThreadTerminalInputParams&, const ThreadTerminalInputParams&) = default;
};
// Since the input is a typed record, a malformed one fails while the params are read, before a
// handler sees them.
constexpr auto json_record(kelvo_base::JsonTag<ThreadTerminalInputParams>) {
  using kelvo_base::field;
  using P = ThreadTerminalInputParams;
  return kelvo_base::record<P>("ThreadTerminalInputParams", field("threadId", &P::thread_id),
                               field("input", &P::input));
}

// Takes the update type, while ThreadAutomationSettingsResult carries the full settings type. Keep
// the two apart: a full record here would lose the difference between "unchanged" and "set".
struct ThreadSetAutomationSettingsParams {
  std::string thread_id;
  kelvo_api::backend::automation::BackendAutomationUpdate settings;  // partial: absent settings stay
  friend bool operator==(const ThreadSetAutomationSettingsParams&, const ThreadSetAutomationSettingsParams&) = default;
};
// As with the queue modes, the partial update stays one nested object with its own reading rules.
constexpr auto json_record(kelvo_base::JsonTag<ThreadSetAutomationSettingsParams>) {
  using kelvo_base::field;
  using P = ThreadSetAutomationSettingsParams;
  return kelvo_base::record<P>("ThreadSetAutomationSettingsParams", field("threadId", &P::thread_id),
                               field("settings", &P::settings));
}

// Answer of "thread/automation_settings" and "thread/set_automation_settings":
// the settings after the call.
struct ThreadAutomationSettingsResult {
  std::string thread_id;
  // The complete settings and not the update that was sent, so a client can replace its copy
  // without merging.
  kelvo_api::backend::automation::BackendAutomation settings;
  friend bool operator==(const ThreadAutomationSettingsResult&, const ThreadAutomationSettingsResult&) = default;
};
// One record serves both calls, so a change to these keys affects the reading and the setting
// answer alike.
constexpr auto json_record(kelvo_base::JsonTag<ThreadAutomationSettingsResult>) {
  using kelvo_base::field;
  using R = ThreadAutomationSettingsResult;
  return kelvo_base::record<R>("ThreadAutomationSettingsResult", field("threadId", &R::thread_id),
                               field("settings", &R::settings));
}

// Identified by turn and not by thread, unlike the other records here; a client has to map the
// turn back to its thread itself.
struct TurnAbortRetryResult {
  std::string turn_id;  // the turn whose pending retry was aborted
  friend bool operator==(const TurnAbortRetryResult&, const TurnAbortRetryResult&) = default;
};
// A record with a single field is still written as an object, not as a bare string.
constexpr auto json_record(kelvo_base::JsonTag<TurnAbortRetryResult>) {
  return kelvo_base::record<TurnAbortRetryResult>("TurnAbortRetryResult",
                                                  kelvo_base::field("turnId", &TurnAbortRetryResult::turn_id));
}

}  // namespace kelvo_protocol
