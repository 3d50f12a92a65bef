// WebSocket framing (RFC 6455, section 5) without the HTTP upgrade: the SSH
// transport and its remote relay start exchanging frames at once over a
// process's standard input and output, where no handshake can be made.
//
//   ws_codec::Decoder decoder(ws_codec::Role::Client);
//   decoder.feed(bytes_read);
//   while (auto message = decoder.next()) handle(*message);
//   std::string bytes = ws_codec::encode_message(ws_codec::Role::Client, text);
//
// The client masks what it sends and refuses masked frames; the server the
// other way round. Fragmented messages are joined; control frames may come
// between fragments.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace kelvo_app_client::ws_codec {

enum class Role { Client, Server };

enum Opcode : std::uint8_t {
  kContinuation = 0x0,
  kText = 0x1,
  kBinary = 0x2,
  kClose = 0x8,
  kPing = 0x9,
  kPong = 0xA,
};

// Text messages longer than this leave as a text frame and continuation frames.
inline constexpr std::size_t kFragmentBytes = 1'048'576;
// What a server takes from a client in one message (a request line's bound).
inline constexpr std::size_t kDefaultMaxMessageBytes = std::size_t{64} << 20;
// What a client takes from its server in one message: no bound. Each is one
// the server built whole in its own memory (a completed item carrying a reply
// of up to the engines' answer bound, a whole thread's read), and the server
// bounds none of them by size; any bound here refuses some reply the server
// accepted, and the refusal drops the connection with every request on it.
// The peer is the server this end pinned or started, not an unknown party.
inline constexpr std::size_t kUnboundedFromServer = std::numeric_limits<std::size_t>::max();

// One frame. A client frame is masked with `mask_key`.
std::string encode_frame(Role role, Opcode opcode, bool fin, std::string_view payload, std::uint32_t mask_key);
// One text message: one frame up to kFragmentBytes, else pieces of
// kFragmentBytes (the last holding the rest), only the last one final. Mask
// keys are random.
std::string encode_message(Role role, std::string_view text);
// A control frame (close, ping, pong) with a random mask key for a client.
std::string encode_control(Role role, Opcode opcode, std::string_view payload = {});

struct Message {
  enum class Kind { Text, Binary, Ping, Pong, Close };
  Kind kind = Kind::Text;
  std::string payload;
};

class Decoder {
 public:
  // `role` is this end's: a client decodes the server's frames. A server
  // holds a client's messages to kDefaultMaxMessageBytes by default, a
  // client takes its server's of any size (kUnboundedFromServer).
  explicit Decoder(Role role);
  Decoder(Role role, std::size_t max_message_bytes);

  // Throws kelvo_base::Error naming the protocol violation (reserved bits,
  // an unknown opcode, wrong masking, a fragmented or oversized control
  // frame, a continuation without a start, a message over the limit, text
  // that is not UTF-8). The decoder is unusable after a throw.
  void feed(std::string_view bytes);
  // The next complete message, if any.
  std::optional<Message> next();

 private:
  // Takes one whole frame off the buffer; false when more bytes are needed.
  bool parse_one();

  Role role_;
  std::size_t max_message_bytes_;
  std::string buffer_;
  std::size_t offset_ = 0;
  std::optional<Opcode> partial_opcode_;
  std::string partial_;
  std::deque<Message> ready_;
};

}  // namespace kelvo_app_client::ws_codec
