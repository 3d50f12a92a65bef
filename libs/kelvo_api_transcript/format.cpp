/*
 * Supplies the out-of-line parts of the transcript format: the codec for an optional single
 * character, the lookup of a sequence number across the record types, and the error for an
 * unsupported schema version.
 */
#include "kelvo_api_transcript/format.hpp"

#include "kelvo_base/text.hpp"

namespace kelvo_api_transcript {

namespace detail {

bool json_is_null(const kelvo_base::Json& value) { return value.is_null(); }

kelvo_base::Json write_char(const std::optional<std::string>& c) {
  if (!c) return kelvo_base::Json();
  return kelvo_base::Json(*c);
}

// Null gives no character. The length is counted in characters and not bytes, so "é" passes
// although UTF-8 needs two bytes for it, while "" and "ab" throw.
std::optional<std::string> read_char(const kelvo_base::Json& json) {
  if (json.is_null()) return std::nullopt;
  const std::string* text = json.if_string();
  if (text == nullptr) throw kelvo_base::JsonError("invalid type: " + json.describe() + ", expected a character");
  if (text->empty() || kelvo_base::char_count(*text) != 1) {
    throw kelvo_base::JsonError("invalid value: string " + kelvo_base::debug_quote(*text) + ", expected a character");
  }
  return *text;
}

}  // namespace detail

std::optional<std::uint64_t> record_seq(const ApiTranscriptRecord& record) noexcept {
  return std::visit(
      [](const auto& r) -> std::optional<std::uint64_t> {
        // The test must be made at compile time: the header has no seq member, so r.seq would not
        // compile for it.
        if constexpr (std::is_same_v<std::decay_t<decltype(r)>, ApiTranscriptHeader>) {
          return std::nullopt;
        } else {
          return r.seq;
        }
      },
      record);
}

TranscriptFormatError::TranscriptFormatError(std::uint32_t found, std::uint32_t supported)
    : kelvo_base::Error("unsupported transcript schema version " + std::to_string(found) +
                        "; supported version is " + std::to_string(supported)),
      found_(found),
      supported_(supported) {}

}  // namespace kelvo_api_transcript
