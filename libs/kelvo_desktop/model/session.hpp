// The desktop's saved session: what a project is (`Target`), one saved tab,
// the whole tabs.json, the shared bookmarks.json and the last-workspace
// file. Every file is compact JSON written atomically; a missing file reads
// as its empty value and anything else that fails to read is an error.
#pragma once

#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kelvo_base/json_record.hpp"
#include "kelvo_desktop/model/pane_layout.hpp"

namespace kelvo_desktop::model {

// What a project is: a folder on this machine or a remote address.
namespace target {
struct Local {
  std::string path;  // absolute folder path
};
struct Ssh {
  std::string address;  // kept verbatim: "ssh://…", "lumo://…", "computesdk://…" or an SSH destination
};
// {"Local": "/path"} and {"Ssh": "address"}.
kelvo_base::Json json_write(const Local& local);
Local json_read(kelvo_base::JsonTag<Local>, const kelvo_base::Json& json);
kelvo_base::Json json_write(const Ssh& ssh);
Ssh json_read(kelvo_base::JsonTag<Ssh>, const kelvo_base::Json& json);
constexpr auto json_variant(kelvo_base::JsonTag<std::variant<Local, Ssh>>) {
  return kelvo_base::externally_tagged<std::variant<Local, Ssh>>("Target", {"Local", "Ssh"});
}
}  // namespace target
using Target = std::variant<target::Local, target::Ssh>;

// Local paths compare component by component ("a/b" equals "a//b/"),
// remote addresses byte for byte; the two kinds never compare equal.
bool same_target(const Target& a, const Target& b);
bool same_path(std::string_view a, std::string_view b);
// The last path component, none for "/" or a path ending in "..".
std::optional<std::string> last_component(std::string_view path);
std::optional<std::string> parent_path(std::string_view path);

// Short display name and secondary text of a project.
std::string target_label(const Target& target);
std::string target_detail(const Target& target);

// Whether a tab's last reply has been looked at.
namespace completion {
struct Unknown {};
struct Seen {
  std::optional<std::string> marker;
};
struct Unread {
  std::string marker;
};
// "Unknown", {"Seen": marker-or-null}, {"Unread": marker}.
kelvo_base::Json json_write(const Seen& seen);
Seen json_read(kelvo_base::JsonTag<Seen>, const kelvo_base::Json& json);
kelvo_base::Json json_write(const Unread& unread);
Unread json_read(kelvo_base::JsonTag<Unread>, const kelvo_base::Json& json);
constexpr auto json_variant(kelvo_base::JsonTag<std::variant<Unknown, Seen, Unread>>) {
  return kelvo_base::externally_tagged<std::variant<Unknown, Seen, Unread>>("Completion",
                                                                          {"Unknown", "Seen", "Unread"});
}
}  // namespace completion
using Completion = std::variant<completion::Unknown, completion::Seen, completion::Unread>;
bool same_completion(const Completion& a, const Completion& b);
// The completion after the session reports `marker` (absent: none reported).
Completion observe_completion(const Completion& previous, const std::optional<std::string>& marker);
bool is_unread(const Completion& c);

// Which view of a thread a tab shows; {"view": "thread"|"team"|"roadmap", …}.
namespace tab_location {
struct Thread {
  friend bool operator==(const Thread&, const Thread&) = default;
};
struct Team {
  std::string team_id;
  std::string member_id;
  friend bool operator==(const Team&, const Team&) = default;
};
struct Roadmap {
  std::optional<std::string> path;
  friend bool operator==(const Roadmap&, const Roadmap&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<Team>) {
  using kelvo_base::field;
  return kelvo_base::record<Team>("Team", field("team_id", &Team::team_id), field("member_id", &Team::member_id))
      .struct_variant();
}
constexpr auto json_record(kelvo_base::JsonTag<Roadmap>) {
  using kelvo_base::field;
  return kelvo_base::record<Roadmap>("Roadmap", field("path", &Roadmap::path)).struct_variant();
}
constexpr auto json_variant(kelvo_base::JsonTag<std::variant<Thread, Team, Roadmap>>) {
  return kelvo_base::internally_tagged<std::variant<Thread, Team, Roadmap>>("TabLocation", "view",
                                                                          {"thread", "team", "roadmap"});
}
}  // namespace tab_location
using TabLocation = std::variant<tab_location::Thread, tab_location::Team, tab_location::Roadmap>;

struct SavedTab {
  std::optional<std::string> host;    // the Ssh address of the tab's project
  std::optional<std::string> folder;  // the Local folder of the tab's project
  bool selected = false;
  std::string thread;
  std::string backend;
  Completion completion;
  TabLocation location;
  std::string draft;
  std::vector<std::string> images;
};
bool operator==(const SavedTab& a, const SavedTab& b);

// The tab's project: its host, else its folder, else `fallback` (the start
// folder's project).
Target saved_tab_target(const SavedTab& tab, const Target& fallback);

struct SavedSession {
  std::vector<std::string> hosts;
  std::vector<SavedTab> tabs;
  std::uint64_t active = 0;
  std::vector<Layout> panes;  // leaves are indices into `tabs`
  std::vector<Target> open_sidebars;
  std::vector<SavedTab> closed;
  std::vector<SavedTab> drafts;
};

constexpr auto json_record(kelvo_base::JsonTag<SavedTab>) {
  using kelvo_base::field;
  return kelvo_base::record<SavedTab>(
      "SavedTab", field("host", &SavedTab::host).skip_if_absent(),
      field("folder", &SavedTab::folder).skip_if_absent(), field("selected", &SavedTab::selected).with_default(),
      field("thread", &SavedTab::thread), field("backend", &SavedTab::backend),
      field("completion", &SavedTab::completion).with_default(),
      field("location", &SavedTab::location).with_default(),
      field("draft", &SavedTab::draft).with_default().skip_if_empty(),
      field("images", &SavedTab::images).with_default().skip_if_empty());
}

constexpr auto json_record(kelvo_base::JsonTag<SavedSession>) {
  using kelvo_base::field;
  return kelvo_base::record<SavedSession>(
      "SavedSession", field("hosts", &SavedSession::hosts).with_default().skip_if_empty(),
      field("tabs", &SavedSession::tabs), field("active", &SavedSession::active),
      field("panes", &SavedSession::panes).with_default().skip_if_empty(),
      field("open_sidebars", &SavedSession::open_sidebars).with_default(),
      field("closed", &SavedSession::closed).with_default().skip_if_empty(),
      field("drafts", &SavedSession::drafts).with_default().skip_if_empty());
}

// The compact text of a session; fails with "path contains invalid UTF-8
// characters" for a folder that is not valid UTF-8.
std::string session_text(const SavedSession& session);

// tabs.json in `folder`: a missing file is the empty session; other read
// errors and JSON that does not match are thrown as kelvo_base::Error.
SavedSession read_session(const std::filesystem::path& folder);
// As read_session, but a tabs.json that cannot be read or parsed is renamed
// "tabs.json.corrupt" (kept for the user to inspect) with one line on `err`,
// and the empty session is returned so that the desktop still starts.
SavedSession read_session_or_recover(const std::filesystem::path& folder, std::ostream& err);
// Creates the folder and writes tabs.json atomically; throws on failure and
// leaves any previous file untouched.
void save_session(const SavedSession& session, const std::filesystem::path& folder);

// bookmarks.json in `folder`: a JSON array of targets, newest last.
std::vector<Target> read_bookmarks(const std::filesystem::path& folder);
// Reads the list (its error stops everything: a bad file is never
// overwritten), removes every copy of `target`, appends it when `on`, writes
// the list back and returns it.
std::vector<Target> set_bookmark(const std::filesystem::path& folder, const Target& target, bool on);

// The last-workspace file: one JSON string holding the absolute folder of the
// most recent start. Trailing white space is accepted, anything else is not.
std::string last_workspace_text(std::string_view folder);
std::string parse_last_workspace(std::string_view text);
void write_last_workspace(const std::filesystem::path& file, std::string_view folder);
// Writes it and, on failure, warns with one line on `err` (the start goes on).
void record_last_workspace(const std::filesystem::path& file, std::string_view folder, std::ostream& err);

// The start folder's project: the folder canonicalised, or as given when
// that fails.
Target launch_target_for(const std::filesystem::path& cwd);

// Where a start lands. A program started from a desktop launcher runs in "/":
// it reopens the last workspace when that is still a folder, else asks for
// one. Any other working folder is used as it is.
struct StartIn {
  std::string folder;
};
struct PromptForFolder {};
using StartFolder = std::variant<StartIn, PromptForFolder>;
StartFolder resolve_start_folder(const std::filesystem::path& cwd, const std::filesystem::path& last_workspace_file);

}  // namespace kelvo_desktop::model
