// The header record of a stored thread (`ThreadMetadata`), its running token
// totals, and the checks that guard thread ids and workspace paths.
//
// The thread store keeps one `ThreadMetadata` per thread (its metadata file,
// written pretty-printed) and hands it in and out through the store
// interface; the runtime creates and updates it; the app server turns it into
// the protocol's thread record. Keys are snake_case.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo_api/forks.hpp"
#include "kelvo_api/inference_routing.hpp"
#include "kelvo_api/remote_runner.hpp"
#include "kelvo_api/tool_spec.hpp"
#include "kelvo_base/json_record.hpp"
#include "kelvo_base/time.hpp"

namespace kelvo_api::inference_events {
struct TokenUsage;
}  // namespace kelvo_api::inference_events

namespace kelvo_api::thread {

// Events that belong to no real thread are emitted under these ids; no saved
// thread may bear one.
inline constexpr std::string_view kRuntimeThreadId = "runtime";
inline constexpr std::string_view kThreadWorkflowThreadId = "thread-workflow";
inline constexpr std::string_view kAppServerThreadId = "app-server";

// Whether `thread_id` is exactly one of the synthetic ids (no trimming, case
// matters). The runtime persists no event whose thread id is synthetic.
bool is_synthetic_event_thread_id(std::string_view thread_id) noexcept;

// Throws kelvo_base::Error("invalid saved thread id") unless `thread_id` can
// name a saved thread: not empty, no surrounding white space, no leading ".",
// none of * : / ? \, no control characters, not a synthetic id. Saved ids are
// folder names in the thread store, so this is what keeps them inside it.
void validate_saved_thread_id(std::string_view thread_id);

// The workspace with surrounding white space trimmed. Throws
// kelvo_base::Error "thread workspace is required" when nothing is left, or
// "thread workspace must be an absolute path: <trimmed>".
std::filesystem::path validate_thread_workspace(std::string_view workspace);

// Turn ids, each once, in byte order. A thread's metadata names every turn
// its usage counted and is read, copied and written several times a turn:
// copies share immutable blocks of the ids, so a long thread's copy costs
// two reference counts and its parse one buffer rather than a string and a
// tree node per turn. An insert leaves the large block alone: the ids added
// since it was made sit in a small block of their own, copied whole by
// each insert, and the two are folded into one once the small one has
// grown (a turn adds one id, and the set of a long thread is shared by
// several copies when it does).
class TurnIdSet {
 public:
  class const_iterator {
   public:
    using iterator_category = std::random_access_iterator_tag;
    using value_type = std::string_view;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = std::string_view;

    const_iterator() = default;
    std::string_view operator*() const noexcept { return (*set_)[index_]; }
    std::string_view operator[](difference_type n) const noexcept {
      return (*set_)[index_ + static_cast<std::size_t>(n)];
    }
    const_iterator& operator++() noexcept { return ++index_, *this; }
    const_iterator operator++(int) noexcept { return const_iterator(set_, index_++); }
    const_iterator& operator--() noexcept { return --index_, *this; }
    const_iterator operator--(int) noexcept { return const_iterator(set_, index_--); }
    const_iterator& operator+=(difference_type n) noexcept { return index_ += static_cast<std::size_t>(n), *this; }
    const_iterator& operator-=(difference_type n) noexcept { return index_ -= static_cast<std::size_t>(n), *this; }
    friend const_iterator operator+(const_iterator it, difference_type n) noexcept { return it += n; }
    friend const_iterator operator+(difference_type n, const_iterator it) noexcept { return it += n; }
    friend const_iterator operator-(const_iterator it, difference_type n) noexcept { return it -= n; }
    friend difference_type operator-(const const_iterator& a, const const_iterator& b) noexcept {
      return static_cast<difference_type>(a.index_) - static_cast<difference_type>(b.index_);
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) noexcept { return a.index_ == b.index_; }
    friend auto operator<=>(const const_iterator& a, const const_iterator& b) noexcept { return a.index_ <=> b.index_; }

