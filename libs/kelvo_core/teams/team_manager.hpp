// TeamManager: the runtime's one keeper of agent teams. Each team lives in
// one pretty-printed JSON file in the team folder (written atomically, never
// partly); the teams read so far stay cached in memory, and a reservation
// table (memory only) records which mailbox messages a turn is about to
// deliver.
//
//   teams::TeamManager manager(teams::default_team_data_dir());
//   auto team = co_await manager.get(team_id);            // none: unknown or unreadable
//   auto updated = co_await manager.append_mailbox_message(team_id, std::nullopt, "m1",
//                                                          TeamMailboxMessageKind::NewTask, "review it");
//
// A mailbox message is pending, then reserved by one turn, then delivered
// (persisted); releasing a reservation makes it pending again.
//
// Locks: the team lock (an async mutex) guards the cache and is held from a
// change's load to its cache update, file write included; the reservation
// lock is taken inside it when both are needed and never across an await.
// Callers always receive copies; changes are made to the cached team in
// place (a team of many members is large and most changes touch one entry).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelvo_api/policy_mode.hpp"
#include "kelvo_api/teams.hpp"
#include "kelvo_base/async/mutex.hpp"
#include "kelvo_base/async/task.hpp"

namespace kelvo_core::teams {

using kelvo_api::teams::TeamMailboxMessage;
using kelvo_api::teams::TeamMailboxMessageKind;
using kelvo_api::teams::TeamMemberDescriptor;
using kelvo_api::teams::TeamMemberStatus;
using kelvo_api::teams::TeamState;

// KELVO_DATA_DIR/teams when the variable is set (an empty value gives the
// relative "teams"), else $HOME/.kelvo/teams, else the relative .kelvo/teams.
std::filesystem::path default_team_data_dir();

// Team ids become file names: throws kelvo_base::Error("invalid team id")
// unless the id is 1..128 bytes of ASCII letters, digits, '-', '_' and '.',
// not beginning with '.'. Checked before any path is built.
void validate_team_id(std::string_view team_id);
bool is_valid_team_id(std::string_view team_id) noexcept;

// When a change reaches the team file: with the change itself, or with the
// team's next write (a later change or flush), for an operation that changes
// a team several times in a row and needs it durable only when it answers.
// A deferred change is in the cache, so every reader sees it at once.
enum class TeamWrite { Now, Deferred };

// A member found by its thread: the member's team id and a copy of it.
struct TeamMemberRef {
  std::string team_id;
  TeamMemberDescriptor member;
};

// What an index look-up of a team's members goes by: the member id, the
// thread, or the agent path (a lead without one is at "/root").
enum class MemberKey { Id, Thread, Path };

// members_by over any team, member by member.
std::vector<std::size_t> members_by_scan(const TeamState& team, MemberKey key, std::string_view value);
// undelivered_mail_to over any team, mail by mail.
std::vector<std::size_t> undelivered_mail_to_scan(const TeamState& team, std::string_view member_id);

class TeamManager;

namespace detail {
// Where a cached team's members are by each key: positions, in member order
// within a key. Rebuilt from the team after a change that does not say what
// it did.
struct MemberIndex {
  bool valid = false;
  std::multimap<std::string, std::size_t, std::less<>> by_id;
  std::multimap<std::string, std::size_t, std::less<>> by_thread;
  std::multimap<std::string, std::size_t, std::less<>> by_path;
};
// Where a cached team's undelivered mails are (reserved ones included):
// positions by recipient, ascending, and by mail id. A delivery or a new
// mail updates it; rebuilt after a change that does not say what it did.
struct MailIndex {
  struct Recipient {
    std::vector<std::size_t> undelivered;
    // The first `reserved` of them were reserved for this recipient and
    // none of those reservations was released since `releases_seen`
    // (`*releases` counts them; guarded by the reservation lock): a
    // reservation looks past them.
    std::size_t reserved = 0;
    std::uint64_t releases_seen = 0;
    std::shared_ptr<std::uint64_t> releases = std::make_shared<std::uint64_t>(0);
  };
  bool valid = false;
  std::map<std::string, Recipient, std::less<>> undelivered_to;
  std::multimap<std::string, std::size_t, std::less<>> undelivered_by_id;
};
// How a team with deferred changes goes back to its last written state.
struct Unwritten {
  // That state kept whole; none for a team never written, or when
  // `appended` says how to get it from the cached team.
  std::optional<TeamState> state;
  // The cached team is that state with members and mails appended after
  // these counts, and this was its time.
  struct Appended {
    std::size_t members = 0;
    std::size_t mailbox = 0;
    kelvo_base::DateTime updated_at;
  };
  std::optional<Appended> appended;
};
// A list entry's text as the team file holds it, and the value it was
// written from. Shared with the writes in flight that hold it.
template <class T>
struct WrittenEntry {
  T value;
  std::shared_ptr<const std::string> text;
};
// What a team's last write wrote of its members and mailbox, entry by entry
// (none for an entry too large to keep).
struct WrittenTeamText {
  std::vector<std::optional<WrittenEntry<TeamMemberDescriptor>>> members;
  std::vector<std::optional<WrittenEntry<TeamMailboxMessage>>> mailbox;
  // While `known`, the cached team's entries are their kept values except
  // at the positions touched since the last write, so only those are
  // compared: a write of a large team then copies the rest unseen. A change
  // that does not say what it touched (or a failed write) clears `known`,
  // and the next write compares every entry.
  bool known = false;
  std::vector<std::size_t> touched_members;
  std::vector<std::size_t> touched_mailbox;
};
}  // namespace detail

// The team lock, held for writing. The *_locked operations take it as
// proof; it is released when destroyed.
class TeamLock {
 public:
  TeamLock(TeamLock&&) noexcept = default;
  TeamLock& operator=(TeamLock&&) noexcept = default;

