// Integers as users type them, read with one parser everywhere a setting or
// a front-matter value holds a count, so that every caller words its faults
// the same way.
//
//   std::uint64_t seconds = kelvo_base::parse_unsigned(text);      // throws kelvo_base::Error
//   auto turns = kelvo_base::parse_unsigned(text, UINT32_MAX);
#pragma once

#include <cstdint>
#include <limits>
#include <string_view>

namespace kelvo_base {

// Decimal digits with an optional leading "+", up to `max`. Throws
// kelvo_base::Error with the wording users know from other tools' integer
// parsers: "cannot parse integer from empty string", "invalid digit found
// in string" (a lone sign, a "-", white space, any other character) and
// "number too large to fit in target type". Read digit by digit, so the
// first fault in the text is the one reported.
std::uint64_t parse_unsigned(std::string_view text, std::uint64_t max = std::numeric_limits<std::uint64_t>::max());

}  // namespace kelvo_base
