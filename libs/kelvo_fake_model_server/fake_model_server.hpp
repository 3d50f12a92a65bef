// A model server on 127.0.0.1 for tests: it plays scripted answers and
// records every request it receives.
//
//   kelvo_fake_model_server::FakeModelServer server;           // ephemeral port, own thread
//   server.enqueue(chat_completions_text("hello from kelvo"));  // next answer, any path
//   ... point a provider at server.base_url() ...
//   auto requests = server.requests();                          // method, target, ordered headers, body
//
// Answers come from the queue in order; with the queue empty the fallback
// answers (by default the dialect reply for the request's path, see
// default_reply). Scripted bodies are lists of steps: bytes (each step
// written on its own, so a frame can be split at any byte), stalls, and a
// connection reset. Stalls end after their duration, at release_stalls(), or
// when the server stops. A CONNECT request is answered "200 Connection
// Established" and the tunnel leads back to this server, so it serves as the
// proxy of proxy tests too.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelvo_base/json.hpp"

namespace kelvo_fake_model_server {

struct RecordedRequest {
  std::string method;
  std::string target;  // as sent: path and query
  std::vector<std::pair<std::string, std::string>> headers;  // in arrival order, names as sent
  std::string body;      // zstd-decoded when "content-encoding: zstd"
  std::string raw_body;  // as received
  std::size_t connection = 0;  // which accepted connection carried it, from 1

  // The first value of `name` (ASCII case ignored).
  std::optional<std::string> header(std::string_view name) const;
  std::string path() const;   // target without its query
  kelvo_base::Json json() const;  // the body parsed; throws on bad JSON
};

struct BodyStep {
  enum class Kind { Bytes, Stall, Reset };
  Kind kind = Kind::Bytes;
  std::string bytes;
  // Stall: zero waits until released or stopped.
  std::chrono::milliseconds stall{0};
};

struct ScriptedResponse {
  enum class Framing { Chunked, ContentLength, CloseDelimited };

  std::uint16_t status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  Framing framing = Framing::Chunked;
  std::vector<BodyStep> body;
  // ContentLength framing: the length announced, when not the body's size
  // (a larger one makes a body cut short).
  std::optional<std::size_t> declared_length;
  // Instead of answering: wait (headers never come) or reset the connection.
  bool stall_before_headers = false;
  bool reset_before_headers = false;
  // The headers come after this long (a model that thinks before it
  // answers at all); released as stalls are.
  std::chrono::milliseconds headers_after{0};
  // Written verbatim instead of a formed response.
  std::optional<std::string> raw;
  // Close the connection after this answer.
  bool close_after = false;
  // Accept a WebSocket upgrade and answer each received message with the
  // next of these (then close normally once they are used up).
  std::optional<std::vector<std::string>> websocket_replies;
  // Accept a WebSocket upgrade (with `headers` on the 101 answer) and answer
  // the n-th received message with the n-th list of messages (none: stay
  // silent). A message equal to kWebSocketClose sends a close frame instead.
  // Once the lists are used up the connection stays open, recording what
  // arrives, until the peer goes away.
  std::optional<std::vector<std::vector<std::string>>> websocket_exchanges;
  // With websocket_exchanges: every message after those is answered with these.
  std::optional<std::vector<std::string>> websocket_every;
  // Each WebSocket message in one frame, however long (else in frames of
  // a few kilobytes).
  bool websocket_whole_frames = false;

  // A complete JSON (or any text) answer with a content length.
  static ScriptedResponse text(std::uint16_t status, std::string body,
                               std::string content_type = "application/json");
  // An event stream: each element one step, written as given (use sse_frame).
  static ScriptedResponse event_stream(std::vector<std::string> pieces);
  // A WebSocket upgrade answered with these exchanges (see websocket_exchanges).
  static ScriptedResponse websocket(std::vector<std::vector<std::string>> exchanges);

  ScriptedResponse& header(std::string name, std::string value);
  // Re-cuts every bytes step into pieces of at most n bytes.
  ScriptedResponse& split_every(std::size_t n);
  // Re-cuts the whole body at one byte offset into two bytes steps.
  ScriptedResponse& split_at(std::size_t offset);
  ScriptedResponse& then_stall(std::chrono::milliseconds duration = std::chrono::milliseconds{0});
  ScriptedResponse& then_reset();

