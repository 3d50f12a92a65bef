/*
 * Reads AWS event-stream messages out of a byte stream and builds them for sending. push() appends
 * each chunk to buffer_, cuts off the messages that are complete, and leaves the unfinished tail
 * for the next call. A message is a 12-byte prelude (total length, header length, CRC of those
 * eight bytes), the header block, the payload and a CRC of everything before it, with numbers in
 * big-endian order. encode_event_stream_message() writes the same layout, so its output decodes
 * back to the same string headers and payload.
 */
#include "kelvo_http_kit/aws_event_stream.hpp"

#include <zlib.h>

#include "kelvo_base/error.hpp"
#include "kelvo_base/text.hpp"

namespace kelvo_http_kit {

namespace {

std::uint32_t crc(std::string_view bytes) {
  return static_cast<std::uint32_t>(
      ::crc32(0L, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
}

std::uint32_t be32(std::string_view b, std::size_t at) {
  return (static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) << 24) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 16) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 2])) << 8) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 3]));
}

std::uint16_t be16(std::string_view b, std::size_t at) {
  return static_cast<std::uint16_t>((static_cast<unsigned char>(b[at]) << 8) | static_cast<unsigned char>(b[at + 1]));
}

void put32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xff);
}

std::string checked_utf8(std::string_view text) {
  if (!kelvo_base::is_valid_utf8(text)) throw kelvo_base::Error("invalid utf-8 sequence in EventStream header");
  return std::string(text);
}

// Walks the header block with `at` as the cursor: a name length byte, the name, a type byte, then
// a value whose size the type sets. Values of other types are skipped by size, so an unknown type
// has to fail, as the next header could not be found.
std::map<std::string, std::string> parse_headers(std::string_view block) {
  std::map<std::string, std::string> out;
  std::size_t at = 0;
  auto need = [&](std::size_t n, const char* message) {
    if (block.size() - at < n) throw kelvo_base::Error(message);
  };
  while (at < block.size()) {
    std::size_t remaining = block.size() - at;
    std::size_t name_len = static_cast<unsigned char>(block[at]);
    // Two bytes are taken up by the name length and the type, so a name may use at most `remaining
    // - 2`; this also keeps the type byte read below in bounds.
    if (remaining < 2 || name_len > remaining - 2) throw kelvo_base::Error("truncated EventStream header name");
    std::string name = checked_utf8(block.substr(at + 1, name_len));
    at += 1 + name_len;
    unsigned type = static_cast<unsigned char>(block[at]);
    at += 1;
    switch (type) {
      case 0:
      case 1:
        break;
      case 2:
        need(1, "truncated i8 header");
        at += 1;
        break;
      case 3:
        need(2, "truncated i16 header");
        at += 2;
        break;
      case 4:
        need(4, "truncated i32 header");
        at += 4;
        break;
      case 5:
      case 8:
        need(8, "truncated i64/timestamp header");
        at += 8;
        break;
      case 6:
      case 7: {
        need(2, "truncated bytes/string header len");
        std::size_t len = be16(block, at);
        at += 2;
        need(len, "truncated bytes/string header value");
        // A name that comes twice keeps its last value.
        if (type == 7) out[name] = checked_utf8(block.substr(at, len));
        at += len;
        break;
      }
      case 9:
        need(16, "truncated uuid header");
        at += 16;
        break;
      default:
        throw kelvo_base::Error("unsupported EventStream header type " + std::to_string(type));
    }
  }
  return out;
}

}  // namespace

std::vector<EventStreamFrame> EventStreamDecoder::push(std::string_view chunk) {
  buffer_.append(chunk);
  std::vector<EventStreamFrame> frames;
  std::size_t start = 0;
  while (buffer_.size() - start >= 12) {
    std::string_view rest(buffer_.data() + start, buffer_.size() - start);
    std::uint32_t total = be32(rest, 0);
    // 16 is the smallest message: 12 bytes of prelude and 4 of closing CRC, with no headers or
    // payload.
    if (total < 16 || total > kMaxEventStreamMessage) {
      throw kelvo_base::Error("invalid AWS EventStream frame length: " + std::to_string(total));
    }
    std::uint32_t header_len = be32(rest, 4);
    // Checked before waiting for the rest, so a damaged length fails at once instead of holding
    // the stream for bytes that may not come.
    if (crc(rest.substr(0, 8)) != be32(rest, 8)) throw kelvo_base::Error("AWS EventStream prelude CRC32 mismatch");
    if (rest.size() < total) break;
    std::string_view message = rest.substr(0, total);
    if (crc(message.substr(0, total - 4)) != be32(message, total - 4)) {
      throw kelvo_base::Error("AWS EventStream message CRC32 mismatch");
    }
    // The sum is done in 64 bits, as a header length near 2^32 would wrap round in 32.
    if (12ull + header_len > total - 4ull) throw kelvo_base::Error("AWS EventStream header length out of bounds");
    EventStreamFrame frame;
    frame.headers = parse_headers(message.substr(12, header_len));
    // With a total of 40 and 10 bytes of headers, the payload is the 14 bytes from offset 22.
    frame.payload = std::string(message.substr(12 + header_len, total - header_len - 16));
    frames.push_back(std::move(frame));
    start += total;
  }
  // Finished messages are dropped in one erase after the loop; `rest` and `message` point into the
  // buffer until then.
  buffer_.erase(0, start);
  return frames;
}

std::string encode_event_stream_message(const std::vector<std::pair<std::string, std::string>>& string_headers,
                                        std::string_view payload) {
  std::string headers;
  for (const auto& [name, value] : string_headers) {
    headers += static_cast<char>(name.size());
    headers += name;
    headers += static_cast<char>(7);
    headers += static_cast<char>((value.size() >> 8) & 0xff);
    headers += static_cast<char>(value.size() & 0xff);
    headers += value;
  }
  std::uint32_t total = static_cast<std::uint32_t>(16 + headers.size() + payload.size());
  std::string out;
  put32(out, total);
  put32(out, static_cast<std::uint32_t>(headers.size()));
  // At this point `out` holds just the two lengths, which is what the prelude CRC covers.
  put32(out, crc(out));
  out += headers;
  out += payload;
  put32(out, crc(out));
  return out;
}

}  // namespace kelvo_http_kit