   private:
    friend class TurnIdSet;
    const_iterator(const TurnIdSet* set, std::size_t index) noexcept : set_(set), index_(index) {}
    const TurnIdSet* set_ = nullptr;
    std::size_t index_ = 0;
  };
  using iterator = const_iterator;
  using value_type = std::string_view;
  using size_type = std::size_t;

  TurnIdSet() = default;
  TurnIdSet(std::initializer_list<std::string_view> ids);  // NOLINT(google-explicit-constructor): a set literal

  // True when `id` was not in the set before.
  bool insert(std::string_view id);
  bool contains(std::string_view id) const noexcept;
  std::size_t size() const noexcept {
    return (base_ ? base_->ends.size() : 0) + (recent_ ? recent_->ends.size() : 0);
  }
  bool empty() const noexcept { return size() == 0; }
  std::string_view operator[](std::size_t i) const noexcept;
  const_iterator begin() const noexcept { return const_iterator(this, 0); }
  const_iterator end() const noexcept { return const_iterator(this, size()); }
  // True when every id is ASCII, known without a look at each id.
  bool ascii() const noexcept { return (!base_ || base_->ascii) && (!recent_ || recent_->ascii); }
  // True when no id needs an escape in JSON (each is printable ASCII
  // without a quote or a backslash), known without a look at each id.
  bool plain() const noexcept { return (!base_ || base_->plain) && (!recent_ || recent_->plain); }

  friend bool operator==(const TurnIdSet& a, const TurnIdSet& b) noexcept;
  friend TurnIdSet json_read(kelvo_base::JsonTag<TurnIdSet>, const kelvo_base::Json& json);
  friend void json_append_pretty(std::string& out, const TurnIdSet& ids, std::size_t depth);

 private:
  // Ids back to back in byte order; `ends[i]` is where the i-th ends.
  struct Ids {
    std::string bytes;
    std::vector<std::size_t> ends;
    bool ascii = true;  // no byte of them is 0x80 or above
    bool plain = true;  // no byte of them needs an escape in JSON

    std::size_t size() const noexcept { return ends.size(); }
    std::string_view operator[](std::size_t i) const noexcept {
      const std::size_t begin = i == 0 ? 0 : ends[i - 1];
      return std::string_view(bytes).substr(begin, ends[i] - begin);
    }
    std::size_t lower_bound(std::string_view id) const noexcept;
    void insert(std::size_t at, std::string_view id);
  };
  // The ids added since the base was made, none of them in it, with where
  // each stands among all the set's ids (ascending).
  struct Recent : Ids {
    std::vector<std::size_t> at;
  };
  // More recent ids than this are folded into a new base: each insert
  // copies the recent ones, a fold copies them all.
  static constexpr std::size_t kMostRecent = 64;

  // The base and recent ids as one base.
  void fold();

  // Neither block changes once made: copies share them.
  std::shared_ptr<const Ids> base_;
  std::shared_ptr<const Recent> recent_;
};
// Written as the array of its ids; a read takes any array of strings (a
// repeated id counts once).
kelvo_base::Json json_write(const TurnIdSet& ids);
TurnIdSet json_read(kelvo_base::JsonTag<TurnIdSet>, const kelvo_base::Json& json);
inline std::string_view json_expecting(kelvo_base::JsonTag<TurnIdSet>) noexcept { return "a sequence"; }
// The compact and pretty (`depth` levels inside) text of json_write(ids),
// without its tree.
void json_append_compact(std::string& out, const TurnIdSet& ids);
void json_append_pretty(std::string& out, const TurnIdSet& ids, std::size_t depth);

// A thread's token totals, each turn counted once.
struct ThreadUsageMetadata {
  std::uint64_t prompt_tokens = 0;
  std::uint64_t completion_tokens = 0;
  std::uint64_t total_tokens = 0;
  std::uint64_t cached_prompt_tokens = 0;
  std::uint64_t cache_creation_prompt_tokens = 0;
  std::optional<double> cache_hit_rate;       // in [0, 1]; none while no prompt tokens were counted
  TurnIdSet accounted_turn_ids;

  // Adds the turn's usage unless the turn was counted before; true when it
  // was newly counted. Sums saturate at the u64 maximum.
  bool add_turn_token_usage(std::string_view turn_id, const inference_events::TokenUsage& usage);

