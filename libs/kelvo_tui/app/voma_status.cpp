/*
 * Tells a host terminal the session's title and progress through escape sequences, and stays
 * silent when neither has changed. The detection step decides whether there is such a host and
 * yields no object otherwise. Each report builds a displayable title, compares it with the last
 * one sent, writes what differs and remembers it only after the flush. The emitted_ flag records
 * that the host may hold a status; moving an object hands that duty over, so just one object
 * clears it in the end.
 */
#include "kelvo_tui/app/voma_status.hpp"

#include <unistd.h>

#include <algorithm>
#include <utility>

#include "kelvo_base/error.hpp"
#include "kelvo_base/text.hpp"

namespace kelvo_tui::app {
namespace {

// One more than kMaxChars, so the loop can tell a title that is too long from one that just fits.
constexpr std::size_t kKeptChars = 57;
constexpr std::size_t kMaxChars = 56;
constexpr std::size_t kMaxBytes = 160;
// Three dots bring 53 characters to 56, and 157 bytes to 160.
constexpr std::size_t kCutChars = 53;
constexpr std::size_t kCutBytes = 157;

bool ends_line(char32_t c) { return c == '\n' || c == '\r' || c == 0x85 || c == 0x2028 || c == 0x2029; }

// Controls, and the bidirectional marks, embeddings, overrides and isolates
// that would let a title display in an order other than its text.
bool is_dropped(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) ||
         c == 0x061C || (c >= 0x2066 && c <= 0x2069);
}

// kind carries its own leading colon, so it can be appended as it is, and an empty one adds
// nothing.
struct StateText {
  const char* word;
  const char* kind;
  const char* message;
};

StateText state_text(TerminalProgress state) {
  switch (state) {
    case TerminalProgress::NoTurn:
      return {"idle", "", "Ready"};
    case TerminalProgress::Working:
      return {"working", "", "Working on a turn"};
    case TerminalProgress::Approval:
      return {"blocked", ":kind=permission", "Tool approval required"};
    case TerminalProgress::Question:
      return {"blocked", ":kind=question", "Waiting for your answer"};
    case TerminalProgress::Done:
      return {"done", "", "Turn finished"};
    case TerminalProgress::Failed:
      return {"error", "", "Turn failed"};
  }
  // Reached only by a value outside the enumerators, which is then shown as idle.
  return {"idle", "", "Ready"};
}

// Drops the padding: "R" encodes to "Ug==" and is sent as "Ug".
std::string base64_unpadded(std::string_view bytes) {
  std::string out = kelvo_base::base64_encode(bytes);
  while (!out.empty() && out.back() == '=') out.pop_back();
  return out;
}

}  // namespace

// Sixty letters "a" stop the loop at 57 and come out as 53 letters and three dots.
std::string clean_title(std::string_view title) {
  std::string_view text = kelvo_base::trim(title);
  std::string kept;
  std::size_t kept_chars = 0;
  // Byte offset in `kept` just past each character, for the cut below.
  std::size_t cut_at_chars = std::string::npos;
  for (std::size_t pos = 0; pos < text.size() && kept_chars < kKeptChars;) {
    kelvo_base::Utf8Char c = kelvo_base::decode_utf8(text, pos);
    pos += c.length;
    // Must precede the next test: line feed, carriage return and U+0085 are also dropped
    // characters, and would otherwise join two lines into one.
    if (ends_line(c.value)) break;
    if (is_dropped(c.value)) continue;
    kelvo_base::append_utf8(kept, c.value);
    ++kept_chars;
    if (kept_chars == kCutChars) cut_at_chars = kept.size();
  }
  if (kept_chars <= kMaxChars && kept.size() <= kMaxBytes) {
    // Trimmed again because a removed control character may have had blanks beside it at either
    // end.
    return std::string(kelvo_base::trim(kept));
  }
  // With fewer than 53 characters cut_at_chars is still npos and the byte limit decides. Fifty
  // characters of 4 bytes are cut at 156, a character boundary, which leaves 39 of them.
  std::size_t cut = std::min(cut_at_chars, kelvo_base::floor_char_boundary(kept, kCutBytes));
  std::string out(kelvo_base::trim_end(std::string_view(kept).substr(0, cut)));
  out += "...";
  return std::string(kelvo_base::trim(out));
}

