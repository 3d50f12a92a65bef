/*
 * Builds the JSON command for a user message, turning each attached data URL into an object with
 * its MIME type and base64 text. One bad image throws, so a command is never returned with some of
 * its images left out.
 */
#include "kelvo_ext_pi_backend/commands.hpp"

#include "kelvo_api/media.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_base/text.hpp"

namespace kelvo_ext_pi_backend::commands {

using kelvo_base::Error;
using kelvo_base::Json;

namespace {

bool mime_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
         c == '.' || c == '/';
}

Json image_object(const std::string& url) {
  const auto parts = kelvo_api::media::parse_data_url(url);
  if (!parts) throw Error("Pi images must be inline base64 data URLs");
  const std::string mime(parts->media_type);
  // "image/" alone is six characters long, so the length test demands a subtype: "image/png"
  // passes, "image/" does not.
  bool mime_ok = mime.starts_with("image/") && mime.size() > 6;
  for (char c : mime) mime_ok = mime_ok && mime_char(c);
  if (!mime_ok) throw Error("invalid Pi image MIME type");
  const std::string data(parts->base64);
  // Decoding serves only as a check; the command carries the original base64 text.
  if (data.empty() || !kelvo_base::try_base64_decode(data)) throw Error("invalid Pi image base64");
  Json image = Json::object();
  image["type"] = Json("image");
  image["data"] = Json(data);
  image["mimeType"] = Json(mime);
  return image;
}

}  // namespace

Json message_request(const std::string& type, const kelvo_api::backend::UserMessage& message) {
  Json command = Json::object();
  command["type"] = Json(type);
  command["message"] = Json(message.text.str());
  // Without images the key is left out rather than sent as an empty array.
  if (!message.images.empty()) {
    kelvo_base::JsonArray images;
    for (const auto& image : message.images) images.push_back(image_object(image.image_url));
    command["images"] = Json(std::move(images));
  }
  return command;
}

}  // namespace kelvo_ext_pi_backend::commands
