// Browser tool routing: when a turn offers tools of two or more browser
// tool families, the developer instructions get a fixed "## Browser Tool
// Routing" section telling the model which family suits which task. Engines
// that pass instructions on to an agent of their own strip it again.
//
// Everything here is pure and never fails.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvo_api::inference_request {
struct InstructionBundle;
}

namespace kelvo_api::browser_routing {

// In the order of their lines in the section.
enum class Family : std::uint8_t {
  Quom,        // exactly "quom_browse": one bounded goal in a single call
  Chrome,      // "chrome_*": the user's signed-in Chrome, through its extension
  BrowserUse,  // "browser_use_*": an isolated automated browser
  Pagewick,    // "pagewick.*": script-based browser tasks
};

// The family of a tool name; none for every other name. Exact and
// case-sensitive.
std::optional<Family> family_of(std::string_view tool_name);

// The routing section for the families of these tool names, without a line
// feed before or after; none with fewer than two families.
std::optional<std::string> browser_routing_section(const std::vector<std::string>& tool_names);

// The developer text with the routing section added when the tools span two
// or more families: the section alone for an absent or blank text,
// unchanged when it already holds a routing section, else the text, a
// blank line and the section.
std::optional<std::string> apply_browser_routing_to_developer(std::optional<std::string> developer,
                                                              const std::vector<std::string>& tool_names);

// The request's instructions with apply_browser_routing_to_developer applied
// to the developer text; the system and developer-context texts are never
// touched.
inference_request::InstructionBundle apply_browser_routing(inference_request::InstructionBundle bundle,
                                                           const std::vector<std::string>& tool_names);

// `text` without the first routing section found (for any family set), the
// text around it joined by one blank line; an unchanged copy when it holds
// none. A section edited by hand is not recognised.
std::string strip_browser_routing(std::string_view text);

}  // namespace kelvo_api::browser_routing
