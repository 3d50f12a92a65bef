/*
 * Shared helpers for the context planners: they cut prompts into words, read changed paths out of
 * git's short status, walk folders, and dedupe and order results. Both tokenizers rest on words(),
 * and prompt_tokens adds the stop list, deduping and a cap. Both file visitors share the recursive
 * walk(), which differs between them only in how it treats unreadable folders and whether it
 * reports each folder.
 */
#include "kelvo_context/routines.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <unordered_set>

#include "kelvo_base/error.hpp"
#include "kelvo_base/text.hpp"

namespace kelvo_context {

namespace fs = std::filesystem;

namespace {

// Compared with words that are already lowered, so entries must be in lower case. Entries of one
// or two letters would have no effect, as words() drops such pieces.
constexpr std::array<std::string_view, 21> kStopWords = {
    "the",  "and",  "for",  "why",  "how",  "with", "that",  "this",  "from", "into",  "when",
    "what", "need", "find", "file", "code", "task", "work",  "where", "needs", "files"};

// Matched by exact name against folders at every depth below the starting one. The starting folder
// itself is not tested, and a plain file named "target" is still visited.
constexpr std::array<std::string_view, 4> kSkippedFolders = {".git", "target", ".kelvo", "node_modules"};

// Hyphen and underscore count as word bytes, so "code-index" and "get_x" stay whole. Bytes outside
// ASCII act as separators.
bool word_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// Pieces between separators, trimmed and lowered, longer than 2 bytes.
std::vector<std::string> words(std::string_view text) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && !word_byte(text[i])) ++i;
    std::size_t start = i;
    while (i < text.size() && word_byte(text[i])) ++i;
    // "Fix src/main.rs" gives "fix", "src" and "main"; "rs" is too short.
    if (i - start > 2) out.push_back(kelvo_base::to_ascii_lower(text.substr(start, i - start)));
  }
  return out;
}

kelvo_base::Error os_error(int error_number, const fs::path& path) {
  kelvo_base::Error error(kelvo_base::os_error_message(error_number));
  error.context("read directory " + kelvo_base::from_utf8_lossy(path.native()));
  return error;
}

// False once the visitor stopped the walk.
bool walk(const fs::path& dir, const std::function<VisitControl(const fs::path&)>& visitor, bool skip_unreadable,
          const FolderSeen* folder_seen) {
  DIR* handle = ::opendir(dir.c_str());
  if (handle == nullptr) {
    if (folder_seen != nullptr) (*folder_seen)(dir, nullptr);
    if (skip_unreadable) return true;
    // errno is still opendir's here, because the one caller that passes folder_seen also skips
    // unreadable folders and has returned above.
    throw os_error(errno, dir);
  }
  // Closes the folder on every way out, including an exception from the visitor or from a deeper
  // level.
  std::unique_ptr<DIR, int (*)(DIR*)> owned(handle, ::closedir);
  if (folder_seen != nullptr) {
    // Asks the open handle rather than the path, so the facts belong to the very folder being
    // listed. They are taken before the first entry is read, so a later change to the folder is
    // not mistaken for part of what was noted.
    struct stat st {};
    (*folder_seen)(dir, ::fstat(::dirfd(handle), &st) == 0 ? &st : nullptr);
  }
  for (;;) {
    // readdir returns null both at the end and on failure, and only a failure sets errno, so it
    // must be cleared before each call.
    errno = 0;
    struct dirent* entry = ::readdir(handle);
    if (entry == nullptr) {
      if (errno != 0 && !skip_unreadable) throw os_error(errno, dir);
      return true;
    }
    std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    fs::path path = dir / std::string(name);
    unsigned char type = entry->d_type;
    // Some file systems leave the type out. lstat does not follow links, so a link to a folder
    // goes to the visitor like a file and is never entered, just as when readdir reports the type
    // itself.
    if (type == DT_UNKNOWN) {
      struct stat st {};
      if (::lstat(path.c_str(), &st) != 0) {
        if (skip_unreadable) continue;
        throw os_error(errno, path);
      }
      type = S_ISDIR(st.st_mode) ? DT_DIR : DT_REG;
    }
    if (type == DT_DIR) {
      std::string text = kelvo_base::from_utf8_lossy(name);
      if (std::find(kSkippedFolders.begin(), kSkippedFolders.end(), text) != kSkippedFolders.end()) continue;
      if (!walk(path, visitor, skip_unreadable, folder_seen)) return false;
    } else if (visitor(path) == VisitControl::Stop) {
      return false;
    }
  }
}

}  // namespace

