// An immutable JSON value whose copies share one tree. Provider metadata
// rides along in every transcript item list, which is copied for each model
// request: a copy costs a reference count rather than the whole tree. Reads
// see a `const Json&`; a write replaces the whole value.
//
// A value read back from storage may be kept as its JSON text instead, with
// its top-level keys: a long thread holds thousands of old streamed answers
// that most readers only ask "does it have key K" of, so their trees are
// built only when something reads further (`get()` and everything that
// reaches the tree), once, for every copy.
//
// A value this program made may be kept as its compact text, written once
// by write_json (a stream's kept chunks: their trees are many times the
// size of their text). The compact writers write those bytes as they are;
// every other reader sees the tree, built on demand.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "kelvo_base/json.hpp"
#include "kelvo_base/json_record.hpp"

namespace kelvo_base {

// The compact text of a value written piece by piece (a stream's chunks:
// ten times the answer's size when each delta is a few bytes). Past a
// size it is kept in an unlinked temporary file instead of on the heap,
// for as long as that file's disk has ample room beside it (the records
// it is written into need theirs). A file that cannot be made, written or
// given room leaves the text in memory, whole, as if none had been tried.
class WrittenText {
 public:
  static constexpr std::size_t kFilePast = std::size_t{1} << 20;

  // `folder` empty: TMPDIR, else /var/tmp. A folder on a memory-backed
  // file system is not used (its file would be memory all the same).
  explicit WrittenText(std::size_t file_past = kFilePast, std::string folder = {})
      : file_past_(file_past), folder_(std::move(folder)) {}
  // `text`, held in memory for good.
  static WrittenText in_memory(std::string text) {
    WrittenText out(static_cast<std::size_t>(-1));
    out.memory_ = std::move(text);
    return out;
  }
  WrittenText(WrittenText&& other) noexcept;
  WrittenText& operator=(WrittenText&& other) noexcept;
  WrittenText(const WrittenText&) = delete;
  WrittenText& operator=(const WrittenText&) = delete;
  ~WrittenText();

  void append(std::string_view bytes);
  // `value` as write_json writes it, after `before`.
  void append_json(std::string_view before, const Json& value);
  std::size_t size() const noexcept { return in_file_ + memory_.size(); }
  bool empty() const noexcept { return size() == 0; }
  bool in_file() const noexcept { return fd_ >= 0; }
  // The text in order, handed on in pieces of about 64 KiB at most from a
  // file; throws JsonError should the file not read back.
  void read(const std::function<void(std::string_view)>& piece) const { read(0, size(), piece); }
  // The `size` bytes from `at` (within the text), the same way.
  void read(std::size_t at, std::size_t size, const std::function<void(std::string_view)>& piece) const;
  std::string str() const;
  // The whole text while it is held in memory; null while in a file.
  const std::string* memory() const noexcept { return fd_ < 0 ? &memory_ : nullptr; }

 private:
  void to_file();
  void write_out();
  void to_memory();
  bool room_for(std::size_t size) const;

  std::string memory_;  // the whole text, or the part after the file's
  int fd_ = -1;
  std::size_t in_file_ = 0;
  std::size_t next_check_ = 0;
  std::size_t file_past_;
  std::string folder_;
  bool file_refused_ = false;
};

class SharedJson;

// One written text that many values are pieces of, in order (a stream's
// frames, each its own record): those of a long answer go to one file
// together, as a WrittenText would take them. Appended to on one thread,
// read from any. The values' own blocks are kept with it too, in one
// arena: an answer of tiny deltas has hundreds of thousands of them.
class WrittenSpool {
 public:
  explicit WrittenSpool(std::size_t file_past = WrittenText::kFilePast, std::string folder = {})
      : text_(file_past, std::move(folder)) {}
  // `value`'s compact text, appended; returns where it starts and its size.
  std::pair<std::size_t, std::size_t> append_json(const Json& value);
  void read(std::size_t at, std::size_t size, const std::function<void(std::string_view)>& piece) const;
  std::size_t size() const;
  bool in_file() const;

 private:
  friend class SharedJson;
  mutable std::mutex mutex_;
  WrittenText text_;
  std::shared_ptr<void> values_;  // SharedJson's arena of the values' blocks
};

// The compact text of a value made by from_written, seen where it is kept:
// a text of its own, or its piece of a spool. A view: it lives no longer
// than the value it came from.
class WrittenBytes {
 public:
  explicit WrittenBytes(const WrittenText* whole) noexcept : whole_(whole) {}
  WrittenBytes(const WrittenSpool* spool, std::size_t at, std::size_t size) noexcept
      : spool_(spool), at_(at), size_(size) {}

