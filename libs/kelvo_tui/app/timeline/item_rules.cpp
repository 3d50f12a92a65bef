// Small rules over timeline items: which messages fold and how an agent
// swarm's result names its children.
#include "kelvo_base/text.hpp"
#include "kelvo_tui/app/timeline/tool_text.hpp"
#include "kelvo_tui/app/timeline/model.hpp"
#include "kelvo_tui/app/timeline/text_util.hpp"

namespace kelvo_tui::app::timeline {

namespace {

// The text between `name="` and the next double quote.
std::optional<std::string_view> attribute(std::string_view line, std::string_view name) {
  // The needle carries the equals sign and the opening quote, so the value begins right after it:
  // in outcome="done" the text returned is done.
  const std::string needle = std::string(name) + "=\"";
  const std::size_t at = line.find(needle);
  if (at == std::string_view::npos) return std::nullopt;
  const std::size_t begin = at + needle.size();
  const std::size_t end = line.find('"', begin);
  // A value with no closing quote counts as missing, rather than running on to the end of the
  // line.
  if (end == std::string_view::npos) return std::nullopt;
  return line.substr(begin, end - begin);
}

}  // namespace

// The four kinds listed stay unfolded at any length; the other kinds fold once their text has more
// than kFoldLines lines.
bool item_is_foldable_message(const TimelineItem& item) {
  switch (item.kind()) {
    case TimelineItem::Kind::TurnSummary:
    case TimelineItem::Kind::Tool:
    case TimelineItem::Kind::SubagentTrace:
    case TimelineItem::Kind::PlanReview:
      return false;
    default:
      return has_more_lines_than(item.text(), kFoldLines);
  }
}

// Gives one row per line that starts with "<subagent" once trimmed, in the order of the result,
// and passes over the other lines.
std::vector<AgentSwarmChildRow> agent_swarm_result_summary(std::string_view result) {
  std::vector<AgentSwarmChildRow> rows;
  for (const auto raw : kelvo_base::split_lines(result)) {
    const std::string_view line = kelvo_base::trim(raw);
    if (!line.starts_with("<subagent")) continue;
    AgentSwarmChildRow row;
    row.outcome = std::string(attribute(line, "outcome").value_or("unknown"));
    // Without this attribute the row's item keeps its default; the value is unescaped, unlike the
    // outcome and the agent id.
    if (auto item = attribute(line, "item")) row.item = tool_text::unescape_xml(*item);
    if (auto agent = attribute(line, "agent_id")) row.agent_id = std::string(*agent);
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace kelvo_tui::app::timeline
