/*
 * Turns a web search response into bounded plain text and packs that text with the response's JSON
 * data into a tool result. The requested format selects the limits, the renderer builds one text
 * block per section, and free text such as the answer passes through the collapsing and cutting
 * step first. Titles, URLs and dates go out uncut, so the limits don't cap the total length.
 * Nothing is kept between calls.
 */
#include "kelvo_web_search/render.hpp"

#include <vector>

#include "kelvo_base/text.hpp"

namespace kelvo_web_search::render {

using kelvo_base::Json;

namespace {

bool blank(std::string_view text) { return kelvo_base::trim(text).empty(); }

}  // namespace

RenderBounds RenderBounds::for_format(ResponseFormat format) noexcept {
  // Any format other than Detailed gets the concise limits, which equal the struct's default
  // member values.
  if (format == ResponseFormat::Detailed) return RenderBounds{2400, 900, 400};
  return RenderBounds{600, 180, 160};
}

std::string bounded(std::string_view text, std::size_t limit) {
  std::string collapsed;
  collapsed.reserve(text.size());
  bool pending_space = false;
  for (std::size_t i = 0; i < text.size();) {
    kelvo_base::Utf8Char c = kelvo_base::decode_utf8(text, i);
    if (c.valid && kelvo_base::is_whitespace(c.value)) {
      // A run is only remembered here and written before the next visible character, so leading
      // and trailing white space never reach the output.
      pending_space = !collapsed.empty();
    } else {
      if (pending_space) collapsed += ' ';
      pending_space = false;
      collapsed.append(text.substr(i, c.length));
    }
    i += c.length;
  }
  // The limit applies to the collapsed text, so input that is long only through its white space
  // stays uncut.
  if (kelvo_base::char_count(collapsed) <= limit) return collapsed;
  // The dots count towards the limit: 180 keeps 177 characters. Below 3 nothing is kept, yet all
  // three dots are still written.
  std::size_t keep = limit >= 3 ? limit - 3 : 0;
  std::string out(kelvo_base::truncate_chars(collapsed, keep));
  out += "...";
  return out;
}

std::string render_web_search_response(const WebSearchResponse& response, const RenderBounds& bounds) {
  std::vector<std::string> blocks;
  if (response.answer && !blank(*response.answer)) {
    blocks.push_back("Answer:\n" + bounded(*response.answer, bounds.answer));
  }
  if (response.results.empty()) {
    blocks.emplace_back("No web search results returned.");
  } else {
    std::string block = "Results:";
    std::size_t number = 1;
    for (const WebSearchResult& result : response.results) {
      block += "\n" + std::to_string(number++) + ". " + result.title.value_or("Untitled result");
      if (result.published_at && !result.published_at->empty()) block += " (" + *result.published_at + ")";
      block += "\n   " + result.url;
      // A blank snippet does not fall back to the content.
      const std::optional<std::string>& text = result.snippet ? result.snippet : result.content;
      if (text && !blank(*text)) block += "\n   " + bounded(*text, bounds.snippet);
    }
    blocks.push_back(std::move(block));
  }
  std::vector<std::string> warnings;
  for (const std::string& warning : response.warnings) {
    if (!blank(warning)) warnings.push_back(bounded(warning, bounds.warning));
  }
  // The leading newline adds to the separator, leaving two blank lines before the warnings.
  if (!warnings.empty()) blocks.push_back("\nWarnings:\n" + kelvo_base::join(warnings, "\n"));
  return kelvo_base::join(blocks, "\n\n");
}

kelvo_api::tools::ToolResult format_search_tool_result(const kelvo_api::tools::ToolCall& call,
                                                       const WebSearchResponse& response,
                                                       const SearchProviderConfig& config, bool detailed) {
  RenderBounds bounds = RenderBounds::for_format(detailed ? ResponseFormat::Detailed : ResponseFormat::Concise);
  Json data = response.data(config);
  // Appended after the response's own keys, so it comes last in the object.
  data.get_object().push_back_new("response_format", Json(detailed ? "detailed" : "concise"));
  return kelvo_api::tools::ToolResult{call.id, call.name, render_web_search_response(response, bounds),
                                      std::move(data), false};
}

}  // namespace kelvo_web_search::render
