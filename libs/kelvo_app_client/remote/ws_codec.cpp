/*
 * Builds and parses WebSocket frames over plain byte strings, with no I/O of its own. Encoding is
 * stateless, while a Decoder keeps the unparsed bytes, the message being joined and the queue of
 * finished ones between calls. Each feed parses as many whole frames as it can; next then hands
 * the messages out in arrival order. Protocol errors are thrown from feed, not from next.
 */
#include "kelvo_app_client/remote/ws_codec.hpp"

#include <random>

#include "kelvo_base/error.hpp"
#include "kelvo_base/text.hpp"

namespace kelvo_app_client::ws_codec {
namespace {

// One generator per thread, so encoding on several threads needs no lock.
std::uint32_t random_mask_key() {
  thread_local std::mt19937 generator{std::random_device{}()};
  return static_cast<std::uint32_t>(generator());
}

[[noreturn]] void violation(const std::string& what) { throw kelvo_base::Error("WebSocket protocol error: " + what); }

bool is_control(std::uint8_t opcode) { return (opcode & 0x8) != 0; }

}  // namespace

std::string encode_frame(Role role, Opcode opcode, bool fin, std::string_view payload, std::uint32_t mask_key) {
  std::string out;
  out.reserve(payload.size() + 14);
  out.push_back(static_cast<char>((fin ? 0x80 : 0x00) | opcode));
  const bool masked = role == Role::Client;
  const std::uint8_t mask_bit = masked ? 0x80 : 0x00;
  const std::uint64_t size = payload.size();
  // The shortest length form is chosen: up to 125 fits the second byte, 126 announces two more
  // bytes and 127 eight, high byte first. A payload of 300 is written as 126, 0x01, 0x2C.
  if (size < 126) {
    out.push_back(static_cast<char>(mask_bit | size));
  } else if (size <= 0xFFFF) {
    out.push_back(static_cast<char>(mask_bit | 126));
    out.push_back(static_cast<char>(size >> 8));
    out.push_back(static_cast<char>(size & 0xFF));
  } else {
    out.push_back(static_cast<char>(mask_bit | 127));
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((size >> shift) & 0xFF));
  }
  if (!masked) {
    out.append(payload);
    return out;
  }
  // The key goes out high byte first and the payload is masked with these same bytes, so the
  // receiver can apply them in the order read.
  const char key[4] = {static_cast<char>(mask_key >> 24), static_cast<char>(mask_key >> 16),
                       static_cast<char>(mask_key >> 8), static_cast<char>(mask_key)};
  out.append(key, 4);
  const std::size_t start = out.size();
  out.append(payload);
  for (std::size_t i = 0; i < payload.size(); ++i) out[start + i] = static_cast<char>(out[start + i] ^ key[i % 4]);
  return out;
}

std::string encode_message(Role role, std::string_view text) {
  // Empty text also leaves here, as one final frame with no payload; the loop below would produce
  // nothing for it.
  if (text.size() <= kFragmentBytes) return encode_frame(role, kText, true, text, random_mask_key());
  std::string out;
  out.reserve(text.size() + (text.size() / kFragmentBytes + 1) * 14);
  std::size_t offset = 0;
  bool first = true;
  while (offset < text.size()) {
    std::size_t piece = std::min(kFragmentBytes, text.size() - offset);
    bool last = offset + piece == text.size();
    // Pieces are cut by bytes and may split a UTF-8 character, so a single fragment need not be
    // valid text by itself.
    out += encode_frame(role, first ? kText : kContinuation, last, text.substr(offset, piece), random_mask_key());
    offset += piece;
    first = false;
  }
  return out;
}

std::string encode_control(Role role, Opcode opcode, std::string_view payload) {
  // A longer payload is cut to 125 bytes without an error, the most a control frame may carry.
  return encode_frame(role, opcode, true, payload.substr(0, 125), random_mask_key());
}

Decoder::Decoder(Role role, std::size_t max_message_bytes) : role_(role), max_message_bytes_(max_message_bytes) {}
Decoder::Decoder(Role role)
    : Decoder(role, role == Role::Server ? kDefaultMaxMessageBytes : kUnboundedFromServer) {}

void Decoder::feed(std::string_view bytes) {
  // Drop what was consumed before growing the buffer again.
  if (offset_ > 0 && offset_ * 2 >= buffer_.size()) {
    // Waiting until at least half the buffer is consumed means an erase never moves more bytes
    // than it frees.
    buffer_.erase(0, offset_);
    offset_ = 0;
  }
  buffer_.append(bytes);
  // One call may complete several frames or none; a partial frame stays buffered for the next
  // call.
  while (parse_one()) {
  }
}

