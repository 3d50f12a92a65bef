// The compact text a model reads for a web search, and the tool result that
// carries it together with the response's JSON data.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "kelvo_api/tool_spec.hpp"
#include "kelvo_web_search/records.hpp"

namespace kelvo_web_search::render {

// Character limits (Unicode scalar values) of the rendered text.
struct RenderBounds {
  std::size_t answer = 600;
  std::size_t snippet = 180;
  std::size_t warning = 160;

  static RenderBounds for_format(ResponseFormat format) noexcept;
  friend bool operator==(const RenderBounds&, const RenderBounds&) = default;
};

// White-space runs collapsed to single spaces (which also trims), then cut
// to `limit` characters with "..." at the end when longer.
std::string bounded(std::string_view text, std::size_t limit);

// "Answer:" block, "Results:" block (or "No web search results returned."),
// "Warnings:" block, joined by blank lines.
std::string render_web_search_response(const WebSearchResponse& response, const RenderBounds& bounds);

// The result of a successful search: the rendered text for the model and the
// response's data with "response_format" appended.
kelvo_api::tools::ToolResult format_search_tool_result(const kelvo_api::tools::ToolCall& call,
                                                       const WebSearchResponse& response,
                                                       const SearchProviderConfig& config, bool detailed);

}  // namespace kelvo_web_search::render
