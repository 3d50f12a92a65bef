#include "kelvo_ext_mcp/sse.hpp"

#include "kelvo_base/error.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_ext_mcp/peer_text.hpp"

namespace kelvo_ext_mcp {

std::vector<kelvo_base::Json> SseDecoder::feed(std::string_view chunk) {
  std::vector<kelvo_base::Json> out;
  while (!chunk.empty()) {
    std::size_t newline = chunk.find('\n');
    if (newline == std::string_view::npos) {
      partial_.append(chunk);
      check_size();
      break;
    }
    partial_.append(chunk.substr(0, newline));
    check_size();
    chunk.remove_prefix(newline + 1);
    std::string line = std::move(partial_);
    partial_.clear();
    take_line(line, out);
  }
  return out;
}

std::vector<kelvo_base::Json> SseDecoder::finish() {
  std::vector<kelvo_base::Json> out;
  if (!partial_.empty()) {
    std::string line = std::move(partial_);
    partial_.clear();
    take_line(line, out);
  }
  end_event(out);
  return out;
}

void SseDecoder::take_line(std::string_view line, std::vector<kelvo_base::Json>& out) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.empty()) {
    end_event(out);
    return;
  }
  if (line.substr(0, 5) != "data:") return;
  if (has_data_) data_ += '\n';
  data_.append(kelvo_base::trim_start(line.substr(5)));
  has_data_ = true;
  check_size();
}

void SseDecoder::check_size() const {
  if (partial_.size() + data_.size() > max_event_) {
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
  data_.clear();
  has_data_ = false;
}

}  // namespace kelvo_ext_mcp
