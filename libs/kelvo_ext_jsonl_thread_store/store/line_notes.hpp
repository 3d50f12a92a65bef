// Work on a long log's lines done ahead of their parse, on the thread that
// cuts the lines (LinesAhead, log_cache.cpp): that thread waits for the
// parse most of the time, so a check the parse would make of a line's bytes
// is made there and handed over beside the line. A note is learnt from the
// line's bytes alone, so a parse that uses it answers as one that makes the
// check itself; without a note (a short log, a line the look was unsure
// of) the parse makes it as before.
#pragma once

#include <cstddef>
#include <cstring>
#include <string_view>
#include <type_traits>

namespace kelvo_ext_jsonl_thread_store::store {

// What a look learnt of one line, in a reader's own trivially copyable
// form (see put_note and note_of).
struct LineNote {
  static constexpr std::size_t kBytes = 72;
  alignas(8) unsigned char bytes[kBytes];
  bool noted = false;
};

// A reader's look at a line ahead of its parse; it leaves `note` unnoted
// where it learnt nothing.
using LineLook = void (*)(std::string_view line, LineNote& note);

template <class Note>
void put_note(LineNote& into, const Note& note) noexcept {
  static_assert(std::is_trivially_copyable_v<Note> && sizeof(Note) <= LineNote::kBytes);
  std::memcpy(into.bytes, &note, sizeof note);
  into.noted = true;
}

// The line this thread is parsing now and its note, while NotedLine stands.
struct CurrentNote {
  std::string_view line;
  const LineNote* note = nullptr;
};
inline thread_local CurrentNote current_note;

class NotedLine {
 public:
  NotedLine(std::string_view line, const LineNote& note) noexcept { current_note = {line, &note}; }
  ~NotedLine() { current_note = {}; }
  NotedLine(const NotedLine&) = delete;
  NotedLine& operator=(const NotedLine&) = delete;
};

// The note learnt of `text`, when `text` is the very line being parsed
// (not a piece of it: a line of several values is parsed a value at a
// time, and a note speaks of the whole line) and it has one.
template <class Note>
bool note_of(std::string_view text, Note& out) noexcept {
  static_assert(std::is_trivially_copyable_v<Note> && sizeof(Note) <= LineNote::kBytes);
  const CurrentNote& current = current_note;
  if (current.note == nullptr || !current.note->noted || current.line.data() != text.data() ||
      current.line.size() != text.size()) {
    return false;
  }
  std::memcpy(&out, current.note->bytes, sizeof out);
  return true;
}

}  // namespace kelvo_ext_jsonl_thread_store::store