  std::size_t size() const noexcept { return whole_ ? whole_->size() : size_; }
  // The text in order, in pieces of about 64 KiB at most from a file;
  // throws JsonError should the file not read back.
  void read(const std::function<void(std::string_view)>& piece) const;
  std::string str() const;
  // The whole text while its value holds it in memory alone; null in a
  // file or a spool.
  const std::string* memory() const noexcept { return whole_ ? whole_->memory() : nullptr; }
  // Whether `needle` occurs in the text (read from its file if need be).
  bool contains(std::string_view needle) const;
  // The same bytes; false too when a file does not read back.
  bool same_as(const WrittenBytes& other) const noexcept;

 private:
  const WrittenText* whole_ = nullptr;
  const WrittenSpool* spool_ = nullptr;
  std::size_t at_ = 0;
  std::size_t size_ = 0;
};

class SharedJson {
 public:
  SharedJson() = default;  // null
  SharedJson(Json value)   // NOLINT(google-explicit-constructor): a value is a value
      : value_(value.is_null() ? nullptr : std::make_shared<const Json>(std::move(value))) {}
  SharedJson(JsonObject value) : SharedJson(Json(std::move(value))) {}  // NOLINT(google-explicit-constructor)
  // Shares a tree someone else already holds.
  explicit SharedJson(std::shared_ptr<const Json> value) : value_(std::move(value)) {}

  // The value `text` (a JSON object or array that parse_json reads; its
  // reader has checked that) stands for; `keys` are the object's top-level
  // keys, each once, or empty for an array.
  static SharedJson from_text(std::string text, bool object, std::vector<std::string> keys);
  // The same with keys shared by many values (null for none).
  static SharedJson from_text(std::string text, bool object, std::shared_ptr<const std::vector<std::string>> keys);
  // The value whose compact text write_json gave as `text` (never bytes
  // received from elsewhere: the compact writers hand them on unchecked);
  // `object` and `keys` as for from_text.
  static SharedJson from_written(WrittenText text, bool object, std::vector<std::string> keys);
  static SharedJson from_written(std::string text, bool object, std::vector<std::string> keys);
  // The value whose compact text is `value` appended to `spool`; its block
  // lives in the spool's arena (the spool lives while the value does) and
  // its keys are shared with the spool's previous value when they match.
  static SharedJson from_written(const std::shared_ptr<WrittenSpool>& spool, const Json& value);

  // A value made by from_written: its compact text, what write_json writes
  // for its tree. Null for any other value.
  std::optional<WrittenBytes> written() const noexcept {
    const Kept* text = kept();
    if (!text) return std::nullopt;
    if (text->frame) {
      const auto& frame = static_cast<const Frame&>(*text);
      return WrittenBytes(frame.spool(), frame.at, frame.size);
    }
    if (!text->written) return std::nullopt;
    return WrittenBytes(static_cast<const Text&>(*text).whole.get());
  }
  // About its compact size, as json_text_estimate gives it for the tree; a
  // written value's own size, its tree unbuilt.
  std::size_t text_estimate() const {
    if (const std::optional<WrittenBytes> text = written()) return text->size();
    return json_text_estimate(get());
  }

  const Json& get() const noexcept {
    if (const Kept* text = kept()) return *text->tree();
    if (value_) return *value_;
    return null_value();
  }
  operator const Json&() const noexcept { return get(); }  // NOLINT(google-explicit-constructor)
  const Json* operator->() const noexcept { return &get(); }
  const Json& operator*() const noexcept { return get(); }
  // The tree itself, to be shared further; null for a null value.
  const std::shared_ptr<const Json>& shared() const noexcept {
    if (const Kept* text = kept()) return text->tree();
    return value_;
  }

  bool is_null() const noexcept { return !kept() && get().is_null(); }
  bool is_object() const noexcept {
    const Kept* text = kept();
    return text ? text->object : get().is_object();
  }
  bool is_array() const noexcept {
    const Kept* text = kept();
    return text ? !text->object : get().is_array();
  }
  const JsonObject* if_object() const noexcept { return get().if_object(); }
  const JsonArray* if_array() const noexcept { return get().if_array(); }
  const JsonObject& get_object() const { return get().get_object(); }
  // A key the kept text lacks is answered without building the tree.
  const Json* find(std::string_view key) const noexcept {
    if (tree_pending() && !contains(key)) return nullptr;
    return get().find(key);
  }
  // Answered from the kept keys while the tree is not built.
  bool contains(std::string_view key) const noexcept {
    if (const Kept* text = kept()) {
      for (const std::string& k : *text->keys) {
        if (k == key) return true;
      }
      return false;
    }
    return get().contains(key);
  }
  // Whether any of `keys` is a top-level key, in one pass over the value's
  // keys (kept keys while the tree is not built).
  bool contains_any(std::span<const std::string_view> keys) const noexcept {
    const auto wanted = [&keys](std::string_view key) {
      for (std::string_view k : keys) {
        if (k == key) return true;
      }
      return false;
    };
    if (const Kept* text = kept()) {
      for (const std::string& k : *text->keys) {
        if (wanted(k)) return true;
      }
      return false;
    }
    const JsonObject* object = get().if_object();
    if (object == nullptr) return false;
    for (const auto& member : *object) {
      if (wanted(member.first)) return true;
    }
    return false;
  }
  // The list of top-level keys a value kept as text answers from: values
  // with equal keys may share one (the thread store shares them), so an
  // answer about the keys holds for every value of the same list. Null for
  // a value held as a tree.
  const void* keys_identity() const noexcept {
    const Kept* text = kept();
    return text != nullptr ? text->keys : nullptr;
  }
  const Json& at(std::string_view key) const { return get().at(key); }

