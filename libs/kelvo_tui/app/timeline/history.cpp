#include "kelvo_tui/app/timeline/history.hpp"

#include <algorithm>
#include <charconv>

#include "kelvo_base/json.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_tui/app/stored_images.hpp"
#include "kelvo_tui/app/turn_recording.hpp"
#include "kelvo_tui/app/timeline/fold_keys.hpp"
#include "kelvo_tui/app/timeline/hyperlinks.hpp"
#include "kelvo_tui/app/timeline/layout.hpp"
#include "kelvo_tui/app/timeline/text_util.hpp"

namespace kelvo_tui::app::timeline {

namespace {

namespace thread = kelvo_api::thread;

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.append(separator);
    out.append(parts[i]);
  }
  return out;
}

std::string default_routing_summary(const thread::RoutingDecision& item) {
  const auto& decision = item.decision.decision;
  std::string text = "Routing";
  if (decision.selected) {
    text += ": " + decision.selected->provider + "/" + decision.selected->model;
  }
  if (!blank(decision.reason)) text += " (" + decision.reason + ")";
  return text;
}

StreamAnimator revealed(const std::string& text) {
  StreamAnimator animator;
  animator.text = text;
  animator.total_chars = animator.revealed_chars = char_count(text);
  return animator;
}

struct Converted {
  std::vector<TimelineItem> items;
  // (index among the new items, image paths)
  std::vector<std::pair<std::size_t, std::vector<std::filesystem::path>>> previews;
};

// A restored call still marked in progress only runs on when it belongs to
// the turn that is running now; any other was cut off and shows stopped, so
// that it does not re-render on every spinner tick.
ToolStatus restored_status(thread::ThreadItemStatus stored, const ResumeItem& item,
                           const std::optional<std::string>& active_turn_id) {
  switch (stored) {
    case thread::ThreadItemStatus::Completed:
      return ToolStatus::Succeeded;
    case thread::ThreadItemStatus::Failed:
      return ToolStatus::Failed;
    case thread::ThreadItemStatus::InProgress:
      break;
  }
  const bool active = active_turn_id && item.turn_id && *item.turn_id == *active_turn_id;
  return active ? ToolStatus::Running : ToolStatus::Failed;
}

}  // namespace

bool is_harness_prompt(std::string_view text) {
  // The openings of the texts the turn guards inject; each is long enough
  // that a typed prompt does not start with it by chance.
  static constexpr std::string_view kOpenings[] = {
      "Unfinished todos: the latest checklist still has pending or in-progress work.",
      "Verification gate blocked final completion. Before answering, call `",
      "Verify the task is fully complete. If any part remains unfinished or unverified, keep working",
      "Task Ledger Completion Required: the latest task ledger still has pending or in-progress items.",
      "Eval deadline scoreable completion: ",
      "Eval deadline finalization: ",
      "Scoreable Output Checkpoint: ",
  };
  for (std::string_view opening : kOpenings) {
    if (text.starts_with(opening)) return true;
  }
  return false;
}

