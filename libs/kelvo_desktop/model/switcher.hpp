// The switcher overlay's own state and rows: its page, the query with its
// selection, the highlighted row and the way back; the home page's action
// rows, the sandbox providers page and the SSH destination rows. The
// workspace adds its project, tab, draft, bookmark and thread rows in front
// and carries out a chosen row; nothing here caches a list.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelvo_desktop/model/keys.hpp"
#include "kelvo_desktop/model/sidebar.hpp"
#include "kelvo_desktop/model/themes.hpp"

namespace kelvo_desktop::model::switcher {

enum class Page : std::uint8_t {
  Home = 0,
  Bookmarks,
  Lumo,
  Compute,
  Providers,
  SetupHosts,
  Preparing,
  Ssh,
  ThemeList,
  Dialog,
};

// What choosing a row does (carried out by the workspace).
enum class ChoiceKind : std::uint8_t {
  Tab = 0,
  HistoryThread,
  Draft,
  Bookmark,
  OpenBookmarks,
  Commands,
  Split,
  BrowseThreads,
  Project,
  OpenFolder,
  LocalFolder,
  ChangeTheme,
  PickTheme,
  Sandboxes,
  SetupOverSsh,
  SetupOn,
  Status,
  SshProvider,
  LumoAction,
  ComputeCommand,
  Connect,
};

struct Choice {
  ChoiceKind kind = ChoiceKind::Status;
  std::string text;         // SetupOn, Connect: the destination
  std::uint64_t value = 0;  // Split: 0 right, 1 down; Tab: the tab id
  friend bool operator==(const Choice&, const Choice&) = default;
};

struct Row {
  Choice choice;
  std::string title;
  std::string detail;
  friend bool operator==(const Row&, const Row&) = default;
};

// The query trimmed of white space and lower-cased, as the rows match it.
std::string match_text(std::string_view query);

// The host names of an SSH configuration's "Host" lines (patterns left
// out); `hosts_of_home` reads $HOME/.ssh/config, nothing when unreadable.
std::vector<std::string> ssh_config_hosts(std::string_view config);
// Saved hosts, the open tabs' hosts and the configured ones, sorted and
// without duplicates.
std::vector<std::string> host_list(std::vector<std::string> saved, const std::vector<std::string>& tabs,
                                   const std::optional<std::filesystem::path>& home);

// The sandbox-machine and cloud-sandbox pages' screens (lumo.hpp,
// compute_screen.hpp).
struct LumoScreen;
struct ComputeScreen;

// The thread dialog page: renaming a thread (the query is the new name) or
// confirming its deletion (the query is read only).
struct ThreadDialog {
  enum class Mode : std::uint8_t { Rename = 0, Delete };
  enum class Focus : std::uint8_t { Field = 0, Cancel, Confirm };
  std::uint64_t project = 0;  // where the thread lives
  Bookmark thread;            // its key and current title
  Mode mode = Mode::Rename;
  Focus focus = Focus::Field;
  bool read_only() const { return mode == Mode::Delete; }
};

class Switcher {
 public:
  explicit Switcher(Page page = Page::Home, std::vector<std::string> hosts = {});

  Page page() const { return page_; }
  void set_page(Page page);
  const std::string& query() const { return query_; }
  std::pair<std::size_t, std::size_t> selection() const { return selection_; }
  std::size_t highlight() const { return highlight_; }
  const std::vector<std::string>& hosts() const { return hosts_; }
  const std::optional<std::string>& folder_error() const { return folder_error_; }
  void set_folder_error(std::string message) { folder_error_ = std::move(message); }
  // The thread dialog, while the page is Dialog.
  std::optional<ThreadDialog> dialog;
  // A busy page's request: a new identity for each run, so that only the
  // latest run's outcome is applied.
  using Token = std::shared_ptr<const int>;
  // The sandbox-machine page's screen, while that page is shown.
  std::shared_ptr<const LumoScreen> lumo;
  std::shared_ptr<const ComputeScreen> compute;
  // The preparing page: its run and the text of its only row.
  Token preparing;
  std::string preparing_status;
  // The theme page's list and preview, while that page is shown.
  std::optional<themes::Themes> themes;

  // Replaces the range (the selection when absent) with the text, control
  // characters removed; a range out of order, past the end or off a
  // character boundary changes nothing.
  void replace(std::optional<std::pair<std::size_t, std::size_t>> range, std::string_view text);
  // The editing keys: Ctrl+V (with the clipboard's text), Ctrl+A, Left,
  // Right, Delete, Backspace. Whether the key was taken.
  bool edit_key(const KeyPress& key, const std::optional<std::string>& clipboard);
  void set_highlight(std::size_t row) { highlight_ = row; }
  // The whole query becomes `text`, selected, so that typing replaces it.
  void set_query_selected(std::string text);
  // Up/Down/Tab over `rows` rows: the highlight wraps at both ends.
  void step(int by, std::size_t rows);
  // To the parent page; false on a page without one.
  bool back();

  // The query as a folder path: absolute, or starting with the component "~".
  std::optional<std::string> folder_path() const;

  // The home page's action rows after `rows` (destinations only elsewhere).
  void add_actions(std::string_view q, std::vector<Row>& rows) const;
  std::vector<Row> provider_rows(std::string_view q) const;
  void add_destinations(std::string_view q, bool allow_new, std::vector<Row>& rows) const;

 private:
  Page page_;
  std::string query_;
  std::pair<std::size_t, std::size_t> selection_{0, 0};
  std::size_t highlight_ = 0;
  std::vector<std::string> hosts_;
  std::optional<std::string> folder_error_;
};

}  // namespace kelvo_desktop::model::switcher
