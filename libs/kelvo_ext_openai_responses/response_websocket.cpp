/*
 * Runs model turns over a WebSocket that outlives each turn, so that a turn continuing the last
 * response sends just its new input items. A process-wide pool maps each key to a session;
 * try_websocket_stream takes the session's lock, reuses its idle socket or connects a new one, and
 * hands both to a stream object. That stream alternates between sending a message and reading
 * events, and a clean finish puts the socket and the response's record back before the lock is
 * released. Connection trouble starts a cool-down on the session, during which callers get no
 * stream and use another transport.
 */
#include "kelvo_ext_openai_responses/response_websocket.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <cstdlib>
#include <deque>
#include <exception>
#include <mutex>
#include <unordered_map>

#include "kelvo_base/async/time.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_ext_openai_responses/client_search.hpp"
#include "kelvo_ext_openai_responses/frame_reader.hpp"
#include "kelvo_ext_openai_responses/request_mapping.hpp"
#include "kelvo_ext_openai_responses/transport.hpp"
#include "kelvo_http_kit/answer_bound.hpp"
#include "kelvo_http_kit/queued_stream.hpp"
#include "kelvo_http_kit/request_options.hpp"

namespace kelvo_ext_openai_responses::response_websocket {

using kelvo_base::Json;
using K = pe::ProviderFailureKind;
using kelvo_api::inference_engine::InferenceEventStreamPtr;

namespace {

constexpr std::string_view kOpenAiHost = "api.openai.com";
constexpr std::string_view kChatGptHost = "chatgpt.com";

struct KeyHash {
  // Shifts keep the three strings from cancelling out when two of them are equal. Headers are
  // folded in order, which agrees with SessionKey's equality: the same headers in another order
  // make another key and so another session.
  std::size_t operator()(const SessionKey& k) const noexcept {
    std::hash<std::string> h;
    std::size_t v = h(k.base_url) ^ (h(k.conversation_id) << 1) ^ (h(k.api_key) << 2);
    for (const auto& [name, value] : k.headers) v = v * 31 + h(name) + h(value);
    return v;
  }
};

struct Pool {
  std::mutex mutex;
  std::unordered_map<SessionKey, std::shared_ptr<Session>, KeyHash> sessions;
};

Pool& pool() {
  static auto* p = new Pool();  // never destroyed: idle sockets may outlive main's locals
  return *p;
}

// Accepts the token characters of an HTTP header name. An empty name is refused, as are spaces,
// colons and bytes from 0x80 up.
bool valid_header_name(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    bool token = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                 std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
    if (!token) return false;
  }
  return true;
}

// Refuses control characters except tab, so a value cannot carry a CR or LF that would begin
// another header line. The loop variable is unsigned on purpose: as a signed char, a UTF-8 byte
// such as 0xC3 would be negative and fail the test against 0x20. An empty value passes.
bool valid_header_value(std::string_view value) {
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

// Makes try_websocket_stream return none for the next 300 seconds. The last response goes too, so
// the first turn after the pause sends its whole body. turn_state and provider_request_id stay as
// they are.
void start_cool_down(Session& session) {
  session.last_response.reset();
  session.disabled_until = std::chrono::steady_clock::now() + kCoolDown;
}

// Follows nested keys and returns a pointer into `v`, valid no longer than `v` itself, or null at
// the first key that is missing.
const Json* at_path(const Json& v, std::initializer_list<std::string_view> path) {
  const Json* x = &v;
  for (auto k : path) {
    x = x->find(k);
    if (x == nullptr) return nullptr;
  }
  return x;
}

// Whether two bodies are equal but for their "input" (without copying
// either: the input is the whole transcript).
bool same_but_input(const Json& a, const Json& b) {
  if (!a.is_object() || !b.is_object()) return false;
  // Counting the matches finds members that only `b` has. With a = {model, input} and b = {model,
  // input, tools}, one member matched plus b's input makes 2, not b's 3, so the bodies differ. An
  // input held by just one side makes no difference.
  std::size_t compared = 0;
  for (const auto& [key, value] : a.get_object()) {
    if (key == "input") continue;
    const Json* other = b.find(key);
    if (other == nullptr || !(*other == value)) return false;
    ++compared;
  }
  return compared + (b.contains("input") ? 1 : 0) == b.get_object().size();
}

}  // namespace

// The environment variable wins over the host; a value other than the two exact words falls
// through to the host test. The host is compared whole after lower-casing, so "API.OpenAI.com"
// matches while another subdomain does not. A URL that does not parse gives false.
bool websocket_requested(std::string_view base_url) {
  if (const char* raw = std::getenv("KELVO_RESPONSES_TRANSPORT")) {
    std::string_view v(raw);
    if (v == "websocket") return true;
    if (v == "http") return false;
  }
  auto parsed = boost::urls::parse_uri(base_url);
  if (!parsed) return false;
  std::string host = kelvo_base::to_ascii_lower(std::string(parsed->encoded_host()));
  return host == kOpenAiHost || host == kChatGptHost;
}

std::shared_ptr<Session> session(SessionKey key) {
  auto& p = pool();
  // Held from the lookup through the insertion, so two callers with the same new key end up with
  // one session and one lock between them.
  std::lock_guard lock(p.mutex);
  if (auto it = p.sessions.find(key); it != p.sessions.end()) return it->second;
  if (p.sessions.size() >= kPruneAt) {
    // A use count of 1 means the map holds the sole reference, so no turn is using or waiting for
    // the session; new references are handed out under this same mutex. Sessions in use are kept,
    // so the map can grow past 64. Erasing one also drops its idle socket.
    std::erase_if(p.sessions, [](const auto& entry) { return entry.second.use_count() == 1; });
  }
  auto created = std::make_shared<Session>();
  p.sessions.emplace(std::move(key), created);
  return created;
}

std::size_t session_pool_size() {
  auto& p = pool();
  std::lock_guard lock(p.mutex);
  return p.sessions.size();
}

std::string websocket_url(std::string_view base_url) {
  std::string base(base_url);
  while (!base.empty() && base.back() == '/') base.pop_back();
  base += "/responses";
  auto parsed = boost::urls::parse_uri(base);
  if (!parsed) throw kelvo_base::Error("invalid Responses WebSocket URL: " + parsed.error().message());
  boost::urls::url url(*parsed);
  std::string scheme = kelvo_base::to_ascii_lower(std::string(url.scheme()));
  try {
    url.set_scheme(scheme == "https" ? "wss" : "ws");
  } catch (const std::exception&) {
    throw kelvo_base::Error("invalid Responses WebSocket scheme");
  }
  return std::string(url.buffer());
}

// `params` is taken by value because a coroutine's frame keeps its own copy across suspensions;
// `session` is a reference and has to outlive the task. Results also land in the session: the
// request id, the turn state and, when unavailable, the cool-down.
kelvo_base::Task<std::unique_ptr<kelvo_http_kit::WebSocket>> connect_websocket(ConnectionParams params, Session& session) {
  std::string url = websocket_url(params.base_url);
  kelvo_http_kit::WebSocketConnectOptions options;
  options.max_message_bytes = kMaxMessageBytes;
  options.write_buffer_bytes = kWriteBufferBytes;
  // An extra header replaces a fixed one of the same name: the handshake
  // never carries two "session_id" values.
  auto add = [&](std::string name, std::string value, bool replace = false, bool sensitive = false) {
    if (!valid_header_name(name)) throw kelvo_base::Error("invalid HTTP header name " + kelvo_base::debug_quote(name));
    // The message names the header but leaves out the value, which may hold the API key.
    if (!valid_header_value(value)) throw kelvo_base::Error("invalid HTTP header value for " + name);
    if (replace) {
      options.headers.set(std::move(name), std::move(value), sensitive);
    } else {
      options.headers.add(std::move(name), std::move(value), sensitive);
    }
  };
  if (!params.api_key.empty()) add("authorization", "Bearer " + params.api_key, false, true);
  add("openai-beta", "responses_websockets=2026-02-06");
  add("session_id", params.conversation_id);
  // Has to come after the fixed headers, since `set` replaces what is already there; added
  // earlier, an extra "session_id" would be joined by the fixed one.
  for (const auto& [name, value] : params.headers) add(name, value, true);
  if (session.turn_state) add("x-codex-turn-state", *session.turn_state);

  auto idle = responses_stream_idle_timeout();
  // A deadline at the clock's maximum counts as no limit: the handshake then gets neither its own
  // time-out nor the outer one, which otherwise covers the whole connect call.
  bool bounded = kelvo_base::deadline_after(idle) != std::chrono::steady_clock::time_point::max();
  if (bounded) options.handshake_timeout = idle;
  std::unique_ptr<kelvo_http_kit::WebSocket> socket;
  // The refusal is kept and dealt with after the try block, because C++ does not allow co_await
  // inside a catch handler and the path below may sleep.
  std::optional<kelvo_http_kit::WebSocketRefused> refused;
  try {
    if (bounded) {
      socket = co_await kelvo_base::timeout(idle, kelvo_http_kit::connect_websocket(url, std::move(options)));
    } else {
      socket = co_await kelvo_http_kit::connect_websocket(url, std::move(options));
    }
  } catch (const kelvo_http_kit::WebSocketRefused& e) {
    refused = e;
  } catch (const kelvo_http_kit::HttpError& e) {
    // An invalid request is a fault of the input, not of the connection, so it is thrown and
    // starts no cool-down. The other kinds leave the socket null and end in the cool-down below.
    if (e.kind() == kelvo_http_kit::HttpErrorKind::InvalidRequest) throw kelvo_base::Error(e.what());
    socket.reset();  // DNS, TCP, TLS, time-out or protocol trouble: unavailable
  } catch (const kelvo_base::TimeoutError&) {
    socket.reset();
  }
  if (socket) {
    // Kept for the connection's lifetime: failures raised later in the stream, long after the
    // handshake, report this id.
    session.provider_request_id = kelvo_http_kit::extract_request_id(socket->handshake_headers());
    auto state = socket->handshake_headers().get("x-codex-turn-state");
    // The state is sent back as a header on the session's next handshake, so text that could not
    // stand in a header is not kept. A handshake without the header also clears an older state.
    if (state && kelvo_http_kit::is_visible_header_text(*state)) {
      session.turn_state = std::string(*state);
    } else {
      session.turn_state.reset();
    }
    co_return socket;
  }
  if (!refused) {
    start_cool_down(session);
    co_return nullptr;
  }
  std::uint16_t status = refused->status();
  if (status < 100 || status > 999) throw kelvo_base::Error("invalid HTTP status code " + std::to_string(status));
  auto retry = kelvo_http_kit::RetryAfter::from_headers(refused->headers());
  std::optional<std::chrono::steady_clock::time_point> retry_at = retry ? retry->retry_at : std::nullopt;
  // These statuses are read as "no WebSocket here", so the result is null and the caller can use
  // another transport. Others, such as 401 or 429, become a thrown failure and start no cool-down.
  if (status == 404 || status == 405 || status == 426 || status == 501) {
    start_cool_down(session);
    if (retry_at) {
      // Waits are capped like every Retry-After of these providers.
      auto wait = std::min<std::chrono::steady_clock::duration>(*retry_at - std::chrono::steady_clock::now(),
                                                                 std::chrono::seconds(60));
      // A Retry-After of 5 s waits about 5 s, one of 300 s waits 60 s, and a moment already past
      // waits not at all. The caller's session lock stays held meanwhile, so other turns of that
      // session wait as well.
      if (wait > std::chrono::steady_clock::duration::zero()) co_await kelvo_base::sleep(wait);
    }
    co_return nullptr;
  }
  std::vector<std::string> secrets;
  if (!params.api_key.empty()) secrets.push_back(params.api_key);
  auto failure = http_failure(status, kelvo_base::from_utf8_lossy(refused->body()), retry_at, secrets);
  failure.request_id = kelvo_http_kit::extract_request_id(refused->headers());
  throw pe::ProviderFailureError(std::move(failure));
}

// Building the failure changes the session, so call this only once the socket is being given up:
// later turns skip the WebSocket until the cool-down ends.
pe::ProviderFailure socket_failure(Session& session, std::string message) {
  start_cool_down(session);
  auto failure = pe::ProviderFailure::make(K::StreamInterrupted, std::move(message));
  failure.request_id = session.provider_request_id;
  return failure;
}

namespace {

// The first item of the body's input that `previous` has not seen, when the
// body continues it: equal but for its input, which starts with the
// previous request's input and the response's items.
std::optional<std::size_t> continued_from(const Json& body, const std::optional<LastResponse>& previous) {
  // For a previous input [u1] answered by [a1], a body with input [u1, a1, u2] gives 2, so only u2
  // is sent. An edited or missing earlier item, or a changed member such as the model, gives none
  // and the whole body is sent.
  if (!previous || !same_but_input(body, previous->request)) return std::nullopt;
  // Pointers, so that a long transcript is compared without copying its items; `previous` owns
  // them throughout.
  std::vector<const Json*> expected;
  if (const Json* input = previous->request.find("input"); input && input->is_array()) {
    for (const auto& item : input->get_array()) expected.push_back(&item);
  }
  for (const auto& item : previous->items()) expected.push_back(&item);
  const Json* input = body.find("input");
  // Equal sizes pass: the result is then the input's size, and the incremental message carries an
  // empty input array.
  if (!input || !input->is_array() || input->get_array().size() < expected.size()) return std::nullopt;
  const auto& items = input->get_array();
  for (std::size_t i = 0; i < expected.size(); ++i) {
    if (!(items[i] == *expected[i])) return std::nullopt;
  }
  return expected.size();
}

// The incremental message: the body's members but its input, which holds
// only the items from `from` on (the rest of the input is not copied).
Json continued_message(const Json& body, std::size_t from, const std::string& response_id) {
  kelvo_base::JsonObject members;
  // Room for the two members added below, "previous_response_id" and "type".
  members.reserve(body.get_object().size() + 2);
  for (const auto& [key, value] : body.get_object()) {
    if (key != "input") {
      members.push_back_new(key, value);
      continue;
    }
    Json rest = Json::array();
    // Relies on continued_from having found the input to be an array and `from` to be no larger
    // than its size.
    const auto& items = value.get_array();
    for (std::size_t i = from; i < items.size(); ++i) rest.push_back(items[i]);
    members.push_back_new(key, std::move(rest));
  }
  Json message(std::move(members));
  // insert_or_assign replaces a member of the same name that the body already has, so neither key
  // appears twice.
  message.get_object().insert_or_assign("previous_response_id", response_id);
  message.get_object().insert_or_assign("type", "response.create");
  return message;
}

// The message that sends `body` whole: the body's own text with its type,
// as write_json writes the body with "type" set, without a copy of the
// body's tree. Its long shared strings are left in their buffers as spans.
// With `written`, its run of trees in the body's input goes as its text.
void write_full_message(const Json& body, const WrittenInput* written, std::string& text,
                        std::vector<kelvo_http_kit::BodySpan>& spans) {
  constexpr std::string_view kType = R"("type":"response.create"})";
  // Appending the type as text works only for an object that lacks one; a body with its own "type"
  // would end up with the key twice. Such a body goes through a copy whose type is replaced, and a
  // value that is not an object is written unchanged.
  if (!body.is_object() || body.contains("type")) {
    kelvo_http_kit::write_json_spanned(text, incremental_request(body, std::nullopt), spans);
    return;
  }
  if (written == nullptr || !write_with_written(body, *written, text, spans)) {
    // Room for the type too: the text is not moved while it is the body's size.
    const std::size_t estimate = kelvo_http_kit::spanned_text_estimate(body);
    text.reserve(estimate + estimate / 16 + kType.size() + 1);
    kelvo_http_kit::write_json_spanned(text, body, spans);
  }
  // {"model":"m"} loses its brace, then gains a comma and kType, which brings its own closing
  // brace: {"model":"m","type":"response.create"}. An empty object leaves just "{", so it takes no
  // comma. The text has to end with the body's brace at this point.
  text.pop_back();  // the closing brace
  if (!body.get_object().empty()) text += ',';
  text += kType;
}

}  // namespace

Json incremental_request(const Json& body, const std::optional<LastResponse>& previous) {
  // continued_from gives a value only when `previous` is set, which is what makes reading its
  // response_id valid here.
  if (auto from = continued_from(body, previous)) return continued_message(body, *from, previous->response_id);
  Json message = body;
  if (message.is_object()) message.get_object().insert_or_assign("type", "response.create");
  return message;
}

// Looks at the error both at the top level and under "response". The code decides when it matches
// exactly; with another code or none, the lower-cased message is searched for either phrase. A
// true result lets the stream resend the whole body instead of failing.
bool is_stale_previous_response_error(const Json& event) {
  const Json* code = at_path(event, {"error", "code"});
  if (code == nullptr) code = at_path(event, {"response", "error", "code"});
  if (code && code->is_string() && code->get_string() == "previous_response_not_found") return true;
  const Json* message = at_path(event, {"error", "message"});
  if (message == nullptr) message = at_path(event, {"response", "error", "message"});
  if (message == nullptr || !message->is_string()) return false;
  std::string lower = kelvo_base::to_ascii_lower(message->get_string());
  return lower.find("previous_response_id") != std::string::npos ||
         lower.find("previous response not found") != std::string::npos;
}

// --- the stream -----------------------------------------------------------------

namespace {

// One turn as a small state machine: each pump either sends the pending message or reads one
// event. It owns the socket and the session's lock from construction until finish gives them back
// or stop drops the socket. A turn may span several exchanges when the model asks for client tool
// searches.
class WebSocketStream final : public kelvo_http_kit::QueuedEventStream {
 public:
  WebSocketStream(std::unique_ptr<kelvo_http_kit::WebSocket> socket, std::shared_ptr<Session> session,
                  kelvo_base::AsyncMutexGuard guard, bool reused, std::optional<LastResponse> previous,
                  kelvo_base::SharedJson body, ConnectionParams params, ResponsesStreamState state,
                  std::shared_ptr<ClientToolSearchContext> context, std::shared_ptr<const WrittenInput> written)
      : socket_(std::move(socket)),
        session_(std::move(session)),
        guard_(std::move(guard)),
        reused_(reused),
        previous_(std::move(previous)),
        body_(std::move(body)),
        params_(std::move(params)),
        state_(std::move(state)),
        context_(std::move(context)),
        written_(std::move(written)),
        bound_("Responses", params_.provider_label, "KELVO_RESPONSES_MAX_ANSWER_BYTES") {
    // Nothing is sent yet; this compares body_ with previous_ and marks a send as due, which the
    // first pump carries out.
    build_message();
  }

