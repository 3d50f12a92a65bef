/*
 * Turns the bytes of an event-stream body into frames in a single pass. SseFieldDecoder::take()
 * cuts the bytes into lines, content() splits a line at its first colon, and end_line() closes the
 * field or reports a blank line. Frames receives those calls as the sink and builds one frame from
 * them. Everything unfinished lives in members, so a chunk may end at any byte, even inside a run
 * of carriage returns or a multi-byte character. finish() has to follow the last push(), or an
 * unterminated line and its frame stay held.
 */
#include "kelvo_api/sse.hpp"

#include <algorithm>
#include <cstring>
#include <exception>
#include <limits>
#include <utility>

#include "kelvo_base/error.hpp"
#include "kelvo_base/text.hpp"

namespace kelvo_api::sse {
namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";

std::optional<std::uint64_t> parse_retry(std::string_view value) {
  if (value.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, since unsigned overflow would wrap silently: after
    // 1844674407370955161 a digit 5 still fits (the 64-bit maximum), while 6 gives none.
    if (n > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  return n;
}

// Almost every text is valid UTF-8: only the rest is copied to be repaired.
void repair_utf8(std::string& text) {
  if (!kelvo_base::is_valid_utf8(text)) text = kelvo_base::from_utf8_lossy(text);
}

}  // namespace

void SseFieldDecoder::push(std::string_view chunk, SseFieldSink& sink) {
  if (!bom_checked_) {
    // Held until three bytes tell whether the body begins with the mark.
    const std::size_t wanted = std::min(kBom.size() - head_.size(), chunk.size());
    head_.append(chunk.substr(0, wanted));
    chunk.remove_prefix(wanted);
    // Waits only while the bytes still match the mark; a body starting with "d" goes on at once,
    // and its held bytes are parsed as ordinary text.
    if (head_.size() < kBom.size() && kBom.starts_with(head_)) return;
    bom_checked_ = true;
    std::string head = std::move(head_);
    head_.clear();
    if (head != kBom) take(head, sink);
  }
  take(chunk, sink);
}

void SseFieldDecoder::take(std::string_view bytes, SseFieldSink& sink) {
  while (!bytes.empty()) {
    if (deferred_) {
      if (!settle_deferred(bytes, sink)) return;
      continue;
    }
    const void* hit = std::memchr(bytes.data(), '\n', bytes.size());
    const bool ended = hit != nullptr;
    const std::size_t length =
        ended ? static_cast<std::size_t>(static_cast<const char*>(hit) - bytes.data()) : bytes.size();
    std::string_view piece = bytes.substr(0, length);
    // Counted before the line is handled, because a blank line sets the count back to zero and its
    // own line feed must not remain in it.
    since_blank_ += ended ? length + 1 : length;
    bytes.remove_prefix(ended ? length + 1 : length);
    std::size_t trailing = 0;
    while (trailing < piece.size() && piece[piece.size() - 1 - trailing] == '\r') ++trailing;
    piece.remove_suffix(trailing);
    // Carriage returns held from earlier chunks turn out to lie inside the line once other bytes
    // follow, so they go out first to keep the byte order.
    if (!piece.empty()) {
      flush_crs(sink);
      content(piece, sink);
    }
    crs_ += trailing;
    if (ended) line_feed(sink);
  }
}

bool SseFieldDecoder::settle_deferred(std::string_view& bytes, SseFieldSink& sink) {
  const char next = bytes.front();
  if (next == '\r' && !next_cr_) {
    // "\r\n" would be a blank line, "\r" and more would not.
    next_cr_ = true;
    bytes.remove_prefix(1);
    ++since_blank_;
    return !bytes.empty();
  }
  const bool blank_follows = next == '\n';
  deferred_ = false;
  if (!blank_follows) content("\r", sink);
  // The field is closed before the blank line is reported, since the blank line may dispatch the
  // frame that the field belongs to.
  end_line(sink);
  if (blank_follows) {
    bytes.remove_prefix(1);
    ++since_blank_;
    next_cr_ = false;
    blank(sink);
  } else if (next_cr_) {
    next_cr_ = false;
    crs_ = 1;  // the next line's first byte
  }
  return true;
}

// The first byte of a line fixes its mode, which then lasts across calls until end_line(). Only
// the first colon splits: "data: a:b" gives the name "data" and the value "a:b".
void SseFieldDecoder::content(std::string_view bytes, SseFieldSink& sink) {
  if (bytes.empty()) return;
  if (mode_ == Mode::Start) mode_ = bytes.front() == ':' ? Mode::Comment : Mode::Name;
  if (mode_ == Mode::Name) {
    const std::size_t colon = bytes.find(':');
    if (colon == std::string_view::npos) {
      line_.append(bytes);
      return;
    }
    line_.append(bytes.substr(0, colon));
    sink.field(line_);
    line_.clear();
    mode_ = Mode::Value;
    skip_space_ = true;
    bytes.remove_prefix(colon + 1);
  }
  if (mode_ != Mode::Value || bytes.empty()) return;
  // Kept as a flag because the space may come in a later chunk than the colon; only one is
  // dropped, so two spaces leave one in the value.
  if (skip_space_) {
    skip_space_ = false;
    if (bytes.front() == ' ') bytes.remove_prefix(1);
  }
  if (!bytes.empty()) sink.value(bytes);
}

void SseFieldDecoder::flush_crs(SseFieldSink& sink) {
  if (crs_ == 0) return;
  content(std::string(crs_, '\r'), sink);
  crs_ = 0;
}

void SseFieldDecoder::line_feed(SseFieldSink& sink) {
  // One carriage return before the line feed goes with it; of two or more,
  // the next one goes too when a blank line follows.
  if (crs_ >= 2) {
    // For "data: a\r\r\n" both are withheld: a following "\n" makes the value "a", anything else
    // but "\r\n" makes it "a\r".
    crs_ -= 2;
    flush_crs(sink);
    deferred_ = true;
    return;
  }
  crs_ = 0;
  end_line(sink);
}

void SseFieldDecoder::end_line(SseFieldSink& sink) {
  switch (mode_) {
    case Mode::Start:
      blank(sink);
      break;
    case Mode::Name:
      // A line without a colon is a field with an empty value.
      sink.field(line_);
      line_.clear();
      sink.field_end();
      break;
    case Mode::Value:
      sink.field_end();
      break;
    case Mode::Comment:
      break;
  }
  mode_ = Mode::Start;
}

void SseFieldDecoder::blank(SseFieldSink& sink) {
  sink.blank();
  since_blank_ = 0;
}

void SseFieldDecoder::finish(SseFieldSink& sink) {
  if (!bom_checked_) {
    bom_checked_ = true;
    std::string head = std::move(head_);
    head_.clear();
    if (head != kBom) take(head, sink);
  }
  if (deferred_) {
    // No blank line came: the spare carriage return is the line's own.
    deferred_ = false;
    content("\r", sink);
    end_line(sink);
    // A lone carriage return after the deferred line is an open line of its own; the step below
    // removes it, so it yields no field.
    crs_ = next_cr_ ? 1 : 0;
    next_cr_ = false;
  }
  // The end of the body ends the last line, and one carriage return before it.
  if (crs_ > 0) --crs_;
  flush_crs(sink);
  if (mode_ != Mode::Start) end_line(sink);
  line_.clear();
  since_blank_ = 0;
}

void SseDecoder::Frames::field(std::string_view name) {
  value_.clear();
  if (name == "data") {
    field_ = Field::Data;
    // The separator goes in front of each further data line, so "a" and "b" give "a\nb" with no
    // trailing line feed, and an empty data line still adds its break.
    if (has_data_) frame_.data += '\n';
    has_data_ = true;
    counts_ = true;
  } else if (name == "event") {
    field_ = Field::Event;
  } else if (name == "id") {
    field_ = Field::Id;
  } else if (name == "retry") {
    field_ = Field::Retry;
  } else {
    field_ = Field::Other;
  }
}

void SseDecoder::Frames::value(std::string_view piece) {
  if (field_ == Field::Data) {
    frame_.data.append(piece);
  } else if (field_ != Field::Other) {
    value_.append(piece);
  }
}

void SseDecoder::Frames::field_end() {
  switch (field_) {
    case Field::Event:
      // An empty event line clears an earlier name, yet still makes the frame count.
      frame_.event = value_.empty() ? std::nullopt : std::optional<std::string>(value_);
      counts_ = true;
      break;
    case Field::Id:
      // An id holding NUL leaves the previous id of this frame in place.
      if (value_.find('\0') == std::string::npos) frame_.id = value_;
      counts_ = true;
      break;
    case Field::Retry:
      if (auto retry = parse_retry(value_)) {
        frame_.retry = retry;
        counts_ = true;
      }
      break;
    case Field::Data:
    case Field::Other:
      break;
  }
  field_ = Field::Other;
}

void SseDecoder::Frames::blank() {
  if (!blank_ends_frame_) return;
  if (auto frame = take()) done.push_back(std::move(*frame));
}

std::optional<SseFrame> SseDecoder::Frames::take() {
  std::optional<SseFrame> out;
  if (counts_) {
    // Repair waits for the whole frame: pieces can split a multi-byte character, and repairing
    // them one by one would damage valid text.
    repair_utf8(frame_.data);
    if (frame_.event) repair_utf8(*frame_.event);
    if (frame_.id) repair_utf8(*frame_.id);
    out = std::move(frame_);
  }
  frame_ = SseFrame{};
  value_.clear();
  field_ = Field::Other;
  has_data_ = false;
  counts_ = false;
  return out;
}

// Blank lines do not dispatch here, so fields on both sides of one merge into a single frame. A
// leading byte-order mark is not skipped and becomes part of the first field name.
std::optional<SseFrame> parse_frame(std::string_view bytes) {
  SseFieldDecoder fields(false);
  SseDecoder::Frames frames(false);
  fields.push(bytes, frames);
  fields.finish(frames);
  return frames.take();
}

std::vector<SseFrame> SseDecoder::push(std::string_view chunk) {
  fields_.push(chunk, frames_);
  return std::exchange(frames_.done, {});
}

std::optional<SseFrame> SseDecoder::finish() {
  fields_.finish(frames_);
  frames_.done.clear();
  return frames_.take();
}

// `failure` must not be null. Errors are caught first and rethrown as they are, other standard
// exceptions keep only their message, and anything else passes through unchanged.
void throw_body_failure(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const kelvo_base::Error&) {
    throw;
  } catch (const std::exception& e) {
    throw kelvo_base::Error(e.what());
  }
}

// A null body gives a stream that has already ended.
SseFrameStream decode_sse_stream(std::unique_ptr<ByteChunkStream> body) { return SseFrameStream(std::move(body)); }

}  // namespace kelvo_api::sse
