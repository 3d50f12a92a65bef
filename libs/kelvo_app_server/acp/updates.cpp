/*
 * Translates between the app server's JSON and the editor's: notifications and stored items become
 * "session/update" payloads, prompt blocks become turn input. Live events go through
 * acp_session_update and history through replay_item, and both use the same tool call builders, so
 * a replayed call looks like a live one. A tool's kind comes from its announced effect where there
 * is one and from its name otherwise. OpenToolCalls watches the updates, so that calls left
 * without an end can be reported as failed.
 */
#include "kelvo_app_server/acp/updates.hpp"

#include <algorithm>
#include <array>

#include "kelvo_api/tool_display.hpp"
#include "kelvo_api/tool_effect.hpp"
#include "kelvo_app_server/acp/support.hpp"
#include "kelvo_base/text.hpp"

namespace kelvo_app_server::acp {
namespace {

Json text_block(std::string text) { return Json{{"type", "text"}, {"text", std::move(text)}}; }

// A null message_id leaves "messageId" out instead of sending it empty.
Json chunk(std::string_view kind, Json content, const std::string* message_id) {
  Json update{{"sessionUpdate", std::string(kind)}, {"content", std::move(content)}};
  if (message_id) update["messageId"] = *message_id;
  return update;
}

// "inProgress" -> "in_progress"; anything unknown reads as in progress.
std::string acp_status(const Json& item) {
  // A status that is absent or not a string also reads as in progress.
  const std::string* status = str_member(item, "status");
  if (status && *status == "completed") return "completed";
  if (status && *status == "failed") return "failed";
  return "in_progress";
}

// True only for an object with this type, so callers may use item.find freely afterwards.
bool is_tool_execution(const Json& item) {
  const std::string* type = str_member(item, "type");
  return type && *type == "toolExecution";
}

}  // namespace

// Wraps a finished update in the envelope that names its session.
kelvo_protocol::JsonRpcNotification session_update_notification(std::string_view session_id, Json update) {
  kelvo_protocol::JsonRpcNotification note;
  note.method = "session/update";
  note.params = Json{{"sessionId", std::string(session_id)}, {"update", std::move(update)}};
  return note;
}

// Gives nothing for names without the prefix, so the caller goes on with its own rules. Reader
// names must match in full: "cua_list_apps" is "read", while "cua_click" and other prefixed names
// are "execute".
std::optional<std::string> desktop_kind(std::string_view name) {
  if (name.size() < 4 || name.substr(0, 4) != "cua_") return std::nullopt;
  static constexpr std::array<std::string_view, 5> kReaders{"cua_list_apps", "cua_list_windows", "cua_get_window_state",
                                                            "cua_get_desktop_state", "cua_get_browser_state"};
  for (std::string_view reader : kReaders) {
    if (name == reader) return "read";
  }
  return "execute";
}

namespace {

// The kind a name's words tell; with `guess_commands`, also the words that
// guess a name runs commands, which only a call of unknown effect needs (an
// editor has always been told "execute" for them, so the guess stays this
// table's own rather than the terminal's narrower shell test).
std::string kind_by_name(std::string_view name, bool guess_commands) {
  // Must come before the word search: "cua_get_window_state" holds none of the words below and
  // would end as "other" instead of "read".
  if (auto kind = desktop_kind(name)) return *kind;
  const std::string lower = kelvo_base::to_ascii_lower(name);
  struct Group {
    // Three slots, with an empty string filling an unused one.
    std::array<std::string_view, 3> needles;
    std::string_view kind;
  };
  // The order decides when a name fits several groups, as the first match wins: "find_and_delete"
  // is "delete" because that group stands before "search".
  static constexpr Group kGroups[] = {{{"read", "list", "cat"}, "read"},
                                      {{"write", "edit", "patch"}, "edit"},
                                      {{"delete", "remove", ""}, "delete"},
                                      {{"grep", "search", "find"}, "search"}};
  static constexpr Group kCommandWords = {{"exec", "shell", "command"}, "execute"};
  auto named = [&](const Group& group) {
    return std::any_of(group.needles.begin(), group.needles.end(), [&](std::string_view needle) {
      // The empty filler must be skipped: find("") succeeds in any string, so otherwise every name
      // reaching the "delete" group would match it.
      return !needle.empty() && lower.find(needle) != std::string::npos;
    });
  };
  for (const Group& group : kGroups) {
    if (named(group)) return std::string(group.kind);
  }
  // Tried last, so a more telling word wins: "search_command" is "search", not "execute".
  if (guess_commands && named(kCommandWords)) return std::string(kCommandWords.kind);
  return "other";
}

// item must be an object; both callers have checked that through is_tool_execution. An effect that
// is absent, or for which read_announced_effect gives nothing, falls back to the name with the
// command guess.
std::string item_kind(const Json& item, const std::string& title) {
  const Json* effect = item.find("effect");
  return tool_kind(title, effect ? kelvo_api::tools::read_announced_effect(*effect) : std::nullopt);
}

}  // namespace

std::string tool_kind_for_name(std::string_view name) { return kind_by_name(name, true); }

// The effect outranks the name where it says something definite; the name then only refines it.
std::string tool_kind(std::string_view name, std::optional<kelvo_api::tools::ToolEffect> effect) {
  using kelvo_api::tools::ToolEffect;
  // With no effect known the name is all there is, so words such as "shell" may suggest "execute".
  if (!effect) return tool_kind_for_name(name);
  switch (*effect) {
    case ToolEffect::RunsCommands:
    case ToolEffect::FeedsSessions: return "execute";
    case ToolEffect::ChangesFiles: {
      // The name can only turn "edit" into "delete": "delete_file" stays "delete", while
      // "read_config" with this effect is reported as "edit".
      std::string kind = kind_by_name(name, false);
      return kind == "delete" ? kind : "edit";
    }
    case ToolEffect::None: break;
  }
  // The tool has announced no effect, so command words are not taken as a hint: "shell_info" is
  // "other" here, but "execute" when the effect is unknown.
  return kind_by_name(name, false);
}

// Gives nothing for items that are not tool executions. An absent id or name becomes an empty
// string, so the update keeps its shape.
std::optional<Json> tool_call_started(const Json& item) {
  if (!is_tool_execution(item)) return std::nullopt;
  const std::string* id = str_member(item, "toolCallId");
  const std::string* name = str_member(item, "toolName");
  std::string title = name ? *name : std::string();
  Json update{{"sessionUpdate", "tool_call"}, {"toolCallId", id ? *id : std::string()}, {"title", title}};
  // The editor takes a missing kind as "other" and a missing status as
  // "pending", so those defaults are left out.
  if (std::string kind = item_kind(item, title); kind != "other") update["kind"] = kind;
  update["status"] = acp_status(item);
  const Json* input = item.find("input");
  // A null input is treated like an absent one.
  if (input && !input->is_null()) update["rawInput"] = *input;
  return update;
}

// Unlike the start, this names the kind even when it is "other". The status is taken from the
// item, not assumed to be "completed".
std::optional<Json> tool_call_completed(const Json& item) {
  if (!is_tool_execution(item)) return std::nullopt;
  const std::string* id = str_member(item, "toolCallId");
  const std::string* name = str_member(item, "toolName");
  std::string title = name ? *name : std::string();
  Json update{{"sessionUpdate", "tool_call_update"},
              {"toolCallId", id ? *id : std::string()},
              {"kind", item_kind(item, title)},
              {"status", acp_status(item)},
              {"title", title}};
  // Collects the output, the error and the image in this order; a call that failed after printing
  // something shows both texts. With none of them, "content" is left out.
  Json content = Json::array();
  if (const std::string* output = str_member(item, "output")) {
    content.push_back(Json{{"type", "content"}, {"content", text_block(*output)}});
  }
  if (const std::string* error = str_member(item, "error")) {
    content.push_back(Json{{"type", "content"}, {"content", text_block(*error)}});
  }
  if (auto image = kelvo_api::transcript::tool_result_image(item.find("input"))) {
    content.push_back(
        Json{{"type", "content"},
             {"content", Json{{"type", "image"}, {"data", std::string(image->data)}, {"mimeType", std::string(image->media_type)}}}});
  }
  if (!content.empty()) update["content"] = std::move(content);
  return update;
}

// Must see the updates in the order they are sent: a "tool_call" opens an entry, a
// "tool_call_update" with a final status removes it. Updates without a string id are ignored.
void OpenToolCalls::track(const Json& update) {
  const std::string* kind = str_member(update, "sessionUpdate");
  const std::string* id = str_member(update, "toolCallId");
  if (!kind || !id) return;
  auto known = std::find_if(open_.begin(), open_.end(), [&](const OpenCall& call) { return call.id == *id; });
  if (*kind == "tool_call") {
    const std::string* title = str_member(update, "title");
    // The call's end keeps the kind it started with, which its tool's
    // effect may have decided; without one the name tells it again.
    std::string call_title = title ? *title : std::string();
    const std::string* call_kind = str_member(update, "kind");
    std::string kept_kind = call_kind ? *call_kind : tool_kind_for_name(call_title);
    // A repeated start with the same id changes nothing; the first title and kind are kept.
    if (known == open_.end()) open_.push_back(OpenCall{*id, std::move(call_title), std::move(kept_kind)});
    return;
  }
  const std::string* status = str_member(update, "status");
  // An update without a status, such as patch progress, or one still in progress leaves the call
  // open.
  if (*kind == "tool_call_update" && status && (*status == "completed" || *status == "failed") &&
      known != open_.end()) {
    open_.erase(known);
  }
}

// Builds one failed update per open call, in the order the calls started, and empties the list, so
// a second call returns nothing.
std::vector<Json> OpenToolCalls::take_unfinished() {
  std::vector<Json> out;
  out.reserve(open_.size());
  for (OpenCall& call : open_) {
    out.push_back(Json{{"sessionUpdate", "tool_call_update"},
                       {"toolCallId", std::move(call.id)},
                       {"kind", std::move(call.kind)},
                       {"status", "failed"},
                       {"title", std::move(call.title)}});
  }
  // The strings above were moved out, so the entries must not be used again.
  open_.clear();
  return out;
}

// Carries just the patch as raw input and no status, so it does not end the call for
// OpenToolCalls.
Json patch_progress_update(const Json& progress) {
  const std::string* tool_id = str_member(progress, "toolId");
  const std::string* patch = str_member(progress, "patch");
  return Json{{"sessionUpdate", "tool_call_update"},
              {"toolCallId", tool_id ? *tool_id : std::string()},
              {"rawInput", Json{{"patch", patch ? *patch : std::string()}}}};
}

// Returns nothing for methods the editor has no update for and for params that lack the expected
// members; neither is an error.
std::optional<kelvo_protocol::JsonRpcNotification> acp_session_update(
    std::string_view session_id, const kelvo_protocol::JsonRpcNotification& notification) {
  const std::string& method = notification.method;
  const Json& params = notification.params;
  std::optional<Json> update;
  if (method == "item/started" || method == "item/completed") {
    const Json* event = params.is_object() ? params.find("event") : nullptr;
    const std::string* type = event ? str_member(*event, "type") : nullptr;
    const Json* item = event && event->is_object() ? event->find("item") : nullptr;
    // The event's own type picks the builder, not the method name; both methods share this branch.
    if (type && item && *type == "itemStarted") update = tool_call_started(*item);
    if (type && item && *type == "itemCompleted") update = tool_call_completed(*item);
  } else if (method == "item/agentMessage/delta" || method == "item/reasoning/textDelta" ||
             method == "item/reasoning/summaryTextDelta") {
    const Json* event = params.is_object() ? params.find("event") : nullptr;
    const std::string* type = event ? str_member(*event, "type") : nullptr;
    if (!type || *type != "itemDelta") return std::nullopt;
    const std::string* item_id = str_member(*event, "itemId");
    // Dereferencing event is sound here: type was found, so event is a non-null object.
    const Json* delta = event->find("delta");
    const std::string* delta_type = delta ? str_member(*delta, "type") : nullptr;
    const std::string* text = delta ? str_member(*delta, "delta") : nullptr;
    if (!item_id || !delta_type || !text) return std::nullopt;
    if (*delta_type == "agentMessageText") {
      // The item id becomes the message id, so the pieces of one item carry the same id and can be
      // joined by the editor.
      update = chunk("agent_message_chunk", text_block(*text), item_id);
    } else if (*delta_type == "reasoningText" || *delta_type == "reasoningSummaryText") {
      update = chunk("agent_thought_chunk", text_block(*text), item_id);
    }
  } else if (method == "item/applyPatch/progress") {
    // Both strings are required here, since the builder would fill an absent one with an empty
    // string.
    if (str_member(params, "toolId") && str_member(params, "patch")) update = patch_progress_update(params);
  }
  if (!update) return std::nullopt;
  return session_update_notification(session_id, std::move(*update));
}

// Turns one stored item into the updates that show it again. Several may come from one item, and
// an unknown or absent type gives an empty list.
std::vector<Json> replay_item(const Json& item) {
  std::vector<Json> out;
  const std::string* type = str_member(item, "type");
  if (!type) return out;
  const std::string* id = str_member(item, "id");
  auto text_of = [&](std::string_view key) {
    const std::string* text = str_member(item, key);
    // An absent text becomes an empty chunk, so the message itself still appears.
    return text ? *text : std::string();
  };
  if (*type == "userMessage") {
    out.push_back(chunk("user_message_chunk", text_block(text_of("text")), id));
    if (const Json* images = item.find("images"); images && images->is_array()) {
      for (const Json& image : images->get_array()) {
        const std::string* url = str_member(image, "image_url");
        // An image without a string "image_url" is skipped; the others follow the text under the
        // same message id.
        if (!url) continue;
        out.push_back(chunk("user_message_chunk", Json{{"type", "resource_link"}, {"name", "Image"}, {"uri", *url}}, id));
      }
    }
  } else if (*type == "agentMessage") {
    out.push_back(chunk("agent_message_chunk", text_block(text_of("text")), id));
  } else if (*type == "compaction") {
    // Summaries and errors have no update type of their own here and are shown as agent messages.
    out.push_back(chunk("agent_message_chunk", text_block(text_of("summary")), id));
  } else if (*type == "error") {
    out.push_back(chunk("agent_message_chunk", text_block(text_of("message")), id));
  } else if (*type == "reasoning") {
    std::string text;
    // Tracks whether an entry was added, which text.empty() could not tell if the first entry is
    // empty. Summary ["a", "b"] with content ["c"] gives "a", "b" and "c" on three lines.
    bool first = true;
    for (std::string_view key : {"summary", "content"}) {
      const Json* list = item.find(key);
      if (!list || !list->is_array()) continue;
      for (const Json& entry : list->get_array()) {
        if (!entry.is_string()) continue;
        if (!first) text += '\n';
        text += entry.get_string();
        first = false;
      }
    }
    out.push_back(chunk("agent_thought_chunk", text_block(std::move(text)), id));
  } else if (*type == "toolExecution") {
    // Sends the pair a live call would give. For a finished item the start already bears the final
    // status; the second update adds the output.
    if (auto started = tool_call_started(item)) out.push_back(std::move(*started));
    if (auto completed = tool_call_completed(item)) out.push_back(std::move(*completed));
  }
  return out;
}

// Gives one input item per block, in the same order. The first block that cannot be used throws,
// so a prompt is taken whole or not at all.
std::vector<kelvo_protocol::TurnInputItem> prompt_blocks_to_turn_input(const std::vector<Json>& prompt) {
  std::vector<kelvo_protocol::TurnInputItem> items;
  items.reserve(prompt.size());
  for (const Json& block : prompt) {
    const std::string* type = str_member(block, "type");
    kelvo_protocol::TurnInputItem item;
    if (type && *type == "text") {
      const std::string* text = str_member(block, "text");
      // Only an absent or non-string text is refused; an empty string passes.
      if (!text) throw AcpFailure(invalid_params("text content block needs a \"text\" string"));
      item.type = "text";
      item.text = *text;
    } else if (type && *type == "image") {
      const std::string* mime = str_member(block, "mimeType");
      // Compared exactly, so "image/PNG" is refused.
      if (!mime || (*mime != "image/png" && *mime != "image/jpeg" && *mime != "image/gif" && *mime != "image/webp")) {
        throw AcpFailure(invalid_params("unsupported image MIME type"));
      }
      const std::string* data = str_member(block, "data");
      if (!data) throw AcpFailure(invalid_params("image content block needs base64 \"data\""));
      try {
        // Decoded only to refuse bad data before a turn starts.
        (void)kelvo_base::base64_decode(*data);
      } catch (const kelvo_base::Error& e) {
        throw AcpFailure(invalid_params(e.what()));
      }
      item.type = "image";
      // Uses the data as it was sent, not the decoded bytes, since a data URL needs the base64
      // text.
      item.image_url = "data:" + *mime + ";base64," + *data;
    } else if (type && *type == "resource_link") {
      const std::string* name = str_member(block, "name");
      const std::string* uri = str_member(block, "uri");
      if (!name || !uri) throw AcpFailure(invalid_params("resource_link content block needs \"name\" and \"uri\""));
      // The model gets the link as plain text; the target is not opened here. The optional members
      // follow on lines of their own, in a fixed order.
      std::string text = "Resource link: " + *name + "\nURI: " + *uri;
      if (const std::string* title = str_member(block, "title")) text += "\nTitle: " + *title;
      if (const std::string* description = str_member(block, "description")) text += "\nDescription: " + *description;
      if (const std::string* mime = str_member(block, "mimeType")) text += "\nMIME type: " + *mime;
      item.type = "text";
      item.text = std::move(text);
    } else {
      // Blocks with no "type" string end here too.
      throw AcpFailure(
          invalid_params("unsupported ACP prompt content type; Kelvo supports text, images and resource_link"));
    }
    items.push_back(std::move(item));
  }
  return items;
}

}  // namespace kelvo_app_server::acp
