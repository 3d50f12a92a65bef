// The thread sidebar's model: a thread's identity across restarts, the
// saved per-project arrangement (pins, order, threads taken out of the
// list) and the rows the sidebar shows, in display order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "kelvo_base/json_record.hpp"
#include "kelvo_desktop/model/session.hpp"

namespace kelvo_desktop::model {

struct ThreadKey {
  std::string backend;
  std::string thread;
  friend bool operator==(const ThreadKey&, const ThreadKey&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<ThreadKey>) {
  using kelvo_base::field;
  return kelvo_base::record<ThreadKey>("ThreadKey", field("backend", &ThreadKey::backend),
                                       field("thread", &ThreadKey::thread));
}

struct Bookmark {
  ThreadKey key;
  std::string title;
  friend bool operator==(const Bookmark&, const Bookmark&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<Bookmark>) {
  using kelvo_base::field;
  return kelvo_base::record<Bookmark>("Bookmark", field("key", &Bookmark::key), field("title", &Bookmark::title));
}

enum class ThreadAttention : std::uint8_t { Approval = 0, Question = 1, Nothing = 2 };

// One thread of a project's history as the session lists it.
struct HistoryThread {
  std::string id;
  std::string title;
  std::string backend;
  std::int64_t updated = 0;  // seconds since the epoch, 0 when unknown
  bool busy = false;
  ThreadAttention attention = ThreadAttention::Nothing;
  friend bool operator==(const HistoryThread&, const HistoryThread&) = default;
};
using HistoryList = std::shared_ptr<const std::vector<HistoryThread>>;

// A project's saved sidebar arrangement.
struct SidebarLayout {
  std::vector<Bookmark> bookmarks;  // pinned, in pin order
  std::vector<ThreadKey> order;     // unpinned threads moved by the user, first first
  std::vector<Bookmark> removed;    // taken out of the list while the server still has them
  friend bool operator==(const SidebarLayout&, const SidebarLayout&) = default;

  bool pinned(const ThreadKey& key) const;
  // Pins the thread, or unpins it when it is pinned.
  void toggle(const Bookmark& bookmark);
  // Drag and drop: the moved thread onto the target thread; `visible` is the
  // unpinned keys in row order. Whether anything changed.
  bool move_to(const Bookmark& moved, const ThreadKey& target, const std::vector<ThreadKey>& visible);
};
constexpr auto json_record(kelvo_base::JsonTag<SidebarLayout>) {
  using kelvo_base::field;
  return kelvo_base::record<SidebarLayout>("Layout", field("bookmarks", &SidebarLayout::bookmarks).with_default(),
                                           field("order", &SidebarLayout::order).with_default(),
                                           field("removed", &SidebarLayout::removed).with_default().skip_if_empty());
}

// The history threads the sidebar shows: those not taken out of the list.
std::vector<HistoryThread> visible_history(const SidebarLayout& layout, const std::vector<HistoryThread>& threads);

namespace row {
struct Header {
  std::string_view label;  // "Bookmarked", "Threads" or "Recent"
};
struct Tab {
  std::uint64_t tab = 0;
};
struct History {
  std::size_t index = 0;  // into the project's history
};
struct Pinned {
  std::size_t index = 0;  // into the layout's bookmarks
};
}  // namespace row
using Row = std::variant<row::Header, row::Tab, row::History, row::Pinned>;

// The rows of one project: pinned threads under "Bookmarked" (open ones as
// their tab, others from the history or the pin itself), then the other open
// tabs under "Threads", then the other history threads under "Recent". Within
// a section the user's order comes first, the source order after it. A
// header is shown only for a section that has rows.
std::vector<Row> sidebar_rows(const std::vector<std::pair<std::uint64_t, std::optional<ThreadKey>>>& open_tabs,
                              const std::vector<HistoryThread>& history, const SidebarLayout& layout);

// Every project's sidebar layout, in thread-layouts.json of the state
// folder: an array of [target, layout] pairs.
using SidebarLayouts = std::vector<std::pair<Target, SidebarLayout>>;
// A missing file is no layouts; other failures throw kelvo_base::Error.
SidebarLayouts load_layouts(const std::filesystem::path& folder);
void save_layouts(const std::filesystem::path& folder, const SidebarLayouts& layouts);

// The short age of a time stamp: "now" under a minute (also in the future),
// then minutes "m", hours "h", days "d".
std::string elapsed_text(std::int64_t stamp, std::int64_t now);

}  // namespace kelvo_desktop::model
