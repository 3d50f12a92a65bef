/*
 * Finds Pi's session files on disk and rebuilds each one as a thread summary with its history. The
 * folders come from environment variables and settings files; the files found are sorted newest
 * first, and both the lookup by id and the listing read them in that order, so the newest file
 * wins for an id. Reading a file checks its header line, parses the other lines, picks the active
 * branch and folds its entries into turns. The set of discovered paths limits which files a parent
 * link may open. No state is kept between calls, and files are opened for reading only.
 */
#include "kelvo_ext_pi_backend/storage.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <set>
#include <system_error>

#include "kelvo_base/error.hpp"
#include "kelvo_base/files.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_base/time.hpp"
#include "kelvo_base/unique_fd.hpp"
#include "kelvo_ext_pi_backend/events.hpp"
#include "kelvo_ext_pi_backend/json_member.hpp"

namespace kelvo_ext_pi_backend::storage {

using kelvo_base::Error;
using kelvo_base::Json;
namespace fs = std::filesystem;
namespace item = be::history_item;

namespace {

const std::string* string_of(const Json& value, std::string_view key) { return member(value, key).if_string(); }

// Lines of a file through an 8 KiB buffer.
class LineFile {
 public:
  // The descriptor is borrowed and not closed here, so its owner must outlive this object.
  explicit LineFile(int fd) : fd_(fd) {}
  // The next line with its line feed (the last may lack one), reading at
  // most `limit` bytes of it; none at the end. `cut` is set when the line
  // went on past the limit (the rest is left unread).
  std::optional<std::string> next(std::size_t limit, bool& cut) {
    cut = false;
    std::string line;
    for (;;) {
      // Refills only once the buffer is used up. Bytes after a line feed stay between pos_ and
      // end_ for the next call, so one reader must serve both the header and the entries of a
      // file.
      if (pos_ == end_) {
        ssize_t n;
        do {
          n = ::read(fd_, buffer_, sizeof buffer_);
        } while (n < 0 && errno == EINTR);
        if (n < 0) throw Error(std::string("failed to read a Pi session: ") + std::strerror(errno));
        // A last line without a line feed is returned here once; the call after it finds nothing
        // collected and returns none.
        if (n == 0) return line.empty() ? std::nullopt : std::optional<std::string>(std::move(line));
        pos_ = 0;
        end_ = static_cast<std::size_t>(n);
      }
      const char* start = buffer_ + pos_;
      const void* newline = std::memchr(start, '\n', end_ - pos_);
      std::size_t take = newline ? static_cast<std::size_t>(static_cast<const char*>(newline) - start) + 1 : end_ - pos_;
      // With a limit of 10, 8 bytes collected and 5 more to take, 2 are appended and the line is
      // cut. A line that fills the limit exactly is not cut.
      if (line.size() + take > limit) {
        take = limit - line.size();
        line.append(start, take);
        pos_ += take;
        cut = true;
        return line;
      }
      line.append(start, take);
      pos_ += take;
      if (newline) return line;
    }
  }

