// The HTTP kit: the shared client, request authentication and options,
// Retry-After and request ids, proxies, response bodies as SSE, and the AWS
// event-stream encoding.
#pragma once

#include "kelvo_http_kit/answer_bound.hpp"
#include "kelvo_http_kit/aws_event_stream.hpp"
#include "kelvo_http_kit/http_client.hpp"
#include "kelvo_http_kit/proxy.hpp"
#include "kelvo_http_kit/request_options.hpp"
#include "kelvo_http_kit/sse_body.hpp"
#include "kelvo_http_kit/provider_send.hpp"
#include "kelvo_http_kit/multipart.hpp"
#include "kelvo_http_kit/sse_pending.hpp"
#include "kelvo_http_kit/websocket.hpp"
