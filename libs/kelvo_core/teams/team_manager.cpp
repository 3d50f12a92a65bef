#include "kelvo_core/teams/team_manager.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <system_error>

#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_base/files.hpp"
#include "kelvo_base/regular_file.hpp"
#include "kelvo_base/json_direct.hpp"
#include "kelvo_base/json_record.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_base/time.hpp"
#include "kelvo_base/uuid.hpp"
#include "kelvo_core/teams/members.hpp"

namespace kelvo_core::teams {

namespace fs = std::filesystem;
using kelvo_base::Task;

namespace {

constexpr std::size_t kMaxTeamIdBytes = 128;

kelvo_base::Error unknown_team(std::string_view team_id) {
  return kelvo_base::Error("unknown team " + kelvo_base::debug_quote(team_id));
}

kelvo_base::Error unknown_member(std::string_view member_id) {
  return kelvo_base::Error("unknown team member " + kelvo_base::debug_quote(member_id));
}

// The member's value of the key; none for a member without a path.
std::optional<std::string_view> member_key(const TeamMemberDescriptor& member, MemberKey key) {
  switch (key) {
    case MemberKey::Id: return std::string_view(member.id);
    case MemberKey::Thread: return std::string_view(member.thread_id);
    case MemberKey::Path: return members::member_agent_path(member);
  }
  return std::nullopt;
}

}  // namespace

std::vector<std::size_t> members_by_scan(const TeamState& team, MemberKey key, std::string_view value) {
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < team.members.size(); ++i) {
    if (member_key(team.members[i], key) == value) out.push_back(i);
  }
  return out;
}

std::vector<std::size_t> undelivered_mail_to_scan(const TeamState& team, std::string_view member_id) {
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < team.mailbox.size(); ++i) {
    if (!team.mailbox[i].delivered && team.mailbox[i].to_member_id == member_id) out.push_back(i);
  }
  return out;
}

namespace {

void index_mail(detail::MailIndex& index, const TeamMailboxMessage& message, std::size_t at) {
  if (message.delivered) return;
  auto recipient = index.undelivered_to.find(message.to_member_id);
  if (recipient == index.undelivered_to.end()) {
    recipient = index.undelivered_to.emplace(message.to_member_id, detail::MailIndex::Recipient{}).first;
  }
  index.undelivered_by_id.emplace(message.id, at);
  recipient->second.undelivered.push_back(at);
}

void index_member(detail::MemberIndex& index, const TeamMemberDescriptor& member, std::size_t at) {
  index.by_id.emplace(member.id, at);
  index.by_thread.emplace(member.thread_id, at);
  if (const auto path = members::member_agent_path(member)) index.by_path.emplace(std::string(*path), at);
}

const std::multimap<std::string, std::size_t, std::less<>>& index_by(const detail::MemberIndex& index, MemberKey key) {
  return key == MemberKey::Id ? index.by_id : key == MemberKey::Thread ? index.by_thread : index.by_path;
}

// The state a team had before members and mails were appended to it.
void drop_appended(TeamState& team, const detail::Unwritten::Appended& appended) {
  team.members.erase(team.members.begin() + static_cast<std::ptrdiff_t>(appended.members), team.members.end());
  team.mailbox.erase(team.mailbox.begin() + static_cast<std::ptrdiff_t>(appended.mailbox), team.mailbox.end());
  team.updated_at = appended.updated_at;
}

bool same_keys(const TeamMemberDescriptor& a, const TeamMemberDescriptor& b) {
  return a.id == b.id && a.thread_id == b.thread_id && members::member_agent_path(a) == members::member_agent_path(b);
}

TeamState parse_team(const std::string& text) { return kelvo_base::from_json_text<TeamState>(text); }

// What one scan of the folder found: parsed teams and the files read.
struct FolderScan {
  std::vector<TeamState> teams;
  std::vector<std::pair<std::string, std::pair<std::uintmax_t, fs::file_time_type>>> read;
  std::optional<std::string> error;  // a listing error ends the scan
  std::vector<std::string> skipped;  // one warning line per file that could not be read
};

}  // namespace

fs::path default_team_data_dir() {
  if (const char* data = std::getenv("KELVO_DATA_DIR")) return fs::path(data) / "teams";
  if (const char* home = std::getenv("HOME")) return fs::path(home) / ".kelvo" / "teams";
  return fs::path(".kelvo") / "teams";
}

bool is_valid_team_id(std::string_view team_id) noexcept {
  if (team_id.empty() || team_id.size() > kMaxTeamIdBytes || team_id.front() == '.') return false;
  return std::all_of(team_id.begin(), team_id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.';
  });
}

void validate_team_id(std::string_view team_id) {
  if (!is_valid_team_id(team_id)) throw kelvo_base::Error("invalid team id");
}

TeamManager::TeamManager(fs::path team_data_dir) : dir_(std::move(team_data_dir)) {}

fs::path TeamManager::team_file(std::string_view team_id) const {
  validate_team_id(team_id);
  return dir_ / (std::string(team_id) + ".json");
}

Task<TeamLock> TeamManager::lock() {
  auto guard = co_await team_mutex_.lock();
  co_return TeamLock(std::move(guard));
}

Task<std::optional<TeamState>> TeamManager::load_locked(const TeamLock&, std::string team_id) {
  if (const auto it = cache_.find(team_id); it != cache_.end()) co_return it->second;
  const fs::path file = team_file(team_id);
  auto read = kelvo_base::spawn_blocking([file]() -> std::optional<std::string> {
    std::error_code ec;
    // A failing existence test counts as "no such team".
    if (!fs::exists(file, ec) || ec) return std::nullopt;
    auto text = kelvo_base::read_regular_file(file);
    if (!text) throw kelvo_base::Error("team file " + kelvo_base::debug_quote(file.string()) + " is not a regular file");
    return text;
  });
  std::optional<std::string> text = co_await std::move(read);
  if (!text) co_return std::nullopt;
  TeamState team = parse_team(*text);
  if (team.id != team_id) {
    throw kelvo_base::Error("persisted team id " + kelvo_base::debug_quote(team.id) + " does not match file id " +
                            kelvo_base::debug_quote(team_id));
  }
  touched_any_locked(team_id);
  cache_[team_id] = team;
  co_return team;
}

