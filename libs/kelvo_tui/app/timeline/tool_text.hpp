// Small text functions of the tool-call previews: the display title of a
// tool's machine name, and attribute reading in the XML-like result texts
// that agent-swarm and sub-agent tools return.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kelvo_tui::app::timeline::tool_text {

// "read_file" -> "Read File": the name split at "-", "." and "_", blank
// pieces dropped, each piece's first character upper-cased (full Unicode
// mapping, so "ß" becomes "SS"), joined by single spaces; "Tool" when
// nothing is left.
std::string tool_title(std::string_view name);

// The value of the first `name="..."` in `text`, exactly as written; also
// matches the tail of a longer attribute name. Nothing when the name is
// absent or its value has no closing quote.
std::optional<std::string> xml_attr(std::string_view text, std::string_view name);

// Decodes &quot; &lt; &gt; and, last so that "&amp;lt;" stays "&lt;", &amp;.
std::string unescape_xml(std::string_view text);

}  // namespace kelvo_tui::app::timeline::tool_text
