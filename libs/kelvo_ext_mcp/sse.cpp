#include "kelvo_ext_mcp/sse.hpp"

#include "kelvo_base/error.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_ext_mcp/peer_text.hpp"

namespace kelvo_ext_mcp {

std::vector<kelvo_base::Json> SseDecoder::feed(std::string_view chunk) {
  std::vector<kelvo_base::Json> out;
  while (!chunk.empty()) {
    std::size_t newline = chunk.find('\n');
    std::string_view piece = newline == std::string_view::npos ? chunk : chunk.substr(0, newline);
    // Checked before the text is taken, so the line never grows past the limit.
    check_size(piece.size());
    partial_.append(piece);
    if (newline == std::string_view::npos) break;
    chunk.remove_prefix(newline + 1);
    std::string line = std::move(partial_);
    partial_.clear();
    take_line(std::move(line), out);
  }
  return out;
}

std::vector<kelvo_base::Json> SseDecoder::finish() {
  std::vector<kelvo_base::Json> out;
  if (!partial_.empty()) {
    std::string line = std::move(partial_);
    partial_.clear();
    take_line(std::move(line), out);
  }
  end_event(out);
  return out;
}

void SseDecoder::take_line(std::string line, std::vector<kelvo_base::Json>& out) {
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (line.empty()) {
    end_event(out);
    return;
  }
  if (std::string_view(line).substr(0, 5) != "data:") return;
  std::string_view value = kelvo_base::trim_start(std::string_view(line).substr(5));
  if (!has_data_) {
    // The usual one-line event: its text becomes the data in place, so a
    // large answer is not held twice before it is parsed.
    line.erase(0, line.size() - value.size());
    data_ = std::move(line);
  } else {
    data_ += '\n';
    data_.append(value);
  }
  has_data_ = true;
  check_size(0);
}

void SseDecoder::check_size(std::size_t more) const {
  if (partial_.size() + data_.size() + more > max_event_) {
    throw kelvo_base::Error("an event of more than " + std::to_string(max_event_) + " bytes");
  }
}

void SseDecoder::end_event(std::vector<kelvo_base::Json>& out) {
  if (!data_.empty()) {
    try {
      out.push_back(kelvo_base::parse_json(data_));
    } catch (const std::exception&) {
      // Not a JSON-RPC message; other events may be. A reply too deep to
      // read fails now instead of when the stream ends.
      MessageScan scan = scan_message(data_);
      if (scan.reply && scan.id && scan.depth > kJsonMaxDepth) {
        throw kelvo_base::Error("JSON nested " + std::to_string(scan.depth) + " levels deep; at most " +
                                std::to_string(kJsonMaxDepth) + " levels are read");
      }
    }
  }
  if (data_.capacity() > (1u << 20)) {
    std::string().swap(data_);  // one large event does not keep its memory for the stream's rest
  } else {
    data_.clear();
  }
  has_data_ = false;
}

}  // namespace kelvo_ext_mcp