 private:
  int fd_;
  char buffer_[8192];
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
};

std::optional<Json> parse_line(std::string_view line) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  try {
    return kelvo_base::parse_json(line);
  } catch (const std::exception&) {
    // a line that is not JSON reads as none
    return std::nullopt;
  }
}

// The first line of an open file as JSON; none when it does not parse.
std::optional<Json> read_header(LineFile& file) {
  bool cut = false;
  // The cut flag is not looked at: a header cut off inside its object does not parse, and so reads
  // as none.
  std::optional<std::string> line = file.next(kMaxHeaderLine, cut);
  if (!line) return std::nullopt;
  return parse_line(*line);
}

// Callers dereference "id" and "cwd" without a check of their own once this has returned true. An
// empty string passes.
bool usable_header(const Json& header) {
  const std::string* type = string_of(header, "type");
  return type && *type == "session" && string_of(header, "id") && string_of(header, "cwd");
}

// Adds `more` to the turn's totals. With keep_context the turn's context token count stays as it
// was before the call, which means unset when the turn had no usage yet.
void merge_usage(be::BackendHistoryTurn& turn, const std::optional<be::TokenUsage>& more, bool keep_context) {
  if (!more) return;
  if (!turn.usage) {
    turn.usage = *more;
    if (keep_context) turn.usage->context_tokens.reset();
    return;
  }
  // Taken before the addition, so that it can be put back whatever the addition does to it.
  const auto context = turn.usage->context_tokens;
  *turn.usage += *more;
  if (keep_context) turn.usage->context_tokens = context;
}

std::int64_t seconds_of(fs::file_time_type time) {
  // The epoch of the file clock depends on the implementation, so the time is moved to the system
  // clock before seconds are counted. Times before 1970 become 0.
  const auto system = std::chrono::file_clock::to_sys(time);
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(system.time_since_epoch()).count();
  return seconds < 0 ? 0 : seconds;
}

std::optional<fs::path> home_dir() {
  if (const char* home = std::getenv("HOME"); home && *home) return fs::path(home);
  return std::nullopt;
}

// Only a whole first component "~" stands for the home folder: with HOME=/h, "~/x" gives /h/x,
// while "~bob/x" is taken as a relative path.
fs::path expand(const std::string& value, const fs::path& cwd) {
  const fs::path path(value);
  auto first = path.begin();
  if (first != path.end() && first->string() == "~") {
    if (auto home = home_dir()) {
      fs::path out = *home;
      for (auto it = std::next(first); it != path.end(); ++it) out /= *it;
      return out;
    }
  }
  // An absolute path replaces cwd in this join; a relative one lands below it.
  return cwd / path;
}

// Looks at one folder without descending into subfolders. A folder that cannot be opened adds
// nothing and is not an error.
void scan(const fs::path& dir, std::vector<Candidate>& out) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    const fs::path& path = it->path();
    if (path.extension() != ".jsonl") continue;
    std::error_code type_ec;
    if (!fs::is_regular_file(path, type_ec)) continue;
    std::error_code time_ec;
    const auto time = fs::last_write_time(path, time_ec);
    // A file whose time cannot be read stays a candidate with time 0, which sorts it behind files
    // with later times.
    out.push_back({path, time_ec ? 0 : seconds_of(time)});
  }
}

}  // namespace

std::optional<std::int64_t> timestamp(const Json& entry) {
  const std::string* text = string_of(entry, "timestamp");
  if (!text) return std::nullopt;
  auto parsed = kelvo_base::try_parse_rfc3339(*text);
  if (!parsed) return std::nullopt;
  return parsed->unix_seconds();
}

std::optional<std::string> session_name(const Json& value) {
  const std::string* text = value.if_string();
  if (!text || kelvo_base::trim(*text).empty()) return std::nullopt;
  return *text;
}

std::optional<std::string> session_setting(const fs::path& settings_file) {
  try {
    const auto text = kelvo_base::read_file_if_exists(settings_file);
    if (!text) return std::nullopt;
    const Json settings = kelvo_base::parse_json(*text);
    const std::string* dir = string_of(settings, "sessionDir");
    if (dir && !dir->empty()) return *dir;
  } catch (const std::exception&) {
    // unreadable Pi settings: the default session folder applies
  }
  return std::nullopt;
}