  // The same for every copy of this value and for no other value alive.
  const void* identity() const noexcept {
    if (const Kept* text = kept()) return text;
    return value_.get();
  }
  // Kept as text whose tree no one has asked for yet.
  bool tree_pending() const noexcept {
    const Kept* text = kept();
    return text && !text->ready();
  }
  // Whether that text (as read, or as written) holds `needle`, its tree
  // unbuilt; nothing once the tree is built, for a value not kept as text,
  // or a written text whose file does not read back.
  std::optional<bool> pending_text_contains(std::string_view needle) const noexcept;
  // The same value, reached through `owner`'s count: the caller keeps
  // `keeper()` of this one alive for as long as the result lives.
  SharedJson through(const std::shared_ptr<const void>& owner) const {
    SharedJson out;
    // The pointer as it is, its tag with it.
    if (value_) out.value_ = std::shared_ptr<const Json>(owner, value_.get());
    return out;
  }
  std::shared_ptr<const void> keeper() const noexcept {
    if (const Kept* text = kept()) return std::shared_ptr<const void>(value_, text);
    return value_;
  }
  // Whether the two are the same value as far as can be told without
  // building a tree: one value, equal texts, or equal built trees. False
  // may still be equal values (a text in other words).
  friend bool same_without_building(const SharedJson& a, const SharedJson& b) {
    if (a.identity() == b.identity()) return true;
    if (same_text(a, b)) return true;
    if (a.tree_pending() || b.tree_pending()) return false;
    return a.get() == b.get();
  }

  friend bool operator==(const SharedJson& a, const SharedJson& b) {
    if (a.identity() == b.identity()) return true;
    if (same_text(a, b)) return true;
    return a.get() == b.get();
  }
  friend bool operator==(const SharedJson& a, const Json& b) { return a.get() == b; }

 private:
  // What every value kept as text has: its kind, its keys and, once some
  // reader asked, its tree.
  struct Kept {
    explicit Kept(bool is_frame) noexcept : frame(is_frame) {}
    Kept(const Kept&) = delete;
    Kept& operator=(const Kept&) = delete;
    ~Kept() { delete built.load(std::memory_order_relaxed); }

    const bool frame;  // a Frame, else a Text
    bool object = false;
    bool written = false;    // write_json's own bytes (always for a frame)
    std::uint32_t size = 0;  // a frame's bytes in its spool
    // Set once, by the first reader to ask (the others wait for it).
    mutable std::atomic<const std::shared_ptr<const Json>*> built{nullptr};
    const std::vector<std::string>* keys = nullptr;  // never null; held by the Text or the spool

    bool ready() const noexcept { return built.load(std::memory_order_acquire) != nullptr; }
    const std::shared_ptr<const Json>& tree() const noexcept;
  };
  // A value of its own: the text as read, or written bytes of its own.
  struct Text : Kept {
    explicit Text(std::string read) : Kept(false), text(std::move(read)) {}
    explicit Text(std::unique_ptr<WrittenText> written_text) : Kept(false), whole(std::move(written_text)) {
      written = true;
    }
    ~Text() {
      if (written) {
        whole.~unique_ptr();
      } else {
        text.~basic_string();
      }
    }

    union {
      std::string text;                    // as read, unless written
      std::unique_ptr<WrittenText> whole;  // write_json's own, when written
    };
    std::shared_ptr<const std::vector<std::string>> held_keys;
  };
  // A set of keys of a spool's frames, and the spool: a frame finds its
  // spool through its keys, which the set begins with.
  struct SpoolKeys {
    std::vector<std::string> keys;
    const WrittenSpool* spool;
  };
  // A piece of a spool: a long answer of tiny deltas keeps one of these a
  // frame, so it holds no more than where its bytes are.
  struct Frame : Kept {
    Frame(std::size_t from, std::uint32_t bytes, const SpoolKeys& in) noexcept : Kept(true), at(from) {
      written = true;
      size = bytes;
      keys = &in.keys;
    }
    const WrittenSpool* spool() const noexcept {
      static_assert(std::is_standard_layout_v<SpoolKeys>);
      return reinterpret_cast<const SpoolKeys*>(keys)->spool;
    }
    std::size_t at;
  };
  struct Arena;