Task<TeamState*> TeamManager::cached_team_locked(const TeamLock& held, std::string team_id) {
  if (const auto it = cache_.find(team_id); it != cache_.end()) co_return &it->second;
  // load_locked puts what it reads into the cache.
  std::optional<TeamState> loaded = co_await load_locked(held, team_id);
  if (!loaded) co_return nullptr;
  co_return &cache_.at(team_id);
}

Task<void> TeamManager::load_all_locked(const TeamLock&) {
  // Most runtimes have no team folder: one stat here spares every turn a
  // trip to the blocking pool.
  {
    std::error_code ec;
    if (!fs::is_directory(dir_, ec) || ec) co_return;
  }
  std::map<std::string, SeenFile, std::less<>> seen = seen_files_;
  const fs::path dir = dir_;
  auto scan = kelvo_base::spawn_blocking([dir, seen = std::move(seen)]() {
    FolderScan out;
    std::error_code ec;
    if (!fs::is_directory(dir, ec) || ec) return out;
    fs::directory_iterator it(dir, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
      const fs::path& path = it->path();
      if (path.extension() != ".json") continue;
      std::error_code stat_ec;
      // Any kind of file has a change time; only a regular one a size.
      const fs::file_time_type modified = fs::last_write_time(path, stat_ec);
      std::error_code size_ec;
      const std::uintmax_t size = stat_ec ? 0 : fs::file_size(path, size_ec);
      const std::string name = path.filename().string();
      if (!stat_ec) {
        const auto known = seen.find(name);
        if (known != seen.end() && known->second.size == (size_ec ? 0 : size) && known->second.modified == modified) {
          continue;
        }
      }
      // A damaged or unreadable file hides its team only, and says so once
      // (until it changes): a FIFO in its place is never opened to wait.
      try {
        auto text = kelvo_base::read_regular_file(path);
        if (!text) throw kelvo_base::Error("not a regular file");
        out.teams.push_back(parse_team(*text));
      } catch (const std::exception& e) {
        out.skipped.push_back("warning: skipping team file " + kelvo_base::debug_quote(path.string()) + ": " +
                              kelvo_base::error_chain_text(e) + "\n");
      }
      if (!stat_ec) out.read.push_back({name, {size_ec ? 0 : size, modified}});
    }
    if (ec) out.error = ec.message();
    return out;
  });
  FolderScan found = co_await std::move(scan);
  for (const std::string& line : found.skipped) std::fputs(line.c_str(), stderr);
  for (auto& team : found.teams) {
    const std::string id = team.id;
    if (cache_.try_emplace(id, std::move(team)).second) touched_any_locked(id);
  }
  for (auto& [name, stamp] : found.read) seen_files_[name] = SeenFile{stamp.first, stamp.second};
  if (found.error) throw kelvo_base::Error(*found.error).context("list team folder " + dir_.string());
}

void TeamManager::cache_locked(const TeamLock&, TeamState team) {
  std::string id = team.id;
  mark_written_locked(id);
  touched_any_locked(id);
  cache_.insert_or_assign(std::move(id), std::move(team));
}

void TeamManager::cache_unwritten_locked(const TeamLock&, TeamState team) {
  std::string id = team.id;
  // The cached state is replaced below: the last written one moves to the
  // unwritten record.
  const auto cached = cache_.find(id);
  const auto record = unwritten_.find(id);
  if (record == unwritten_.end()) {
    detail::Unwritten before;
    if (cached != cache_.end()) before.state = std::move(cached->second);
    unwritten_.emplace(id, std::move(before));
  } else if (record->second.appended && cached != cache_.end()) {
    drop_appended(cached->second, *record->second.appended);
    record->second.state = std::move(cached->second);
    record->second.appended.reset();
  }
  touched_any_locked(id);
  cache_.insert_or_assign(std::move(id), std::move(team));
}

void TeamManager::mark_written_locked(std::string_view team_id) {
  if (const auto it = unwritten_.find(team_id); it != unwritten_.end()) unwritten_.erase(it);
}

namespace {
// More touches than this between two writes: the next write compares every
// entry instead of keeping a long list.
constexpr std::size_t kMaxTouched = 4096;

void note_touched(detail::WrittenTeamText& kept, std::vector<std::size_t>& touched, std::size_t index) {
  if (!kept.known) return;
  if (touched.size() >= kMaxTouched) {
    kept.known = false;
    return;
  }
  touched.push_back(index);
}
}  // namespace

void TeamManager::touched_member_locked(std::string_view team_id, std::size_t index) {
  if (const auto it = written_text_.find(team_id); it != written_text_.end()) {
    note_touched(it->second, it->second.touched_members, index);
  }
}

void TeamManager::touched_mail_locked(std::string_view team_id, std::size_t index) {
  if (const auto it = written_text_.find(team_id); it != written_text_.end()) {
    note_touched(it->second, it->second.touched_mailbox, index);
  }
}

void TeamManager::touched_any_locked(std::string_view team_id) {
  if (const auto index = indexes_.find(team_id); index != indexes_.end()) index->second.valid = false;
  if (const auto index = mail_indexes_.find(team_id); index != mail_indexes_.end()) index->second.valid = false;
  if (const auto it = written_text_.find(team_id); it != written_text_.end()) {
    it->second.known = false;
    it->second.touched_members.clear();
    it->second.touched_mailbox.clear();
  }
}