 private:
  friend class TeamManager;
  explicit TeamLock(kelvo_base::AsyncMutexGuard guard) : guard_(std::move(guard)) {}
  kelvo_base::AsyncMutexGuard guard_;
};

class TeamManager {
 public:
  // Touches no file: the folder is made on the first write.
  explicit TeamManager(std::filesystem::path team_data_dir);
  TeamManager(const TeamManager&) = delete;
  TeamManager& operator=(const TeamManager&) = delete;

  const std::filesystem::path& team_data_dir() const noexcept { return dir_; }
  // The folder joined with "<id>.json"; throws "invalid team id" first.
  std::filesystem::path team_file(std::string_view team_id) const;

  // --- Reading; never fail (a damaged, unreadable or mismatching file makes
  // its team invisible, an invalid id gives none).
  kelvo_base::Task<std::optional<TeamState>> get(std::string team_id);
  // What get() gives, handed to `reader` in place under the team lock, not
  // copied (a team of many members is large, and most readers want a member
  // or two). False, and no call, where get() gives none. `reader` runs
  // under the lock: it must not wait on the manager.
  kelvo_base::Task<bool> read(std::string team_id, std::function<void(const TeamState&)> reader);
  // Every team, newest "updatedAt" first (equal times in no fixed order).
  kelvo_base::Task<std::vector<TeamState>> list();
  // The first team (in list order) with a member on the thread, and its
  // first such member.
  // list()'s teams, in its order, handed to `reader` in place under the team
  // lock; `reader` must not wait on the manager.
  kelvo_base::Task<void> read_all(std::function<void(const std::vector<const TeamState*>&)> reader);
  kelvo_base::Task<std::optional<TeamMemberRef>> member_for_thread(std::string thread_id);
  kelvo_base::Task<std::optional<kelvo_api::policy_mode::PolicyMode>> policy_mode_for_thread(std::string thread_id);
  // The next thread up from each thread along the thread's chain (the
  // thread, its parent, and so on up to a thread without one or seen
  // before), as list()'s teams give it now: the first team with a member on
  // that thread answers with that member's members::member_parent_thread.
  // None for a thread off the chain. Read in place through the members'
  // index: every turn's end asks.
  kelvo_base::Task<std::function<std::optional<std::string>(const std::string&)>> parent_chain_lookup(
      std::string thread_id);

  // The positions of the team's members whose `key` is `value`, in member
  // order. For a team this manager hands out in place (to a reader of read
  // or read_all) an index kept with the cached team answers; any other
  // team is searched member by member. Only under the team lock: in such a
  // reader, or by the manager itself.
  std::vector<std::size_t> members_by(const TeamState& team, MemberKey key, std::string_view value) const;
  // The first of them, or null.
  const TeamMemberDescriptor* first_member_by(const TeamState& team, MemberKey key, std::string_view value) const;
  // The positions of the team's mails to the member that are not delivered
  // (reserved or not), in mailbox order: from an index kept with the cached
  // team as members_by does, else a search of the mailbox. Only under the
  // team lock.
  std::vector<std::size_t> undelivered_mail_to(const TeamState& team, std::string_view member_id) const;

  // --- The team lock, for callers that load, change and store a team
  // themselves (the app server's team methods):
  //   auto lock = co_await manager.lock();
  //   auto team = co_await manager.load_locked(lock, id);   // change it, then
  //   co_await manager.persist(*team);
  //   manager.cache_locked(lock, std::move(*team));
  kelvo_base::Task<TeamLock> lock();
  // The cached team, else its file; none when there is no file. Throws the
  // read or parse error, "invalid team id", or "persisted team id \"x\" does
  // not match file id \"y\"".
  kelvo_base::Task<std::optional<TeamState>> load_locked(const TeamLock& lock, std::string team_id);
  // Reads every "*.json" file of the folder into the cache (cached teams
  // win; unreadable files are skipped). Throws a listing error.
  kelvo_base::Task<void> load_all_locked(const TeamLock& lock);
  // A state the caller has just persisted.
  void cache_locked(const TeamLock& lock, TeamState team);
  // A state not yet in its file: the team's next write (or flush) puts it there.
  void cache_unwritten_locked(const TeamLock& lock, TeamState team);
  // The cached teams, in no fixed order.
  std::vector<TeamState> cached_locked(const TeamLock& lock) const;
  // The cached teams in list()'s order.
  std::vector<const TeamState*> listed_locked(const TeamLock& lock) const;

