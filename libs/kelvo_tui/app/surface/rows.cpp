#include "kelvo_tui/app/surface/rows.hpp"

#include <algorithm>
#include <cstdio>
#include <map>
#include <mutex>
#include <ostream>
#include <type_traits>

#include "kelvo_api/plan_review.hpp"
#include "kelvo_api/trace.hpp"
#include "kelvo_base/boxed_optional.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_tui/app/timeline/tool_text.hpp"
#include "kelvo_tui/app/tool_timeline/args.hpp"
#include "kelvo_tui/app/tool_timeline/patch_preview.hpp"
#include "kelvo_tui/app/tool_timeline/shell_summary.hpp"
#include "kelvo_tui/app/tool_timeline/tools.hpp"

namespace kelvo_tui::app::surface_rows {

namespace tl = timeline;

namespace {

// The part of a tool name after its last "." or "/".
std::string_view base_name(std::string_view name) {
  const auto cut = name.find_last_of("./");
  return cut == std::string_view::npos ? name : name.substr(cut + 1);
}

// A tool's output without its blank margins: the blank lines before it and
// the white space after it. The first line keeps its indentation, which is
// part of the text (a read_file page begins with the padding of its first
// line number, a command's output may begin indented), and the clipboard
// copies this text.
std::string_view without_blank_margins(std::string_view output) {
  const std::string_view text = kelvo_base::trim_end(output);
  const std::size_t first = text.size() - kelvo_base::trim_start(text).size();
  const std::size_t newline = text.substr(0, first).rfind('\n');
  return newline == std::string_view::npos ? text : text.substr(newline + 1);
}

NativeToolStatus status_of(tl::ToolStatus status) {
  switch (status) {
    case tl::ToolStatus::Running: return NativeToolStatus::Running;
    case tl::ToolStatus::Succeeded: return NativeToolStatus::Done;
    case tl::ToolStatus::Failed: return NativeToolStatus::Failed;
  }
  return NativeToolStatus::Running;
}

std::string plan_status_name(kelvo_api::plan_review::PlanReviewStatus status) {
  return std::string(kelvo_api::plan_review::debug_name(status));
}

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& line : lines) {
    if (!out.empty()) out.push_back('\n');
    out += line;
  }
  return out;
}

std::string turn_text(const tl::TurnSummary& summary) {
  const auto ns = summary.elapsed.count();
  const float secs = static_cast<float>(ns / 1'000'000'000) + static_cast<float>(ns % 1'000'000'000) / 1e9F;
  char buf[48];
  std::snprintf(buf, sizeof buf, "%.1f", static_cast<double>(secs));
  std::string out = "Completed in " + std::string(buf) + "s";
  if (summary.prompt_tokens != 0 || summary.completion_tokens != 0) {
    out += " \xC2\xB7 " + std::to_string(summary.prompt_tokens) + " input \xC2\xB7 " +
           std::to_string(summary.completion_tokens) + " output tokens";
  }
  out.shrink_to_fit();  // kept by every row of a long thread, not the room the appends left
  return out;
}

std::vector<std::string> path_texts(const std::vector<std::filesystem::path>& paths) {
  std::vector<std::string> out;
  out.reserve(paths.size());
  for (const auto& p : paths) out.push_back(p.string());
  return out;
}

}  // namespace

std::optional<std::pair<std::string, std::string>> integration_headline(std::string_view tool_name) {
  if (tool_name.size() <= 4 || !tool_name.starts_with("mcp_")) return std::nullopt;
  std::string_view rest = tool_name.substr(4);
  // Our MCP tools are named "mcp__<server>__<tool>": the second underscore
  // belongs to the prefix.
  if (rest.starts_with('_')) rest.remove_prefix(1);
  const auto split = rest.find("__");
  if (split == std::string_view::npos) return std::nullopt;
  std::string server(rest.substr(0, split));
  std::string tool(rest.substr(split + 2));
  if (server == "codex_apps" && tool.starts_with("github_")) {
    server = "github";
    tool.erase(0, 7);
  }
  const std::string lowered = kelvo_base::to_ascii_lower(server);
  const std::string title = lowered == "github"   ? std::string("GitHub")
                            : lowered == "gitlab" ? std::string("GitLab")
                                                  : tl::tool_text::tool_title(server);
  for (char& c : tool) {
    if (c == '-' || c == '.' || c == '/' || c == '_') c = ' ';
  }
  if (!tool.empty() && tool[0] >= 'a' && tool[0] <= 'z') tool[0] = static_cast<char>(tool[0] - 'a' + 'A');
  return std::pair<std::string, std::string>{title + " integration", std::move(tool)};
}

