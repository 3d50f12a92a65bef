/*
 * Lays timeline items out as styled lines and cuts from them the window a frame shows. A cache
 * lives from frame to frame: render_with_links drops it when a setting it was built under changed,
 * otherwise update_cached_layout finds the first item to redo, the cache is cut there and
 * build_lines appends from that item to the end. A line may wrap into several screen rows, so
 * positions are kept both as line indexes and as running row totals. Lines, row ends, prompts, hit
 * runs, item records and links grow in item order and have to be cut together, as the searches
 * here rely on that order.
 */
#include "kelvo_tui/app/timeline/layout.hpp"

#include <algorithm>
#include <string_view>

#include "kelvo_base/text.hpp"
#include "kelvo_tui/app/timeline/hyperlinks.hpp"
#include "kelvo_tui/app/timeline/render.hpp"
#include "kelvo_tui/app/timeline/text_util.hpp"

namespace kelvo_tui::app::timeline {

namespace {

using kelvo_term::Line;
using kelvo_term::Span;
using kelvo_term::Style;

// True as well for an item that is no reasoning at all. The visible body decides, so a text that
// is not empty can still count as blank.
bool reasoning_blank(const TimelineItem& item) {
  const auto* reasoning = item.get<Reasoning>();
  return reasoning == nullptr || blank(messages::reasoning_visible_body(reasoning->text));
}

std::optional<std::size_t> find_last_reasoning(const std::vector<TimelineItem>& items) {
  for (std::size_t i = items.size(); i-- > 0;) {
    if (items[i].kind() == TimelineItem::Kind::Reasoning && !reasoning_blank(items[i])) return i;
  }
  return std::nullopt;
}

// Whether item `v` is drawn under the cache's tool visibility and shown
// reasoning.
bool shown_in(const TimelineRenderCache& cache, const std::vector<TimelineItem>& items, std::size_t v,
              bool show_all_tools, bool hide_thinking) {
  // The binary search needs visible_tools in ascending order. A last_reasoning that is unset
  // equals no index, so no reasoning is shown then.
  switch (items[v].kind()) {
    case TimelineItem::Kind::Tool:
      return show_all_tools ||
             std::binary_search(cache.visibility.visible_tools.begin(), cache.visibility.visible_tools.end(), v);
    case TimelineItem::Kind::Reasoning:
      return !hide_thinking && cache.last_reasoning == v;
    default:
      return true;
  }
}

// A text whose first line reads "Likely entry points:" may be drawn as a
// table rather than as a prompt's block.
bool maybe_entrypoint_hint(std::string_view text) {
  const std::size_t feed = text.find('\n');
  std::string_view first = text.substr(0, feed);
  if (first.ends_with('\r')) first.remove_suffix(1);
  // The heading has to be followed by a line feed; a text that is the heading alone does not
  // count.
  return feed != std::string_view::npos && kelvo_base::trim(first) == "Likely entry points:";
}

// Rows a line takes at `width`: wider lines wrap.
std::size_t line_rows(const Line& line, std::uint16_t width) {
  const std::size_t w = std::max<std::size_t>(line.width(), 1);
  const std::size_t cols = std::max<std::size_t>(width, 1);
  // Rounds up: 81 columns at width 40 give (81 + 39) / 40 = 3 rows. Both values are at least 1, so
  // an empty line still takes one row and a zero width does not divide by zero.
  return (w + cols - 1) / cols;
}

}  // namespace

// Takes the cache back to where item `start` had not been laid out. With `start` equal to the
// number of records no item goes, just the blank lines at the tail, which begin at tail_line; a
// larger `start` changes nothing.
void TimelineRenderCache::truncate_at(std::size_t start) {
  if (start > item_records.size()) return;
  const ItemRecord record = start < item_records.size()
                                ? item_records[start]
                                : ItemRecord{std::nullopt, tail_line, links ? links->size() : 0};
  // The record is a copy, since the resize below destroys the original while its first_link is
  // still needed.
  cut_lines(record.first_line);
  item_records.resize(start);
  if (links) links->truncate(record.first_link);
  // A running tool before the cut is still the first one; from the cut on, build_lines looks for
  // it again.
  if (first_running_tool && *first_running_tool >= start) first_running_tool.reset();
  if (kept_message && kept_message->item >= start) kept_message.reset();
  if (kept_reasoning && kept_reasoning->item >= start) kept_reasoning.reset();
}

// Keeps the first `count` lines and brings the row data into step with them. `count` must not
// exceed the lines held, or the resize would add empty ones.
void TimelineRenderCache::cut_lines(std::size_t count) {
  lines.resize(count);
  const auto cut = std::lower_bound(prompts.begin(), prompts.end(), count,
                                    [](const PromptBlock& prompt, std::size_t line) { return prompt.line < line; });
  prompts.erase(cut, prompts.end());
  line_row_ends.resize(count);
  // Read after line_row_ends is cut, because the hit runs below are trimmed against the new total.
  total_rows = line_row_ends.empty() ? 0 : line_row_ends.back();
  const auto keep = std::lower_bound(hit_rows.begin(), hit_rows.end(), total_rows,
                                     [](const HitRun& hit, std::size_t row) { return hit.first < row; });
  hit_rows.erase(keep, hit_rows.end());
  // One run can cover several lines of an item, so the cut may fall inside it: rows 10 to 25 with
  // 18 rows left become 10 to 18.
  if (!hit_rows.empty()) hit_rows.back().end = std::min(hit_rows.back().end, total_rows);
}

namespace layout {

// Shows the last six calls of a run and records the rest as a group placed at the first call
// shown. For nine calls, hidden is 3, the group is (run[3], 3) and run[3] to run[8] are visible.
// An empty run adds nothing. Runs have to be passed in item order to keep both lists sorted.
void push_collapsed_tool_group(ToolVisibility& visibility, const std::vector<std::size_t>& run) {
  if (run.size() > 6) {
    const std::size_t hidden = run.size() - 6;
    visibility.collapsed_groups.emplace_back(run[hidden], hidden);
    visibility.visible_tools.insert(visibility.visible_tools.end(), run.begin() + static_cast<std::ptrdiff_t>(hidden),
                                    run.end());
  } else {
    visibility.visible_tools.insert(visibility.visible_tools.end(), run.begin(), run.end());
  }
}

// Finds the smallest item index, from `from` on, at which the two visibilities differ, or none
// when they agree. Both lists ascend, so the first mismatch in each is enough.
std::optional<std::size_t> first_visibility_difference(const ToolVisibility& a, const ToolVisibility& b,
                                                       std::size_t from) {
  std::optional<std::size_t> first;
  const auto note = [&](std::size_t index) { first = first ? std::min(*first, index) : index; };
  const auto ta = std::lower_bound(a.visible_tools.begin(), a.visible_tools.end(), from);
  const auto tb = std::lower_bound(b.visible_tools.begin(), b.visible_tools.end(), from);
  // Both sides of a mismatch are noted, as either may be the smaller: {5, 6} against {6, 7}
  // differs from 5 on. A list that ran out has nothing to note.
  const auto [ma, mb] = std::mismatch(ta, a.visible_tools.end(), tb, b.visible_tools.end());
  if (ma != a.visible_tools.end()) note(*ma);
  if (mb != b.visible_tools.end()) note(*mb);
  const auto by_first = [](const auto& g, std::size_t index) { return g.first < index; };
  const auto ga = std::lower_bound(a.collapsed_groups.begin(), a.collapsed_groups.end(), from, by_first);
  const auto gb = std::lower_bound(b.collapsed_groups.begin(), b.collapsed_groups.end(), from, by_first);
  // Groups compare by position and count, so a group whose hidden count alone changed is found
  // too.
  const auto [na, nb] = std::mismatch(ga, a.collapsed_groups.end(), gb, b.collapsed_groups.end());
  if (na != a.collapsed_groups.end()) note(na->first);
  if (nb != b.collapsed_groups.end()) note(nb->first);
  return first;
}

namespace {

// `expand(line, first, last, out)` lays out rows [first, last) of a line
// that stands for several, or returns false for a line taken as it is.
template <typename Expand>
WindowLines window_lines(const std::vector<Line>& lines, const std::vector<std::size_t>& row_ends, std::size_t top,
                         std::uint16_t height, Expand&& expand) {
  // Picks the lines that cover the view with a margin of four rows on either side, and tells how
  // far to scroll into them. row_ends[l] is the number of rows up to and including line l.
  WindowLines out;
  if (height == 0 || lines.empty()) return out;
  // Near the top the margin shrinks to what is there instead of wrapping below zero.
  const std::size_t low = top > 4 ? top - 4 : 0;
  const std::size_t high = top + height + 4;
  const std::size_t start =
      static_cast<std::size_t>(std::upper_bound(row_ends.begin(), row_ends.end(), low) - row_ends.begin());
  std::size_t end =
      static_cast<std::size_t>(std::lower_bound(row_ends.begin(), row_ends.end(), high) - row_ends.begin()) + 1;
  // The search may run past the last line, and the added one goes further still, so the end is
  // limited to the lines there are.
  end = std::min(end, lines.size());
  std::size_t offset = top;
  if (start > 0) {
    const std::size_t first_row = row_ends[start - 1];
    offset = top > first_row ? top - first_row : 0;
  }
  if (start < end) out.lines.reserve(end - start);
  for (std::size_t l = start; l < end; ++l) {
    const std::size_t line_top = l == 0 ? 0 : row_ends[l - 1];
    // Only the first line may begin above the rows kept.
    const std::size_t skip = l == start && low > line_top ? low - line_top : 0;
    if (expand(l, skip, high - line_top, out.lines)) {
      if (l == start) offset -= skip;
      continue;
    }
    out.lines.push_back(lines[l]);
  }
  // The scroll is a 16-bit value, so a larger offset stops at 65535 instead of wrapping round.
  out.window_scroll = static_cast<std::uint16_t>(std::min<std::size_t>(offset, 65535));
  return out;
}

}  // namespace

// For lines without prompts behind them: the callback declines each one, so lines are copied whole
// and wrap when drawn.
WindowLines render_window_lines(const std::vector<Line>& lines, const std::vector<std::size_t>& row_ends,
                                std::size_t top, std::uint16_t height) {
  return window_lines(lines, row_ends, top, height,
                      [](std::size_t, std::size_t, std::size_t, std::vector<Line>&) { return false; });
}

WindowLines render_window_lines(const TimelineRenderCache& cache, const std::vector<TimelineItem>& items,
                                std::size_t top, std::uint16_t height) {
  const auto expand = [&](std::size_t line, std::size_t first, std::size_t last, std::vector<Line>& out) {
    // Prompts are sorted by line, and a line not found among them is an ordinary one to be copied.
    const auto prompt = std::lower_bound(cache.prompts.begin(), cache.prompts.end(), line,
                                         [](const PromptBlock& p, std::size_t l) { return p.line < l; });
    if (prompt == cache.prompts.end() || prompt->line != line) return false;
    // An index past the items, or an item that is no User, is read as an empty text rather than
    // dereferenced.
    const auto* user = prompt->item < items.size() ? items[prompt->item].get<User>() : nullptr;
    const std::string_view text = user != nullptr ? std::string_view(user->text) : std::string_view();
    if (prompt->rows.fits(text)) {
      prompt->rows.append_rows(text, first, last, out);
    } else {
      // A text changed without its item laid out again: its rows as they
      // are now rather than rows read from offsets into another text.
      prompt->rows.relaid(text).append_rows(text, first, last, out);
    }
    return true;
  };
  return window_lines(cache.lines, cache.line_row_ends, top, height, expand);
}

}  // namespace layout

namespace {

// The visibility entries of the tool calls from `from` on, as if a run
// started there.
void push_tool_visibility(const std::vector<TimelineItem>& items, std::size_t from, bool show_all_tools,
                          ToolVisibility& visibility) {
  // With everything shown there are no runs to shorten, so no group is recorded.
  if (show_all_tools) {
    for (std::size_t i = from; i < items.size(); ++i) {
      if (items[i].kind() == TimelineItem::Kind::Tool) visibility.visible_tools.push_back(i);
    }
    return;
  }
  std::vector<std::size_t> run;
  for (std::size_t i = from; i < items.size(); ++i) {
    const auto kind = items[i].kind();
    if (kind == TimelineItem::Kind::Tool) {
      // Items of other kinds between two calls do not end the run; an assistant message does.
      // Calls with reasoning between them therefore share one group.
      run.push_back(i);
    } else if (kind == TimelineItem::Kind::Assistant) {
      layout::push_collapsed_tool_group(visibility, run);
      run.clear();
    }
  }
  // The run still open at the end of the items has no assistant message to close it.
  layout::push_collapsed_tool_group(visibility, run);
}

// The reasoning item shown once items from `dirty` on changed, knowing the
// one shown before.
std::optional<std::size_t> updated_last_reasoning(const std::vector<TimelineItem>& items,
                                                  std::optional<std::size_t> before, std::size_t dirty) {
  // Items before `dirty` are unchanged, so a later one with a body wins without looking further
  // back.
  for (std::size_t i = items.size(); i-- > dirty;) {
    if (items[i].kind() == TimelineItem::Kind::Reasoning && !reasoning_blank(items[i])) return i;
  }
  // Nothing from `dirty` on has a body, so an earlier choice still holds, and having had none
  // before means there is none now.
  if (!before || *before < dirty) return before;
  return find_last_reasoning(items);  // the one shown lost its body
}

}  // namespace

ToolVisibility TimelineState::tool_visibility() const {
  ToolVisibility visibility;
  push_tool_visibility(items_, 0, show_all_tools_, visibility);
  return visibility;
}

// Updates the cache's visibility and shown reasoning for new and changed items, but leaves its
// lines alone. Returns the first item whose lines must be laid out again, or none when they can
// all stay.
std::optional<std::size_t> TimelineState::update_cached_layout(TimelineRenderCache& cache,
                                                               std::optional<std::size_t> dirty) const {
  const std::size_t cached = cache.item_records.size();
  // The first item whose being shown may have changed (or that is new).
  std::optional<std::size_t> layout_from;
  const auto note = [&](std::size_t index) { layout_from = layout_from ? std::min(*layout_from, index) : index; };
  if (items_.size() > cached) {
    note(cached);
    // An assistant message closes the tool runs before it: only the run the
    // new items may join is worked out again.
    std::size_t anchor = 0;
    if (!show_all_tools_) {
      for (std::size_t i = cached; i-- > 0;) {
        if (items_[i].kind() == TimelineItem::Kind::Assistant) {
          anchor = i + 1;
          break;
        }
      }
    } else {
      // When all tools are shown nothing before the new items can change.
      anchor = cached;
    }
    ToolVisibility& visibility = cache.visibility;
    ToolVisibility before;
    const auto tools = std::lower_bound(visibility.visible_tools.begin(), visibility.visible_tools.end(), anchor);
    // The old entries from the anchor on are set aside to be compared with the new ones; those
    // before it stay in place.
    before.visible_tools.assign(tools, visibility.visible_tools.end());
    visibility.visible_tools.erase(tools, visibility.visible_tools.end());
    const auto groups = std::lower_bound(visibility.collapsed_groups.begin(), visibility.collapsed_groups.end(),
                                         anchor, [](const auto& g, std::size_t index) { return g.first < index; });
    before.collapsed_groups.assign(groups, visibility.collapsed_groups.end());
    visibility.collapsed_groups.erase(groups, visibility.collapsed_groups.end());
    push_tool_visibility(items_, anchor, show_all_tools_, visibility);
    // New calls can hide older ones. With six calls at 5 to 10 and a new one at 11, the visible
    // list becomes 6 to 11 with a group of one at 6, so layout has to go back to item 5.
    if (auto changed = layout::first_visibility_difference(before, visibility, anchor)) note(*changed);
  }
  if (dirty && !cache.theme.hide_thinking) {
    const std::optional<std::size_t> last = updated_last_reasoning(items_, cache.last_reasoning, *dirty);
    if (last != cache.last_reasoning) {
      // Both items change: the one shown before loses its lines and the new one gains them, so the
      // earlier of the two counts.
      if (cache.last_reasoning) note(*cache.last_reasoning);
      if (last) note(*last);
      cache.last_reasoning = last;
    }
  }
  std::optional<std::size_t> from = dirty;
  if (layout_from) {
    // Whether the item drawn before ends with a blank line depends on what
    // is drawn after it.
    std::size_t start = *layout_from;
    for (std::size_t p = start; p-- > 0;) {
      if (shown_in(cache, items_, p, show_all_tools_, cache.theme.hide_thinking)) {
        start = p;
        break;
      }
    }
    from = from ? std::min(*from, start) : start;
  }
  return from;
}

// Gives whether the item is drawn as selected and whether it is expanded. An item without a fold
// key is never expanded.
std::pair<bool, bool> TimelineState::item_looks(std::size_t index) const {
  const bool selected = focus_follows_ && focused_ == index && is_focusable(index);
  const auto key = fold_key_for_index(index);
  return {selected, key && fold_state_.expanded(*key)};
}

// Tells whether the message's lines up to its last settled point can stay and just the rest be
// laid out. It must be the same item from the same source, drawn in full and with the same base
// style, and the cache must still hold the lines counted on.
bool TimelineState::resumable_message(const TimelineRenderCache& cache, std::size_t index) const {
  const auto& kept = cache.kept_message;
  if (!kept || kept->item != index || index >= items_.size() || index >= cache.item_records.size()) return false;
  const auto* message = items_[index].get<AssistantMessage>();
  if (message == nullptr || message->source_id != kept->source_id) return false;
  const auto [selected, expanded] = item_looks(index);
  return (expanded || !message_folding_) && render::assistant_base(*message, selected, cache.theme) == kept->base &&
         kept->body_line + kept->points.back().lines <= cache.lines.size();
}

// The same question for reasoning, which must be the one shown, with folding off and the selection
// as it was when its rows were kept.
bool TimelineState::resumable_reasoning(const TimelineRenderCache& cache, std::size_t index) const {
  const auto& kept = cache.kept_reasoning;
  if (!kept || kept->item != index || index >= items_.size() || index >= cache.item_records.size() ||
      message_folding_ || cache.theme.hide_thinking || cache.last_reasoning != index) {
    return false;
  }
  const auto* reasoning = items_[index].get<Reasoning>();
  return reasoning != nullptr && reasoning->source_id == kept->source_id && item_looks(index).first == kept->selected &&
         kept->body_line + kept->kept_lines() <= cache.lines.size();
}

// Appends the lines of items from `start` up to `stop` to the cache. The cache has to end where
// item `start` begins, except with `resume`, where that item's kept layout is cut back and
// continued here.
void TimelineState::build_lines(std::size_t start, std::size_t stop, TimelineRenderCache& cache, LinkTargets& links,
                                const Theme& theme, bool resume) const {
  const auto& groups = cache.visibility.collapsed_groups;
  auto group = std::lower_bound(groups.begin(), groups.end(), start,
                                [](const auto& g, std::size_t index) { return g.first < index; });
  const LocalTime now = wall_now();
  const std::uint16_t width = cache.width;
  // kMaxIndex as the focused index stands for the collapsed groups, and their lines are all
  // highlighted together.
  const bool focus_on_collapsed = focus_follows_ && focused_ == kMaxIndex;

  const auto shown = [&](std::size_t v) { return shown_in(cache, items_, v, show_all_tools_, theme.hide_thinking); };

  // Has to follow each addition to cache.lines, or line_row_ends falls out of step with it. `hits`
  // is false for blank spacing, which takes up rows but belongs to no item.
  const auto account = [&](std::size_t first_new_line, std::size_t item, bool hits) {
    for (std::size_t l = first_new_line; l < cache.lines.size(); ++l) {
      const bool prompt = !cache.prompts.empty() && cache.prompts.back().line == l;
      // A prompt is a single empty line in the cache, so its row count comes from its own layout
      // and not from the width of that line.
      const std::size_t rows = prompt ? cache.prompts.back().rows.rows() : line_rows(cache.lines[l], width);
      if (hits && rows != 0) {
        // An item's rows join its run; a collapsed group's line stays one
        // of its own.
        auto& runs = cache.hit_rows;
        if (!runs.empty() && item != kMaxIndex && runs.back().item == item && runs.back().end == cache.total_rows) {
          runs.back().end += rows;
        } else {
          runs.push_back(HitRun{cache.total_rows, cache.total_rows + rows, item});
        }
      }
      cache.total_rows += rows;
      cache.line_row_ends.push_back(cache.total_rows);
    }
  };

  stop = std::min(stop, items_.size());
  if (resume) {
    // The kept item's lines up to its last settled one stay; the rest of the
    // cache from there goes.
    const bool message = cache.kept_message && cache.kept_message->item == start;
    cache.cut_lines(message ? cache.kept_message->body_line + cache.kept_message->points.back().lines
                            : cache.kept_reasoning->body_line + cache.kept_reasoning->kept_lines());
    // The item's record stays, as its first line and link are unchanged; its last row is set again
    // further down.
    cache.item_records.resize(start + 1);
    cache.item_records.back().last_row.reset();
    if (cache.first_running_tool && *cache.first_running_tool >= start) cache.first_running_tool.reset();
  }
  for (std::size_t v = start; v < stop; ++v) {
    const bool resuming = resume && v == start;
    // Hidden items get a record too, so a record's index is the item's index.
    if (!resuming) cache.item_records.push_back(ItemRecord{std::nullopt, cache.lines.size(), links.size()});
    const std::size_t record_line = cache.item_records.back().first_line;
    const std::size_t rows_before = record_line == 0 ? 0 : cache.line_row_ends[record_line - 1];
    // The group line comes before its first visible call. A count of 3 reads "  › 3 more", padded
    // with spaces so that the focus background fills the row.
    while (!resuming && group != groups.end() && group->first == v) {
      std::string text = group->second == 1 ? "  › 1 more" : "  › " + std::to_string(group->second) + " more";
      const std::size_t chars = kelvo_base::char_count(text);
      if (chars < width) text.append(width - chars, ' ');
      Style style = Style{}.with_fg(theme.muted).add(kelvo_term::Modifier::Bold);
      if (focus_on_collapsed) style = Style{}.with_fg(theme.selection_fg).with_bg(theme.selection_bg).add(kelvo_term::Modifier::Bold);
      const std::size_t first = cache.lines.size();
      cache.lines.emplace_back(Span(std::move(text), style));
      account(first, kMaxIndex, true);
      ++group;
    }
    // Skipped after the record is made, so a hidden item has a record but no last row.
    if (!shown(v)) continue;
    const auto& item = items_[v];
    // Tools that are hidden do not count, so an animation tick redraws from the first running call
    // on screen or scrolled away, not from one folded into a group.
    if (item.kind() == TimelineItem::Kind::Tool && item.get<ToolTimelineTool>()->status == ToolStatus::Running &&
        !cache.first_running_tool) {
      cache.first_running_tool = v;
    }
    const auto [selected, expanded] = item_looks(v);
    std::size_t first = cache.lines.size();
    const auto* message = item.get<AssistantMessage>();
    const auto* reasoning = item.get<Reasoning>();
    if (resuming && reasoning != nullptr) {
      KeptReasoning& kept = *cache.kept_reasoning;
      std::vector<Line> tail;
      // The new rows go to a separate list because how many old lines may stay is known only once
      // the call returns; the cache is cut to that before they are added.
      const std::size_t stay = render::reasoning_lines_from(*reasoning, selected, theme, width, kept.rows, tail);
      cache.cut_lines(kept.body_line + stay);
      first = cache.lines.size();
      cache.lines.insert(cache.lines.end(), std::make_move_iterator(tail.begin()), std::make_move_iterator(tail.end()));
    } else if (resuming) {
      KeptMessage& kept = *cache.kept_message;
      std::vector<Line> tail;
      const markdown::SettledPoint used =
          render::assistant_lines_from(*message, selected, theme, width, kept.points, links, tail);
      // The point the renderer went on from gives the number of lines to keep, so the cache is cut
      // to it before the new tail is joined.
      cache.cut_lines(kept.body_line + used.lines);
      first = cache.lines.size();
      cache.lines.insert(cache.lines.end(), std::make_move_iterator(tail.begin()), std::make_move_iterator(tail.end()));
    } else if (message != nullptr && v + 1 == items_.size() && (expanded || !message_folding_)) {
      // The message text streams into: its layout is kept for the next frame.
      KeptMessage kept{v, message->source_id, render::assistant_base(*message, selected, theme), first,
                       {markdown::SettledPoint{0, 0, links.size(), false}}};
      // The points recorded here let a later frame resume the message; they start with one at zero
      // lines, so there is a last point to read.
      render::assistant_lines_from(*message, selected, theme, width, kept.points, links, cache.lines);
      cache.kept_message = std::move(kept);
    } else if (reasoning != nullptr && v + 1 == items_.size() && !message_folding_ && reasoning->source_id != 0) {
      // Likewise for reasoning streaming into the last item.
      KeptReasoning kept{v, reasoning->source_id, selected, first, {}};
      render::reasoning_lines_from(*reasoning, selected, theme, width, kept.rows, cache.lines);
      cache.kept_reasoning = std::move(kept);
    } else if (const std::uint64_t id = message != nullptr    ? message->source_id
                                        : reasoning != nullptr ? reasoning->source_id
                                                               : 0;
               id != 0 && v + 1 == items_.size() && message_folding_ && !expanded) {
      // Folded as it streams: the line count goes on from the last frame's.
      if (!cache.kept_fold || cache.kept_fold->item != v || cache.kept_fold->source_id != id) {
        cache.kept_fold = KeptFold{v, id, {}};
      }
      // The tally is kept per item and source and starts afresh when either differs, so counts of
      // two texts do not mix.
      render::folded_item_lines(item, selected, theme, width, cache.kept_fold->tally, cache.lines, links);
    } else if (const auto* user = item.get<User>();
               user != nullptr && !maybe_entrypoint_hint(user->text) &&
               (expanded || !message_folding_ || !has_more_lines_than(user->text, kFoldLines))) {
      // Shown whole, a prompt's rows are laid out only when on screen.
      cache.prompts.push_back(
          PromptBlock{first, v, render::PromptRows(user->text, render::prompt_styles(selected, theme), width)});
      // This empty line stands for the whole prompt. The block just added has the same line index,
      // which is how `account` finds its row count.
      cache.lines.emplace_back();
    } else {
      item.render(selected, expanded, theme, width, cache.animation_tick, message_folding_, now, cache.lines, links);
    }
    // Preview rows are added before the rows are accounted for, so they belong to the item and
    // hits on them lead to it.
    image_previews_.append_rows(v, width, Style{}.with_fg(theme.muted), cache.lines);
    account(first, v, true);
    if (cache.total_rows > rows_before) cache.item_records.back().last_row = cache.total_rows - 1;

    // A blank line before the next shown item, except inside runs of tool
    // calls or traces and between commentary and the tool it announces.
    std::optional<std::size_t> next;
    for (std::size_t n = v + 1; n < items_.size(); ++n) {
      if (shown(n)) {
        next = n;
        break;
      }
    }
    // The last item shown gets no separator, since the blank lines of the tail follow it.
    if (!next) continue;
    const auto kind = item.kind();
    const auto next_kind = items_[*next].kind();
    bool separate = true;
    if (kind == TimelineItem::Kind::Tool && next_kind == TimelineItem::Kind::Tool) separate = false;
    if (kind == TimelineItem::Kind::SubagentTrace && next_kind == TimelineItem::Kind::SubagentTrace) separate = false;
    if (kind == TimelineItem::Kind::Assistant && next_kind == TimelineItem::Kind::Tool) {
      const auto& phase = item.get<AssistantMessage>()->phase;
      // A phase that is set and not "final_answer" keeps the message against the tool below it;
      // without a phase, or with an empty one, the blank line stays.
      if (phase && !phase->empty() && *phase != "final_answer") separate = false;
    }
    if (separate) {
      const std::size_t blank_line = cache.lines.size();
      cache.lines.emplace_back();
      account(blank_line, v, false);
    }
  }
  if (stop < items_.size()) return;
  const std::size_t tail = cache.lines.size();
  // Where the items end. truncate_at cuts here when new items are appended, so the three blank
  // lines do not end up between old and new items.
  cache.tail_line = tail;
  for (int i = 0; i < 3; ++i) cache.lines.emplace_back();
  account(tail, 0, false);
}

// Draws one frame and leaves the scroll position, hit rows and cache ready for the next. The links
// of the frame are shared with the cache.
TimelineFrame TimelineState::render_with_links(kelvo_term::Rect area, const Theme& theme, std::uint64_t tick) {
  // The mark and the cache are both taken out here and the cache is put back at the end. Should
  // layout throw, no half-built cache remains and the next frame starts anew.
  const std::optional<std::size_t> dirty = std::exchange(render_dirty_from_, std::nullopt);
  std::unique_ptr<TimelineRenderCache> cache = std::move(render_cache_);
  const std::optional<std::size_t> key =
      focus_follows_ && focused_ ? focused_ : std::optional<std::size_t>();

  // Items appended since the cache was built are marked dirty from the
  // first of them; any other change of the count leaves nothing to keep.
  const auto items_match = [&](const TimelineRenderCache& c) {
    const std::size_t cached = c.item_records.size();
    // With 8 items cached and 10 now, the dirty mark must be at 8 or before; fewer items than
    // cached never match.
    return cached == items_.size() || (cached < items_.size() && dirty && *dirty <= cached);
  };
  // Focus is part of the key, so moving it lays everything out again; a running tool's tick is
  // not, and is dealt with below.
  if (cache && (cache->message_folding != message_folding_ || cache->show_all_tools != show_all_tools_ ||
                cache->width != area.width || !(cache->theme == theme) || cache->focus_key != key ||
                !items_match(*cache))) {
    cache.reset();
  }

  if (cache) {
    const std::optional<std::size_t> from = update_cached_layout(*cache, dirty);
    const bool animation_due = cache->first_running_tool && cache->animation_tick != tick;
    if (from || animation_due) {
      // Without a changed item the animation is what brought us here, so first_running_tool is
      // set.
      std::size_t start = from ? *from : *cache->first_running_tool;
      if (from && animation_due) start = std::min(*from, *cache->first_running_tool);
      cache->animation_tick = tick;
      // An earlier frame may still hold this list; copying it first keeps that frame's links as
      // they were while this one cuts and appends.
      if (cache->links.use_count() > 1) cache->links = std::make_shared<LinkTargets>(*cache->links);
      const bool resume = resumable_message(*cache, start) || resumable_reasoning(*cache, start);
      // Resuming does its own, shorter cut inside build_lines, and cutting here would throw away
      // the kept layout.
      if (!resume) cache->truncate_at(start);
      build_lines(start, items_.size(), *cache, *cache->links, theme, resume);
    }
  } else {
    cache = std::make_unique<TimelineRenderCache>();
    cache->focus_key = key;
    cache->width = area.width;
    cache->theme = theme;
    cache->show_all_tools = show_all_tools_;
    cache->message_folding = message_folding_;
    // Visibility and the shown reasoning must be in place before build_lines, which decides by
    // them what to draw.
    cache->visibility = tool_visibility();
    if (!theme.hide_thinking) cache->last_reasoning = find_last_reasoning(items_);
    cache->links = std::make_shared<LinkTargets>();
    cache->animation_tick = tick;
    build_lines(0, items_.size(), *cache, *cache->links, theme);
  }

  last_area_ = area;
  viewport_height_ = area.height;
  const std::size_t total = cache->total_rows;
  const std::size_t height = area.height;
  // The last top row that still fills the view: 100 rows at height 30 give 70, and content that
  // fits gives 0.
  const std::size_t max_top = height >= total ? 0 : total - height;
  // Scrolled to the bottom, the view follows the tail again; not while an
  // item is focused, or moving the focus up from the bottom would leave it
  // off screen.
  if (scroll_top_ >= max_top && !(focus_follows_ && focused_)) follow_tail_ = true;
  std::size_t top = 0;
  if (height != 0 && !cache->hit_rows.empty()) {
    if (follow_tail_) {
      top = max_top;
    } else {
      std::optional<std::size_t> focus_row;
      if (focus_follows_ && focused_) {
        for (const HitRun& hit : cache->hit_rows) {
          if (hit.item == *focused_) {
            // The item's first run is its first row; when collapsed groups have the focus, this is
            // the first group line.
            focus_row = hit.first;
            break;
          }
        }
      }
      // Puts the focused row in the middle: row 50 at height 30 gives top 35, limited to max_top.
      // If the focused item has no rows, the stored scroll position is used.
      top = focus_row ? std::min(*focus_row > height / 2 ? *focus_row - height / 2 : 0, max_top)
                      : std::min(scroll_top_, max_top);
    }
  }
  // Stored after limiting, so the next scroll step starts from what is on screen.
  scroll_top_ = top;
  visible_hit_rows_.clear();
  // Runs ascend without overlapping, so this is the first one that ends below the top edge,
  // including one that began above it.
  auto first_hit = std::upper_bound(cache->hit_rows.begin(), cache->hit_rows.end(), top,
                                    [](std::size_t row, const HitRun& hit) { return row < hit.end; });
  for (auto it = first_hit; it != cache->hit_rows.end() && it->first < top + height; ++it) {
    for (std::size_t row = std::max(it->first, top); row < std::min(it->end, top + height); ++row) {
      // Maps a content row to a screen row: with area.y 2 and top 35, row 40 lands on screen row
      // 7.
      visible_hit_rows_.emplace_back(static_cast<std::uint16_t>(area.y + (row - top)), it->item);
    }
  }

  TimelineFrame frame;
  auto window = layout::render_window_lines(*cache, items_, top, area.height);
  frame.text = std::move(window.lines);
  frame.top = top;
  frame.window_scroll = window.window_scroll;
  frame.links = cache->links;
  render_cache_ = std::move(cache);
  return frame;
}

// Gives the same frame without its links. Link numbers travel in the underline colour of spans, so
// they have to be taken out of the text before the list is dropped.
TimelineFrame TimelineState::render_with_frame(kelvo_term::Rect area, const Theme& theme, std::uint64_t tick) {
  TimelineFrame frame = render_with_links(area, theme, tick);
  const std::size_t count = frame.links ? frame.links->size() : 0;
  for (auto& line : frame.text) {
    for (auto& span : line.spans) {
      const auto& colour = span.style.underline_color;
      if (!colour || colour->kind != kelvo_term::Color::Kind::Rgb) continue;
      // The colour's three bytes form the number, red highest: red 0, green 1 and blue 2 make 258.
      const std::size_t id = (std::size_t{colour->r} << 16) | (std::size_t{colour->g} << 8) | colour->b;
      // Numbers start at 1, and a value outside the list is a real underline colour that stays.
      if (id >= 1 && id <= count) span.style.underline_color.reset();
    }
  }
  frame.links.reset();
  return frame;
}

}  // namespace kelvo_tui::app::timeline
