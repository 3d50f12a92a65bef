/*
 * Builds and splits inline base64 "data:" URLs as plain text, without decoding or checking either
 * part.
 */
#include "kelvo_api/media.hpp"

namespace kelvo_api::media {

std::string data_url(std::string_view mime_type, std::string_view base64) {
  std::string out;
  out.reserve(5 + mime_type.size() + 8 + base64.size());
  out.append("data:").append(mime_type).append(";base64,").append(base64);
  return out;
}

std::optional<DataUrlParts> parse_data_url(std::string_view url) {
  constexpr std::string_view kScheme = "data:";
  constexpr std::string_view kMarker = ";base64,";
  if (!url.starts_with(kScheme)) return std::nullopt;
  const std::size_t marker = url.find(kMarker, kScheme.size());
  if (marker == std::string_view::npos) return std::nullopt;
  // Both views point into the caller's text, which must outlive them. For
  // "data:image/png;base64,AAAA" the marker is at 14, giving substr(5, 9) and substr(22).
  return DataUrlParts{url.substr(kScheme.size(), marker - kScheme.size()), url.substr(marker + kMarker.size())};
}

}  // namespace kelvo_api::media