namespace {
// A team's index in `indexes`, built from `entries` (each put in by `add`)
// when stale.
template <class Index, class Entry, class Add>
Index& fresh_index(std::map<std::string, Index, std::less<>>& indexes, const std::string& team_id,
                   const std::vector<Entry>& entries, Add add) {
  Index& index = indexes[team_id];
  if (!index.valid) {
    Index built;
    for (std::size_t i = 0; i < entries.size(); ++i) add(built, entries[i], i);
    built.valid = true;
    index = std::move(built);
  }
  return index;
}

// The last of `entries` put in the team's index when it is fresh; one half
// put in makes it stale (built again on its next use).
template <class Index, class Entry, class Add>
void index_last(std::map<std::string, Index, std::less<>>& indexes, std::string_view team_id,
                const std::vector<Entry>& entries, Add add) {
  const auto index = indexes.find(team_id);
  if (index == indexes.end() || !index->second.valid) return;
  try {
    add(index->second, entries.back(), entries.size() - 1);
  } catch (...) {
    index->second.valid = false;
  }
}
}  // namespace

const detail::MemberIndex* TeamManager::index_locked(const TeamState& team) const {
  const auto cached = cache_.find(team.id);
  if (cached == cache_.end() || &cached->second != &team) return nullptr;
  return &fresh_index(indexes_, team.id, team.members, index_member);
}

void TeamManager::index_added_locked(const TeamState& team) {
  index_last(indexes_, team.id, team.members, index_member);
}

detail::MailIndex* TeamManager::mail_index_locked(const TeamState& team) const {
  const auto cached = cache_.find(team.id);
  if (cached == cache_.end() || &cached->second != &team) return nullptr;
  return &fresh_index(mail_indexes_, team.id, team.mailbox, index_mail);
}

void TeamManager::mail_index_added_locked(const TeamState& team) {
  index_last(mail_indexes_, team.id, team.mailbox, index_mail);
}

void TeamManager::mail_index_delivered_locked(const TeamState& team, std::size_t at) {
  const auto index = mail_indexes_.find(team.id);
  if (index == mail_indexes_.end() || !index->second.valid) return;
  const TeamMailboxMessage& message = team.mailbox[at];
  auto [it, end] = index->second.undelivered_by_id.equal_range(message.id);
  while (it != end && it->second != at) ++it;
  const auto recipient = index->second.undelivered_to.find(message.to_member_id);
  if (it == end || recipient == index->second.undelivered_to.end()) {
    index->second.valid = false;
    return;
  }
  index->second.undelivered_by_id.erase(it);
  std::vector<std::size_t>& positions = recipient->second.undelivered;
  const auto position = std::lower_bound(positions.begin(), positions.end(), at);
  if (position == positions.end() || *position != at) {
    index->second.valid = false;
    return;
  }
  if (static_cast<std::size_t>(position - positions.begin()) < recipient->second.reserved) --recipient->second.reserved;
  positions.erase(position);
  if (positions.empty()) index->second.undelivered_to.erase(recipient);
}

std::vector<std::size_t> TeamManager::undelivered_mail_to(const TeamState& team, std::string_view member_id) const {
  if (const detail::MailIndex* index = mail_index_locked(team)) {
    const auto it = index->undelivered_to.find(member_id);
    return it == index->undelivered_to.end() ? std::vector<std::size_t>{} : it->second.undelivered;
  }
  return undelivered_mail_to_scan(team, member_id);
}

std::vector<std::size_t> TeamManager::members_by(const TeamState& team, MemberKey key, std::string_view value) const {
  std::vector<std::size_t> out;
  if (const detail::MemberIndex* index = index_locked(team)) {
    for (auto [it, end] = index_by(*index, key).equal_range(value); it != end; ++it) out.push_back(it->second);
    return out;
  }
  return members_by_scan(team, key, value);
}

const TeamMemberDescriptor* TeamManager::first_member_by(const TeamState& team, MemberKey key,
                                                         std::string_view value) const {
  if (const detail::MemberIndex* index = index_locked(team)) {
    const auto& by = index_by(*index, key);
    // Equal keys keep their insertion order: the first is the lowest position.
    const auto it = by.lower_bound(value);
    return it == by.end() || it->first != value ? nullptr : &team.members[it->second];
  }
  const auto it = std::find_if(team.members.begin(), team.members.end(),
                               [&](const TeamMemberDescriptor& member) { return member_key(member, key) == value; });
  return it == team.members.end() ? nullptr : &*it;
}

std::vector<TeamState> TeamManager::cached_locked(const TeamLock&) const {
  std::vector<TeamState> out;
  out.reserve(cache_.size());
  for (const auto& [id, team] : cache_) out.push_back(team);
  return out;
}

Task<std::optional<TeamState>> TeamManager::get(std::string team_id) {
  if (!is_valid_team_id(team_id)) co_return std::nullopt;
  auto held = co_await lock();
  try {
    auto loaded = co_await load_locked(held, std::move(team_id));
    co_return loaded;
  } catch (const std::exception&) {
    co_return std::nullopt;
  }
}

Task<bool> TeamManager::read(std::string team_id, std::function<void(const TeamState&)> reader) {
  if (!is_valid_team_id(team_id)) co_return false;
  auto held = co_await lock();
  const TeamState* team = nullptr;
  try {
    team = co_await cached_team_locked(held, std::move(team_id));
  } catch (const std::exception&) {
    co_return false;
  }
  if (team == nullptr) co_return false;
  reader(*team);
  co_return true;
}

Task<std::vector<TeamState>> TeamManager::list() {
  auto held = co_await lock();
  try {
    co_await load_all_locked(held);
  } catch (const std::exception&) {
    // The teams read before the failure are listed.
  }
  std::vector<TeamState> teams;
  for (const TeamState* team : listed_locked(held)) teams.push_back(*team);
  co_return teams;
}

std::vector<const TeamState*> TeamManager::listed_locked(const TeamLock&) const {
  std::vector<const TeamState*> teams;
  teams.reserve(cache_.size());
  for (const auto& [id, team] : cache_) teams.push_back(&team);
  std::stable_sort(teams.begin(), teams.end(),
                   [](const TeamState* a, const TeamState* b) { return a->updated_at > b->updated_at; });
  return teams;
}

Task<void> TeamManager::read_all(std::function<void(const std::vector<const TeamState*>&)> reader) {
  auto held = co_await lock();
  try {
    co_await load_all_locked(held);
  } catch (const std::exception&) {
    // The teams read before the failure are read.
  }
  reader(listed_locked(held));
}

