#include "kelvo_tui/app/timeline/history.hpp"

#include <algorithm>
#include <charconv>

#include "kelvo_base/json.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_tui/app/stored_images.hpp"
#include "kelvo_tui/app/turn_recording.hpp"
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

void convert(const ResumeItem& resume, const HistoryServices& services,
             const std::optional<std::string>& active_turn_id, Converted& out) {
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, thread::UserMessage>) {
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
          tool.output = v.output ? v.output : v.error;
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

}  // namespace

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

  drop_render_cache();
  native_cache_.shift_for_prepend(n);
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
    build_lines(0, *cache, *cache->links, cache->theme);
    if (cache->total_rows > before->total_rows) scroll_top_ += cache->total_rows - before->total_rows;
    render_cache_ = std::move(cache);
  }
}

}  // namespace kelvo_tui::app::timeline
