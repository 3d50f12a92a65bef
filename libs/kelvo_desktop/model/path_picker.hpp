// The desktop's own folder and file picker, without its window: what a
// folder lists, which choices a request accepts, how pasted text becomes a
// path, and the browser state the picker window draws (current folder,
// entries, highlight, choice, error) with its keys.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kelvo_desktop::model::path_picker {

enum class PickKind : std::uint8_t { SingleFolder = 0, Folders = 1, Files = 2 };

struct Entry {
  std::string name;  // UTF-8, invalid sequences replaced
  std::filesystem::path path;
  bool is_dir = false;  // symbolic links followed
  friend bool operator==(const Entry&, const Entry&) = default;
};

// The folders (and, for files, the regular files) of `folder`: folders
// first, then by lower-cased name, then in listing order; names starting
// with "." only with `show_hidden`. Unreadable items are skipped; a folder
// that cannot be opened throws kelvo_base::Error.
std::vector<Entry> entries(const std::filesystem::path& folder, PickKind kind, bool show_hidden);

// The paths unchanged, or the message naming what is wrong with them.
std::variant<std::vector<std::filesystem::path>, std::string> validated(PickKind kind,
                                                                       const std::vector<std::filesystem::path>& paths);

// Pasted text as a path: trailing line ends dropped, a leading "~"
// component is the home folder, anything else is taken from `current`.
std::filesystem::path pasted_path(std::string_view text, const std::filesystem::path& current,
                                  const std::optional<std::filesystem::path>& home);

// The picker window's state. Listing is synchronous here: the window runs
// `entries` on its background executor and hands the result to `listed`.
class Browser {
 public:
  using Lister = std::function<void(const std::filesystem::path& folder, PickKind kind, bool show_hidden)>;
  using Answer = std::function<void(std::vector<std::filesystem::path>)>;

  // `list` starts a listing (its result comes back through `listed`);
  // `answer` is called at most once, with the accepted choice.
  Browser(PickKind kind, std::filesystem::path start, Lister list, Answer answer);

  void visit(std::filesystem::path folder);
  // A listing's outcome; one for another folder than the current is dropped.
  void listed(const std::filesystem::path& folder, std::variant<std::vector<Entry>, std::string> result);
  void pick(std::size_t row, bool extend);
  void import(const std::vector<std::filesystem::path>& paths);
  // Whether the answer went out.
  bool submit();
  void toggle_hidden();
  void parent() { visit(folder_.has_parent_path() ? folder_.parent_path() : folder_); }

  enum class Key : std::uint8_t { Up, Down, Space, Enter, CtrlEnter, Backspace };
  void key(Key key);

  PickKind kind() const { return kind_; }
  const std::filesystem::path& folder() const { return folder_; }
  const std::vector<Entry>& rows() const { return entries_; }
  const std::optional<std::size_t>& highlight() const { return highlight_; }
  const std::vector<std::filesystem::path>& chosen() const { return chosen_; }
  const std::optional<std::string>& error() const { return error_; }
  bool loading() const { return loading_; }
  bool show_hidden() const { return show_hidden_; }
  bool answered() const { return answered_; }
  // The line under the list, the text of an empty list, the confirm label.
  std::string status() const;
  std::string empty_text() const;
  std::string confirm_label() const { return kind_ == PickKind::Files ? "Add files" : "Open folder"; }
  bool can_confirm() const;

 private:
  PickKind kind_;
  std::filesystem::path folder_;
  Lister list_;
  Answer answer_;
  std::vector<Entry> entries_;
  std::optional<std::size_t> highlight_;
  std::vector<std::filesystem::path> chosen_;
  std::optional<std::string> error_;
  bool loading_ = false;
  bool show_hidden_ = false;
  bool answered_ = false;
};

}  // namespace kelvo_desktop::model::path_picker
