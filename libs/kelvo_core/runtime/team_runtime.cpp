// The runtime's side of agent teams: its views of the teams, mailbox
// delivery into a member's turn, and the report of a member turn's end.
#include <algorithm>
#include <iostream>
#include <shared_mutex>
#include <utility>

#include "kelvo_api/events/payloads.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_base/time.hpp"
#include "kelvo_core/runtime/runtime.hpp"
#include "kelvo_core/runtime/team_lifecycle.hpp"
#include "kelvo_core/runtime/team_mailbox.hpp"
#include "kelvo_core/runtime/turn_registry.hpp"
#include "kelvo_core/teams/members.hpp"
#include "kelvo_core/teams/team_manager.hpp"

namespace kelvo_core::runtime {

using kelvo_api::events::EventKind;
using kelvo_api::teams::TeamMemberDescriptor;
using kelvo_api::teams::TeamMemberStatus;
using kelvo_api::teams::TeamState;
using kelvo_base::Task;

std::set<std::string, std::less<>> Runtime::active_turn_thread_ids() const {
  std::set<std::string, std::less<>> threads;
  std::shared_lock lock(turns_->active_mutex);
  for (const auto& [turn_id, handle] : turns_->active) threads.insert(handle.thread_id);
  return threads;
}

void Runtime::set_member_inherited_context(std::string thread_id, InheritedTurnContext context) {
  std::lock_guard lock(member_contexts_mutex_);
  member_contexts_.insert_or_assign(std::move(thread_id), std::move(context));
}

std::optional<InheritedTurnContext> Runtime::member_inherited_context(std::string_view thread_id) const {
  std::lock_guard lock(member_contexts_mutex_);
  const auto it = member_contexts_.find(thread_id);
  if (it == member_contexts_.end()) return std::nullopt;
  return it->second;
}

void Runtime::forget_team_inherited_contexts(const TeamState& team) {
  std::set<std::string, std::less<>> threads;
  for (const auto& member : team.members) threads.insert(member.thread_id);
  std::lock_guard lock(member_contexts_mutex_);
  std::erase_if(member_contexts_, [&](const auto& entry) { return threads.contains(entry.first); });
}

Task<std::vector<TeamState>> Runtime::list_teams() {
  const auto active = active_turn_thread_ids();
  std::vector<TeamState> teams = co_await team_manager_->list();
  for (auto& team : teams) team = team_lifecycle::runtime_local_team_view(std::move(team), active);
  co_return teams;
}

Task<std::optional<TeamState>> Runtime::read_team(std::string team_id) {
  const auto active = active_turn_thread_ids();
  std::optional<TeamState> team = co_await team_manager_->get(std::move(team_id));
  if (!team) co_return std::nullopt;
  co_return team_lifecycle::runtime_local_team_view(std::move(*team), active);
}

Task<std::vector<TeamState>> Runtime::caller_agents(std::string thread_id) {
  std::vector<TeamState> teams = co_await list_teams();
  std::erase_if(teams, [&](const TeamState& team) {
    if (team.lead_thread_id == thread_id) return false;
    return std::none_of(team.members.begin(), team.members.end(),
                        [&](const TeamMemberDescriptor& member) { return member.thread_id == thread_id; });
  });
  co_return teams;
}

Task<void> Runtime::deliver_pending_team_mailbox(std::string team_id, std::string member_id, std::string thread_id,
                                                 std::string turn_id) {
  std::vector<kelvo_api::teams::TeamMailboxMessage> reserved =
      co_await team_manager_->reserve_pending_mailbox_messages(team_id, member_id, turn_id);
  if (reserved.empty()) co_return;
  MailboxDeliveryAck ack;
  ack.team_id = team_id;
  std::set<std::string, std::less<>> ids;
  for (const auto& message : reserved) {
    ack.message_ids.push_back(message.id);
    ids.insert(message.id);
  }
  // The mail names members by path alone: the team is read in place.
  std::string text;
  const bool known = co_await team_manager_->read(
      team_id, [&](const TeamState& team) { text = team_mailbox::format_mailbox_messages(team, reserved); });
  // Their texts are in `text` now (a final answer may be huge): only the ids
  // are needed from here on.
  reserved = {};
  // The reservations stay with the turn: it releases them when it ends.
  if (!known) throw kelvo_base::Error("unknown team " + kelvo_base::debug_quote(team_id));
  std::exception_ptr failure;
  try {
    std::vector<kelvo_api::transcript::InputImage> no_images;
    co_await steer_turn_with_mailbox_ack(thread_id, turn_id, std::move(text), std::move(no_images), std::move(ack));
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    team_manager_->release_mailbox_reservations(turn_id, ids);
    std::rethrow_exception(failure);
  }
}

Task<std::optional<std::string>> Runtime::try_deliver_team_mailbox_to_active_turn(std::string team_id,
                                                                                 TeamMemberDescriptor member) {
  std::optional<std::string> turn_id = active_turn_for_thread(member.thread_id);
  if (!turn_id) co_return std::nullopt;
  try {
    co_await deliver_pending_team_mailbox(std::move(team_id), member.id, member.thread_id, *turn_id);
  } catch (const std::exception& error) {
    std::cerr << "could not steer turn " << *turn_id << " with pending team mail: "
              << kelvo_base::error_chain_text(error) << '\n';
    co_return std::nullopt;
  }
  co_return turn_id;
}

Task<void> Runtime::complete_team_member_turn_with_result(std::string thread_id, std::string turn_id,
                                                          TeamMemberStatus status,
                                                          std::optional<std::string> final_message,
                                                          std::optional<std::string> terminal_error) {
  auto operation = co_await team_operation_lock_.lock();
  std::optional<teams::TeamMemberRef> completed =
      co_await team_manager_->complete_member_turn(thread_id, turn_id, status, std::move(final_message), terminal_error);
  if (!completed) co_return;
  // The message (perhaps a huge answer) stays with the team and is read in
  // place: the mail is built from it, and the event copies it once the mail
  // is delivered.
  const TeamMemberDescriptor& member = completed->member;
  const auto final_message_of = [&](const TeamState& team) -> const std::optional<std::string>* {
    const auto it = std::find_if(team.members.begin(), team.members.end(),
                                 [&](const TeamMemberDescriptor& m) { return m.id == member.id; });
    return it == team.members.end() ? nullptr : &it->final_message;
  };

  if (member.parent_thread_id) {
    // Only the parent's ids are used: the team is read in place and the
    // parent alone copied.
    std::optional<TeamMemberDescriptor> parent;
    std::string text;
    co_await team_manager_->read(completed->team_id, [&](const TeamState& team) {
      const auto it = std::find_if(team.members.begin(), team.members.end(), [&](const TeamMemberDescriptor& m) {
        return m.thread_id == *member.parent_thread_id;
      });
      if (it == team.members.end()) return;
      parent = *it;
      static const std::optional<std::string> kNone;
      const std::optional<std::string>* found = final_message_of(team);
      const std::optional<std::string>& result = found != nullptr ? *found : kNone;
      text = "Agent " + teams::members::member_label(member) + " finished with status " +
             std::string(teams::members::status_display_name(status)) + ".";
      // Grown once and appended to: the result may be huge.
      const bool with_result = result && !kelvo_base::trim(*result).empty();
      const bool with_error = terminal_error && !kelvo_base::trim(*terminal_error).empty();
      constexpr std::string_view kResult = "\n\nFinal result:\n";
      constexpr std::string_view kError = "\n\nTerminal error:\n";
      text.reserve(text.size() + (with_result ? kResult.size() + result->size() : 0) +
                   (with_error ? kError.size() + terminal_error->size() : 0));
      if (with_result) text.append(kResult).append(*result);
      if (with_error) text.append(kError).append(*terminal_error);
    });
    if (parent) {
      bool appended = false;
      try {
        co_await team_manager_->append_mailbox_message_in_place(completed->team_id, member.id, parent->id,
                                                       kelvo_api::teams::TeamMailboxMessageKind::FinalAnswer,
                                                       std::move(text));
        appended = true;
      } catch (const std::exception& error) {
        // The parent learns of the end from the event; the mail is lost.
        std::cerr << "could not mail the end of turn " << turn_id << " to its parent: "
                  << kelvo_base::error_chain_text(error) << '\n';
      }
      if (appended) co_await try_deliver_team_mailbox_to_active_turn(completed->team_id, std::move(*parent));
    }
  }

  kelvo_api::events::domain_events::TeamMemberCompleted event;
  event.team_id = completed->team_id;
  event.member_id = member.id;
  event.member_thread_id = member.thread_id;
  event.turn_id = turn_id;
  event.status = status;
  co_await team_manager_->read(completed->team_id, [&](const TeamState& team) {
    if (const std::optional<std::string>* found = final_message_of(team)) event.final_message = *found;
  });
  event.error = std::move(terminal_error);
  event.timestamp = kelvo_base::DateTime::now_utc();
  co_await emit(kelvo_api::events::make_event<EventKind::TeamMemberCompleted>(std::move(event)));
}

}  // namespace kelvo_core::runtime