Task<std::optional<TeamMemberRef>> TeamManager::member_for_thread(std::string thread_id) {
  // list()'s search without its copy of every team: this runs for every
  // turn and tool call, and a team of many members is large.
  auto held = co_await lock();
  try {
    co_await load_all_locked(held);
  } catch (const std::exception&) {
    // The teams read before the failure are searched.
  }
  for (const TeamState* team : listed_locked(held)) {
    if (const auto* member = first_member_by(*team, MemberKey::Thread, thread_id)) {
      co_return TeamMemberRef{team->id, *member};
    }
  }
  co_return std::nullopt;
}

Task<std::function<std::optional<std::string>(const std::string&)>> TeamManager::parent_chain_lookup(
    std::string thread_id) {
  auto held = co_await lock();
  try {
    co_await load_all_locked(held);
  } catch (const std::exception&) {
    // The teams read before the failure are searched.
  }
  const std::vector<const TeamState*> teams = listed_locked(held);
  // The first team listing a thread (then its first member there) answers.
  const auto parent_of = [&](const std::string& thread) -> std::optional<std::string> {
    for (const TeamState* team : teams) {
      if (const auto* member = first_member_by(*team, MemberKey::Thread, thread)) {
        return members::member_parent_thread(*team, *member);
      }
    }
    return std::nullopt;
  };
  std::map<std::string, std::optional<std::string>, std::less<>> chain;
  std::string current = std::move(thread_id);
  while (!chain.contains(current)) {
    std::optional<std::string> parent = parent_of(current);
    chain.emplace(current, parent);
    if (!parent) break;
    current = std::move(*parent);
  }
  auto kept = std::make_shared<const decltype(chain)>(std::move(chain));
  co_return [kept](const std::string& thread) -> std::optional<std::string> {
    const auto found = kept->find(thread);
    return found == kept->end() ? std::nullopt : found->second;
  };
}

Task<std::optional<kelvo_api::policy_mode::PolicyMode>> TeamManager::policy_mode_for_thread(std::string thread_id) {
  auto found = co_await member_for_thread(std::move(thread_id));
  if (!found) co_return std::nullopt;
  co_return found->member.policy_mode;
}

namespace {

// The file's text, written straight from the state: the same bytes as
// to_json_pretty, without a tree of the whole team first (a team of many
// members is written again at every change of any of them).
std::string team_text(const TeamState& team) {
  std::string text;
  kelvo_base::write_json_pretty_direct(text, team);
  return text;
}

// Entries larger than this are written afresh each time rather than kept
// twice (as the value and as its text) between writes.
constexpr std::size_t kMaxKeptEntry = 64 * 1024;

// A list entry as the pretty writer writes it two levels deep: each line
// after the first indented by four more blanks (strings hold no raw
// newline, so every newline is one between lines).
template <class T>
std::string entry_text(const T& value) {
  std::string flat;
  kelvo_base::write_json_pretty_direct(flat, value);
  std::string text;
  text.reserve(flat.size() + flat.size() / 4);
  // Line by line: a mail's text is one long line.
  for (std::size_t from = 0; from < flat.size();) {
    const std::size_t newline = flat.find('\n', from);
    if (newline == std::string::npos) {
      text.append(flat, from, std::string::npos);
      break;
    }
    text.append(flat, from, newline + 1 - from);
    text.append(4, ' ');
    from = newline + 1;
  }
  return text;
}

// A team file's text as the pieces it is written from, one after another:
// views of the texts it holds (the kept entries' among them, shared with
// the kept list) and of literals. Joining them would copy the whole file
// once more at every write.
struct TeamText {
  std::vector<std::string_view> pieces;
  std::vector<std::shared_ptr<const std::string>> held;
  // Entries with a huge text (a member's final answer, the mail that
  // carries it), written as the file is, never held as text: each goes
  // before the piece at its position. They point into the cached team,
  // which the team lock keeps as it is until the write is done.
  std::vector<std::pair<std::size_t, std::function<void(const kelvo_base::detail::JsonSpill&)>>> streamed;

