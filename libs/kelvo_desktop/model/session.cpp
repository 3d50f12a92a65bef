/*
 * Turns the desktop's saved state into JSON text and back, and keeps it in small files. Readers go
 * through read_optional and then the JSON parser; writers build the complete text before
 * write_state_file runs, so a value that cannot be encoded throws before anything is written.
 * read_session_or_recover, record_last_workspace and resolve_start_folder absorb failures so that
 * a start can go on, while the plain readers and writers throw. Local paths are compared through
 * components(), which decides when two projects count as the same one. No state is held between
 * calls.
 */
#include "kelvo_desktop/model/session.hpp"

#include <cerrno>
#include <cstring>
#include <ostream>
#include <system_error>

#include "kelvo_base/error.hpp"
#include "kelvo_base/files.hpp"
#include "kelvo_base/text.hpp"

namespace kelvo_desktop::model {

namespace fs = std::filesystem;
using kelvo_base::Json;

namespace target {
Json json_write(const Local& local) {
  // Checked here because a path is raw bytes from the file system while JSON text must be UTF-8.
  // session_text and set_bookmark turn this JsonError into a kelvo_base::Error.
  if (!kelvo_base::is_valid_utf8(local.path)) throw kelvo_base::JsonError("path contains invalid UTF-8 characters");
  return Json(local.path);
}
Local json_read(kelvo_base::JsonTag<Local>, const Json& json) {
  return Local{kelvo_base::from_json<std::string>(json)};
}
Json json_write(const Ssh& ssh) { return Json(ssh.address); }
Ssh json_read(kelvo_base::JsonTag<Ssh>, const Json& json) { return Ssh{kelvo_base::from_json<std::string>(json)}; }
}  // namespace target

namespace completion {
// A missing marker is written as null, which the optional in json_read turns back into no marker.
Json json_write(const Seen& seen) { return seen.marker ? Json(*seen.marker) : Json(); }
Seen json_read(kelvo_base::JsonTag<Seen>, const Json& json) {
  return Seen{kelvo_base::from_json<std::optional<std::string>>(json)};
}
Json json_write(const Unread& unread) { return Json(unread.marker); }
Unread json_read(kelvo_base::JsonTag<Unread>, const Json& json) {
  return Unread{kelvo_base::from_json<std::string>(json)};
}
}  // namespace completion

namespace {

// Path components as the saved files compare them: repeated and trailing
// separators and "." steps after the first carry no meaning.
std::vector<std::string_view> components(std::string_view path) {
  // The parts are views into `path`, so the caller's string must outlive them. "/a//b/./c/" gives
  // "/", "a", "b", "c"; the root is a part of its own, which keeps "/a" different from "a".
  std::vector<std::string_view> out;
  if (!path.empty() && path.front() == '/') out.emplace_back("/");
  std::size_t i = 0;
  while (i < path.size()) {
    while (i < path.size() && path[i] == '/') ++i;
    std::size_t j = i;
    while (j < path.size() && path[j] != '/') ++j;
    if (j > i) {
      std::string_view part = path.substr(i, j - i);
      // A leading "." is kept, so "./a" and "a" differ, while "/./a" equals "/a" because the root
      // is already in the list. ".." is kept as it is, never resolved.
      if (part != "." || out.empty()) out.push_back(part);
    }
    i = j;
  }
  return out;
}

// Changes `s` only on a match, so callers can try several prefixes in turn on the same view.
bool strip_prefix(std::string_view& s, std::string_view prefix) {
  if (s.size() >= prefix.size() && s.substr(0, prefix.size()) == prefix) {
    s.remove_prefix(prefix.size());
    return true;
  }
  return false;
}

[[noreturn]] void fail_io(const std::string& what, const fs::path& path, const std::error_code& ec) {
  throw kelvo_base::Error(what + " " + path.string() + ": " + ec.message());
}

// None means the file does not exist. A failed directory test counts as "not a directory", which
// lets a missing file reach read_file_if_exists instead of ending here.
std::optional<std::string> read_optional(const fs::path& file) {
  std::error_code ec;
  if (fs::is_directory(file, ec)) throw kelvo_base::Error("failed to read " + file.string() + ": Is a directory");
  try {
    return kelvo_base::read_file_if_exists(file);
  } catch (const std::exception& e) {
    throw kelvo_base::Error("failed to read " + file.string() + ": " + e.what());
  }
}

void write_state_file(const fs::path& folder, std::string_view name, std::string_view text) {
  std::error_code ec;
  // A folder that already exists is not an error, so this can run before each write.
  fs::create_directories(folder, ec);
  if (ec) fail_io("failed to create", folder, ec);
  kelvo_base::write_file_atomic(folder / name, text);
}

}  // namespace

bool same_path(std::string_view a, std::string_view b) { return components(a) == components(b); }

bool same_target(const Target& a, const Target& b) {
  // With equal indexes the std::get calls below cannot throw.
  if (a.index() != b.index()) return false;
  if (const auto* la = std::get_if<target::Local>(&a)) return same_path(la->path, std::get<target::Local>(b).path);
  return std::get<target::Ssh>(a).address == std::get<target::Ssh>(b).address;
}

std::optional<std::string> last_component(std::string_view path) {
  auto parts = components(path);
  if (parts.empty()) return std::nullopt;
  std::string_view last = parts.back();
  // "." can only be last when it is the whole path. target_label falls back to the full path when
  // there is no name, so "/" is shown as "/".
  if (last == "/" || last == ".." || last == ".") return std::nullopt;
  return std::string(last);
}

std::optional<std::string> parent_path(std::string_view path) {
  auto parts = components(path);
  // A lone component has no parent, so "/" and "a" give none. Otherwise the last part is dropped:
  // "/a/b" gives "/a" and "/a" gives "/". This is purely textual, so "/a/.." gives "/a".
  if (parts.size() < 2) return std::nullopt;
  parts.pop_back();
  std::string out;
  for (std::string_view p : parts) {
    if (p == "/") {
      out = "/";
      continue;
    }
    // The root already ends in a slash; without this test "/a/b/c" would come back as "//a/b".
    if (!out.empty() && out.back() != '/') out += '/';
    out += p;
  }
  return out;
}

std::string target_label(const Target& t) {
  if (const auto* local = std::get_if<target::Local>(&t)) {
    auto name = last_component(local->path);
    return kelvo_base::from_utf8_lossy(name ? *name : local->path);
  }
  std::string_view rest = std::get<target::Ssh>(t).address;
  // The && chain stops at the first match, so at most one scheme is removed.
  if (!strip_prefix(rest, "ssh://") && !strip_prefix(rest, "lumo://")) strip_prefix(rest, "computesdk://");
  while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  const auto slash = rest.find('/');
  if (slash == std::string_view::npos) return std::string(rest);
  std::string_view host = rest.substr(0, slash);
  while (!host.empty() && host.back() == ':') host.remove_suffix(1);
  std::string_view after = rest.substr(slash + 1);
  std::string_view name = after.substr(after.rfind('/') == std::string_view::npos ? 0 : after.rfind('/') + 1);
  return std::string(name) + " \u00b7 " + std::string(host);
}

std::string target_detail(const Target& t) {
  if (const auto* local = std::get_if<target::Local>(&t)) return kelvo_base::from_utf8_lossy(local->path);
  const std::string& address = std::get<target::Ssh>(t).address;
  std::string_view rest = address;
  if (address.size() > 12 && strip_prefix(rest, "computesdk://")) return "ComputeSDK \u00b7 " + std::string(rest);
  if (strip_prefix(rest, "lumo://")) return "Lumo \u00b7 " + std::string(rest);
  return "SSH \u00b7 " + address;
}

bool same_completion(const Completion& a, const Completion& b) {
  if (a.index() != b.index()) return false;
  if (const auto* s = std::get_if<completion::Seen>(&a)) return s->marker == std::get<completion::Seen>(b).marker;
  if (const auto* u = std::get_if<completion::Unread>(&a)) return u->marker == std::get<completion::Unread>(b).marker;
  return true;
}

bool is_unread(const Completion& c) { return std::holds_alternative<completion::Unread>(c); }

Completion observe_completion(const Completion& previous, const std::optional<std::string>& marker) {
  // The first report after Unknown sets the baseline and counts as seen, even without a marker, so
  // a tab with no history is not flagged. From there: "a" gives Seen "a", "a" again changes
  // nothing, "b" gives Unread "b".
  if (std::holds_alternative<completion::Unknown>(previous)) return completion::Seen{marker};
  if (!marker) return previous;
  if (const auto* seen = std::get_if<completion::Seen>(&previous)) {
    if (seen->marker == marker) return previous;
  }
  // Reached from Seen with another marker, or from Unread with any marker. An unread tab stays
  // unread here, even if its marker is reported again.
  return completion::Unread{*marker};
}

bool operator==(const SavedTab& a, const SavedTab& b) {
  return a.host == b.host && a.folder == b.folder && a.selected == b.selected && a.thread == b.thread &&
         a.backend == b.backend && same_completion(a.completion, b.completion) && a.location == b.location &&
         a.draft == b.draft && a.images == b.images;
}

Target saved_tab_target(const SavedTab& tab, const Target& fallback) {
  // The host wins when a tab carries both.
  if (tab.host) return target::Ssh{*tab.host};
  if (tab.folder) return target::Local{*tab.folder};
  return fallback;
}

std::string session_text(const SavedSession& session) {
  // Folders and images are plain strings to the JSON record, so they are checked by hand in all
  // three lists. Local targets in open_sidebars are checked by their own json_write.
  for (const auto* list : {&session.tabs, &session.closed, &session.drafts}) {
    for (const SavedTab& tab : *list) {
      bool bad = (tab.folder && !kelvo_base::is_valid_utf8(*tab.folder));
      for (const auto& image : tab.images) bad = bad || !kelvo_base::is_valid_utf8(image);
      if (bad) throw kelvo_base::Error("path contains invalid UTF-8 characters");
    }
  }
  try {
    return kelvo_base::to_json_string(session);
  } catch (const kelvo_base::JsonError& e) {
    throw kelvo_base::Error(e.what());
  }
}

SavedSession read_session(const fs::path& folder) {
  const fs::path file = folder / "tabs.json";
  auto text = read_optional(file);
  if (!text) return SavedSession{};
  try {
    return kelvo_base::from_json_text<SavedSession>(*text);
  } catch (const kelvo_base::JsonError& e) {
    // Rethrown as kelvo_base::Error, the type read_session_or_recover catches; the message names
    // the file.
    throw kelvo_base::Error(std::string("failed to parse ") + file.string() + ": " + e.what());
  }
}

SavedSession read_session_or_recover(const fs::path& folder, std::ostream& err) {
  try {
    return read_session(folder);
  } catch (const kelvo_base::Error& e) {
    const fs::path file = folder / "tabs.json";
    fs::path aside = folder / "tabs.json.corrupt";
    std::error_code ec;
    // Moving the file away keeps its content from being replaced by the next save, which writes to
    // the same name. If the move fails the file stays where it is, and the message says so.
    fs::rename(file, aside, ec);
    if (ec) {
      err << "Read Zinto session: " << e.what() << " (could not move it aside: " << ec.message()
          << "); starting with an empty session\n";
    } else {
      err << "Read Zinto session: " << e.what() << "; moved it to " << aside.string()
          << " and started with an empty session\n";
    }
    return SavedSession{};
  }
}

void save_session(const SavedSession& session, const fs::path& folder) {
  // session_text runs first as an argument, so a session that cannot be encoded throws before the
  // folder is created.
  write_state_file(folder, "tabs.json", session_text(session));
}

std::vector<Target> read_bookmarks(const fs::path& folder) {
  const fs::path file = folder / "bookmarks.json";
  auto text = read_optional(file);
  if (!text) return {};
  try {
    return kelvo_base::from_json_text<std::vector<Target>>(*text);
  } catch (const kelvo_base::JsonError& e) {
    throw kelvo_base::Error(std::string("failed to parse ") + file.string() + ": " + e.what());
  }
}

std::vector<Target> set_bookmark(const fs::path& folder, const Target& t, bool on) {
  std::vector<Target> list = read_bookmarks(folder);
  // Removing before appending keeps one copy per target and moves a target bookmarked again to the
  // end. With `on` false and no match, the unchanged list is still written back.
  std::erase_if(list, [&](const Target& x) { return same_target(x, t); });
  if (on) list.push_back(t);
  std::string text;
  try {
    text = kelvo_base::to_json_string(list);
  } catch (const kelvo_base::JsonError& e) {
    throw kelvo_base::Error(e.what());
  }
  write_state_file(folder, "bookmarks.json", text);
  return list;
}

std::string last_workspace_text(std::string_view folder) {
  if (!kelvo_base::is_valid_utf8(folder)) throw kelvo_base::Error("path contains invalid UTF-8 characters");
  std::string out;
  kelvo_base::write_json_string(out, folder);
  return out;
}

std::string parse_last_workspace(std::string_view text) {
  // Only white space may follow the string; the JSON parser alone would also
  // accept leading white space, which the file never has.
  std::size_t end = text.size();
  while (end > 0 && (text[end - 1] == ' ' || text[end - 1] == '\t' || text[end - 1] == '\r' || text[end - 1] == '\n')) {
    --end;
  }
  try {
    Json value = kelvo_base::parse_json(text.substr(0, end));
    return kelvo_base::from_json<std::string>(value);
  } catch (const kelvo_base::JsonError& e) {
    throw kelvo_base::Error(std::string("failed to parse the last workspace: ") + e.what());
  }
}

void write_last_workspace(const fs::path& file, std::string_view folder) {
  // The path is split because write_state_file creates the folder before joining the name to it.
  write_state_file(file.parent_path(), file.filename().string(), last_workspace_text(folder));
}

void record_last_workspace(const fs::path& file, std::string_view folder, std::ostream& err) {
  try {
    write_last_workspace(file, folder);
  } catch (const std::exception& e) {
    err << "Save Zinto last workspace: " << e.what() << "\n";
  }
}

Target launch_target_for(const fs::path& cwd) {
  std::error_code ec;
  fs::path canonical = fs::canonical(cwd, ec);
  // Symbolic links are resolved, so one folder reached by two routes yields the same target and
  // same_target can match it.
  return target::Local{(ec ? cwd : canonical).string()};
}

StartFolder resolve_start_folder(const fs::path& cwd, const fs::path& last_workspace_file) {
  // same_path rather than a string compare, so "//" and "/." also count as the root.
  if (!same_path(cwd.string(), "/")) return StartIn{cwd.string()};
  try {
    auto text = read_optional(last_workspace_file);
    if (!text) return PromptForFolder{};
    std::string folder = parse_last_workspace(*text);
    std::error_code ec;
    // A saved "/" is refused, as it is the very case that led here. An error while testing the
    // folder reads as "not a folder" and also ends in the prompt.
    if (!fs::is_directory(folder, ec) || same_path(folder, "/")) return PromptForFolder{};
    return StartIn{folder};
  } catch (const std::exception&) {
    // an unreadable last workspace: the user picks a folder
    return PromptForFolder{};
  }
}

}  // namespace kelvo_desktop::model
