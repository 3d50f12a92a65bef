/*
 * Keeps a transcript's rows, turn starts and pending waits in one `History`, and works out how the
 * list should move. `plan_update` compares old rows with new ones, so it needs the old rows before
 * `set_rows` replaces them. `jump` either names a target row at once or records a wait in
 * `loading`; `upkeep` then serves that wait when older rows arrive or history runs out.
 * `may_request_older` and `requested` limit page requests to one per cursor.
 */
#include "kelvo_desktop/conversation/history.hpp"

#include <algorithm>

namespace kelvo_desktop::conversation::history {

std::size_t row_key(const progress::Row& row) {
  if (const auto* m = std::get_if<progress::MessageRow>(&row)) return m->message;
  return std::get<progress::ProgressRow>(row).first;
}

std::size_t first_row_at(const std::vector<progress::Row>& rows, std::size_t message) {
  // Needs the rows in ascending key order. The parts of a long message share a key, so this finds
  // the first of them, or the row count when no key is large enough.
  const auto it = std::partition_point(rows.begin(), rows.end(),
                                       [message](const progress::Row& r) { return row_key(r) < message; });
  return static_cast<std::size_t>(it - rows.begin());
}

std::vector<std::size_t> turn_starts(const std::vector<progress::Row>& rows,
                                     const std::vector<SharedMessage>& messages) {
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto* m = std::get_if<progress::MessageRow>(&rows[i]);
    // Only part 0 counts, so a prompt split over several rows starts one turn.
    if (m && m->part == 0 && m->message < messages.size() && messages[m->message] &&
        messages[m->message]->role == "You") {
      out.push_back(i);
    }
  }
  return out;
}

bool in_activity(const progress::Row& row, const std::vector<SharedMessage>& messages) {
  const auto* m = std::get_if<progress::MessageRow>(&row);
  if (!m) return true;  // a folded group is a turn's activity
  if (m->message >= messages.size() || !messages[m->message]) return false;
  const Message& message = *messages[m->message];
  return message.completion.has_value() || progress::is_progress(message);
}

void set_rows(History& h, std::vector<progress::Row> rows, const std::vector<SharedMessage>& messages,
              std::size_t prepended) {
  // Done before `h.rows` is replaced, since the pending row is an index into the old rows. With 10
  // messages prepended, a jump to message 4 looks for message 14.
  if (h.pending_jump) {
    std::optional<std::size_t> moved;
    if (*h.pending_jump < h.rows.size()) {
      const std::size_t m = row_key(h.rows[*h.pending_jump]) + prepended;
      const std::size_t j = first_row_at(rows, m);
      const auto* plain = j < rows.size() ? std::get_if<progress::MessageRow>(&rows[j]) : nullptr;
      if (plain && plain->message == m) moved = j;
    }
    h.pending_jump = moved;
  }
  h.rows = std::move(rows);
  std::vector<std::size_t> starts = turn_starts(h.rows, messages);
  if (starts != *h.turn_starts) h.turn_starts = std::make_shared<const std::vector<std::size_t>>(std::move(starts));
  // Looked for among the rows before the first turn start; the one just
  // before it decides when none earlier does.
  const std::size_t first = h.turn_starts->empty() ? h.rows.size() : h.turn_starts->front();
  h.lead_partial = false;
  h.lead_row = 0;
  if (first > 0 && !h.rows.empty()) {
    for (std::size_t i = 0; i < first; ++i) {
      if (in_activity(h.rows[i], messages)) {
        h.lead_partial = true;
        h.lead_row = i;
        break;
      }
    }
    // With no activity found, this is the last row before the first turn, and `lead_partial` stays
    // false.
    if (!h.lead_partial) h.lead_row = first - 1;
  }
  // Turn starts ascend, so the count stops at the first old one: with 10 prepended and turns at
  // messages 2, 7 and 12, the shift grows by 2.
  if (prepended > 0) {
    for (const std::size_t s : *h.turn_starts) {
      if (row_key(h.rows[s]) >= prepended) break;
      ++h.turn_shift;
    }
  }
}

// `a` is the old row and `b` the new one, whose message indices are larger by `prepended`. Version
// 0 is not taken as proof of sameness; such parts fall through to comparing the messages.
bool same_row(const progress::Row& a, const progress::Row& b, std::size_t prepended,
              const std::vector<SharedMessage>& old_messages, const std::vector<SharedMessage>& new_messages) {
  const auto* ma = std::get_if<progress::MessageRow>(&a);
  const auto* mb = std::get_if<progress::MessageRow>(&b);
  if (ma && mb) {
    if (mb->message != ma->message + prepended || ma->part != mb->part || ma->message >= old_messages.size() ||
        mb->message >= new_messages.size()) {
      return false;
    }
    // A part before the last draws only its blocks: the same version is the
    // same row. The last also draws the message's pictures and detail.
    if (!ma->last_part() && !mb->last_part() && ma->version() != 0 && ma->version() == mb->version()) return true;
    const SharedMessage& x = old_messages[ma->message];
    const SharedMessage& y = new_messages[mb->message];
    // Equal pointers settle it without comparing contents; two null messages also count as the
    // same.
    return x == y || (x && y && *x == *y);
  }
  const auto* pa = std::get_if<progress::ProgressRow>(&a);
  const auto* pb = std::get_if<progress::ProgressRow>(&b);
  // A group that flipped open draws another triangle: measured again too.
  return pa && pb && pb->last == pa->last + prepended && pa->expanded == pb->expanded;
}