  void add(std::string_view literal) { pieces.push_back(literal); }
  void add(std::shared_ptr<const std::string> text) {
    pieces.push_back(*text);
    held.push_back(std::move(text));
  }
  // Part of a text already held.
  void add_part(const std::string& text, std::size_t at, std::size_t count) {
    pieces.push_back(std::string_view(text).substr(at, count));
  }
};

TeamText whole_team_text(const TeamState& team) {
  TeamText out;
  out.add(std::make_shared<const std::string>(team_text(team)));
  return out;
}

// The length of an entry's texts that may be long: past kMaxKeptEntry, the
// entry is streamed into the file rather than written into a text first.
std::size_t long_text_size(const TeamMemberDescriptor& member) {
  return (member.final_message ? member.final_message->size() : 0) +
         (member.terminal_error ? member.terminal_error->size() : 0);
}
std::size_t long_text_size(const TeamMailboxMessage& message) { return message.text.size(); }

// entry_text(value), handed to `sink` in pieces as it is written.
template <class T>
void stream_entry_text(const T& value, const kelvo_base::detail::JsonSpill& sink) {
  kelvo_base::write_json_pretty_streamed(value, [&](std::string_view piece) {
    for (std::size_t from = 0; from < piece.size();) {
      const std::size_t newline = piece.find('\n', from);
      if (newline == std::string_view::npos) {
        sink(piece.substr(from));
        break;
      }
      sink(piece.substr(from, newline + 1 - from));
      sink("    ");
      from = newline + 1;
    }
  });
}

// A list of the team, as the pretty writer writes it as a value of the team
// object; an entry equal to the one written last time at its place is
// taken from `kept`, which then holds this write's entries. With `touched`
// (ascending), the entries at other places are known to be equal and are
// not compared.
template <class T>
void append_entries(TeamText& out, const std::vector<T>& values,
                    std::vector<std::optional<detail::WrittenEntry<T>>>& kept,
                    const std::vector<std::size_t>* touched) {
  // Updated where it stands: moving every kept entry to a new list at each
  // write cost more than writing the file.
  kept.resize(values.size());
  if (values.empty()) {
    out.add("[]");
    return;
  }
  out.add("[");
  auto next_touched = touched ? touched->begin() : std::vector<std::size_t>::const_iterator();
  for (std::size_t i = 0; i < values.size(); ++i) {
    out.add(i > 0 ? std::string_view(",\n    ") : std::string_view("\n    "));
    std::optional<detail::WrittenEntry<T>>& entry = kept[i];
    bool same = false;
    if (entry) {
      if (touched == nullptr) {
        same = entry->value == values[i];
      } else {
        while (next_touched != touched->end() && *next_touched < i) ++next_touched;
        same = next_touched == touched->end() || *next_touched != i || entry->value == values[i];
      }
    }
    if (same) {
      out.add(entry->text);
      continue;
    }
    if (long_text_size(values[i]) > kMaxKeptEntry) {
      entry.reset();
      const T* value = &values[i];
      out.streamed.emplace_back(out.pieces.size(), [value](const kelvo_base::detail::JsonSpill& sink) {
        stream_entry_text(*value, sink);
      });
      continue;
    }
    auto text = std::make_shared<const std::string>(entry_text(values[i]));
    if (text->size() <= kMaxKeptEntry) {
      entry = detail::WrittenEntry<T>{values[i], text};
    } else {
      entry.reset();
    }
    out.add(std::move(text));
  }
  out.add("\n  ]");
}

// team_text(team), with the entries of members and mailbox that did not
// change since the last write copied from `kept`: the team without its two
// lists is written, and the lists are put in where it holds them empty.
TeamText team_text_kept(const TeamState& team, detail::WrittenTeamText& kept) {
  // Every field but the two lists.
  TeamState shell;
  shell.id = team.id;
  shell.lead_thread_id = team.lead_thread_id;
  shell.display_mode = team.display_mode;
  shell.board = team.board;
  shell.tasks = team.tasks;
  shell.created_at = team.created_at;
  shell.updated_at = team.updated_at;
  const auto skeleton_text = std::make_shared<const std::string>(team_text(shell));
  const std::string& skeleton = *skeleton_text;
  // A newline and the key's indent can stand in no string of the skeleton.
  constexpr std::string_view kMembers = "\n  \"members\": []";
  constexpr std::string_view kMailbox = "\n  \"mailbox\": []";
  const std::size_t members_at = skeleton.find(kMembers);
  const std::size_t mailbox_at = skeleton.find(kMailbox);
  if (members_at == std::string::npos || mailbox_at == std::string::npos || mailbox_at < members_at) {
    kept = {};
    return whole_team_text(team);
  }
  const std::size_t members_end = members_at + kMembers.size();
  const std::size_t mailbox_end = mailbox_at + kMailbox.size();
  const auto touched = [&](std::vector<std::size_t>& list) -> const std::vector<std::size_t>* {
    if (!kept.known) return nullptr;
    std::sort(list.begin(), list.end());
    list.erase(std::unique(list.begin(), list.end()), list.end());
    return &list;
  };
  TeamText out;
  out.held.push_back(skeleton_text);
  out.pieces.reserve(2 * (team.members.size() + team.mailbox.size()) + 8);
  out.add_part(skeleton, 0, members_end - 2);
  append_entries(out, team.members, kept.members, touched(kept.touched_members));
  out.add_part(skeleton, members_end, mailbox_end - 2 - members_end);
  append_entries(out, team.mailbox, kept.mailbox, touched(kept.touched_mailbox));
  out.add_part(skeleton, mailbox_end, std::string::npos);
  return out;
}

// The team's file written atomically (its folder made when missing), then
// its size and change time as a folder scan will see them; none when they
// cannot be read.
Task<std::optional<std::pair<std::uintmax_t, fs::file_time_type>>> write_team_file(fs::path dir, fs::path file,
                                                                                    TeamText text) {
  auto write = kelvo_base::spawn_blocking([file = std::move(file), dir = std::move(dir), text = std::move(text)] {
    std::error_code ec;
    kelvo_base::create_private_directories(dir, ec);
    if (ec) throw std::move(kelvo_base::Error(ec.message()).context("create team folder " + dir.string()));
    // Other programs that share the folder know a write in progress by this
    // name; readers load only ".json" files.
    const auto temp_name = [] { return ".team-" + kelvo_base::new_uuid_v4() + ".tmp"; };
    if (text.streamed.empty()) {
      kelvo_base::write_file_atomic_named(file, text.pieces, temp_name);
    } else {
      kelvo_base::write_file_atomic_named(
          file,
          [&text](const std::function<void(std::string_view)>& sink) {
            auto next = text.streamed.begin();
            for (std::size_t i = 0; i <= text.pieces.size(); ++i) {
              for (; next != text.streamed.end() && next->first == i; ++next) next->second(sink);
              if (i < text.pieces.size()) sink(text.pieces[i]);
            }
          },
          temp_name);
    }
    std::optional<std::pair<std::uintmax_t, fs::file_time_type>> stamp;
    std::error_code stat_ec;
    const fs::file_time_type modified = fs::last_write_time(file, stat_ec);
    if (stat_ec) return stamp;
    const std::uintmax_t size = fs::file_size(file, stat_ec);
    if (!stat_ec) stamp.emplace(size, modified);
    return stamp;
  });
  co_return co_await std::move(write);
}

}  // namespace

Task<void> TeamManager::persist(const TeamState& team) {
  // Serialised before the call returns, so the caller's state may go at once.
  fs::path file = team_file(team.id);
  return [](Task<std::optional<std::pair<std::uintmax_t, fs::file_time_type>>> written) -> Task<void> {
    co_await std::move(written);
  }(write_team_file(dir_, std::move(file), whole_team_text(team)));
}

