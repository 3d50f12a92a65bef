/*
 * Finds the copyable pieces of assistant answers and tracks which one is selected. sync() copies
 * the messages, rebuild_targets() cuts each into a whole-message target followed by its fenced
 * blocks, and the selection is then looked up again by identity rather than by position. Keys pass
 * through handle_key() and shortcut() to the movement methods or come back as a Close or Copy
 * result, which the caller carries out. Targets hold byte ranges into the stored messages, so the
 * two lists must change together.
 */
#include "kelvo_tui/app/source_copy.hpp"

#include <algorithm>

#include "kelvo_base/text.hpp"
#include "kelvo_tui/app/timeline/model.hpp"

namespace kelvo_tui::app {

namespace {

using kelvo_term::KeyCode;
using Kind = KeyCode::Kind;

// Byte offsets of one line: "ab\r\ncd" gives {0, 2, 4} and {4, 6, 6}. In a last line without a
// break, end and next are both the text's size.
struct SourceLine {
  std::size_t start = 0;
  std::size_t end = 0;   // before the break
  std::size_t next = 0;  // after the break
};

std::vector<SourceLine> cut_lines(std::string_view text) {
  std::vector<SourceLine> lines;
  std::size_t start = 0;
  // A text that ends in a break leaves start at its size, so no empty last line follows; an empty
  // text has no lines at all.
  while (start < text.size()) {
    const std::size_t brk = text.find_first_of("\r\n", start);
    if (brk == std::string_view::npos) {
      lines.push_back({start, text.size(), text.size()});
      break;
    }
    std::size_t next = brk + 1;
    // "\r\n" is one break; without this step it would produce an extra empty line.
    if (text[brk] == '\r' && next < text.size() && text[next] == '\n') ++next;
    lines.push_back({start, brk, next});
    start = next;
  }
  return lines;
}

// Line breaks are missing here because callers pass text from within a single line.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\f' || c == '\v'; }

bool is_blank(std::string_view text) { return std::all_of(text.begin(), text.end(), is_space); }

// info is a view into the scanned text and lives no longer than that text.
struct Fence {
  char ch = 0;
  std::size_t run = 0;
  std::string_view info;
};

// A fence line: at most three blanks (a tab is not indentation), then at
// least three backticks or tildes.
std::optional<Fence> fence_of(std::string_view line) {
  // Counting goes up to four, just far enough to tell an indentation of three from one that is too
  // deep.
  std::size_t i = 0;
  while (i < line.size() && line[i] == ' ' && i < 4) ++i;
  if (i > 3 || i >= line.size()) return std::nullopt;
  const char ch = line[i];
  if (ch != '`' && ch != '~') return std::nullopt;
  std::size_t run = 0;
  while (i + run < line.size() && line[i + run] == ch) ++run;
  if (run < 3) return std::nullopt;
  return Fence{ch, run, line.substr(i + run)};
}

// The language of an info string: " cpp title=x" gives "cpp", and a blank one gives none.
std::optional<std::string> first_word(std::string_view info) {
  std::size_t b = 0;
  while (b < info.size() && is_space(info[b])) ++b;
  if (b == info.size()) return std::nullopt;
  std::size_t e = b;
  while (e < info.size() && !is_space(info[e])) ++e;
  return std::string(info.substr(b, e - b));
}

// A message is known by its id alone; a block also needs its opener's offset, since one message
// can hold several blocks.
bool matches(const SourceCopySelection& selection, const CopyTarget& target) {
  if (selection.kind != target.kind || selection.message_id != target.message_id) return false;
  return target.kind == CopyTarget::Kind::Message || selection.block_key == target.block_key;
}

SourceCopySelection selection_of(const CopyTarget& target) {
  return SourceCopySelection{target.kind, target.message_id,
                             target.kind == CopyTarget::Kind::Block ? target.block_key : 0};
}

}  // namespace

namespace source_copy {

// One pass over the lines with at most one fence open. "```cpp\nint a;\n```\n" gives language
// "cpp", opener_offset 0, content_start 7 and content_end 14, so the content keeps its final line
// break.
std::vector<FencedBlock> fenced_blocks(std::string_view text) {
  std::vector<FencedBlock> blocks;
  std::optional<Fence> open;
  FencedBlock block;
  for (const SourceLine& line : cut_lines(text)) {
    const std::optional<Fence> fence = fence_of(text.substr(line.start, line.end - line.start));
    if (!fence) continue;
    if (!open) {
      // A backtick in a backtick fence's info string makes it inline code.
      if (fence->ch == '`' && fence->info.find('`') != std::string_view::npos) continue;
      open = fence;
      block = FencedBlock{first_word(fence->info), line.start, line.next, 0};
      continue;
    }
    // Any other fence line inside an open block is content: a block opened with four backticks can
    // show a line of three, and tildes never close backticks.
    if (fence->ch == open->ch && fence->run >= open->run && is_blank(fence->info)) {
      block.content_end = line.start;
      blocks.push_back(std::move(block));
      open.reset();
    }
  }
  // An answer still streaming often ends inside a block; what has arrived so far can already be
  // copied.
  if (open) {
    block.content_end = text.size();
    blocks.push_back(std::move(block));
  }
  return blocks;
}

std::vector<std::string_view> source_lines(std::string_view text) {
  std::vector<std::string_view> out;
  for (const SourceLine& line : cut_lines(text)) out.push_back(text.substr(line.start, line.end - line.start));
  return out;
}

std::vector<std::string> preview_lines(std::string_view text) {
  std::vector<std::string> out;
  for (std::string_view line : source_lines(text)) {
    std::string shown;
    for (std::size_t i = 0; i < line.size();) {
      const kelvo_base::Utf8Char c = kelvo_base::decode_utf8(line, i);
      if (c.value == U'\t') {
        shown += "    ";
      } else if (c.value < 0x20 || (c.value >= 0x7F && c.value <= 0x9F) || !c.valid) {
        // Malformed bytes are replaced as well, so nothing that fails to decode reaches the
        // preview raw.
        shown += "\xEF\xBF\xBD";
      } else {
        shown.append(line.substr(i, c.length));
      }
      // At least one byte is consumed per round, so a zero length from the decoder cannot stall
      // the loop.
      i += std::max<std::size_t>(c.length, 1);
    }
    out.push_back(std::move(shown));
  }
  return out;
}

// The collected views point into the timeline and are used within this call only; sync() makes its
// own copies of what it keeps.
void sync_with_timeline(SourceCopyMode& mode, const timeline::TimelineState& timeline) {
  std::vector<std::pair<SourceMessageId, std::string_view>> messages;
  for (const timeline::TimelineItem& item : timeline.items()) {
    if (const auto* message = item.get<timeline::AssistantMessage>()) {
      messages.emplace_back(message->source_id, message->text);
    }
  }
  mode.sync(messages);
}

}  // namespace source_copy

// Compares before copying, because callers sync on each key and each drawn overlay: when nothing
// changed, the targets and the views borrowed from them stay as they are.
void SourceCopyMode::sync(const std::vector<std::pair<SourceMessageId, std::string_view>>& messages) {
  std::size_t kept = 0;
  bool same = true;
  for (const auto& [id, text] : messages) {
    if (text.empty()) continue;
    // kept counts non-empty messages only, which makes it the matching index in messages_.
    if (kept >= messages_.size() || messages_[kept].id != id || messages_[kept].text != text) {
      same = false;
      break;
    }
    ++kept;
  }
  // The size check catches messages that vanished from the end, which the loop alone would not
  // notice.
  if (same && kept == messages_.size()) return;

  messages_.clear();
  for (const auto& [id, text] : messages) {
    if (!text.empty()) messages_.push_back(SourceMessage{id, std::string(text)});
  }
  rebuild_targets();

  // A block that moved or vanished falls back to its whole message; with
  // nothing to keep, the latest answer is selected.
  std::optional<SourceCopySelection> restored;
  // Appending to a streaming answer leaves the offsets of earlier openers unchanged, so a selected
  // block survives while its answer grows.
  if (selection_) {
    const auto found = [&](const SourceCopySelection& wanted) {
      return std::any_of(targets_.begin(), targets_.end(), [&](const CopyTarget& t) { return matches(wanted, t); });
    };
    if (found(*selection_)) {
      restored = selection_;
    } else if (selection_->kind == CopyTarget::Kind::Block) {
      const SourceCopySelection whole{CopyTarget::Kind::Message, selection_->message_id, 0};
      if (found(whole)) restored = whole;
    }
  }
  if (!restored) {
    // Blocks follow their message in the list, so the backward search skips the last answer's
    // blocks and stops at the answer itself.
    for (auto it = targets_.rbegin(); it != targets_.rend(); ++it) {
      if (it->kind == CopyTarget::Kind::Message) {
        restored = selection_of(*it);
        break;
      }
    }
  }
  selection_ = restored;
}

void SourceCopyMode::rebuild_targets() {
  targets_.clear();
  for (std::size_t k = 0; k < messages_.size(); ++k) {
    const SourceMessage& message = messages_[k];
    // The whole message comes first, with key 0 and the full byte range; k ties each target to its
    // entry in messages_.
    targets_.push_back(CopyTarget{CopyTarget::Kind::Message, 0, message.id, std::nullopt, k, 0, message.text.size()});
    for (FencedBlock& block : source_copy::fenced_blocks(message.text)) {
      targets_.push_back(CopyTarget{CopyTarget::Kind::Block, block.opener_offset, message.id,
                                    std::move(block.language), k, block.content_start, block.content_end});
    }
  }
}

SourceCopyKeyResult SourceCopyMode::handle_key(const kelvo_term::KeyEvent& key) {
  // Terminals that report key releases would otherwise trigger each action twice.
  if (key.kind == kelvo_term::KeyEventKind::Release) return SourceCopyKeyResult::Continue;
  // Tested before the switch, where Ctrl+C would count as a plain character. Closing works even
  // while a copy is under way.
  if (key.code.kind == Kind::Esc || ((key.modifiers & kelvo_term::kControl) != 0 && key.code.kind == Kind::Char &&
                                     key.code.ch == U'c')) {
    return SourceCopyKeyResult::Close;
  }
  switch (key.code.kind) {
    case Kind::Char: return shortcut(key.code.ch);
    case Kind::Enter: return accept();
    case Kind::Up: return move(PanelMove::Up);
    case Kind::BackTab: return move(PanelMove::Previous);
    case Kind::Down: return move(PanelMove::Down);
    case Kind::Tab: return move(PanelMove::Next);
    case Kind::Home: return move(PanelMove::Home);
    case Kind::End: return move(PanelMove::End);
    case Kind::PageUp: return move(PanelMove::PageUp);
    case Kind::PageDown: return move(PanelMove::PageDown);
    default: return SourceCopyKeyResult::Continue;
  }
}

SourceCopyKeyResult SourceCopyMode::move(PanelMove direction) {
  if (copying) return SourceCopyKeyResult::Continue;
  switch (direction) {
    case PanelMove::Up:
    case PanelMove::Previous: move_selection(-1); break;
    case PanelMove::Down:
    case PanelMove::Next: move_selection(1); break;
    case PanelMove::Home: select_index(0); break;
    case PanelMove::End: select_index(targets_.empty() ? 0 : targets_.size() - 1); break;
    case PanelMove::PageUp:
      preview_scroll = static_cast<std::uint16_t>(preview_scroll > 10 ? preview_scroll - 10 : 0);
      break;
    case PanelMove::PageDown:
      // The sum is formed in 32 bits and capped: 65530 + 10 becomes 65535, where 16 bits would
      // wrap round to 4.
      preview_scroll = static_cast<std::uint16_t>(std::min<std::uint32_t>(std::uint32_t{preview_scroll} + 10, 65535));
      break;
    case PanelMove::Left:
    case PanelMove::Right: break;
  }
  return SourceCopyKeyResult::Continue;
}

SourceCopyKeyResult SourceCopyMode::accept() const {
  return copying ? SourceCopyKeyResult::Continue : SourceCopyKeyResult::Copy;
}

SourceCopyKeyResult SourceCopyMode::shortcut(char32_t key) {
  // Stands before the copying check so that q can close the mode during a copy.
  if (key == U'q') return SourceCopyKeyResult::Close;
  if (copying) return SourceCopyKeyResult::Continue;
  switch (key) {
    case U'y': return SourceCopyKeyResult::Copy;
    case U'k': return move(PanelMove::Up);
    case U'j': return move(PanelMove::Down);
    case U'g': return move(PanelMove::Home);
    case U'G': return move(PanelMove::End);
    default: return SourceCopyKeyResult::Continue;
  }
}

// An index past the end selects the last target. Scroll position and error belong to the previous
// choice, so both are dropped, even when the same target is chosen again.
void SourceCopyMode::select_index(std::size_t index) {
  if (targets_.empty()) {
    selection_.reset();
  } else {
    selection_ = selection_of(targets_[std::min(index, targets_.size() - 1)]);
  }
  preview_scroll = 0;
  error_line.reset();
}

// Works in signed numbers so that a step up from position 0 stops there instead of wrapping. A
// missing selection counts as position 0.
void SourceCopyMode::move_selection(std::ptrdiff_t delta) {
  const auto current = static_cast<std::ptrdiff_t>(selected_position().value_or(0));
  const auto last = static_cast<std::ptrdiff_t>(targets_.empty() ? 0 : targets_.size() - 1);
  select_index(static_cast<std::size_t>(std::clamp<std::ptrdiff_t>(current + delta, 0, last)));
}

std::optional<std::size_t> SourceCopyMode::selected_position() const {
  if (!selection_) return std::nullopt;
  for (std::size_t i = 0; i < targets_.size(); ++i) {
    if (matches(*selection_, targets_[i])) return i;
  }
  return std::nullopt;
}

// None when nothing is selected or the selection matches no target. For a block, the range leaves
// out both fence lines.
std::optional<std::string_view> SourceCopyMode::selected_text() const {
  const auto position = selected_position();
  if (!position) return std::nullopt;
  const CopyTarget& target = targets_[*position];
  return std::string_view(messages_[target.message_index].text).substr(target.start, target.end - target.start);
}

// Numbers count answers from 1 in timeline order, and a block carries its message's number:
// "Response 2 - cpp source".
std::string SourceCopyMode::selected_label() const {
  const auto position = selected_position();
  if (!position) return "No response selected";
  const CopyTarget& target = targets_[*position];
  const std::string n = std::to_string(target.message_index + 1);
  if (target.kind == CopyTarget::Kind::Message) return "Response " + n + " - original Markdown";
  if (target.language && !target.language->empty()) return "Response " + n + " - " + *target.language + " source";
  return "Response " + n + " - code source";
}

}  // namespace kelvo_tui::app