  // The concatenated bytes steps.
  std::string body_bytes() const;
};

inline constexpr std::string_view kWebSocketClose = "\x01close";

// "event: <event>\ndata: <data>\n\n" (the event line only when given; every
// line of data gets its own "data:" line).
std::string sse_frame(std::string_view data, std::optional<std::string_view> event = std::nullopt);

// Dialect answers: a streamed reply that says `text` and ends properly.
ScriptedResponse chat_completions_text(std::string_view text, std::string_view model = "fake-model");
// The same text in deltas of `delta_bytes` (ASCII text: a cut never splits
// a character), without a usage report: a long answer as a model streams it.
ScriptedResponse chat_completions_deltas(std::string_view text, std::size_t delta_bytes,
                                         std::string_view model = "fake-model");
// A streamed Chat Completions answer that calls one tool.
ScriptedResponse chat_completions_tool_call(std::string_view id, std::string_view name, const kelvo_base::Json& arguments,
                                            std::string_view model = "fake-model");
ScriptedResponse responses_text(std::string_view text, std::string_view model = "fake-model");
// The Responses, Anthropic Messages and Gemini answers with their text in
// deltas of `delta_bytes` (cut as chat_completions_deltas cuts); the
// Responses events that carry the whole item still carry the whole text.
// `list_output` false: the completed response's output is empty, as some
// servers send it, the items being in their done events alone.
ScriptedResponse responses_deltas(std::string_view text, std::size_t delta_bytes, std::string_view model = "fake-model",
                                  bool list_output = true);
ScriptedResponse anthropic_deltas(std::string_view text, std::size_t delta_bytes, std::string_view model = "fake-model");
ScriptedResponse gemini_deltas(std::string_view text, std::size_t delta_bytes);
// A Gemini answer that says `text` (in deltas of `delta_bytes`; none when
// empty) and then calls one function.
ScriptedResponse gemini_function_call(std::string_view text, std::size_t delta_bytes, std::string_view id,
                                      std::string_view name, const kelvo_base::Json& arguments);
// The same events as WebSocket messages, for every "response.create" received.
ScriptedResponse responses_websocket_text(std::string_view text, std::string_view model = "fake-model");
// The same as responses_deltas, as WebSocket messages.
ScriptedResponse responses_websocket_deltas(std::string_view text, std::size_t delta_bytes,
                                            std::string_view model = "fake-model", bool list_output = true);
// A Responses answer that calls one function, as events, and as WebSocket
// messages for the first "response.create" received ("done" for the later).
// With `delta_bytes`, the arguments also stream in deltas of that many bytes
// and their own done event repeats them, as a real server sends them.
ScriptedResponse responses_tool_call(std::string_view id, std::string_view name, const kelvo_base::Json& arguments,
                                     std::string_view model = "fake-model",
                                     std::optional<std::size_t> delta_bytes = std::nullopt);
ScriptedResponse responses_websocket_tool_call(std::string_view id, std::string_view name,
                                               const kelvo_base::Json& arguments,
                                               std::string_view model = "fake-model",
                                               std::optional<std::size_t> delta_bytes = std::nullopt);
ScriptedResponse anthropic_text(std::string_view text, std::string_view model = "fake-model");
// An Anthropic Messages answer that calls one tool, its input in one delta.
ScriptedResponse anthropic_tool_use(std::string_view id, std::string_view name, const kelvo_base::Json& arguments,
                                    std::string_view model = "fake-model");
ScriptedResponse gemini_text(std::string_view text);
// A ConverseStream answer in the AWS event-stream encoding.
ScriptedResponse bedrock_text(std::string_view text);
// One AWS event-stream message (both CRC-32s filled in).
std::string event_stream_message(const std::vector<std::pair<std::string, std::string>>& string_headers,
                                 std::string_view payload);
// A model list in the OpenAI form {"object":"list","data":[{"id":...}]}.
ScriptedResponse model_list(const std::vector<std::string>& ids);
// By path: ".../chat/completions", ".../responses" (over SSE, or over a
// WebSocket when the request asks for the upgrade, or one JSON answer in the
// kelvo-cloud form when the body says "stream": false), ".../messages",
// "...:streamGenerateContent" (Gemini) and ".../converse-stream" (Bedrock)
// stream `text`; ".../models" lists "fake-model"; ".../images/generations",
// ".../images/edits" and "...:generateContent" answer one 1x1 PNG;
// ".../api/v1/inference_tokens" hands out a token; anything else is a 404.
ScriptedResponse default_reply(const RecordedRequest& request, std::string_view text);

// How many answers the model already gave in the conversation a Chat
// Completions request carries: its "assistant" messages. Answers picked by
// this stay in step with each conversation however many run at once; 0 for
// a body that is not such a request.
std::size_t conversation_round(const RecordedRequest& request);

struct FakeServerOptions {
  // TLS with this certificate chain and key (PEM); plain HTTP when empty.
  std::string certificate_pem;
  std::string private_key_pem;
  // With a certificate: listen in plain HTTP, as an HTTPS proxy does, and
  // speak TLS only inside a CONNECT tunnel, so that a client whose proxy
  // variable names this server reaches it for any host the certificate names.
  bool tls_inside_tunnel = false;
  // The text of the default dialect replies.
  std::string reply_text = "hello from kelvo";
  // False: requests() holds each request without its body (the observer is
  // still handed it whole), so that a long run keeps no copy of every body.
  bool keep_request_bodies = true;
};

class FakeModelServer {
 public:
  FakeModelServer();
  explicit FakeModelServer(FakeServerOptions options);
  ~FakeModelServer();
  FakeModelServer(const FakeModelServer&) = delete;
  FakeModelServer& operator=(const FakeModelServer&) = delete;

  std::uint16_t port() const noexcept;
  // "http://127.0.0.1:<port>" (https with TLS).
  std::string base_url() const;

  void enqueue(ScriptedResponse response);
  // Answers when the queue is empty.
  void set_fallback(std::function<ScriptedResponse(const RecordedRequest&)> fallback);
  // Called with every request as it is recorded (on the server's thread).
  void on_request(std::function<void(const RecordedRequest&)> observer);

  std::vector<RecordedRequest> requests() const;
  // The messages received over accepted WebSocket connections, in order.
  std::vector<std::string> websocket_messages() const;
  std::size_t request_count() const;
  // Blocks until `count` requests were recorded or `limit` passed.
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  std::size_t connections_accepted() const;
  std::size_t pending_responses() const;

  void release_stalls();
  void stop();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// A test certificate authority and a server certificate it signed, made
// fresh with OpenSSL (EC P-256). The server certificate names `dns_names`
// and `ip_addresses` as subject alternative names.
struct TestCertificates {
  std::string ca_pem;
  std::string certificate_pem;  // the server's certificate
  std::string private_key_pem;  // the server's key
};
TestCertificates make_test_certificates(const std::vector<std::string>& dns_names,
                                        const std::vector<std::string>& ip_addresses = {"127.0.0.1"});

// The request as one JSON line (method, target, headers as [name, value]
// pairs, body): what the program's --record file holds.
kelvo_base::Json recorded_request_json(const RecordedRequest& request);

}  // namespace kelvo_fake_model_server