Task<void> TeamManager::persist_cached_locked(const TeamLock&, const TeamState& team) {
  fs::path file = team_file(team.id);
  std::string name = file.filename().string();
  TeamText text = team_text_kept(team, written_text_[team.id]);
  std::optional<std::pair<std::uintmax_t, fs::file_time_type>> stamp;
  std::exception_ptr failure;
  try {
    stamp = co_await write_team_file(dir_, std::move(file), std::move(text));
  } catch (...) {
    failure = std::current_exception();
  }
  // The kept entries are this state's from now on; a failed write is
  // undone in the cache, which they then no longer match.
  detail::WrittenTeamText& kept = written_text_[team.id];
  kept.known = !failure;
  kept.touched_members.clear();
  kept.touched_mailbox.clear();
  if (failure) std::rethrow_exception(failure);
  // The cache holds this state from now on and wins over the file's, so a
  // folder scan need not read the file back until someone else changes it.
  if (stamp) {
    seen_files_.insert_or_assign(std::move(name), SeenFile{stamp->first, stamp->second});
  } else {
    seen_files_.erase(name);
  }
}

Task<void> TeamManager::persist_or_undo_locked(const TeamLock& held, TeamState& team, kelvo_base::DateTime stamp,
                                               const std::function<void(TeamState&)>& undo) {
  std::exception_ptr failure;
  try {
    co_await persist_cached_locked(held, team);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // The cache stays as the file holds it (with earlier deferred changes).
    touched_any_locked(team.id);
    undo(team);
    team.updated_at = stamp;
    std::rethrow_exception(failure);
  }
  mark_written_locked(team.id);
}

Task<TeamState*> TeamManager::change_locked(const TeamLock& held, std::string_view team_id,
                                            const std::function<void(TeamState&)>& change,
                                            const std::function<void(TeamState&)>& undo, TeamWrite write) {
  TeamState* team = co_await cached_team_locked(held, std::string(team_id));
  if (team == nullptr) throw unknown_team(team_id);
  // The first deferred change notes where the last written state ends, for
  // forget_unwritten (a copy of a large team per spawn cost more than its
  // write); later ones change the cached team alone.
  std::optional<detail::Unwritten::Appended> last_written;
  if (write == TeamWrite::Deferred && !unwritten_.contains(team_id)) {
    last_written = detail::Unwritten::Appended{team->members.size(), team->mailbox.size(), team->updated_at};
  }
  const kelvo_base::DateTime stamp = team->updated_at;
  change(*team);
  team->updated_at = kelvo_base::DateTime::now_utc();
  if (write == TeamWrite::Deferred) {
    if (last_written) unwritten_.emplace(std::string(team_id), detail::Unwritten{std::nullopt, *last_written});
    co_return team;
  }
  auto persisting = persist_or_undo_locked(held, *team, stamp, undo);
  co_await std::move(persisting);
  co_return team;
}

Task<TeamState*> TeamManager::change_copying_locked(const TeamLock& held, std::string_view team_id,
                                                    const std::function<void(TeamState&)>& change, TeamWrite write) {
  // An arbitrary change may throw halfway: it is made on a copy, and the
  // state before it is what a failed write goes back to.
  std::optional<TeamState> before;
  const auto copy_then_change = [&](TeamState& team) {
    TeamState changed = team;
    change(changed);
    before.emplace(std::move(team));
    team = std::move(changed);
    touched_any_locked(team.id);
  };
  const auto restore = [&](TeamState& team) { team = std::move(*before); };
  co_return co_await change_locked(held, team_id, copy_then_change, restore, write);
}

Task<TeamState> TeamManager::create_team(TeamState team) {
  validate_team_id(team.id);
  auto held = co_await lock();
  std::optional<TeamState> existing = co_await load_locked(held, team.id);
  if (existing) throw kelvo_base::Error("team " + kelvo_base::debug_quote(team.id) + " already exists");
  co_await persist_cached_locked(held, team);
  cache_locked(held, team);
  co_return team;
}

Task<TeamState> TeamManager::modify_team(std::string team_id, std::function<void(TeamState&)> change) {
  auto held = co_await lock();
  const TeamState* team = co_await change_copying_locked(held, team_id, change, TeamWrite::Now);
  co_return *team;
}

Task<TeamState*> TeamManager::add_member_locked(const TeamLock& held, std::string_view team_id,
                                                TeamMemberDescriptor member, TeamWrite write) {
  const auto add = [&](TeamState& team) {
    if (first_member_by(team, MemberKey::Id, member.id) != nullptr) {
      throw kelvo_base::Error("team member " + kelvo_base::debug_quote(member.id) + " already exists");
    }
    team.members.push_back(std::move(member));
    index_added_locked(team);
    touched_member_locked(team.id, team.members.size() - 1);
  };
  const auto drop = [](TeamState& team) { team.members.pop_back(); };
  co_return co_await change_locked(held, team_id, add, drop, write);
}

Task<TeamState> TeamManager::add_member(std::string team_id, TeamMemberDescriptor member, TeamWrite write) {
  auto held = co_await lock();
  const TeamState* team = co_await add_member_locked(held, team_id, std::move(member), write);
  co_return *team;
}

Task<void> TeamManager::add_member_in_place(std::string team_id, TeamMemberDescriptor member, TeamWrite write) {
  auto held = co_await lock();
  co_await add_member_locked(held, team_id, std::move(member), write);
}

Task<TeamMemberDescriptor*> TeamManager::update_member_locked(const TeamLock& held, std::string_view team_id,
                                                              std::string_view member_id,
                                                              const std::function<void(TeamMemberDescriptor&)>& edit) {
  // The member is edited on a copy (an edit may throw halfway) that takes
  // its place; a failed write puts the old one back.
  TeamMemberDescriptor* edited = nullptr;
  std::optional<TeamMemberDescriptor> before;
  const auto change = [&](TeamState& team) {
    const TeamMemberDescriptor* found = first_member_by(team, MemberKey::Id, member_id);
    if (found == nullptr) throw unknown_member(member_id);
    TeamMemberDescriptor* member = &team.members[static_cast<std::size_t>(found - team.members.data())];
    TeamMemberDescriptor changed = *member;
    edit(changed);
    before.emplace(std::move(*member));
    *member = std::move(changed);
    // A failed write's undo marks it stale again.
    if (!same_keys(*before, *member)) {
      if (const auto index = indexes_.find(team.id); index != indexes_.end()) index->second.valid = false;
    }
    edited = member;
    touched_member_locked(team.id, static_cast<std::size_t>(member - team.members.data()));
  };
  const auto restore = [&](TeamState&) { *edited = std::move(*before); };
  co_await change_locked(held, team_id, change, restore, TeamWrite::Now);
  co_return edited;
}

