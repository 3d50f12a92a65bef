/*
 * Holds the bearer token with a shortened preview and makes new ones from OpenSSL's random bytes.
 * A generated token passes through base64url_encode and then the RemoteToken constructor, which
 * refuses blank text, so one object always has both value and preview. The encoder takes any bytes
 * and also serves the pairing links.
 */
#include "kelvo_app_client/remote/token.hpp"

#include <openssl/rand.h>

#include <cctype>
#include <vector>

#include "kelvo_base/error.hpp"

namespace kelvo_app_client::remote::token {
namespace {

// Byte offsets where each UTF-8 character starts.
std::vector<std::size_t> char_starts(const std::string& text) {
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // UTF-8 continuation bytes have the form 10xxxxxx; any other byte begins a character.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) starts.push_back(i);
  }
  return starts;
}

}  // namespace

RemoteToken::RemoteToken(std::string value) : value_(std::move(value)) {
  bool blank = true;
  for (unsigned char c : value_) {
    if (!std::isspace(c)) blank = false;
  }
  if (blank) throw kelvo_base::Error("remote token cannot be empty");
  // Cutting at character starts keeps a multi-byte character whole. For "abcdefghij" the cuts fall
  // at 4 and 6, giving "abcd...ghij".
  auto starts = char_starts(value_);
  std::size_t n = starts.size();
  std::size_t head_end = n > 4 ? starts[4] : value_.size();
  std::size_t tail_begin = n > 4 ? starts[n - 4] : 0;
  preview_ = value_.substr(0, head_end) + "..." + value_.substr(tail_begin);
}

std::string base64url_encode(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  // The exact unpadded length: 32 bytes give (128 + 2) / 3 = 43.
  out.reserve((bytes.size() * 4 + 2) / 3);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                 static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  std::size_t rest = bytes.size() - i;
  // One left-over byte gives two characters and two give three, the missing low bits being zero;
  // no "=" is added.
  if (rest == 1) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
  } else if (rest == 2) {
    unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

std::string generate_token_text() {
  unsigned char bytes[32];
  // Any result but 1 means the buffer cannot be relied on as random, so no token is made from it.
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw kelvo_base::Error("random generator failed");
  return base64url_encode(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

RemoteToken generate_remote_token_from_os() { return RemoteToken(generate_token_text()); }

}  // namespace kelvo_app_client::remote::token
