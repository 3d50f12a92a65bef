// The three small enumerations of sub-agent dispatch, apart from the
// dispatcher interface so that records which only name a lane or an exit
// reason (traces, workflow agent runs) stay light.
#pragma once

#include <cstdint>

#include "kelvo_base/json_record.hpp"

namespace kelvo_api::subagents::dispatcher {

// A restriction on a child run: it narrows the tools of the selected
// definition and shapes the child's summary; it never adds tools.
enum class SubagentLane : std::uint8_t { Scout, Editor, Reviewer, Runner };
constexpr auto json_enum(kelvo_base::JsonTag<SubagentLane>) {
  using L = SubagentLane;
  return kelvo_base::enum_names<L>(
      "SubagentLane", {{L::Scout, "scout"}, {L::Editor, "editor"}, {L::Reviewer, "reviewer"}, {L::Runner, "runner"}});
}

enum class SubagentPermissionMode : std::uint8_t { ReadOnly, Default, AutoEdit };
constexpr auto json_enum(kelvo_base::JsonTag<SubagentPermissionMode>) {
  using M = SubagentPermissionMode;
  return kelvo_base::enum_names<M>("SubagentPermissionMode",
                                   {{M::ReadOnly, "read_only"}, {M::Default, "default"}, {M::AutoEdit, "auto_edit"}});
}

// How a child run ended.
enum class SubagentExitReason : std::uint8_t { Completed, MaxTurns, Timeout, Cancelled, Failed };
constexpr auto json_enum(kelvo_base::JsonTag<SubagentExitReason>) {
  using R = SubagentExitReason;
  return kelvo_base::enum_names<R>("SubagentExitReason", {{R::Completed, "completed"},
                                                          {R::MaxTurns, "max_turns"},
                                                          {R::Timeout, "timeout"},
                                                          {R::Cancelled, "cancelled"},
                                                          {R::Failed, "failed"}});
}

}  // namespace kelvo_api::subagents::dispatcher