  // Writes the team's file atomically (the folder is created when missing);
  // does not touch the cache. Throws the I/O error or "invalid team id".
  kelvo_base::Task<void> persist(const TeamState& team);

  // --- Changes: each changes the team under the team lock, stamps
  // "updatedAt", persists it (unless deferred) and returns the new state. A failed write leaves the file and the cache as
  // they were (the cache keeps earlier deferred changes). Errors:
  // "unknown team \"id\"", "unknown team member \"id\"", I/O errors.
  //
  // A new team; throws "team \"id\" already exists" when it does.
  kelvo_base::Task<TeamState> create_team(TeamState team);
  kelvo_base::Task<TeamState> add_member(std::string team_id, TeamMemberDescriptor member,
                                         TeamWrite write = TeamWrite::Now);
  kelvo_base::Task<TeamState> update_member(std::string team_id, std::string member_id,
                                            std::function<void(TeamMemberDescriptor&)> change);
  // add_member, update_member and append_mailbox_message without the copy of
  // the whole team they return: the change alone, or the changed member.
  kelvo_base::Task<void> add_member_in_place(std::string team_id, TeamMemberDescriptor member,
                                             TeamWrite write = TeamWrite::Now);
  kelvo_base::Task<TeamMemberDescriptor> update_member_in_place(std::string team_id, std::string member_id,
                                                                std::function<void(TeamMemberDescriptor&)> change);
  kelvo_base::Task<void> append_mailbox_message_in_place(std::string team_id, std::optional<std::string> from_member_id,
                                                         std::string to_member_id, TeamMailboxMessageKind kind,
                                                         std::string text, TeamWrite write = TeamWrite::Now);
  // Any change of the team; `change` must not block.
  kelvo_base::Task<TeamState> modify_team(std::string team_id, std::function<void(TeamState&)> change);
  // The recipient must be a member; the sender is not checked.
  kelvo_base::Task<TeamState> append_mailbox_message(std::string team_id, std::optional<std::string> from_member_id,
                                                     std::string to_member_id, TeamMailboxMessageKind kind,
                                                     std::string text, TeamWrite write = TeamWrite::Now);
  // The end of a member's turn: the member of any team whose thread and
  // current turn match gets the status and both texts (absent clears) and
  // loses its current turn. None when no member matches. The member comes
  // back without its final message, which may be huge: read it in place.
  kelvo_base::Task<std::optional<TeamMemberRef>> complete_member_turn(std::string thread_id, std::string turn_id,
                                                                      TeamMemberStatus status,
                                                                      std::optional<std::string> final_message,
                                                                      std::optional<std::string> terminal_error);
  // Deletes the team's file and forgets it; false when there was none.
  kelvo_base::Task<bool> remove(std::string team_id);

  // --- Deferred changes (TeamWrite::Deferred).
  // Writes the team's file when the cache holds deferred changes not yet in
  // it; nothing otherwise. Throws the write's error (the changes stay
  // cached and deferred).
  kelvo_base::Task<void> flush(std::string team_id);
  // Drops the deferred changes not yet written: the team goes back to its
  // last written state (a team never written is forgotten).
  kelvo_base::Task<void> forget_unwritten(std::string team_id);

  // --- The mailbox cycle.
  // The member's messages that are neither delivered nor reserved, in
  // mailbox order, now reserved by the turn. Nothing is written.
  kelvo_base::Task<std::vector<TeamMailboxMessage>> reserve_pending_mailbox_messages(std::string team_id,
                                                                                     std::string member_id,
                                                                                     std::string turn_id);
  // Marks delivered those of the ids that this turn holds (others are
  // ignored) and drops their reservations; writes only when something
  // changed. An empty list returns at once.
  kelvo_base::Task<void> mark_mailbox_messages_delivered(std::string team_id, std::vector<std::string> message_ids,
                                                         std::string turn_id);
  // Drops the turn's reservations of these ids (none for an empty set).
  void release_mailbox_reservations(std::string_view turn_id, const std::set<std::string, std::less<>>& message_ids);
  void release_mailbox_reservations_for_turn(std::string_view turn_id);
  // The turn holding the message, if any.
  std::optional<std::string> reservation_of(std::string_view message_id) const;

