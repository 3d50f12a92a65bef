/*
 * Recognises a one-token query in the composer text, filters files or skills by it, and builds the
 * file list it searches. inline_completion_query picks the kind from the sigil, and the matching
 * function for that kind scans its list in order up to kMaxMatches entries. The file list comes
 * from git, or from walk_paths when git gives nothing, and is then sorted, freed of duplicates and
 * held to kMaxFiles. PendingFileCompletions runs that listing on a detached thread, which hands
 * the result to take() through a shared, mutex-guarded Listing.
 */
#include "kelvo_tui/app/completion/inline_completions.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

#include "kelvo_base/blocking_process.hpp"
#include "kelvo_base/text.hpp"

namespace kelvo_tui::app {

// The trailing space also ends the completion: "@src/a.cpp " holds white space after the sigil, so
// inline_completion_query no longer sees a query in it.
std::string insertion_text(const InlineCompletionItem& item) {
  if (const auto* file = std::get_if<inline_completion_item::File>(&item)) return "@" + file->item.path + " ";
  return "$" + std::get<inline_completion_item::Skill>(item).skill.name + " ";
}

namespace inline_completions {

namespace {

namespace fs = std::filesystem;

bool has_whitespace(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    // Decoding whole characters lets the test see code points, so white space outside ASCII can be
    // found too.
    kelvo_base::Utf8Char c = kelvo_base::decode_utf8(text, i);
    if (kelvo_base::is_whitespace(c.value)) return true;
    i += c.length;
  }
  return false;
}

// `folded_query` must already be lower case, as only `text` is folded here. An empty query matches
// everything, so a lone "@" offers the first 12 files. The caller lends `buffer` so that its
// storage is reused from entry to entry.
bool contains_folded(std::string_view text, std::string_view folded_query, std::string& buffer) {
  if (folded_query.empty()) return true;
  buffer.assign(text);
  for (char& c : buffer) c = kelvo_base::ascii_lower(c);
  return buffer.find(folded_query) != std::string::npos;
}

// A hung git (a stalled network mount, say) must not hold start-up forever;
// past this the walk takes over.
constexpr auto kGitTimeout = std::chrono::seconds(30);

kelvo_base::BlockingRunResult run_git(const fs::path& workspace) {
  using Stream = kelvo_base::BlockingRunOptions::Stream;
  kelvo_base::BlockingRunOptions options;
  // core.fsmonitor names a program git would start: a cloned repository
  // must not be able to run one just because the UI lists its files.
  options.argv = {"git", "-c", "core.fsmonitor=false", "ls-files", "--cached", "--others", "--exclude-standard"};
  options.cwd = workspace.string();
  options.stdin_mode = Stream::Null;
  options.stdout_mode = Stream::Pipe;
  options.stderr_mode = Stream::Null;
  // At most 64 * 1,048,576 = 67,108,864 bytes.
  options.output_limit = std::size_t{64} << 20;
  options.time_limit = kGitTimeout;
  return kelvo_base::run_blocking(options);
}

// The folder walk used when git gives nothing: depth first, links followed,
// a few generated or private folders skipped, at most kMaxFiles files.
std::vector<std::string> walk_paths(const fs::path& workspace) {
  static constexpr std::string_view kSkipped[] = {".git", "target", ".kelvo", ".DS_Store", "node_modules"};
  std::vector<std::string> out;
  std::vector<fs::path> stack{workspace};
  // Links are followed, so a link back to an ancestor would loop: each
  // folder (by device and inode) is read once.
  std::set<std::pair<dev_t, ino_t>> seen;
  while (!stack.empty()) {
    if (out.size() >= kMaxFiles) break;
    fs::path folder = std::move(stack.back());
    stack.pop_back();
    struct stat info {};
    // A folder that cannot be examined, or was already read under another path, is passed over;
    // the rest of the walk goes on.
    if (::stat(folder.c_str(), &info) != 0 || !seen.emplace(info.st_dev, info.st_ino).second) continue;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) continue;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      // A failed step ends only this folder's listing; files already found are kept.
      if (ec) break;
      std::string name = kelvo_base::from_utf8_lossy(it->path().filename().string());
      // The names are compared at every depth and for files as well as folders, so a plain file
      // called "target" is left out too.
      if (std::find(std::begin(kSkipped), std::end(kSkipped), name) != std::end(kSkipped)) continue;
      std::error_code type_ec;
      fs::file_status status = it->status(type_ec);  // follows links
      if (type_ec) continue;
      if (fs::is_directory(status)) {
        stack.push_back(it->path());
      } else if (fs::is_regular_file(status)) {
        // This works on the path text alone, so a file reached through a link keeps the path it
        // was found under instead of its target's.
        fs::path rel = it->path().lexically_relative(workspace);
        if (rel.empty()) continue;
        std::string text = kelvo_base::from_utf8_lossy(rel.generic_string());
        std::replace(text.begin(), text.end(), '\\', '/');
        out.push_back(std::move(text));
        if (out.size() >= kMaxFiles) return out;
      }
    }
  }
  return out;
}

}  // namespace

