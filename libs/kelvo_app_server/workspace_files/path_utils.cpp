/*
 * Decides which path texts, names and extensions are admitted below a workspace root, and scores
 * paths against a typed query. Cleaning a path works on its text alone, while the scoped lookups
 * resolve it on disk and judge the place it really leads to. Scoring has two entries over one
 * shared scorer: PathQuery prepares the query once and yields bare scores for long scans, while
 * rank_path prepares it on each call and also returns the matched offsets. Both must fold and
 * split alike, or a path scored by one could be refused by the other.
 */
#include "kelvo_app_server/workspace_files/path_utils.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <set>
#include <system_error>

#include "kelvo_app_server/workspace_registry.hpp"
#include "kelvo_base/text.hpp"

namespace kelvo_app_server::workspace_files {
namespace {

namespace fs = std::filesystem;

// Matched exactly against one whole component, so "Build" is kept while "build" is skipped. The
// count must equal the number of names: a larger one leaves empty entries, and an empty name would
// then be skipped.
constexpr std::array<std::string_view, 19> kSkippedNames = {
    "out",         "dist",          "build",        "target", "coverage",   ".git",   ".cache",
    ".kelvo",      ".next",         ".nuxt",        ".vite",  ".yarn",      ".turbo", ".gradle",
    ".svelte-kit", ".parcel-cache", "node_modules", "Pods",   "DerivedData"};

// Lower case and without the dot, because obvious_binary lowers the extension before comparing.
constexpr std::array<std::string_view, 25> kBinaryExtensions = {
    "a",   "o",   "7z",  "db",  "gz",   "bin",  "bmp",  "exe",  "gif",   "ico",   "jar",   "jpg",   "pdf",
    "png", "tar", "ttf", "zip", "jpeg", "wasm", "webp", "woff", "class", "dylib", "woff2", "sqlite"};

// Folds ASCII letters only, so the length and every byte offset stay those of the input; rank_path
// relies on that for its positions.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The byte length of the UTF-8 character at `i` (1 for a stray byte).
std::size_t char_length(std::string_view text, std::size_t i) {
  auto c = static_cast<unsigned char>(text[i]);
  std::size_t n = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 1;
  // A character cut off by the end of the text counts as stray bytes, which keeps the reads below
  // in range.
  if (i + n > text.size()) return 1;
  for (std::size_t k = 1; k < n; ++k) {
    if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return 1;
  }
  return n;
}

// `n` must come from char_length at the same `i`.
char32_t decode_at(std::string_view text, std::size_t i, std::size_t n) {
  auto c = static_cast<unsigned char>(text[i]);
  if (n == 1) return c < 0x80 ? c : 0xFFFD;
  // The mask keeps the lead byte's payload bits. For C3 A9, n is 2: C3 & 1F gives 3, then (3 << 6)
  // | 29 gives E9.
  char32_t cp = c & (0x7F >> n);
  for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
  return cp;
}

// The words are views into `text`, which must outlive them. Runs of whitespace yield no empty
// words.
std::vector<std::string_view> split_words(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t start = std::string_view::npos;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t n = char_length(text, i);
    bool space = kelvo_base::is_whitespace(decode_at(text, i, n));
    if (space && start != std::string_view::npos) {
      words.push_back(text.substr(start, i - start));
      start = std::string_view::npos;
    } else if (!space && start == std::string_view::npos) {
      start = i;
    }
    i += n;
  }
  if (start != std::string_view::npos) words.push_back(text.substr(start));
  return words;
}

template <bool WantDir>
std::variant<fs::path, JsonRpcError> scoped_existing(const kelvo_protocol::WorkspaceRoot& root,
                                                     std::string_view relative) {
  std::error_code ec;
  // An absolute `relative` would replace the root in this join; the containment check below still
  // applies to the result.
  fs::path joined = relative.empty() ? fs::path(root.path) : fs::path(root.path) / std::string(relative);
  // Links and ".." are resolved before the containment check, so a link inside the root is judged
  // by its target. A path that does not exist fails here and is reported as an internal error, not
  // as invalid params.
  auto canonical = fs::canonical(joined, ec);
  if (ec) return internal_error(ec.message());
  auto status = fs::status(canonical, ec);
  bool kind_ok = !ec && (WantDir ? fs::is_directory(status) : fs::is_regular_file(status));
  if (!kind_ok || !path_within(canonical, fs::path(root.path))) {
    return invalid_params(WantDir ? "path must be a directory inside root" : "path must be a file inside root");
  }
  return canonical;
}

}  // namespace

