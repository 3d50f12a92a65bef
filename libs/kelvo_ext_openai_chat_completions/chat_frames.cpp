#include "kelvo_ext_openai_chat_completions/chat_frames.hpp"

#include <exception>
#include <utility>

#include "kelvo_base/error.hpp"
#include "kelvo_base/growing_text.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_base/uuid.hpp"

namespace kelvo_ext_openai_chat_completions {

namespace {

// The end of the longest start of `raw` (a JSON string's bytes) that ends
// before a plain ASCII character outside any escape, at `want` bytes or
// soon after; 0 when none yet. Cut there, no character, escape or
// surrogate pair is split (a pair's second half begins with a backslash).
std::size_t block_end(std::string_view raw, std::size_t want) {
  std::size_t at = 0;
  while (at < raw.size()) {
    const char c = raw[at];
    if (c == '\\') {
      if (at + 1 >= raw.size()) return 0;
      at += raw[at + 1] == 'u' ? 6 : 2;
      continue;
    }
    if (at >= want && static_cast<unsigned char>(c) < 0x80) return at;
    ++at;
  }
  return 0;
}

// Walks the tree for the strings equal to `marker`: the one such value, or
// null when there is none, more than one, or a key equal to it.
kelvo_base::Json* find_marker(kelvo_base::Json& value, std::string_view marker, kelvo_base::Json*& found,
                              bool& ambiguous) {
  if (const std::string* s = value.if_string(); s != nullptr && *s == marker) {
    if (found != nullptr) ambiguous = true;
    found = &value;
  } else if (value.is_array()) {
    for (auto& item : value.get_array()) find_marker(item, marker, found, ambiguous);
  } else if (value.is_object()) {
    for (auto& [key, member] : value.get_object()) {
      if (key == marker) ambiguous = true;
      find_marker(member, marker, found, ambiguous);
    }
  }
  return ambiguous ? nullptr : found;
}

}  // namespace

ChatFrameReader::ChatFrameReader() : ChatFrameReader(kReadAsReceivedFrom) {}

ChatFrameReader::ChatFrameReader(std::size_t read_from, std::size_t block, std::string spill_folder)
    : read_from_(read_from), block_(block), spill_folder_(std::move(spill_folder)), nonce_(kelvo_base::new_uuid_v4()) {}

void ChatFrameReader::field(std::string_view name) {
  in_data_ = name == "data";
  if (!in_data_) return;
  if (has_data_) append("\n");
  has_data_ = true;
}

void ChatFrameReader::value(std::string_view piece) {
  if (in_data_) append(piece);
}

void ChatFrameReader::field_end() { in_data_ = false; }

void ChatFrameReader::blank() {
  if (auto frame = complete()) ready_.push_back(std::move(*frame));
}

std::string ChatFrameReader::marker(std::size_t index) const {
  return "kelvo-long-text-" + nonce_ + "-" + std::to_string(index);
}

void ChatFrameReader::append(std::string_view piece) {
  if (spilled_) spilled_->append(piece);
  while (!piece.empty() && !gave_up_) {
    if (long_string_) {
      take_string(piece);
      if (gave_up_ || piece.empty()) return;
      // The closing quote: the text is whole.
      read_blocks(true);
      if (gave_up_) return;
      long_string_ = false;
      strings_.step(piece.front());
      held_ += '"';
      piece.remove_prefix(1);
      continue;
    }
    // Held: only where strings begin and end matters here. A byte at a
    // time: most strings here are short, and taking their text in runs
    // costs more than it saves. Local copies: the compiler keeps them in
    // registers, where it would load the members again at every byte.
    std::size_t at = 0;
    bool long_now = false;
    kelvo_base::JsonStringScan strings = strings_;
    // The string open is long once its content reaches this byte of the
    // piece (unsigned arithmetic: a stale start wraps, and is not used).
    std::size_t long_at = string_from_ + read_from_ - held_.size();
    for (; at < piece.size() && !long_now; ++at) {
      switch (strings.step(piece[at])) {
        case kelvo_base::JsonStringScan::Byte::Open:
          string_from_ = held_.size() + at + 1;
          long_at = at + 1 + read_from_;
          break;
        case kelvo_base::JsonStringScan::Byte::Content:
          long_now = at >= long_at;
          break;
        default:
          break;
      }
    }
    strings_ = strings;
    held_.append(piece.substr(0, at));
    piece.remove_prefix(at);
    if (long_now) start_string(piece);
  }
}

void ChatFrameReader::start_string(std::string_view rest) {
  if (!spilled_) {
    // From here on the data as sent goes on to the file too.
    spilled_.emplace(kelvo_base::WrittenText::kFilePast, spill_folder_);
    spilled_->append(held_);
    spilled_->append(rest);
  }
  // Made with the first long string: most answers have none.
  if (nonce_.empty()) nonce_ = kelvo_base::new_uuid_v4();
  long_string_ = true;
  pending_.assign(held_, string_from_);
  held_.resize(string_from_);
  held_ += marker(texts_.size());
  // What stays held is short now: its room is handed back.
  held_.shrink_to_fit();
  texts_.emplace_back();
  read_blocks(false);
}

void ChatFrameReader::take_string(std::string_view& bytes) {
  const std::size_t at = strings_.content(bytes);
  pending_.append(bytes.substr(0, at));
  bytes.remove_prefix(at);
  if (pending_.size() >= 2 * block_) read_blocks(false);
}

void ChatFrameReader::read_blocks(bool all) {
  std::string& text = texts_.back();
  std::size_t from = 0;
  std::string quoted;
  while (from < pending_.size()) {
    const std::string_view rest = std::string_view(pending_).substr(from);
    const std::size_t end = all ? rest.size() : block_end(rest, block_);
    if (end == 0) break;
    // Read as the whole data would read it: a block of a string is a string.
    quoted.assign(1, '"');
    quoted.append(rest.substr(0, end));
    quoted += '"';
    try {
      const kelvo_base::Json block = kelvo_base::parse_json(quoted);
      kelvo_base::append_growing(text, *block.if_string());
    } catch (const kelvo_base::JsonError&) {
      give_up();
      return;
    }
    from += end;
  }
  pending_.erase(0, from);
  if (pending_.capacity() > 4 * block_) pending_.shrink_to_fit();
}

void ChatFrameReader::give_up() {
  gave_up_ = true;
  std::string().swap(held_);
  std::string().swap(pending_);
  texts_.clear();
}

std::optional<kelvo_base::Json> ChatFrameReader::read_with_texts(std::string data) {
  // As a held frame's data is read (Chat stream state), its markers then
  // given their texts.
  if (!kelvo_base::is_valid_utf8(data)) data = kelvo_base::from_utf8_lossy(data);
  std::optional<kelvo_base::Json> tree;
  try {
    tree = kelvo_base::parse_json(kelvo_base::trim(data));
  } catch (const kelvo_base::JsonError&) {
    return std::nullopt;
  }
  std::string().swap(data);
  for (std::size_t i = 0; i < texts_.size(); ++i) {
    kelvo_base::Json* found = nullptr;
    bool ambiguous = false;
    kelvo_base::Json* at = find_marker(*tree, marker(i), found, ambiguous);
    if (at == nullptr) return std::nullopt;
    *at = kelvo_base::Json(std::move(texts_[i]));
  }
  return tree;
}

std::optional<ChatFrame> ChatFrameReader::complete() {
  std::optional<ChatFrame> out;
  if (has_data_) {
    out.emplace();
    if (spilled_) {
      if (!gave_up_ && !long_string_) out->chunk = read_with_texts(std::move(held_));
      if (!out->chunk) {
        texts_.clear();
        out->data = spilled_->str();
        ++frames_read_back_;
      }
    } else {
      out->data = std::move(held_);
    }
    if (!out->chunk && !kelvo_base::is_valid_utf8(out->data)) out->data = kelvo_base::from_utf8_lossy(out->data);
  }
  reset_frame();
  return out;
}

void ChatFrameReader::reset_frame() {
  in_data_ = false;
  has_data_ = false;
  std::string().swap(held_);
  strings_ = {};
  long_string_ = false;
  string_from_ = 0;
  std::string().swap(pending_);
  texts_.clear();
  spilled_.reset();
  gave_up_ = false;
}

std::vector<ChatFrame> ChatFrameReader::push(std::string_view piece) {
  fields_.push(piece, *this);
  return std::exchange(ready_, {});
}

std::optional<ChatFrame> ChatFrameReader::finish() {
  // As the SSE decoder ends a body: a frame ended while the last line is
  // closed is not one, only the frame still open is.
  fields_.finish(*this);
  ready_.clear();
  return complete();
}

}  // namespace kelvo_ext_openai_chat_completions
