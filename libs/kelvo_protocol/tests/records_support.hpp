// Helpers of the record tests: write a record, read a text, and keep the
// reader's error text.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kelvo_base/json.hpp"
#include "kelvo_base/json_record.hpp"

namespace kelvo_protocol::records_test {

template <class T>
std::string write(const T& value) {
  return kelvo_base::to_json_string(value);
}

// Reads the text as T and writes it back: equal text shows the key order,
// the omissions and the reading of every key at once.
template <class T>
std::string round_trip(const std::string& text) {
  return kelvo_base::to_json_string(kelvo_base::from_json_text<T>(text));
}

template <class T>
std::string read_error(const std::string& text) {
  try {
    (void)kelvo_base::from_json_text<T>(text);
  } catch (const kelvo_base::JsonError& e) {
    return e.what();
  }
  return "<no error>";
}

// The keys of the written object, in order.
template <class T>
std::vector<std::string> keys_of(const T& value) {
  std::vector<std::string> out;
  kelvo_base::Json j = kelvo_base::to_json(value);
  if (const kelvo_base::JsonObject* o = j.if_object()) {
    for (const auto& [k, v] : *o) out.push_back(k);
  }
  return out;
}

}  // namespace kelvo_protocol::records_test