std::vector<std::pair<std::string, Json>> active_branch(const std::vector<Json>& entries,
                                                        std::optional<std::uint64_t> version) {
  std::vector<std::pair<std::string, Json>> branch;
  if (!version || *version == 1) {
    // These entries are named by position: the third one is "entry-2". The count runs over the
    // entries passed in, so lines dropped while parsing do not use up a number.
    for (std::size_t i = 0; i < entries.size(); ++i) branch.emplace_back("entry-" + std::to_string(i), entries[i]);
    return branch;
  }
  std::map<std::string, const Json*> by_id;
  const Json* leaf = nullptr;
  for (const Json& entry : entries) {
    if (const std::string* id = string_of(entry, "id")) {
      // When an id repeats, the later entry replaces the earlier one. The map holds pointers into
      // `entries`, which must stay unchanged during the walk.
      by_id[*id] = &entry;
      leaf = &entry;
    }
  }
  if (!leaf) return branch;
  std::string id = *string_of(*leaf, "id");
  // Walks from leaf to root. For a, then b and c that both name a as parent, the last entry is c:
  // the walk collects c and a, and b is left out. A parent id that is not in the map ends the
  // chain there.
  for (;;) {
    auto found = by_id.find(id);
    if (found == by_id.end()) break;
    const Json* entry = found->second;
    by_id.erase(found);  // a cycle ends here
    branch.emplace_back(id, *entry);
    const std::string* parent = string_of(*entry, "parentId");
    if (!parent) break;
    id = *parent;
  }
  // The walk collected the newest entry first, but turns have to be built oldest first.
  std::reverse(branch.begin(), branch.end());
  return branch;
}

