#include "kelvo_core/hooks/config.hpp"

#include <sys/stat.h>

#include <map>
#include <mutex>

#include <re2/re2.h>

#include "kelvo_api/events/payloads.hpp"
#include "kelvo_base/files.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_base/time.hpp"

namespace kelvo_core::hooks {

namespace {

struct FileStamp {
  std::optional<unsigned __int128> modified_ns;
  std::uint64_t length = 0;
  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

struct CachedHooksFile {
  FileStamp stamp;
  // Absent: this version did not parse (and was reported).
  std::optional<HooksFile> file;
};

std::mutex& cache_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::map<std::filesystem::path, CachedHooksFile>& cache() {
  static std::map<std::filesystem::path, CachedHooksFile> entries;
  return entries;
}

std::optional<FileStamp> stamp_of(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  FileStamp stamp;
  stamp.length = static_cast<std::uint64_t>(info.st_size);
  if (info.st_mtim.tv_sec >= 0) {
    stamp.modified_ns = static_cast<unsigned __int128>(info.st_mtim.tv_sec) * 1'000'000'000u +
                        static_cast<unsigned __int128>(info.st_mtim.tv_nsec);
  }
  return stamp;
}

bool is_file(const std::filesystem::path& path) {
  std::error_code error;
  return std::filesystem::is_regular_file(path, error);
}

}  // namespace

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

std::optional<std::pair<std::filesystem::path, std::string>> hooks_path(const std::filesystem::path& workspace_root) {
  std::filesystem::path kelvo = workspace_root / ".kelvo" / "hooks.json";
  if (is_file(kelvo)) return std::pair(std::move(kelvo), std::string("kelvo"));
  std::filesystem::path codex = workspace_root / ".codex" / "hooks.json";
  if (is_file(codex)) return std::pair(std::move(codex), std::string("codex"));
  return std::nullopt;
}

LoadedHooksFile load_hooks_file(const std::filesystem::path& path) {
  std::optional<FileStamp> stamp = stamp_of(path);
  if (!stamp) return {};
  {
    std::lock_guard lock(cache_mutex());
    auto found = cache().find(path);
    if (found != cache().end() && found->second.stamp == *stamp) return LoadedHooksFile{found->second.file, {}};
  }
  // Read and parsed outside the lock; two concurrent misses both parse and
  // the later insertion wins.
  LoadedHooksFile loaded;
  std::optional<std::string> error;
  try {
    loaded.file = kelvo_base::from_json_text<HooksFile>(kelvo_base::read_file(path));
  } catch (const std::exception& failure) {
    error = failure.what();
  }
  std::lock_guard lock(cache_mutex());
  auto& entry = cache()[path];
  if (error) {
    // Report a broken version once: a second reader of the same version (or
    // the same broken file seen again) stays quiet.
    const bool seen = entry.stamp == *stamp && !entry.file;
    if (!seen) loaded.new_parse_error = std::move(error);
    entry = CachedHooksFile{*stamp, std::nullopt};
  } else {
    entry = CachedHooksFile{*stamp, loaded.file};
  }
  return loaded;
}

HandlerSelection matching_handlers(const std::optional<std::filesystem::path>& workspace_root,
                                   std::string_view event_name, const std::optional<std::string>& matcher_target) {
  HandlerSelection selection;
  if (!workspace_root) return selection;
  auto found = hooks_path(*workspace_root);
  if (!found) return selection;
  LoadedHooksFile loaded = load_hooks_file(found->first);
  if (loaded.new_parse_error) {
    selection.file_problem = "invalid hooks file " + found->first.string() + ": " + *loaded.new_parse_error;
  }
  if (!loaded.file) return selection;
  const std::vector<MatcherGroup>* groups = loaded.file->hooks.groups(event_name);
  if (groups == nullptr) return selection;
  for (const auto& group : *groups) {
    if (group.matcher) {
      RE2::Options options;
      options.set_log_errors(false);
      RE2 pattern(*group.matcher, options);
      if (!pattern.ok()) {
        selection.matcher_problems.push_back("invalid matcher " + kelvo_base::debug_quote(*group.matcher) + ": " +
                                             pattern.error());
        continue;
      }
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
  if (selection.file_problem) publish("hooks_file", *selection.file_problem);
  for (const auto& problem : selection.matcher_problems) publish("matcher", problem);
}

}  // namespace kelvo_core::hooks
