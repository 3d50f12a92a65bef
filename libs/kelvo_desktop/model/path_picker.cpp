/*
 * Lists folders, checks chosen paths and keeps the state of a browser that ends in one answer.
 * visit() clears that state and asks the lister for a folder, and listed() takes the result, which
 * may come later. pick(), import() and key() then change the choice or move to another folder.
 * submit() checks the choice against the disk and passes it to the answer callback at most once.
 */
#include "kelvo_desktop/model/path_picker.hpp"

#include <algorithm>
#include <system_error>

#include "kelvo_base/error.hpp"
#include "kelvo_base/text.hpp"

namespace kelvo_desktop::model::path_picker {

namespace fs = std::filesystem;

// Throws when the folder cannot be opened, but an error midway ends the loop and keeps the entries
// read so far.
std::vector<Entry> entries(const fs::path& folder, PickKind kind, bool show_hidden) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) throw kelvo_base::Error("failed to list " + folder.string() + ": " + ec.message());
  struct Listed {
    Entry entry;
    std::string key;
    std::size_t order;
  };
  std::vector<Listed> kept;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = kelvo_base::from_utf8_lossy(it->path().filename().native());
    if (name.starts_with('.') && !show_hidden) continue;
    std::error_code sec;
    const fs::file_status st = fs::status(it->path(), sec);  // follows links
    // An entry whose status cannot be read is left out rather than failing the whole listing.
    if (sec) continue;
    const bool dir = fs::is_directory(st);
    if (!dir && !(kind == PickKind::Files && fs::is_regular_file(st))) continue;
    kept.push_back({Entry{name, it->path(), dir}, kelvo_base::to_ascii_lower(name), kept.size()});
  }
  // Folders come first, then names without regard to ASCII case. std::sort is not stable, so
  // `order` keeps names such as "A" and "a" in the order they were read.
  std::sort(kept.begin(), kept.end(), [](const Listed& a, const Listed& b) {
    if (a.entry.is_dir != b.entry.is_dir) return a.entry.is_dir;
    if (a.key != b.key) return a.key < b.key;
    return a.order < b.order;
  });
  std::vector<Entry> out;
  out.reserve(kept.size());
  for (Listed& l : kept) out.push_back(std::move(l.entry));
  return out;
}

std::variant<std::vector<fs::path>, std::string> validated(PickKind kind, const std::vector<fs::path>& paths) {
  auto all = [&](bool (*ok)(const fs::path&)) {
    // all_of is true for an empty list, hence the separate test: choosing nothing is refused for
    // every kind.
    return !paths.empty() && std::all_of(paths.begin(), paths.end(), ok);
  };
  auto folder = +[](const fs::path& p) {
    std::error_code ec;
    return fs::is_directory(p, ec);
  };
  auto file = +[](const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
  };
  switch (kind) {
    case PickKind::SingleFolder:
      if (paths.size() > 1) return std::string("Choose one folder to get started.");
      if (!all(folder)) return std::string("Choose an existing project folder.");
      break;
    case PickKind::Folders:
      if (!all(folder)) return std::string("Choose an existing project folder.");
      break;
    case PickKind::Files:
      if (!all(file)) return std::string("Choose existing files to attach.");
      break;
  }
  return paths;
}

// An absolute `text` replaces `current`, as path's / does. Only a first component of exactly "~"
// means home: with home /home/u, "~/src" gives /home/u/src, while "~x/src" stays under `current`.
fs::path pasted_path(std::string_view text, const fs::path& current, const std::optional<fs::path>& home) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  const fs::path p{std::string(text)};
  if (home && !p.empty() && *p.begin() == "~") {
    fs::path out = *home;
    for (auto it = std::next(p.begin()); it != p.end(); ++it) out /= *it;
    return out;
  }
  return current / p;
}

Browser::Browser(PickKind kind, fs::path start, Lister list, Answer answer)
    : kind_(kind), list_(std::move(list)), answer_(std::move(answer)) {
  visit(std::move(start));
}

// Takes the folder by value because toggle_hidden() passes folder_ itself.
void Browser::visit(fs::path folder) {
  folder_ = std::move(folder);
  entries_.clear();
  highlight_.reset();
  chosen_.clear();
  error_.reset();
  // Set before the lister runs, so one that calls listed() straight away is not left marked as
  // loading.
  loading_ = true;
  if (list_) list_(folder_, kind_, show_hidden_);
}