std::optional<std::string> parent_session_id(const Json& header, const DiscoveredPaths& known) {
  const std::string* parent = string_of(header, "parentSession");
  // The header's path is opened only if discovery found that file. It is compared as written,
  // without resolving links, so the set has to contain the spelling used in the header.
  if (!parent || known.empty() || !known.count(fs::path(*parent))) return std::nullopt;
  kelvo_base::UniqueFd fd(::open(parent->c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::nullopt;
  try {
    LineFile file(fd.get());
    std::optional<Json> other = read_header(file);
    if (!other || !usable_header(*other)) return std::nullopt;
    const std::string& id = *string_of(*other, "id");
    // A session naming itself is not its own parent. The header passed in must already have an
    // "id" string, as it is dereferenced here.
    if (id.empty() || id == *string_of(header, "id")) return std::nullopt;
    return id;
  } catch (const std::exception&) {
    // an unreadable neighbour is no parent
    return std::nullopt;
  }
}

// An assistant message updates the turn's status, end time and usage and appends its blocks as
// items; a tool result completes the tool item that an earlier call left open. Other roles are
// ignored.
void add_message(be::BackendHistoryTurn& turn, const std::string& entry_id, const Json& entry) {
  const Json& message = member(entry, "message");
  const std::string* role = string_of(message, "role");
  if (!role) return;
  if (*role == "toolResult") {
    const std::string* call = string_of(message, "toolCallId");
    if (!call) return;
    std::string output = content_text(member(message, "content"));
    const Json& error = member(message, "isError");
    const std::string status = error.is_bool() && error.get_bool() ? "failed" : "completed";
    // Searches from the back, so if a call id occurs twice in a turn the result goes to the latest
    // one.
    for (auto it = turn.items.rbegin(); it != turn.items.rend(); ++it) {
      if (auto* tool = std::get_if<item::Tool>(&*it); tool && tool->id == *call) {
        tool->output = std::move(output);
        tool->status = status;
        return;
      }
    }
    const std::string* name = string_of(message, "toolName");
    // No call with this id is in the turn, so the result becomes an item of its own, without
    // input.
    turn.items.push_back(item::Tool{*call, name ? *name : std::string("Pi tool"), std::nullopt, std::move(output), status});
    return;
  }
  if (*role != "assistant") return;
  const std::string* stop = string_of(message, "stopReason");
  // Each assistant message overwrites the status, so the last one decides. A turn that ends on
  // "toolUse" was still waiting for a tool and counts as interrupted; a missing or unlisted reason
  // counts as completed.
  if (stop && (*stop == "aborted" || *stop == "toolUse" || *stop == "pending")) {
    turn.status = "interrupted";
  } else if (stop && *stop == "error") {
    turn.status = "failed";
  } else {
    turn.status = "completed";
  }
  turn.completed_at = timestamp(entry);
  merge_usage(turn, tokens(member(message, "usage")), false);
  const kelvo_base::JsonArray* blocks = member(message, "content").if_array();
  if (!blocks) return;
  for (std::size_t i = 0; i < blocks->size(); ++i) {
    const Json& block = (*blocks)[i];
    const std::string* type = string_of(block, "type");
    if (!type) continue;
    // The number is the block's position in the message, and skipped blocks count too: the third
    // block of entry "a" is "a-2" even if the second was hidden.
    const std::string id = entry_id + "-" + std::to_string(i);
    if (*type == "text") {
      const std::string* text = string_of(block, "text");
      if (text && !text->empty()) turn.items.push_back(item::Agent{id, *text});
    } else if (*type == "thinking") {
      const Json& redacted = member(block, "redacted");
      if (redacted.is_bool() && redacted.get_bool()) continue;  // hidden reasoning stays hidden
      const std::string* thinking = string_of(block, "thinking");
      if (thinking && !thinking->empty()) turn.items.push_back(item::Reasoning{id, *thinking});
    } else if (*type == "toolCall") {
      const std::string* call = string_of(block, "id");
      const std::string* name = string_of(block, "name");
      if (!call || !name) continue;
      std::optional<Json> input;
      if (const Json* arguments = block.find("arguments")) input = *arguments;
      // A call starts out as "interrupted" and keeps that status unless a tool result for it
      // follows in the same turn.
      turn.items.push_back(item::Tool{*call, *name, std::move(input), std::nullopt, "interrupted"});
    }
  }
}

// Reads the header first, then all entries, and only then walks the active branch, since the
// branch is found from the last entry backwards.
std::optional<SavedSession> read_session(const fs::path& path, std::int64_t fallback_time,
                                         const std::optional<std::string>& expected_id,
                                         const DiscoveredPaths& known) {
  kelvo_base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::nullopt;
  LineFile file(fd.get());
  std::optional<Json> header = read_header(file);
  if (!header || !usable_header(*header)) return std::nullopt;
  const std::string id = *string_of(*header, "id");
  // Leaves before the entries are read, so a lookup by id parses just the header of each file that
  // does not match.
  if (expected_id && *expected_id != id) return std::nullopt;

  be::BackendThreadSummary summary;
  summary.thread_id = id;
  summary.workspace = *string_of(*header, "cwd");
  summary.created_at = timestamp(*header).value_or(fallback_time);
  summary.parent_thread_id = parent_session_id(*header, known);

  std::vector<Json> entries;
  for (;;) {
    bool cut = false;
    // The line feed counts towards kMaxEntryLine. Asking for one byte more lets a line that is too
    // long show itself by its size, even when it was not cut.
    std::optional<std::string> line = file.next(kMaxEntryLine + 1, cut);
    if (!line) break;
    if (cut || line->size() > kMaxEntryLine) {
      throw Error("Pi session has an oversized record: " + path.string());
    }
    // A line that does not parse, such as one written only in part, is skipped and the rest of the
    // file is still used.
    if (auto entry = parse_line(*line)) entries.push_back(std::move(*entry));
  }
  std::optional<std::uint64_t> version;
  // A version that is not an unsigned integer is left unset, and the entries are then read in file
  // order as for version 1.
  if (const Json& v = member(*header, "version"); v.is_uint()) version = v.get_uint();

  std::string model;
  std::optional<std::string> thinking;
  std::vector<be::BackendHistoryTurn>& turns = summary.turns;
  for (const auto& [entry_id, entry] : active_branch(entries, version)) {
    const std::string* type = string_of(entry, "type");
    if (!type) continue;
    if (*type == "message") {
      const Json& message = member(entry, "message");
      const std::string* role = string_of(message, "role");
      if (role && *role == "user") {
        be::BackendHistoryTurn turn;
        turn.id = entry_id;
        // A user message opens a turn, which stays "interrupted" until an assistant message
        // changes it. Messages before the first user message have no turn to go to and add no
        // items.
        turn.status = "interrupted";
        turn.started_at = timestamp(entry);
        be::UserMessage user = user_message(member(message, "content"));
        turn.items.push_back(item::User{entry_id, std::move(user.text), std::move(user.images)});
        turns.push_back(std::move(turn));
        continue;
      }
      const std::string* provider = string_of(message, "provider");
      const std::string* model_id = string_of(message, "model");
      // A message names the model only while none is known. After a model change to "p/a", a
      // message from "p/b" leaves "p/a" in place, whereas a later model change replaces it.
      if (model.empty() && provider && model_id) model = *provider + "/" + *model_id;
      if (!turns.empty()) add_message(turns.back(), entry_id, entry);
    } else if (*type == "model_change") {
      const std::string* provider = string_of(entry, "provider");
      const std::string* model_id = string_of(entry, "modelId");
      if (provider && model_id) model = *provider + "/" + *model_id;
    } else if (*type == "thinking_level_change") {
      const std::string* level = string_of(entry, "thinkingLevel");
      // A change entry without a level string clears the earlier level.
      thinking = level ? std::optional<std::string>(*level) : std::nullopt;
    } else if (*type == "compaction") {
      const std::string* text = string_of(entry, "summary");
      if (turns.empty() || !text) continue;
      turns.back().items.push_back(item::Compaction{entry_id, *text});
      // The tokens spent on compaction join the turn's totals, but its context count is kept out
      // of the turn's own.
      merge_usage(turns.back(), tokens(member(entry, "usage")), true);
    } else if (*type == "branch_summary") {
      const std::string* text = string_of(entry, "summary");
      if (turns.empty() || !text) continue;
      turns.back().items.push_back(item::Other{entry_id, Json{{"type", *type}, {"summary", *text}}});
    }
  }
  summary.model = std::move(model);
  summary.reasoning = std::move(thinking);
  // The name is searched for in all entries, not just the active branch. The last "session_info"
  // decides: if its name is blank the thread has none, and older names are not tried.
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    const std::string* type = string_of(*it, "type");
    if (!type || *type != "session_info") continue;
    summary.name = session_name(member(*it, "name"));
    break;
  }
  for (const auto& turn : turns) {
    for (const auto& entry : turn.items) {
      const auto* user = std::get_if<item::User>(&entry);
      // Messages with blank text, for example with images alone, are passed over, so the preview
      // comes from the first user text that shows something.
      if (user && !kelvo_base::trim(user->text).empty()) {
        summary.preview = std::string(kelvo_base::truncate_chars(user->text, 80));
        break;
      }
    }
    if (!summary.preview.empty()) break;
  }
  std::error_code ec;
  fs::path canonical = fs::canonical(path, ec);
  // Unlike a failed open, a path that cannot be resolved throws, because the result promises a
  // canonical path.
  if (ec) {
    Error error(path.string() + ": " + ec.message());
    throw std::move(error.context("resolving Pi session path"));
  }
  // Keeps the update time from falling before creation: a file time of 100 with a header time of
  // 150 gives 150.
  summary.updated_at = std::max(fallback_time, summary.created_at);
  return SavedSession{std::move(canonical), std::move(summary)};
}

// A custom folder adds to the default one and does not replace it. With neither
// PI_CODING_AGENT_DIR nor HOME set, there is no default folder and the agent settings are not
// read.
SessionPaths SessionPaths::for_cwd(const fs::path& cwd) {
  SessionPaths paths;
  std::optional<fs::path> agent;
  if (const char* dir = std::getenv("PI_CODING_AGENT_DIR"); dir && *dir) {
    agent = expand(dir, cwd);
  } else if (auto home = home_dir()) {
    agent = *home / ".pi" / "agent";
  }
  std::optional<std::string> custom;
  // The first source that gives a value wins: the environment, then the project's settings, then
  // the agent's. A relative value is later resolved against cwd, whichever source it came from.
  if (const char* dir = std::getenv("PI_CODING_AGENT_SESSION_DIR"); dir && *dir) {
    custom = dir;
  } else if (auto project = session_setting(cwd / ".pi" / "settings.json")) {
    custom = std::move(project);
  } else if (agent) {
    custom = session_setting(*agent / "settings.json");
  }
  if (agent) paths.default_dir = *agent / "sessions";
  if (custom) paths.custom_dir = expand(*custom, cwd);
  return paths;
}

std::vector<Candidate> candidates(const SessionPaths& paths) {
  std::vector<Candidate> out;
  if (paths.default_dir) {
    std::error_code ec;
    fs::directory_iterator it(*paths.default_dir, ec);
    if (!ec) {
      for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        std::error_code dir_ec;
        // Files directly inside the default folder are not candidates; only those in its immediate
        // subfolders are.
        if (fs::is_directory(it->path(), dir_ec)) scan(it->path(), out);
      }
    }
  }
  if (paths.custom_dir) scan(*paths.custom_dir, out);
  std::sort(out.begin(), out.end(), [](const Candidate& a, const Candidate& b) {
    if (a.modified != b.modified) return a.modified > b.modified;
    return a.path > b.path;
  });
  // std::unique drops neighbours only, so it relies on the sort above: a path found through both
  // folders with the same time stands next to its copy.
  out.erase(std::unique(out.begin(), out.end(), [](const Candidate& a, const Candidate& b) { return a.path == b.path; }),
            out.end());
  return out;
}

