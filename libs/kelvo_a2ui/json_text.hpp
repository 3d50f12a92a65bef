// The library's JSON text: compact writing with the exponent sign on floats
// ("1e+16"), and a reader of several JSON values laid one after another in a
// text that may still be growing at its end.
#pragma once

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "kelvo_base/json.hpp"

namespace kelvo_a2ui::json_text {

using kelvo_base::Json;

// Shortest digits that read back to the same double; positional for decimal
// exponents from -4 to 16 (whole numbers keep ".0"), else with a signed
// exponent: 1e+16, 1.5e-7.
void write_double(std::string& out, double d);
// Compact JSON text, members in order.
void write(std::string& out, const Json& value);
std::string compact(const Json& value);

// A failure of the stream reader: the parser's message, and whether the text
// ended inside a value (which a still-streaming caller may wait out).
class StreamError : public std::runtime_error {
 public:
  StreamError(const std::string& message, bool end_of_input)
      : std::runtime_error(message), end_of_input_(end_of_input) {}
  bool end_of_input() const noexcept { return end_of_input_; }

 private:
  bool end_of_input_;
};

struct StreamValue {
  Json value;
  std::size_t end = 0;  // byte offset just past the value
};

// Reads the next JSON value at or after `offset` (white space skipped).
// Nothing when only white space is left; throws StreamError otherwise.
std::optional<StreamValue> next_value(std::string_view text, std::size_t offset);

}  // namespace kelvo_a2ui::json_text

namespace kelvo_a2ui::json_text {
// The shortest digits that read back to the same double, written out in
// plain positional notation without an exponent; whole numbers have no
// fraction part (3, 2.5, 0.0001, -0 for negative zero).
std::string plain_decimal(double d);
}  // namespace kelvo_a2ui::json_text