namespace {

void convert(const ResumeItem& resume, const HistoryServices& services,
             const std::optional<std::string>& active_turn_id, Converted& out) {
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, thread::UserMessage>) {
          if (v.images.empty() && is_harness_prompt(v.text.str())) {
            out.items.emplace_back(System{v.text.str()});
            return;
          }
          User user;
          user.origin = UserOrigin::restored(resume.turn_id);
          user.text = services.display_prompt ? services.display_prompt(v.text) : v.text.str();
          if (services.stored_images != nullptr) {
            for (const auto& image : v.images) {
              if (auto path = services.stored_images->materialize(image.image_url)) {
                user.image_paths.push_back(std::move(*path));
              }
            }
          }
          if (!user.image_paths.empty()) out.previews.emplace_back(out.items.size(), user.image_paths);
          out.items.emplace_back(std::move(user));
        } else if constexpr (std::is_same_v<T, thread::AgentMessage>) {
          AssistantMessage message;
          message.text = v.text;
          message.animator = revealed(v.text);
          message.phase = v.phase;
          message.source_id = next_source_id();
          if (resume.completion) message.mark_completed(*resume.completion);
          out.items.emplace_back(std::move(message));
        } else if constexpr (std::is_same_v<T, thread::Reasoning>) {
          std::string text = join(v.content.empty() ? v.summary : v.content, "\n\n");
          if (blank(text)) return;
          Reasoning reasoning;
          reasoning.animator = revealed(text);
          reasoning.text = std::move(text);
          out.items.emplace_back(std::move(reasoning));
        } else if constexpr (std::is_same_v<T, thread::ToolExecution>) {
          // Calls that only feed a running session's input have no row.
          if (turn_recording::is_stdin_tool(v.tool_name)) return;
          ToolTimelineTool tool;
          tool.call_id = "history:" + v.id;
          tool.name = v.tool_name;
          if (v.input) tool.arguments = kelvo_base::to_json_string(*v.input);
          tool.set_output(v.output ? v.output : v.error);
          tool.status = restored_status(v.status, resume, active_turn_id);
          tool.started_at = local_now();
          if (tool.status != ToolStatus::Running) tool.completed_at = tool.started_at;
          if (tool.status == ToolStatus::Succeeded && services.tool_image_paths) {
            auto paths = services.tool_image_paths(tool);
            if (!paths.empty()) out.previews.emplace_back(out.items.size(), std::move(paths));
          }
          out.items.emplace_back(std::move(tool));
        } else if constexpr (std::is_same_v<T, thread::RoutingDecision>) {
          out.items.emplace_back(
              System{services.routing_summary ? services.routing_summary(v) : default_routing_summary(v)});
        } else if constexpr (std::is_same_v<T, thread::Compaction>) {
          // The compaction's summary is for the model; the user saw the note.
        } else if constexpr (std::is_same_v<T, thread::Error>) {
          out.items.emplace_back(Error{v.message});
        } else if constexpr (std::is_same_v<T, thread::Raw>) {
          if (v.payload.is_string() && !blank(v.payload.get_string())) {
            out.items.emplace_back(System{v.payload.get_string()});
          }
        }
      },
      resume.item);
}

// The reasoning item the layout shows: the last one with a visible body.
std::optional<std::size_t> last_shown_reasoning(const std::vector<TimelineItem>& items) {
  for (std::size_t i = items.size(); i-- > 0;) {
    const auto* reasoning = items[i].get<Reasoning>();
    if (reasoning != nullptr && !blank(messages::reasoning_visible_body(reasoning->text))) return i;
  }
  return std::nullopt;
}

constexpr std::string_view kMessageTarget = "transcript-message-";
// Renumbers the link tags of a line whose targets moved from `from` to `to`.
void move_link_tags(kelvo_term::Line& line, std::size_t from, std::size_t to, std::size_t count) {
  for (auto& span : line.spans) {
    auto& colour = span.style.underline_color;
    if (!colour) continue;
    const std::optional<std::size_t> number = link_number(*colour);
    if (!number || *number <= from || *number > from + count) continue;
    colour = link_tag(*number - from + to);
  }
}

}  // namespace

