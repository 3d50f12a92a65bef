#include "kelvo_desktop/model/switcher.hpp"

#include <algorithm>
#include <array>

#include "kelvo_base/files.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_desktop/model/geometry.hpp"

namespace kelvo_desktop::model::switcher {

namespace {

bool contains(std::string_view keyword, std::string_view q) { return keyword.find(q) != std::string_view::npos; }
bool prefix(std::string_view keyword, std::string_view q) { return keyword.starts_with(q); }

// Start of the character before `at` (0 at the beginning).
std::size_t before(std::string_view s, std::size_t at) {
  if (at == 0) return 0;
  std::size_t i = at - 1;
  while (i > 0 && !kelvo_base::is_char_boundary(s, i)) --i;
  return i;
}
// End of the character at `at` (the end at the end).
std::size_t after(std::string_view s, std::size_t at) {
  if (at >= s.size()) return s.size();
  std::size_t i = at + 1;
  while (i < s.size() && !kelvo_base::is_char_boundary(s, i)) ++i;
  return i;
}

Row row(ChoiceKind kind, std::string title, std::string detail, std::string text = {}, std::uint64_t value = 0) {
  return Row{Choice{kind, std::move(text), value}, std::move(title), std::move(detail)};
}

}  // namespace

std::string match_text(std::string_view query) { return kelvo_base::to_ascii_lower(kelvo_base::trim(query)); }

std::vector<std::string> ssh_config_hosts(std::string_view config) {
  std::vector<std::string> out;
  for (std::string_view line : kelvo_base::split_lines(config)) {
    if (const auto hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
    std::vector<std::string_view> words;
    std::size_t i = 0;
    while (i < line.size()) {
      while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
      const std::size_t start = i;
      while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') ++i;
      if (i > start) words.push_back(line.substr(start, i - start));
    }
    if (words.empty() || !kelvo_base::equals_ignore_ascii_case(words[0], "host")) continue;
    for (std::size_t w = 1; w < words.size(); ++w) {
      if (words[w].find_first_of("*?!") == std::string_view::npos) out.emplace_back(words[w]);
    }
  }
  return out;
}

std::vector<std::string> host_list(std::vector<std::string> saved, const std::vector<std::string>& tabs,
                                   const std::optional<std::filesystem::path>& home) {
  saved.insert(saved.end(), tabs.begin(), tabs.end());
  if (home) {
    try {
      if (auto text = kelvo_base::read_file_if_exists(*home / ".ssh" / "config")) {
        for (std::string& h : ssh_config_hosts(*text)) saved.push_back(std::move(h));
      }
    } catch (const std::exception&) {
      // An unreadable configuration names no hosts.
    }
  }
  // Host texts come from files and sessions: no control characters on screen.
  for (std::string& h : saved) h = strip_controls(h, false);
  std::sort(saved.begin(), saved.end());
  saved.erase(std::unique(saved.begin(), saved.end()), saved.end());
  saved.erase(std::remove(saved.begin(), saved.end(), std::string()), saved.end());
  return saved;
}

Switcher::Switcher(Page page, std::vector<std::string> hosts) : page_(page), hosts_(std::move(hosts)) {}

void Switcher::set_page(Page page) {
  page_ = page;
  replace(std::pair<std::size_t, std::size_t>{0, query_.size()}, "");
}

void Switcher::replace(std::optional<std::pair<std::size_t, std::size_t>> range, std::string_view text) {
  // The delete dialog's query is read only, and with a dialog button focused
  // typing goes nowhere.
  if (page_ == Page::Dialog && dialog && (dialog->read_only() || dialog->focus != ThreadDialog::Focus::Field)) return;
  const auto [start, end] = range.value_or(selection_);
  if (start > end || end > query_.size() || !kelvo_base::is_char_boundary(query_, start) ||
      !kelvo_base::is_char_boundary(query_, end)) {
    return;
  }
  const std::string clean = strip_controls(text, false);
  query_.replace(start, end - start, clean);
  folder_error_.reset();
  selection_ = {start + clean.size(), start + clean.size()};
  highlight_ = 0;
}

void Switcher::set_query_selected(std::string text) {
  query_ = strip_controls(text, false);
  selection_ = {0, query_.size()};
  folder_error_.reset();
  highlight_ = 0;
}

bool Switcher::edit_key(const KeyPress& key, const std::optional<std::string>& clipboard) {
  const bool secondary = key.mods.control;
  if (key.key == "v" && secondary) {
    if (clipboard && !clipboard->empty()) replace(std::nullopt, *clipboard);
    return true;
  }
  if (key.key == "a" && secondary) {
    selection_ = {0, query_.size()};
    return true;
  }
  auto& [start, end] = selection_;
  if (key.key == "left") {
    const std::size_t to = start > 0 ? before(query_, start) : 0;
    selection_ = {to, to};
    return true;
  }
  if (key.key == "right") {
    const std::size_t to = end < query_.size() ? after(query_, end) : end;
    selection_ = {to, to};
    return true;
  }
  if (key.key == "delete") {
    if (start == end) end = after(query_, end);
    replace(std::nullopt, "");
    return true;
  }
  if (key.key == "backspace") {
    if (start == end) start = before(query_, start);
    replace(std::nullopt, "");
    return true;
  }
  return false;
}

void Switcher::step(int by, std::size_t rows) {
  if (rows == 0) return;
  const auto n = static_cast<std::int64_t>(rows);
  highlight_ = static_cast<std::size_t>(((static_cast<std::int64_t>(highlight_) + by) % n + n) % n);
}

bool Switcher::back() {
  Page parent;
  switch (page_) {
    case Page::Lumo:
    case Page::Compute:
    case Page::Ssh: parent = Page::Providers; break;
    case Page::Providers:
    case Page::ThemeList: parent = Page::Home; break;
    case Page::SetupHosts: parent = Page::Ssh; break;
    case Page::Preparing: parent = Page::SetupHosts; break;
    default: return false;
  }
  set_page(parent);
  return true;
}

std::optional<std::string> Switcher::folder_path() const {
  std::string_view s = query_;
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r')) {
    s.remove_prefix(1);
  }
  if (s.starts_with('/') || s == "~" || s.starts_with("~/")) return std::string(s);
  return std::nullopt;
}

void Switcher::add_actions(std::string_view q, std::vector<Row>& rows) const {
  if (page_ != Page::Home) {
    add_destinations(q, !q.empty(), rows);
    return;
  }
  if (const auto path = folder_path()) {
    rows.insert(rows.begin(), folder_error_ ? row(ChoiceKind::LocalFolder, *folder_error_, "Edit path or retry")
                                            : row(ChoiceKind::LocalFolder, "Open " + *path, "Local folder"));
    return;
  }
  bool named = false;  // a split or theme row: the query is no destination
  if (contains("open folder", q)) rows.push_back(row(ChoiceKind::OpenFolder, "Open Folder", "Ctrl+O"));
  if (prefix("bookmarks", q)) rows.push_back(row(ChoiceKind::OpenBookmarks, "Bookmarks", "\u203A"));
  if (contains("split right", q)) {
    rows.push_back(row(ChoiceKind::Split, "Split Right", "Ctrl+D", {}, 0));
    named = true;
  }
  if (contains("split down", q)) {
    rows.push_back(row(ChoiceKind::Split, "Split Down", "Ctrl+Shift+D", {}, 1));
    named = true;
  }
  if (prefix("commands", q)) rows.push_back(row(ChoiceKind::Commands, "Commands", "Ctrl+Shift+K"));
  if (prefix("browse threads", q)) rows.push_back(row(ChoiceKind::BrowseThreads, "Browse threads", "\u203A"));
  static constexpr std::array<std::string_view, 5> kThemeWords = {"change theme", "themes", "appearance",
                                                                   "color theme", "colour theme"};
  if (std::any_of(kThemeWords.begin(), kThemeWords.end(), [&](std::string_view w) { return prefix(w, q); })) {
    Row theme = row(ChoiceKind::ChangeTheme, "Change theme", "\u203A");
    if (q.size() >= 2) {
      rows.insert(rows.begin(), std::move(theme));
    } else {
      rows.push_back(std::move(theme));
    }
    named = true;
  }
  static constexpr std::array<std::string_view, 11> kSandboxWords = {
      "devices", "remote machines", "computesdk", "connect via ssh", "ssh", "set up project via ssh", "sandboxes",
      "lumo", "sign in to lumo", "connect to lumo", "sandbox providers"};
  if (std::any_of(kSandboxWords.begin(), kSandboxWords.end(), [&](std::string_view w) { return prefix(w, q); })) {
    Row sandboxes = row(ChoiceKind::Sandboxes, "Sandboxes", "Providers \u203A");
    if (!q.empty()) {
      rows.insert(rows.begin(), std::move(sandboxes));
    } else {
      rows.push_back(std::move(sandboxes));
    }
  }
  if (!q.empty()) add_destinations(q, !named, rows);
}

std::vector<Row> Switcher::provider_rows(std::string_view q) const {
  std::vector<Row> rows;
  static constexpr std::array<std::string_view, 5> kLumoWords = {"sandboxes", "lumo", "sign in to lumo",
                                                                  "connect to lumo", "sandbox providers"};
  if (std::any_of(kLumoWords.begin(), kLumoWords.end(), [&](std::string_view w) { return prefix(w, q); })) {
    rows.push_back(row(ChoiceKind::LumoAction, "Lumo", "Sign in or connect \u203A"));
  }
  if (prefix("computesdk", q)) rows.push_back(row(ChoiceKind::ComputeCommand, "ComputeSDK", "Cloud sandboxes \u203A"));
  if (contains("connect via ssh", q) || contains("set up project via ssh", q)) {
    rows.push_back(row(ChoiceKind::SshProvider, "SSH", "Connect or set up \u203A"));
  }
  if (!q.empty()) add_destinations(q, true, rows);
  return rows;
}

void Switcher::add_destinations(std::string_view q, bool allow_new, std::vector<Row>& rows) const {
  const std::string trimmed(kelvo_base::trim(query_));
  const bool setup = page_ == Page::SetupHosts;
  const bool looks = setup || page_ == Page::Ssh || trimmed.starts_with("ssh://") ||
                     trimmed.find(":/") != std::string::npos || trimmed.find('@') != std::string::npos;
  // A destination or host (after any "user@") starting with "-" would read
  // as an option of ssh: never offered.
  auto usable = [](std::string_view host) {
    std::string_view h = host;
    if (h.starts_with("ssh://")) h.remove_prefix(6);
    if (h.empty() || h.starts_with('-')) return false;
    const auto at = h.find('@');
    return at == std::string_view::npos || !h.substr(at + 1).starts_with('-');
  };
  struct Candidate {
    std::string host;
    std::array<bool, 3> key;
  };
  std::vector<Candidate> candidates;
  for (const std::string& h : hosts_) {
    if (h.starts_with("lumo://") || h.starts_with("computesdk://")) continue;
    if (setup && h.find('/') != std::string::npos) continue;
    if (!usable(h)) continue;
    const std::string lower = kelvo_base::to_ascii_lower(h);
    if (!contains(lower, q)) continue;
    candidates.push_back({h, {h != trimmed, lower != q, !lower.starts_with(q)}});
  }
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) { return a.key < b.key; });
  const bool exact = !candidates.empty() && kelvo_base::to_ascii_lower(candidates.front().host) == q;
  std::string host = trimmed.starts_with("ssh://") ? trimmed.substr(6) : trimmed;
  host = host.substr(0, host.find('/'));
  auto destination = [&](const std::string& text) {
    return setup ? row(ChoiceKind::SetupOn, "Set up project on " + text, "SSH", text)
                 : row(ChoiceKind::Connect, "Connect to " + text, "SSH", text);
  };
  if (looks && !exact && allow_new && !host.empty() && host.find_first_of(" \t") == std::string::npos &&
      usable(host)) {
    rows.push_back(destination(trimmed));
  }
  std::size_t first = 0;
  if (page_ == Page::Home && exact) {
    const auto sandboxes = std::find_if(rows.begin(), rows.end(),
                                        [](const Row& r) { return r.choice.kind == ChoiceKind::Sandboxes; });
    if (sandboxes != rows.end()) {
      rows.insert(sandboxes, destination(candidates.front().host));
      first = 1;
    }
  }
  for (std::size_t i = first; i < candidates.size(); ++i) rows.push_back(destination(candidates[i].host));
  if (page_ == Page::Ssh && contains("set up project via ssh", q)) {
    rows.insert(rows.begin(), row(ChoiceKind::SetupOverSsh, "Set up project via SSH", "Git clone \u203A"));
  }
}

}  // namespace kelvo_desktop::model::switcher
