/*
 * Turns a transcript into display rows in one forward pass. A prompt sets the anchor, and a later
 * message with a completion closes the group from that anchor to itself, provided something
 * between them can fold. `emitted` counts the messages already dealt with, so whatever no group
 * takes is flushed later as plain rows in order. Which groups are open is read back from the
 * previous rows, not stored here.
 */
#include "kelvo_desktop/conversation/progress.hpp"

#include <set>
#include <string_view>

namespace kelvo_desktop::conversation::progress {

namespace {

struct Anchor {
  std::size_t index = 0;
  PromptKey key;
};

// Null both without an anchor and when its key holds no id. The pointer reaches into the anchor,
// so it is good only until the anchor is next set or reset.
const std::string* anchor_id(const std::optional<Anchor>& anchor) {
  if (!anchor) return nullptr;
  const auto* id = std::get_if<prompt_key::Id>(&anchor->key);
  return id ? &id->id : nullptr;
}

}  // namespace

bool is_progress(const Message& m) {
  // A message with images never folds, whatever its role. The answer's own role can be in the list
  // below, which is why `project` leaves out index `i` itself.
  if (!m.images.empty()) return false;
  for (std::string_view role : {"Tool", "Plan", "Kelvo", "Agent", "Shell", "Output", "System"}) {
    if (m.role == role) return true;
  }
  return false;
}

std::vector<Row> project(const std::vector<SharedMessage>& messages, const std::vector<Row>& previous,
                         std::size_t shift, std::optional<std::size_t> toggle) {
  std::set<std::size_t> open;
  for (const Row& r : previous) {
    // A group is known by its answer's index: one open at 7 with 3 messages placed before it is
    // looked up at 10.
    if (const auto* p = std::get_if<ProgressRow>(&r); p && p->expanded) open.insert(p->last + shift);
  }
  std::vector<Row> rows;
  std::size_t emitted = 0;
  std::optional<Anchor> anchor;
  const std::size_t n = messages.size();
  auto emit_until = [&](std::size_t end) {
    for (; emitted < end; ++emitted) rows.push_back(MessageRow{emitted});
  };
  for (std::size_t i = 0; i < n; ++i) {
    const Message& m = *messages[i];
    if (m.prompt_key) {
      const auto* id = std::get_if<prompt_key::Id>(&*m.prompt_key);
      const std::string* current = anchor_id(anchor);
      // A steering prompt, or one repeating the anchor's id, stays inside the running turn. With
      // no anchor set, a steering prompt does not start a group.
      const bool keep = std::holds_alternative<prompt_key::Steer>(*m.prompt_key) || (id && current && id->id == *current);
      if (!keep) anchor = Anchor{i, *m.prompt_key};
    }
    if (m.role == "Turn") {
      emit_until(i);
      // Stepping past the marker is what keeps it from getting a row.
      emitted = i + 1;
      anchor.reset();
      continue;
    }
    if (m.role == "Error") {
      // The turn can no longer fold; its messages wait for a later flush and show as plain rows.
      anchor.reset();
      continue;
    }
    if (!m.completion || !anchor) continue;
    std::size_t end = i + 1;
    if (m.completion->prompt_id) {
      const std::string* current = anchor_id(anchor);
      if (!current || *current != *m.completion->prompt_id) {
        anchor.reset();
        continue;
      }
    } else {
      // Tool output after the answer and before the turn's marker joins it.
      std::size_t k = i + 1;
      while (k < n && is_progress(*messages[k]) && messages[k]->role != "Kelvo") ++k;
      // With the answer at 5, tool output at 6 and the marker at 7, `end` becomes 7 and message 6
      // folds too. If the run stops at anything else, `end` stays just after the answer.
      if (k > i + 1 && k < n && messages[k]->role == "Turn") end = k;
    }
    const std::size_t a = anchor->index;
    bool any = false;
    for (std::size_t k = a + 1; k < end; ++k) any = any || (k != i && is_progress(*messages[k]));
    if (!any) {
      anchor.reset();
      continue;
    }
    // The inequality works as an exclusive or, so a toggle closes an open group and opens a closed
    // one.
    const bool expanded = open.contains(i) != (toggle && *toggle == i);
    if (a >= emitted) {
      emit_until(a);
      rows.push_back(MessageRow{a});
    }
    rows.push_back(ProgressRow{expanded, a, i});
    for (std::size_t k = a + 1; k < end; ++k) {
      // Even when collapsed, the answer and messages that are not progress, such as those with
      // images, keep their rows.
      if (expanded || k == i || !is_progress(*messages[k])) rows.push_back(MessageRow{k});
    }
    emitted = end;
    anchor.reset();
  }
  emit_until(n);
  return rows;
}

std::string action_text(bool expanded) { return expanded ? "Hide progress" : "Show all progress"; }

std::string label(std::optional<std::uint64_t> secs, bool expanded) {
  if (!secs) return action_text(expanded);
  const std::uint64_t s = *secs;
  if (s == 0) return "Worked for <1s";
  if (s < 60) return "Worked for " + std::to_string(s) + "s";
  // 125 gives "2m 5s"; from an hour on the seconds are dropped, so 3725 gives "1h 2m".
  if (s < 3600) return "Worked for " + std::to_string(s / 60) + "m " + std::to_string(s % 60) + "s";
  return "Worked for " + std::to_string(s / 3600) + "h " + std::to_string((s / 60) % 60) + "m";
}

std::size_t row_message(const Row& row) {
  if (const auto* m = std::get_if<MessageRow>(&row)) return m->message;
  return std::get<ProgressRow>(row).last;
}

}  // namespace kelvo_desktop::conversation::progress