  friend bool operator==(const ThreadUsageMetadata&, const ThreadUsageMetadata&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<ThreadUsageMetadata>) {
  using kelvo_base::field;
  using U = ThreadUsageMetadata;
  return kelvo_base::record<U>("ThreadUsageMetadata",
                               field("prompt_tokens", &U::prompt_tokens).with_default(),
                               field("completion_tokens", &U::completion_tokens).with_default(),
                               field("total_tokens", &U::total_tokens).with_default(),
                               field("cached_prompt_tokens", &U::cached_prompt_tokens).with_default(),
                               field("cache_creation_prompt_tokens", &U::cache_creation_prompt_tokens).with_default(),
                               field("cache_hit_rate", &U::cache_hit_rate).skip_if_absent(),
                               field("accounted_turn_ids", &U::accounted_turn_ids).skip_if_empty().with_default());
}

namespace detail {
// The workspace is checked (and trimmed) whenever metadata is read.
kelvo_base::Json write_workspace(const std::string& workspace);
std::string read_workspace(const kelvo_base::Json& json);
}  // namespace detail

// What the system knows about a thread apart from its content.
struct ThreadMetadata {
  std::optional<std::string> service_tier;
  std::string thread_id;
  std::optional<std::string> title;
  std::string workspace;  // absolute path of the workspace folder
  std::optional<std::string> workspace_id;
  std::optional<std::string> root_id;  // root thread of this thread's lineage
  std::optional<std::string> provider;
  std::optional<std::string> model;
  std::optional<inference_routing::ModelSelectionMode> selection_mode;
  std::vector<std::string> tool_allowlist;  // tool names the thread is limited to
  std::optional<std::string> developer_instructions;
  std::vector<tools::ToolSpec> external_tools;  // supplied from outside for this thread
  std::optional<remote_runner::RunnerDestination> runner_destination;
  std::optional<remote_runner::RunnerSessionState> runner_state;
  std::optional<remote_runner::ThreadRunnerBinding> runner_binding;
  kelvo_base::DateTime created_at;
  kelvo_base::DateTime updated_at;
  std::uint32_t message_count = 0;
  std::optional<ThreadUsageMetadata> usage;
  std::optional<std::string> parent_thread_id;     // forked or spawned from
  std::optional<std::string> forked_from_turn_id;  // the parent's turn at the fork
  std::optional<forks::WorkspaceFork> workspace_fork;
  friend bool operator==(const ThreadMetadata&, const ThreadMetadata&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<ThreadMetadata>) {
  using kelvo_base::field;
  using M = ThreadMetadata;
  return kelvo_base::record<M>(
      "ThreadMetadata",
      field("service_tier", &M::service_tier).skip_if_absent(),
      field("thread_id", &M::thread_id),
      field("title", &M::title),
      field("workspace", &M::workspace).with_codec(&detail::write_workspace, &detail::read_workspace),
      field("workspace_id", &M::workspace_id).skip_if_absent(),
      field("root_id", &M::root_id).skip_if_absent(),
      field("provider", &M::provider),
      field("model", &M::model),
      field("selection_mode", &M::selection_mode).skip_if_absent(),
      field("tool_allowlist", &M::tool_allowlist).skip_if_empty().with_default(),
      field("developer_instructions", &M::developer_instructions).skip_if_absent(),
      field("external_tools", &M::external_tools).skip_if_empty().with_default(),
      field("runner_destination", &M::runner_destination).skip_if_absent(),
      field("runner_state", &M::runner_state).skip_if_absent(),
      field("runner_binding", &M::runner_binding).skip_if_absent(),
      field("created_at", &M::created_at),
      field("updated_at", &M::updated_at),
      field("message_count", &M::message_count),
      field("usage", &M::usage).skip_if_absent(),
      field("parent_thread_id", &M::parent_thread_id).skip_if_absent(),
      field("forked_from_turn_id", &M::forked_from_turn_id).skip_if_absent(),
      field("workspace_fork", &M::workspace_fork).skip_if_absent());
}

}  // namespace kelvo_api::thread