std::optional<Message> Decoder::next() {
  if (ready_.empty()) return std::nullopt;
  Message out = std::move(ready_.front());
  ready_.pop_front();
  return out;
}

bool Decoder::parse_one() {
  const std::size_t available = buffer_.size() - offset_;
  if (available < 2) return false;
  const auto* bytes = reinterpret_cast<const unsigned char*>(buffer_.data() + offset_);
  const bool fin = (bytes[0] & 0x80) != 0;
  if ((bytes[0] & 0x70) != 0) violation("reserved bits set");
  const std::uint8_t opcode = bytes[0] & 0x0F;
  if (opcode != kContinuation && opcode != kText && opcode != kBinary && opcode != kClose && opcode != kPing &&
      opcode != kPong) {
    violation("unknown opcode " + std::to_string(opcode));
  }
  const bool masked = (bytes[1] & 0x80) != 0;
  if (role_ == Role::Server && !masked) violation("unmasked frame from the client");
  if (role_ == Role::Client && masked) violation("masked frame from the server");
  std::uint64_t length = bytes[1] & 0x7F;
  std::size_t header = 2;
  if (length == 126) {
    // Returning false leaves offset_ untouched, so the header is read again from its start once
    // more bytes arrive.
    if (available < 4) return false;
    length = (std::uint64_t{bytes[2]} << 8) | bytes[3];
    header = 4;
  } else if (length == 127) {
    if (available < 10) return false;
    length = 0;
    for (int i = 0; i < 8; ++i) length = (length << 8) | bytes[2 + i];
    header = 10;
    // Besides being required by the protocol, a clear top bit keeps the size sums below from
    // wrapping around.
    if (length >> 63) violation("frame length out of range");
  }
  if (is_control(opcode)) {
    if (!fin) violation("fragmented control frame");
    if (length > 125) violation("control frame over 125 bytes");
  } else {
    // Checked before the payload arrives, so a huge announced length never
    // makes the buffer grow towards it.
    const std::uint64_t so_far = opcode == kContinuation ? partial_.size() : 0;
    // Joined fragments count together: with a limit of 64 MiB and 60 MiB already held, a 5 MiB
    // continuation is refused.
    if (length > max_message_bytes_ || so_far + length > max_message_bytes_) {
      violation("message over " + std::to_string(max_message_bytes_) + " bytes");
    }
  }
  const std::size_t key_bytes = masked ? 4 : 0;
  if (available < header + key_bytes + length) return false;
  std::string payload(buffer_.data() + offset_ + header + key_bytes, static_cast<std::size_t>(length));
  if (masked) {
    const unsigned char* key = bytes + header;
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(payload[i] ^ key[i % 4]);
  }
  // The frame counts as consumed only now, with its payload copied out and unmasked.
  offset_ += header + key_bytes + static_cast<std::size_t>(length);

  // Control frames go straight to the queue and leave partial_ alone, so a ping between two
  // fragments is delivered before the message they form.
  if (is_control(opcode)) {
    Message message;
    message.kind = opcode == kClose ? Message::Kind::Close : opcode == kPing ? Message::Kind::Ping : Message::Kind::Pong;
    message.payload = std::move(payload);
    ready_.push_back(std::move(message));
    return true;
  }
  if (opcode == kContinuation) {
    // partial_opcode_ is set exactly while a fragmented message is open; partial_ cannot tell,
    // since a first fragment may be empty.
    if (!partial_opcode_) violation("continuation frame without a message");
    partial_ += payload;
  } else {
    if (partial_opcode_) violation("new message inside a fragmented one");
    partial_opcode_ = static_cast<Opcode>(opcode);
    partial_ = std::move(payload);
  }
  if (!fin) return true;
  Message message;
  // The type comes from the first frame, as the final one may be a continuation.
  message.kind = *partial_opcode_ == kText ? Message::Kind::Text : Message::Kind::Binary;
  message.payload = std::move(partial_);
  partial_.clear();
  partial_opcode_.reset();
  // Checked on the joined text, because a character may be spread over two fragments.
  if (message.kind == Message::Kind::Text && !kelvo_base::is_valid_utf8(message.payload)) {
    violation("text message is not UTF-8");
  }
  ready_.push_back(std::move(message));
  return true;
}

}  // namespace kelvo_app_client::ws_codec
