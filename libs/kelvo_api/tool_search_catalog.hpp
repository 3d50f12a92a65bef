// The catalogue that answers a model's tool-search calls for one request.
//
// Built from the turn's tool specs: each tool is classified (plain tool, MCP
// tool, skill), given a stable id, stripped of anything that looks like a
// secret or a user's home folder, and its schema bounded in size. Keyword
// searches then rank the entries. A catalogue lives for one request.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo_api/inference_request_settings.hpp"
#include "kelvo_api/tool_spec.hpp"
#include "kelvo_base/json.hpp"

namespace kelvo_api::tool_search_catalog {

enum class ToolCatalogKind : std::uint8_t {
  Tool,   // every name not matched below
  Mcp,    // names beginning with "mcp_"
  Skill,  // names beginning with "skill__" or "skill:"
};

struct ToolCatalogItem {
  // "tool:<name>"; the n-th entry of the same name (n from 2) "tool:<name>#<n>".
  std::string id;
  std::string name;         // canonical, unchanged
  std::string description;  // redacted word by word, joined with single spaces
  // The redacted schema; absent when its compact JSON exceeds 8192 bytes
  // (dropped whole, never cut).
  std::optional<kelvo_base::Json> parameters;
  ToolCatalogKind kind = ToolCatalogKind::Tool;
  friend bool operator==(const ToolCatalogItem&, const ToolCatalogItem&) = default;
};

struct ToolSearchCatalog {
  std::vector<ToolCatalogItem> items;  // sorted by name, stable among equal names

  // The catalogue of `specs` under the provider's tool-search settings: MCP
  // tools and skills only when included, and building stops once the
  // catalogue holds "max_catalog_items" items (checked after each addition,
  // so even 0 admits the first item).
  static ToolSearchCatalog build(const std::vector<tools::ToolSpec>& specs,
                                 const inference_request::ToolSearchConfig& settings);

  // Items matching the query's words (ASCII case-insensitive, anywhere in
  // the name or description), best first: by name hits, then description
  // hits, then name. At most `limit` items; none for a blank query. The
  // pointers point into `items`.
  std::vector<const ToolCatalogItem*> search(std::string_view query, std::size_t limit) const;
};

// The marker that replaces whatever looks secret.
inline constexpr std::string_view kRedactedMarker = "[redacted]";

// Whether a text begins like an API key ("sk-", "rk_"), a GitHub token
// ("ghp_"), a bearer credential ("Bearer ") or a user's home folder
// ("/home/", "/Users/", "C:\Users\").
bool looks_secret(std::string_view text);

// A copy of a schema or value with secret-looking strings replaced, our
// internal "x-kelvo-"/"x_kelvo_"/"x-internal" keys dropped, and the values
// under credential-like keys (api_key, token, secret, password, ...) hidden:
// an object keeps its shape without "enum", "const", "default" and
// "examples"; anything else becomes "[redacted]".
kelvo_base::Json redact_value(const kelvo_base::Json& value);

// The text split at white space with each secret-looking word replaced and
// the words joined with single spaces (line breaks disappear). A word
// "Bearer" followed by another word is a bearer credential split by the
// white space: the pair becomes one "[redacted]".
std::string redact_text(std::string_view text);

}  // namespace kelvo_api::tool_search_catalog
