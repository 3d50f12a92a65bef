// A message for a peer: a short one as its text, a long one (a thread/read
// answer holding a huge reply) as the means to make it, so that the writer
// makes it a piece at a time as it sends it and its text is never held
// whole. Every transport queues these; each writes a made one its own way
// (a line in pieces, WebSocket fragments).
//
//   kelvo_base::OutgoingText text = kelvo_base::outgoing_text(
//       [response = std::move(response)](std::string& out, const kelvo_base::detail::JsonSpill& spill) {
//         kelvo_base::write_json_direct(out, response, spill);
//       },
//       held);
//   co_await kelvo_base::write_made(std::move(text.make), kFragment, send_fragment);
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "kelvo_base/async/task.hpp"
#include "kelvo_base/json_direct.hpp"

namespace kelvo_base {

// Appends a message's text to `out`, handing `out` to `spill` (which empties
// it) whenever it has grown past a piece.
using TextMaker = std::function<void(std::string& out, const detail::JsonSpill& spill)>;

struct OutgoingText {
  OutgoingText() = default;
  // A message whole.
  OutgoingText(std::string whole) : text(std::move(whole)) {}  // NOLINT(google-explicit-constructor)
  OutgoingText(const char* whole) : text(whole) {}              // NOLINT(google-explicit-constructor)

  std::string text;  // the message, unless it is made
  TextMaker make;    // the means to make it, for a long one
  // About the bytes only `make` holds (an answer's own tree): what a made
  // message costs while it waits, as a whole one costs its text.
  std::size_t held = 0;

  bool is_made() const noexcept { return static_cast<bool>(make); }
  std::size_t cost() const noexcept { return is_made() ? held : text.size(); }
};

// `append` writes a message's text into `line` (handing `spill` each piece,
// as a writer would) until the text would be handed on as a piece: true when
// the whole message fitted, else false with `line` left empty.
template <class Append>
bool short_text(std::string& line, const Append& append) {
  struct Long {};
  const detail::JsonSpill spill = [](std::string_view) { throw Long{}; };
  try {
    const detail::JsonSpillScope scope(line, &spill);
    append(line, spill);
  } catch (const Long&) {
    line.clear();
    return false;
  }
  return true;
}

// The message `append` writes, made by the writer from `append`, which must
// own what it writes. `held` as OutgoingText::held.
template <class Append>
OutgoingText made_text(Append append, std::size_t held) {
  OutgoingText out;
  out.make = [append = std::move(append)](std::string& text, const detail::JsonSpill& spill) {
    const detail::JsonSpillScope scope(text, &spill);
    append(text, spill);
  };
  out.held = held;
  return out;
}

// The message `append` writes: whole when it fits in a piece, else as
// made_text. What `append` throws in its first piece comes out here.
template <class Append>
OutgoingText outgoing_text(Append append, std::size_t held) {
  std::string line;
  if (short_text(line, append)) return OutgoingText(std::move(line));
  return made_text(std::move(append), held);
}

// Sends one piece of a message; `last` on the one that ends it.
using PieceWriter = std::function<Task<void>(std::string_view piece, bool last)>;

// Makes a message on a blocking thread and hands `write` its text in pieces
// of about `piece_bytes` as they are made, the last with `last` set. The
// maker waits while about two pieces are not yet written, so a slow peer is
// served as fast as it reads and costs a few pieces. A failure making it is
// thrown (kelvo_base::Error) before the last piece goes: the peer then has
// part of a message, and the caller ends the connection.
Task<void> write_made(TextMaker make, std::size_t piece_bytes, PieceWriter write);

}  // namespace kelvo_base