 private:
  // `change` made to the cached team in place, which it must leave as it
  // was when it throws; `undo` takes it back when the write fails. The
  // changed team, valid while the lock is held. A deferred change may only
  // append members or mails: forget_unwritten drops what was appended.
  kelvo_base::Task<TeamState*> change_locked(const TeamLock& lock, std::string_view team_id,
                                             const std::function<void(TeamState&)>& change,
                                             const std::function<void(TeamState&)>& undo, TeamWrite write);
  // change_locked for a change that may throw halfway: made on a copy.
  kelvo_base::Task<TeamState*> change_copying_locked(const TeamLock& lock, std::string_view team_id,
                                                     const std::function<void(TeamState&)>& change, TeamWrite write);
  kelvo_base::Task<TeamState*> add_member_locked(const TeamLock& lock, std::string_view team_id,
                                                 TeamMemberDescriptor member, TeamWrite write);
  // The member as edited, valid while the lock is held.
  kelvo_base::Task<TeamMemberDescriptor*> update_member_locked(const TeamLock& lock, std::string_view team_id,
                                                               std::string_view member_id,
                                                               const std::function<void(TeamMemberDescriptor&)>& edit);
  kelvo_base::Task<TeamState*> append_mailbox_message_locked(const TeamLock& lock, std::string_view team_id,
                                                             std::optional<std::string> from_member_id,
                                                             std::string to_member_id, TeamMailboxMessageKind kind,
                                                             std::string text, TeamWrite write);
  // The cached team (read into the cache when it is not there yet), none
  // when there is no file; valid while the lock is held and the cache is not
  // changed. Throws what load_locked throws.
  kelvo_base::Task<TeamState*> cached_team_locked(const TeamLock& lock, std::string team_id);
  // persist() of a state the cache holds from now on.
  kelvo_base::Task<void> persist_cached_locked(const TeamLock& lock, const TeamState& team);
  // The cache now matches the team's file.
  void mark_written_locked(std::string_view team_id);
  // What a change of the cached team touched, for its next write's text.
  void touched_member_locked(std::string_view team_id, std::size_t index);
  void touched_mail_locked(std::string_view team_id, std::size_t index);
  // A change that may have touched any entry (the members' index too).
  void touched_any_locked(std::string_view team_id);
  // The cached team's members' index, built when stale; null for a team
  // that is not the cached one.
  const detail::MemberIndex* index_locked(const TeamState& team) const;
  // The team's last member was just added.
  void index_added_locked(const TeamState& team);
  // The cached team's mail index, built when stale; null for a team that is
  // not the cached one.
  detail::MailIndex* mail_index_locked(const TeamState& team) const;
  // The team's last mail was just appended; the mail at `at` was delivered.
  void mail_index_added_locked(const TeamState& team);
  void mail_index_delivered_locked(const TeamState& team, std::size_t at);
  // persist_cached_locked() of a team changed in the cache; a failed write
  // undoes the change and restores its time before the failure goes on.
  kelvo_base::Task<void> persist_or_undo_locked(const TeamLock& lock, TeamState& team, kelvo_base::DateTime stamp,
                                                const std::function<void(TeamState&)>& undo);

  std::filesystem::path dir_;
  kelvo_base::AsyncMutex team_mutex_;
  std::map<std::string, TeamState, std::less<>> cache_;
  // Files already read by load_all_locked, with their size and change time:
  // a file read before and unchanged since cannot add a team.
  struct SeenFile {
    std::uintmax_t size = 0;
    std::filesystem::file_time_type modified;
  };
  std::map<std::string, SeenFile, std::less<>> seen_files_;
  // Teams whose cached state is ahead of their file, with the way back to
  // the state last written; guarded by the team lock.
  std::map<std::string, detail::Unwritten, std::less<>> unwritten_;
  // Each written team's entries as last written: most of a large team does
  // not change between writes, and its text is then copied, not written
  // again. Guarded by the team lock.
  std::map<std::string, detail::WrittenTeamText, std::less<>> written_text_;
  // Each cached team's members' index (a look-up by a member's id, thread
  // or path would otherwise compare strings with every member). Built on
  // first use; guarded by the team lock.
  mutable std::map<std::string, detail::MemberIndex, std::less<>> indexes_;
  // Each cached team's undelivered mails (every turn's start and end asks
  // for a member's; the mailbox only grows). Guarded by the team lock.
  mutable std::map<std::string, detail::MailIndex, std::less<>> mail_indexes_;

  mutable std::mutex reservation_mutex_;
  struct Reservation {
    std::string turn_id;
    // The recipient's count of released reservations, in the mail index.
    std::shared_ptr<std::uint64_t> releases;
  };
  std::map<std::string, Reservation, std::less<>> reservations_;  // by message id
};

}  // namespace kelvo_core::teams
