// Tolerant readers that pull results, usage, warnings, request ids and error
// messages out of a provider's JSON, whatever spelling the provider uses.
// None of them fails: a missing or badly typed field gives none.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo_base/json.hpp"
#include "kelvo_web_search/records.hpp"

namespace kelvo_web_search::parse {

using Keys = std::initializer_list<std::string_view>;

// The trimmed text of the first key whose value is a string that is not
// blank; none when no key qualifies or `value` is not an object.
std::optional<std::string> string_field(const kelvo_base::Json& value, Keys keys);
// The first key whose value is a JSON number, as a double.
std::optional<double> number_field(const kelvo_base::Json& value, Keys keys);
// The trimmed text, or none when it is blank.
std::optional<std::string> non_empty(std::string_view text);
// Every occurrence of each non-blank (trimmed) secret replaced by
// "[redacted]", secrets taken in order.
std::string redact_secrets(std::string text, const std::vector<std::string>& secrets);

std::optional<WebSearchUsage> usage_from_raw(const kelvo_base::Json& raw);
std::vector<std::string> warnings_from_raw(const kelvo_base::Json& raw);
std::optional<std::string> default_request_id(const kelvo_base::Json& raw);
// None when the response has no "error" key; any "error" key, even null,
// gives a message (the fallback when nothing better is there).
std::optional<std::string> extract_error_message(const kelvo_base::Json& raw, std::string_view fallback);
// A copy of the object's entries whose keys are not listed, in their order;
// an empty object for a value that is not an object.
kelvo_base::Json metadata_without_fields(const kelvo_base::Json& value, Keys keys);

}  // namespace kelvo_web_search::parse
