// The decoder of what a terminal sends: xterm keys and modifiers, CSI-u
// (kitty keyboard protocol, with event types), tmux's CSI 27;m;k~, SGR
// mouse, bracketed paste, focus reports. Bytes may arrive split anywhere;
// an Esc on its own is told from the start of a sequence by a time-out.
//
//   InputDecoder decoder;
//   decoder.feed(bytes_read);
//   while (auto event = decoder.next()) handle(*event);
//   if (decoder.has_pending() && nothing_more_within_25ms) decoder.flush_pending();
//
// Not thread-safe; one decoder per input stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

#include "kelvo_term/event.hpp"

namespace kelvo_term {

class InputDecoder {
 public:
  // Sequences longer than this are dropped whole (their bytes are skipped
  // up to the sequence's end) instead of stalling input.
  static constexpr std::size_t kMaxSequence = 4096;

  // Takes the next bytes read from the terminal.
  void feed(std::string_view bytes);
  // The next complete event, if any.
  std::optional<Event> next();
  // True when the bytes held could be the start of a longer sequence (a lone
  // Esc, a partial CSI): the caller waits a short while for more and then
  // calls flush_pending(). False inside a bracketed paste, whose end may
  // take any time to arrive, and for the first bytes of a UTF-8 character,
  // which wait for the rest.
  bool has_pending() const;
  // Turns held bytes into events as they stand (a lone Esc becomes the Esc
  // key, an Esc before a character becomes Alt+character); a partial
  // sequence is dropped.
  void flush_pending();

 private:
  // What is being skipped of a sequence that grew past kMaxSequence.
  enum class Discard : std::uint8_t { None, Csi, String };

  void decode();
  // Each parse_* looks at the bytes from the current position: it returns
  // how many it took (pushing the event they made, if any), or 0 when they
  // are the start of a sequence that has not fully arrived.
  std::size_t parse(std::string_view s);
  std::size_t parse_escape(std::string_view s);
  std::size_t parse_csi(std::string_view s);
  std::size_t parse_ss3(std::string_view s);
  std::size_t parse_string(std::string_view s);
  // One plain key (a control byte, an ASCII or a UTF-8 character) with
  // `modifiers` added.
  std::size_t parse_plain(std::string_view s, std::uint8_t modifiers);
  std::size_t skip_discarded(std::string_view s);
  // Takes paste text up to and with the closing marker, or all but a tail
  // that may begin it; returns the bytes taken.
  std::size_t take_paste(std::string_view s);
  void append_paste(std::string_view text);
  void push(Event event) { ready_.push_back(std::move(event)); }

  std::string buffer_;
  std::size_t pos_ = 0;
  std::deque<Event> ready_;
  bool in_paste_ = false;
  std::string paste_;
  bool paste_cr_ = false;  // the paste so far ends with a CR turned into LF
  Discard discard_ = Discard::None;
};

}  // namespace kelvo_term
