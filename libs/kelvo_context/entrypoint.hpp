// The entry-point planner: guesses which workspace files a prompt is about
// from cheap signals (its words in paths and small files, a fresh text
// search, uncommitted git changes, entry-point file names, the file type) and
// lists up to five in one context block.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo_api/context.hpp"
#include "kelvo_base/json_record.hpp"
#include "kelvo_context/tree_reads.hpp"

namespace kelvo_context {

inline constexpr std::string_view kEntrypointPlannerId = "entrypoint-context-planner";
inline constexpr std::size_t kMaxEvaluatedFiles = 2000;

struct EntrypointCandidate {
  std::string path;  // relative to the planning root, with "/"
  std::int32_t score = 0;
  std::vector<std::string> reasons;  // one per signal that fired, in test order
  friend bool operator==(const EntrypointCandidate&, const EntrypointCandidate&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<EntrypointCandidate>) {
  using kelvo_base::field;
  using C = EntrypointCandidate;
  return kelvo_base::record<C>("EntrypointCandidate", field("path", &C::path), field("score", &C::score),
                               field("reasons", &C::reasons));
}

// At most five candidates, best first. Unreadable folders and files are
// passed over, at most 2000 files are evaluated and folder links are never
// entered, so the walk never fails.
std::vector<EntrypointCandidate> discover_entrypoints(const std::filesystem::path& root, std::string_view prompt);
// The same, always running the fresh text search over the whole tree, which
// discover_entrypoints leaves out where it cannot change the outcome (to
// check that it gives the same candidates).
std::vector<EntrypointCandidate> discover_entrypoints_searching_all(const std::filesystem::path& root,
                                                                    std::string_view prompt);

// Whether a word of the prompt names a file under `root` ("notes.txt",
// "`src/lib.rs`,"): such a file's path holds the word's tokens, so it earns
// points and the planner asks git which files changed. The first 32 words
// that look like paths are tried, and only relative ones that stay inside
// the folder.
bool prompt_names_a_file(const std::filesystem::path& root, std::string_view prompt);

// Gives `git status --short`'s output for a work tree (none when git
// failed), calling `ask_git` (which runs it) only when it cannot tell the
// answer otherwise: a version-control provider that knows the tree has not
// changed since git last answered. `settings` ("-c" pairs) lead git's
// arguments: the provider's, keeping git from starting a program the
// repository's own configuration names.
using AskGit = std::function<std::optional<std::string>(const std::vector<std::string>& settings)>;
using ShortStatusSource = std::function<std::optional<std::string>(const std::filesystem::path&, const AskGit&)>;

class EntrypointContextPlanner final : public kelvo_api::context::ContextPlanner {
 public:
  // Without a source, git is asked every time. `reads` says how it learns
  // what changed in the tree since an earlier turn read it, and where the
  // next process finds what this one read.
  explicit EntrypointContextPlanner(std::filesystem::path root, ShortStatusSource short_status = {},
                                    TreeReadOptions reads = {})
      : root_(std::move(root)), short_status_(std::move(short_status)), reads_(std::move(reads)) {}
  std::string id() const override { return std::string(kEntrypointPlannerId); }
  // Does its file and process work on the blocking pool when it runs on a
  // runtime.
  kelvo_base::Task<std::vector<kelvo_api::context::ContextBlock>> plan(
      kelvo_api::context::ContextQuery query, std::vector<kelvo_api::context::ContextBlock> blocks) override;
  // When the prompt names a file, starts the work tree's `git status` on a
  // thread of its own, so that it runs beside the turn's other context work;
  // the turn's plan takes its answer.
  void prepare(const kelvo_api::context::ContextQuery& query) noexcept override;
  std::vector<kelvo_api::context::ContextBlock> plan_blocking(const kelvo_api::context::ContextQuery& query,
                                                              std::vector<kelvo_api::context::ContextBlock> blocks) const;

 private:
  std::filesystem::path root_;
  ShortStatusSource short_status_;
  TreeReadOptions reads_;
};

}  // namespace kelvo_context
