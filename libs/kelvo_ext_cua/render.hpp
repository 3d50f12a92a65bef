// The text the model reads of a computer-use result: the structured result
// without its image and notes, long trees and strings cut, and the largest
// lists shortened until the text fits its budget.
#pragma once

#include <string>

#include "kelvo_base/json.hpp"

namespace kelvo_ext_cua {

inline constexpr std::size_t kTreeExcerptChars = 4000;
inline constexpr std::size_t kStringCapChars = 2000;
inline constexpr std::size_t kResultTextChars = 18000;

// `result` must be an object; it is not changed.
std::string result_text(const kelvo_base::Json& result);
// Cuts every string over 2000 characters, at any depth; keys stay.
void cap_strings(kelvo_base::Json& value);

}  // namespace kelvo_ext_cua