// "a//./b/" becomes "a/b". Any ".." is refused, even in "a/../b", which would stay inside.
// Whitespace is trimmed only for the blank test and otherwise kept.
std::variant<std::string, JsonRpcError> normalize_relative_path(std::string_view text, bool allow_empty) {
  if (kelvo_base::trim(text).empty()) {
    if (allow_empty) return std::string();
    return invalid_params("path must not be empty");
  }
  if (text.front() == '/') return invalid_params("path must be relative to workspace root");
  std::string out;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('/', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view part = text.substr(start, end - start);
    start = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") return invalid_params("path must stay inside workspace root");
    if (!out.empty()) out += '/';
    out += kelvo_base::from_utf8_lossy(part);
  }
  // Input such as "./" passes the blank test but leaves no component.
  if (out.empty() && !allow_empty) return invalid_params("path must not be empty");
  return out;
}

std::variant<fs::path, JsonRpcError> scoped_existing_dir(const kelvo_protocol::WorkspaceRoot& root,
                                                         std::string_view relative) {
  return scoped_existing<true>(root, relative);
}

std::variant<fs::path, JsonRpcError> scoped_existing_file(const kelvo_protocol::WorkspaceRoot& root,
                                                          std::string_view relative) {
  return scoped_existing<false>(root, relative);
}

bool is_skipped_name(std::string_view name) noexcept {
  return std::find(kSkippedNames.begin(), kSkippedNames.end(), name) != kSkippedNames.end();
}

bool ignored_relative_path(std::string_view relative) noexcept {
  // The empty path is the root itself, which is not ignored.
  if (relative.empty()) return false;
  std::size_t start = 0;
  while (start <= relative.size()) {
    std::size_t end = relative.find('/', start);
    if (end == std::string_view::npos) end = relative.size();
    if (is_skipped_name(relative.substr(start, end - start))) return true;
    start = end + 1;
  }
  return false;
}

bool ignored_path(const fs::path& root, const fs::path& path) {
  if (!path_within(path, root)) return true;
  return ignored_relative_path(path_to_slash(path.lexically_relative(root)));
}

// Drops ".." as well, so "../x" gives "x": containment has to be checked beforehand. The root
// relative to itself is "." and comes out empty.
std::string path_to_slash(const fs::path& path) {
  std::string out;
  for (const auto& part : path) {
    auto text = part.string();
    if (text.empty() || text == "/" || text == "." || text == "..") continue;
    if (!out.empty()) out += '/';
    out += kelvo_base::from_utf8_lossy(text);
  }
  return out;
}

// "a/b/c" gives "a" and "a/b", shortest first, without the path itself.
std::vector<std::string> ancestor_dirs(std::string_view relative) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while ((pos = relative.find('/', pos)) != std::string_view::npos) {
    out.emplace_back(relative.substr(0, pos));
    ++pos;
  }
  return out;
}

std::string join_relative(std::string_view dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  std::string out(dir);
  out += '/';
  out += name;
  return out;
}