  void share_streamed_text(StreamedText source) override { state_.streamed_text = std::move(source); }

 private:
  kelvo_base::Task<void> pump() override {
    // Sending and reading are separate steps, so a send that had to reconnect simply leaves
    // need_send_ set and is tried again on the next step.
    if (need_send_) {
      co_await send();
      co_return;
    }
    auto outcome = co_await read();
    if (outcome.failure) {
      co_await read_failure(std::move(*outcome.failure));
    } else {
      handle(std::move(outcome.event));
    }
  }

  struct ReadOutcome {
    Json event;
    std::optional<pe::ProviderFailure> failure;
  };

  void build_message() {
    // Run once per exchange, so each exchange gets its own single full resend and single
    // reconnect. body_ and previous_ have to be up to date before the call.
    continued_from_ = continued_from(body_, previous_);
    full_resend_ = false;
    reconnected_ = false;
    need_send_ = true;
  }

  // Fails the stream: the socket is dropped and the session let go.
  void stop(std::exception_ptr error) {
    // The session's own socket is already empty, as it was moved out when the turn began, so the
    // next turn connects anew. No cool-down starts here; that comes from socket_failure where the
    // failure was made.
    need_send_ = false;
    socket_.reset();
    guard_.unlock();
    fail(std::move(error));
  }
  void stop(pe::ProviderFailure failure) { stop(std::make_exception_ptr(pe::ProviderFailureError(std::move(failure)))); }