// Holds each file as found and again with its folder resolved, so a parent link matches in either
// spelling. The file name itself is not resolved.
DiscoveredPaths discovered_paths(const std::vector<Candidate>& candidates) {
  DiscoveredPaths paths;
  for (const Candidate& c : candidates) {
    paths.insert(c.path);
    std::error_code ec;
    if (c.path.has_parent_path()) {
      const fs::path folder = fs::canonical(c.path.parent_path(), ec);
      if (!ec) paths.insert(folder / c.path.filename());
    }
  }
  return paths;
}

SavedSession find(const fs::path& cwd, const std::string& thread_id) {
  const auto found = candidates(SessionPaths::for_cwd(cwd));
  const DiscoveredPaths known = discovered_paths(found);
  for (const Candidate& c : found) {
    // Candidates come newest first, so the first match is the newest file. Read errors pass
    // through to the caller here, whereas the listing skips such files.
    if (auto session = read_session(c.path, c.modified, thread_id, known)) return std::move(*session);
  }
  throw Error("Pi session " + kelvo_base::debug_quote(thread_id) + " was not found");
}

std::vector<be::BackendThreadSummary> list(const SessionPaths& paths, std::optional<std::size_t> limit) {
  const auto found = candidates(paths);
  const DiscoveredPaths known = discovered_paths(found);
  std::vector<be::BackendThreadSummary> out;
  std::set<std::string> seen;
  for (const Candidate& c : found) {
    // The limit counts threads kept, so skipped files and repeated ids do not use it up.
    if (limit && out.size() >= *limit) break;
    std::optional<SavedSession> session;
    try {
      session = read_session(c.path, c.modified, std::nullopt, known);
    } catch (const std::exception&) {
      // an unreadable session is left out of the list
      continue;
    }
    // An id already in the set came from a newer file, so this older copy is dropped.
    if (!session || !seen.insert(session->summary.thread_id).second) continue;
    // The whole file had to be read even so, since the preview, model and name come from its
    // entries.
    session->summary.turns.clear();
    out.push_back(std::move(session->summary));
  }
  return out;
}

SavedSession read_created_branch(const fs::path& path, const std::string& thread_id) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    throw Error("failed to read " + path.string() + ": " + std::strerror(errno));
  }
  if (st.st_mtim.tv_sec < 0) throw Error("Pi branch file " + path.string() + " has a time before 1970");
  // The empty set of known paths means the parent link is not followed, so the summary has no
  // parent thread id.
  auto session = read_session(path, static_cast<std::int64_t>(st.st_mtim.tv_sec), thread_id, {});
  if (!session) throw Error("Pi branch file has no matching session");
  return std::move(*session);
}

}  // namespace kelvo_ext_pi_backend::storage