std::optional<std::uint64_t> modified_ms(const fs::file_time_type& time) {
  // libstdc++ 12 has no clock_cast; file_clock converts through to_sys.
  auto since = std::chrono::file_clock::to_sys(time).time_since_epoch();
  if (since.count() < 0) return std::nullopt;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

bool obvious_binary(const fs::path& path) {
  std::string name = path.filename().string();
  auto dot = name.rfind('.');
  // A leading dot marks a hidden file, not an extension: ".gz" is not binary by this test,
  // "x.tar.GZ" is.
  if (dot == std::string::npos || dot == 0) return false;
  std::string_view ext = std::string_view(name).substr(dot + 1);
  if (ext.empty() || !kelvo_base::is_valid_utf8(ext)) return false;
  std::string lower = ascii_lower(ext);
  return std::find(kBinaryExtensions.begin(), kBinaryExtensions.end(), lower) != kBinaryExtensions.end();
}

namespace {

// Must map like ascii_lower, since folded path bytes are compared with a query lowered there.
char fold(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

void lower_into(std::string& out, std::string_view text) {
  out.assign(text);
  for (char& c : out) c = fold(c);
}

// `word` is one "/"-separated component of `lpath`.
bool is_segment(std::string_view lpath, std::string_view word) noexcept {
  std::size_t start = 0;
  while (start <= lpath.size()) {
    std::size_t end = lpath.find('/', start);
    if (end == std::string_view::npos) end = lpath.size();
    if (lpath.substr(start, end - start) == word) return true;
    start = end + 1;
  }
  return false;
}

// Every byte of `word` occurs in `path`, folded, in order: implied by a
// match character by character, and much cheaper to reject with.
bool bytes_in_order(std::string_view path, std::string_view word) noexcept {
  // `word` must already be folded; only the path is folded here.
  std::size_t at = 0;
  for (char c : word) {
    while (at < path.size() && fold(path[at]) != c) ++at;
    if (at == path.size()) return false;
    ++at;
  }
  return true;
}

// The scorer over folded text; `matched` gets the byte offset of every
// matched character.
template <class Matched>
std::optional<std::int64_t> score_folded(std::string_view q, const std::vector<std::string_view>& words,
                                         std::string_view lpath, std::string_view lname, Matched&& matched) {
  if (lpath.empty()) return std::nullopt;
  std::int64_t score = 0;
  for (std::string_view word : words) {
    // Each word searches from the start of the path, so "b a" matches "a/b".
    std::size_t at = 0;
    for (std::size_t w = 0; w < word.size();) {
      std::size_t wn = char_length(word, w);
      std::string_view wc = word.substr(w, wn);
      bool found = false;
      while (at < lpath.size()) {
        // Steps by whole characters, so a match cannot begin in the middle of one. The earliest
        // match is taken: "ab" in "a/ab" reports offsets 0 and 3.
        std::size_t pn = char_length(lpath, at);
        if (lpath.substr(at, pn) == wc) {
          matched(at);
          at += pn;
          found = true;
          break;
        }
        at += pn;
      }
      if (!found) return std::nullopt;
      w += wn;
    }
    // Only the best tier counts for each word.
    if (word == lname) {
      score += 1000;
    } else if (is_segment(lpath, word)) {
      score += 800;
    } else if (lname.find(word) != std::string_view::npos) {
      score += 650;
    } else if (lpath.find(word) != std::string_view::npos) {
      score += 400;
    } else {
      score += 100;
    }
  }
  if (q == lname) score += 500;
  if (lpath.find(q) != std::string_view::npos) score += 250;
  // "main" on "src/main.cpp" scores 650 + 250 - 12 = 888. A score may fall below zero and is still
  // a match.
  score -= static_cast<std::int64_t>(std::min<std::size_t>(lpath.size(), 200));
  return score;
}

}  // namespace

std::optional<std::pair<std::int64_t, std::vector<std::uint64_t>>> rank_path(std::string_view query,
                                                                             std::string_view path,
                                                                             std::string_view name) {
  std::string_view trimmed = kelvo_base::trim(query);
  if (trimmed.empty()) return std::pair<std::int64_t, std::vector<std::uint64_t>>{0, {}};
  std::string q = ascii_lower(trimmed);
  std::string lpath = ascii_lower(path);
  std::string lname = ascii_lower(name);
  // A set, because several words may hit the same character; it also puts the offsets in ascending
  // order.
  std::set<std::uint64_t> positions;
  auto score = score_folded(q, split_words(q), lpath, lname, [&](std::size_t at) { positions.insert(at); });
  if (!score) return std::nullopt;
  return std::pair<std::int64_t, std::vector<std::uint64_t>>{*score, {positions.begin(), positions.end()}};
}

// Bytes that differ by 64 share a bit, such as "/" and "o". A missing bit therefore proves a
// mismatch, while a full mask still needs scoring.
std::uint64_t byte_mask(std::string_view text) noexcept {
  std::uint64_t mask = 0;
  for (char c : text) mask |= std::uint64_t{1} << (static_cast<unsigned char>(fold(c)) & 63);
  return mask;
}

PathQuery::PathQuery(std::string_view query) : q_(ascii_lower(kelvo_base::trim(query))) {
  if (q_.empty()) return;
  // The words are views into q_, which must stay unchanged while they are used.
  words_ = split_words(q_);
  // Built from the words, not from q_, because the spaces between them need not occur in the path.
  // A blank query leaves no bits required.
  for (std::string_view word : words_) mask_ |= byte_mask(word);
}

std::optional<std::int64_t> PathQuery::score(std::string_view path, std::string_view name) {
  if (words_.empty()) return 0;
  for (std::string_view word : words_) {
    if (!bytes_in_order(path, word)) return std::nullopt;
  }
  // Reuses member buffers to spare allocations per path, so one object must not score on two
  // threads at once.
  lower_into(lpath_, path);
  // An index entry's name is the end of its path: folded once.
  std::string_view lname;
  if (path.size() >= name.size() && path.substr(path.size() - name.size()) == name) {
    // Folding keeps lengths, so the name sits at the same offset in the folded path.
    lname = std::string_view(lpath_).substr(path.size() - name.size());
  } else {
    lower_into(lname_, name);
    lname = lname_;
  }
  return score_folded(q_, words_, lpath_, lname, [](std::size_t) {});
}

}  // namespace kelvo_app_server::workspace_files