std::string media_title(std::string_view base, tl::ToolStatus status, std::size_t images) {
  const bool attach = base == "media_attach";
  const bool view = base == "view_image";
  const std::string object = attach && images == 0 ? "media" : "image";
  switch (status) {
    case tl::ToolStatus::Running:
      return std::string(attach ? "Attaching" : view ? "Viewing" : "Generating") + " " + object + "\xE2\x80\xA6";
    case tl::ToolStatus::Succeeded: {
      const std::string verb = attach ? "Attached" : view ? "Viewed" : "Generated";
      if (images >= 2) return verb + " " + std::to_string(images) + " images";
      return verb + " " + object;
    }
    case tl::ToolStatus::Failed: return std::string(attach ? "Attach" : view ? "View" : "Generate") + " " + object;
  }
  return "Tool";
}

NativeToolCall tool_call(const tl::ToolTimelineTool& tool, std::size_t images) {
  NativeToolCall call;
  call.id = tool.call_id;
  call.status = status_of(tool.status);
  call.is_command = tool_timeline::is_shell_like_tool(tool.name, tool.effect);
  const std::shared_ptr<const std::optional<std::string>> kept_command = tool.command();
  const std::optional<std::string>& command = *kept_command;
  const std::optional<tool_timeline::ToolDiffPreview> diff = tool_timeline::tool_diff_preview(tool.name, tool.arguments);
  if (diff) {
    for (auto& line : diff->native_lines(tool_timeline::DiffPreviewTheme{})) {
      call.preview_lines.push_back(std::move(line.text));
    }
  }
  if (auto integration = integration_headline(tool.name)) {
    call.title = std::move(integration->first);
    call.subject = std::move(integration->second);
  } else if (diff) {
    call.title = diff->title();
  } else {
    auto [title, detail] = tl::ToolTimelineTool::headline(tool, command);
    const std::string_view base = base_name(tool.name);
    if (base == "glob" || base == "grep" || base == "search_files") {
      title = "Search";
    } else if (base == "read_file") {
      title = "Read";
    } else if (base == "read_skill_file") {
      title = "Read skill";
    } else if (base == "view_image" || base == "media_attach" || base == "media_generate_image") {
      title = media_title(base, tool.status, images);
    }
    call.title = std::move(title);
    call.subject = std::move(detail);
  }
  // Shared with the call's timeline item: a rebuild of the rows copies no
  // arguments and no output.
  call.input = tool.native_input();
  if (tool.output) {
    call.output = *tool.kept_output.get(tool.output_revision, *tool.output, [&tool] {
      return kelvo_base::SharedText(without_blank_margins(*tool.output));
    });
  }
  // The row's state in words, as the terminal's row says it.
  const char* note = tool.note == tl::ToolNote::AwaitingApproval ? "needs approval"
                     : tool.note == tl::ToolNote::Declined       ? "declined"
                     : tool.note == tl::ToolNote::Interrupted    ? "interrupted"
                                                                 : nullptr;
  if (note != nullptr) call.subject = call.subject.empty() ? std::string(note) : call.subject + " \xC2\xB7 " + note;
  return call;
}

