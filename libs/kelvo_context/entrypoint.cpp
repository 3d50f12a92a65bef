#include "kelvo_context/entrypoint.hpp"

#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <atomic>
#include <thread>
#include <optional>
#include <set>

#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/blocking_process.hpp"
#include "kelvo_base/files.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_context/routines.hpp"
#include "kelvo_search/index.hpp"

namespace kelvo_context {

namespace fs = std::filesystem;
using kelvo_api::context::ContextBlock;
using kelvo_api::context::ContextQuery;

namespace {

constexpr std::size_t kSmallFileBytes = 8192;
constexpr std::size_t kFreshWords = 6;
constexpr std::array<std::string_view, 7> kEntrypointNames = {"lib.rs",    "mod.rs",    "main.rs",   "index.ts",
                                                              "server.rs", "index.tsx", "runtime.rs"};

std::string candidate_text(std::string_view path) {
  std::string out = kelvo_base::from_utf8_lossy(path);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

int type_score(const fs::path& path) {
  std::string name = path.filename().native();
  std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return 0;
  std::string_view extension = std::string_view(name).substr(dot + 1);
  if (extension == "rs" || extension == "md" || extension == "toml") return 2;
  if (extension == "ts" || extension == "tsx" || extension == "js" || extension == "jsx" || extension == "py") return 1;
  return 0;
}

// How many lines of `text` hold `word`. memmem rather than std::string::find:
// find stops at every byte equal to the word's first letter, and in source
// text that letter is everywhere.
std::uint32_t matching_lines(std::string_view text, std::string_view word) {
  std::uint32_t lines = 0;
  const char* at = text.data();
  const char* end = text.data() + text.size();
  while (at < end) {
    const void* found = ::memmem(at, static_cast<std::size_t>(end - at), word.data(), word.size());
    if (found == nullptr) break;
    ++lines;
    const char* hit = static_cast<const char*>(found);
    const void* line_end = std::memchr(hit, '\n', static_cast<std::size_t>(end - hit));
    if (line_end == nullptr) break;
    at = static_cast<const char*>(line_end) + 1;
  }
  return lines;
}

bool holds(std::string_view text, std::string_view word) {
  return ::memmem(text.data(), text.size(), word.data(), word.size()) != nullptr;
}

std::optional<std::string> read_small_text(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || st.st_size > static_cast<off_t>(kSmallFileBytes)) return std::nullopt;
  try {
    auto text = kelvo_base::read_file_if_exists(path);
    if (!text || text->size() > kSmallFileBytes || !kelvo_base::is_valid_utf8(*text)) return std::nullopt;
    return text;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

class Run {
 public:
  Run(fs::path root, std::vector<std::string> words) : root_(std::move(root)), words_(std::move(words)) {}

  // Each of the first six words searched as plain text, case-insensitive,
  // over the files of at most 8 KiB; the paths of the first 100 matching
  // lines of each count. One walk serves all six searches (the files and
  // their order are the same for each), and the files are matched on several
  // threads. The words are lower-case ASCII, so an ASCII-lowered copy of a
  // line holds a word exactly when the case-insensitive search matches it
  // (leaving aside Unicode's two odd case folds of "k" and "s").
  void fresh_search() {
    std::size_t n = std::min<std::size_t>(words_.size(), kFreshWords);
    if (n == 0) return;
    try {
      // The files are read once, now: no hash, no read past the listed size.
      files_ = kelvo_search::collect_text_files(root_, kelvo_search::scoped_path(root_, "."), kSmallFileBytes,
                                                {.hash = false, .past_listed_size = false});
    } catch (const std::exception&) {
      return;  // a failed search only leaves this signal out
    }
    auto& files = files_;
    // Matching lines per file and word; the files keep their lowered text,
    // which is all that the content signal reads later.
    fresh_words_ = n;
    hits_.assign(files.size(), {});
    auto& hits = hits_;
    std::atomic<std::size_t> next{0};
    auto match = [&] {
      for (std::size_t i = next++; i < files.size(); i = next++) {
        std::string& lowered = files[i].content;
        for (char& c : lowered) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c;
        for (std::size_t w = 0; w < n; ++w) hits[i][w] = matching_lines(lowered, words_[w]);
      }
    };
    unsigned threads = static_cast<unsigned>(std::min<std::size_t>(std::max(1u, std::thread::hardware_concurrency()),
                                                                   files.size() / 256 + 1));
    std::vector<std::thread> pool;
    for (unsigned t = 1; t < threads; ++t) {
      try {
        pool.emplace_back(match);
      } catch (const std::system_error&) {
        break;
      }
    }
    match();
    for (auto& thread : pool) thread.join();
    for (std::size_t w = 0; w < n; ++w) {
      std::uint32_t remaining = 100;
      for (std::size_t i = 0; i < files.size() && remaining > 0; ++i) {
        if (hits[i][w] == 0) continue;
        fresh_.insert(candidate_text(files[i].path.native()));
        remaining -= std::min(remaining, hits[i][w]);
      }
    }
  }

  VisitControl evaluate(const fs::path& file) {
    if (evaluated_ >= kMaxEvaluatedFiles) return VisitControl::Stop;
    ++evaluated_;
    std::string relative = file.native();
    const std::string& root = root_.native();
    if (relative.size() > root.size() && relative.compare(0, root.size(), root) == 0) {
      relative.erase(0, root.size());
      while (!relative.empty() && relative.front() == '/') relative.erase(0, 1);
    }
    EntrypointCandidate candidate;
    candidate.path = candidate_text(relative);
    std::string lowered = kelvo_base::to_ascii_lower(candidate.path);
    int points = 0;
    for (const auto& word : words_) {
      if (lowered.find(word) != std::string::npos) {
        points += 8;
        candidate.reasons.push_back("path matches `" + word + "`");
      }
    }
    if (fresh_.count(candidate.path) != 0) {
      points += 6;
      candidate.reasons.push_back("fresh search hit");
    }
    // The fresh search read (and lowered and searched) most small text files
    // already; the others are read here.
    auto add_content = [&](std::size_t w) {
      points += 3;
      candidate.reasons.push_back("bounded content matches `" + words_[w] + "`");
    };
    if (auto known = fresh_file(relative)) {
      const std::string& lowered_text = files_[*known].content;
      for (std::size_t w = 0; w < words_.size(); ++w) {
        bool found = w < fresh_words_ ? hits_[*known][w] > 0 : holds(lowered_text, words_[w]);
        if (found) add_content(w);
      }
    } else if (auto text = read_small_text(file)) {
      std::string content = kelvo_base::to_ascii_lower(*text);
      for (std::size_t w = 0; w < words_.size(); ++w) {
        if (holds(content, words_[w])) add_content(w);
      }
    }
    if (points == 0) return VisitControl::Continue;
    if (changed_paths().count(candidate.path) != 0) {
      points += 10;
      candidate.reasons.push_back("recent git change");
    }
    std::string name = file.filename().native();
    if (std::find(kEntrypointNames.begin(), kEntrypointNames.end(), name) != kEntrypointNames.end()) {
      points += 4;
      candidate.reasons.push_back("entrypoint-like filename");
    }
    candidate.score = type_score(file) + points;
    candidates_.push_back(std::move(candidate));
    return VisitControl::Continue;
  }

  std::vector<EntrypointCandidate> finish() {
    std::stable_sort(candidates_.begin(), candidates_.end(), [](const auto& a, const auto& b) {
      return a.score != b.score ? a.score > b.score : a.path < b.path;
    });
    if (candidates_.size() > 5) candidates_.resize(5);
    return std::move(candidates_);
  }

 private:
  // The fresh search's file at a relative path: its files are in path order.
  std::optional<std::size_t> fresh_file(const std::string& relative) const {
    fs::path wanted(relative);
    auto at = std::lower_bound(files_.begin(), files_.end(), wanted, [](const kelvo_search::TextFile& file,
                                                                         const fs::path& path) {
      return kelvo_search::path_less(file.path, path);
    });
    if (at == files_.end() || at->path.native() != relative) return std::nullopt;
    return static_cast<std::size_t>(at - files_.begin());
  }

  // Git runs at most once per run, and only once a file has earned points.
  const std::set<std::string>& changed_paths() {
    if (!changed_) {
      changed_.emplace();
      kelvo_base::BlockingRunOptions options;
      options.argv = {"git", "-C", root_.native(), "status", "--short"};
      options.stdin_mode = kelvo_base::BlockingRunOptions::Stream::Null;
      options.stdout_mode = kelvo_base::BlockingRunOptions::Stream::Pipe;
      options.stderr_mode = kelvo_base::BlockingRunOptions::Stream::Null;
      try {
        auto result = kelvo_base::run_blocking(options);
        if (result.ok()) *changed_ = kelvo_context::changed_paths(kelvo_base::from_utf8_lossy(result.output));
      } catch (const std::exception&) {
        // No git: no git signal.
      }
    }
    return *changed_;
  }

  fs::path root_;
  std::vector<std::string> words_;
  std::set<std::string> fresh_;
  std::vector<kelvo_search::TextFile> files_;  // the small text files, relative to the root, in path order
  std::vector<std::array<std::uint32_t, kFreshWords>> hits_;  // matching lines per file and fresh word
  std::size_t fresh_words_ = 0;
  std::optional<std::set<std::string>> changed_;
  std::size_t evaluated_ = 0;
  std::vector<EntrypointCandidate> candidates_;
};

std::vector<EntrypointCandidate> discover(const fs::path& root, std::vector<std::string> words) {
  Run run(root, std::move(words));
  run.fresh_search();
  visit_files(root, [&](const fs::path& file) { return run.evaluate(file); }, /*skip_unreadable=*/true);
  return run.finish();
}

}  // namespace

std::vector<EntrypointCandidate> discover_entrypoints(const fs::path& root, std::string_view prompt) {
  return discover(root, prompt_tokens(prompt));
}

std::vector<ContextBlock> EntrypointContextPlanner::plan_blocking(const ContextQuery& query,
                                                                  std::vector<ContextBlock> blocks) const {
  fs::path root = query.workspace_root ? fs::path(*query.workspace_root) : root_;
  std::error_code error;
  auto words = prompt_tokens(query.prompt);
  if (!fs::is_directory(root, error) || words.empty()) {
    sort_blocks(blocks);
    return blocks;
  }
  auto candidates = discover(root, std::move(words));
  if (!candidates.empty()) {
    std::string text = "Likely entry points:";
    for (std::size_t i = 0; i < candidates.size(); ++i) {
      const auto& c = candidates[i];
      text += "\n" + std::to_string(i + 1) + ". " + c.path + " - " +
              (c.reasons.empty() ? std::string("workspace evidence") : c.reasons.front());
    }
    kelvo_base::Json metadata = kelvo_base::Json::object();
    metadata["planner"] = std::string(kEntrypointPlannerId);
    metadata["candidate_count"] = static_cast<std::uint64_t>(candidates.size());
    metadata["candidates"] = kelvo_base::to_json(candidates);
    metadata["source"] = "fresh_filesystem_heuristics";
    blocks.push_back(ContextBlock{std::string(kEntrypointPlannerId), kelvo_api::context::EntrypointHint{},
                                  std::move(text), 90, std::nullopt, std::move(metadata)});
  }
  sort_blocks(blocks);
  return blocks;
}

kelvo_base::Task<std::vector<ContextBlock>> EntrypointContextPlanner::plan(ContextQuery query,
                                                                           std::vector<ContextBlock> blocks) {
  if (kelvo_base::Runtime::current() == nullptr) co_return plan_blocking(query, std::move(blocks));
  auto work = kelvo_base::spawn_blocking(
      [self = root_, query = std::move(query), blocks = std::move(blocks)]() mutable {
        return EntrypointContextPlanner(self).plan_blocking(query, std::move(blocks));
      });
  co_return co_await std::move(work);
}

}  // namespace kelvo_context
