// Text-delta frames are almost all of a streamed answer. Building a JSON tree
// for each costs more than everything else together, so the three members
// these frames need are read straight off the parser's events. Anything the
// full reader would treat differently (doubles, whose range checks it owns,
// or a bad document, whose error text it words) goes back to the full path.
#include <boost/json/basic_parser_impl.hpp>

#include "kelvo_ext_openai_responses/response_events.hpp"
#include "kelvo_ext_openai_responses/transport.hpp"

namespace kelvo_ext_openai_responses {

namespace {

namespace bj = boost::json;

constexpr std::string_view kTextDelta = "response.output_text.delta";

// A member the handler reads: its text, and whether it was a text at all.
struct TextMember {
  std::string text;
  bool present = false;
  void reset() {
    text.clear();
    present = false;
  }
};

class DeltaHandler {
 public:
  static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);

  TextMember type, item_id, delta;
  bool top_level_object = false;

  // Ready for the next document; the buffers keep their capacity.
  void reset() {
    type.reset();
    item_id.reset();
    delta.reset();
    top_level_object = false;
    depth_ = 0;
    key_.clear();
    target_ = nullptr;
  }

  bool on_document_begin(bj::error_code&) { return true; }
  bool on_document_end(bj::error_code&) { return true; }
  bool on_array_begin(bj::error_code&) {
    nested();
    ++depth_;
    return true;
  }
  bool on_array_end(std::size_t, bj::error_code&) {
    --depth_;
    target_ = nullptr;
    return true;
  }
  bool on_object_begin(bj::error_code&) {
    if (depth_ == 0) top_level_object = true;
    nested();
    ++depth_;
    return true;
  }
  bool on_object_end(std::size_t, bj::error_code&) {
    --depth_;
    target_ = nullptr;
    return true;
  }
  bool on_key_part(bj::string_view s, std::size_t, bj::error_code&) {
    key_.append(s.data(), s.size());
    return true;
  }
  bool on_key(bj::string_view s, std::size_t, bj::error_code&) {
    std::string_view key(s.data(), s.size());
    if (!key_.empty()) {
      key_.append(key);
      key = key_;
    }
    target_ = nullptr;
    if (depth_ == 1) {
      if (key == "type") target_ = &type;
      if (key == "item_id") target_ = &item_id;
      if (key == "delta") target_ = &delta;
    }
    key_.clear();
    if (target_) {  // a later duplicate replaces the earlier value
      target_->text.clear();
      target_->present = true;
    }
    return true;
  }
  bool on_string_part(bj::string_view s, std::size_t, bj::error_code&) {
    if (target_) target_->text.append(s.data(), s.size());
    return true;
  }
  bool on_string(bj::string_view s, std::size_t, bj::error_code&) {
    if (target_) target_->text.append(s.data(), s.size());
    target_ = nullptr;
    return true;
  }
  bool on_number_part(bj::string_view, bj::error_code&) { return true; }
  bool on_int64(std::int64_t, bj::string_view, bj::error_code&) { return scalar(); }
  bool on_uint64(std::uint64_t, bj::string_view, bj::error_code&) { return scalar(); }
  bool on_double(double, bj::string_view, bj::error_code& ec) {
    ec = bj::error::not_number;  // the full reader decides about doubles
    return false;
  }
  bool on_bool(bool, bj::error_code&) { return scalar(); }
  bool on_null(bj::error_code&) { return scalar(); }
  bool on_comment_part(bj::string_view, bj::error_code&) { return true; }
  bool on_comment(bj::string_view, bj::error_code&) { return true; }

 private:
  // An object or array for a member we read: not a text either.
  void nested() {
    if (target_) target_->reset();
    target_ = nullptr;
  }
  // A non-text value for a member we read: the member is not a text then.
  bool scalar() {
    if (target_) target_->reset();
    target_ = nullptr;
    return true;
  }

  std::size_t depth_ = 0;
  std::string key_;
  TextMember* target_ = nullptr;
};

bj::parse_options parser_options() {
  bj::parse_options options;
  options.max_depth = 128;
  return options;
}

}  // namespace

std::optional<InferenceEvent> fast_text_delta(const kelvo_api::sse::SseFrame& frame, ResponsesStreamState& state) {
  std::string_view data(frame.data);
  if (data.size() > kMaxFrameBytes) return std::nullopt;
  // Cheap test first: most other frames never mention the event type.
  if (frame.event != kTextDelta && data.find(kTextDelta) == std::string_view::npos) return std::nullopt;
  // One parser per thread, reused: its stack and the handler's buffers are
  // allocated once, not per frame. Nothing here suspends.
  thread_local bj::basic_parser<DeltaHandler> parser(parser_options());
  parser.reset();
  parser.handler().reset();
  bj::error_code ec;
  std::size_t n = parser.write_some(false, data.data(), data.size(), ec);
  if (ec) return std::nullopt;
  for (std::size_t i = n; i < data.size(); ++i) {
    char c = data[i];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return std::nullopt;
  }
  auto& h = parser.handler();
  if (!h.top_level_object) return std::nullopt;
  // The event's type is its "type" member when that is a text, else the SSE event name.
  std::string_view type = h.type.present ? std::string_view(h.type.text) : frame.event ? std::string_view(*frame.event) : std::string_view();
  if (type != kTextDelta || !h.delta.present) return std::nullopt;
  return text_delta_event(h.item_id.present ? std::string_view(h.item_id.text) : std::string_view(), h.delta.text, state);
}

}  // namespace kelvo_ext_openai_responses
