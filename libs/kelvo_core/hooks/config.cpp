/*
 * Finds a workspace's hooks file, parses it through a process-wide cache and selects the handlers
 * that apply to an event. A lookup in matching_handlers goes from the path to the trust check,
 * then to the cached parse, and last to the matchers of the event's groups. The cache is keyed by
 * path and holds one version of each file, recognized by its stamp. Problems do not stop a lookup
 * by exception but travel in the selection, from which report_matcher_problems publishes them as
 * failed hook runs.
 */
#include "kelvo_core/hooks/config.hpp"

#include <sys/stat.h>

#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include <re2/re2.h>

#include "kelvo_api/events/payloads.hpp"
#include "kelvo_base/files.hpp"
#include "kelvo_base/regular_file.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_base/time.hpp"
#include "kelvo_core/hooks/trust.hpp"

namespace kelvo_core::hooks {

namespace {

// A version of a file: a rewrite changes the size or the modification time,
// a replacement by rename the inode.
struct FileStamp {
  // Empty for a modification time before 1970; 128 bits leave room for seconds multiplied up to
  // nanoseconds.
  std::optional<unsigned __int128> modified_ns;
  std::uint64_t length = 0;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

// One version of a hooks file, parsed, with its matchers compiled once:
// lookups run on every turn and every tool call.
struct ParsedHooks {
  HooksFile file;
  // Keyed by matcher text, so groups with the same matcher share one compiled pattern.
  std::map<std::string, std::unique_ptr<RE2>, std::less<>> patterns;
};

struct CachedHooksFile {
  FileStamp stamp;
  // Null: this version did not parse (and was reported).
  std::shared_ptr<const ParsedHooks> parsed;
  // Counts failed parses too; 0 marks an entry just created by load_parsed_hooks.
  std::uint64_t parse_count = 0;
};

// Guards cache(); both are function statics, built on first use.
std::mutex& cache_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::map<std::filesystem::path, CachedHooksFile>& cache() {
  static std::map<std::filesystem::path, CachedHooksFile> entries;
  return entries;
}

// stat follows symbolic links, so the stamp is that of the target file.
std::optional<FileStamp> stamp_of(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  FileStamp stamp;
  stamp.length = static_cast<std::uint64_t>(info.st_size);
  stamp.device = static_cast<std::uint64_t>(info.st_dev);
  stamp.inode = static_cast<std::uint64_t>(info.st_ino);
  // A negative time cast to unsigned would become a huge number, so it is left out.
  if (info.st_mtim.tv_sec >= 0) {
    stamp.modified_ns = static_cast<unsigned __int128>(info.st_mtim.tv_sec) * 1'000'000'000u +
                        static_cast<unsigned __int128>(info.st_mtim.tv_nsec);
  }
  return stamp;
}

// The error_code overload makes a missing or unreachable path count as false instead of throwing.
bool is_file(const std::filesystem::path& path) {
  std::error_code error;
  return std::filesystem::is_regular_file(path, error);
}

// Throws when the file cannot be read or is not valid JSON for HooksFile. A matcher that does not
// compile does not throw: its RE2 is kept in a failed state, which matching_handlers reports.
std::shared_ptr<const ParsedHooks> parse_hooks(const std::filesystem::path& path) {
  auto parsed = std::make_shared<ParsedHooks>();
  parsed->file = kelvo_base::from_json_text<HooksFile>(
      kelvo_base::read_required_regular_file(path, kelvo_base::kMaxHandWrittenFileBytes));
  RE2::Options options;
  // RE2 would otherwise log bad patterns itself, besides the report made from the selection.
  options.set_log_errors(false);
  const HookEvents& events = parsed->file.hooks;
  // This list must cover every event that HookEvents::groups can return, because matching_handlers
  // uses the pattern found for a matcher without checking that there is one.
  for (const auto* groups : {&events.pre_tool_use, &events.permission_request, &events.post_tool_use,
                             &events.pre_compact, &events.post_compact, &events.session_start, &events.session_end,
                             &events.user_prompt_submit, &events.subagent_start, &events.subagent_stop,
                             &events.stop}) {
    for (const auto& group : *groups) {
      if (!group.matcher || parsed->patterns.contains(*group.matcher)) continue;
      parsed->patterns.emplace(*group.matcher, std::make_unique<RE2>(*group.matcher, options));
    }
  }
  return parsed;
}

struct LoadedParsedHooks {
  std::shared_ptr<const ParsedHooks> parsed;
  // Set only for the call that first meets a broken version.
  std::optional<std::string> new_parse_error;
  std::uint64_t parse_count = 0;
};

LoadedParsedHooks load_parsed_hooks(const std::filesystem::path& path) {
  // The stamp is taken before the read. If the file changes in between, the entry holds the older
  // stamp and the next call parses again; a stamp taken afterwards could tie old content to the
  // new version.
  std::optional<FileStamp> stamp = stamp_of(path);
  if (!stamp) return {};
  {
    std::lock_guard lock(cache_mutex());
    auto found = cache().find(path);
    // A broken version is a hit as well: it returns a null parse and no error, without reading the
    // file again.
    if (found != cache().end() && found->second.stamp == *stamp) {
      return LoadedParsedHooks{found->second.parsed, {}, found->second.parse_count};
    }
  }
  // Read and parsed outside the lock; two concurrent misses both parse and
  // the later insertion wins.
  LoadedParsedHooks loaded;
  std::optional<std::string> error;
  try {
    loaded.parsed = parse_hooks(path);
  } catch (const std::exception& failure) {
    error = failure.what();
  }
  std::lock_guard lock(cache_mutex());
  auto& entry = cache()[path];
  if (error) {
    // Report a broken version once: a second reader of the same version (or
    // the same broken file seen again) stays quiet.
    const bool seen = entry.parse_count > 0 && entry.stamp == *stamp && !entry.parsed;
    if (!seen) loaded.new_parse_error = std::move(error);
  }
  entry.stamp = *stamp;
  // A failed parse also replaces an earlier good one, so a broken file yields no handlers rather
  // than those of its former version.
  entry.parsed = loaded.parsed;
  loaded.parse_count = ++entry.parse_count;
  return loaded;
}

// One line per file and process: the file is ignored, not broken.
void note_untrusted_once(const std::filesystem::path& file) {
  static std::mutex mutex;
  static std::set<std::string, std::less<>> noted;
  {
    std::lock_guard lock(mutex);
    // insert reports false for a path already noted, which ends the call before anything is
    // printed.
    if (!noted.insert(file.string()).second) return;
  }
  const std::string line = "note: ignoring " + file.string() +
                           ": hooks of a workspace run only once you trust it (kelvo --trust-workspace)\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

// Names are compared exactly, including case. Null means an unknown event, while a known event
// without hooks gives an empty list; the pointer is valid only as long as this object.
const std::vector<MatcherGroup>* HookEvents::groups(std::string_view event_name) const noexcept {
  if (event_name == "PreToolUse") return &pre_tool_use;
  if (event_name == "PermissionRequest") return &permission_request;
  if (event_name == "PostToolUse") return &post_tool_use;
  if (event_name == "PreCompact") return &pre_compact;
  if (event_name == "PostCompact") return &post_compact;
  if (event_name == "SessionStart") return &session_start;
  if (event_name == "SessionEnd") return &session_end;
  if (event_name == "UserPromptSubmit") return &user_prompt_submit;
  if (event_name == "SubagentStart") return &subagent_start;
  if (event_name == "SubagentStop") return &subagent_stop;
  if (event_name == "Stop") return &stop;
  return nullptr;
}

// The .kelvo file wins and the two are never merged: .codex is looked at only when
// .kelvo/hooks.json is not a regular file. The string names the directory that was used.
std::optional<std::pair<std::filesystem::path, std::string>> hooks_path(const std::filesystem::path& workspace_root) {
  std::filesystem::path kelvo = workspace_root / ".kelvo" / "hooks.json";
  if (is_file(kelvo)) return std::pair(std::move(kelvo), std::string("kelvo"));
  std::filesystem::path codex = workspace_root / ".codex" / "hooks.json";
  if (is_file(codex)) return std::pair(std::move(codex), std::string("codex"));
  return std::nullopt;
}

LoadedHooksFile load_hooks_file(const std::filesystem::path& path) {
  LoadedParsedHooks loaded = load_parsed_hooks(path);
  LoadedHooksFile result;
  // An aliasing pointer: it points at the file member but shares ownership of the whole
  // ParsedHooks, so nothing is copied and a later cache update cannot free it.
  if (loaded.parsed) result.file = std::shared_ptr<const HooksFile>(loaded.parsed, &loaded.parsed->file);
  result.new_parse_error = std::move(loaded.new_parse_error);
  result.parse_count = loaded.parse_count;
  return result;
}

// Collects the handlers of every group whose matcher fits the target, in file order; a handler
// listed in two fitting groups appears twice. No workspace, no hooks file or an unknown event
// gives an empty selection.
HandlerSelection matching_handlers(const std::optional<std::filesystem::path>& workspace_root,
                                   std::string_view event_name, const std::optional<std::string>& matcher_target) {
  HandlerSelection selection;
  if (!workspace_root) return selection;
  auto found = hooks_path(*workspace_root);
  if (!found) return selection;
  // Checked before loading, so the hooks file of an untrusted workspace is not even parsed here.
  if (!workspace_trusted(*workspace_root)) {
    note_untrusted_once(found->first);
    return selection;
  }
  LoadedParsedHooks loaded = load_parsed_hooks(found->first);
  if (loaded.new_parse_error) {
    selection.file_problem = "invalid hooks file " + found->first.string() + ": " + *loaded.new_parse_error;
  }
  if (!loaded.parsed) return selection;
  const std::vector<MatcherGroup>* groups = loaded.parsed->file.hooks.groups(event_name);
  if (groups == nullptr) return selection;
  for (const auto& group : *groups) {
    if (group.matcher) {
      const RE2& pattern = *loaded.parsed->patterns.find(*group.matcher)->second;
      if (!pattern.ok()) {
        selection.matcher_problems.push_back("invalid matcher " + kelvo_base::debug_quote(*group.matcher) + ": " +
                                             pattern.error());
        // Only this group is skipped; the others of the event still apply.
        continue;
      }
      // The match is unanchored: the matcher Edit also fits MultiEdit, while ^Edit$ does not. A
      // group with a matcher never applies without a target, and one without a matcher always
      // applies.
      if (!matcher_target || !RE2::PartialMatch(*matcher_target, pattern)) continue;
    }
    selection.handlers.insert(selection.handlers.end(), group.hooks.begin(), group.hooks.end());
  }
  return selection;
}

void report_matcher_problems(const event_bus::EventBus& bus, const HookRunIds& ids, std::string_view event_name,
                             const HandlerSelection& selection) {
  auto publish = [&](std::string handler_type, const std::string& detail) {
    kelvo_api::events::EventPayload<kelvo_api::events::EventKind::HookRunRecorded> record;
    record.thread_id = ids.thread_id;
    record.turn_id = ids.turn_id;
    record.tool_id = ids.tool_id;
    record.tool_name = ids.tool_name;
    record.hook_event_name = std::string(event_name);
    record.handler_type = std::move(handler_type);
    record.status = "failed";
    record.detail = detail;
    record.timestamp = kelvo_base::DateTime::now_utc();
    bus.emit(kelvo_api::events::make_event<kelvo_api::events::EventKind::HookRunRecorded>(std::move(record)));
  };
  // A broken file turns up here once per version, but an invalid matcher with each lookup of its
  // event.
  if (selection.file_problem) publish("hooks_file", *selection.file_problem);
  for (const auto& problem : selection.matcher_problems) publish("matcher", problem);
}

}  // namespace kelvo_core::hooks
