/*
 * Rebuilds patch text from the JSON arguments of an edit call. The shapes are tried in a fixed
 * order: a ready patch, the content of a whole file, a list of edits, and last a single edit held
 * by the object itself. The first that fits decides, and input that fits none is returned as it
 * came.
 */
#include "kelvo_desktop/tool_rows/patch.hpp"

#include <optional>

#include "kelvo_base/json.hpp"

namespace kelvo_desktop::tool_rows::patch {

namespace {

// Each line of the text with the prefix; a final line feed starts no empty
// line and a carriage return before a line feed is dropped.
void append_lines(std::string& out, std::string_view text, char prefix) {
  while (!text.empty()) {
    const auto br = text.find('\n');
    // Without a line feed this takes all the rest. With the prefix '-', "a\r\nb" becomes "-a" and
    // "-b", each ended by a line feed.
    std::string_view line = text.substr(0, br);
    if (br != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    out += prefix;
    out += line;
    out += '\n';
    if (br == std::string_view::npos) break;
    text.remove_prefix(br + 1);
  }
}

}  // namespace

std::string full_patch(std::string_view input) {
  std::optional<kelvo_base::Json> parsed;
  try {
    parsed = kelvo_base::parse_json(input);
  } catch (const std::exception&) {
    // input that is not JSON is the patch itself
    return std::string(input);
  }
  const kelvo_base::JsonObject* object = parsed->if_object();
  if (!object) return std::string(input);
  if (const auto* p = object->find("patch"); p && p->is_string()) return p->get_string();
  const auto* path = object->find("path");
  if (!path || !path->is_string()) return std::string(input);
  if (const auto* content = object->find("content"); content && content->is_string()) {
    return "*** Write File: " + path->get_string() + "\n" + content->get_string();
  }
  std::string out = "*** Update File: " + path->get_string() + "\n";
  auto add = [&](const kelvo_base::Json& edit) {
    const auto* old_text = edit.find("old_string");
    const auto* new_text = edit.find("new_string");
    // Both strings are checked before anything is written, so a refused edit leaves no half hunk
    // in out.
    if (!old_text || !old_text->is_string() || !new_text || !new_text->is_string()) return false;
    out += "@@\n";
    append_lines(out, old_text->get_string(), '-');
    append_lines(out, new_text->get_string(), '+');
    return true;
  };
  if (const auto* edits = object->find("edits"); edits && edits->is_array()) {
    for (const kelvo_base::Json& edit : edits->get_array()) {
      // One unusable edit discards the hunks built so far, since a patch missing an edit would
      // look complete. An empty list gives the header alone.
      if (!edit.is_object() || !add(edit)) return std::string(input);
    }
    return out;
  }
  if (!add(*parsed)) return std::string(input);
  return out;
}

}  // namespace kelvo_desktop::tool_rows::patch
