// The command palette of a tab's session as the window draws it: the open
// palette's query, filter, page, matching entries and selection (each
// snapshot holds a fresh copy), the texts of each page, the source rows, the
// model page's qualifiers and each model row's vendor mark. The palette's
// logic stays in the session; a click only names the entry back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelvo_desktop::model::palette {

struct Entry {
  std::string source;  // the source id: with `id`, what a choice names
  std::string id;
  std::string title;
  std::optional<std::string> detail;
  std::string source_title;
  bool current = false;  // the option in effect (model, mode, theme, thread)
  friend bool operator==(const Entry&, const Entry&) = default;
};

struct View {
  std::string query;
  std::optional<std::string> source_filter;
  std::optional<std::string> page;  // "models", "modes", another picker, none for the general palette
  std::vector<Entry> entries;
  std::optional<std::size_t> selected;
  std::string empty_text = "No matching entries";
  // (id, title) of the palette's sources, in list order.
  std::vector<std::pair<std::string, std::string>> sources;
  friend bool operator==(const View&, const View&) = default;
};

// The models page lists compact model rows with qualifiers and vendor marks.
bool models_page(const View& view);
// The general palette shows its sources beside the entries.
bool shows_sources(const View& view);
// The search field's placeholder and the dismiss control's accessible name.
std::string_view placeholder(const View& view);
std::string_view dismiss_name(const View& view);

// One source row: "All commands" (no id) first, then the sources.
struct SourceRow {
  std::optional<std::string> id;
  std::string title;
  bool active = false;
  friend bool operator==(const SourceRow&, const SourceRow&) = default;
};
// `known` are the palette's sources (id, title) in list order, a source
// without a title shown by its id; the active row is the filter's, or "All
// commands" without a filter.
std::vector<SourceRow> source_rows(const std::vector<std::pair<std::string, std::string>>& known,
                                   const std::optional<std::string>& filter);

// What tells apart model entries that share a title: one element per entry.
std::vector<std::optional<std::string>> qualifiers(const std::vector<Entry>& entries);

// The mark drawn before a model row.
enum class Mark : std::uint8_t {
  Route = 0,  // an automatic-routing entry
  Cube,       // no vendor known
  Anthropic,
  OpenAI,
  Google,
  XAI,
  Moonshot,
  Zhipu,
  MiniMax,
  Mistral,
  Perplexity,
  Meta,
  Xiaomi,
  Nvidia,
  DeepSeek,
  OpenRouter,
  Bedrock,
  Qwen,
  OpenCode,
  Fireworks,
  Groq,
  Cursor,
  Cohere,
  Ollama,
};
inline constexpr std::size_t kMarkCount = 24;
// From the id ("provider:…:vendor/model"), then the title.
Mark model_mark(std::string_view id, std::string_view title);
std::string_view mark_name(Mark mark);
// A vendor's monochrome mark: an SVG document on a 24 x 24 grid filled
// black (the element layer tints it). Empty for Route and Cube, which are
// line icons of the window's set.
std::string_view vendor_svg(Mark mark);

}  // namespace kelvo_desktop::model::palette
