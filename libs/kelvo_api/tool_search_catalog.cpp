/*
 * Builds a searchable list of tools from their specs and ranks it against a query. build sorts the
 * specs by name, leaves out the kinds that the settings exclude, and copies each remaining tool
 * with its description and parameters redacted, so search only sees redacted text. Redaction works
 * by key name and by how a string starts, and it recurses through nested schemas. search returns
 * pointers into the catalog's own items.
 */
#include "kelvo_api/tool_search_catalog.hpp"

#include <algorithm>
#include <array>

#include "kelvo_base/text.hpp"

namespace kelvo_api::tool_search_catalog {
namespace {

using kelvo_base::Json;
using kelvo_base::JsonArray;
using kelvo_base::JsonObject;

// Measured on the JSON text after redaction. A larger schema is left out of its item, but the tool
// itself stays in the catalog.
constexpr std::size_t kMaxSchemaBytes = 8192;

// Matched with case and only at the start of a string, so the same characters further inside a
// word do not count.
constexpr std::array<std::string_view, 7> kSecretPrefixes = {"sk-",    "rk_",     "ghp_",       "Bearer ",
                                                             "/home/", "/Users/", "C:\\Users\\"};

// Lower-case parts, searched for anywhere in the lowered key: "X-Api_Key" matches, and so does
// "max_tokens" through "token".
constexpr std::array<std::string_view, 10> kSensitiveKeyParts = {"api_key",    "apikey",        "token",       "secret",
                                                                 "password",   "authorization", "auth_header", "bearer",
                                                                 "credential", "private_key"};

// Example and constant values of a credential's schema may be real
// credentials; the rest of its schema is still useful to the model.
constexpr std::array<std::string_view, 4> kSensitiveSchemaValueKeys = {"enum", "const", "default", "examples"};

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

bool is_internal_key(std::string_view key) {
  return key.starts_with("x-kelvo-") || key.starts_with("x_kelvo_") || key == "x-internal";
}

bool is_sensitive_key(std::string_view key) {
  std::string lowered = kelvo_base::to_ascii_lower(key);
  for (std::string_view part : kSensitiveKeyParts) {
    if (lowered.find(part) != std::string::npos) return true;
  }
  return false;
}

// Pieces of `text` between runs of Unicode white space.
std::vector<std::string_view> split_whitespace(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t pos = 0;
  // npos means that the scan is between words; any other value is where the current word began.
  // Leading, trailing and repeated white space therefore gives no empty pieces.
  std::size_t start = std::string_view::npos;
  while (pos < text.size()) {
    kelvo_base::Utf8Char c = kelvo_base::decode_utf8(text, pos);
    // Bytes that are not valid UTF-8 count as part of a word, so they are kept and never split
    // one.
    bool space = c.valid && kelvo_base::is_whitespace(c.value);
    if (space && start != std::string_view::npos) {
      words.push_back(text.substr(start, pos - start));
      start = std::string_view::npos;
    } else if (!space && start == std::string_view::npos) {
      start = pos;
    }
    pos += c.length;
  }
  // A word that runs to the end of the text has no white space after it to close it.
  if (start != std::string_view::npos) words.push_back(text.substr(start));
  return words;
}

// The prefixes are matched with case, and a name with none of them is a plain tool, which no
// setting leaves out.
ToolCatalogKind classify(std::string_view name) {
  if (name.starts_with("mcp_")) return ToolCatalogKind::Mcp;
  if (name.starts_with("skill__") || name.starts_with("skill:")) return ToolCatalogKind::Skill;
  return ToolCatalogKind::Tool;
}

bool is_included(ToolCatalogKind kind, const inference_request::ToolSearchConfig& settings) {
  switch (kind) {
    case ToolCatalogKind::Mcp:
      return settings.include_mcp;
    case ToolCatalogKind::Skill:
      return settings.include_skills;
    case ToolCatalogKind::Tool:
      return true;
  }
  return true;
}

// Handles the object found under a sensitive key. {"type": "string", "default": "abc"} under
// "api_key" becomes {"type": "string"}: the model still learns that the parameter exists and what
// type it has.
Json redact_credential_schema(const JsonObject& schema) {
  JsonObject out;
  out.reserve(schema.size());
  for (const auto& [key, value] : schema) {
    if (contains(kSensitiveSchemaValueKeys, key)) continue;
    out.push_back_new(key, redact_value(value));
  }
  return Json(std::move(out));
}

// Each term counts once however often it occurs in the text, but a word repeated in the query is
// counted again. Both sides have to be lowered by the caller, since find respects case.
std::size_t count_hits(const std::vector<std::string>& terms, std::string_view haystack) {
  std::size_t hits = 0;
  for (const std::string& term : terms) {
    if (haystack.find(term) != std::string_view::npos) ++hits;
  }
  return hits;
}

}  // namespace

bool looks_secret(std::string_view text) {
  for (std::string_view prefix : kSecretPrefixes) {
    if (text.starts_with(prefix)) return true;
  }
  return false;
}

// The input is never changed; the result is a new tree with the keys in their old order. Numbers,
// booleans and null come back as they are, unless they stand under a sensitive key.
Json redact_value(const Json& value) {
  if (const std::string* text = value.if_string()) {
    return looks_secret(*text) ? Json(kRedactedMarker) : value;
  }
  if (const JsonArray* array = value.if_array()) {
    JsonArray out;
    out.reserve(array->size());
    for (const Json& element : *array) out.push_back(redact_value(element));
    return Json(std::move(out));
  }
  const JsonObject* object = value.if_object();
  if (object == nullptr) return value;

  JsonObject out;
  out.reserve(object->size());
  for (const auto& [key, entry] : *object) {
    // Tested first, so an internal key disappears altogether, even when its name would also count
    // as sensitive.
    if (is_internal_key(key)) continue;
    if (!is_sensitive_key(key)) {
      out.push_back_new(key, redact_value(entry));
    } else if (const JsonObject* schema = entry.if_object()) {
      out.push_back_new(key, redact_credential_schema(*schema));
    } else {
      // Whatever is not an object is replaced whole, including numbers and arrays, without a look
      // at the value itself.
      out.push_back_new(key, Json(kRedactedMarker));
    }
  }
  return Json(std::move(out));
}

std::string redact_text(std::string_view text) {
  // The pieces are views into `text`, joined again with single spaces, so line breaks and runs of
  // blanks in a description are not preserved.
  std::vector<std::string_view> words = split_whitespace(text);
  std::vector<std::string_view> out;
  out.reserve(words.size());
  for (std::size_t i = 0; i < words.size(); ++i) {
    // Splitting at white space cuts "Bearer <credential>" in two, so the
    // prefix test alone would never see it.
    if (words[i] == "Bearer" && i + 1 < words.size()) {
      out.push_back(kRedactedMarker);
      ++i;
    } else {
      out.push_back(looks_secret(words[i]) ? kRedactedMarker : words[i]);
    }
  }
  return kelvo_base::join(out, " ");
}

ToolSearchCatalog ToolSearchCatalog::build(const std::vector<tools::ToolSpec>& specs,
                                           const inference_request::ToolSearchConfig& settings) {
  std::vector<const tools::ToolSpec*> sorted;
  sorted.reserve(specs.size());
  for (const tools::ToolSpec& spec : specs) sorted.push_back(&spec);
  // Stable, so specs with the same name keep their given order and their numbered ids follow it.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const tools::ToolSpec* a, const tools::ToolSpec* b) { return a->name < b->name; });

  ToolSearchCatalog catalog;
  // Equal names are adjacent after sorting and share one kind, so counting
  // runs of kept names gives each name's occurrence number.
  std::size_t occurrence = 0;
  for (const tools::ToolSpec* spec : sorted) {
    ToolCatalogKind kind = classify(spec->name);
    // Skipped before anything is counted, so excluded tools take up neither an occurrence number
    // nor a place under the item limit.
    if (!is_included(kind, settings)) continue;
    bool repeat = !catalog.items.empty() && catalog.items.back().name == spec->name;
    // Three specs named "grep" get the ids "tool:grep", "tool:grep#2" and "tool:grep#3"; the next
    // name starts at 1 again.
    occurrence = repeat ? occurrence + 1 : 1;

    ToolCatalogItem item;
    item.id = "tool:" + spec->name;
    if (occurrence > 1) item.id += "#" + std::to_string(occurrence);
    item.name = spec->name;
    item.description = redact_text(spec->description);
    Json parameters = redact_value(spec->parameters);
    if (kelvo_base::to_json_string(parameters).size() <= kMaxSchemaBytes) item.parameters = std::move(parameters);
    item.kind = kind;
    catalog.items.push_back(std::move(item));

    // The limit counts kept items in name order, so the names that sort last are the ones left
    // out.
    if (settings.max_catalog_items && catalog.items.size() >= *settings.max_catalog_items) break;
  }
  return catalog;
}

// The pointers stay valid only while this catalog lives and its items are not changed.
std::vector<const ToolCatalogItem*> ToolSearchCatalog::search(std::string_view query, std::size_t limit) const {
  std::vector<std::string> terms;
  for (std::string_view word : split_whitespace(query)) terms.push_back(kelvo_base::to_ascii_lower(word));
  // A query that is empty or only white space finds nothing; it does not list the whole catalog.
  if (terms.empty()) return {};

  struct Scored {
    const ToolCatalogItem* item;
    std::size_t name_score;
    std::size_t description_score;
  };
  std::vector<Scored> scored;
  for (const ToolCatalogItem& item : items) {
    // For "read file", a tool named "read_file" scores 2 on its name and one named "file_list"
    // scores 1. A term may match inside a longer word.
    std::size_t name_score = count_hits(terms, kelvo_base::to_ascii_lower(item.name));
    std::size_t description_score = count_hits(terms, kelvo_base::to_ascii_lower(item.description));
    // An item that matches no term is dropped, so fewer than `limit` results may come back.
    if (name_score + description_score > 0) scored.push_back({&item, name_score, description_score});
  }
  std::stable_sort(scored.begin(), scored.end(), [](const Scored& a, const Scored& b) {
    // The name score decides first, so one more hit in the name outweighs any number of hits in
    // the description. Full ties go by name and then, as the sort is stable, by catalog order.
    if (a.name_score != b.name_score) return a.name_score > b.name_score;
    if (a.description_score != b.description_score) return a.description_score > b.description_score;
    return a.item->name < b.item->name;
  });

  std::vector<const ToolCatalogItem*> out;
  // Bounded by the number of matches, so a very large limit does not reserve memory for itself.
  out.reserve(std::min(limit, scored.size()));
  for (const Scored& s : scored) {
    if (out.size() == limit) break;
    out.push_back(s.item);
  }
  return out;
}

}  // namespace kelvo_api::tool_search_catalog