  // A new socket for a reconnect, or null (unavailable); errors fail the stream.
  kelvo_base::Task<std::optional<std::unique_ptr<kelvo_http_kit::WebSocket>>> reconnect() {
    try {
      co_return co_await connect_websocket(params_, *session_);
    } catch (...) {
      // stop has already failed the stream, so a caller that gets nullopt just returns. A null
      // socket inside the optional is different: the caller still has to report its own failure.
      stop(std::current_exception());
    }
    co_return std::nullopt;
  }

  kelvo_base::Task<void> send() {
    std::string text;
    std::vector<kelvo_http_kit::BodySpan> spans;
    try {
      // Made as it is sent: a whole body is the transcript's size. A long
      // text (a huge call's arguments) is sent from its owner's buffer.
      if (continued_from_) {
        kelvo_http_kit::write_json_spanned(text, continued_message(body_, *continued_from_, previous_->response_id),
                                           spans);
      } else {
        // written_ is set for the first send alone. A resend, or a later exchange, finds it null
        // and writes the body from its tree.
        write_full_message(body_, written_.get(), text, spans);
      }
      // Held no longer than its first use: a later request of the
      // conversation then extends it in place rather than copying it.
      written_.reset();
    } catch (...) {
      // The socket did nothing wrong here, so the stream fails with the original error and no
      // cool-down.
      stop(std::current_exception());
      co_return;
    }
    // Copied out of the handler because the reconnect below has to co_await, which a catch block
    // does not permit.
    std::optional<std::string> error;
    try {
      co_await socket_->send_text(std::move(text), std::move(spans));
    } catch (const kelvo_http_kit::HttpError& e) {
      error = e.what();
    }
    if (error) {
      // One reconnect, and only for a full resend after a stale response id. A full body does not
      // depend on the old connection, whereas a continuation names a response from it.
      if (full_resend_ && !reconnected_) {
        reconnected_ = true;
        auto fresh = co_await reconnect();
        if (!fresh) co_return;  // failed
        if (!*fresh) {
          // The connection was unavailable, so the send's own error is what gets reported.
          stop(socket_failure(*session_, *error));
          co_return;
        }
        socket_ = std::move(*fresh);
        reused_ = false;
        co_return;  // sent again by the loop
      }
      stop(socket_failure(*session_, *error));
      co_return;
    }
    need_send_ = false;
    Json meta{{"type", "responses_transport"},
              {"transport", "websocket"},
              {"connection_reused", reused_},
              {"incremental", continued_from_.has_value()}};
    // Queued directly, without setting event_yielded_: this notice describes the transport, not
    // the answer, so it does not rule out a later full resend. A resend queues a second notice.
    queue_.emplace_back(ev::ProviderMetadata{std::move(meta)});
    // Clears what belongs to one exchange. Items of earlier exchanges live on in accumulated_, and
    // a cleared response_id tells read_failure that the new response has not begun.
    state_.output_items.clear();
    state_.response_id.reset();
    state_.terminal = false;
    state_.completed = false;
    // Only a continuation's record reads an exchange's items after it: the
    // next request's comparison reads the record's own.
    state_.items_outlive_completion = !accumulated_.empty();
    // A long done item is kept as its text, not as a second tree beside its
    // event's, until the exchange's end reads it.
    state_.spilled_items.clear();
    state_.spill_items_from = kSpillItemsFrom;
    event_yielded_ = false;
    // From here on the socket has carried a message, so a further send in this turn reports the
    // connection as reused.
    reused_ = true;
  }

