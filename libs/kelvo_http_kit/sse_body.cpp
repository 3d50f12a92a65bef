#include "kelvo_http_kit/sse_body.hpp"

namespace kelvo_http_kit {
namespace {

class ResponseBody final : public kelvo_api::sse::ByteChunkStream {
 public:
  explicit ResponseBody(HttpResponse response) : response_(std::move(response)) {}
  kelvo_base::Task<std::optional<std::string>> next() override { return response_.next_chunk(); }
  void finish_in_background() override { response_.finish_in_background(); }

 private:
  HttpResponse response_;
};

}  // namespace

std::unique_ptr<kelvo_api::sse::ByteChunkStream> body_stream(HttpResponse response) {
  return std::make_unique<ResponseBody>(std::move(response));
}

kelvo_api::sse::SseFrameStream sse_frames(HttpResponse response) {
  return kelvo_api::sse::decode_sse_stream(body_stream(std::move(response)));
}

}  // namespace kelvo_http_kit
