// Tool parameter schemas as offered to models, and provider-safe tool names.
//
// Schemas come from many authors (built-in tools, extensions, MCP servers,
// process extensions) and their keys arrive in any order. Normalising puts
// them in one canonical order so that one schema always gives the same
// request text; since our JSON objects are written in insertion order, the
// order chosen here is what providers see.
#pragma once

#include <string>
#include <string_view>

#include "kelvo_base/json.hpp"
#include "kelvo_base/shared_json.hpp"

namespace kelvo_api::tool_schema {

// A copy of `value` with the keys of every object, at every depth, in the
// canonical order: "type", "required", "properties" (its entries sorted by
// property name), "additionalProperties", then every other key sorted byte
// by byte. Only the order changes: no key or value is added, removed or
// respelled. Arrays keep their order; any JSON value is accepted.
kelvo_base::Json normalize_value(const kelvo_base::Json& value);
// Whether normalize_value would give `value` back member for member, in the
// same order. Reads only; an object with a key twice is never normalised.
bool is_normalized(const kelvo_base::Json& value) noexcept;
// is_normalized of a shared schema, looked up by its tree's identity after
// the first look: the registry checks each schema once, and every request's
// copy of the spec shares that tree, so the request's own check is a hit.
bool is_normalized_shared(const kelvo_base::SharedJson& schema);
// `schema` itself when it is normalised, else its normalize_value as a new
// tree that is remembered as normalised.
kelvo_base::SharedJson normalized_shared(const kelvo_base::SharedJson& schema);

// `name` with every character outside A-Z, a-z, 0-9, "-" and "_" replaced
// by one "_" (one per character, whatever its UTF-8 length), so the result
// is ASCII with as many characters as the input.
std::string sanitize_tool_name(std::string_view name);

}  // namespace kelvo_api::tool_schema
