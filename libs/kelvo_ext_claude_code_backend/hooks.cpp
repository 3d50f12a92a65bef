/*
 * Builds the hook settings that make Claude Code drop its events as files in a state folder, and
 * reads those files back as typed events. The shell commands write under a temporary name and
 * rename when done; drain collects the finished "event." and "request." files, oldest first, and
 * deletes them. A request's command keeps polling until reply has written the file with the same
 * token, or the folder is gone. The file names in the commands and in drain are one protocol and
 * must change together. questions converts a tool's input into the backend's question form.
 */
#include "kelvo_ext_claude_code_backend/hooks.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <system_error>
#include <utility>

#include "kelvo_base/error.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_ext_claude_code_backend/store.hpp"

namespace kelvo_ext_claude_code_backend::hooks {

using kelvo_base::Error;
using kelvo_base::Json;
namespace fs = std::filesystem;

namespace {

// Null counts as present here. The reference points into `value` and must not outlive it.
const Json& required(const Json& value, std::string_view key) {
  const Json* found = value.find(key);
  if (found == nullptr) throw Error("missing field `" + std::string(key) + "`");
  return *found;
}

std::string required_string(const Json& value, std::string_view key) {
  const Json& found = required(value, key);
  if (!found.is_string()) throw Error("invalid type for `" + std::string(key) + "`, expected a string");
  return found.get_string();
}

// Absent and null both give none, but another type throws, which makes parse_event refuse the
// whole event.
std::optional<std::string> optional_string(const Json& value, std::string_view key) {
  const Json* found = value.find(key);
  if (found == nullptr || found->is_null()) return std::nullopt;
  if (!found->is_string()) throw Error("invalid type for `" + std::string(key) + "`, expected a string");
  return found->get_string();
}

Json hook_group(std::string command, int timeout, const std::optional<std::string>& matcher) {
  Json hook{{"type", "command"}, {"command", std::move(command)}, {"timeout", timeout}};
  Json group{{"hooks", Json::array({std::move(hook)})}};
  // Without a matcher the hook applies to every tool, so the key is left out and not written as
  // null.
  if (matcher) group.get_object().push_back_new("matcher", *matcher);
  return group;
}

// The length must match the twelve X's of the mktemp pattern in spool; with another count there,
// drain would skip every file.
bool is_token(std::string_view text) {
  return text.size() == 12 &&
         std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
         });
}

}  // namespace

// Fields not asked for are ignored, so added ones do no harm. A missing or mistyped field throws,
// which drain answers by dropping the file. Tool inputs and responses are taken as they come,
// whatever their JSON type.
Event parse_event(const Json& value) {
  if (!value.is_object()) throw Error("a hook input is not an object");
  const std::string tag = required_string(value, "hook_event_name");
  if (tag == "MessageDisplay") {
    const Json& index = required(value, "index");
    if (!index.is_uint()) throw Error("invalid type for `index`, expected an unsigned integer");
    return event::MessageDisplay{required_string(value, "message_id"), index.get_uint(),
                                 required_string(value, "delta")};
  }
  if (tag == "PreToolUse") {
    return event::PreToolUse{required_string(value, "tool_name"), required_string(value, "tool_use_id"),
                             required(value, "tool_input")};
  }
  if (tag == "PermissionRequest") {
    return event::PermissionRequest{required_string(value, "tool_name"), required(value, "tool_input")};
  }
  if (tag == "PostToolUse") {
    return event::PostToolUse{required_string(value, "tool_name"), required_string(value, "tool_use_id"),
                              required(value, "tool_response")};
  }
  if (tag == "PostToolUseFailure") {
    return event::PostToolUseFailure{required_string(value, "tool_name"), required_string(value, "tool_use_id"),
                                     required_string(value, "error")};
  }
  if (tag == "Stop") return event::Stop{optional_string(value, "last_assistant_message")};
  if (tag == "StopFailure") {
    return event::StopFailure{optional_string(value, "error"), optional_string(value, "last_assistant_message")};
  }
  throw Error("unknown hook event " + kelvo_base::debug_quote(tag));
}