  // A message is read in pieces: one that repeats what streamed (a done
  // event, the completed response) carries the whole answer and is parsed
  // as it arrives, bounded by the answer's bound; any other is held whole
  // and refused past kMaxMessageBytes.
  kelvo_base::Task<ReadOutcome> read() {
    ReadOutcome out;
    auto idle = responses_stream_idle_timeout();
    EventDataReader text(ResponsesFrameReader::kParseAsReceivedFrom, ResponsesFrameReader::kMaxParsedValues);
    text.share_streamed([this] { return repeated_text(state_); });
    std::string binary;
    std::optional<pe::ProviderFailure> stopped;
    // A lambda rather than a ready value, because making the failure starts the cool-down; it must
    // run just when a message is really too big.
    auto too_big = [&] {
      return socket_failure(*session_,
                            "WebSocket read failed: The WebSocket message exceeded the locally configured limit");
    };
    // Returning false ends the receiving, with the reason left in `stopped`. Every piece counts
    // towards the turn's answer bound, text or binary. The 16 MiB limit applies to binary data and
    // to text still held unparsed; exactly 16 MiB passes.
    auto piece = [&](kelvo_http_kit::WebSocketMessage::Kind kind, std::string_view bytes) {
      if (auto over = bound_.add(bytes.size())) {
        over->request_id = session_->provider_request_id;
        stopped = std::move(over);
        return false;
      }
      if (kind == kelvo_http_kit::WebSocketMessage::Kind::Binary) {
        binary.append(bytes);
      } else {
        text.append(bytes, std::nullopt);
      }
      if (binary.size() > kMaxMessageBytes || (!text.parsing() && text.held_bytes() > kMaxMessageBytes)) {
        stopped = too_big();
        return false;
      }
      return true;
    };
    std::optional<kelvo_http_kit::WebSocketMessage::Kind> kind;
    try {
      if (kelvo_base::deadline_after(idle) == std::chrono::steady_clock::time_point::max()) {
        kind = co_await socket_->receive_pieces(piece);
      } else {
        // The limit spans the whole receive_pieces call, not the gap between two pieces.
        kind = co_await kelvo_base::timeout(idle, socket_->receive_pieces(piece));
      }
    } catch (const kelvo_base::TimeoutError&) {
      out.failure = socket_failure(*session_, "Responses WebSocket idle timeout");
      co_return out;
    } catch (const kelvo_http_kit::HttpError& e) {
      out.failure = socket_failure(*session_, e.what());
      co_return out;
    }
    // Tested before `kind`, so that a message refused by `piece` reports its own reason and not a
    // closed socket.
    if (stopped) {
      out.failure = std::move(stopped);
      co_return out;
    }
    if (!kind) {
      out.failure = socket_failure(*session_, "Responses WebSocket closed before response.completed");
      co_return out;
    }
    // Binary messages are accepted as JSON text once they prove to be UTF-8. Protocol failures
    // like this one start no cool-down, although the stream still drops its socket.
    if (*kind == kelvo_http_kit::WebSocketMessage::Kind::Binary && !kelvo_base::is_valid_utf8(binary)) {
      out.failure = pe::ProviderFailure::make(K::Protocol, "Responses WebSocket binary message is not valid UTF-8");
      co_return out;
    }
    EventDataReader::Data data = text.take();
    if (data.parsed) {
      if (data.too_many_values) {
        out.failure = pe::ProviderFailure::make(
            K::Protocol, "Responses WebSocket event holds over " +
                             std::to_string(ResponsesFrameReader::kMaxParsedValues) + " JSON values");
      } else if (data.error || !data.value) {
        out.failure = pe::ProviderFailure::make(
            K::Protocol, "invalid Responses WebSocket event: " + data.error.value_or("no JSON value"));
      } else {
        const Json* type = data.value->find("type");
        // Only the events that repeat what streamed may pass the message bound.
        if (data.data_bytes > kMaxMessageBytes &&
            !(type != nullptr && type->as_str() && repeats_streamed(*type->as_str()))) {
          out.failure = too_big();
        } else {
          out.event = std::move(*data.value);
        }
      }
      co_return out;
    }
    try {
      out.event = kelvo_base::parse_json(*kind == kelvo_http_kit::WebSocketMessage::Kind::Binary ? binary : data.held);
    } catch (const std::exception& e) {
      out.failure = pe::ProviderFailure::make(K::Protocol, std::string("invalid Responses WebSocket event: ") + e.what());
    }
    co_return out;
  }