void Browser::listed(const fs::path& folder, std::variant<std::vector<Entry>, std::string> result) {
  if (folder != folder_) return;  // a listing of a folder left meanwhile
  loading_ = false;
  if (auto* found = std::get_if<std::vector<Entry>>(&result)) {
    entries_ = std::move(*found);
  } else {
    error_ = std::get<std::string>(std::move(result));
  }
}

void Browser::pick(std::size_t row, bool extend) {
  if (row >= entries_.size()) return;
  // A copy, since visit() clears entries_ while the path is still needed.
  const Entry e = entries_[row];
  if (e.is_dir && !(extend && kind_ == PickKind::Folders)) {
    visit(e.path);
    return;
  }
  error_.reset();
  // Without `extend` the list is empty by now, so the row always ends up as the sole choice; with
  // it, a second pick of the same row takes it out.
  if (!extend) chosen_.clear();
  const auto at = std::find(chosen_.begin(), chosen_.end(), e.path);
  if (at != chosen_.end()) {
    chosen_.erase(at);
  } else {
    chosen_.push_back(e.path);
  }
}

void Browser::import(const std::vector<fs::path>& paths) {
  std::error_code ec;
  // A single folder is opened, not chosen, whatever the kind.
  if (paths.size() == 1 && fs::is_directory(paths[0], ec)) {
    visit(paths[0]);
    return;
  }
  auto checked = validated(kind_, paths);
  if (auto* message = std::get_if<std::string>(&checked)) {
    chosen_.clear();
    error_ = *message;
    return;
  }
  error_.reset();
  chosen_ = std::get<std::vector<fs::path>>(std::move(checked));
}

bool Browser::submit() {
  if (answered_ || error_) return false;
  if (chosen_.empty() && (kind_ == PickKind::Files || loading_)) return false;
  // With nothing chosen, the open folder itself is the answer; the test above rules this out for
  // files and during loading.
  std::vector<fs::path> answer = chosen_.empty() ? std::vector<fs::path>{folder_} : chosen_;
  auto checked = validated(kind_, answer);
  if (auto* message = std::get_if<std::string>(&checked)) {
    error_ = *message;
    return false;
  }
  // Set before the callback, so a submit() made from inside it returns false.
  answered_ = true;
  if (answer_) answer_(std::get<std::vector<fs::path>>(std::move(checked)));
  return true;
}

void Browser::toggle_hidden() {
  show_hidden_ = !show_hidden_;
  visit(folder_);
}

void Browser::key(Key key) {
  const std::size_t n = entries_.size();
  switch (key) {
    case Key::Up:
      if (n == 0) return;
      // With no highlight, Up starts at the last row and Down at the first; neither wraps around
      // at the ends.
      highlight_ = !highlight_ ? n - 1 : (*highlight_ == 0 ? 0 : *highlight_ - 1);
      return;
    case Key::Down:
      if (n == 0) return;
      highlight_ = !highlight_ ? 0 : std::min(*highlight_ + 1, n - 1);
      return;
    case Key::Space:
      if (highlight_) pick(*highlight_, true);
      return;
    case Key::Enter:
      if (chosen_.empty() && highlight_ && *highlight_ < n) {
        // Read before pick(), which empties entries_ when it enters a folder. For a file, pick()
        // chooses it and the same key press goes on to submit().
        const bool dir = entries_[*highlight_].is_dir;
        pick(*highlight_, false);
        if (dir) return;  // entered the folder
      }
      submit();
      return;
    case Key::CtrlEnter: submit(); return;
    case Key::Backspace: parent(); return;
  }
}

std::string Browser::status() const {
  if (error_) return *error_;
  if (chosen_.size() == 1) return chosen_.front().string();
  if (chosen_.size() > 1) return std::to_string(chosen_.size()) + " selected";
  return "Paste a path with Ctrl+V or drop it here";
}

std::string Browser::empty_text() const {
  if (loading_) return "Loading\u2026";
  if (error_) return "Folder unavailable";
  return kind_ == PickKind::Files ? "Empty folder" : "No subfolders";
}

// Follows submit()'s early tests but not its disk check, so submit() can still refuse and set
// error_.
bool Browser::can_confirm() const {
  return !error_ && (!chosen_.empty() || (kind_ != PickKind::Files && !loading_));
}

}  // namespace kelvo_desktop::model::path_picker
