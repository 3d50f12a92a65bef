// Helpers for tests of JSON forms: the error text a read gives, and the text
// a value is written back as after a round trip.
#pragma once

#include <string>
#include <string_view>

#include "kelvo_base/json.hpp"
#include "kelvo_base/json_record.hpp"

namespace kelvo_base::testing {

// The message of the JsonError that reading `text` as T throws; "" when it
// reads.
template <class T>
std::string read_error(std::string_view text) {
  try {
    (void)from_json_text<T>(text);
  } catch (const JsonError& e) {
    return e.what();
  }
  return "";
}

// Reads `text` as T and writes it back in the compact form.
template <class T>
std::string rewritten(std::string_view text) {
  return to_json_string(from_json_text<T>(text));
}

}  // namespace kelvo_base::testing
