// libFuzzer target for the SSE decoder: the input is a response body. The
// frames it yields must not depend on how the body is cut into chunks (whole,
// in pieces the input chooses, or byte by byte when short), must equal those
// of a plain model of the boundary rules, and must hold valid UTF-8 only; the
// frame stream over the same chunks yields them too, then the body's failure
// once. The pending-bytes tracker never falls more than a boundary's length
// behind what the decoder holds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "kelvo_api/sse.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_http_kit/sse_pending.hpp"

namespace sse = kelvo_api::sse;

namespace {

using Frames = std::vector<sse::SseFrame>;

// The boundary starting at `i` by the documented forms, or 0.
std::size_t model_boundary(std::string_view text, std::size_t i) {
  for (std::string_view form : {"\r\n\r\n", "\r\n\n", "\n\r\n", "\n\n"}) {
    if (text.substr(i, form.size()) == form) return form.size();
  }
  return 0;
}

bool is_white(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

Frames model_frames(std::string_view body) {
  if (body.substr(0, 3) == "\xEF\xBB\xBF") body.remove_prefix(3);
  Frames frames;
  std::size_t start = 0;
  for (std::size_t i = 0; i < body.size();) {
    const std::size_t length = model_boundary(body, i);
    if (length == 0) {
      ++i;
      continue;
    }
    if (auto frame = sse::parse_frame(body.substr(start, i - start))) frames.push_back(std::move(*frame));
    start = i + length;
    i = start;
  }
  const std::string_view rest = body.substr(start);
  for (char c : rest) {
    if (!is_white(c)) {
      if (auto frame = sse::parse_frame(rest)) frames.push_back(std::move(*frame));
      break;
    }
  }
  return frames;
}

// Chunk lengths from a small generator seeded by the input, so that a
// mutation of the body also moves the cuts.
std::vector<std::string_view> cut(std::string_view body) {
  std::uint32_t state = 2166136261u;
  for (unsigned char c : body) state = (state ^ c) * 16777619u;
  std::vector<std::string_view> chunks;
  while (!body.empty()) {
    state = state * 1103515245u + 12345u;
    const std::size_t length = 1 + (state >> 16) % 17;
    chunks.push_back(body.substr(0, length));
    body.remove_prefix(std::min(length, body.size()));
  }
  return chunks;
}

Frames decode(const std::vector<std::string_view>& chunks) {
  sse::SseDecoder decoder;
  kelvo_http_kit::SsePendingBytes tracker;
  Frames frames;
  for (std::string_view chunk : chunks) {
    auto got = decoder.push(chunk);
    if (tracker.after_push(chunk, got.size()) + 3 < decoder.pending_bytes()) std::abort();
    for (auto& frame : got) frames.push_back(std::move(frame));
  }
  if (auto last = decoder.finish()) frames.push_back(std::move(*last));
  if (decoder.pending_bytes() != 0) std::abort();
  return frames;
}

class Chunks final : public sse::ByteChunkStream {
 public:
  Chunks(std::vector<std::string_view> chunks, bool fails) : chunks_(std::move(chunks)), fails_(fails) {}
  kelvo_base::Task<std::optional<std::string>> next() override {
    if (next_ < chunks_.size()) co_return std::string(chunks_[next_++]);
    if (fails_) throw std::runtime_error("connection reset");
    co_return std::nullopt;
  }

 private:
  std::vector<std::string_view> chunks_;
  std::size_t next_ = 0;
  bool fails_;
};

struct StreamResult {
  Frames frames;
  int failures = 0;
};

kelvo_base::Task<void> drain(sse::SseFrameStream& stream, StreamResult& out) {
  for (int calls = 0; calls < 2; ++calls) {
    for (;;) {
      std::optional<sse::SseFrame> frame;
      try {
        frame = co_await stream.next();
      } catch (const kelvo_base::Error&) {
        ++out.failures;
        break;
      }
      if (!frame) break;
      out.frames.push_back(std::move(*frame));
    }
  }
}

StreamResult stream_frames(std::vector<std::string_view> chunks, bool fails) {
  static boost::asio::io_context context;
  sse::SseFrameStream stream = sse::decode_sse_stream(std::make_unique<Chunks>(std::move(chunks), fails));
  StreamResult result;
  std::exception_ptr failure;
  boost::asio::co_spawn(context, drain(stream, result), [&](std::exception_ptr error) { failure = error; });
  context.restart();
  context.run();
  if (failure) std::abort();
  return result;
}

bool valid(const sse::SseFrame& frame) {
  return kelvo_base::is_valid_utf8(frame.data) && (!frame.event || kelvo_base::is_valid_utf8(*frame.event)) &&
         (!frame.id || kelvo_base::is_valid_utf8(*frame.id));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const Frames whole = decode({body});
  for (const auto& frame : whole) {
    if (!valid(frame)) std::abort();
  }
  if (model_frames(body) != whole) std::abort();
  const std::vector<std::string_view> chunks = cut(body);
  if (decode(chunks) != whole) std::abort();
  // Byte by byte only for short bodies: long ones would spend the run there.
  if (size <= 512) {
    std::vector<std::string_view> bytes;
    for (std::size_t i = 0; i < body.size(); ++i) bytes.push_back(body.substr(i, 1));
    if (decode(bytes) != whole) std::abort();
  }

  // A failing body loses no frame decoded before the failure; only the last,
  // unterminated one, which finish() would have delivered.
  const bool fails = size % 2 == 1;
  const StreamResult streamed = stream_frames(chunks, fails);
  if (streamed.failures != (fails ? 1 : 0)) std::abort();
  if (!fails && streamed.frames != whole) std::abort();
  if (fails) {
    sse::SseDecoder decoder;
    Frames complete;
    for (std::string_view chunk : chunks) {
      for (auto& frame : decoder.push(chunk)) complete.push_back(std::move(frame));
    }
    if (streamed.frames != complete) std::abort();
  }
  return 0;
}