namespace settings_parts {

// Keeps the latest input under a fixed name. It is written to a name ending in the shell's process
// id, say "session.json.4711", and then renamed, so a reader finds a whole file. `file_name`
// becomes shell text as it stands and so must hold no characters special to the shell.
Json file_hook(const std::string& file_name) {
  std::string command = "state=\"$KELVO_CLAUDE_TERMINAL_STATE\"; test -d \"$state\" && cat > \"$state/" + file_name +
                        ".$$\" && mv \"$state/" + file_name + ".$$\" \"$state/" + file_name + "\"";
  return hook_group(std::move(command), 5, std::nullopt);
}

Json spool(const std::optional<std::string>& matcher, bool wait_for_reply) {
  // mktemp gives each call its own file, and the text after its last dot becomes the token:
  // "pending.aB3dE5fG7hJ9" yields "aB3dE5fG7hJ9". The "|| exit 0" parts end the hook quietly, with
  // no decision, when the folder is gone or cannot be written.
  std::string command =
      "state=\"$KELVO_CLAUDE_TERMINAL_STATE\"\n"
      "test -d \"$state\" || exit 0\n"
      "pending=$(mktemp \"$state/pending.XXXXXXXXXXXX\") || exit 0\n"
      "token=${pending##*.}\n"
      "cat > \"$pending\" || exit 0\n";
  if (wait_for_reply) {
    // What the command prints is the hook's answer to Claude Code, so the reply file is copied to
    // standard output and then removed. Removing the state folder also ends the loop, which frees
    // a waiting hook without an answer.
    command +=
        "\n"
        "mv \"$pending\" \"$state/request.$token\" || exit 0\n"
        "reply=\"$state/reply.$token\"\n"
        "while test -d \"$state\" && ! test -f \"$reply\"; do sleep 0.1; done\n"
        "test -f \"$reply\" && cat \"$reply\"\n"
        "unlink \"$reply\" 2>/dev/null || :\n";
  } else {
    // The rename publishes the file: drain ignores "pending." names and so does not read a
    // half-written input. It also keeps the modification time by which drain sorts.
    command += "mv \"$pending\" \"$state/event.$token\"";
  }
  // In seconds. A waiting hook needs time for someone to answer; the others just write a file.
  return hook_group(std::move(command), wait_for_reply ? 120 : 5, matcher);
}

}  // namespace settings_parts

std::string settings() {
  using settings_parts::file_hook;
  using settings_parts::spool;
  const std::optional<std::string> none;
  // An AskUserQuestion call matches both PreToolUse groups, so it leaves an event file and also a
  // request file that waits for a reply. SessionStart and UserPromptSubmit use fixed names, which
  // drain does not pick up.
  Json hooks{
      {"SessionStart", Json::array({file_hook("session.json")})},
      {"UserPromptSubmit", Json::array({file_hook("prompt.json")})},
      {"MessageDisplay", Json::array({spool(none, false)})},
      {"PreToolUse", Json::array({spool(none, false), spool(std::string("AskUserQuestion"), true)})},
      {"PermissionRequest", Json::array({spool(none, true)})},
      {"PostToolUse", Json::array({spool(none, false)})},
      {"PostToolUseFailure", Json::array({spool(none, false)})},
      {"Stop", Json::array({spool(none, false)})},
      {"StopFailure", Json::array({spool(none, false)})},
  };
  return kelvo_base::to_json_string(Json{{"hooks", std::move(hooks)}});
}

