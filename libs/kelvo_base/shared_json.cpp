#include "kelvo_base/shared_json.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <exception>
#include <unordered_map>

#include "kelvo_base/growing_text.hpp"
#include "kelvo_base/json_escaped.hpp"
#include "kelvo_base/json_direct.hpp"
#include "kelvo_base/shared_parse.hpp"
#include "kelvo_base/unlinked_file.hpp"

namespace kelvo_base {

namespace {

constexpr std::size_t kFilePiece = 64 * 1024;
// Files held at once: each is a descriptor for as long as its value lives
// (a long-running server may keep many answers); past this many, memory.
constexpr int kMostFiles = 64;
std::atomic<int> files_open{0};

void close_file(int fd) {
  ::close(fd);
  files_open.fetch_sub(1, std::memory_order_relaxed);
}

// Bytes as they are, through the spill a piece at a time: a chunk record
// is as long as the answer.
void append_bytes(std::string& out, std::string_view bytes, const detail::JsonSpill* spill) {
  if (spill == nullptr) {
    out.append(bytes);
  } else {
    detail::append_spilled(out, bytes, *spill);
  }
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

int open_unlinked(const std::string& folder) {
  if (files_open.fetch_add(1, std::memory_order_relaxed) >= kMostFiles) {
    files_open.fetch_sub(1, std::memory_order_relaxed);
    return -1;
  }
  const int fd = open_unlinked_file(folder, "kelvo-written");
  if (fd < 0) files_open.fetch_sub(1, std::memory_order_relaxed);
  return fd;
}

}  // namespace

WrittenText::WrittenText(WrittenText&& other) noexcept
    : memory_(std::move(other.memory_)),
      fd_(std::exchange(other.fd_, -1)),
      in_file_(std::exchange(other.in_file_, 0)),
      next_check_(other.next_check_),
      file_past_(other.file_past_),
      folder_(std::move(other.folder_)),
      file_refused_(other.file_refused_) {
  other.memory_.clear();
}

WrittenText& WrittenText::operator=(WrittenText&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) close_file(fd_);
    memory_ = std::move(other.memory_);
    other.memory_.clear();
    fd_ = std::exchange(other.fd_, -1);
    in_file_ = std::exchange(other.in_file_, 0);
    next_check_ = other.next_check_;
    file_past_ = other.file_past_;
    folder_ = std::move(other.folder_);
    file_refused_ = other.file_refused_;
  }
  return *this;
}

WrittenText::~WrittenText() {
  if (fd_ >= 0) close_file(fd_);
}

bool WrittenText::room_for(std::size_t size) const {
  // The text's records (a turn stores it three times) and then some.
  return disk_has_room(fd_, 4ULL * size);
}

void WrittenText::append(std::string_view bytes) {
  if (fd_ < 0) {
    const std::size_t needed = memory_.size() + bytes.size();
    const char* const held = memory_.data();
    // Only when the text must grow, and not by a piece of itself.
    if (needed > memory_.capacity() && !file_refused_ &&
        !(std::greater_equal<const char*>()(bytes.data(), held) &&
          std::less<const char*>()(bytes.data(), held + memory_.capacity() + 1))) {
      if (needed > file_past_) {
        // What is held goes to the file before these bytes: grown to take
        // them first, the text would be held twice for a moment.
        to_file();
        if (fd_ >= 0) {
          append(bytes);
          return;
        }
      } else if (2 * memory_.capacity() > file_past_) {
        // Past file_past_ the text is in the file: doubling would hold up
        // to twice that in memory for nothing. (A string's own reserve
        // doubles too.)
        std::string room;
        room.reserve(file_past_);
        room.append(memory_);
        memory_ = std::move(room);
      }
    }
    append_growing(memory_, bytes);
    if (!file_refused_ && memory_.size() > file_past_) to_file();
    return;
  }
  memory_.append(bytes);
  if (memory_.size() >= kFilePiece) write_out();
}

void WrittenText::to_file() {
  fd_ = open_unlinked(folder_);
  if (fd_ < 0 || !room_for(memory_.size())) {
    if (fd_ >= 0) close_file(fd_);
    fd_ = -1;
    file_refused_ = true;
    return;
  }
  in_file_ = 0;
  next_check_ = memory_.size() + kDiskRoomCheckEvery;
  write_out();
  if (fd_ >= 0) std::string().swap(memory_);
}

void WrittenText::write_out() {
  const std::size_t total = size();
  if ((total < next_check_ || room_for(total)) && write_all(fd_, memory_)) {
    if (total >= next_check_) next_check_ = total + kDiskRoomCheckEvery;
    in_file_ += memory_.size();
    memory_.clear();
    return;
  }
  // A full disk (or a short write): what the file holds comes back.
  to_memory();
}