  kelvo_base::Task<void> read_failure(pe::ProviderFailure failure) {
    // A resend that fails before its response began has shown the caller nothing, so it can be
    // repeated on a new socket. With an event out or a response id known, a repeat could duplicate
    // output.
    if (full_resend_ && !reconnected_ && !event_yielded_ && !state_.response_id) {
      reconnected_ = true;
      // The failure being handled may just have set this. Left in place, it would keep later turns
      // off a connection that the reconnect has restored; if connecting fails as unavailable,
      // connect_websocket sets it again.
      session_->disabled_until.reset();
      auto fresh = co_await reconnect();
      if (!fresh) co_return;
      if (*fresh) {
        socket_ = std::move(*fresh);
        reused_ = false;
        need_send_ = true;
        co_return;
      }
    }
    failure.response_id = state_.response_id;
    stop(std::move(failure));
  }

  // The event's finished item or completed output moves into the events.
  void handle(Json received) {
    // The server no longer knows the previous response, so the same socket gets the whole body
    // instead. Returning before the event is mapped keeps the error out of state_ and away from
    // the caller. With full_resend_ set, a second such error takes the ordinary failure path.
    if (is_stale_previous_response_error(received) && continued_from_ && !full_resend_ && !event_yielded_) {
      full_resend_ = true;
      continued_from_.reset();
      need_send_ = true;
      return;
    }
    restore_kept_items(state_, received);
    ResponsesEvent given{std::nullopt, std::move(received)};
    auto events = events_from_sse_event(given, state_);
    const Json& event = given.data;
    // Comes before the terminal test, so an event that breaks the protocol cannot complete the
    // turn.
    if (state_.protocol_error) {
      auto message = std::move(*state_.protocol_error);
      state_.protocol_error.reset();
      stop(pe::ProviderFailure::make(K::Protocol, std::move(message)));
      return;
    }
    if (state_.terminal) {
      restore_kept_items(state_, std::nullopt, false);
      finish(event, std::move(events));
      return;
    }
    for (auto& e : events) {
      if (std::holds_alternative<ev::InferenceFailure>(e)) {
        std::vector<std::string> secrets;
        if (!params_.api_key.empty()) secrets.push_back(params_.api_key);
        // Built from the raw event instead of the mapped one, then given the connection's request
        // id. Events mapped ahead of the failure have already been pushed.
        auto failure = sse_failure(event, "response.failed", secrets);
        failure.request_id = session_->provider_request_id;
        if (!failure.response_id) failure.response_id = state_.response_id;
        stop(std::move(failure));
        return;
      }
      push(std::move(e));
      // From now on the caller may have seen part of the answer, which rules out a silent resend.
      event_yielded_ = true;
    }
    spill_kept_items(state_);
  }