// Reading consumes: a file is deleted as it is handled, so a later call does not report it again.
std::vector<Observation> drain(const fs::path& folder) {
  struct Found {
    std::string name;  // all in one folder: comparing names compares the paths
    fs::path path;
    fs::file_time_type modified;
    std::optional<fs::path> reply;
  };
  std::vector<Found> found;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) throw Error("list " + folder.string() + ": " + ec.message());
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) throw Error("list " + folder.string() + ": " + ec.message());
    const std::string name = it->path().filename().string();
    if (!kelvo_base::is_valid_utf8(name)) continue;
    // Split at the first dot: "session.json" fails on its kind, and "event.a.b" on its token,
    // which may hold no dot.
    const std::size_t dot = name.find('.');
    if (dot == std::string::npos) continue;
    const std::string_view kind = std::string_view(name).substr(0, dot);
    const std::string_view token = std::string_view(name).substr(dot + 1);
    if ((kind != "event" && kind != "request") || !is_token(token)) continue;
    Found file{name, it->path(), {}, std::nullopt};
    // "request.aB3dE5fG7hJ9" is answered in "reply.aB3dE5fG7hJ9", the name its hook polls for. A
    // set `reply` thus marks an observation that a hook is waiting on.
    if (kind == "request") file.reply = folder / ("reply." + std::string(token));
    file.modified = fs::last_write_time(it->path(), ec);
    if (ec) throw Error("read the time of " + it->path().string() + ": " + ec.message());
    found.push_back(std::move(file));
  }
  // Times were read once, before sorting, so the comparison stays consistent even if files change
  // meanwhile. Equal times fall back to the name, which is unique within the folder.
  std::stable_sort(found.begin(), found.end(), [](const Found& a, const Found& b) {
    if (a.modified != b.modified) return a.modified < b.modified;
    return a.name < b.name;
  });
  std::vector<Observation> out;
  for (Found& file : found) {
    // Declared outside the try so that a file that fails to parse still reaches the removal below
    // and is not met again on the next pass.
    std::optional<Event> event;
    try {
      event = parse_event(store::read_json_value(file.path));
    } catch (const std::exception&) {
      // Unreadable or unknown: dropped; a request among them stays unanswered.
    }
    // remove gives false without an error when the file is already gone, which is accepted.
    if (!fs::remove(file.path, ec) && ec) throw Error("remove " + file.path.string() + ": " + ec.message());
    if (event) out.push_back(Observation{std::move(*event), std::move(file.reply)});
  }
  return out;
}

// The waiting hook prints this file as soon as it sees it, so `value` must be the complete hook
// output.
void reply(const fs::path& reply_path, const Json& value) {
  store::replace_file(reply_path, kelvo_base::to_json_string(value), false);
}

// All or nothing: one item that does not fit gives none for the whole input, so a caller does not
// get part of the questions.
std::optional<std::vector<kelvo_api::backend::BackendQuestion>> questions(const Json& tool_input) {
  const Json* list = tool_input.is_object() ? tool_input.find("questions") : nullptr;
  if (list == nullptr || !list->is_array()) return std::nullopt;
  std::vector<kelvo_api::backend::BackendQuestion> out;
  std::size_t position = 0;
  for (const Json& item : list->get_array()) {
    ++position;
    if (!item.is_object()) return std::nullopt;
    const Json* multi = item.find("multiSelect");
    // A question with several answers cannot be shown in this form. A missing, false or
    // non-boolean multiSelect is taken as a single choice.
    if (multi && multi->is_bool() && multi->get_bool()) return std::nullopt;
    const Json* question = item.find("question");
    if (question == nullptr || !question->is_string()) return std::nullopt;
    const Json* options = item.find("options");
    if (options == nullptr || !options->is_array()) return std::nullopt;
    kelvo_api::backend::BackendQuestion entry;
    // Ids are positions counted from 1, so two questions get "1" and "2".
    entry.id = std::to_string(position);
    entry.question = question->get_string();
    for (const Json& option : options->get_array()) {
      const Json* label = option.is_object() ? option.find("label") : nullptr;
      if (label == nullptr || !label->is_string()) return std::nullopt;
      entry.options.push_back(label->get_string());
    }
    out.push_back(std::move(entry));
  }
  // A returned list therefore holds at least one question, though a question's own options may be
  // empty.
  if (out.empty()) return std::nullopt;
  return out;
}

}  // namespace kelvo_ext_claude_code_backend::hooks
