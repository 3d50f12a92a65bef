#include "kelvo_ext_openai_chat_completions/chat_frames.hpp"

#include <exception>
#include <utility>

#include "kelvo_base/error.hpp"
#include "kelvo_base/text.hpp"

namespace kelvo_ext_openai_chat_completions {

void ChatFrameReader::Sink::field(std::string_view name) {
  ChatFrameReader& r = reader_;
  r.in_data_ = name == "data";
  if (!r.in_data_) return;
  if (r.has_data_) r.append("\n");
  r.has_data_ = true;
}

void ChatFrameReader::Sink::value(std::string_view piece) {
  if (reader_.in_data_) reader_.append(piece);
}

void ChatFrameReader::Sink::field_end() { reader_.in_data_ = false; }

void ChatFrameReader::Sink::blank() {
  if (auto frame = reader_.complete()) reader_.ready_.push_back(std::move(*frame));
}

void ChatFrameReader::append(std::string_view piece) {
  if (spilled_) {
    spilled_->append(piece);
    feed(piece);
    return;
  }
  held_.append(piece);
  if (!decided_ && held_.size() > parse_from_) decide();
}

void ChatFrameReader::decide() {
  decided_ = true;
  // The white space a held frame's data loses before it is read; a start
  // that is not an object (or not yet UTF-8) stays held, as it was.
  const std::string_view data = kelvo_base::trim_start(held_);
  if (data.empty() || data.front() != '{') return;
  spilled_.emplace(kelvo_base::WrittenText::kFilePast, spill_folder_);
  spilled_->append(held_);
  parser_.emplace();
  feed(data);
  std::string().swap(held_);
}

void ChatFrameReader::feed(std::string_view bytes) {
  if (!parser_) return;
  try {
    parser_->feed(bytes);
  } catch (const kelvo_base::JsonError&) {
    // Read whole from the spilled text at the frame's end, for the error
    // (or the value) a held frame would give.
    parser_.reset();
  }
}

std::optional<ChatFrame> ChatFrameReader::complete() {
  std::optional<ChatFrame> out;
  if (has_data_) {
    out.emplace();
    if (spilled_) {
      if (parser_) {
        try {
          out->chunk = parser_->finish();
        } catch (const kelvo_base::JsonError&) {
        }
      }
      if (!out->chunk) out->data = spilled_->str();
    } else {
      out->data = std::move(held_);
    }
    if (!out->chunk && !kelvo_base::is_valid_utf8(out->data)) out->data = kelvo_base::from_utf8_lossy(out->data);
  }
  reset_frame();
  return out;
}

void ChatFrameReader::reset_frame() {
  in_data_ = false;
  has_data_ = false;
  decided_ = false;
  std::string().swap(held_);
  spilled_.reset();
  parser_.reset();
}

std::vector<ChatFrame> ChatFrameReader::push(std::string_view piece) {
  Sink sink(*this);
  fields_.push(piece, sink);
  return std::exchange(ready_, {});
}

std::optional<ChatFrame> ChatFrameReader::finish() {
  Sink sink(*this);
  // As the SSE decoder ends a body: a frame ended while the last line is
  // closed is not one, only the frame still open is.
  fields_.finish(sink);
  ready_.clear();
  return complete();
}

ChatFrameStream::ChatFrameStream(std::unique_ptr<kelvo_api::sse::ByteChunkStream> body, ChatFrameReader reader)
    : reader_(std::move(reader)), body_(std::move(body)) {
  if (!body_) done_ = true;
}

kelvo_base::Task<std::optional<ChatFrame>> ChatFrameStream::next() {
  for (;;) {
    if (!queue_.empty()) {
      ChatFrame frame = std::move(queue_.front());
      queue_.pop_front();
      co_return frame;
    }
    if (done_) co_return std::nullopt;

    std::optional<std::string> chunk;
    std::exception_ptr failure;
    try {
      chunk = co_await body_->next();
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      done_ = true;
      body_.reset();
      try {
        std::rethrow_exception(failure);
      } catch (const kelvo_base::Error&) {
        throw;
      } catch (const std::exception& e) {
        throw kelvo_base::Error(e.what());
      }
    }
    if (!chunk) {
      done_ = true;
      body_.reset();
      co_return reader_.finish();
    }
    for (ChatFrame& frame : reader_.push(*chunk)) queue_.push_back(std::move(frame));
  }
}

}  // namespace kelvo_ext_openai_chat_completions