// "  @src" gives a File query "src" and "$" an empty Skill query, while "see @src" and "@a b" give
// none.
std::optional<InlineCompletionQuery> inline_completion_query(std::string_view text) {
  std::string_view rest = kelvo_base::trim_start(text);
  if (rest.empty()) return std::nullopt;
  InlineCompletionKind kind;
  if (rest.front() == '@') {
    kind = InlineCompletionKind::File;
  } else if (rest.front() == '$') {
    kind = InlineCompletionKind::Skill;
  } else {
    return std::nullopt;
  }
  std::string_view query = rest.substr(1);
  if (has_whitespace(query)) return std::nullopt;
  return InlineCompletionQuery{query, kind};
}

std::vector<InlineCompletionItem> matching_file_completions(const std::vector<FileCompletionItem>& files,
                                                            std::string_view query) {
  std::string folded = kelvo_base::to_ascii_lower(query);
  std::string buffer;
  std::vector<InlineCompletionItem> out;
  for (const FileCompletionItem& file : files) {
    if (out.size() >= kMaxMatches) break;
    if (contains_folded(file.path, folded, buffer)) out.emplace_back(inline_completion_item::File{file});
  }
  return out;
}

std::vector<InlineCompletionItem> matching_skill_completions(
    const std::vector<kelvo_api::skills::SkillDescriptor>& skills, std::string_view query) {
  std::string folded = kelvo_base::to_ascii_lower(query);
  std::string buffer;
  std::vector<InlineCompletionItem> out;
  for (const kelvo_api::skills::SkillDescriptor& skill : skills) {
    if (out.size() >= kMaxMatches) break;
    if (skill.activation == kelvo_api::skills::SkillActivationState::Disabled) continue;
    // The description is searched only when the name does not match. A name match is not ranked
    // higher: results keep the order of `skills`.
    if (contains_folded(skill.name, folded, buffer) || contains_folded(skill.description, folded, buffer)) {
      out.emplace_back(inline_completion_item::Skill{skill});
    }
  }
  return out;
}

std::optional<std::vector<std::string>> git_file_completion_paths(const fs::path& workspace) {
  // git missing, failing or too slow: the walk takes over.
  kelvo_base::BlockingRunResult output = run_git(workspace);
  if (!output.ok()) return std::nullopt;
  std::string text = kelvo_base::from_utf8_lossy(output.output);
  std::vector<std::string> paths;
  for (std::string_view line : kelvo_base::split_lines(text)) {
    // Trimming only decides whether the line is blank; the line is stored untrimmed, so spaces at
    // the ends of a file name survive.
    if (kelvo_base::trim(line).empty()) continue;
    paths.emplace_back(line);
    if (paths.size() >= kMaxFiles) break;
  }
  // An empty listing counts as no answer, which makes the caller walk the folder instead.
  if (paths.empty()) return std::nullopt;
  return paths;
}

std::vector<FileCompletionItem> workspace_file_completion_items(const fs::path& workspace) {
  std::vector<std::string> paths;
  if (std::optional<std::vector<std::string>> listed = git_file_completion_paths(workspace)) {
    paths = std::move(*listed);
  } else {
    paths = walk_paths(workspace);
  }
  std::stable_sort(paths.begin(), paths.end());
  // std::unique removes only equal neighbours, so the sort must come first. Duplicates can arise
  // when git lists an unmerged file once per stage, or when the lossy conversion makes two names
  // equal.
  paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
  if (paths.size() > kMaxFiles) paths.resize(kMaxFiles);
  std::vector<FileCompletionItem> out;
  out.reserve(paths.size());
  for (std::string& path : paths) out.push_back(FileCompletionItem{std::move(path)});
  return out;
}

// Shared by the listing thread and the waiting object; whichever lets go last frees it. `mutex`
// guards `items`, which stays empty until the listing is complete.
struct PendingFileCompletions::Listing {
  std::mutex mutex;
  std::condition_variable listed;
  std::optional<std::vector<FileCompletionItem>> items;
};

PendingFileCompletions::PendingFileCompletions(fs::path workspace) : listing_(std::make_shared<Listing>()) {
  try {
    // The closure owns a copy of the path and a share of the Listing, never `this`, so the object
    // may be destroyed while the thread runs. The copy also leaves `workspace` intact for the
    // handler below.
    std::thread([listing = listing_, workspace] {
      std::vector<FileCompletionItem> items = workspace_file_completion_items(workspace);
      // Locked only after the slow listing is done, so the mutex is held just for the handover.
      std::lock_guard lock(listing->mutex);
      listing->items = std::move(items);
      listing->listed.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    // A null listing_ is the mark by which take() knows to do the listing itself.
    listing_.reset();  // no thread to be had: listed when first needed
    workspace_ = std::move(workspace);
  }
}

std::vector<FileCompletionItem> PendingFileCompletions::take() {
  if (!listing_) return workspace_file_completion_items(workspace_);
  std::unique_lock lock(listing_->mutex);
  // The predicate covers a listing that finished before this call as well as spurious wake-ups.
  listing_->listed.wait(lock, [&] { return listing_->items.has_value(); });
  // The list is moved out while `items` still counts as set, so a second call would not wait and
  // would not get the list again; call take() once.
  return std::move(*listing_->items);
}

}  // namespace inline_completions
}  // namespace kelvo_tui::app
