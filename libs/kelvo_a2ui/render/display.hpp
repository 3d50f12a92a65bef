// Display text of a data value in tables and charts.
#pragma once

#include <string>

#include "kelvo_base/json.hpp"

namespace kelvo_a2ui::data {

// A string's first 4096 characters, a number's or boolean's JSON text, and
// the empty text for anything else.
std::string display(const kelvo_base::Json& value);

}  // namespace kelvo_a2ui::data
