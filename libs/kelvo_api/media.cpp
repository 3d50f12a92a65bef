#include "kelvo_api/media.hpp"

namespace kelvo_api::media {

std::string data_url(std::string_view mime_type, std::string_view base64) {
  std::string out;
  out.reserve(5 + mime_type.size() + 8 + base64.size());
  out.append("data:").append(mime_type).append(";base64,").append(base64);
  return out;
}

}  // namespace kelvo_api::media