  void finish(const Json& event, std::vector<InferenceEvent> events) {
    std::optional<LastResponse> last;
    const Json* id = at_path(event, {"response", "id"});
    if (id == nullptr || !id->is_string()) id = event.find("id");
    // Made before the events are moved out below and before body_ is replaced, since it needs
    // both. Without a string id it stays empty, and the next turn sends its whole body.
    if (id && id->is_string()) last = LastResponse{exchange_items(events), id->get_string(), body_};

    auto calls = std::move(state_.client_searches);
    // A moved-from vector has unspecified contents, so it is cleared explicitly.
    state_.client_searches.clear();
    if (context_ && !calls.empty()) {
      // More exchanges follow, so the completion and the output record are held back; the caller
      // would otherwise see the turn end early.
      for (auto& e : events) {
        if (std::holds_alternative<ev::CompletionMetadata>(e)) continue;
        if (auto* meta = std::get_if<ev::ProviderMetadata>(&e); meta && meta->value.find("output")) continue;
        push(std::move(e));
      }
      // exchange_ starts at 0 and grows with each continuation, so a turn has at most four
      // exchanges: searches asked for in the fourth fail it.
      if (exchange_ >= kMaxContinuations) {
        stop(pe::ProviderFailure::make(K::ToolSearchExhausted, "Responses client tool-search continuation limit exhausted"));
        return;
      }
      ClientSearchStep step;
      try {
        step = execute_client_searches(*context_, state_, calls);
      } catch (...) {
        stop(std::current_exception());
        return;
      }
      for (auto& item : step.added_items) accumulated_.push_back(std::move(item));
      for (auto& e : step.events) queue_.push_back(std::move(e));
      // The new body and the response just finished are set before build_message compares them, so
      // that the next message can carry just the added items. The socket and the lock stay with
      // the stream.
      body_ = kelvo_base::SharedJson(context_->body);
      previous_ = std::move(last);
      ++exchange_;
      build_message();
      return;
    }
    for (auto& e : events) {
      // Without earlier exchanges the record already holds just this
      // exchange's items.
      if (auto* meta = std::get_if<ev::ProviderMetadata>(&e);
          meta && meta->value.find("output") && !accumulated_.empty()) {
        // The caller's record covers the whole turn: with 3 accumulated items and 2 from this
        // exchange it lists 5. `last` still holds this exchange's 2, because the next body is
        // compared with body_'s input followed by those.
        Json output = Json::array();
        for (const auto& item : accumulated_) output.push_back(item);
        for (auto& item : state_.output_items) output.push_back(std::move(item));
        state_.output_items.clear();
        replace_record_output(*meta, std::move(output));
      }
      push(std::move(e));
    }
    // Both are stored before the unlock; a turn waiting for the lock could otherwise find no
    // socket and connect needlessly.
    session_->last_response = std::move(last);
    session_->socket = std::move(socket_);
    guard_.unlock();
    end();
  }

