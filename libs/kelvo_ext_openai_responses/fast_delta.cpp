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

class DeltaHandler {
 public:
  static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);

  std::optional<std::string> type, item_id, delta;
  bool top_level_object = false;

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
    key_.append(s.data(), s.size());
    target_ = nullptr;
    if (depth_ == 1) {
      if (key_ == "type") target_ = &type;
      if (key_ == "item_id") target_ = &item_id;
      if (key_ == "delta") target_ = &delta;
    }
    key_.clear();
    if (target_) target_->emplace();  // a later duplicate replaces the earlier value
    return true;
  }
  bool on_string_part(bj::string_view s, std::size_t, bj::error_code&) {
    if (target_) target_->value().append(s.data(), s.size());
    return true;
  }
  bool on_string(bj::string_view s, std::size_t, bj::error_code&) {
    if (target_) target_->value().append(s.data(), s.size());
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
  std::optional<std::string>* target_ = nullptr;
};

}  // namespace

std::optional<InferenceEvent> fast_text_delta(const kelvo_api::sse::SseFrame& frame, ResponsesStreamState& state) {
  std::string_view data(frame.data);
  if (data.size() > kMaxFrameBytes) return std::nullopt;
  // Cheap test first: most other frames never mention the event type.
  if (frame.event != kTextDelta && data.find(kTextDelta) == std::string_view::npos) return std::nullopt;
  bj::parse_options options;
  options.max_depth = 128;
  bj::basic_parser<DeltaHandler> parser(options);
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
  std::string_view type = h.type ? std::string_view(*h.type) : frame.event ? std::string_view(*frame.event) : std::string_view();
  if (type != kTextDelta) return std::nullopt;
  return text_delta_event(h.item_id ? std::string_view(*h.item_id) : std::string_view(), h.delta.value_or(""), state);
}

}  // namespace kelvo_ext_openai_responses