std::unique_ptr<TimelineRenderCache> TimelineState::cache_after_prepend(TimelineRenderCache& before,
                                                                       std::size_t count) const {
  const std::size_t kept_items = before.item_records.size();
  if (kept_items + count != items_.size() || before.show_all_tools != show_all_tools_ ||
      before.message_folding != message_folding_ || !before.links) {
    return nullptr;
  }
  const std::optional<std::size_t> key = focus_follows_ && focused_ ? focused_ : std::optional<std::size_t>();
  std::optional<std::size_t> moved_key = before.focus_key;
  if (moved_key && *moved_key != kMaxIndex) *moved_key += count;
  if (moved_key != key) return nullptr;

  const auto fresh = [&] {
    auto made = std::make_unique<TimelineRenderCache>();
    made->focus_key = key;
    made->width = before.width;
    made->theme = before.theme;
    made->show_all_tools = show_all_tools_;
    made->message_folding = message_folding_;
    made->visibility = tool_visibility();
    // The reasoning shown stays the newest one: among the kept items when
    // they have one.
    if (!made->theme.hide_thinking) {
      made->last_reasoning = before.last_reasoning ? std::optional(*before.last_reasoning + count)
                                                   : last_shown_reasoning(items_);
    }
    made->links = std::make_shared<LinkTargets>();
    made->animation_tick = before.animation_tick;
    return made;
  };
  const auto whole = [&] {
    auto made = fresh();
    build_lines(0, items_.size(), *made, *made->links, made->theme);
    return made;
  };
  auto cache = fresh();

  // The new items' tool calls may join the first run of the kept items and
  // change how it collapses: then the kept items up to the first assistant
  // message (which closes that run) are laid out again too.
  ToolVisibility moved;
  for (std::size_t v : before.visibility.visible_tools) moved.visible_tools.push_back(v + count);
  for (const auto& [first, hidden] : before.visibility.collapsed_groups) {
    moved.collapsed_groups.emplace_back(first + count, hidden);
  }
  std::size_t relaid = count;
  if (layout::first_visibility_difference(moved, cache->visibility, count)) {
    relaid = items_.size();
    for (std::size_t i = count; i < items_.size(); ++i) {
      if (items_[i].kind() == TimelineItem::Kind::Assistant) {
        relaid = i;
        break;
      }
    }
  }
  if (relaid >= items_.size()) return whole();
  build_lines(0, relaid, *cache, *cache->links, cache->theme);

  const std::size_t first_kept = relaid - count;  // in `before`
  const ItemRecord start = before.item_records[first_kept];
  const std::size_t row_base = start.first_line == 0 ? 0 : before.line_row_ends[start.first_line - 1];
  const std::size_t lines = cache->lines.size();
  const std::size_t rows = cache->total_rows;
  const std::size_t links = cache->links->size();
  const std::size_t moved_links = before.links->size() - start.first_link;
  // Past the table's capacity the numbering is the full layout's.
  if (links + moved_links > LinkTargets::kCapacity) return whole();

  cache->lines.reserve(lines + before.lines.size() - start.first_line);
  cache->line_row_ends.reserve(cache->lines.capacity());
  for (std::size_t l = start.first_line; l < before.lines.size(); ++l) {
    kelvo_term::Line& line = before.lines[l];
    if (links != start.first_link) move_link_tags(line, start.first_link, links, moved_links);
    cache->lines.push_back(std::move(line));
    cache->line_row_ends.push_back(before.line_row_ends[l] - row_base + rows);
  }
  for (PromptBlock& prompt : before.prompts) {
    if (prompt.line < start.first_line) continue;
    prompt.line = prompt.line - start.first_line + lines;
    prompt.item += count;
    cache->prompts.push_back(std::move(prompt));
  }
  const auto hits = std::upper_bound(before.hit_rows.begin(), before.hit_rows.end(), row_base,
                                     [](std::size_t row, const HitRun& hit) { return row < hit.end; });
  for (auto it = hits; it != before.hit_rows.end(); ++it) {
    cache->hit_rows.push_back(HitRun{std::max(it->first, row_base) - row_base + rows, it->end - row_base + rows,
                                     it->item == kMaxIndex ? kMaxIndex : it->item + count});
  }
  cache->item_records.reserve(items_.size());
  for (std::size_t r = first_kept; r < kept_items; ++r) {
    ItemRecord record = before.item_records[r];
    if (record.last_row) *record.last_row = *record.last_row - row_base + rows;
    record.first_line = record.first_line - start.first_line + lines;
    record.first_link = record.first_link - start.first_link + links;
    cache->item_records.push_back(record);
  }
  cache->links->append_from(*before.links, start.first_link);
  cache->total_rows = before.total_rows - row_base + rows;
  cache->tail_line = before.tail_line - start.first_line + lines;
  if (!cache->first_running_tool && before.first_running_tool && *before.first_running_tool >= first_kept) {
    cache->first_running_tool = *before.first_running_tool + count;
  }
  // What the streaming item keeps moves with its lines: the next frame goes
  // on from its settled lines, not from its start.
  if (auto& kept = before.kept_message; kept && kept->item >= first_kept) {
    cache->kept_message = std::move(kept);
    cache->kept_message->item += count;
    cache->kept_message->body_line = cache->kept_message->body_line - start.first_line + lines;
    for (markdown::SettledPoint& point : cache->kept_message->points) point.links = point.links - start.first_link + links;
  }
  if (auto& kept = before.kept_reasoning; kept && kept->item >= first_kept) {
    cache->kept_reasoning = std::move(kept);
    cache->kept_reasoning->item += count;
    cache->kept_reasoning->body_line = cache->kept_reasoning->body_line - start.first_line + lines;
  }
  if (auto& kept = before.kept_fold; kept && kept->item >= first_kept) {
    cache->kept_fold = std::move(kept);
    cache->kept_fold->item += count;
  }
  return cache;
}

