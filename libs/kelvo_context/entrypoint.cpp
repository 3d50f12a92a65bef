#include "kelvo_context/entrypoint.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <unordered_set>

#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/blocking_process.hpp"
#include "kelvo_base/files.hpp"
#include "kelvo_base/git_work_tree.hpp"
#include "kelvo_base/regular_file.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_context/routines.hpp"
#include "kelvo_search/find.hpp"
#include "kelvo_search/index.hpp"
#include "kelvo_search/walker.hpp"

namespace kelvo_context {

namespace fs = std::filesystem;
using kelvo_api::context::ContextBlock;
using kelvo_api::context::ContextQuery;

namespace {

// `git status --short` of a work tree, shared by the runs that ask for it at
// once (many turns of one server in one folder): a caller takes the answer
// of a run that started after it asked, never an older one, so it sees
// every change made before it asked. At most one run per root is in flight.
class StatusFlights {
 public:
  using Paths = std::shared_ptr<const std::set<std::string>>;

  Paths changed_paths(const fs::path& root, const ShortStatusSource& source) {
    return answer(root, ask(root), source);
  }

  // The number of the first run to start from now on: the run that answers a
  // caller asking now, however late it waits for it.
  std::uint64_t ask(const fs::path& root) {
    std::lock_guard lock(mutex_);
    return flights_[root.native()].started + 1;
  }

  // Run `needed`'s answer or a later one, running the status itself when no
  // run is in flight.
  Paths answer(const fs::path& root, std::uint64_t needed, const ShortStatusSource& source) {
    std::unique_lock lock(mutex_);
    Flight& flight = flights_[root.native()];
    while (flight.finished < needed) {
      if (flight.running) {
        flight.done.wait(lock);
        continue;
      }
      flight.running = true;
      const std::uint64_t run = ++flight.started;
      lock.unlock();
      Paths paths;
      try {
        paths = std::make_shared<const std::set<std::string>>(status(root, source));
      } catch (...) {
        paths = std::make_shared<const std::set<std::string>>();
      }
      lock.lock();
      flight.running = false;
      flight.finished = run;
      flight.last = std::move(paths);
      flight.done.notify_all();
    }
    return flight.last;
  }

 private:
  struct Flight {
    bool running = false;
    std::uint64_t started = 0;   // runs started
    std::uint64_t finished = 0;  // the last finished run's number
    Paths last;                  // and its answer
    std::condition_variable done;
  };

  static std::set<std::string> status(const fs::path& root, const ShortStatusSource& source) {
    const AskGit ask_git = [&root](const std::vector<std::string>& settings) -> std::optional<std::string> {
      kelvo_base::BlockingRunOptions options;
      // No optional locks: a status refreshes no index file (none is made and
      // renamed in the user's repository for a hint). No file-system monitor:
      // it is a program the repository's configuration names, and a hint
      // must not run it.
      options.argv = {"git", "-c", "core.fsmonitor=false"};
      options.argv.insert(options.argv.end(), settings.begin(), settings.end());
      options.argv.insert(options.argv.end(), {"--no-optional-locks", "-C", root.native(), "status", "--short"});
      options.stdin_mode = kelvo_base::BlockingRunOptions::Stream::Null;
      options.stdout_mode = kelvo_base::BlockingRunOptions::Stream::Pipe;
      options.stderr_mode = kelvo_base::BlockingRunOptions::Stream::Null;
      try {
        auto result = kelvo_base::run_blocking(options);
        if (result.ok()) return std::move(result.output);
      } catch (const std::exception&) {
        // No git: no git signal.
      }
      return std::nullopt;
    };
    const std::optional<std::string> output = source ? source(root, ask_git) : ask_git({});
    if (!output) return {};
    return kelvo_context::changed_paths(kelvo_base::from_utf8_lossy(*output));
  }

  std::mutex mutex_;
  std::map<std::string, Flight, std::less<>> flights_;  // one per work tree asked about
};

StatusFlights& status_flights() {
  // Never destroyed: planners on the blocking pool may still ask at exit.
  static StatusFlights* const flights = new StatusFlights;
  return *flights;
}

// The status runs a turn's planner asked for as its context assembly began,
// by turn: the planner takes its turn's run, started before it asked, which
// sees every change made before the turn's context was asked for (nothing of
// the turn writes to the work tree in between; after a prompt hook, which
// may, the turn prepares again).
class PreparedStatuses {
 public:
  void put(std::string turn_id, fs::path root, std::uint64_t run) {
    std::lock_guard lock(mutex_);
    // Turns that failed before planning leave theirs: keep a few only.
    if (runs_.size() >= kKept) runs_.erase(runs_.begin());
    runs_.insert_or_assign(std::move(turn_id), Prepared{std::move(root), run});
  }