// Old row i is compared with new row front + i, so changes are found by place, and a changed row
// count is handled as a splice at the tail.
Plan plan_update(const std::vector<progress::Row>& old_rows, const std::vector<progress::Row>& new_rows,
                 std::size_t prepended, const std::vector<SharedMessage>& old_messages,
                 const std::vector<SharedMessage>& new_messages, const ListView& list) {
  Plan plan;
  plan.front = prepended > 0 ? first_row_at(new_rows, prepended) : 0;
  const bool anchored = list.first_visible < old_rows.size() && !list.follows_end;
  // Cannot wrap, as the search returns at most the row count.
  const std::size_t kept = new_rows.size() - plan.front;
  const std::size_t common = std::min(old_rows.size(), kept);
  auto same_at = [&](std::size_t i) {
    return same_row(old_rows[i], new_rows[plan.front + i], prepended, old_messages, new_messages);
  };
  // Narrows from both ends to the span between the first and last differing rows: if only 3 and 6
  // differ, 3 … 6 are measured again, shifted by `front`.
  std::size_t first = 0;
  while (first < common && same_at(first)) ++first;
  if (first < common) {
    std::size_t last = common - 1;
    while (last > first && same_at(last)) --last;
    plan.remeasure = std::make_pair(plan.front + first, plan.front + last);
  }
  if (old_rows.size() != kept) {
    // Going from 10 rows to 12 replaces 0 by 2 at row 10; going from 10 to 7 replaces 3 by 0 at
    // row 7.
    plan.splice = Plan::Splice{plan.front + common, old_rows.size() - common, kept - common};
  }
  const std::size_t added = kept > old_rows.size() ? kept - old_rows.size() : 0;
  // A single row appended while the list follows its end is the one growth that sets no estimate.
  plan.estimate = added > 1 || plan.front > 0 || (added > 0 && !list.follows_end);
  if (anchored) {
    const progress::Row& anchor = old_rows[list.first_visible];
    const std::size_t target = prepended + row_key(anchor);
    std::size_t j = first_row_at(new_rows, target);
    // A group has the same key as its prompt, whose row comes first, so one step on leads from a
    // one-row prompt to the group.
    if (std::holds_alternative<progress::ProgressRow>(anchor)) ++j;
    // Within a long message: the same part of it.
    const auto* anchor_part = std::get_if<progress::MessageRow>(&anchor);
    auto part_at = [&](std::size_t k) {
      const auto* m = k < new_rows.size() ? std::get_if<progress::MessageRow>(&new_rows[k]) : nullptr;
      return m && m->message == target ? m : nullptr;
    };
    // Stops at the message's last part if it now has fewer parts than the reader had reached.
    if (anchor_part) {
      while (part_at(j) && part_at(j)->part < anchor_part->part && part_at(j + 1)) ++j;
    }
    // Inserting `front` rows already carries the reader's row to this index, so a scroll is needed
    // only if it landed elsewhere.
    if (j != list.first_visible + plan.front) {
      const auto* landed = part_at(j);
      const bool exact = j < new_rows.size() && row_key(new_rows[j]) == target &&
                         std::holds_alternative<progress::ProgressRow>(new_rows[j]) ==
                             std::holds_alternative<progress::ProgressRow>(anchor) &&
                         (!anchor_part || (landed && landed->part == anchor_part->part));
      // The pixel offset only makes sense in the same row; otherwise the list goes to the top of
      // the row before.
      if (exact) {
        plan.scroll = Plan::Scroll{j, list.offset};
      } else {
        plan.scroll = Plan::Scroll{j > 0 ? j - 1 : 0, 0};
      }
    }
  }
  return plan;
}

bool may_request_older(const History& h, const Paging& p, bool force) {
  if (!p.has_older || p.loading_older) return false;
  // Even `force` does not repeat a request at the same cursor; it only overrides an error.
  if (h.older_requested_at && *h.older_requested_at == p.cursor) return false;
  return !p.error || force;
}

void requested(History& h, const Paging& p) {
  // Stays set after the page arrives: it says that a request was made, not that one is running.
  h.loading_older = true;
  h.older_requested_at = p.cursor;
}

void settle_error(History& h, const Paging& p) {
  if (p.error && (!h.older_requested_at || *h.older_requested_at != p.cursor)) h.loading = Loading::Idle;
}

Notice notice(const History& h, const Paging& p) {
  if (h.loading != Loading::Idle) return Notice::Loading;
  // An empty `older_requested_at` differs from any cursor, so an error before the first request
  // also offers the retry.
  if (p.error && !p.loading_older && h.older_requested_at != p.cursor) return Notice::Retry;
  return Notice::None;
}