void TimelineState::prepend_history(const std::vector<ResumeItem>& page, const HistoryServices& services,
                                    const std::optional<std::string>& active_turn_id) {
  Converted converted;
  for (const auto& item : page) convert(item, services, active_turn_id, converted);
  if (converted.items.empty()) return;
  const std::size_t n = converted.items.size();

  for (auto* index : {&tool_index_, &trace_index_, &plan_review_index_}) {
    for (auto& [key, value] : *index) value += n;
  }
  // Backwards, so that among equal ids the latest item wins; ids already
  // shown keep pointing at their item.
  for (std::size_t i = n; i-- > 0;) {
    if (const auto* tool = converted.items[i].get<ToolTimelineTool>()) tool_index_.emplace(tool->call_id, i);
  }

  // Rows above the view grow by what the new items take; measured with the
  // last frame's width and theme so that the view stays on what the user
  // was reading.
  std::unique_ptr<TimelineRenderCache> before = std::move(render_cache_);

  // Room as appending leaves it (an eighth spare), not the insert's doubling.
  const std::size_t total = items_.size() + converted.items.size();
  if (total > items_.capacity()) items_.reserve(total + total / 8);
  items_.insert(items_.begin(), std::make_move_iterator(converted.items.begin()),
                std::make_move_iterator(converted.items.end()));
  if (animating_) *animating_ += n;
  if (focused_ && *focused_ != kMaxIndex) *focused_ += n;
  for (auto& [row, item] : visible_hit_rows_) {
    if (item != kMaxIndex) item += n;
  }
  if (context_menu_ && context_menu_->target.starts_with(kMessageTarget)) {
    const std::string_view number = std::string_view(context_menu_->target).substr(kMessageTarget.size());
    std::size_t index = 0;
    const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), index);
    if (error == std::errc() && end == number.data() + number.size()) {
      context_menu_->target = std::string(kMessageTarget) + std::to_string(index + n);
    }
  }
  image_previews_.shift_up(n);
  for (const auto& [index, paths] : converted.previews) image_previews_.attach(index, paths);
  folds::move_message_keys(fold_state_, 0, static_cast<std::ptrdiff_t>(n));

  // A cache of the last frame with nothing pending keeps its lines: only
  // the new items are laid out in front of them.
  const bool pending = render_dirty_from_.has_value();
  drop_render_cache();
  native_cache_.shift_for_prepend(n);
  if (before && !pending) {
    if (auto cache = cache_after_prepend(*before, n)) {
      if (!follow_tail_ && cache->total_rows > before->total_rows) {
        scroll_top_ += cache->total_rows - before->total_rows;
      }
      render_cache_ = std::move(cache);
      return;
    }
  }
  if (before && !follow_tail_) {
    // The rebuilt lines are what the next frame would build, so they stay
    // as its cache.
    auto cache = std::make_unique<TimelineRenderCache>();
    cache->focus_key = focus_follows_ && focused_ ? focused_ : std::optional<std::size_t>();
    cache->width = before->width;
    cache->theme = before->theme;
    cache->show_all_tools = show_all_tools_;
    cache->message_folding = message_folding_;
    cache->visibility = tool_visibility();
    if (!cache->theme.hide_thinking) cache->last_reasoning = last_shown_reasoning(items_);
    cache->links = std::make_shared<LinkTargets>();
    cache->animation_tick = before->animation_tick;
    build_lines(0, items_.size(), *cache, *cache->links, cache->theme);
    if (cache->total_rows > before->total_rows) scroll_top_ += cache->total_rows - before->total_rows;
    render_cache_ = std::move(cache);
  }
}

}  // namespace kelvo_tui::app::timeline
