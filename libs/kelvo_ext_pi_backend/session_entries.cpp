/*
 * Checks Pi's JSON answers and converts them into the backend contract's records. A page of
 * entries comes from running the single-entry conversion over the front of the array, with a
 * cursor added when some are left; fork messages take a separate path to branch points. Optional
 * fields of an entry that have the wrong type are dropped, while a missing ID or array throws. No
 * state is kept between calls.
 */
#include "kelvo_ext_pi_backend/session_entries.hpp"

#include "kelvo_base/error.hpp"
#include "kelvo_base/text.hpp"

namespace kelvo_ext_pi_backend::session_entries {

using kelvo_base::Error;
using kelvo_base::Json;

namespace {

constexpr std::size_t kLabelChars = 512;

const Json* find(const Json& value, std::string_view key) { return value.is_object() ? value.find(key) : nullptr; }

std::optional<std::string> non_empty(const Json& value, std::string_view key) {
  const Json* found = find(value, key);
  if (!found || !found->is_string() || found->get_string().empty()) return std::nullopt;
  return found->get_string();
}

// Accepts null so that a lookup result can be passed straight in; a string outside the list reads
// the same as a missing one.
std::optional<std::string> one_of(const Json* value, std::initializer_list<std::string_view> allowed) {
  if (!value || !value->is_string()) return std::nullopt;
  for (std::string_view a : allowed) {
    if (value->get_string() == a) return value->get_string();
  }
  return std::nullopt;
}

}  // namespace

se::BackendSessionEntry entry(const Json& value) {
  se::BackendSessionEntry out;
  auto id = non_empty(value, "id");
  if (!id) throw Error("Pi session entry omitted its ID");
  out.id = std::move(*id);
  // An unlisted or missing type becomes "other", so an unfamiliar kind of entry does not fail the
  // whole page.
  out.kind = one_of(find(value, "type"), {"message", "thinking_level_change", "model_change", "compaction",
                                          "branch_summary", "custom", "custom_message", "label", "session_info",
                                          "context_edit", "usage"})
                 .value_or("other");
  out.parent_id = non_empty(value, "parentId");
  out.timestamp = non_empty(value, "timestamp");
  if (const Json* message = find(value, "message")) {
    out.role = one_of(find(*message, "role"), {"user", "assistant", "toolResult", "custom", "bashExecution"});
  }
  if (out.kind == "label") {
    if (auto target = non_empty(value, "targetId")) {
      // A target without a string label still gives an update, with its label unset; without a
      // target there is no update at all.
      se::BackendSessionLabelUpdate update{std::move(*target), std::nullopt};
      if (const Json* label = find(value, "label"); label && label->is_string()) {
        update.label = std::string(kelvo_base::truncate_chars(label->get_string(), kLabelChars));
      }
      out.label_update = std::move(update);
    }
  }
  return out;
}

se::BackendSessionEntries project(const Json& data, std::size_t limit) {
  if (limit == 0) throw Error("native session entry limit must be positive");
  const Json* entries = find(data, "entries");
  if (!entries || !entries->is_array()) throw Error("Pi did not return native session entries");
  se::BackendSessionEntries out;
  const auto& all = entries->get_array();
  for (std::size_t i = 0; i < all.size() && i < limit; ++i) out.entries.push_back(entry(all[i]));
  // With 5 entries and a limit of 2, the cursor is the second entry's ID. It stays unset when the
  // page reaches the end. Entries past the limit are not converted, so a bad one there does not
  // throw yet.
  if (!out.entries.empty() && out.entries.size() < all.size()) out.next_cursor = out.entries.back().id;
  out.leaf_id = non_empty(data, "leafId");
  return out;
}

std::vector<kelvo_api::backend::BackendBranchPoint> branch_points(const Json& data) {
  const Json* messages = find(data, "messages");
  if (!messages || !messages->is_array()) throw Error("Pi did not return branch points");
  std::vector<kelvo_api::backend::BackendBranchPoint> out;
  for (const Json& message : messages->get_array()) {
    auto id = non_empty(message, "entryId");
    if (!id) throw Error("Pi did not report a branch point ID");
    const Json* text = find(message, "text");
    // Empty text is accepted, but one message without a text string fails the whole list.
    if (!text || !text->is_string()) throw Error("Pi did not report branch point text");
    out.push_back({std::move(*id), text->get_string()});
  }
  return out;
}

}  // namespace kelvo_ext_pi_backend::session_entries