namespace {

// The key of a prompt sent or steered here. Every such row shares one box:
// a thread's prompts are nearly all of these. The shared boxes are never
// destroyed, so rows built while the program exits still find them.
const kelvo_base::BoxedOptional<NativePromptKey>& shared_key(bool steered) {
  using Key = kelvo_base::BoxedOptional<NativePromptKey>;
  static const Key* const sent = new Key(NativePromptKey(native_prompt_key::New{}));
  static const Key* const steer = new Key(NativePromptKey(native_prompt_key::Steer{}));
  return steered ? *steer : *sent;
}

NativeCompletion completion_of(const tl::MessageCompletion& completion) {
  NativeCompletion done;
  if (completion.label) done.prompt_id = *completion.label;
  const auto ns = std::max<std::int64_t>(completion.elapsed.count(), 0);
  done.elapsed_secs = static_cast<std::uint64_t>(ns / 1'000'000'000);
  done.elapsed_nanos = static_cast<std::uint32_t>(ns % 1'000'000'000);
  return done;
}

// The row of a non-tool item.
NativeMessage native_item_row(const tl::TimelineItem& item, std::vector<std::string> images) {
  NativeMessage row;
  row.images = std::move(images);
  item.visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, tl::User>) {
          row.role = "You";
          row.text = v.text;
          switch (v.origin.kind) {
            case tl::UserOrigin::Kind::Prompt: row.prompt_key = shared_key(false); break;
            case tl::UserOrigin::Kind::Steer: row.prompt_key = shared_key(true); break;
            case tl::UserOrigin::Kind::Restored:
              row.prompt_key = NativePromptKey(native_prompt_key::Id{v.origin.turn_id ? *v.origin.turn_id : ""});
              break;
          }
        } else if constexpr (std::is_same_v<T, tl::AssistantMessage>) {
          row.role = "Kelvo";
          row.text = v.text;
          if (v.completion) row.completion = completion_of(*v.completion);
        } else if constexpr (std::is_same_v<T, tl::System>) {
          row.role = "System";
          row.text = v.text;
        } else if constexpr (std::is_same_v<T, tl::TurnSummary>) {
          row.role = "Turn";
          row.text = turn_text(v);
        } else if constexpr (std::is_same_v<T, tl::Error>) {
          row.role = "Error";
          row.text = v.text;
        } else if constexpr (std::is_same_v<T, tl::ShellCommand>) {
          row.role = "Shell";
          row.text = v.command;
        } else if constexpr (std::is_same_v<T, tl::ShellOutput>) {
          row.role = "Output";
          row.text = v.output;
        } else if constexpr (std::is_same_v<T, tl::SubagentTraceRow>) {
          row.role = "Agent";
          if (v.summary) row.text = v.summary->title;
          row.detail = joined(v.lines);
        } else if constexpr (std::is_same_v<T, kelvo_api::plan_review::PlanReview>) {
          row.role = "Plan";
          row.text = v.title + " \xC2\xB7 " + plan_status_name(v.status);
          std::vector<std::string> lines;
          for (const auto& step : v.steps) lines.push_back((step.completed ? "\xE2\x9C\x93 " : "\xE2\x97\x8B ") + step.title);
          if (!v.markdown.empty()) lines.push_back(v.markdown);
          for (const auto& comment : v.comments) lines.push_back(comment.body);
          row.detail = joined(lines);
        }
      });
  return row;
}

// A row that a following tool call would join.
bool may_take_tool_calls(const NativeMessage& row) { return !row.tool_calls.empty() && row.images.empty(); }

// Whether the first item from `from` on that has a row is a tool call.
bool tool_call_next(const tl::TimelineState& timeline, std::size_t from) {
  const auto& items = timeline.items();
  for (std::size_t i = from; i < items.size(); ++i) {
    const auto kind = items[i].kind();
    if (kind == tl::TimelineItem::Kind::Reasoning || kind == tl::TimelineItem::Kind::Notice) continue;
    return kind == tl::TimelineItem::Kind::Tool;
  }
  return false;
}

// Whether a run of tool calls that starts at item `first` holds calls from
// `from` on: fewer of its calls lie before `from` than it holds.
bool reaches(const NativeMessage& row, const tl::TimelineState& timeline, std::size_t first, std::size_t from) {
  const auto& items = timeline.items();
  std::size_t calls = 0;
  for (std::size_t i = first; i < from && i < items.size(); ++i) {
    if (items[i].kind() == tl::TimelineItem::Kind::Tool) ++calls;
  }
  return calls < row.tool_calls.size();
}

}  // namespace

void build_rows(const tl::TimelineState& timeline, std::size_t first, std::size_t end,
                std::vector<std::uint32_t>& row_items, NativeRowList::Rows& rows) {
  const auto& items = timeline.items();
  end = std::min(end, items.size());
  // The newest row stays open for tool calls to join while it holds tool
  // calls and no images.
  std::optional<NativeMessage> open;
  std::size_t open_item = 0;
  bool open_tools = false;
  const auto close = [&] {
    if (!open) return;
    rows.push_back(std::make_shared<const NativeMessage>(std::move(*open)));
    row_items.push_back(static_cast<std::uint32_t>(open_item));
    open.reset();
  };
  for (std::size_t i = first; i < end; ++i) {
    const tl::TimelineItem& item = items[i];
    const auto kind = item.kind();
    if (kind == tl::TimelineItem::Kind::Reasoning || kind == tl::TimelineItem::Kind::Notice) continue;
    std::vector<std::string> images;
    if (const auto* user = item.get<tl::User>(); user && !user->image_paths.empty()) {
      images = path_texts(user->image_paths);
    } else {
      // A prompt sent from this session carries its pictures as previews.
      images = path_texts(timeline.image_previews().paths(i));
    }
    if (const auto* tool = item.get<tl::ToolTimelineTool>()) {
      NativeToolCall call = tool_call(*tool, images.size());
      if (images.empty() && open && open_tools) {
        open->tool_calls.push_back(std::move(call));
        continue;
      }
      close();
      open.emplace();
      open->role = "Tool";
      open->tool_calls.push_back(std::move(call));
      open->images = std::move(images);
      open_item = i;
      open_tools = open->images.empty();
      continue;
    }
    close();
    open = native_item_row(item, std::move(images));
    open_item = i;
    open_tools = false;
  }
  close();
}

