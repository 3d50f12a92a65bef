// libFuzzer target: any input either fails to parse with JsonError or parses
// to a value whose compact and pretty texts read back to the same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "kelvo_base/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  kelvo_base::Json value;
  try {
    value = kelvo_base::parse_json(text);
  } catch (const kelvo_base::JsonError&) {
    return 0;
  }
  try {
    (void)kelvo_base::parse_json_marking_duplicates(text);
    if (!(kelvo_base::parse_json(kelvo_base::to_json_string(value)) == value)) std::abort();
    if (!(kelvo_base::parse_json(kelvo_base::to_json_pretty(value)) == value)) std::abort();
  } catch (const kelvo_base::JsonError&) {
    std::abort();
  }
  return 0;
}
