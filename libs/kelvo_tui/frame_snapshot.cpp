#include "kelvo_tui/frame_snapshot.hpp"

#include <openssl/evp.h>

#include <array>

#include "kelvo_base/error.hpp"

namespace kelvo_tui {

std::string normalized_frame_text(const kelvo_term::Buffer& buffer) {
  const kelvo_term::Rect area = buffer.area();
  std::string out;
  out.reserve(area.area());
  // Rows are written straight into the result; `keep` marks the end of the
  // last row that had something, so trailing empty rows fall off at the end.
  std::size_t keep = 0;
  for (std::uint16_t y = area.top(); y < area.bottom(); ++y) {
    if (y != area.top()) out += '\n';
    const std::size_t row_start = out.size();
    for (std::uint16_t x = area.left(); x < area.right(); ++x) out += buffer.at(x, y).symbol;
    std::size_t end = out.size();
    while (end > row_start && out[end - 1] == ' ') --end;
    out.resize(end);
    if (end > row_start) keep = end;
  }
  out.resize(keep);
  return out;
}

std::string frame_text_hash(std::string_view text) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (EVP_Digest(text.data(), text.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1) {
    throw kelvo_base::Error("SHA-256 digest failed");
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "sha256:";
  out.reserve(7 + 2 * length);
  for (unsigned int i = 0; i < length; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0xF];
  }
  return out;
}

kelvo_api_transcript::RecordedFrame recorded_frame(const kelvo_term::Buffer& buffer, bool include_text) {
  kelvo_api_transcript::RecordedFrame frame;
  frame.cols = buffer.area().width;
  frame.rows = buffer.area().height;
  std::string text = normalized_frame_text(buffer);
  frame.text_hash = frame_text_hash(text);
  if (include_text) frame.text = std::move(text);
  return frame;
}

}  // namespace kelvo_tui