std::vector<NativeMessage> build(const tl::TimelineState& timeline) {
  std::vector<std::uint32_t> row_items;
  NativeRowList::Rows rows;
  build_rows(timeline, 0, timeline.items().size(), row_items, rows);
  std::vector<NativeMessage> out;
  out.reserve(rows.size());
  for (const auto& row : rows) out.push_back(*row);
  return out;
}

Frame frame(const tl::TimelineState& timeline) {
  Frame out;
  timeline.native_cache().rebuild([&](std::shared_ptr<const tl::NativeRowSnapshot> kept, std::size_t dirty_from,
                                      std::size_t offset) -> std::shared_ptr<const tl::NativeRowSnapshot> {
    const bool dirty = dirty_from != tl::NativeCacheState::kNotDirty;
    if (kept && !dirty && offset == 0) {
      out.rows = NativeRowList(kept->rows);
      out.prepended_rows = kept->prepended_rows;
      return kept;
    }
    const std::size_t count = timeline.items().size();
    auto next = std::make_shared<tl::NativeRowSnapshot>();
    auto rows = std::make_shared<NativeRowList::Rows>();
    bool reused = false;
    if (kept && kept->rows) {
      const NativeRowList::Rows& old = *kept->rows;
      const std::vector<std::uint32_t>& old_items = kept->row_items;
      const std::size_t n = old.size();
      // Tool calls put in front may join a first row of tool calls.
      const std::size_t start = offset != 0 && n > 0 && !old.front()->tool_calls.empty() ? 1 : 0;
      std::size_t end = n;
      // Where the rebuilt rows start; none past the last row (no change).
      std::size_t tail = count;
      if (dirty) {
        std::size_t before = 0;
        while (before < n && old_items[before] + offset < dirty_from) ++before;
        // The last row that starts before the change is rebuilt too when it
        // is a run of tool calls that may hold the changed item or take in
        // the next tool call.
        if (before > 0 && may_take_tool_calls(*old[before - 1]) &&
            (tool_call_next(timeline, dirty_from) ||
             reaches(*old[before - 1], timeline, old_items[before - 1] + offset, dirty_from))) {
          end = before - 1;
          tail = old_items[end] + offset;
        } else {
          end = before;
          tail = dirty_from;
        }
      }
      if (end > start) {
        // The kept rows and at most a row per rebuilt item: a thread's row
        // list is copied each time its tail changes, so it is made to size.
        if (offset == 0 && tail <= count) {
          rows->reserve(end - start + (count - tail));
          next->row_items.reserve(end - start + (count - tail));
        }
        if (offset != 0) build_rows(timeline, 0, old_items[start] + offset, next->row_items, *rows);
        for (std::size_t r = start; r < end; ++r) {
          rows->push_back(old[r]);
          next->row_items.push_back(static_cast<std::uint32_t>(old_items[r] + offset));
        }
        if (tail < count) build_rows(timeline, tail, count, next->row_items, *rows);
        reused = true;
      }
    }
    if (!reused) build_rows(timeline, 0, count, next->row_items, *rows);
    if (kept) {
      next->prepended_rows = kept->prepended_rows;
      if (kept->rows && !kept->rows->empty() && offset != 0) {
        // The new rows that start at or before the old first row's item,
        // less the row that holds it.
        const std::size_t old_first = kept->row_items.front() + offset;
        std::size_t above = 0;
        while (above < next->row_items.size() && next->row_items[above] <= old_first) ++above;
        next->prepended_rows = above > 0 ? next->prepended_rows + above - 1 : next->prepended_rows;
      }
    }
    next->rows = std::move(rows);
    out.rows = NativeRowList(next->rows);
    out.prepended_rows = next->prepended_rows;
    return next;
  });
  return out;
}

}  // namespace kelvo_tui::app::surface_rows
