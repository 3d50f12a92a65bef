// AWS Signature Version 4 for Bedrock requests.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelvo_ext_bedrock {

struct AwsCredentials {
  std::string access_key_id;
  std::string secret_access_key;
  std::optional<std::string> session_token;
};

// The headers to add ("x-amz-date", "x-amz-security-token" when there is a
// session token, and "authorization"), in that order. `headers` are the
// request's other headers (all of them are signed, with "host" from the URL
// added when missing). Throws kelvo_base::Error for a URL it cannot read.
std::vector<std::pair<std::string, std::string>> sigv4_sign(std::string_view method, std::string_view url,
                                                            const std::vector<std::pair<std::string, std::string>>& headers,
                                                            std::string_view body, std::string_view service,
                                                            std::string_view region, const AwsCredentials& credentials,
                                                            std::chrono::system_clock::time_point now);

// "<base without trailing />/model/<percent-encoded id>/converse-stream".
std::string converse_stream_url(std::string_view base_url, std::string_view model_id);

}  // namespace kelvo_ext_bedrock
