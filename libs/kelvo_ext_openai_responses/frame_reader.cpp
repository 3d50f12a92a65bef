#include "kelvo_ext_openai_responses/frame_reader.hpp"

#include <utility>

#include "kelvo_base/text.hpp"

namespace kelvo_ext_openai_responses {

namespace {

// Enough for the 2000 characters an error quotes, each repaired or not.
constexpr std::size_t kExcerptBytes = 8192;
constexpr std::size_t kTellWithin = 64 * 1024;

bool white(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

enum class Leading { Type, Other, Unknown };

// Whether the data's first member is a "type" text without escapes (as
// every server sends it), and that text; Unknown while the data so far
// does not tell.
std::pair<Leading, std::string_view> leading_type(std::string_view data) {
  std::size_t at = 0;
  bool ended = false;
  auto expect = [&](std::string_view token) {
    while (at < data.size() && white(data[at])) ++at;
    const std::string_view here = data.substr(at, token.size());
    if (here != token) {
      ended = token.starts_with(here);
      return false;
    }
    at += token.size();
    return true;
  };
  if (!expect("{") || !expect("\"type\"") || !expect(":") || !expect("\"")) {
    return {ended ? Leading::Unknown : Leading::Other, {}};
  }
  const std::size_t end = data.find_first_of("\"\\", at);
  if (end == std::string_view::npos) return {Leading::Unknown, {}};
  if (data[end] != '"') return {Leading::Other, {}};
  return {Leading::Type, data.substr(at, end - at)};
}

}  // namespace

bool repeats_streamed(std::string_view type) noexcept {
  return type == "response.completed" || type == "response.incomplete" || type.ends_with(".done");
}

void ResponsesFrameReader::field(std::string_view name) {
  frames_.field(name);
  if (name == "data") {
    field_ = Field::Data;
    if (has_data_) data_.append("\n", event_name_);
    has_data_ = true;
  } else if (name == "event") {
    field_ = Field::Event;
    event_.clear();
  } else {
    field_ = Field::Other;
  }
}

void ResponsesFrameReader::value(std::string_view piece) {
  if (field_ == Field::Data) {
    data_.append(piece, event_name_);
    return;
  }
  if (field_ == Field::Event) event_.append(piece);
  frames_.value(piece);
}

void ResponsesFrameReader::field_end() {
  if (field_ == Field::Event) event_name_ = event_.empty() ? std::nullopt : std::optional<std::string>(event_);
  field_ = Field::Other;
  frames_.field_end();
}

void ResponsesFrameReader::blank() {
  const std::size_t before = frames_.done.size();
  frames_.blank();
  if (frames_.done.size() == before) {
    reset_frame();
    return;
  }
  // One frame at most per blank line: it takes the data held here.
  kelvo_api::sse::SseFrame frame = std::move(frames_.done.back());
  frames_.done.pop_back();
  if (auto done = complete(std::move(frame))) ready_.push_back(std::move(*done));
}

void EventDataReader::append(std::string_view piece, const std::optional<std::string>& event_name) {
  if (parsing_) {
    feed(piece);
    return;
  }
  data_.append(piece);
  if (!decided_ && data_.size() > parse_from_) decide(event_name);
}

void EventDataReader::decide(const std::optional<std::string>& event_name) {
  const auto [leading, type] = leading_type(data_);
  // Held on until the data tells, a little longer at most; then the event
  // line decides, as it does for data that does not begin with its type.
  if (leading == Leading::Unknown && data_.size() <= parse_from_ + kTellWithin) return;
  decided_ = true;
  const bool repeats = leading == Leading::Type ? repeats_streamed(type) : event_name && repeats_streamed(*event_name);
  if (!repeats) return;
  parsing_ = true;
  parser_.emplace();
  if (streamed_) parser_->share_equal(streamed_());
  std::string held = std::move(data_);
  data_.clear();
  feed(held);
}

void EventDataReader::feed(std::string_view bytes) {
  // Invalid UTF-8 is repaired as a held frame's is; a character cut
  // between two pieces waits for the rest of it.
  std::string joined;
  if (!carry_.empty()) {
    joined = std::move(carry_);
    carry_.clear();
    joined.append(bytes);
    bytes = joined;
  }
  const std::size_t keep = kelvo_base::unfinished_utf8_tail(bytes);
  carry_.assign(bytes.substr(bytes.size() - keep));
  bytes.remove_suffix(keep);
  if (kelvo_base::is_valid_utf8(bytes)) {
    feed_repaired(bytes);
  } else {
    feed_repaired(kelvo_base::from_utf8_lossy(bytes));
  }
}

void EventDataReader::feed_repaired(std::string_view bytes) {
  data_bytes_ += bytes.size();
  if (excerpt_.size() < kExcerptBytes) excerpt_.append(bytes.substr(0, kExcerptBytes - excerpt_.size()));
  if (!parser_) return;
  // Values counted from their separators and openings: a tree of tiny
  // values is many times its text's size.
  // A local copy: the compiler keeps it in a register, where it would load
  // the member again at every byte.
  kelvo_base::JsonStringScan strings = strings_;
  for (std::size_t at = 0; at < bytes.size(); ++at) {
    at += strings.content(bytes.substr(at));
    if (at == bytes.size()) break;
    const char c = bytes[at];
    switch (strings.step(c)) {
      case kelvo_base::JsonStringScan::Byte::Open:
        nonblank_ = true;
        break;
      case kelvo_base::JsonStringScan::Byte::Outside:
        if (c == ',' || c == ':' || c == '[' || c == '{') ++values_;
        if (!white(c)) nonblank_ = true;
        break;
      default:
        break;
    }
  }
  strings_ = strings;
  if (values_ > max_values_) {
    too_many_ = true;
    parser_.reset();
    return;
  }
  try {
    parser_->feed(bytes);
  } catch (const kelvo_base::JsonError& e) {
    error_ = e.what();
    parser_.reset();
  }
}

EventDataReader::Data EventDataReader::take() {
  Data out;
  if (parsing_) {
    if (!carry_.empty()) {
      const std::string rest = kelvo_base::from_utf8_lossy(carry_);
      carry_.clear();
      feed_repaired(rest);
    }
    out.parsed = true;
    if (parser_ && nonblank_) {
      try {
        out.value = parser_->finish();
      } catch (const kelvo_base::JsonError& e) {
        error_ = e.what();
      }
    }
    out.error = std::move(error_);
    out.too_many_values = too_many_;
    out.excerpt = std::move(excerpt_);
    out.data_bytes = data_bytes_;
  } else {
    out.data_bytes = data_.size();
    out.held = std::move(data_);
  }
  reset();
  return out;
}

void EventDataReader::reset() {
  std::string().swap(data_);
  decided_ = false;
  parsing_ = false;
  parser_.reset();
  error_.reset();
  too_many_ = false;
  carry_.clear();
  excerpt_.clear();
  data_bytes_ = 0;
  values_ = 0;
  strings_ = {};
  nonblank_ = false;
}

std::optional<ResponsesFrameReader::Frame> ResponsesFrameReader::complete(
    std::optional<kelvo_api::sse::SseFrame> frame) {
  std::optional<Frame> out;
  if (frame) {
    out.emplace();
    out->frame = std::move(*frame);
    EventDataReader::Data data = data_.take();
    if (data.parsed) {
      static_cast<EventDataReader::Parsed&>(*out) = std::move(data);
      out->frame.data.clear();
    } else {
      if (!kelvo_base::is_valid_utf8(data.held)) data.held = kelvo_base::from_utf8_lossy(data.held);
      out->data_bytes = data.held.size();
      out->frame.data = std::move(data.held);
    }
  }
  reset_frame();
  return out;
}

void ResponsesFrameReader::reset_frame() {
  field_ = Field::Other;
  event_.clear();
  event_name_.reset();
  data_.reset();
  has_data_ = false;
}

std::vector<ResponsesFrameReader::Frame> ResponsesFrameReader::push(std::string_view chunk) {
  fields_.push(chunk, *this);
  return std::exchange(ready_, {});
}

std::optional<ResponsesFrameReader::Frame> ResponsesFrameReader::finish() {
  fields_.finish(*this);
  frames_.done.clear();
  ready_.clear();
  return complete(frames_.take());
}

}  // namespace kelvo_ext_openai_responses
