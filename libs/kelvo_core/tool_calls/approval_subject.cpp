#include "kelvo_core/tool_calls/approval_subject.hpp"

#include <algorithm>
#include <filesystem>
#include <string_view>
#include <utility>
#include <variant>

#include "kelvo_base/error.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_config/env.hpp"
#include "kelvo_edit_core/patch.hpp"
#include "kelvo_core/tool_calls/policy_gate.hpp"

namespace kelvo_core::tool_calls {

using kelvo_base::Json;

namespace {

// A prompt shows a change, not a whole file: longer diffs are cut.
constexpr std::size_t kDiffLimit = 16 * 1024;

const std::string* string_at(const Json& arguments, std::string_view key) {
  const Json* value = arguments.find(key);
  return value && value->is_string() ? &value->get_string() : nullptr;
}

std::string joined_words(const Json& words) {
  std::string out;
  for (const Json& word : words.get_array()) {
    if (!out.empty()) out += ' ';
    out += word.is_string() ? word.get_string() : kelvo_base::to_json_string(word);
  }
  return out;
}

std::optional<std::string> command_of(const Json& arguments) {
  for (std::string_view key : {"command", "cmd", "input", "argv"}) {
    const Json* value = arguments.find(key);
    if (!value) continue;
    if (value->is_string()) return value->get_string();
    if (value->is_array()) return joined_words(*value);
  }
  if (const std::string* chars = string_at(arguments, "chars")) {
    const Json* session = arguments.find("session_id");
    return "input to session " + (session ? kelvo_base::to_json_string(*session) : std::string("?")) + ": " + *chars;
  }
  return std::nullopt;
}

std::string absolute_in(const std::optional<std::string>& root, const std::string& path) {
  // The file tools and the shell's folder read "~/x" and "user://x" in the
  // home folder, and "workspace://x" in the workspace.
  const std::string_view trimmed = kelvo_base::trim(path);
  if (root && trimmed.starts_with("workspace://")) {
    std::string_view rest = trimmed.substr(12);
    while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
    return (std::filesystem::path(*root) / std::string(rest)).lexically_normal().string();
  }
  if (trimmed.starts_with('~') || trimmed.starts_with("user://")) {
    try {
      const std::filesystem::path home = kelvo_config::expand_home(trimmed);
      if (home.is_absolute()) return home.lexically_normal().string();
    } catch (const kelvo_base::Error&) {
      // no home folder: the tool fails on the path as well
    }
  }
  if (!root || std::filesystem::path(path).is_absolute()) return path;
  return (std::filesystem::path(*root) / path).lexically_normal().string();
}

// Where a path leads once its links are followed, when that is elsewhere
// than `absolute`, the place the tool reads `shown` as: a link in the
// workspace (`docs` to ~/.ssh) can take a change or a command anywhere, and
// the prompt must say where.
std::string followed(const std::string& shown, const std::string& absolute) {
  if (!std::filesystem::path(absolute).is_absolute()) return shown;
  std::error_code ec;
  const std::filesystem::path real = std::filesystem::weakly_canonical(absolute, ec);
  if (ec || real.empty() || real == std::filesystem::path(absolute).lexically_normal()) return shown;
  return real.string();
}

std::string followed_in(const std::optional<std::string>& root, const std::string& path) {
  const std::string absolute = absolute_in(root, path);
  return followed(absolute, absolute);
}

// Arguments beside the command that change what runs it: another program
// than the tool's own shell, no login shell, or a session already running.
bool names_how_it_runs(const Json& arguments) {
  for (std::string_view key : {"shell", "login", "session_id"}) {
    if (const Json* value = arguments.find(key); value && !value->is_null()) return true;
  }
  return false;
}

// The files a patch touches, read by the parser the tool reads it with (it
// takes a header behind blanks, which a scan of line starts would miss);
// a patch it refuses changes nothing, and its headers are shown as written.
void add_patch_paths(const std::optional<std::string>& root, std::string_view patch, std::vector<std::string>& paths) {
  namespace patch_api = kelvo_edit_core::patch;
  std::vector<std::string> named;
  try {
    for (const patch_api::Hunk& hunk : patch_api::parse_patch(patch).hunks) {
      std::visit([&named](const auto& h) { named.push_back(h.path); }, hunk);
      const auto* update = std::get_if<patch_api::UpdateFile>(&hunk);
      if (update && update->move_path) named.push_back(*update->move_path);
    }
  } catch (const std::exception&) {
    named.clear();
    for (std::string_view prefix : {"*** Update File: ", "*** Add File: ", "*** Delete File: ", "*** Move to: "}) {
      for (std::size_t at = patch.find(prefix); at != std::string_view::npos; at = patch.find(prefix, at + 1)) {
        if (at != 0 && patch[at - 1] != '\n') continue;
        std::size_t end = patch.find('\n', at);
        std::string_view rest =
            patch.substr(at + prefix.size(), end == std::string_view::npos ? end : end - at - prefix.size());
        rest = kelvo_base::trim(rest);
        if (!rest.empty()) named.emplace_back(rest);
      }
    }
  }
  // A patch's paths are the workspace's, "~" included.
  for (const std::string& path : named) {
    const std::filesystem::path given(path);
    if (!root || given.is_absolute()) {
      paths.push_back(followed(path, path));
    } else {
      paths.push_back(followed(path, (std::filesystem::path(*root) / given).lexically_normal().string()));
    }
  }
}

// Written no further than one byte past the limit: what follows is cut anyway
// (a whole file to write need not be copied to show its first lines).
void append_lines(std::string& out, char sign, std::string_view text) {
  while (!text.empty()) {
    if (out.size() > kDiffLimit) return;
    const std::size_t end = text.find('\n');
    out += sign;
    const std::size_t room = kDiffLimit + 1 - std::min(out.size(), kDiffLimit + 1);
    out.append(text.substr(0, std::min(end, room)));
    if (out.size() > kDiffLimit) return;
    out += '\n';
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
}

// The change of an editing call as diff lines, up to one byte past the limit;
// nothing for other calls.
std::optional<std::string> diff_of(const kelvo_api::tools::ToolCall& call, const std::string* path) {
  const Json& arguments = call.arguments;
  if (const std::string* patch = string_at(arguments, "patch")) return patch->substr(0, kDiffLimit + 1);
  if (!path) return std::nullopt;
  std::string out = "--- " + *path + "\n+++ " + *path + "\n";
  auto one_edit = [&out](const Json& edit) {
    const std::string* before = string_at(edit, "old_string");
    const std::string* after = string_at(edit, "new_string");
    if (!before || !after) return false;
    out += "@@\n";
    append_lines(out, '-', *before);
    append_lines(out, '+', *after);
    return true;
  };
  if (const Json* edits = arguments.find("edits"); edits && edits->is_array()) {
    bool any = false;
    for (const Json& edit : edits->get_array()) any = one_edit(edit) || any;
    if (any) return out;
    return std::nullopt;
  }
  if (one_edit(arguments)) return out;
  if (const std::string* content = string_at(arguments, "content")) {
    out += "@@\n";
    append_lines(out, '+', *content);
    return out;
  }
  return std::nullopt;
}

}  // namespace

kelvo_api::events::core_events::ApprovalSubject approval_subject(const kelvo_api::tools::ToolCall& call,
                                                                 kelvo_api::tools::ToolSource source,
                                                                 const std::optional<std::string>& root) {
  kelvo_api::events::core_events::ApprovalSubject subject;
  const Json& arguments = call.arguments;
  const bool object = arguments.is_object();
  const bool mcp = call.name.starts_with("mcp__");
  if (mcp) {
    std::string_view rest = std::string_view(call.name).substr(5);
    if (std::size_t split = rest.find("__"); split != std::string_view::npos) {
      subject.server = std::string(rest.substr(0, split));
      subject.tool = std::string(rest.substr(split + 2));
    }
  }
  if (mcp || source != kelvo_api::tools::ToolSource::BuiltIn) subject.arguments = arguments;
  if (!object) return subject;

  const bool process = looks_like_process(call.name);
  if (process || looks_like_write(call)) subject.command = command_of(arguments);
  // The built-in command tools run the command without its surrounding
  // blank lines (input to a running session goes as it is): shown with them,
  // forty empty lines could push what runs out of the prompt.
  const Json* session = arguments.find("session_id");
  const bool feeds_session = (session && !session->is_null()) || arguments.find("chars");
  if (subject.command && source == kelvo_api::tools::ToolSource::BuiltIn && !feeds_session) {
    subject.command = std::string(kelvo_base::trim(*subject.command));
  }
  if (subject.command && !subject.arguments && names_how_it_runs(arguments)) subject.arguments = arguments;
  if (subject.command || process) {
    const std::string* folder = string_at(arguments, "workdir");
    if (!folder) folder = string_at(arguments, "cwd");
    if (folder) {
      subject.cwd = followed_in(root, std::string(unquoted_folder(*folder)));
    } else if (root) {
      subject.cwd = *root;
    }
  }

  const std::string* path = string_at(arguments, "path");
  if (!path) path = string_at(arguments, "file_path");
  if (path) subject.paths.push_back(followed_in(root, *path));
  if (const Json* many = arguments.find("paths"); many && many->is_array()) {
    for (const Json& entry : many->get_array()) {
      if (entry.is_string()) subject.paths.push_back(followed_in(root, entry.get_string()));
    }
  }
  if (const std::string* patch = string_at(arguments, "patch")) add_patch_paths(root, *patch, subject.paths);

  if (!mcp && (looks_like_write(call) || string_at(arguments, "patch"))) {
    if (auto diff = diff_of(call, path)) {
      if (diff->size() > kDiffLimit) {
        std::size_t cut = kDiffLimit;
        // Not inside a UTF-8 sequence.
        while (cut > 0 && (static_cast<unsigned char>((*diff)[cut]) & 0xC0) == 0x80) --cut;
        diff->resize(cut);
        *diff += "\n… (cut)\n";
      }
      subject.diff = std::move(*diff);
    }
  }
  return subject;
}

}  // namespace kelvo_core::tool_calls