  std::optional<std::uint64_t> take(const std::string& turn_id, const fs::path& root) {
    std::lock_guard lock(mutex_);
    auto found = runs_.find(turn_id);
    if (found == runs_.end()) return std::nullopt;
    Prepared prepared = std::move(found->second);
    runs_.erase(found);
    if (prepared.root != root) return std::nullopt;
    return prepared.run;
  }

 private:
  static constexpr std::size_t kKept = 64;
  struct Prepared {
    fs::path root;
    std::uint64_t run = 0;
  };
  std::mutex mutex_;
  std::map<std::string, Prepared, std::less<>> runs_;
};

PreparedStatuses& prepared_statuses() {
  // Never destroyed, as the flights.
  static PreparedStatuses* const prepared = new PreparedStatuses;
  return *prepared;
}

constexpr std::size_t kSmallFileBytes = 8192;
constexpr std::size_t kFreshWords = 6;
constexpr std::array<std::string_view, 7> kEntrypointNames = {"lib.rs",    "mod.rs",    "main.rs",   "index.ts",
                                                              "server.rs", "index.tsx", "runtime.rs"};

std::string candidate_text(std::string_view path) {
  std::string out = kelvo_base::from_utf8_lossy(path);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

// The last component of a walked path.
std::string_view file_name(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

int type_score(std::string_view name) {
  std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return 0;
  std::string_view extension = name.substr(dot + 1);
  if (extension == "rs" || extension == "md" || extension == "toml") return 2;
  if (extension == "ts" || extension == "tsx" || extension == "js" || extension == "jsx" || extension == "py") return 1;
  return 0;
}

// How many lines of `text` hold `word`.
std::uint32_t matching_lines(std::string_view text, std::string_view word) {
  std::uint32_t lines = 0;
  const char* at = text.data();
  const char* end = text.data() + text.size();
  while (at < end) {
    const char* hit = kelvo_search::find_word(at, end, word);
    if (hit == nullptr) break;
    ++lines;
    const void* line_end = std::memchr(hit, '\n', static_cast<std::size_t>(end - hit));
    if (line_end == nullptr) break;
    at = static_cast<const char*>(line_end) + 1;
  }
  return lines;
}

bool holds(std::string_view text, std::string_view word) { return kelvo_search::contains_word(text, word); }

// A FIFO or device named like a prompt word is no file to read: it only
// keeps its signal from firing.
std::optional<std::string> read_small_text(const fs::path& path) {
  try {
    auto text = kelvo_base::read_regular_file(path, kSmallFileBytes);
    if (!text || !kelvo_base::is_valid_utf8(*text)) return std::nullopt;
    return text;
  } catch (const std::exception&) {
    // an unreadable file gives no signal
    return std::nullopt;
  }
}

// Whether a path's candidate text may equal another path's.
bool ambiguous_path(std::string_view path) {
  return path.find('\\') != std::string_view::npos || !kelvo_base::is_valid_utf8(path);
}

// ASCII-lowers `size` bytes from `from` into `to`.
void lower_into(char* to, const char* from, std::size_t size) {
  for (std::size_t i = 0; i < size; ++i) {
    char c = from[i];
    to[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c;
  }
}

// candidate_text into a reused buffer.
void candidate_text_into(std::string& out, std::string_view path) {
  if (kelvo_base::is_valid_utf8(path)) {
    out.assign(path);
  } else {
    out = kelvo_base::from_utf8_lossy(path);
  }
  std::replace(out.begin(), out.end(), '\\', '/');
}

// Blocks of bytes handed out in pieces and freed together: the fresh search
// keeps thousands of small texts, and allocating and freeing each one cost
// about a fifth of the planner's time.
class TextArena {
 public:
  char* take(std::size_t size) {
    if (blocks_.empty() || capacity_ - used_ < size) {
      capacity_ = std::max(kBlockBytes, size);
      blocks_.push_back(std::make_unique_for_overwrite<char[]>(capacity_));
      used_ = 0;
    }
    char* at = blocks_.back().get() + used_;
    used_ += size;
    return at;
  }

 private:
  // Under malloc's mapping threshold, so that blocks come from (and go back
  // to) the heap instead of fresh mappings, which fault on every first touch.
  static constexpr std::size_t kBlockBytes = 96 * 1024;
  std::vector<std::unique_ptr<char[]>> blocks_;
  std::size_t capacity_ = 0;
  std::size_t used_ = 0;
};

// One file of the fresh search's walk: a small text file with its lowered
// text and matching lines, or a regular file passed over for its size.
struct FreshFile {
  std::string_view path;     // relative to the root
  std::string_view lowered;  // the ASCII-lowered text when kept; empty when oversized
  std::array<std::uint32_t, kFreshWords> hits{};  // matching lines per fresh word
  bool oversized = false;
};

class Run {
 public:
  // `status_run`: the status run asked for already, when the turn prepared
  // one; otherwise the run asked for once a file earns points.
  Run(fs::path root, std::vector<std::string> words, std::optional<std::uint64_t> status_run,
      const ShortStatusSource& short_status)
      : root_(std::move(root)), words_(std::move(words)), status_run_(status_run), short_status_(short_status) {}

  // The files evaluate will see, in its order: the first kMaxEvaluatedFiles
  // the walk meets. Known before the fresh search, which needs to read only
  // what their signals depend on.
  void list_evaluated() {
    visit_files(
        root_,
        [&](const fs::path& file) {
          if (evaluated_files_.size() >= kMaxEvaluatedFiles) return VisitControl::Stop;
          evaluated_files_.push_back(file.native());
          return VisitControl::Continue;
        },
        /*skip_unreadable=*/true);
  }

  void evaluate_listed() {
    for (std::size_t i = 0; i < evaluated_files_.size(); ++i) {
      if (evaluate(evaluated_files_[i], direct_[i]) == VisitControl::Stop) break;
    }
  }

  // Each evaluated file's text as evaluation takes it (a regular file of at
  // most 8 KiB, UTF-8), ASCII-lowered; read on the walk's threads.
  void read_evaluated() {
    direct_.assign(evaluated_files_.size(), std::nullopt);
    if (evaluated_files_.empty()) return;
    std::vector<std::optional<std::string>> texts(evaluated_files_.size());
    const std::size_t parts =
        std::clamp<std::size_t>(evaluated_files_.size() / 64, 1, kelvo_search::walk_threads(0));
    kelvo_search::run_parts(static_cast<unsigned>(parts), [&](unsigned part) {
      for (std::size_t i = part; i < evaluated_files_.size(); i += parts) {
        if (auto text = read_small_text(fs::path(evaluated_files_[i]))) {
          lower_into(text->data(), text->data(), text->size());
          texts[i] = std::move(text);
        }
      }
    });
    owned_.reserve(evaluated_files_.size());
    for (std::size_t i = 0; i < texts.size(); ++i) {
      if (!texts[i]) continue;
      owned_.push_back(std::make_shared<const std::string>(std::move(*texts[i])));
      direct_[i] = std::string_view(*owned_.back());
    }
  }

  // list_evaluated and read_evaluated from what earlier turns read of the
  // tree: only files that changed since, or that may hold a prompt word and
  // whose text is not kept, are read.
  void read_through(const TreeReadOptions& options) {
    TreeReadsResult reads = read_tree_files(root_, words_, kMaxEvaluatedFiles, kSmallFileBytes, options);
    evaluated_files_ = std::move(reads.files);
    direct_ = std::move(reads.texts);
    owned_ = std::move(reads.owned);
    kept_reads_ = std::move(reads.kept);
  }

  // Whether the fresh search can find any of its hits: it reads the files
  // before an evaluated file that matches a fresh word, and only when one
  // does (none of its hits is an evaluated file otherwise). The walk reads a
  // file's bytes as read_evaluated does and passes over more (links, NUL
  // bytes), so an evaluated file matching no fresh word here matches none
  // there. Without one the search, which walks the whole tree, is left out:
  // in a large tree it was most of the planner's time.
  bool fresh_search_may_hit() const {
    const std::size_t n = std::min<std::size_t>(words_.size(), kFreshWords);
    for (const auto& text : direct_) {
      if (!text) continue;
      for (std::size_t w = 0; w < n; ++w) {
        if (holds(*text, words_[w])) return true;
      }
    }
    return false;
  }

  // Each of the first six words searched as plain text, case-insensitive,
  // over the files of at most 8 KiB; the paths of the first 100 matching
  // lines of each count. One walk serves all six searches (the files and
  // their order are the same for each), and each file is lowered and matched
  // on the walk's thread right after it is read. The words are lower-case
  // ASCII, so an ASCII-lowered copy of a line holds a word exactly when the
  // case-insensitive search matches it (leaving aside Unicode's two odd case
  // folds of "k" and "s").
  //
  // Only the evaluated files' part in those paths matters: an evaluated file
  // is among them when it matches a word and fewer than 100 of that word's
  // lines come before it in walk order. So the walk reads the evaluated
  // files and lists the others unread; then, from that listing, the files
  // before the last evaluated file that matches a word are read in walk
  // order until each word is decided (none when no evaluated file matches).
  // Large trees, whose evaluated files are a small part, are mostly listed
  // and not read.
  void fresh_search() {
    std::size_t n = std::min<std::size_t>(words_.size(), kFreshWords);
    if (n == 0) return;
    struct Walked {
      FreshFile file;
      // In the worker's path buffer, which moves while it grows.
      std::size_t path_at = 0;
      std::size_t path_size = 0;
    };
    std::vector<std::vector<Walked>> workers(kelvo_search::walk_threads(0));
    // One packed buffer per worker, so that sorting compares paths in few
    // cache lines; they stay in place once the walk is over (the files' paths
    // point into them).
    paths_.assign(workers.size(), std::string());
    // Only words past the fresh ones are looked for in the texts later (in
    // the files evaluated); without such words no text is kept.
    const bool keep_texts = words_.size() > n;
    std::vector<TextArena> texts(keep_texts ? workers.size() : 0);
    std::vector<std::string> evaluated;
    evaluated.reserve(evaluated_files_.size());
    for (const std::string& file : evaluated_files_) evaluated.emplace_back(relative_to_root(file));
    const std::unordered_set<std::string_view> evaluated_set(evaluated.begin(), evaluated.end());
    // The files listed and not read, per worker: packed paths and their ends.
    struct Listed {
      std::string paths;
      std::vector<std::size_t> ends;
      // A path whose candidate text may equal another's (a backslash, bytes
      // that are no UTF-8) could put an evaluated file's text among the hits
      // from anywhere in the tree.
      bool ambiguous = false;
    };
    std::vector<Listed> listed(workers.size());
    try {
      // The files are read once, now: no read past the listed size. The
      // larger ones come too (unread), so that evaluating them needs no stat.
      kelvo_search::TextVisitOptions options;
      options.max_file_bytes = kSmallFileBytes;
      options.past_listed_size = false;
      options.oversized = true;
      const auto visit = [&](const kelvo_search::TextFileVisit& visited) {
        std::string& paths = paths_[visited.worker];
        Walked walked;
        walked.path_at = paths.size();
        walked.path_size = visited.path.size();
        paths.append(visited.path);
        if (visited.content == nullptr) {
          walked.file.oversized = true;
        } else {
          std::string& text = *visited.content;
          char* lowered = keep_texts ? texts[visited.worker].take(text.size()) : text.data();
          lower_into(lowered, text.data(), text.size());
          const std::string_view view(lowered, text.size());
          for (std::size_t w = 0; w < n; ++w) walked.file.hits[w] = matching_lines(view, words_[w]);
          if (keep_texts) walked.file.lowered = view;
        }
        workers[visited.worker].push_back(walked);
      };
      const fs::path scope = kelvo_search::scoped_path(root_, ".");
      options.only = [&](unsigned worker, std::string_view path) {
        if (evaluated_set.count(path) != 0) return true;
        Listed& mine = listed[worker];
        mine.paths.append(path);
        mine.ends.push_back(mine.paths.size());
        if (!mine.ambiguous && ambiguous_path(path)) mine.ambiguous = true;
        return false;
      };
      kelvo_search::visit_text_files(root_, scope, options, visit);
      // Per fresh word, the last evaluated file in walk order that matches
      // it: no file after it can change what the evaluation sees.
      std::vector<std::optional<std::string>> last_match(n);
      for (std::size_t w = 0; w < workers.size(); ++w) {
        for (const Walked& walked : workers[w]) {
          const std::string_view path = std::string_view(paths_[w]).substr(walked.path_at, walked.path_size);
          for (std::size_t word = 0; word < n; ++word) {
            if (walked.file.hits[word] == 0) continue;
            if (!last_match[word] || kelvo_search::walk_order_less(*last_match[word], path)) last_match[word] = path;
          }
        }
      }
      std::optional<std::string_view> last;
      for (const auto& match : last_match) {
        if (match && (!last || kelvo_search::walk_order_less(*last, *match))) last = *match;
      }
      if (last) {
        const bool ambiguous =
            std::any_of(listed.begin(), listed.end(), [](const Listed& l) { return l.ambiguous; }) ||
            std::any_of(evaluated.begin(), evaluated.end(), [](const std::string& path) { return ambiguous_path(path); });
        std::vector<std::string_view> before;
        for (const Listed& mine : listed) {
          std::size_t start = 0;
          for (std::size_t end : mine.ends) {
            const std::string_view path = std::string_view(mine.paths).substr(start, end - start);
            start = end;
            if (ambiguous || kelvo_search::walk_order_less(path, *last)) before.push_back(path);
          }
        }
        std::sort(before.begin(), before.end(), kelvo_search::walk_order_less);
        if (ambiguous) {
          kelvo_search::visit_listed_text_files(root_, before, options, visit);
        } else {
          // In walk order, a growing run at a time, until every word is
          // decided: read up to its last match, or 100 of its lines come
          // before the files not yet read (no later file is then a hit).
          std::size_t done = 0;
          std::size_t run = 1024;
          while (done < before.size()) {
            const std::size_t end = std::min(before.size(), done + run);
            kelvo_search::visit_listed_text_files(
                root_, std::vector<std::string_view>(before.begin() + static_cast<std::ptrdiff_t>(done),
                                                     before.begin() + static_cast<std::ptrdiff_t>(end)),
                options, visit);
            done = end;
            run *= 2;
            if (done == before.size()) break;
            // Every file up to here is read: its lines are counted exactly.
            const std::string_view reached = before[done - 1];
            std::array<std::uint64_t, kFreshWords> lines{};
            for (std::size_t w = 0; w < workers.size(); ++w) {
              for (const Walked& walked : workers[w]) {
                const std::string_view path = std::string_view(paths_[w]).substr(walked.path_at, walked.path_size);
                if (kelvo_search::walk_order_less(reached, path)) continue;
                for (std::size_t word = 0; word < n; ++word) lines[word] += walked.file.hits[word];
              }
            }
            bool all = true;
            for (std::size_t word = 0; word < n; ++word) {
              if (!last_match[word] || lines[word] >= 100 || !kelvo_search::walk_order_less(reached, *last_match[word])) {
                continue;
              }
              all = false;
            }
            if (all) break;
          }
        }
      }
    } catch (const std::exception&) {
      return;  // a failed search only leaves this signal out
    }
    std::size_t total = 0;
    for (const auto& worker : workers) total += worker.size();
    files_.reserve(total);
    for (std::size_t w = 0; w < workers.size(); ++w) {
      std::string_view paths = paths_[w];
      for (Walked& walked : workers[w]) {
        walked.file.path = paths.substr(walked.path_at, walked.path_size);
        files_.push_back(walked.file);
      }
    }
    // Paths are unique: no two compare equal.
    std::sort(files_.begin(), files_.end(), [](const FreshFile& a, const FreshFile& b) {
      return kelvo_search::walk_order_less(a.path, b.path);
    });
    texts_ = std::move(texts);
    fresh_words_ = n;
    for (std::size_t w = 0; w < n; ++w) {
      std::uint32_t remaining = 100;
      for (std::size_t i = 0; i < files_.size() && remaining > 0; ++i) {
        if (files_[i].hits[w] == 0) continue;
        fresh_.insert(candidate_text(files_[i].path));
        remaining -= std::min(remaining, files_[i].hits[w]);
      }
    }
  }

  VisitControl evaluate(std::string_view file, const std::optional<std::string_view>& direct) {
    if (evaluated_ >= kMaxEvaluatedFiles) return VisitControl::Stop;
    ++evaluated_;
    const std::string_view relative = relative_to_root(file);
    // Most files score nothing: their texts live in reused buffers, and a
    // candidate is made only for one that scores.
    candidate_text_into(path_, relative);
    lowered_path_.resize(path_.size());
    lower_into(lowered_path_.data(), path_.data(), path_.size());
    std::vector<std::string> reasons;
    int points = 0;
    for (const auto& word : words_) {
      if (lowered_path_.find(word) != std::string::npos) {
        points += 8;
        reasons.push_back("path matches `" + word + "`");
      }
    }
    if (fresh_.count(path_) != 0) {
      points += 6;
      reasons.push_back("fresh search hit");
    }
    // The fresh search read (and lowered and searched) most small text files
    // already, and knows the larger ones; the others are read here.
    auto add_content = [&](std::size_t w) {
      points += 3;
      reasons.push_back("bounded content matches `" + words_[w] + "`");
    };
    if (const FreshFile* known = fresh_file(relative)) {
      if (!known->oversized) {
        for (std::size_t w = 0; w < words_.size(); ++w) {
          bool found = w < fresh_words_ ? known->hits[w] > 0 : holds(known->lowered, words_[w]);
          if (found) add_content(w);
        }
      }
    } else if (direct) {
      for (std::size_t w = 0; w < words_.size(); ++w) {
        if (holds(*direct, words_[w])) add_content(w);
      }
    }
    if (points == 0) return VisitControl::Continue;
    EntrypointCandidate candidate;
    candidate.path = path_;
    candidate.reasons = std::move(reasons);
    if (changed_paths().count(candidate.path) != 0) {
      points += 10;
      candidate.reasons.push_back("recent git change");
    }
    const std::string_view name = file_name(file);
    if (std::find(kEntrypointNames.begin(), kEntrypointNames.end(), name) != kEntrypointNames.end()) {
      points += 4;
      candidate.reasons.push_back("entrypoint-like filename");
    }
    candidate.score = type_score(name) + points;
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
  // A walked file's path relative to the root, as the fresh search has it.
  std::string_view relative_to_root(std::string_view file) const {
    std::string_view relative = file;
    const std::string& root = root_.native();
    if (relative.size() > root.size() && relative.compare(0, root.size(), root) == 0) {
      relative.remove_prefix(root.size());
      while (!relative.empty() && relative.front() == '/') relative.remove_prefix(1);
    }
    return relative;
  }

  // The fresh search's file at a relative path: its files are in path order.
  const FreshFile* fresh_file(std::string_view relative) const {
    auto at = std::lower_bound(files_.begin(), files_.end(), relative, [](const FreshFile& file, std::string_view path) {
      return kelvo_search::walk_order_less(file.path, path);
    });
    if (at == files_.end() || at->path != relative) return nullptr;
    return &*at;
  }

  // Git runs at most once per run, and only once a file has earned points.
  const std::set<std::string>& changed_paths() {
    if (!changed_) {
      if (kelvo_base::certainly_outside_git_work_tree(root_)) {
        changed_ = std::make_shared<const std::set<std::string>>();
      } else {
        changed_ = status_run_ ? status_flights().answer(root_, *status_run_, short_status_)
                               : status_flights().changed_paths(root_, short_status_);
      }
    }
    return *changed_;
  }

  fs::path root_;
  std::vector<std::string> words_;
  std::vector<std::string> evaluated_files_;  // in the walk's order
  std::vector<std::optional<std::string_view>> direct_;  // their lowered texts, as read_evaluated read them
  std::vector<std::shared_ptr<const std::string>> owned_;  // what they point into
  std::shared_ptr<const void> kept_reads_;
  std::set<std::string, std::less<>> fresh_;
  std::vector<FreshFile> files_;  // the fresh search's files, in path order
  std::vector<std::string> paths_;  // what files_' paths point into; never moved
  std::vector<TextArena> texts_;    // what their texts point into
  std::size_t fresh_words_ = 0;
  std::optional<std::uint64_t> status_run_;
  const ShortStatusSource& short_status_;
  std::shared_ptr<const std::set<std::string>> changed_;
  std::size_t evaluated_ = 0;
  std::vector<EntrypointCandidate> candidates_;
  std::string path_;          // the evaluated file's candidate path
  std::string lowered_path_;  // and lowered
};

// `reads`: what earlier turns read of the tree stands in for reading it
// again; none: every file is read.
std::vector<EntrypointCandidate> discover(const fs::path& root, std::vector<std::string> words,
                                          std::optional<std::uint64_t> status_run = std::nullopt,
                                          const ShortStatusSource& short_status = {}, bool always_search = false,
                                          const TreeReadOptions* reads = nullptr) {
  Run run(root, std::move(words), status_run, short_status);
  if (reads != nullptr) {
    run.read_through(*reads);
  } else {
    run.list_evaluated();
    run.read_evaluated();
  }
  if (always_search || run.fresh_search_may_hit()) run.fresh_search();
  run.evaluate_listed();
  return run.finish();
}

}  // namespace

std::vector<EntrypointCandidate> discover_entrypoints(const fs::path& root, std::string_view prompt) {
  return discover(root, prompt_tokens(prompt));
}

std::vector<EntrypointCandidate> discover_entrypoints_searching_all(const fs::path& root, std::string_view prompt) {
  return discover(root, prompt_tokens(prompt), std::nullopt, {}, /*always_search=*/true);
}

std::vector<ContextBlock> EntrypointContextPlanner::plan_blocking(const ContextQuery& query,
                                                                  std::vector<ContextBlock> blocks) const {
  fs::path root = query.workspace_root ? fs::path(*query.workspace_root) : root_;
  const std::optional<std::uint64_t> status_run =
      query.turn_id.empty() ? std::nullopt : prepared_statuses().take(query.turn_id, root);
  std::error_code error;
  auto words = prompt_tokens(query.prompt);
  if (!fs::is_directory(root, error) || words.empty()) {
    sort_blocks(blocks);
    return blocks;
  }
  auto candidates = discover(root, std::move(words), status_run, short_status_, false, &reads_);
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

bool prompt_names_a_file(const fs::path& root, std::string_view prompt) {
  constexpr std::size_t kTried = 32;
  constexpr std::string_view kSpaces = " \t\r\n";
  constexpr std::string_view kTrimmed = "\"'`()[]{}<>,;:!?";
  std::size_t tried = 0;
  std::size_t at = 0;
  while (tried < kTried && at < prompt.size()) {
    const std::size_t start = prompt.find_first_not_of(kSpaces, at);
    if (start == std::string_view::npos) break;
    const std::size_t end = std::min(prompt.find_first_of(kSpaces, start), prompt.size());
    at = end;
    std::string_view word = prompt.substr(start, end - start);
    while (!word.empty() && kTrimmed.find(word.front()) != std::string_view::npos) word.remove_prefix(1);
    while (!word.empty() && (kTrimmed.find(word.back()) != std::string_view::npos || word.back() == '.')) {
      word.remove_suffix(1);
    }
    if (word.find_first_of("./") == std::string_view::npos || word.front() == '/' || word.size() > 4096) continue;
    const fs::path relative(word);
    if (std::any_of(relative.begin(), relative.end(), [](const fs::path& part) { return part == ".."; })) continue;
    ++tried;
    std::error_code error;
    if (fs::is_regular_file(root / relative, error)) return true;
  }
  return false;
}

void EntrypointContextPlanner::prepare(const ContextQuery& query) noexcept {
  if (query.turn_id.empty()) return;
  try {
    fs::path root = query.workspace_root ? fs::path(*query.workspace_root) : root_;
    // Asked for now; the planner waits for this run (or a later one) only
    // once a file earns points, as it would have asked then.
    const std::uint64_t run = status_flights().ask(root);
    std::thread([root, prompt = query.prompt, run, source = short_status_]() noexcept {
      // The checks plan_blocking makes before any status: a prompt without
      // words or a folder outside git starts no git. Nor does one that names
      // no file: the plan may never need the status then.
      try {
        std::error_code error;
        if (!fs::is_directory(root, error) || prompt_tokens(prompt).empty()) return;
        if (!prompt_names_a_file(root, prompt)) return;
        if (kelvo_base::certainly_outside_git_work_tree(root)) return;
        status_flights().answer(root, run, source);
      } catch (...) {
        // Left to the planner, which runs the status itself when it needs it.
      }
    }).detach();
    prepared_statuses().put(query.turn_id, std::move(root), run);
  } catch (const std::exception&) {
    // No thread: the planner asks for the status itself, when it needs it.
  }
}

kelvo_base::Task<std::vector<ContextBlock>> EntrypointContextPlanner::plan(ContextQuery query,
                                                                           std::vector<ContextBlock> blocks) {
  if (kelvo_base::Runtime::current() == nullptr) co_return plan_blocking(query, std::move(blocks));
  auto work = kelvo_base::spawn_blocking(
      [self = root_, source = short_status_, reads = reads_, query = std::move(query), blocks = std::move(blocks)]() mutable {
        return EntrypointContextPlanner(self, source, reads).plan_blocking(query, std::move(blocks));
      });
  co_return co_await std::move(work);
}

}  // namespace kelvo_context
