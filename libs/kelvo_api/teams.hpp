// Agent teams: a lead agent and its teammates, each in a thread of its own,
// exchanging mailbox messages and sharing a task list. These records describe
// a team in stored state, app-server results, events and views; camelCase
// keys, absent optionals always written as null.
//
// Enumerations are their text alone; reading also accepts an object whose
// only key is the text, holding null. AgentTeamDisplayMode is also the TOML
// value of the agent-teams settings, with the same texts
// (kelvo_base::enum_name / enum_from_name give them).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo_api/policy_mode.hpp"
#include "kelvo_api/task_ledger.hpp"
#include "kelvo_base/json_record.hpp"
#include "kelvo_base/time.hpp"

namespace kelvo_api::teams {

enum class TeamMemberRole : std::uint8_t { Lead, Teammate };
constexpr auto json_enum(kelvo_base::JsonTag<TeamMemberRole>) {
  return kelvo_base::enum_names<TeamMemberRole>(
      "TeamMemberRole", {{TeamMemberRole::Lead, "lead"}, {TeamMemberRole::Teammate, "teammate"}});
}

enum class TeamMemberStatus : std::uint8_t { Idle, Running, Blocked, Completed, Failed, Interrupted, Closed };
constexpr auto json_enum(kelvo_base::JsonTag<TeamMemberStatus>) {
  using S = TeamMemberStatus;
  return kelvo_base::enum_names<S>("TeamMemberStatus", {{S::Idle, "idle"},
                                                        {S::Running, "running"},
                                                        {S::Blocked, "blocked"},
                                                        {S::Completed, "completed"},
                                                        {S::Failed, "failed"},
                                                        {S::Interrupted, "interrupted"},
                                                        {S::Closed, "closed"}});
}

// How the members of a team are shown.
enum class AgentTeamDisplayMode : std::uint8_t { Auto, InProcess, Tmux, ITerm2 };
// The accepted texts, in the order an unknown text's error lists them.
inline constexpr std::string_view kAgentTeamDisplayModeAccepted[] = {"auto", "in-process", "in_process", "inprocess",
                                                                     "tmux", "iterm",      "iterm2"};
constexpr auto json_enum(kelvo_base::JsonTag<AgentTeamDisplayMode>) {
  using M = AgentTeamDisplayMode;
  return kelvo_base::enum_names<M>("AgentTeamDisplayMode",
                                   {{M::Auto, "auto"},
                                    {M::InProcess, "in_process"},
                                    {M::Tmux, "tmux"},
                                    {M::ITerm2, "iterm2"}})
      .with_aliases({{M::InProcess, "in-process"}, {M::InProcess, "inprocess"}, {M::ITerm2, "iterm"}})
      .with_expected(kAgentTeamDisplayModeAccepted);
}

// Written in upper case.
enum class TeamMailboxMessageKind : std::uint8_t { Message, NewTask, FinalAnswer };
constexpr auto json_enum(kelvo_base::JsonTag<TeamMailboxMessageKind>) {
  using K = TeamMailboxMessageKind;
  return kelvo_base::enum_names<K>("TeamMailboxMessageKind",
                                   {{K::Message, "MESSAGE"},
                                    {K::NewTask, "NEW_TASK"},
                                    {K::FinalAnswer, "FINAL_ANSWER"}});
}

enum class TeamTaskStatus : std::uint8_t { Pending, InProgress, Completed, Failed };
constexpr auto json_enum(kelvo_base::JsonTag<TeamTaskStatus>) {
  using S = TeamTaskStatus;
  return kelvo_base::enum_names<S>(
      "TeamTaskStatus",
      {{S::Pending, "pending"}, {S::InProgress, "in_progress"}, {S::Completed, "completed"}, {S::Failed, "failed"}});
}

// One member of a team.
struct TeamMemberDescriptor {
  std::string id;  // unique within its team
  TeamMemberRole role = TeamMemberRole::Teammate;
  std::string name;
  std::optional<std::string> task_name;
  std::optional<std::string> agent_path;  // the member's path in the agent hierarchy
  std::string thread_id;
  std::optional<std::string> parent_thread_id;  // the thread that started the member
  std::optional<std::string> current_turn_id;
  std::optional<std::string> model_provider;
  std::optional<std::string> model;
  policy_mode::PolicyMode policy_mode = policy_mode::PolicyMode::Default;
  TeamMemberStatus status = TeamMemberStatus::Idle;
  std::optional<std::string> final_message;
  std::optional<std::string> terminal_error;  // what ended the member
  std::optional<std::string> pane_id;         // when the display mode uses terminal panes
  friend bool operator==(const TeamMemberDescriptor&, const TeamMemberDescriptor&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<TeamMemberDescriptor>) {
  using kelvo_base::field;
  using M = TeamMemberDescriptor;
  return kelvo_base::record<M>(
      "TeamMemberDescriptor", field("id", &M::id), field("role", &M::role), field("name", &M::name),
      field("taskName", &M::task_name), field("agentPath", &M::agent_path), field("threadId", &M::thread_id),
      field("parentThreadId", &M::parent_thread_id), field("currentTurnId", &M::current_turn_id),
      field("modelProvider", &M::model_provider), field("model", &M::model), field("policyMode", &M::policy_mode),
      field("status", &M::status), field("finalMessage", &M::final_message),
      field("terminalError", &M::terminal_error), field("paneId", &M::pane_id));
}

// One message of a team's mailbox. A missing "kind" reads as "MESSAGE", a
// missing "delivered" as false.
struct TeamMailboxMessage {
  std::string id;
  std::string team_id;
  std::optional<std::string> from_member_id;
  std::string to_member_id;
  TeamMailboxMessageKind kind = TeamMailboxMessageKind::Message;
  std::string text;
  bool delivered = false;  // whether it has reached its recipient
  kelvo_base::DateTime timestamp;  // when it was posted
  friend bool operator==(const TeamMailboxMessage&, const TeamMailboxMessage&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<TeamMailboxMessage>) {
  using kelvo_base::field;
  using M = TeamMailboxMessage;
  return kelvo_base::record<M>("TeamMailboxMessage", field("id", &M::id), field("teamId", &M::team_id),
                               field("fromMemberId", &M::from_member_id), field("toMemberId", &M::to_member_id),
                               field("kind", &M::kind).with_default(), field("text", &M::text),
                               field("delivered", &M::delivered).with_default(),
                               field("timestamp", &M::timestamp));
}

// One task of a team.
struct TeamTaskDescriptor {
  std::string id;
  std::string title;
  TeamTaskStatus status = TeamTaskStatus::Pending;
  std::optional<std::string> assignee_member_id;
  friend bool operator==(const TeamTaskDescriptor&, const TeamTaskDescriptor&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<TeamTaskDescriptor>) {
  using kelvo_base::field;
  using T = TeamTaskDescriptor;
  return kelvo_base::record<T>("TeamTaskDescriptor", field("id", &T::id), field("title", &T::title),
                               field("status", &T::status), field("assigneeMemberId", &T::assignee_member_id));
}

// A team as stored in its file: one pretty-printed JSON file per team. The
// message board is kept as the JSON it was read as; an absent board is left
// out when written and reads back as absent.
struct TeamState {
  std::string id;
  std::string lead_thread_id;
  AgentTeamDisplayMode display_mode = AgentTeamDisplayMode::Auto;
  std::vector<TeamMemberDescriptor> members;  // in the order they were added, the lead first
  std::vector<TeamMailboxMessage> mailbox;    // in the order they were appended
  std::optional<kelvo_base::Json> board;
  std::vector<task_ledger::TaskLedgerItem> tasks;
  kelvo_base::DateTime created_at;
  kelvo_base::DateTime updated_at;  // of the last change

  // Appends a pending message of this team with a fresh version-4 id,
  // stamped now (UTC). updated_at is left to the caller.
  void push_mailbox_message(std::optional<std::string> from_member_id, std::string to_member_id,
                            TeamMailboxMessageKind kind, std::string text);

  friend bool operator==(const TeamState&, const TeamState&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<TeamState>) {
  using kelvo_base::field;
  using T = TeamState;
  return kelvo_base::record<T>("TeamState", field("id", &T::id), field("leadThreadId", &T::lead_thread_id),
                               field("displayMode", &T::display_mode), field("members", &T::members),
                               field("mailbox", &T::mailbox), field("board", &T::board).skip_if_absent().with_default(),
                               field("tasks", &T::tasks), field("createdAt", &T::created_at),
                               field("updatedAt", &T::updated_at));
}

}  // namespace kelvo_api::teams