Task<TeamState> TeamManager::update_member(std::string team_id, std::string member_id,
                                           std::function<void(TeamMemberDescriptor&)> edit) {
  auto held = co_await lock();
  co_await update_member_locked(held, team_id, member_id, edit);
  co_return *co_await cached_team_locked(held, team_id);
}

Task<TeamMemberDescriptor> TeamManager::update_member_in_place(std::string team_id, std::string member_id,
                                                               std::function<void(TeamMemberDescriptor&)> edit) {
  auto held = co_await lock();
  const TeamMemberDescriptor* member = co_await update_member_locked(held, team_id, member_id, edit);
  co_return *member;
}

Task<TeamState*> TeamManager::append_mailbox_message_locked(const TeamLock& held, std::string_view team_id,
                                                            std::optional<std::string> from_member_id,
                                                            std::string to_member_id, TeamMailboxMessageKind kind,
                                                            std::string text, TeamWrite write) {
  const auto append = [&](TeamState& team) {
    if (first_member_by(team, MemberKey::Id, to_member_id) == nullptr) throw unknown_member(to_member_id);
    team.push_mailbox_message(std::move(from_member_id), std::move(to_member_id), kind, std::move(text));
    mail_index_added_locked(team);
    touched_mail_locked(team.id, team.mailbox.size() - 1);
  };
  const auto drop = [](TeamState& team) { team.mailbox.pop_back(); };
  co_return co_await change_locked(held, team_id, append, drop, write);
}

Task<TeamState> TeamManager::append_mailbox_message(std::string team_id, std::optional<std::string> from_member_id,
                                                    std::string to_member_id, TeamMailboxMessageKind kind,
                                                    std::string text, TeamWrite write) {
  auto held = co_await lock();
  const TeamState* team = co_await append_mailbox_message_locked(held, team_id, std::move(from_member_id),
                                                                 std::move(to_member_id), kind, std::move(text), write);
  co_return *team;
}

Task<void> TeamManager::append_mailbox_message_in_place(std::string team_id, std::optional<std::string> from_member_id,
                                                        std::string to_member_id, TeamMailboxMessageKind kind,
                                                        std::string text, TeamWrite write) {
  auto held = co_await lock();
  co_await append_mailbox_message_locked(held, team_id, std::move(from_member_id), std::move(to_member_id), kind,
                                         std::move(text), write);
}

Task<std::optional<TeamMemberRef>> TeamManager::complete_member_turn(std::string thread_id, std::string turn_id,
                                                                     TeamMemberStatus status,
                                                                     std::optional<std::string> final_message,
                                                                     std::optional<std::string> terminal_error) {
  auto held = co_await lock();
  co_await load_all_locked(held);
  std::optional<std::string> team_id;
  TeamMemberDescriptor* member = nullptr;
  for (auto& [id, cached] : cache_) {
    for (const std::size_t at : members_by(cached, MemberKey::Thread, thread_id)) {
      TeamMemberDescriptor& m = cached.members[at];
      if (m.current_turn_id && *m.current_turn_id == turn_id) {
        member = &m;
        break;
      }
    }
    if (member != nullptr) {
      team_id = id;
      break;
    }
  }
  if (!team_id) co_return std::nullopt;
  TeamState& team = cache_.at(*team_id);
  // Changed in place; a failed write puts the fields and the time back. The
  // old texts are moved aside, not copied: a final message may be huge.
  struct Before {
    TeamMemberStatus status;
    std::optional<std::string> current_turn_id;
    std::optional<std::string> final_message;
    std::optional<std::string> terminal_error;
  };
  Before before{member->status, std::move(member->current_turn_id), std::move(member->final_message),
                std::move(member->terminal_error)};
  const kelvo_base::DateTime stamp = team.updated_at;
  member->status = status;
  member->current_turn_id.reset();
  member->terminal_error = std::move(terminal_error);
  touched_member_locked(*team_id, static_cast<std::size_t>(member - team.members.data()));
  TeamMemberRef out{*team_id, *member};
  out.member.final_message.reset();
  member->final_message = std::move(final_message);
  team.updated_at = kelvo_base::DateTime::now_utc();
  const std::function<void(TeamState&)> put_back = [&](TeamState&) {
    member->status = before.status;
    member->current_turn_id = std::move(before.current_turn_id);
    member->final_message = std::move(before.final_message);
    member->terminal_error = std::move(before.terminal_error);
  };
  auto persisting = persist_or_undo_locked(held, team, stamp, put_back);
  co_await std::move(persisting);
  co_return out;
}

Task<bool> TeamManager::remove(std::string team_id) {
  const fs::path file = team_file(team_id);
  auto held = co_await lock();
  auto erase = kelvo_base::spawn_blocking([file] {
    std::error_code ec;
    const bool removed = fs::remove(file, ec);
    if (ec) throw std::move(kelvo_base::Error(ec.message()).context("remove team file " + file.string()));
    return removed;
  });
  const bool removed = co_await std::move(erase);
  const bool cached = cache_.erase(team_id) > 0;
  mark_written_locked(team_id);
  if (const auto kept = written_text_.find(team_id); kept != written_text_.end()) written_text_.erase(kept);
  if (const auto index = indexes_.find(team_id); index != indexes_.end()) indexes_.erase(index);
  if (const auto index = mail_indexes_.find(team_id); index != mail_indexes_.end()) mail_indexes_.erase(index);
  seen_files_.erase(file.filename().string());
  co_return removed || cached;
}