void WrittenText::to_memory() {
  std::string whole;
  whole.reserve(in_file_ + memory_.size());
  std::string piece(kFilePiece, '\0');
  std::size_t at = 0;
  while (at < in_file_) {
    const ssize_t n = ::pread(fd_, piece.data(), std::min(kFilePiece, in_file_ - at), static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw JsonError("cannot read back a written text from its temporary file");
    whole.append(piece.data(), static_cast<std::size_t>(n));
    at += static_cast<std::size_t>(n);
  }
  whole += memory_;
  close_file(fd_);
  fd_ = -1;
  in_file_ = 0;
  memory_ = std::move(whole);
  file_refused_ = true;
}

void WrittenText::append_json(std::string_view before, const Json& value) {
  if (json_text_estimate(value) > kFilePiece) {
    // A long value (a whole file in one delta) goes on a piece at a time:
    // written whole first, its text would be held twice, here and appended.
    // (The writer itself does not fail: only an append can, as before.)
    std::string text(before);
    const detail::JsonSpill spill = [this](std::string_view piece) { append(piece); };
    detail::write_json_nested(text, value, 0, false, &spill);
    append(text);
    return;
  }
  // One buffer per thread: a stream writes thousands of small values.
  thread_local std::string text;
  text = before;
  write_json(text, value);
  append(text);
  if (text.capacity() > kFilePiece) std::string().swap(text);
}

void WrittenText::read(std::size_t at, std::size_t size, const std::function<void(std::string_view)>& piece) const {
  const std::size_t end = std::min(at + size, this->size());
  if (fd_ >= 0 && at < in_file_) {
    const std::size_t file_end = std::min(end, in_file_);
    std::string buffer(std::min(kFilePiece, std::max<std::size_t>(file_end - at, 1)), '\0');
    while (at < file_end) {
      const ssize_t n = ::pread(fd_, buffer.data(), std::min(buffer.size(), file_end - at), static_cast<off_t>(at));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) throw JsonError("cannot read back a written text from its temporary file");
      piece(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
      at += static_cast<std::size_t>(n);
    }
  }
  if (at < end) piece(std::string_view(memory_).substr(at - in_file_, end - at));
}

std::pair<std::size_t, std::size_t> WrittenSpool::append_json(const Json& value) {
  std::lock_guard lock(mutex_);
  const std::size_t at = text_.size();
  text_.append_json({}, value);
  return {at, text_.size() - at};
}

void WrittenSpool::read(std::size_t at, std::size_t size, const std::function<void(std::string_view)>& piece) const {
  // A piece at a time, handed on outside the lock: the reader may write
  // it out while the stream appends the next value.
  std::string copy;
  while (size > 0) {
    copy.clear();
    {
      std::lock_guard lock(mutex_);
      text_.read(at, std::min(size, kFilePiece), [&](std::string_view bytes) { copy += bytes; });
    }
    if (copy.empty()) return;
    piece(copy);
    at += copy.size();
    size -= std::min(size, copy.size());
  }
}

std::size_t WrittenSpool::size() const {
  std::lock_guard lock(mutex_);
  return text_.size();
}

bool WrittenSpool::in_file() const {
  std::lock_guard lock(mutex_);
  return text_.in_file();
}

void WrittenBytes::read(const std::function<void(std::string_view)>& piece) const {
  if (whole_) {
    whole_->read(piece);
  } else if (spool_) {
    spool_->read(at_, size_, piece);
  }
}

std::string WrittenBytes::str() const {
  if (const std::string* held = memory()) return *held;
  std::string whole;
  whole.reserve(size());
  read([&](std::string_view piece) { whole += piece; });
  return whole;
}

bool WrittenBytes::contains(std::string_view needle) const {
  if (const std::string* held = memory()) return held->find(needle) != std::string::npos;
  // The tail of each piece stays for the next, for a needle across two.
  std::string window;
  bool found = false;
  read([&](std::string_view piece) {
    if (found) return;
    window += piece;
    if (window.find(needle) != std::string::npos) {
      found = true;
      return;
    }
    if (window.size() >= needle.size()) window.erase(0, window.size() - needle.size() + 1);
  });
  return found;
}

bool WrittenBytes::same_as(const WrittenBytes& other) const noexcept {
  if (whole_ && other.whole_) {
    // Texts in files are not read to be compared.
    const std::string* x = memory();
    const std::string* y = other.memory();
    return x != nullptr && y != nullptr && *x == *y;
  }
  if (spool_ && spool_ == other.spool_ && at_ == other.at_ && size_ == other.size_) return true;
  if (size() != other.size() || (whole_ && !whole_->memory()) || (other.whole_ && !other.whole_->memory())) {
    return false;
  }
  try {
    return str() == other.str();
  } catch (const std::exception&) {
    return false;
  }
}

std::string WrittenText::str() const {
  if (fd_ < 0) return memory_;
  std::string whole;
  whole.reserve(size());
  read([&](std::string_view piece) { whole += piece; });
  return whole;
}

// A spool's frames, in the order written. Each value reaches its frame
// through the spool's count; the frame reaches the spool by address alone,
// so that the spool is freed with the last of its values.
struct SharedJson::Arena {
  std::deque<Frame> frames;
  std::deque<SpoolKeys> keys;            // every set of keys a frame points to, never moved
  const SpoolKeys* last_keys = nullptr;  // a stream's frames mostly have the same keys
  const SpoolKeys* no_keys = nullptr;    // an array's
};

SharedJson::Keys SharedJson::shared_keys(std::vector<std::string> keys) {
  static const Keys none = std::make_shared<const std::vector<std::string>>();
  if (keys.empty()) return none;
  return std::make_shared<const std::vector<std::string>>(std::move(keys));
}

SharedJson SharedJson::kept(std::string text, std::unique_ptr<WrittenText> bytes, bool object, Keys keys) {
  auto held = bytes ? std::make_shared<Text>(std::move(bytes)) : std::make_shared<Text>(std::move(text));
  held->object = object;
  held->held_keys = keys ? std::move(keys) : shared_keys({});
  held->keys = held->held_keys.get();
  SharedJson out;
  out.hold_kept(std::move(held));
  return out;
}

SharedJson SharedJson::from_text(std::string text, bool object, std::vector<std::string> keys) {
  return kept(std::move(text), nullptr, object, shared_keys(std::move(keys)));
}

SharedJson SharedJson::from_text(std::string text, bool object, Keys keys) {
  return kept(std::move(text), nullptr, object, std::move(keys));
}

SharedJson SharedJson::from_written(WrittenText text, bool object, std::vector<std::string> keys) {
  return kept(std::string(), std::make_unique<WrittenText>(std::move(text)), object, shared_keys(std::move(keys)));
}

SharedJson SharedJson::from_written(const std::shared_ptr<WrittenSpool>& spool, const Json& value) {
  if (!value.is_object() && !value.is_array()) return SharedJson(value);
  const auto [at, size] = spool->append_json(value);
  if (size > UINT32_MAX) {
    // Past what a frame records: a text of its own, copied out of the spool.
    WrittenText own;
    spool->read(at, size, [&](std::string_view piece) { own.append(piece); });
    std::vector<std::string> names;
    if (const JsonObject* object = value.if_object()) {
      for (const auto& member : *object) names.push_back(member.first);
    }
    return from_written(std::move(own), value.is_object(), std::move(names));
  }
  std::lock_guard lock(spool->mutex_);
  if (!spool->values_) spool->values_ = std::make_shared<Arena>();
  Arena& arena = *static_cast<Arena*>(spool->values_.get());
  const SpoolKeys* keys = nullptr;
  if (const JsonObject* object = value.if_object()) {
    const SpoolKeys* last = arena.last_keys;
    bool same = last != nullptr && last->keys.size() == object->size();
    if (same) {
      std::size_t i = 0;
      for (const auto& member : *object) {
        if (last->keys[i++] != member.first) {
          same = false;
          break;
        }
      }
    }
    if (!same) {
      std::vector<std::string> names;
      names.reserve(object->size());
      for (const auto& member : *object) names.push_back(member.first);
      // By address: the spool holds its frames and their keys.
      arena.last_keys = &arena.keys.emplace_back(SpoolKeys{std::move(names), spool.get()});
    }
    keys = arena.last_keys;
  } else {
    if (arena.no_keys == nullptr) arena.no_keys = &arena.keys.emplace_back(SpoolKeys{{}, spool.get()});
    keys = arena.no_keys;
  }
  // A long answer of tiny deltas keeps one of these a frame.
  static_assert(sizeof(Frame) <= 32);
  Frame& held = arena.frames.emplace_back(at, static_cast<std::uint32_t>(size), *keys);
  held.object = value.is_object();
  SharedJson out;
  out.hold_kept(std::shared_ptr<const Kept>(spool, &held));
  return out;
}

SharedJson SharedJson::from_written(std::string text, bool object, std::vector<std::string> keys) {
  return from_written(WrittenText::in_memory(std::move(text)), object, std::move(keys));
}

std::optional<bool> SharedJson::pending_text_contains(std::string_view needle) const noexcept {
  if (!tree_pending()) return std::nullopt;
  const Kept* text = kept();
  if (!text->written) return static_cast<const Text&>(*text).text.find(needle) != std::string::npos;
  try {
    return written()->contains(needle);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

namespace {

// A value's tree is built under one of these (picked by the value's
// address), so that readers asking at once wait for the one tree rather
// than build their own: a frame has no room for a lock of its own.
std::mutex& build_lock(const void* value) noexcept {
  static std::mutex locks[64];
  return locks[(reinterpret_cast<std::uintptr_t>(value) >> 4) % 64];
}

}  // namespace

const std::shared_ptr<const Json>& SharedJson::Kept::tree() const noexcept {
  if (const std::shared_ptr<const Json>* done = built.load(std::memory_order_acquire)) return *done;
  std::lock_guard lock(build_lock(this));
  if (const std::shared_ptr<const Json>* done = built.load(std::memory_order_relaxed)) return *done;
  std::shared_ptr<const Json> tree;
  try {
    if (!written) {
      tree = std::make_shared<const Json>(parse_json(static_cast<const Text*>(this)->text));
    } else {
      const auto* in_spool = frame ? static_cast<const Frame*>(this) : nullptr;
      const WrittenBytes bytes = in_spool != nullptr ? WrittenBytes(in_spool->spool(), in_spool->at, size)
                                                     : WrittenBytes(static_cast<const Text*>(this)->whole.get());
      const std::string* held = bytes.memory();
      tree = std::make_shared<const Json>(held != nullptr ? parse_json(*held) : parse_json(bytes.str()));
    }
  } catch (const std::exception&) {
    // Its reader vouched for the text; should it still not read, the
    // value is the empty one of its kind rather than a crash.
    tree = std::make_shared<const Json>(object ? Json(JsonObject{}) : Json(JsonArray{}));
  }
  const auto* made = new std::shared_ptr<const Json>(std::move(tree));
  built.store(made, std::memory_order_release);
  return *made;
}

void detail::write_json_nested(std::string& out, const SharedJson& value, std::size_t depth, bool pretty,
                               const JsonSpill* spill) {
  const std::optional<WrittenBytes> bytes = value.written();
  if (!bytes) {
    write_json_nested(out, value.get(), depth, pretty, spill);
  } else if (!pretty) {
    bytes->read([&](std::string_view piece) { append_bytes(out, piece, spill); });
  } else if (!value.tree_pending()) {
    write_json_nested(out, value.get(), depth, pretty, spill);
  } else {
    // Not kept: the value stays as its bytes once written.
    const std::string* held = bytes->memory();
    write_json_nested(out, held != nullptr ? parse_json(*held) : parse_json(bytes->str()), depth, pretty, spill);
  }
}

void json_append_compact(std::string& out, const SharedJson& value) {
  detail::write_json_nested(out, value, 0, false, detail::json_spill_for(out));
}

void json_append_pretty(std::string& out, const SharedJson& value, std::size_t depth) {
  detail::write_json_nested(out, value, depth, true, detail::json_spill_for(out));
}

namespace {

// One reader parses a text while the others wait for its tree (they would
// take as long parsing it themselves), so that no two trees of one text are
// ever built at once.
struct ParseSlot {
  std::mutex mutex;
  std::weak_ptr<const Json> tree;
};

// Keyed by the text's buffer, which the tree keeps alive: while a slot's
// tree lives, no other text can take that address.
struct ParsedTrees {
  std::mutex mutex;
  std::unordered_map<const std::string*, std::shared_ptr<ParseSlot>> slots;
};

ParsedTrees& parsed_trees() {
  static ParsedTrees trees;
  return trees;
}

}  // namespace

std::shared_ptr<const Json> shared_parse(const SharedText& text) {
  const std::shared_ptr<const std::string>& buffer = text.shared();
  if (!buffer) return std::make_shared<const Json>(parse_json(text.str()));
  struct Parsed {
    std::shared_ptr<const std::string> text;
    Json tree;
  };
  ParsedTrees& cache = parsed_trees();
  std::shared_ptr<ParseSlot> slot;
  {
    std::lock_guard lock(cache.mutex);
    // Slots no one is in and whose tree is gone are let go. A slot only the
    // map holds cannot be taken while the map is locked; its own lock orders
    // this look after the last reader's store of the tree.
    std::erase_if(cache.slots, [](const auto& entry) {
      if (entry.second.use_count() != 1) return false;
      std::lock_guard slot_lock(entry.second->mutex);
      return entry.second->tree.expired();
    });
    auto& kept = cache.slots[buffer.get()];
    if (!kept) kept = std::make_shared<ParseSlot>();
    slot = kept;
  }
  std::lock_guard lock(slot->mutex);
  if (auto tree = slot->tree.lock()) return tree;
  auto parsed = std::make_shared<Parsed>(Parsed{buffer, detail::parse_json_keeping_escaped(buffer)});
  std::shared_ptr<const Json> tree(parsed, &parsed->tree);
  slot->tree = tree;
  return tree;
}

}  // namespace kelvo_base
