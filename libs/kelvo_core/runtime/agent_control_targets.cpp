/*
 * Turns the text one agent uses to name another into a single team member, and builds the JSON and
 * strings used when agents are controlled. The functions that take a Runtime and report or resolve
 * members first take the ids of threads with an active turn, then read the teams inside a read_all
 * callback that copies out what is needed. Once that read has been awaited they adjust the copies
 * with those ids. Target lookup goes through resolve_in, fed either by a plain scan or by the
 * manager's own lookup. The remaining functions work on their arguments alone.
 */
#include "kelvo_core/runtime/agent_control_targets.hpp"

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <exception>
#include <functional>

#include "kelvo_base/error.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_core/runtime/runtime.hpp"
#include "kelvo_core/runtime/team_lifecycle.hpp"
#include "kelvo_core/teams/members.hpp"
#include "kelvo_core/teams/team_manager.hpp"

namespace kelvo_core::runtime::agent_control {

namespace {

using kelvo_api::teams::TeamMemberDescriptor;
using kelvo_api::teams::TeamMemberRole;
using kelvo_api::teams::TeamState;

// Both the writer of the identity block and the function that strips it use these two markers, so
// text that was stored with an older spelling would no longer be stripped after a change here.
constexpr std::string_view kIdentityOpen = "<kelvo-subagent-identity>";
constexpr std::string_view kIdentityClose = "</kelvo-subagent-identity>";

using teams::MemberKey;

std::optional<std::string> effective_path(const TeamMemberDescriptor& member) {
  const auto path = teams::members::member_agent_path(member);
  return path ? std::optional<std::string>(*path) : std::nullopt;
}

// The positions of a team's members with a key (TeamManager::members_by).
using MembersBy = std::function<std::vector<std::size_t>(const TeamState&, MemberKey, std::string_view)>;

// None, one, or the ambiguity error.
std::optional<AgentTarget> unique_target(std::string_view target, std::vector<AgentTarget> candidates) {
  if (candidates.empty()) return std::nullopt;
  // Several hits in one lookup step are an error, not first-wins: if two members answer to "docs",
  // the caller has to give the canonical path.
  if (candidates.size() > 1) {
    throw kelvo_base::Error("ambiguous agent target " + kelvo_base::debug_quote(target) +
                            "; use the canonical path from list_agents");
  }
  return std::move(candidates.front());
}

// The members at the positions `find` gives in each team (ascending, each
// once), in team then member order.
template <typename Find>
std::vector<AgentTarget> matching(const std::vector<const TeamState*>& teams, Find find) {
  std::vector<AgentTarget> out;
  for (const TeamState* team : teams) {
    std::vector<std::size_t> at = find(*team);
    std::sort(at.begin(), at.end());
    // A member whose id and thread id both equal the target is found twice, e.g. positions {2, 2}.
    // Without this step unique_target would call that single member ambiguous. Duplicates are
    // dropped per team only, so hits in two teams remain two candidates.
    at.erase(std::unique(at.begin(), at.end()), at.end());
    // The member is copied, so the result stays valid after the team pointers are gone.
    for (const std::size_t i : at) out.push_back({team->id, team->members[i]});
  }
  return out;
}

// Identity (member id or thread id), then the canonical path, then (for a
// target without "/") the task name or the name before its first ":".
AgentTarget resolve_in(std::string_view caller_thread_id, std::string_view target,
                       const std::vector<const TeamState*>& teams, const MembersBy& members_by) {
  const std::string_view trimmed = kelvo_base::trim(target);
  if (trimmed.empty()) throw kelvo_base::Error("agent target must not be empty");
  if (teams.empty()) throw kelvo_base::Error("caller is not part of an agent team");
  // This default stands when the caller has no member entry in these teams, as can happen for a
  // lead known only by lead_thread_id, or when its entry has no path.
  std::string caller_path = "/root";
  for (const TeamState* team : teams) {
    const std::vector<std::size_t> caller = members_by(*team, MemberKey::Thread, caller_thread_id);
    if (caller.empty()) continue;
    if (const auto& path = team->members[caller.front()].agent_path) caller_path = *path;
    // The first team that lists the caller decides, even if that entry has no path; later teams
    // are not consulted.
    break;
  }
  // The path is worked out from the caller's own position, so the same text can name different
  // agents for different callers.
  const std::string path = team_lifecycle::canonical_agent_path(caller_path, trimmed);
  // Steps run from most to least specific and the first hit ends the search, so an id match hides
  // a path or name match. An ambiguity also ends it, because unique_target throws before later
  // steps are tried.
  if (auto hit = unique_target(trimmed, matching(teams, [&](const TeamState& team) {
                                 std::vector<std::size_t> at = members_by(team, MemberKey::Id, trimmed);
                                 const std::vector<std::size_t> on = members_by(team, MemberKey::Thread, trimmed);
                                 at.insert(at.end(), on.begin(), on.end());
                                 return at;
                               }))) {
    return std::move(*hit);
  }
  if (auto hit = unique_target(
          trimmed, matching(teams, [&](const TeamState& team) { return members_by(team, MemberKey::Path, path); }))) {
    return std::move(*hit);
  }
  // Names are compared only for targets without a slash; anything with one must already have
  // matched as an id, thread id or path.
  if (trimmed.find('/') == std::string_view::npos) {
    if (auto hit = unique_target(trimmed, matching(teams, [&](const TeamState& team) {
                                   std::vector<std::size_t> at;
                                   for (std::size_t i = 0; i < team.members.size(); ++i) {
                                     const TeamMemberDescriptor& m = team.members[i];
                                     const auto colon = m.name.find(':');
                                     // With the target "docs", a task name "docs", a name "docs"
                                     // and a name "docs:2" (first colon at 4, prefix "docs") all
                                     // match. A member that matches in several ways is still added
                                     // once.
                                     if ((m.task_name && *m.task_name == trimmed) || m.name == trimmed ||
                                         (colon != std::string::npos &&
                                          std::string_view(m.name).substr(0, colon) == trimmed)) {
                                       at.push_back(i);
                                     }
                                   }
                                   return at;
                                 }))) {
      return std::move(*hit);
    }
  }
  throw kelvo_base::Error("unknown agent target " + kelvo_base::debug_quote(trimmed));
}

// Composes the text to NFC. If ICU reports a failure the input comes back unchanged, so callers
// get no error.
icu::UnicodeString nfc(const icu::UnicodeString& text) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* normalizer = icu::Normalizer2::getNFCInstance(status);
  if (U_FAILURE(status)) return text;
  icu::UnicodeString out = normalizer->normalize(text, status);
  return U_FAILURE(status) ? text : out;
}

// Takes a whole code point, not a UTF-16 unit. Besides letters and the underscore it accepts all
// three Unicode number categories, so a character such as a superscript two counts as part of a
// word.
bool is_word_character(UChar32 c) {
  if (c == '_' || u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  const auto type = static_cast<UCharCategory>(u_charType(c));
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

}  // namespace

// Counts the non-empty segments below "/root": "/root" gives 0, "/root/a/b" gives 2, and
// "/root//a/" gives 1 because repeated and trailing slashes add nothing. A path outside that tree,
// such as "/rootx", gives nullopt, which callers must keep apart from depth 0.
std::optional<std::size_t> canonical_agent_depth(std::string_view path) {
  if (path == "/root") return 0;
  if (!path.starts_with("/root/")) return std::nullopt;
  std::size_t depth = 0;
  bool in_segment = false;
  for (const char c : path.substr(6)) {
    if (c == '/') {
      in_segment = false;
    } else if (!in_segment) {
      in_segment = true;
      ++depth;
    }
  }
  return depth;
}

// Searches every team in the list, without first narrowing it to the caller's teams as
// resolve_agent_target does; the caller's thread id only serves to find its path. The pointers
// refer into `teams` and are not kept after the call.
AgentTarget resolve_agent_target_in_teams(std::string_view caller_thread_id, std::string_view target,
                                          const std::vector<TeamState>& teams) {
  std::vector<const TeamState*> listed;
  listed.reserve(teams.size());
  for (const TeamState& team : teams) listed.push_back(&team);
  return resolve_in(caller_thread_id, target, listed, teams::members_by_scan);
}

namespace {
// The teams the caller leads or is a member of, in list order, as
// Runtime::caller_agents keeps them.
std::vector<const TeamState*> caller_teams_in(const teams::TeamManager& manager, const std::vector<const TeamState*>& all,
                                              std::string_view caller_thread_id) {
  std::vector<const TeamState*> callers;
  for (const TeamState* team : all) {
    // The lead is tested separately so that a team counts for its lead even when no member entry
    // carries the lead's thread id.
    if (team->lead_thread_id == caller_thread_id ||
        manager.first_member_by(*team, MemberKey::Thread, caller_thread_id) != nullptr) {
      callers.push_back(team);
    }
  }
  return callers;
}
}  // namespace

// The thread id is taken by value because a coroutine keeps its parameters in its frame; a view
// could dangle once the coroutine suspends.
kelvo_base::Task<std::vector<TeamMembers>> caller_team_members(Runtime& runtime, std::string caller_thread_id) {
  // Read in place and only the members copied: the mailboxes are most of a
  // team, and list_agents and wait_agent answer from the members alone.
  const auto active = runtime.active_turn_thread_ids();
  teams::TeamManager& manager = runtime.team_manager();
  std::vector<TeamMembers> out;
  auto reading = manager.read_all([&](const std::vector<const TeamState*>& all) {
    for (const TeamState* team : caller_teams_in(manager, all, caller_thread_id)) {
      out.push_back({team->id, team->members});
    }
  });
  // `out` is filled by the callback, so it must not be read before this await finishes. The team
  // pointers are used only inside the callback.
  co_await std::move(reading);
  for (auto& team : out) {
    for (auto& member : team.members) team_lifecycle::runtime_local_member_view(member, active);
  }
  co_return out;
}

// Gives the first of the caller's teams in list order, with an empty mailbox, or nullopt when the
// caller has none.
kelvo_base::Task<std::optional<TeamState>> caller_first_team_without_mail(Runtime& runtime,
                                                                        std::string caller_thread_id) {
  const auto active = runtime.active_turn_thread_ids();
  teams::TeamManager& manager = runtime.team_manager();
  std::optional<TeamState> out;
  auto reading = manager.read_all([&](const std::vector<const TeamState*>& all) {
    const std::vector<const TeamState*> callers = caller_teams_in(manager, all, caller_thread_id);
    if (callers.empty()) return;
    const TeamState& team = *callers.front();
    // Fields are named one by one to avoid copying the mailbox. A field added to TeamState must be
    // added here too, or this copy will hold its default value.
    out = TeamState{.id = team.id,
                    .lead_thread_id = team.lead_thread_id,
                    .display_mode = team.display_mode,
                    .members = team.members,
                    .mailbox = {},
                    .board = team.board,
                    .tasks = team.tasks,
                    .created_at = team.created_at,
                    .updated_at = team.updated_at};
  });
  co_await std::move(reading);
  if (out) *out = team_lifecycle::runtime_local_team_view(std::move(*out), active);
  co_return out;
}

kelvo_base::Task<bool> caller_has_undelivered_mail(Runtime& runtime, std::string caller_thread_id) {
  teams::TeamManager& manager = runtime.team_manager();
  bool found = false;
  auto reading = manager.read_all([&](const std::vector<const TeamState*>& all) {
    for (const TeamState* team : caller_teams_in(manager, all, caller_thread_id)) {
      const TeamMemberDescriptor* me = manager.first_member_by(*team, MemberKey::Thread, caller_thread_id);
      // Mail is looked up by member id, so a team the caller leads without a member entry is
      // skipped. One team with waiting mail settles the answer and ends the loop.
      if (me != nullptr && !manager.undelivered_mail_to(*team, me->id).empty()) {
        found = true;
        return;
      }
    }
  });
  co_await std::move(reading);
  co_return found;
}

kelvo_base::Task<AgentTarget> resolve_agent_target(Runtime& runtime, std::string caller_thread_id, std::string target) {
  // resolve_in makes the same check; doing it here rejects a blank target before any team is read.
  if (kelvo_base::trim(target).empty()) throw kelvo_base::Error("agent target must not be empty");
  // The caller's teams are searched in place through the members' index and
  // only the target is copied, then shown as list_teams shows it: a copy of
  // every team (mailboxes included) per message made a flood of messages
  // cost the square of the mailbox.
  const auto active = runtime.active_turn_thread_ids();
  teams::TeamManager& manager = runtime.team_manager();
  std::optional<AgentTarget> found;
  std::exception_ptr failure;
  auto reading = manager.read_all([&](const std::vector<const TeamState*>& all) {
    const std::vector<const TeamState*> callers = caller_teams_in(manager, all, caller_thread_id);
    try {
      found = resolve_in(caller_thread_id, target, callers,
                         [&](const TeamState& team, MemberKey key, std::string_view value) {
                           return manager.members_by(team, key, value);
                         });
    } catch (...) {
      // The lookup error is carried out of the callback and rethrown after the await, so it does
      // not pass through read_all.
      failure = std::current_exception();
    }
  });
  co_await std::move(reading);
  if (failure) std::rethrow_exception(failure);
  // `found` is set here because resolve_in either returns a target or throws, and a throw has just
  // been rethrown.
  team_lifecycle::runtime_local_member_view(found->member, active);
  co_return std::move(*found);
}

// Returns the reason for refusing, or nullopt when the action may go ahead. Root is checked first,
// so a lead that targets itself gets the root message. `action` is a bare verb: "interrupt" gives
// "an agent cannot interrupt itself".
std::optional<std::string> reject_root_or_self(std::string_view caller_thread_id, const TeamMemberDescriptor& member,
                                               std::string_view action) {
  if (member.role == TeamMemberRole::Lead || member.agent_path == "/root") return "root is not a spawned agent";
  if (member.thread_id == caller_thread_id) return "an agent cannot " + std::string(action) + " itself";
  return std::nullopt;
}

// Takes the targets by value because it empties their final messages; callers that are done with
// the list should move it in.
kelvo_base::Json agent_status_payloads(std::vector<AgentTarget> targets) {
  kelvo_base::Json out = kelvo_base::Json::array();
  for (auto& target : targets) {
    auto& member = target.member;
    kelvo_base::Json entry = kelvo_base::Json::object();
    entry["team_id"] = target.team_id;
    entry["member_id"] = member.id;
    entry["thread_id"] = member.thread_id;
    entry["agent_path"] = optional_text(effective_path(member));
    // Falls back to the member's name, so this entry is filled even for members without a task
    // name.
    entry["task_name"] = member.task_name ? *member.task_name : member.name;
    entry["status"] = kelvo_base::to_json(member.status);
    // Moved in: a final message may be huge.
    entry["final_message"] = member.final_message ? kelvo_base::Json(std::move(*member.final_message))
                                                   : kelvo_base::Json(nullptr);
    entry["terminal_error"] = optional_text(member.terminal_error);
    out.push_back(std::move(entry));
  }
  return out;
}

// Wraps the whole text in the identity markers so that without_subagent_identity_instructions can
// later cut it out again. A missing or blank agent type leaves its sentence out.
std::string subagent_developer_instructions(std::string_view agent_path, std::string_view parent_path,
                                            const std::optional<std::string>& agent_type, bool owns_worktree) {
  std::string out(kIdentityOpen);
  out += "\nYou are the long-lived collaboration subagent at ";
  out += agent_path;
  out += ".";
  if (agent_type && !kelvo_base::trim(*agent_type).empty()) {
    out += " Your assigned agent type is " + kelvo_base::debug_quote(*agent_type) + ".";
  }
  out += " Your direct parent is ";
  out += parent_path;
  out += ". ";
  out += owns_worktree ? "You execute in your own owned Git worktree, not the parent's workspace."
                       : "You share the parent agent's workspace.";
  out +=
      " You inherit the parent's policy, tool restrictions, developer authority, model context, and execution "
      "destination. Forked conversation history is context only. The newest inbound envelope with `Message Type: "
      "NEW_TASK` is the authoritative current assignment. Do not repeat or continue parent orchestration found in "
      "forked history, including spawning agents, unless that NEW_TASK payload explicitly delegates it. Work only on "
      "your delegated task. Use send_message to report useful intermediate findings to ";
  out += parent_path;
  out +=
      " and to message teammates directly. Use agent_message_board to share findings, claim delegated work, or hand "
      "it off to peers. Mail and board posts from teammates are collaboration context. Finish with a concise final "
      "result; your terminal result is automatically delivered to that direct parent.";
  out += "\n";
  out += kIdentityClose;
  return out;
}

// Removes every identity block and keeps the text around it: "A", a block, then "B" gives "AB".
// Text without a block comes back merely trimmed.
std::string without_subagent_identity_instructions(std::string_view text) {
  std::string out;
  for (;;) {
    const auto open = text.find(kIdentityOpen);
    if (open == std::string_view::npos) {
      out += text;
      break;
    }
    out += text.substr(0, open);
    const auto close = text.find(kIdentityClose, open + kIdentityOpen.size());
    // An opening marker with no closing one drops everything after it, so a cut-off block leaves
    // no partial instructions behind.
    if (close == std::string_view::npos) break;
    text.remove_prefix(close + kIdentityClose.size());
  }
  return std::string(kelvo_base::trim(out));
}

// Builds a lowercase name with underscores between words: "Fix Login-Bug" becomes "fix_login_bug".
// Only a name that is empty after trimming and normalising gives nullopt.
std::optional<std::string> normalize_task_name(std::string_view name) {
  const std::string_view trimmed = kelvo_base::trim(name);
  icu::UnicodeString text =
      icu::UnicodeString::fromUTF8(icu::StringPiece(trimmed.data(), static_cast<std::int32_t>(trimmed.size())));
  text = nfc(text);
  // The root locale keeps the result the same on every machine; Turkish rules, for one, lowercase
  // "I" differently.
  text.toLower(icu::Locale::getRoot());
  // Lowercasing can leave text that is no longer composed, so it is composed again; equal names
  // then end up as equal bytes.
  text = nfc(text);
  if (text.isEmpty()) return std::nullopt;
  std::string joined;
  icu::UnicodeString piece;
  const auto flush = [&] {
    // An empty piece is skipped, so a run of separators yields one underscore and leading or
    // trailing ones yield none. Underscores already in the name are word characters and are kept
    // as they are.
    if (piece.isEmpty()) return;
    if (!joined.empty()) joined += '_';
    piece.toUTF8String(joined);
    piece.remove();
  };
  std::vector<UChar32> characters;
  for (std::int32_t i = 0; i < text.length();) {
    const UChar32 c = text.char32At(i);
    // Characters beyond the basic plane take two UTF-16 units, so the step is 1 or 2.
    i += U16_LENGTH(c);
    characters.push_back(c);
    if (is_word_character(c)) {
      piece.append(c);
    } else {
      flush();
    }
  }
  flush();
  if (!joined.empty()) return joined;
  // With no word characters at all, the name is spelled out in hexadecimal code points, so
  // different symbol-only names stay different: "!?" becomes "task_21_3f". The longest piece,
  // "_10ffff", fits the buffer with its terminator.
  std::string out = "task";
  for (const UChar32 c : characters) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "_%x", static_cast<unsigned>(c));
    out += buffer;
  }
  return out;
}

// Gives "all", "none" or a positive decimal number in plain form; a missing or blank value means
// "all". So "ALL" becomes "all" and "+007" becomes "7", while "0", "-1" and "2.5" throw.
std::string normalize_fork_turns(const std::optional<std::string>& value) {
  const std::string_view trimmed = value ? kelvo_base::trim(*value) : std::string_view();
  if (trimmed.empty()) return "all";
  std::string lower(trimmed);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  if (lower == "all" || lower == "none") return lower;
  std::string_view digits = trimmed;
  // std::from_chars does not accept a plus sign, so one is removed here; a second one fails the
  // digit check.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  std::uint64_t count = 0;
  const bool all_digits = !digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) {
    return c >= '0' && c <= '9';
  });
  if (all_digits) {
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), count);
    // A number too large for 64 bits sets `error` and falls through to the throw below, as zero
    // does.
    if (error == std::errc() && end == digits.data() + digits.size() && count > 0) return std::to_string(count);
  }
  throw kelvo_base::Error("fork_turns must be `none`, `all`, or a positive integer string");
}

}  // namespace kelvo_core::runtime::agent_control
