/*
 * Checks request signing against a known signature, and the building of the converse-stream URL.
 * sigv4_sign takes the time as an argument, so a fixed clock makes its output repeatable.
 */
#include <gtest/gtest.h>

#include "kelvo_ext_bedrock/sigv4.hpp"

namespace {

using namespace kelvo_ext_bedrock;

// 1440938160 seconds after the Unix epoch is 12:36:00 UTC on 30 August 2015.
std::chrono::system_clock::time_point at_20150830T123600Z() {
  return std::chrono::system_clock::time_point(std::chrono::seconds(1440938160));
}

TEST(SigV4, PublishedGetVanillaVector) {
  AwsCredentials creds{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", std::nullopt};
  auto headers = sigv4_sign("GET", "https://example.amazonaws.com/", {{"Host", "example.amazonaws.com"}}, "", "service",
                            "us-east-1", creds, at_20150830T123600Z());
  // Only the headers added by signing come back; the Host passed in is signed but not returned.
  ASSERT_EQ(headers.size(), 2u);
  EXPECT_EQ(headers[0], (std::pair<std::string, std::string>{"x-amz-date", "20150830T123600Z"}));
  EXPECT_EQ(headers[1].second,
            "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/service/aws4_request, SignedHeaders=host;x-amz-date, "
            "Signature=5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31");
}

TEST(SigV4, SessionTokensAreSignedAndSent) {
  AwsCredentials creds{"AKID", "secret", "token-1"};
  // No Host header is passed here, yet host appears among the signed headers, so it is taken from
  // the URL.
  auto headers = sigv4_sign("POST", "https://bedrock-runtime.us-east-1.amazonaws.com/model/m/converse-stream",
                            {{"content-type", "application/json"}}, "{}", "bedrock", "us-east-1", creds, at_20150830T123600Z());
  ASSERT_EQ(headers.size(), 3u);
  EXPECT_EQ(headers[1], (std::pair<std::string, std::string>{"x-amz-security-token", "token-1"}));
  EXPECT_NE(headers[2].second.find("SignedHeaders=content-type;host;x-amz-date;x-amz-security-token"), std::string::npos);
}

TEST(ConverseStreamUrl, EncodesTheModelId) {
  // Trailing slashes of the base are removed before the path is added, and the colon in the model
  // id becomes %3A.
  EXPECT_EQ(converse_stream_url("https://b///", "anthropic.claude-sonnet-v1:0"),
            "https://b/model/anthropic.claude-sonnet-v1%3A0/converse-stream");
  EXPECT_EQ(converse_stream_url("https://b", "us.anthropic.claude-sonnet-4-v1:0"),
            "https://b/model/us.anthropic.claude-sonnet-4-v1%3A0/converse-stream");
}

}  // namespace
