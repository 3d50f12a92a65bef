#include "kelvo_desktop/model/sidebar.hpp"

#include <algorithm>
#include <system_error>

#include "kelvo_base/error.hpp"
#include "kelvo_base/files.hpp"

namespace kelvo_desktop::model {

bool SidebarLayout::pinned(const ThreadKey& key) const {
  return std::any_of(bookmarks.begin(), bookmarks.end(), [&](const Bookmark& b) { return b.key == key; });
}

void SidebarLayout::toggle(const Bookmark& bookmark) {
  if (pinned(bookmark.key)) {
    std::erase_if(bookmarks, [&](const Bookmark& b) { return b.key == bookmark.key; });
  } else {
    bookmarks.push_back(bookmark);
  }
}

bool SidebarLayout::move_to(const Bookmark& moved, const ThreadKey& target, const std::vector<ThreadKey>& visible) {
  if (moved.key == target) return false;
  auto pin_at = std::find_if(bookmarks.begin(), bookmarks.end(), [&](const Bookmark& b) { return b.key == target; });
  if (pin_at != bookmarks.end()) {
    std::erase_if(order, [&](const ThreadKey& k) { return k == moved.key; });
    std::erase_if(bookmarks, [&](const Bookmark& b) { return b.key == moved.key; });
    auto at = std::find_if(bookmarks.begin(), bookmarks.end(), [&](const Bookmark& b) { return b.key == target; });
    bookmarks.insert(at, moved);
    return true;
  }
  std::erase_if(bookmarks, [&](const Bookmark& b) { return b.key == moved.key; });
  std::vector<ThreadKey> head = visible;
  std::erase_if(head, [&](const ThreadKey& k) { return k == moved.key; });
  auto at = std::find(head.begin(), head.end(), target);
  if (at == head.end()) return false;
  head.insert(at, moved.key);
  for (const ThreadKey& k : order) {
    if (std::find(head.begin(), head.end(), k) == head.end()) head.push_back(k);
  }
  order = std::move(head);
  return true;
}

std::vector<HistoryThread> visible_history(const SidebarLayout& layout, const std::vector<HistoryThread>& threads) {
  std::vector<HistoryThread> out;
  for (const HistoryThread& t : threads) {
    ThreadKey key{t.backend, t.id};
    if (std::none_of(layout.removed.begin(), layout.removed.end(), [&](const Bookmark& b) { return b.key == key; })) {
      out.push_back(t);
    }
  }
  return out;
}

namespace {
template <class T>
void sort_by_order(std::vector<std::pair<T, std::optional<ThreadKey>>>& items, const std::vector<ThreadKey>& order) {
  auto rank = [&](const std::optional<ThreadKey>& k) -> std::size_t {
    if (!k) return order.size();
    auto it = std::find(order.begin(), order.end(), *k);
    return static_cast<std::size_t>(it - order.begin());
  };
  std::stable_sort(items.begin(), items.end(), [&](const auto& a, const auto& b) { return rank(a.second) < rank(b.second); });
}
}  // namespace

std::vector<Row> sidebar_rows(const std::vector<std::pair<std::uint64_t, std::optional<ThreadKey>>>& open_tabs,
                              const std::vector<HistoryThread>& history, const SidebarLayout& layout) {
  std::vector<Row> rows;
  auto open_tab_of = [&](const ThreadKey& key) -> std::optional<std::uint64_t> {
    for (const auto& [id, k] : open_tabs) {
      if (k && *k == key) return id;
    }
    return std::nullopt;
  };
  auto history_of = [&](const ThreadKey& key) -> std::optional<std::size_t> {
    for (std::size_t i = 0; i < history.size(); ++i) {
      if (history[i].backend == key.backend && history[i].id == key.thread) return i;
    }
    return std::nullopt;
  };
  std::vector<ThreadKey> shown;
  std::vector<std::uint64_t> tabs_shown;
  if (!layout.bookmarks.empty()) {
    rows.emplace_back(row::Header{"Bookmarked"});
    for (std::size_t i = 0; i < layout.bookmarks.size(); ++i) {
      const ThreadKey& key = layout.bookmarks[i].key;
      if (std::find(shown.begin(), shown.end(), key) != shown.end()) continue;
      shown.push_back(key);
      if (auto tab = open_tab_of(key)) {
        rows.emplace_back(row::Tab{*tab});
        tabs_shown.push_back(*tab);
      } else if (auto h = history_of(key)) {
        rows.emplace_back(row::History{*h});
      } else {
        rows.emplace_back(row::Pinned{i});
      }
    }
  }
  // Every other open tab has a row, even two tabs of one thread.
  std::vector<std::pair<std::uint64_t, std::optional<ThreadKey>>> tabs;
  for (const auto& [id, key] : open_tabs) {
    if (key) shown.push_back(*key);
    if (std::find(tabs_shown.begin(), tabs_shown.end(), id) != tabs_shown.end()) continue;
    tabs.emplace_back(id, key);
  }
  sort_by_order(tabs, layout.order);
  if (!tabs.empty()) rows.emplace_back(row::Header{"Threads"});
  for (const auto& [id, key] : tabs) rows.emplace_back(row::Tab{id});

  std::vector<std::pair<std::size_t, std::optional<ThreadKey>>> recent;
  for (std::size_t i = 0; i < history.size(); ++i) {
    ThreadKey key{history[i].backend, history[i].id};
    if (std::find(shown.begin(), shown.end(), key) != shown.end()) continue;
    shown.push_back(key);
    recent.emplace_back(i, key);
  }
  sort_by_order(recent, layout.order);
  if (!recent.empty()) rows.emplace_back(row::Header{"Recent"});
  for (const auto& [i, key] : recent) rows.emplace_back(row::History{i});
  return rows;
}

SidebarLayouts load_layouts(const std::filesystem::path& folder) {
  const auto file = folder / "thread-layouts.json";
  std::optional<std::string> text;
  try {
    text = kelvo_base::read_file_if_exists(file);
  } catch (const std::exception& e) {
    throw kelvo_base::Error("failed to read " + file.string() + ": " + e.what());
  }
  if (!text) return {};
  try {
    const kelvo_base::Json json = kelvo_base::parse_json_marking_duplicates(*text);
    const kelvo_base::JsonArray* entries = json.if_array();
    if (!entries) kelvo_base::throw_invalid_type(json, "a sequence");
    SidebarLayouts out;
    for (const kelvo_base::Json& entry : *entries) {
      const kelvo_base::JsonArray* pair = entry.if_array();
      if (!pair) kelvo_base::throw_invalid_type(entry, "a tuple of size 2");
      if (pair->size() != 2) kelvo_base::throw_invalid_length(pair->size(), "a tuple of size 2");
      out.emplace_back(kelvo_base::from_json<Target>((*pair)[0]), kelvo_base::from_json<SidebarLayout>((*pair)[1]));
    }
    return out;
  } catch (const kelvo_base::JsonError& e) {
    throw kelvo_base::Error("failed to parse " + file.string() + ": " + e.what());
  }
}

void save_layouts(const std::filesystem::path& folder, const SidebarLayouts& layouts) {
  kelvo_base::JsonArray entries;
  try {
    for (const auto& [target, layout] : layouts) {
      kelvo_base::JsonArray pair;
      pair.push_back(kelvo_base::to_json(target));
      pair.push_back(kelvo_base::to_json(layout));
      entries.push_back(kelvo_base::Json(std::move(pair)));
    }
  } catch (const kelvo_base::JsonError& e) {
    throw kelvo_base::Error(e.what());
  }
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) throw kelvo_base::Error("failed to create " + folder.string() + ": " + ec.message());
  kelvo_base::write_file_atomic(folder / "thread-layouts.json", kelvo_base::to_json_string(kelvo_base::Json(std::move(entries))));
}

std::string elapsed_text(std::int64_t stamp, std::int64_t now) {
  const std::int64_t age = now - stamp;
  if (age < 60) return "now";
  if (age < 3600) return std::to_string(age / 60) + "m";
  if (age < 86400) return std::to_string(age / 3600) + "h";
  return std::to_string(age / 86400) + "d";
}

}  // namespace kelvo_desktop::model