std::optional<VomaStatus> VomaStatus::detect(const kelvo_config::EnvLookup& env) {
  return detect(env, ::isatty(STDOUT_FILENO) == 1, std::make_unique<kelvo_term::FdBackend>(STDOUT_FILENO));
}

std::optional<VomaStatus> VomaStatus::detect(const kelvo_config::EnvLookup& env, bool stdout_is_terminal,
                                             std::unique_ptr<kelvo_term::Backend> out) {
  std::optional<std::string> block = env("VOMA_BLOCK");
  if (!block || block->empty()) return std::nullopt;
  // The variable's presence is enough, even with an empty value.
  if (env("TMUX")) return std::nullopt;
  if (!stdout_is_terminal) return std::nullopt;
  std::optional<std::string> titles = env("KELVO_VOMA_THREAD_TITLES");
  bool thread_titles = !(titles && *titles == "0");
  return VomaStatus(std::move(out), thread_titles);
}

VomaStatus::VomaStatus(std::unique_ptr<kelvo_term::Backend> out, bool thread_titles)
    : out_(std::move(out)), thread_titles_(thread_titles) {}

VomaStatus::VomaStatus(VomaStatus&& other) noexcept
    : out_(std::move(other.out_)),
      thread_titles_(other.thread_titles_),
      last_title_(std::move(other.last_title_)),
      last_state_(other.last_state_),
      emitted_(std::exchange(other.emitted_, false)) {
  // A moved-from optional stays engaged, so it is reset by hand.
  other.last_title_.reset();
}

VomaStatus& VomaStatus::operator=(VomaStatus&& other) noexcept {
  if (this != &other) {
    // Must run before out_ is replaced, since the old status can only be cleared through the old
    // output.
    clear();
    out_ = std::move(other.out_);
    thread_titles_ = other.thread_titles_;
    last_title_ = std::move(other.last_title_);
    other.last_title_.reset();
    last_state_ = other.last_state_;
    emitted_ = std::exchange(other.emitted_, false);
  }
  return *this;
}

VomaStatus::~VomaStatus() { clear(); }

// Called from the destructor, so no exception may escape. Forgetting the title makes a later
// report write everything again.
void VomaStatus::clear() noexcept {
  if (!emitted_ || !out_) return;
  try {
    out_->write("\x1b]7501;state=clear:id=kelvo\x07");
    out_->write("\x1b]2;\x07");
    out_->flush();
    last_title_.reset();
    emitted_ = false;
  } catch (...) {  // NOLINT(bugprone-empty-catch): the UI is ending; nothing can be done
  }
}

void VomaStatus::report(const std::optional<std::string>& title, std::string_view fallback_label,
                        TerminalProgress state) {
  if (!out_) return;
  std::string display;
  if (thread_titles_) {
    std::string cleaned = title ? clean_title(*title) : std::string();
    display = cleaned.empty() ? "Thread " + clean_title(fallback_label) : std::move(cleaned);
  } else {
    display = "Kelvo";
  }

  // An unset last_title_ equals no string, so the first report writes the title too.
  if (last_title_ == display) {
    if (state == last_state_) return;
    emitted_ = true;
  } else {
    // Set before the write, so that output that fails halfway is still cleared later.
    emitted_ = true;
    std::string title_text = thread_titles_ ? "Kelvo: " + display : display;
    out_->write("\x1b]2;" + kelvo_term::clean_osc_payload(title_text) + "\x07");
  }

  StateText text = state_text(state);
  std::string sequence = "\x1b]7501;state=";
  sequence += text.word;
  sequence += ":id=kelvo:app=kelvo";
  sequence += text.kind;
  sequence += ":title=";
  sequence += base64_unpadded(display);
  sequence += ":msg=";
  sequence += base64_unpadded(text.message);
  sequence += '\x07';
  out_->write(sequence);
  out_->flush();

  // Skipped when a write or the flush throws, so the remembered values describe only completed
  // reports.
  last_title_ = std::move(display);
  last_state_ = state;
}

}  // namespace kelvo_tui::app
