#include "kelvo_tools/searcher.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <chrono>
#include <fstream>

#include "kelvo_base/files.hpp"
#include "kelvo_base/text.hpp"

namespace kelvo_tools {

namespace fs = std::filesystem;

namespace {

bool skipped_folder(const fs::path& name) { return name == ".git" || name == "node_modules" || name == "target"; }

std::string quote_meta_word(const SearchRequest& request) {
  std::string body = request.regex ? request.pattern : RE2::QuoteMeta(request.pattern);
  if (request.word_boundary) body = "\\b(?:" + body + ")\\b";
  return body;
}

}  // namespace

WorkspaceSearcher::Result WorkspaceSearcher::search(const SearchRequest& request) {
  std::lock_guard lock(mutex_);
  auto started = std::chrono::steady_clock::now();
  RE2::Options options;
  options.set_case_sensitive(request.case_sensitive);
  options.set_log_errors(false);
  RE2 re(quote_meta_word(request), options);
  if (!re.ok()) throw kelvo_base::Error("invalid regular expression: " + re.error());

  std::vector<fs::path> files;
  fs::path start(request.path);
  std::error_code ec;
  if (fs::is_regular_file(start, ec)) {
    files.push_back(start);
  } else {
    fs::recursive_directory_iterator it(start, fs::directory_options::skip_permission_denied, ec);
    if (ec) throw kelvo_base::Error("failed to search " + start.string() + ": " + ec.message());
    for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (ec) break;
      const auto& entry = *it;
      if (entry.is_directory(ec) && !entry.is_symlink(ec)) {
        if (skipped_folder(entry.path().filename())) it.disable_recursion_pending();
        continue;
      }
      if (entry.is_regular_file(ec)) files.push_back(entry.path());
    }
  }
  std::sort(files.begin(), files.end());

  Result result;
  std::uint64_t candidates = 0;
  for (const auto& file : files) {
    if (fs::file_size(file, ec) > request.max_file_size || ec) continue;
    ++candidates;
    std::optional<std::string> text;
    try {
      text = kelvo_base::read_file(file);
    } catch (const kelvo_base::Error&) {
      continue;
    }
    if (text->find('\0') != std::string::npos || !kelvo_base::is_valid_utf8(*text)) continue;
    std::string shown = file.lexically_relative(root_).string();
    if (shown.empty() || shown.rfind("..", 0) == 0) shown = file.string();
    std::size_t number = 0;
    std::size_t start_at = 0;
    while (start_at < text->size() || (start_at == 0 && text->empty())) {
      if (text->empty()) break;
      std::size_t lf = text->find('\n', start_at);
      std::size_t end = lf == std::string::npos ? text->size() : lf;
      std::string_view line(text->data() + start_at, end - start_at);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      ++number;
      if (RE2::PartialMatch(re2::StringPiece(line.data(), line.size()), re)) {
        result.lines.push_back(shown + ":" + std::to_string(number) + ":" + std::string(line));
      }
      if (lf == std::string::npos) break;
      start_at = lf + 1;
    }
  }
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  result.metadata.engine = "scan";
  result.metadata.index_version = "kelvo-search-v2";
  result.metadata.candidate_files = candidates;
  result.metadata.verified_files = candidates;
  result.metadata.elapsed_ms = static_cast<std::uint64_t>(elapsed.count());
  return result;
}

void WorkspaceSearcher::invalidate() noexcept { std::lock_guard lock(mutex_); }

}  // namespace kelvo_tools