Task<void> TeamManager::flush(std::string team_id) {
  auto held = co_await lock();
  if (!unwritten_.contains(team_id)) co_return;
  const auto cached = cache_.find(team_id);
  if (cached == cache_.end()) {
    mark_written_locked(team_id);
    co_return;
  }
  co_await persist_cached_locked(held, cached->second);
  mark_written_locked(team_id);
}

Task<void> TeamManager::forget_unwritten(std::string team_id) {
  auto held = co_await lock();
  const auto it = unwritten_.find(team_id);
  if (it == unwritten_.end()) co_return;
  touched_any_locked(team_id);
  if (it->second.appended) {
    if (const auto cached = cache_.find(team_id); cached != cache_.end()) {
      drop_appended(cached->second, *it->second.appended);
    }
  } else if (it->second.state) {
    cache_.insert_or_assign(team_id, std::move(*it->second.state));
  } else {
    cache_.erase(team_id);
  }
  unwritten_.erase(it);
}

Task<std::vector<TeamMailboxMessage>> TeamManager::reserve_pending_mailbox_messages(std::string team_id,
                                                                                    std::string member_id,
                                                                                    std::string turn_id) {
  auto held = co_await lock();
  const TeamState* team = co_await cached_team_locked(held, team_id);
  if (team == nullptr) throw unknown_team(team_id);
  if (first_member_by(*team, MemberKey::Id, member_id) == nullptr) throw unknown_member(member_id);
  std::vector<TeamMailboxMessage> kept;
  detail::MailIndex* index = mail_index_locked(*team);  // the cached team's: never null
  const auto recipient = index->undelivered_to.find(member_id);
  if (recipient == index->undelivered_to.end()) co_return kept;
  // A turn that is steered with every new mail reserves them one by one:
  // the ones reserved before are passed over, not looked up again.
  detail::MailIndex::Recipient& mail = recipient->second;
  std::lock_guard reservations(reservation_mutex_);
  std::size_t from = mail.releases_seen == *mail.releases ? mail.reserved : 0;
  // Known reserved from here on only while every reservation met is this
  // recipient's (a mail of another team may share an id).
  bool known = true;
  for (std::size_t i = from; i < mail.undelivered.size(); ++i) {
    const TeamMailboxMessage& message = team->mailbox[mail.undelivered[i]];
    if (const auto held = reservations_.find(message.id); held != reservations_.end()) {
      known = known && held->second.releases == mail.releases;
      if (known) from = i + 1;
      continue;
    }
    reservations_.emplace(message.id, Reservation{turn_id, mail.releases});
    kept.push_back(message);
    if (known) from = i + 1;
  }
  mail.reserved = from;
  mail.releases_seen = *mail.releases;
  co_return kept;
}

Task<void> TeamManager::mark_mailbox_messages_delivered(std::string team_id, std::vector<std::string> message_ids,
                                                        std::string turn_id) {
  if (message_ids.empty()) co_return;
  auto held = co_await lock();
  TeamState* team = co_await cached_team_locked(held, team_id);
  if (team == nullptr) throw unknown_team(team_id);
  std::set<std::string, std::less<>> held_ids;
  {
    std::lock_guard reservations(reservation_mutex_);
    for (const auto& id : message_ids) {
      const auto it = reservations_.find(id);
      if (it != reservations_.end() && it->second.turn_id == turn_id) held_ids.insert(id);
    }
  }
  // Changed in the cache itself, and changed back when the write fails: a
  // copy of a large team for every delivery would cost more than the write.
  // Found through the mail index: the mailbox is not searched per turn.
  std::vector<std::size_t> positions;
  if (const detail::MailIndex* index = mail_index_locked(*team)) {
    for (const auto& id : held_ids) {
      for (auto [it, end] = index->undelivered_by_id.equal_range(id); it != end; ++it) positions.push_back(it->second);
    }
    std::sort(positions.begin(), positions.end());
  } else {
    for (std::size_t at = 0; at < team->mailbox.size(); ++at) {
      if (!team->mailbox[at].delivered && held_ids.contains(team->mailbox[at].id)) positions.push_back(at);
    }
  }
  std::vector<TeamMailboxMessage*> changed;
  for (const std::size_t at : positions) changed.push_back(&team->mailbox[at]);
  if (!changed.empty()) {
    const kelvo_base::DateTime updated_before = team->updated_at;
    for (TeamMailboxMessage* message : changed) {
      message->delivered = true;
      const auto at = static_cast<std::size_t>(message - team->mailbox.data());
      mail_index_delivered_locked(*team, at);
      touched_mail_locked(team_id, at);
    }
    team->updated_at = kelvo_base::DateTime::now_utc();
    const std::function<void(TeamState&)> undelivered = [&changed](TeamState&) {
      for (TeamMailboxMessage* message : changed) message->delivered = false;
    };
    auto persisting = persist_or_undo_locked(held, *team, updated_before, undelivered);
    co_await std::move(persisting);
  }
  std::lock_guard reservations(reservation_mutex_);
  for (const auto& id : held_ids) {
    const auto it = reservations_.find(id);
    if (it != reservations_.end() && it->second.turn_id == turn_id) reservations_.erase(it);
  }
}

void TeamManager::release_mailbox_reservations(std::string_view turn_id,
                                               const std::set<std::string, std::less<>>& message_ids) {
  std::lock_guard reservations(reservation_mutex_);
  for (const auto& id : message_ids) {
    const auto it = reservations_.find(id);
    if (it != reservations_.end() && it->second.turn_id == turn_id) {
      ++*it->second.releases;
      reservations_.erase(it);
    }
  }
}

void TeamManager::release_mailbox_reservations_for_turn(std::string_view turn_id) {
  std::lock_guard reservations(reservation_mutex_);
  std::erase_if(reservations_, [&](const auto& entry) {
    if (entry.second.turn_id != turn_id) return false;
    ++*entry.second.releases;
    return true;
  });
}

std::optional<std::string> TeamManager::reservation_of(std::string_view message_id) const {
  std::lock_guard reservations(reservation_mutex_);
  const auto it = reservations_.find(message_id);
  if (it == reservations_.end()) return std::nullopt;
  return it->second.turn_id;
}

}  // namespace kelvo_core::teams