std::vector<std::string> prompt_tokens(std::string_view prompt) {
  std::vector<std::string> out;
  std::unordered_set<std::string> taken;
  for (auto& word : words(prompt)) {
    // The cap counts kept tokens, so stop words and repeats do not use it up. "Find the parser,
    // fix parser tests" gives "parser", "fix" and "tests".
    if (out.size() == kMaxPromptTokens) break;
    if (std::find(kStopWords.begin(), kStopWords.end(), word) != kStopWords.end()) continue;
    if (!taken.insert(word).second) continue;
    out.push_back(std::move(word));
  }
  return out;
}

std::vector<std::string> capability_tokens(std::string_view text) { return words(text); }

std::set<std::string> changed_paths(std::string_view status_output) {
  std::set<std::string> out;
  std::size_t start = 0;
  while (start < status_output.size()) {
    std::size_t lf = status_output.find('\n', start);
    std::string_view line = status_output.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start);
    start = lf == std::string_view::npos ? status_output.size() : lf + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // A status line is two state characters, a space and the path: " M src/a.cpp" gives
    // "src/a.cpp". Shorter lines, and lines where byte 3 falls inside a character, are passed
    // over.
    if (line.size() < 3 || !kelvo_base::is_char_boundary(line, 3)) continue;
    std::string path(kelvo_base::trim(line.substr(3)));
    std::replace(path.begin(), path.end(), '\\', '/');
    out.insert(std::move(path));
  }
  return out;
}

void visit_files(const fs::path& path, const std::function<VisitControl(const fs::path&)>& visitor,
                 bool skip_unreadable) {
  struct stat st {};
  // stat follows links, so a starting path that links to a folder is walked. If stat fails, walk()
  // meets the error in opendir and throws or passes over it as asked.
  if (::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
    visitor(path);
    return;
  }
  walk(path, visitor, skip_unreadable, nullptr);
}

void visit_files_noting_folders(const fs::path& path, const std::function<VisitControl(const fs::path&)>& visitor,
                                const FolderSeen& folder_seen) {
  struct stat st {};
  // A starting path that is a file is visited once, without any call to folder_seen.
  if (::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
    visitor(path);
    return;
  }
  walk(path, visitor, /*skip_unreadable=*/true, &folder_seen);
}

void dedupe_recommendations(std::vector<kelvo_api::retrieval::RetrievalRecommendation>& recommendations) {
  std::vector<kelvo_api::retrieval::RetrievalRecommendation> kept;
  for (auto& recommendation : recommendations) {
    // Only mode and tool are compared; query, reason, confidence and item id are not. The first of
    // each pair survives in its place, so callers push the entry they prefer first.
    bool seen = std::any_of(kept.begin(), kept.end(), [&](const auto& k) {
      return k.mode == recommendation.mode && k.tool == recommendation.tool;
    });
    if (!seen) kept.push_back(std::move(recommendation));
  }
  recommendations = std::move(kept);
}

void sort_blocks(std::vector<kelvo_api::context::ContextBlock>& blocks) {
  // Highest priority first; blocks of equal priority keep the order in which they were added.
  std::stable_sort(blocks.begin(), blocks.end(),
                   [](const auto& a, const auto& b) { return a.priority > b.priority; });
}

}  // namespace kelvo_context