  using Keys = std::shared_ptr<const std::vector<std::string>>;
  static Keys shared_keys(std::vector<std::string> keys);
  static SharedJson kept(std::string text, std::unique_ptr<WrittenText> bytes, bool object, Keys keys);
  // Equal texts, of the same kind: the same value.
  static bool same_text(const SharedJson& a, const SharedJson& b) noexcept {
    const Kept* x = a.kept();
    const Kept* y = b.kept();
    if (!x || !y || x->written != y->written) return false;
    if (!x->written) {
      return static_cast<const Text&>(*x).text == static_cast<const Text&>(*y).text;
    }
    return a.written()->same_as(*b.written());
  }

  static const Json& null_value() noexcept {
    static const Json null;
    return null;
  }

  // One pointer for both forms, so that a value takes 16 bytes (a long
  // answer's transcript keeps one a frame): a tree is held as itself; a value
  // kept as text is held through its Kept's count, the Kept's address in the
  // pointer with its low bit set (a Json or a Kept is never at an odd one).
  static constexpr std::uintptr_t kKeptTag = 1;
  static_assert(alignof(Kept) > kKeptTag && alignof(Json) > kKeptTag);
  const Kept* kept() const noexcept {
    const auto bits = reinterpret_cast<std::uintptr_t>(value_.get());
    return (bits & kKeptTag) != 0 ? reinterpret_cast<const Kept*>(bits & ~kKeptTag) : nullptr;
  }
  void hold_kept(std::shared_ptr<const Kept> text) noexcept {
    const auto tagged = reinterpret_cast<const Json*>(reinterpret_cast<std::uintptr_t>(text.get()) | kKeptTag);
    value_ = std::shared_ptr<const Json>(std::move(text), tagged);
  }

  std::shared_ptr<const Json> value_;
};

// contains_any of a few fixed keys asked of many values: a value whose key
// list is one of the last few seen is answered as that one was, without a
// pass over its keys (a long thread's metadata repeat a handful of key sets).
// The lists seen are held, so no other list can come to stand at one's
// address while this remembers it.
class AnyKeyOf {
 public:
  // `keys` must outlive this (a static table).
  explicit AnyKeyOf(std::span<const std::string_view> keys) noexcept : keys_(keys) {}
  bool operator()(const SharedJson& value) noexcept {
    const void* list = value.keys_identity();
    if (list == nullptr) return value.contains_any(keys_);
    for (const Seen& seen : seen_) {
      if (seen.list == list) return seen.answer;
    }
    const bool answer = value.contains_any(keys_);
    seen_[next_] = Seen{list, value.keeper(), answer};
    next_ = (next_ + 1) % seen_.size();
    return answer;
  }

 private:
  struct Seen {
    const void* list = nullptr;
    std::shared_ptr<const void> holder;  // keeps `list` alive
    bool answer = false;
  };
  std::span<const std::string_view> keys_;
  std::array<Seen, 4> seen_{};
  std::size_t next_ = 0;
};

namespace detail {
using JsonSpill = std::function<void(std::string_view)>;  // as json_direct.hpp's
// As write_json_nested writes the tree, which a written value's bytes are
// in compact form, handed to `spill` in pieces; its pretty form is made from
// a tree built for that write alone unless the value has one already.
void write_json_nested(std::string& out, const SharedJson& value, std::size_t depth, bool pretty,
                       const JsonSpill* spill = nullptr);
}  // namespace detail

// Written as the value it holds; a long tree is shared, not copied.
inline Json json_write(const SharedJson& value) {
  if ((value.is_object() || value.is_array()) && value.text_estimate() >= kJsonSharedFrom) {
    return Json(value.shared());
  }
  return value.get();
}
// The direct writers write the held tree itself, or the written bytes, not
// a copy of either.
void json_append_compact(std::string& out, const SharedJson& value);
void json_append_pretty(std::string& out, const SharedJson& value, std::size_t depth);
inline SharedJson json_read(JsonTag<SharedJson>, const Json& value) { return SharedJson(JsonCodec<Json>::read(value)); }
inline std::string_view json_expecting(JsonTag<SharedJson>) noexcept { return "any valid JSON value"; }

}  // namespace kelvo_base
