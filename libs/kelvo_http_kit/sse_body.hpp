// A response body as the byte stream the SSE decoder reads.
//
//   auto frames = kelvo_api::sse::decode_sse_stream(kelvo_http_kit::body_stream(std::move(response)));
//   while (auto frame = co_await frames.next()) ...
#pragma once

#include <memory>

#include "kelvo_api/sse.hpp"
#include "kelvo_http_kit/http_client.hpp"

namespace kelvo_http_kit {

// Owns the response; its failures (HttpError) pass through unchanged.
std::unique_ptr<kelvo_api::sse::ByteChunkStream> body_stream(HttpResponse response);

kelvo_api::sse::SseFrameStream sse_frames(HttpResponse response);

}  // namespace kelvo_http_kit
