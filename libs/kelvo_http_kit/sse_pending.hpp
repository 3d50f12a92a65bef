// How many bytes an SSE decoder holds without a frame boundary, tracked
// from outside: a body that never ends a frame must not grow without bound.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string_view>

namespace kelvo_http_kit {

class SsePendingBytes {
 public:
  // After pushing `chunk` into the decoder, which completed `frames` frames.
  // Counts from the chunk's last blank line when it completed any (a
  // boundary split across chunks counts the whole chunk: at most one chunk
  // too many).
  std::size_t after_push(std::string_view chunk, std::size_t frames) noexcept {
    if (frames == 0) {
      pending_ += chunk.size();
      return pending_;
    }
    std::size_t end = 0;
    for (std::string_view marker : {"\n\n", "\n\r\n"}) {
      auto pos = chunk.rfind(marker);
      if (pos != std::string_view::npos) end = std::max(end, pos + marker.size());
    }
    pending_ = end == 0 ? chunk.size() : chunk.size() - end;
    return pending_;
  }
  void reset() noexcept { pending_ = 0; }

 private:
  std::size_t pending_ = 0;
};

}  // namespace kelvo_http_kit