namespace {

std::size_t capped_row(std::size_t row, std::size_t count) { return count == 0 ? 0 : std::min(row, count - 1); }

// The count of turn starts strictly above `row`, so the nearest one is at count - 1: for starts 0,
// 5, 9, row 5 gives 1 (start 0) and row 6 gives 2 (start 5).
std::size_t anchors_below(const std::vector<std::size_t>& anchors, std::size_t row) {
  return static_cast<std::size_t>(std::lower_bound(anchors.begin(), anchors.end(), row) - anchors.begin());
}

}  // namespace

Move jump(History& h, Jump kind, float amount, const Position& at, bool has_older) {
  Move move;
  // Any move ends an earlier wait, which is all that Cancel does.
  h.loading = Loading::Idle;
  const std::vector<std::size_t>& anchors = *h.turn_starts;
  // The last target stands for the reader's place, so repeated presses step on from it even if the
  // list has not scrolled yet.
  std::optional<std::size_t> current = h.pending_jump;
  if (!current && !anchors.empty() && at.follows_end) current = anchors.back();
  auto to_row = [&](std::size_t row) {
    h.pending_jump = row;
    move.row = capped_row(row, at.row_count);
  };
  switch (kind) {
    case Jump::First:
      if (!has_older) {
        to_row(0);
      } else {
        h.loading = Loading::FirstTurn;
        move.request_older = true;
      }
      break;
    case Jump::Previous: {
      // More than a pixel into a row, that row's own start counts as previous: at row 5, itself a
      // turn start, offset 20 goes to 5 and offset 0 to the turn before.
      const std::size_t from = current ? *current : at.offset > 1 ? at.top + 1 : at.top;
      const std::size_t a = anchors_below(anchors, from);
      if (a > 0) {
        to_row(anchors[a - 1]);
      } else if (!has_older) {
        to_row(0);
      } else {
        h.loading = Loading::PreviousTurn;
        move.request_older = true;
      }
      break;
    }
    case Jump::Next: {
      const std::size_t from = current ? *current : at.top;
      // Strictly after `from`, so the current turn is not chosen again; past the last turn the
      // list follows its end.
      const auto after = std::upper_bound(anchors.begin(), anchors.end(), from);
      if (after == anchors.end()) {
        h.pending_jump.reset();
        move.follow_end = true;
      } else {
        to_row(*after);
      }
      break;
    }
    case Jump::Latest:
      h.pending_jump.reset();
      move.follow_end = true;
      break;
    case Jump::Page:
      h.pending_jump.reset();
      // A page keeps 40 px of overlap: a viewport of 600 with amount -1 scrolls by -560.
      move.scroll_by = amount * std::max(at.viewport - 40, 48.0F);
      break;
    case Jump::Older: move.request_older = true; break;
    case Jump::Cancel: break;
  }
  return move;
}

Move jump_to_turn(History& h, std::size_t turn, std::size_t row_count) {
  Move move;
  const std::vector<std::size_t>& anchors = *h.turn_starts;
  // An unknown turn leaves the history untouched, including any wait.
  if (turn >= anchors.size()) return move;
  h.loading = Loading::Idle;
  h.pending_jump = anchors[turn];
  move.row = capped_row(anchors[turn], row_count);
  return move;
}

Upkeep upkeep(History& h, const Position& at, bool has_older, bool no_messages, float max_scroll) {
  Upkeep out;
  const std::vector<std::size_t>& anchors = *h.turn_starts;
  // Served as soon as a turn start lies above the top row; until then the wait stays and keeps
  // asking for pages.
  if (h.loading == Loading::PreviousTurn && !anchors.empty()) {
    const std::size_t a = anchors_below(anchors, at.top);
    if (a > 0) {
      h.loading = Loading::Idle;
      h.pending_jump = anchors[a - 1];
      out.row = capped_row(anchors[a - 1], at.row_count);
    }
  }
  if (!has_older) {
    // No more pages can come, so an unserved wait ends at the first row. One served just above is
    // already idle and keeps its row.
    if (h.loading != Loading::Idle) {
      h.loading = Loading::Idle;
      h.pending_jump = 0;
      out.row = 0;
    }
    return out;
  }
  // A viewport of 0 is not taken as a list too short to scroll.
  const bool short_list = no_messages || (at.viewport > 0 && max_scroll <= 0);
  // Started inside a turn: its beginning is asked for while the reader is
  // on those rows, or when no turn start is loaded at all.
  const bool lead = h.lead_partial && (at.top <= h.lead_row || anchors.empty());
  // The first page is wanted without further conditions; later ones need a wait, a short list, a
  // reader near the top or a cut-off turn.
  out.request_older = !h.loading_older || h.loading != Loading::Idle || short_list ||
                      (at.top <= 36 && !at.follows_end) || lead;
  return out;
}

void scrolled(History& h) {
  h.loading = Loading::Idle;
  // Otherwise the next Previous or Next would start from the old target and not from where the
  // reader is.
  h.pending_jump.reset();
}

}  // namespace kelvo_desktop::conversation::history
