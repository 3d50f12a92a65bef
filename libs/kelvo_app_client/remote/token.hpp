// The bearer token of remote access, with the preview shown beside the
// connect addresses (never the whole token).
#pragma once

#include <string>

namespace kelvo_app_client::remote::token {

class RemoteToken {
 public:
  // Throws kelvo_base::Error "remote token cannot be empty" for a blank text;
  // the value is kept untrimmed.
  explicit RemoteToken(std::string value);
  const std::string& value() const noexcept { return value_; }
  // First 4 characters, "...", last 4 (characters, not bytes).
  const std::string& preview() const noexcept { return preview_; }

 private:
  std::string value_;
  std::string preview_;
};

// 32 bytes from the operating system's generator, URL-safe base64 without
// padding: 43 characters.
std::string generate_token_text();
RemoteToken generate_remote_token_from_os();
std::string base64url_encode(std::string_view bytes);

}  // namespace kelvo_app_client::remote::token