  // The exchange's items, as its response's record lists them: that array
  // itself, shared. A record that lists none (a response that is not an
  // object) leaves them in the state.
  kelvo_base::SharedJson exchange_items(const std::vector<InferenceEvent>& events) {
    for (const auto& e : events) {
      const auto* meta = std::get_if<ev::ProviderMetadata>(&e);
      if (meta == nullptr) continue;
      const Json* output = meta->value.find("output");
      if (output != nullptr && output->is_array() && meta->value.shared()) {
        // The aliasing constructor points at the output array while sharing ownership of the whole
        // record, so the array stays alive without a copy.
        return kelvo_base::SharedJson(std::shared_ptr<const Json>(meta->value.shared(), output));
      }
    }
    // Copied: a continuation reads them after.
    Json items = Json::array();
    for (const auto& item : state_.output_items) items.push_back(item);
    return kelvo_base::SharedJson(std::move(items));
  }

  static constexpr int kMaxContinuations = 3;

  std::unique_ptr<kelvo_http_kit::WebSocket> socket_;
  std::shared_ptr<Session> session_;
  // Declared after session_ and so destroyed before it, while the mutex it holds, a field of the
  // session, still exists.
  kelvo_base::AsyncMutexGuard guard_;
  bool reused_;
  std::optional<LastResponse> previous_;
  kelvo_base::SharedJson body_;
  ConnectionParams params_;
  ResponsesStreamState state_;
  std::shared_ptr<ClientToolSearchContext> context_;
  std::shared_ptr<const WrittenInput> written_;
  // The body's first input item the message sends, when it continues
  // the previous response; none: the whole body.
  std::optional<std::size_t> continued_from_;
  // Empty until the first continuation; send and finish use that to tell a single-exchange turn
  // from a longer one.
  std::vector<Json> accumulated_;
  int exchange_ = 0;
  bool full_resend_ = false;
  bool reconnected_ = false;
  bool event_yielded_ = false;
  bool need_send_ = false;
  // Has to stay declared after params_: members are initialised in declaration order, and the
  // constructor reads the label from params_ once the argument has been moved into it.
  kelvo_http_kit::AnswerSizeBound bound_;  // over every exchange of the turn
};

}  // namespace

kelvo_base::Task<std::optional<InferenceEventStreamPtr>> try_websocket_stream(
    ConnectionParams params, kelvo_base::SharedJson body, ResponsesStreamState state,
    std::shared_ptr<ClientToolSearchContext> context, std::shared_ptr<const WrittenInput> written) {
  auto shared = session(SessionKey{params.base_url, params.conversation_id, params.api_key, params.headers});
  // Waits for a running turn with the same key to end. The cool-down is read after this, as
  // session fields are touched only under the lock; the early returns release it again.
  auto guard = co_await shared->lock.lock();
  if (shared->disabled_until && *shared->disabled_until > std::chrono::steady_clock::now()) co_return std::nullopt;
  // Taken out for the length of the turn: if the stream is dropped midway, the socket goes with
  // it, and the next turn cannot read leftovers of an unfinished answer.
  std::unique_ptr<kelvo_http_kit::WebSocket> socket = std::move(shared->socket);
  std::optional<LastResponse> previous;
  bool reused = false;
  if (socket && socket->is_open()) {
    reused = true;
    previous = std::move(shared->last_response);
    // Moving from an optional leaves it holding a moved-from value, so the reset is what really
    // empties it.
    shared->last_response.reset();
  } else {
    socket.reset();
    // A new connection starts without a previous response, so the stream sends the whole body.
    shared->last_response.reset();
    socket = co_await connect_websocket(params, *shared);
    if (!socket) co_return std::nullopt;
  }
  co_return std::make_unique<WebSocketStream>(std::move(socket), shared, std::move(guard), reused, std::move(previous),
                                              std::move(body), std::move(params), std::move(state), std::move(context),
                                              std::move(written));
}

}  // namespace kelvo_ext_openai_responses::response_websocket
