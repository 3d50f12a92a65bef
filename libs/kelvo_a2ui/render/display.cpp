/*
 * Turns a scalar JSON value into bounded text for a cell or label; null, arrays and objects give
 * an empty text.
 */
#include "kelvo_a2ui/render/display.hpp"

#include "kelvo_a2ui/json_text.hpp"
#include "kelvo_base/text.hpp"

namespace kelvo_a2ui::data {

std::string display(const kelvo_base::Json& value) {
  if (const std::string* s = value.if_string()) return std::string(kelvo_base::truncate_chars(*s, 4096));
  if (value.is_number() || value.is_bool()) return json_text::compact(value);
  return {};
}

}  // namespace kelvo_a2ui::data
