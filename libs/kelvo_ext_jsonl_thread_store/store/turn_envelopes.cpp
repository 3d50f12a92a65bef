#include "kelvo_ext_jsonl_thread_store/store/turn_envelopes.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <exception>
#include <initializer_list>
#include <iterator>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kelvo_api/events/payloads.hpp"
#include "kelvo_api/transcript.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_base/json_record.hpp"
#include "kelvo_base/pair_search.hpp"
#include "kelvo_base/shared_json.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_base/time.hpp"
#include "kelvo_ext_jsonl_thread_store/store/line_notes.hpp"
#include "kelvo_ext_jsonl_thread_store/store/line_parser.hpp"
#include "kelvo_ext_jsonl_thread_store/store/plain_json.hpp"

namespace kelvo_ext_jsonl_thread_store::store {

namespace {

namespace bj = boost::json;
namespace ev = kelvo_api::events;
namespace tr = kelvo_api::transcript;
using ev::EventEnvelope;
using ev::EventKind;

// The objects of a turn event line, outermost first: the envelope, the
// event's one-key wrapper, its payload. The item and the token usage are
// kept as trees (see TurnHandler) for their own readers; nothing else may
// nest.
enum class Place : std::uint8_t { Envelope, Event, Payload };

// The scalar (or object) fields kept, by place.
enum Slot : int {
  kEventId,
  kSeq,
  kStamp,
  kSource,
  kKind,
  kThread,
  kTurn,
  kEvent,
  kPThread,
  kPTurn,
  kPProfile,
  kPStamp,
  kPFinish,
  kPError,
  kPErrorKind,
  kPItemType,
  kPItemIndex,
  kPItem,
  kPUsage,
  kSlots
};

struct Named {
  std::string_view key;
  Slot slot;
};
constexpr std::array kEnvelopeKeys = {
    Named{"event_id", kEventId}, Named{"seq", kSeq},           Named{"timestamp", kStamp},
    Named{"source", kSource},    Named{"kind", kKind},         Named{"thread_id", kThread},
    Named{"turn_id", kTurn},     Named{"event", kEvent},
};
constexpr std::array kPayloadKeys = {
    Named{"thread_id", kPThread},   Named{"turn_id", kPTurn},         Named{"runtime_profile", kPProfile},
    Named{"timestamp", kPStamp},    Named{"finish_reason", kPFinish}, Named{"error", kPError},
    Named{"error_kind", kPErrorKind}, Named{"item_type", kPItemType}, Named{"item_index", kPItemIndex},
    Named{"item", kPItem},          Named{"usage", kPUsage},
};

// The keys the writer gives first, in its order, each with the byte before
// it: a line in its form is told them by comparing these bytes alone.
struct Lead {
  std::string_view bytes;
  Slot slot;
};
constexpr std::array kEnvelopeLead = {
    Lead{"{\"event_id\":", kEventId}, Lead{",\"seq\":", kSeq},   Lead{",\"timestamp\":", kStamp},
    Lead{",\"source\":", kSource},    Lead{",\"kind\":", kKind}, Lead{",\"thread_id\":", kThread},
    Lead{",\"turn_id\":", kTurn},
};
constexpr std::array kPayloadLead = {Lead{"{\"thread_id\":", kPThread}, Lead{",\"turn_id\":", kPTurn}};
// Each lead's keys are the first of its place's key list, in its order:
// the key list is then looked at from the one after them.
template <std::size_t L, std::size_t K>
constexpr bool leads_keys(const std::array<Lead, L>& lead, const std::array<Named, K>& keys) {
  if (L >= K) return false;
  for (std::size_t i = 0; i < L; ++i) {
    const std::string_view key = keys[i].key;
    const std::string_view bytes = lead[i].bytes;
    if (lead[i].slot != keys[i].slot || bytes.size() != key.size() + 4 || bytes[0] != (i == 0 ? '{' : ',') ||
        bytes[1] != '"' || bytes.substr(2, key.size()) != key || bytes.substr(2 + key.size()) != "\":") {
      return false;
    }
  }
  return true;
}
static_assert(leads_keys(kEnvelopeLead, kEnvelopeKeys) && leads_keys(kPayloadLead, kPayloadKeys));

struct Value {
  enum class Kind : std::uint8_t { None, Text, Count, Null, Object };
  Kind kind = Kind::None;
  // A text's value: a view of the line itself where it is written as it
  // reads (most are, and most are never copied out), else of `text`, where
  // it was decoded or put together.
  std::string_view view;
  std::string text;
  std::uint64_t count = 0;
};
using VK = Value::Kind;

// The line being read (the handler locates a metadata value's text in it),
// and where in it a repeated metadata value is read as a null instead.
thread_local std::string_view current_line;
thread_local std::size_t stand_in_at = std::string_view::npos;

// Provider metadata values read lately on this thread, by their text: a
// long thread repeats the same value turn after turn (a model profile
// segment), and equal text reads to an equal value, so a repeat shares the
// value built for the first rather than building it again.
struct SeenMetadata {
  std::string text;
  kelvo_base::SharedJson value;
  std::uint64_t used = 0;  // when last looked up or added; 0: empty
};
constexpr std::size_t kSeenMetadata = 8;
constexpr std::size_t kLongestSeenMetadata = 16 * 1024;  // longer ones are rarely repeated
thread_local std::array<SeenMetadata, kSeenMetadata> seen_metadata;
thread_local std::uint64_t seen_metadata_clock = 0;

// The value seen lately whose text `text` starts with: a whole object or
// array there is read as exactly that text, whatever follows it.
const SeenMetadata* seen_metadata_at(std::string_view text) {
  for (SeenMetadata& seen : seen_metadata) {
    if (seen.used != 0 && text.starts_with(seen.text)) {
      seen.used = ++seen_metadata_clock;
      return &seen;
    }
  }
  return nullptr;
}

// Takes the place of the value looked up least lately.
void remember_metadata(std::string_view text, const kelvo_base::SharedJson& value) {
  if (text.empty() || text.size() > kLongestSeenMetadata) return;
  SeenMetadata* slot = &seen_metadata[0];
  for (SeenMetadata& seen : seen_metadata) {
    if (seen.used < slot->used) slot = &seen;
  }
  slot->text.assign(text);
  slot->value = value;
  slot->used = ++seen_metadata_clock;
}

// Where the JSON object or array starting at `at` ends (just past its
// close), or npos; only asked of text the parse then checks as a whole.
std::size_t value_end(std::string_view text, std::size_t at) {
  int depth = 0;
  for (std::size_t i = at; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') {
      // The closing quote: the next one after an even run of backslashes.
      while (true) {
        const void* quote = std::memchr(text.data() + i + 1, '"', text.size() - i - 1);
        if (quote == nullptr) return std::string_view::npos;
        i = static_cast<std::size_t>(static_cast<const char*>(quote) - text.data());
        std::size_t slashes = 0;
        while (text[i - 1 - slashes] == '\\') ++slashes;
        if (slashes % 2 == 0) break;
      }
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (--depth == 0) return i + 1;
    }
  }
  return std::string_view::npos;
}

// A metadata value checked by a plain scan instead of the parser, in a
// subset of JSON the parser and the tree builder surely take: strings of
// well-formed UTF-8 with the plain escapes and \\u escapes outside the
// surrogates, numbers short enough for 64-bit integers and doubles, no
// deeper than 32, top-level keys without escapes. Anything else is left to
// the parser, which then judges the line as before. `Keys` learns the
// top-level keys: clear(), then add(key) for each as met (false: give up).
template <class Keys>
class PlainValue {
 public:
  static constexpr int kDeepest = 32;

  PlainValue(std::string_view text, Keys keys) : text_(text), keys_(keys) {}
  // Just past the object or array at `at`, or npos. One loop over the
  // value's tokens, the open containers' kinds a bit each, rather than a
  // call per token: a streamed answer's chunks are thousands of short ones.
  std::size_t end_of(std::size_t at) {
    constexpr std::size_t kFail = std::string_view::npos;
    keys_.clear();
    const char* const begin = text_.data();
    const char* const end = begin + text_.size();
    const char* p = begin + at;
    if (at >= text_.size() || (*p != '{' && *p != '[')) return kFail;
    const auto space = [&]() __attribute__((always_inline)) {
      // Every space byte is at most ' ': most bytes are told apart by that alone.
      while (p != end && static_cast<unsigned char>(*p) <= ' ' &&
             (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r')) {
        ++p;
      }
    };
    // Past the rest of a string and its close (a plain run mostly is all of
    // it); `escaped` learns whether it held an escape.
    const auto string = [&](bool* escaped) __attribute__((always_inline)) {
      p += plain_run(p, end);
      if (p != end && *p == '"') {
        ++p;
        return true;
      }
      return plain_string(p, end, escaped);
    };
    const auto word = [&](std::string_view w) {
      if (static_cast<std::size_t>(end - p) < w.size() || !same_bytes(p, w.data(), w.size())) return false;
      p += w.size();
      return true;
    };
    const auto digits = [&](std::size_t most) {
      std::size_t n = 0;
      while (p != end && *p >= '0' && *p <= '9') ++p, ++n;
      return n <= most ? n : 0;
    };
    const auto number = [&] {
      if (p != end && *p == '-') ++p;
      if (p != end && *p == '0') {
        ++p;
        if (p != end && *p >= '0' && *p <= '9') return false;
      } else if (digits(18) == 0) {
        return false;
      }
      if (p != end && *p == '.') {
        ++p;
        if (digits(20) == 0) return false;
      }
      if (p != end && (*p == 'e' || *p == 'E')) {
        ++p;
        if (p != end && (*p == '+' || *p == '-')) ++p;
        if (digits(2) == 0) return false;
      }
      return true;
    };
    std::uint64_t objects = 0;  // bit d - 1: the container at depth d is an object
    int depth = 0;
    // A value is next (after its key, a comma in an array, or an array's open).
    while (true) {
      bool open = false;  // a container was opened: its first member or its close is next
      if (p == end) return kFail;
      switch (*p) {
        case '{':
        case '[': {
          if (++depth > kDeepest) return kFail;
          const bool object = *p == '{';
          if (object) {
            objects |= std::uint64_t{1} << (depth - 1);
          } else {
            objects &= ~(std::uint64_t{1} << (depth - 1));
          }
          ++p;
          open = true;
          break;
        }
        case '"':
          ++p;
          if (!string(nullptr)) return kFail;
          break;
        case 't':
          if (!word("true")) return kFail;
          break;
        case 'f':
          if (!word("false")) return kFail;
          break;
        case 'n':
          if (!word("null")) return kFail;
          break;
        default:
          if (!number()) return kFail;
      }
      // Then: a container's close, the next member (its key first, in an
      // object) or the next value, until a value is next again.
      bool first = open;
      while (true) {
        const bool object = (objects >> (depth - 1)) & 1;
        space();
        if (p == end) return kFail;
        if (*p == (object ? '}' : ']')) {
          ++p;
          if (--depth == 0) return static_cast<std::size_t>(p - begin);
          first = false;
          continue;
        }
        if (!first) {
          if (*p != ',') return kFail;
          ++p;
          space();
        }
        if (object) {
          if (p == end || *p != '"') return kFail;
          const char* const key_at = ++p;
          bool escaped = false;
          if (!string(&escaped)) return kFail;
          if (depth == 1) {
            if (escaped) return kFail;
            const std::string_view key(key_at, static_cast<std::size_t>(p - 1 - key_at));
            if (!keys_.add(key)) return kFail;
          }
          space();
          if (p == end || *p != ':') return kFail;
          ++p;
          space();
        }
        break;
      }
    }
  }

 private:
  std::string_view text_;
  Keys keys_;
};

// The keys as texts, each once, in order.
struct KeyTexts {
  std::vector<std::string>& keys;
  void clear() noexcept { keys.clear(); }
  bool add(std::string_view key) {
    if (std::find(keys.begin(), keys.end(), key) == keys.end()) keys.emplace_back(key);
    return true;
  }
};

// A turn line's first provider metadata value (an object or array) as the
// scan above checked it on the thread that cuts the log's lines: where it
// starts and ends in the line, and its top-level keys (each once, in
// order) as places in it. A streamed answer's chunks are most of a long
// thread's first-seen values, and checking them was the largest part of
// the fold's own reading.
struct MetadataNote {
  static constexpr std::size_t kMostKeys = 7;
  std::uint32_t at = 0;
  std::uint32_t end = 0;
  std::uint32_t keys = 0;
  std::array<std::uint32_t, kMostKeys> key_at{};
  std::array<std::uint32_t, kMostKeys> key_size{};
};

// The keys as places in the line, for the note; more than it holds (the
// scan goes on): `over`, and no note.
struct KeyPlaces {
  std::string_view line;
  MetadataNote& note;
  bool& over;
  void clear() noexcept { note.keys = 0; }
  bool add(std::string_view key) noexcept {
    if (over) return true;
    for (std::uint32_t i = 0; i < note.keys; ++i) {
      if (line.substr(note.key_at[i], note.key_size[i]) == key) return true;
    }
    if (note.keys == MetadataNote::kMostKeys) {
      over = true;
      return true;
    }
    note.key_at[note.keys] = static_cast<std::uint32_t>(key.data() - line.data());
    note.key_size[note.keys] = static_cast<std::uint32_t>(key.size());
    ++note.keys;
    return true;
  }
};

constexpr std::string_view kMetadataWrapper = "{\"ProviderMetadata\":";

// Where the metadata value at `at` ends (just past it), or npos, its
// top-level keys in `keys`: from the note on this line where it speaks of
// that place, else by the scan.
std::size_t metadata_value_end(std::string_view line, std::size_t at, std::vector<std::string>& keys) {
  MetadataNote note;
  if (note_of(line, note) && note.at == at) {
    keys.clear();
    for (std::uint32_t i = 0; i < note.keys; ++i) keys.emplace_back(line.substr(note.key_at[i], note.key_size[i]));
    return note.end;
  }
  return PlainValue<KeyTexts>(line, KeyTexts{keys}).end_of(at);
}

// The value the line's parse takes as a null in its place, when the scan
// above checked it (its keys and end), for the handler to keep as text.
struct CheckedMetadata {
  std::size_t at = std::string_view::npos;
  std::size_t end = std::string_view::npos;
  std::vector<std::string> keys;
};
thread_local CheckedMetadata checked_metadata;

class TurnHandler {
 public:
  static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);

  std::array<Value, kSlots> values;
  static_assert(kSlots <= 32, "a slot's bit in a 32-bit set");
  // The key of the event's wrapper: a view of the line where the scan read
  // it, else of `event_tag_text`.
  std::string_view event_tag;
  std::string event_tag_text;
  // The item and the token usage, built as the full reader's tree parser
  // builds them (key order, a repeated key's later value in the earlier
  // place and the key marked, number kinds), so that their own readers
  // judge them exactly as the full reader does.
  std::optional<kelvo_base::Json> item;
  std::optional<kelvo_base::Json> usage;
  // The item itself, where a hand scan read it in the writer's own shape of
  // its kind (see WriterForm::known_item); then `item` is not built.
  std::optional<tr::TranscriptItem> known_item;
  // The token usage, where a hand scan read it in the writer's own shape
  // (see WriterForm::known_usage); then `usage` is not built.
  std::optional<kelvo_api::inference_events::TokenUsage> known_usage;
  // Where the item's provider metadata value (an object or array) starts
  // in the line, and the value already built for the same text, whose tree
  // is then not built again.
  std::size_t metadata_at = std::string_view::npos;
  const kelvo_base::SharedJson* repeated = nullptr;
  // The scan read the item as a provider metadata value alone in its
  // wrapper (the tree the parse would give: its one key, the value standing
  // in as a null), and built no tree for it.
  bool metadata_alone = false;
  // A repeated value's text read as a null in its place (not parsed
  // again): the key before it was read, then the null.
  bool awaiting_stand_in = false;
  bool stood_in = false;
  // Any other metadata value is kept as its text, with its top-level keys
  // (each once, in order), and parsed only as a check: its tree is built
  // when a reader asks for more than its keys.
  bool as_text = false;
  std::vector<std::string> metadata_keys;
  std::size_t metadata_end = std::string_view::npos;  // just past the value kept as text
  // The last few values' key lists, kept across lines: a stream's frames,
  // one a line, mostly have the same keys, and a turn's few kinds of
  // metadata come back in turn; values with equal keys share one list, so
  // a reader that asks about keys asks once a list.
  std::array<std::shared_ptr<const std::vector<std::string>>, 4> shared_keys;
  std::size_t next_shared_keys = 0;
  // Where the comma before the envelope's event key stands, when the scan
  // read the line (npos: the event key came first, or a parse read it).
  std::size_t event_key_at = std::string_view::npos;

  // The slots a line's reading may have written, a bit each (a slot is
  // marked before anything is written to it): reset and present() look at
  // these alone, not at every slot.
  std::uint32_t touched = 0;
  void touch(const Value& slot) noexcept { touched |= 1u << static_cast<unsigned>(&slot - values.data()); }

  // Ready for the next line; the buffers keep their capacity.
  void reset() {
    for (std::uint32_t bits = touched; bits != 0; bits &= bits - 1) {
      // A slot's view and count are read only where its kind says it was
      // set on this line: the kind and the decoding buffer are all to reset.
      Value& value = values[static_cast<std::size_t>(__builtin_ctz(bits))];
      value.kind = VK::None;
      value.text.clear();
    }
    touched = 0;
    event_tag = {};
    item.reset();
    known_item.reset();
    known_usage.reset();
    usage.reset();
    metadata_at = std::string_view::npos;
    repeated = nullptr;
    metadata_alone = false;
    awaiting_stand_in = false;
    stood_in = false;
    as_text = false;
    metadata_keys.clear();
    metadata_end = std::string_view::npos;
    event_key_at = std::string_view::npos;
    metadata_key_.clear();
    tree_.clear();
    skip_depth_ = 0;
    key_in_parts_ = false;
    places_.clear();
    key_.clear();
    pending_ = nullptr;
    tree_target_ = nullptr;
    wrapped_ = false;
  }

  bool on_document_begin(bj::error_code&) { return true; }
  bool on_document_end(bj::error_code&) { return true; }
  bool on_object_begin(bj::error_code& ec) {
    if (in_tree()) return open_frame(true);
    Place place = Place::Envelope;
    if (!places_.empty()) {
      const Place outer = places_.back();
      if (outer == Place::Event) {
        if (!wrapped_) return fail(ec);
        wrapped_ = false;
        place = Place::Payload;
      } else if (pending_ == &values[kEvent]) {
        place = Place::Event;
      } else if (pending_ == &values[kPItem] || pending_ == &values[kPUsage]) {
        tree_target_ = pending_ == &values[kPItem] ? &item : &usage;
        set(VK::Object);
        return open_frame(true);
      } else {
        return fail(ec);  // anything deeper
      }
      if (pending_ != nullptr) set(VK::Object);
    }
    places_.push_back(place);
    return true;
  }
  bool on_object_end(std::size_t, bj::error_code&) {
    if (in_tree()) return close_frame();
    places_.pop_back();
    return true;
  }
  bool on_array_begin(bj::error_code& ec) {
    if (in_tree()) return open_frame(false);
    return fail(ec);
  }
  bool on_array_end(std::size_t, bj::error_code& ec) {
    if (in_tree()) return close_frame();
    return fail(ec);
  }
  bool on_key_part(bj::string_view s, std::size_t, bj::error_code&) {
    if (in_tree()) {
      key_in_parts_ = true;
      tree_.key_part(view(s), !skipping());
      if (top_of_text()) metadata_key_.append(s.data(), s.size());
      return true;
    }
    key_.append(s.data(), s.size());
    return true;
  }
  bool on_key(bj::string_view s, std::size_t, bj::error_code& ec) {
    if (in_tree()) {
      const bool whole = !key_in_parts_;
      key_in_parts_ = false;
      if (!skipping() && whole && tree_.depth() == 1 && tree_target_ == &item && tree_.before_first_key() &&
          view(s) == "ProviderMetadata") {
        locate_metadata(s);
      }
      tree_.key(view(s), !skipping());
      if (top_of_text()) keep_metadata_key(view(s));
      return true;
    }
    key_.append(s.data(), s.size());
    const Place place = places_.back();
    if (place == Place::Event) {
      // One key only: a second one (or the same twice) is the full reader's to refuse.
      if (!event_tag.empty() || key_.empty()) return fail(ec);
      event_tag_text = key_;
      event_tag = event_tag_text;
      key_.clear();
      wrapped_ = true;
      return true;
    }
    Value* slot = find(place, key_);
    key_.clear();
    if (slot == nullptr || slot->kind != VK::None || slot == pending_) return fail(ec);
    touch(*slot);
    pending_ = slot;
    return true;
  }
  bool on_string_part(bj::string_view s, std::size_t, bj::error_code& ec) {
    if (in_tree()) {
      tree_.string_part(view(s), !skipping());
      return true;
    }
    if (pending_ == nullptr) return fail(ec);
    pending_->text.append(s.data(), s.size());
    return true;
  }
  bool on_string(bj::string_view s, std::size_t, bj::error_code& ec) {
    if (in_tree()) {
      tree_.string(view(s), !skipping());
      return true;
    }
    if (pending_ == nullptr) return fail(ec);
    pending_->text.append(s.data(), s.size());
    pending_->view = pending_->text;
    return set(VK::Text);
  }
  bool on_number_part(bj::string_view s, bj::error_code&) {
    if (in_tree()) tree_.number_part(view(s));
    return true;
  }
  bool on_int64(std::int64_t value, bj::string_view, bj::error_code& ec) {
    if (in_tree()) {
      tree_.integer(value, !skipping());
      return true;
    }
    if (pending_ == nullptr || value < 0) return fail(ec);
    pending_->count = static_cast<std::uint64_t>(value);
    return set(VK::Count);
  }
  bool on_uint64(std::uint64_t value, bj::string_view, bj::error_code& ec) {
    if (in_tree()) {
      tree_.integer(value, !skipping());
      return true;
    }
    if (pending_ == nullptr) return fail(ec);
    pending_->count = value;
    return set(VK::Count);
  }
  // In a tree a fraction is read again from its text with the correctly
  // rounded conversion, as the tree parser does; an integer beyond 64 bits
  // (which it refuses), and any number outside a tree, is the full reader's
  // to judge.
  bool on_double(double, bj::string_view s, bj::error_code& ec) {
    if (!in_tree() || !tree_.fraction(view(s), !skipping())) return fail(ec);
    return true;
  }
  bool on_bool(bool value, bj::error_code& ec) {
    if (!in_tree()) return fail(ec);
    tree_.boolean(value, !skipping());
    return true;
  }
  bool on_null(bj::error_code& ec) {
    if (in_tree()) {
      if (awaiting_stand_in) {
        awaiting_stand_in = false;
        stood_in = true;
      }
      if (!skipping()) tree_.null();
      return true;
    }
    if (pending_ == nullptr) return fail(ec);
    return set(VK::Null);
  }
  bool on_comment_part(bj::string_view, bj::error_code&) { return true; }
  bool on_comment(bj::string_view, bj::error_code&) { return true; }

 private:
  static std::string_view view(bj::string_view s) noexcept { return {s.data(), s.size()}; }
  bool in_tree() const noexcept { return tree_.building(); }
  // Within the metadata value kept as text, at its top level.
  bool top_of_text() const noexcept { return as_text && skip_depth_ == 1; }
  void keep_metadata_key(std::string_view last) {
    metadata_key_.append(last);
    if (std::find(metadata_keys.begin(), metadata_keys.end(), metadata_key_) == metadata_keys.end()) {
      metadata_keys.push_back(metadata_key_);
    }
    metadata_key_.clear();
  }
  // Within a repeated metadata value (or anything after it in the item's
  // wrapper): parsed, and so judged, as any, its tree not built. The
  // wrapper is the outermost object of the item's tree.
  bool skipping() const noexcept { return skip_depth_ > 0; }
  // The metadata value's text follows the key `s` (seen whole, in the
  // line itself) and a colon; its value is looked up only when it is an
  // object or array.
  void locate_metadata(bj::string_view s) {
    const std::string_view line = current_line;
    if (s.data() < line.data() || s.data() + s.size() >= line.data() + line.size()) return;
    std::size_t at = static_cast<std::size_t>(s.data() - line.data()) + s.size();
    if (line[at] != '"') return;
    ++at;
    const auto space = [&] {
      while (at < line.size() && (line[at] == ' ' || line[at] == '\t' || line[at] == '\n' || line[at] == '\r')) ++at;
    };
    space();
    if (at >= line.size() || line[at] != ':') return;
    ++at;
    space();
    if (at >= line.size() || (line[at] != '{' && line[at] != '[')) return;
    metadata_at = at;
    if (const SeenMetadata* seen = seen_metadata_at(line.substr(at))) repeated = &seen->value;
    const bool checked = repeated == nullptr && at == checked_metadata.at;
    awaiting_stand_in = (repeated != nullptr || checked) && at == stand_in_at;
    as_text = repeated == nullptr;
    if (checked && awaiting_stand_in) {
      metadata_end = checked_metadata.end;
      metadata_keys = std::move(checked_metadata.keys);
    }
  }
  bool open_frame(bool object) {
    if (skip_depth_ > 0 || ((repeated != nullptr || as_text) && tree_.depth() >= 1)) {
      ++skip_depth_;
    } else {
      tree_.open(object);
    }
    return true;
  }
  bool close_frame() {
    if (skip_depth_ > 0) {
      // The skipped value's own end: it stands in the wrapper as a null until read.
      if (--skip_depth_ == 0) tree_.null();
      return true;
    }
    kelvo_base::Json made;
    if (tree_.close(made)) {
      *tree_target_ = std::move(made);
      tree_target_ = nullptr;
    }
    return true;
  }
  static bool fail(bj::error_code& ec) {
    ec = bj::error::syntax;
    return false;
  }
  bool set(VK kind) {
    pending_->kind = kind;
    pending_ = nullptr;
    return true;
  }
  Value* find(Place place, std::string_view key) {
    const auto look = [&](const auto& names) -> Value* {
      for (const Named& named : names) {
        if (named.key == key) return &values[static_cast<std::size_t>(named.slot)];
      }
      return nullptr;
    };
    switch (place) {
      case Place::Envelope: return look(kEnvelopeKeys);
      case Place::Payload: return look(kPayloadKeys);
      case Place::Event: break;
    }
    return nullptr;
  }

  std::vector<Place> places_;
  TreeParts tree_;                 // the item or the token usage being built
  std::size_t skip_depth_ = 0;     // how deep within a value not built
  bool key_in_parts_ = false;      // the tree key being read came in parts
  std::string metadata_key_;       // a top-level key of the value kept as text, read in parts
  std::string key_;
  Value* pending_ = nullptr;                        // the field whose value comes next
  std::optional<kelvo_base::Json>* tree_target_ = nullptr;  // where the tree being built goes
  bool wrapped_ = false;                            // the event wrapper's key was read, its object comes next
};

// A line in the compact writer's own form read by hand, into the fields
// the parse above would give: no white space, keys without escapes (each
// once, also within the item and the usage), strings of well-formed UTF-8,
// numbers short enough for 64-bit integers and doubles, nothing deeper than
// kDeepest. Within that subset every JSON reader agrees on what a line
// holds, so the fields are the parse's; any other line (a shape the scan
// was not built for, or anything it is unsure of) is left to the parse,
// which then judges it as before. This is most of a resume's reading: a
// long thread's turn lines all come from the writer.
class WriterForm {
 public:
  static constexpr int kDeepest = 32;

  WriterForm(std::string_view text, TurnHandler& h)
      : line_(text), p_(text.data()), end_(text.data() + text.size()), h_(h) {}

  bool read() {
    if (!object_of(Place::Envelope)) return false;
    return p_ == end_;
  }

 private:
  bool at(char c) const noexcept { return p_ != end_ && *p_ == c; }
  bool take(char c) noexcept {
    if (!at(c)) return false;
    ++p_;
    return true;
  }
  bool word(std::string_view w) noexcept {
    if (static_cast<std::size_t>(end_ - p_) < w.size() || !same_bytes(p_, w.data(), w.size())) return false;
    p_ += w.size();
    return true;
  }

  void skip_plain() noexcept { p_ += plain_run(p_, end_); }

  // A key: a string without escapes, then its colon.
  bool key(std::string_view& out) {
    if (!take('"')) return false;
    const char* start = p_;
    skip_plain();
    if (!at('"')) return false;  // an escape, a byte beyond ASCII or a control byte: the parse's to read
    out = std::string_view(start, static_cast<std::size_t>(p_ - start));
    ++p_;
    return take(':');
  }

  // The slot of `key` at `place`; `next` is where the key list is looked at
  // first, and becomes the place after the one found: the writer gives the
  // keys in the list's order, so each is mostly found at the first look.
  static Value* slot_of(TurnHandler& h, Place place, std::string_view key, std::size_t& next) {
    const auto look = [&](const auto& names) -> Value* {
      const auto is = [&](const Named& named) {
        return named.key.size() == key.size() && same_bytes(named.key.data(), key.data(), key.size());
      };
      if (next < names.size() && is(names[next])) return &h.values[static_cast<std::size_t>(names[next++].slot)];
      for (std::size_t i = 0; i < names.size(); ++i) {
        if (is(names[i])) {
          next = i + 1;
          return &h.values[static_cast<std::size_t>(names[i].slot)];
        }
      }
      return nullptr;
    };
    return place == Place::Envelope ? look(kEnvelopeKeys) : look(kPayloadKeys);
  }

  // The envelope or the payload: known keys each once; strings, counts and
  // nulls, the event's wrapper, the item and the usage.
  bool object_of(Place place) {
    // The writer's first keys, by their bytes: what the loop below finds
    // for them, in the same places, without looking each up.
    const auto lead =
        place == Place::Envelope ? std::span<const Lead>(kEnvelopeLead) : std::span<const Lead>(kPayloadLead);
    std::size_t next = 0;
    for (const Lead& key : lead) {
      if (static_cast<std::size_t>(end_ - p_) < key.bytes.size() ||
          !same_bytes(p_, key.bytes.data(), key.bytes.size())) {
        break;
      }
      p_ += key.bytes.size();
      Value& slot = h_.values[static_cast<std::size_t>(key.slot)];
      if (!plain_text(slot) && !field(place, slot)) return false;
      ++next;
    }
    if (next == 0) {
      if (!take('{')) return false;
      if (take('}')) return true;
    } else {
      if (take('}')) return true;
      if (!take(',')) return false;
    }
    while (true) {
      const char* const key_at = p_;
      std::string_view name;
      if (!key(name)) return false;
      Value* slot = slot_of(h_, place, name, next);
      if (slot == nullptr || slot->kind != VK::None) return false;
      if (slot == &h_.values[kEvent] && key_at[-1] == ',') {
        h_.event_key_at = static_cast<std::size_t>(key_at - 1 - line_.data());
      }
      if (!plain_text(*slot) && !field(place, *slot)) return false;
      if (take('}')) return true;
      if (!take(',')) return false;
    }
  }

  // A string of plain characters read in place, as field reads it, without
  // the call: most of a line's fields are such (ids, names, stamps). False,
  // having read nothing, for any other value.
  [[gnu::always_inline]] bool plain_text(Value& slot) {
    if (p_ == end_ || *p_ != '"') return false;
    const char* const start = p_ + 1;
    const std::size_t run = plain_run(start, end_);
    if (start + run == end_ || start[run] != '"') return false;
    h_.touch(slot);
    slot.view = std::string_view(start, run);
    slot.kind = VK::Text;
    p_ = start + run + 1;
    return true;
  }

  bool field(Place place, Value& slot) {
    h_.touch(slot);
    if (at('"')) {
      // Mostly a run of plain characters, read in place.
      const char* const start = p_ + 1;
      const std::size_t run = plain_run(start, end_);
      if (start + run != end_ && start[run] == '"') {
        slot.view = std::string_view(start, run);
        p_ = start + run + 1;
      } else {
        if (!string(slot.text)) return false;
        slot.view = slot.text;
      }
      slot.kind = VK::Text;
      return true;
    }
    if (word("null")) {
      slot.kind = VK::Null;
      return true;
    }
    if (p_ != end_ && *p_ >= '0' && *p_ <= '9') {
      if (!count(slot.count)) return false;
      slot.kind = VK::Count;
      return true;
    }
    if (!at('{')) return false;
    if (place == Place::Envelope) {
      if (&slot != &h_.values[kEvent]) return false;
      slot.kind = VK::Object;
      // The event's one-key wrapper, then its payload.
      ++p_;
      std::string_view tag;
      if (!key(tag) || tag.empty()) return false;
      h_.event_tag = tag;
      if (!object_of(Place::Payload)) return false;
      return take('}');
    }
    if (&slot == &h_.values[kPUsage]) {
      slot.kind = VK::Object;
      const char* const start = p_;
      if (known_usage()) return true;
      p_ = start;
      h_.known_usage.reset();
      h_.usage.emplace();
      return tree(*h_.usage, 1);
    }
    if (&slot != &h_.values[kPItem]) return false;
    slot.kind = VK::Object;
    return item();
  }

  // A count as the parse takes it: a non-negative integer.
  bool count(std::uint64_t& out) {
    // Read as scanned: up to 18 digits fit 64 bits.
    const char* const start = p_;
    std::uint64_t value = 0;
    if (*p_ == '0') {
      ++p_;
    } else {
      for (unsigned digit = 0;
           p_ != end_ && p_ - start < 18 && (digit = static_cast<unsigned char>(*p_) - unsigned{'0'}) <= 9;
           ++p_) {
        value = value * 10 + digit;
      }
    }
    if (p_ != end_ && (*p_ == '.' || *p_ == 'e' || *p_ == 'E' || (*p_ >= '0' && *p_ <= '9'))) return false;
    out = value;
    return true;
  }

  // The item; a provider metadata value that is an object or array is
  // kept as its text (checked by PlainValue, or seen lately), standing in
  // its wrapper as a null, as the parse keeps it.
  bool item() {
    constexpr std::string_view kWrapper = kMetadataWrapper;
    if (static_cast<std::size_t>(end_ - p_) <= kWrapper.size() ||
        std::memcmp(p_, kWrapper.data(), kWrapper.size()) != 0 ||
        (p_[kWrapper.size()] != '{' && p_[kWrapper.size()] != '[')) {
      const char* const start = p_;
      if (known_item()) return true;
      p_ = start;
      h_.item.emplace();
      return tree(*h_.item, 1);
    }
    const std::size_t value_at = static_cast<std::size_t>(p_ - line_.data()) + kWrapper.size();
    std::size_t value_end = std::string_view::npos;
    if (const SeenMetadata* seen = seen_metadata_at(line_.substr(value_at))) {
      h_.repeated = &seen->value;
      value_end = value_at + seen->text.size();
    } else {
      value_end = metadata_value_end(line_, value_at, h_.metadata_keys);
      if (value_end == std::string_view::npos) return false;
      h_.as_text = true;
      h_.metadata_end = value_end;
    }
    h_.metadata_at = value_at;
    h_.stood_in = true;
    h_.metadata_alone = true;
    p_ = line_.data() + value_end;
    return take('}');
  }

  // A string value that follows `key` (a literal: the key, its quotes and
  // the colon, after a separator).
  bool text_after(std::string_view key, std::string& out) {
    if (!word(key) || !at('"')) return false;
    return string(out);
  }

  // A count as a u32 field's reader takes it from the tree's integer: up to
  // ten digits, no leading zero, within range; then a comma or the close.
  bool u32_count(std::uint32_t& out) {
    const char* start = p_;
    while (p_ != end_ && *p_ >= '0' && *p_ <= '9' && p_ - start < 11) ++p_;
    const std::ptrdiff_t length = p_ - start;
    if (length == 0 || length > 10 || (length > 1 && *start == '0')) return false;
    if (p_ == end_ || (*p_ != ',' && *p_ != '}')) return false;
    std::uint64_t value = 0;
    for (const char* d = start; d != p_; ++d) value = value * 10 + static_cast<std::uint64_t>(*d - '0');
    if (value > 0xFFFFFFFFu) return false;
    out = static_cast<std::uint32_t>(value);
    return true;
  }

  // The token usage in the one shape the writer gives it (its fields in
  // their order, the counters as integers, a hit rate as a fraction, a
  // plain tier), read straight into the record: what its reader makes of
  // the same tree. Anything else (or any doubt) is built as a tree for
  // that reader (false; the caller starts the usage over).
  bool known_usage() {
    kelvo_api::inference_events::TokenUsage usage;
    if (!word(R"({"prompt_tokens":)") || !u32_count(usage.prompt_tokens) || !word(R"(,"completion_tokens":)") ||
        !u32_count(usage.completion_tokens) || !word(R"(,"total_tokens":)") || !u32_count(usage.total_tokens) ||
        !word(R"(,"cached_prompt_tokens":)") || !u32_count(usage.cached_prompt_tokens) ||
        !word(R"(,"cache_creation_prompt_tokens":)") || !u32_count(usage.cache_creation_prompt_tokens) ||
        !word(R"(,"reasoning_tokens":)") || !u32_count(usage.reasoning_tokens)) {
      return false;
    }
    if (word(R"(,"cache_hit_rate":)")) {
      // A fraction as tree() reads one (a whole number or an exponent is its to read).
      const char* start = p_;
      const auto digits = [&](std::ptrdiff_t most) {
        const char* from = p_;
        while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
        return p_ != from && p_ - from <= most;
      };
      if (at('0')) {
        ++p_;
        if (p_ != end_ && *p_ >= '0' && *p_ <= '9') return false;
      } else if (!digits(18)) {
        return false;
      }
      if (!take('.') || !digits(20)) return false;
      if (p_ == end_ || (*p_ != ',' && *p_ != '}')) return false;
      double rate = 0;
      const auto read = std::from_chars(start, p_, rate);
      if (read.ec != std::errc() || read.ptr != p_) return false;
      usage.cache_hit_rate = rate;
    }
    if (word(R"(,"service_tier":)")) {
      if (!at('"')) return false;
      const char* const text = p_ + 1;
      const std::size_t run = plain_run(text, end_);
      if (text + run == end_ || text[run] != '"') return false;
      usage.service_tier.emplace(text, run);
      p_ = text + run + 1;
    }
    if (word(R"(,"context_tokens":)")) {
      std::uint32_t context = 0;
      if (!u32_count(context)) return false;
      usage.context_tokens = context;
    }
    if (!take('}')) return false;
    h_.known_usage = std::move(usage);
    return true;
  }

  // The items most of a thread holds, in the one shape the writer gives
  // each (its fields in their order, each once; no images, a phase as text,
  // a display payload as an object), read straight into the item: what the
  // item's reader makes of the same tree. Any other item (or any doubt) is
  // built as a tree for that reader (false; the caller starts the item over).
  bool known_item() {
    std::string text;
    if (word(R"({"UserMessage":)")) {
      if (!text_after(R"({"text":)", text) || !word("}}")) return false;
      h_.known_item.emplace(tr::UserMessage{kelvo_base::SharedText(std::move(text)), {}});
      return true;
    }
    if (word(R"({"AssistantMessage":)")) {
      if (!text_after(R"({"text":)", text)) return false;
      std::optional<std::string> phase;
      if (!word("}}")) {
        if (!text_after(R"(,"phase":)", phase.emplace()) || !word("}}")) return false;
      }
      h_.known_item.emplace(tr::AssistantMessage{kelvo_base::SharedText(std::move(text)), std::move(phase)});
      return true;
    }
    if (word(R"({"ToolCall":)")) {
      tr::ToolCallRecord call;
      std::string arguments;
      if (!text_after(R"({"id":)", call.id) || !text_after(R"(,"name":)", call.name) ||
          !text_after(R"(,"arguments":)", arguments) || !word("}}")) {
        return false;
      }
      call.arguments = kelvo_base::SharedText(std::move(arguments));
      h_.known_item.emplace(std::move(call));
      return true;
    }
    if (word(R"({"ToolResult":)")) {
      tr::ToolResultRecord result;
      if (!text_after(R"({"id":)", result.id) || !word(R"(,"name":)")) return false;
      if (!word("null")) {
        if (!at('"') || !string(result.name.emplace())) return false;
      }
      if (!text_after(R"(,"result":)", result.result)) return false;
      if (word(R"(,"display_payload":)")) {
        if (!at('{') || !tree(result.display_payload.emplace(), 3)) return false;
      }
      if (word(R"(,"is_error":true}})")) {
        result.is_error = true;
      } else if (!word(R"(,"is_error":false}})")) {
        return false;
      }
      h_.known_item.emplace(std::move(result));
      return true;
    }
    return false;
  }

  // Any value, built as the parse's tree parser builds it.
  bool tree(kelvo_base::Json& out, int depth) {
    if (p_ == end_) return false;
    switch (*p_) {
      case '{': {
        if (depth > kDeepest) return false;
        ++p_;
        kelvo_base::JsonObject object;
        if (!take('}')) {
          while (true) {
            std::string_view name;
            if (!key(name) || object.find(name) != nullptr) return false;  // a repeated key: the parse marks it
            kelvo_base::Json value;
            if (!tree(value, depth + 1)) return false;
            object.push_back_new(std::string(name), std::move(value));
            if (take('}')) break;
            if (!take(',')) return false;
          }
        }
        out = kelvo_base::Json(std::move(object));
        return true;
      }
      case '[': {
        if (depth > kDeepest) return false;
        ++p_;
        kelvo_base::JsonArray array;
        if (!take(']')) {
          while (true) {
            array.emplace_back();
            if (!tree(array.back(), depth + 1)) return false;
            if (take(']')) break;
            if (!take(',')) return false;
          }
        }
        out = kelvo_base::Json(std::move(array));
        return true;
      }
      case '"': {
        std::string text;
        if (!string(text)) return false;
        out = kelvo_base::Json(std::move(text));
        return true;
      }
      case 't':
        out = kelvo_base::Json(true);
        return word("true");
      case 'f':
        out = kelvo_base::Json(false);
        return word("false");
      case 'n':
        out = kelvo_base::Json(nullptr);
        return word("null");
      default: return number(out);
    }
  }

  // An integer of up to 18 digits (an int64 to every reader), or a
  // fraction of up to 18 + 20 digits and a two-digit exponent, read with
  // the correctly rounded conversion as the tree parser reads it.
  bool number(kelvo_base::Json& out) {
    const char* start = p_;
    const auto digits = [&](std::ptrdiff_t most) {
      const char* from = p_;
      while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
      return p_ != from && p_ - from <= most;
    };
    take('-');
    if (at('0')) {
      ++p_;
      if (p_ != end_ && *p_ >= '0' && *p_ <= '9') return false;
    } else if (!digits(18)) {
      return false;
    }
    bool whole = true;
    if (take('.')) {
      whole = false;
      if (!digits(20)) return false;
    }
    if (at('e') || at('E')) {
      whole = false;
      ++p_;
      if (!take('+')) take('-');
      if (!digits(2)) return false;
    }
    if (whole) {
      std::int64_t value = 0;
      if (p_ - start == 2 && start[0] == '-' && start[1] == '0') return false;  // -0: left to the parse
      const auto read = std::from_chars(start, p_, value);
      if (read.ec != std::errc() || read.ptr != p_) return false;
      out = kelvo_base::Json(value);
      return true;
    }
    double value = 0;
    const auto read = std::from_chars(start, p_, value);
    if (read.ec != std::errc() || read.ptr != p_) return false;
    out = kelvo_base::Json(value);
    return true;
  }

  bool hex4(unsigned& code) {
    if (end_ - p_ < 4) return false;
    code = 0;
    for (int k = 0; k < 4; ++k) {
      const int digit = hex_digit(p_[k]);
      if (digit < 0) return false;
      code = code * 16 + static_cast<unsigned>(digit);
    }
    p_ += 4;
    return true;
  }
  // A string's text into `out` (appended), its escapes decoded.
  bool string(std::string& out) {
    ++p_;  // the opening quote
    while (true) {
      const char* start = p_;
      skip_plain();
      out.append(start, static_cast<std::size_t>(p_ - start));
      if (p_ == end_) return false;
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c == '\\') {
        if (++p_ == end_) return false;
        const char e = *p_++;
        switch (e) {
          case '"': out += '"'; break;
          case '\\': out += '\\'; break;
          case '/': out += '/'; break;
          case 'b': out += '\b'; break;
          case 'f': out += '\f'; break;
          case 'n': out += '\n'; break;
          case 'r': out += '\r'; break;
          case 't': out += '\t'; break;
          case 'u': {
            unsigned code = 0;
            if (!hex4(code)) return false;
            if (code >= 0xDC00 && code <= 0xDFFF) return false;
            if (code >= 0xD800 && code <= 0xDBFF) {
              // Only a whole pair; a lone half is the parse's to judge.
              unsigned low = 0;
              if (!word("\\u") || !hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
              code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
            }
            kelvo_base::append_utf8(out, static_cast<char32_t>(code));
            break;
          }
          default: return false;
        }
        continue;
      }
      if (c < 0x80) return false;  // a control byte
      const std::size_t length = utf8_length(p_, end_);
      if (length == 0) return false;
      out.append(p_, length);
      p_ += length;
    }
  }

  std::string_view line_;
  const char* p_;
  const char* end_;
  TurnHandler& h_;
};

// The handler's fields for a line in the writer's form, or null.
// The line this thread scanned last in the writer's form, and where its
// event key's comma stands (see scanned_event_key).
struct ScannedLine {
  const char* data = nullptr;
  std::size_t size = 0;
  std::size_t event_key_at = std::string_view::npos;
};
thread_local ScannedLine scanned_line;

TurnHandler* scan_turn_line(std::string_view text) {
  thread_local TurnHandler scanned;
  scanned.reset();
  scanned_line = {};
  if (!WriterForm(text, scanned).read()) return nullptr;
  scanned_line = {text.data(), text.size(), scanned.event_key_at};
  return &scanned;
}

// The fields among `slots` present, as a bit set over the slots.
std::uint32_t present(const TurnHandler& h, std::uint32_t slots) {
  std::uint32_t bits = 0;
  for (std::uint32_t touched = h.touched & slots; touched != 0; touched &= touched - 1) {
    const auto i = static_cast<unsigned>(__builtin_ctz(touched));
    if (h.values[i].kind != VK::None) bits |= 1u << i;
  }
  return bits;
}

constexpr std::uint32_t bits_of(std::initializer_list<Slot> slots) {
  std::uint32_t bits = 0;
  for (Slot slot : slots) bits |= 1u << static_cast<unsigned>(slot);
  return bits;
}

// Throws when the reader of T refuses the text (the caller then falls back).
template <class T>
T read_text(const Value& value) {
  return kelvo_base::from_json<T>(kelvo_base::Json(std::string(value.view)));
}

// An event source, read as its codec reads it: the text read last on this
// thread (a log's lines mostly share one) gives the same answer again.
template <>
ev::EventSource read_text<ev::EventSource>(const Value& value) {
  thread_local std::string last;
  thread_local ev::EventSource last_source{};
  if (!last.empty() && value.view.size() == last.size() && same_bytes(value.view.data(), last.data(), last.size())) {
    return last_source;
  }
  const auto source = kelvo_base::from_json<ev::EventSource>(kelvo_base::Json(std::string(value.view)));
  last.assign(value.view);
  last_source = source;
  return source;
}

// A time stamp's text read as its codec reads a string, without making one.
template <>
kelvo_base::DateTime read_text<kelvo_base::DateTime>(const Value& value) {
  return read_stamp(value.view);
}

std::optional<std::string> optional_text(const Value& value) {
  if (value.kind == VK::Text) return std::string(value.view);
  return std::nullopt;
}

bool text_or_nothing(const Value& value) {
  return value.kind == VK::None || value.kind == VK::Null || value.kind == VK::Text;
}

// A field kept as a tree, read by its own reader (which throws where the
// full reader would refuse it).
template <class T>
void read_tree(T& out, const std::optional<kelvo_base::Json>& tree) {
  if (tree) out = kelvo_base::from_json<T>(*tree);
}

// The token usage the scan read, or its tree read by its own reader.
void read_usage(std::optional<kelvo_api::inference_events::TokenUsage>& out, TurnHandler& h) {
  if (h.known_usage) {
    out = std::move(h.known_usage);
  } else {
    read_tree(out, h.usage);
  }
}

// The value of a provider metadata item that its reader would copy whole
// (one key, no duplicate marks to drop); null for any other item.
kelvo_base::Json* provider_metadata(std::optional<kelvo_base::Json>& item) {
  if (!item) return nullptr;
  kelvo_base::JsonObject* wrapper = item->if_object();
  if (wrapper == nullptr || wrapper->size() != 1 || wrapper->duplicate_keys() != nullptr) return nullptr;
  kelvo_base::Json* value = wrapper->find("ProviderMetadata");
  if (value == nullptr || has_duplicate_marks(*value)) return nullptr;
  return value;
}

using TurnStep = kelvo_api::thread::projection::TurnStep;
using StepKind = TurnStep::Kind;

// Which of the five turn events the payload is, where its fields are
// present and of the kinds its record takes (their values are read by the
// callers, with readers that throw where the full reader refuses them);
// nothing for any other.
std::optional<StepKind> payload_kind(const TurnHandler& h) {
  const auto& v = h.values;
  // The payload's fields (the item's own are the item reader's to judge).
  const std::uint32_t fields = present(h, ~bits_of({kEventId, kSeq, kStamp, kSource, kKind, kThread, kTurn, kEvent}));
  const std::uint32_t base = bits_of({kPThread, kPTurn, kPStamp});
  if ((fields & base) != base || v[kPThread].kind != VK::Text || v[kPTurn].kind != VK::Text ||
      v[kPStamp].kind != VK::Text) {
    return std::nullopt;
  }
  const auto only = [&](std::initializer_list<Slot> more) { return (fields & ~(base | bits_of(more))) == 0; };
  const std::string_view tag = h.event_tag;
  // Compared in place: one of these per line.
  const auto is = [tag](std::string_view name) {
    return tag.size() == name.size() && same_bytes(tag.data(), name.data(), name.size());
  };
  if (is("TurnStarted")) {
    if (!only({kPProfile}) || !(v[kPProfile].kind == VK::None || v[kPProfile].kind == VK::Text)) return std::nullopt;
    return StepKind::Started;
  }
  if (is("TranscriptItemAppended")) {
    if (!only({kPItemType, kPItemIndex, kPItem}) || v[kPItemType].kind != VK::Text) return std::nullopt;
    const VK index = v[kPItemIndex].kind;
    if (index != VK::None && index != VK::Null && index != VK::Count) return std::nullopt;
    if (v[kPItem].kind != VK::None && v[kPItem].kind != VK::Null && v[kPItem].kind != VK::Object) return std::nullopt;
    return StepKind::ItemAppended;
  }
  if (v[kPItem].kind != VK::None) return std::nullopt;  // no item may be left unread
  const VK usage = v[kPUsage].kind;
  if (usage != VK::None && usage != VK::Null && usage != VK::Object) return std::nullopt;
  if (is("TurnCompleted")) {
    if (!only({kPFinish, kPUsage}) || !text_or_nothing(v[kPFinish])) return std::nullopt;
    return StepKind::Completed;
  }
  if (is("TurnFailed")) {
    if (!only({kPError, kPErrorKind, kPUsage}) || v[kPError].kind != VK::Text || !text_or_nothing(v[kPErrorKind])) {
      return std::nullopt;
    }
    return StepKind::Failed;
  }
  if (is("TurnInterrupted")) {
    if (!only({kPUsage})) return std::nullopt;
    return StepKind::Interrupted;
  }
  return std::nullopt;
}

// The shared list equal to the line's metadata keys, made when none of the
// last few is.
const std::shared_ptr<const std::vector<std::string>>& shared_keys_of(TurnHandler& h) {
  // The last one first: a stream's frames repeat it line after line.
  const std::size_t count = h.shared_keys.size();
  for (std::size_t back = 1; back <= count; ++back) {
    const auto& kept = h.shared_keys[(h.next_shared_keys + count - back) % count];
    if (kept && *kept == h.metadata_keys) return kept;
  }
  auto& made = h.shared_keys[h.next_shared_keys];
  made = std::make_shared<const std::vector<std::string>>(h.metadata_keys);
  h.next_shared_keys = (h.next_shared_keys + 1) % count;
  return made;
}

// A TranscriptItemAppended's item into `out` (left empty where the line
// has none); false where the reading cannot vouch for it.
bool item_of(TurnHandler& h, std::optional<tr::TranscriptItem>& out, TurnStep* step = nullptr) {
  kelvo_base::Json* metadata = h.metadata_alone ? nullptr : provider_metadata(h.item);
  const bool alone = h.metadata_alone || metadata != nullptr;
  if (h.repeated != nullptr) {
    // Its tree was not built: only a wrapper the value alone stands in has it.
    if (!alone) return false;
    out = tr::TranscriptItem(tr::ProviderMetadata{*h.repeated});
  } else if (h.as_text) {
    if (!alone) return false;
    if (!h.stood_in) h.metadata_end = value_end(current_line, h.metadata_at);
    if (h.metadata_end == std::string_view::npos) return false;
    const std::string_view text = current_line.substr(h.metadata_at, h.metadata_end - h.metadata_at);
    if (step != nullptr) {
      step->kept_text_bytes = text.size();
      step->kept_text_keys = h.metadata_keys.size();
    }
    out = tr::TranscriptItem(tr::ProviderMetadata{
        kelvo_base::SharedJson::from_text(std::string(text), text.front() == '{', shared_keys_of(h))});
  } else if (metadata != nullptr) {
    // Often a whole streamed answer: moved into place, not copied.
    out = tr::TranscriptItem(tr::ProviderMetadata{kelvo_base::SharedJson(std::move(*metadata))});
  } else if (h.known_item) {
    out = std::move(*h.known_item);
  } else {
    read_tree(out, h.item);
  }
  return true;
}

// The payload's event, read whole.
std::optional<ev::KelvoEvent> event_of(TurnHandler& h) {
  const std::optional<StepKind> kind = payload_kind(h);
  if (!kind) return std::nullopt;
  const auto& v = h.values;
  switch (*kind) {
    case StepKind::Started: {
      ev::EventPayload<EventKind::TurnStarted> p;
      p.thread_id.assign(v[kPThread].view);
      p.turn_id.assign(v[kPTurn].view);
      if (v[kPProfile].kind == VK::Text) {
        p.runtime_profile = read_text<kelvo_api::inference_request::RuntimeProfile>(v[kPProfile]);
      }
      p.timestamp = read_text<kelvo_base::DateTime>(v[kPStamp]);
      return ev::make_event<EventKind::TurnStarted>(std::move(p));
    }
    case StepKind::ItemAppended: {
      ev::EventPayload<EventKind::TranscriptItemAppended> p;
      p.turn_id.assign(v[kPTurn].view);
      p.thread_id.assign(v[kPThread].view);
      p.item_type.assign(v[kPItemType].view);
      if (v[kPItemIndex].kind == VK::Count) p.item_index = v[kPItemIndex].count;
      if (!item_of(h, p.item)) return std::nullopt;
      p.timestamp = read_text<kelvo_base::DateTime>(v[kPStamp]);
      return ev::make_event<EventKind::TranscriptItemAppended>(std::move(p));
    }
    case StepKind::Completed: {
      ev::EventPayload<EventKind::TurnCompleted> p;
      p.thread_id.assign(v[kPThread].view);
      p.turn_id.assign(v[kPTurn].view);
      read_usage(p.usage, h);
      p.finish_reason = optional_text(v[kPFinish]);
      p.timestamp = read_text<kelvo_base::DateTime>(v[kPStamp]);
      return ev::make_event<EventKind::TurnCompleted>(std::move(p));
    }
    case StepKind::Failed: {
      ev::EventPayload<EventKind::TurnFailed> p;
      p.thread_id.assign(v[kPThread].view);
      p.turn_id.assign(v[kPTurn].view);
      p.error.assign(v[kPError].view);
      p.error_kind = optional_text(v[kPErrorKind]);
      read_usage(p.usage, h);
      p.timestamp = read_text<kelvo_base::DateTime>(v[kPStamp]);
      return ev::make_event<EventKind::TurnFailed>(std::move(p));
    }
    case StepKind::Interrupted: {
      ev::EventPayload<EventKind::TurnInterrupted> p;
      p.thread_id.assign(v[kPThread].view);
      p.turn_id.assign(v[kPTurn].view);
      read_usage(p.usage, h);
      p.timestamp = read_text<kelvo_base::DateTime>(v[kPStamp]);
      return ev::make_event<EventKind::TurnInterrupted>(std::move(p));
    }
    case StepKind::Other: break;
  }
  return std::nullopt;
}

// What a fold reads of the payload's event into `step` (a new one),
// checked as event_of reads it; its turn id a view of `line` where it lies
// there. False where event_of gives nothing (`step` may then be part filled).
bool step_of(TurnHandler& h, std::string_view line, TurnStep& step) {
  const std::optional<StepKind> kind = payload_kind(h);
  if (!kind) return false;
  const auto& v = h.values;
  step.kind = *kind;
  const std::string_view turn = v[kPTurn].view;
  if (turn.data() >= line.data() && turn.data() + turn.size() <= line.data() + line.size()) {
    step.turn_view = turn;
  } else {
    step.turn_held.emplace(turn);  // decoded, in the handler's own buffer
  }
  switch (*kind) {
    case StepKind::Started:
      // Read as a check only: a profile its reader refuses is the full reader's to judge.
      if (v[kPProfile].kind == VK::Text) (void)read_text<kelvo_api::inference_request::RuntimeProfile>(v[kPProfile]);
      break;
    case StepKind::ItemAppended:
      if (!item_of(h, step.item, &step)) return false;
      break;
    case StepKind::Completed:
      read_usage(step.usage, h);
      step.finish_reason = optional_text(v[kPFinish]);
      break;
    case StepKind::Failed:
    case StepKind::Interrupted: read_usage(step.usage, h); break;
    case StepKind::Other: break;
  }
  step.timestamp = read_text<kelvo_base::DateTime>(v[kPStamp]);
  return true;
}

// The line parsed with a metadata value seen lately read as a null in its
// place, when the line holds one where the item's value starts (in the
// writer's form); else, or when the handler finds it was not that value's
// place, the whole line.
TurnHandler* parse_turn_line(std::string_view text) {
  const std::size_t wrapper = text.find(kMetadataWrapper);
  if (wrapper != std::string_view::npos) {
    const std::size_t at = wrapper + kMetadataWrapper.size();
    struct StandIn {
      explicit StandIn(std::size_t at) { stand_in_at = at; }
      ~StandIn() { stand_in_at = std::string_view::npos; }
    };
    if (const SeenMetadata* seen = seen_metadata_at(text.substr(at))) {
      const StandIn stand_in(at);
      TurnHandler* parsed = parse_line_standing_in<TurnHandler>(
          text, at, seen->text.size(), "null",
          [](const TurnHandler& h, int part) { return part == 0 ? h.awaiting_stand_in : h.stood_in; });
      if (parsed != nullptr) return parsed;
    } else {
      // A value seen for the first time: scanned rather than parsed, where
      // the scan can vouch for it.
      struct Checked {
        ~Checked() {
          checked_metadata.at = std::string_view::npos;
          checked_metadata.keys.clear();
        }
      };
      const Checked checked;
      const std::size_t end = metadata_value_end(text, at, checked_metadata.keys);
      if (end != std::string_view::npos) {
        checked_metadata.at = at;
        checked_metadata.end = end;
        const StandIn stand_in(at);
        TurnHandler* parsed = parse_line_standing_in<TurnHandler>(
            text, at, end - at, "null",
            [](const TurnHandler& h, int part) { return part == 0 ? h.awaiting_stand_in : h.stood_in; });
        if (parsed != nullptr) return parsed;
      }
    }
  }
  return parse_line_with<TurnHandler>(text);
}

}  // namespace

namespace {

struct CurrentLine {
  explicit CurrentLine(std::string_view text) { current_line = text; }
  ~CurrentLine() { current_line = {}; }
};

// The handler's fields for a line read by the scan, then (where `parse`)
// by the parse where the scan leaves it, when the envelope's own fields are
// of the kinds its record takes; null for any other line.
TurnHandler* read_turn_line(std::string_view text, bool parse) {
  TurnHandler* parsed = scan_turn_line(text);
  if (parsed == nullptr && parse) parsed = parse_turn_line(text);
  if (parsed == nullptr) return nullptr;
  const auto& v = parsed->values;
  if (v[kEventId].kind != VK::Text || v[kSeq].kind != VK::Count || v[kStamp].kind != VK::Text ||
      v[kSource].kind != VK::Text || v[kKind].kind != VK::Text || !text_or_nothing(v[kThread]) ||
      !text_or_nothing(v[kTurn]) || v[kEvent].kind != VK::Object) {
    return nullptr;
  }
  return parsed;
}

// A provider metadata value read for the first time is remembered by its
// text, for the lines that repeat it.
void remember_read_metadata(const TurnHandler& h, std::string_view text,
                            const std::optional<tr::TranscriptItem>& item) {
  if (h.repeated != nullptr || h.metadata_at == std::string_view::npos) return;
  const auto* metadata = item ? std::get_if<tr::ProviderMetadata>(&*item) : nullptr;
  const std::size_t end = metadata == nullptr ? std::string_view::npos : h.metadata_end;
  if (end != std::string_view::npos) {
    remember_metadata(text.substr(h.metadata_at, end - h.metadata_at), metadata->value);
  }
}

std::optional<EventEnvelope> turn_envelope(std::string_view text, bool parse) {
  const CurrentLine line(text);
  TurnHandler* parsed = read_turn_line(text, parse);
  if (parsed == nullptr) return std::nullopt;
  TurnHandler& h = *parsed;
  const auto& v = h.values;
  try {
    std::optional<ev::KelvoEvent> event = event_of(h);
    if (!event) return std::nullopt;
    EventEnvelope envelope{std::string(v[kEventId].view),
                           v[kSeq].count,
                           read_text<kelvo_base::DateTime>(v[kStamp]),
                           read_text<ev::EventSource>(v[kSource]),
                           std::string(v[kKind].view),
                           optional_text(v[kThread]),
                           optional_text(v[kTurn]),
                           std::move(*event)};
    const auto* appended = ev::get_if<EventKind::TranscriptItemAppended>(envelope.event);
    if (appended != nullptr) remember_read_metadata(h, text, appended->item);
    return envelope;
  } catch (const std::exception&) {
    return std::nullopt;  // a time stamp or name its reader refuses
  }
}

}  // namespace

void look_at_turn_line(std::string_view line, LineNote& note) {
  if (line.size() > std::numeric_limits<std::uint32_t>::max()) return;
  // The place both the scan and the parse look at first (the writer's
  // item), found by its 'P' and 'M', which a line seldom holds so spaced.
  static_assert(kMetadataWrapper[2] == 'P' && kMetadataWrapper[10] == 'M');
  const std::size_t wrapper = kelvo_base::find_by_byte_pair(line, kMetadataWrapper, 0, 2, 10);
  if (wrapper == std::string_view::npos) return;
  const std::size_t at = wrapper + kMetadataWrapper.size();
  if (at >= line.size() || (line[at] != '{' && line[at] != '[')) return;
  // A value this look checked lately is one the fold read lately, and
  // finds among those it saw (a repeat is read as the first one was, not
  // checked again): no note for it. Kept as the fold keeps its own.
  struct Checked {
    std::string text;
    std::uint64_t used = 0;  // 0: empty
  };
  thread_local std::array<Checked, kSeenMetadata> checked;
  thread_local std::uint64_t clock = 0;
  const std::string_view value = line.substr(at);
  for (Checked& seen : checked) {
    if (seen.used != 0 && value.starts_with(seen.text)) {
      seen.used = ++clock;
      return;
    }
  }
  MetadataNote noted;
  bool over = false;
  const std::size_t end = PlainValue<KeyPlaces>(line, KeyPlaces{line, noted, over}).end_of(at);
  if (end == std::string_view::npos) return;  // the fold's to judge, as ever
  noted.at = static_cast<std::uint32_t>(at);
  noted.end = static_cast<std::uint32_t>(end);
  if (!over) put_note(note, noted);
  if (end - at <= kLongestSeenMetadata) {
    Checked* slot = &checked[0];
    for (Checked& seen : checked) {
      if (seen.used < slot->used) slot = &seen;
    }
    slot->text.assign(line.substr(at, end - at));
    slot->used = ++clock;
  }
}

kelvo_base::DateTime read_stamp(std::string_view text) {
  constexpr std::size_t kToTheSecond = 19;  // YYYY-MM-DDTHH:MM:SS
  // The nanoseconds of a UTC fraction tail (".digits" then "Z"), read as
  // the full parser reads them (nine digits at most count); false for any
  // other tail.
  const auto utc_fraction = [](std::string_view tail, std::uint32_t& nanos) {
    const std::size_t size = tail.size();
    if (size < 3 || tail[0] != '.' || (tail[size - 1] != 'Z' && tail[size - 1] != 'z')) return false;
    if (std::endian::native == std::endian::little && size == 11) {
      // Nine digits, as the writer gives them: the first eight at once.
      std::uint64_t eight;
      std::memcpy(&eight, tail.data() + 1, sizeof eight);
      const auto ninth = static_cast<unsigned>(static_cast<unsigned char>(tail[9]) - '0');
      // Each byte's high half a 3 and its low half at most 9 (adding 6 then carries into no high half).
      constexpr std::uint64_t kHigh = 0xF0F0F0F0F0F0F0F0u;
      constexpr std::uint64_t kThrees = 0x3030303030303030u;
      if ((eight & kHigh) != kThrees || ((eight + 0x0606060606060606u) & kHigh) != kThrees || ninth > 9) {
        return false;
      }
      // The first digit is the lowest byte: pairs, then fours, then all eight.
      std::uint64_t v = eight & 0x0F0F0F0F0F0F0F0Fu;
      v = (v * 2561) >> 8 & 0x00FF00FF00FF00FFu;
      v = (v * 6553601) >> 16 & 0x0000FFFF0000FFFFu;
      v = (v * 42949672960001u) >> 32;
      nanos = static_cast<std::uint32_t>(v) * 10 + ninth;
      return true;
    }
    std::uint32_t value = 0;
    const char* const digits = tail.data() + 1;
    const std::size_t count = size - 2;
    for (std::size_t i = 0; i < count; ++i) {
      const auto digit = static_cast<unsigned>(static_cast<unsigned char>(digits[i]) - '0');
      if (digit > 9) return false;
      if (i < 9) value = value * 10 + digit;
    }
    for (std::size_t i = count; i < 9; ++i) value *= 10;
    nanos = value;
    return true;
  };
  // The date and time to the second of the last stamp read in full, when
  // it had a UTC fraction tail: a stamp that shares them reads alike but
  // for its fraction, which alone is read.
  thread_local std::string last;
  thread_local std::int64_t last_seconds = 0;
  std::uint32_t nanos = 0;
  if (last.size() == kToTheSecond && text.size() > kToTheSecond && same_bytes(text.data(), last.data(), kToTheSecond) &&
      utc_fraction(std::string_view(text.data() + kToTheSecond, text.size() - kToTheSecond), nanos)) {
    return kelvo_base::DateTime::from_unix(last_seconds, nanos, 0);
  }
  kelvo_base::DateTime parsed = kelvo_base::parse_rfc3339(text);
  if (text.size() > kToTheSecond && utc_fraction(text.substr(kToTheSecond), nanos)) {
    last.assign(text.substr(0, kToTheSecond));
    last_seconds = parsed.unix_seconds();
  } else {
    last.clear();
  }
  return parsed;
}

std::optional<EventEnvelope> read_turn_envelope(std::string_view text) { return turn_envelope(text, true); }

bool read_turn_step(std::string_view text, TurnStep& step) {
  const CurrentLine line(text);
  TurnHandler* parsed = read_turn_line(text, true);
  if (parsed == nullptr) return false;
  TurnHandler& h = *parsed;
  const auto& v = h.values;
  try {
    if (!step_of(h, text, step)) return false;
    // The envelope's stamp and source are read as checks, as its reader reads them.
    (void)read_text<kelvo_base::DateTime>(v[kStamp]);
    (void)read_text<ev::EventSource>(v[kSource]);
    remember_read_metadata(h, text, step.item);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

std::optional<TurnStep> read_turn_step(std::string_view text) {
  TurnStep step;
  if (!read_turn_step(text, step)) return std::nullopt;
  return step;
}

std::optional<EventEnvelope> scan_turn_envelope(std::string_view text) { return turn_envelope(text, false); }

std::size_t scanned_event_key(std::string_view text) noexcept {
  if (scanned_line.data != text.data() || scanned_line.size != text.size()) return std::string_view::npos;
  return scanned_line.event_key_at;
}

}  // namespace kelvo_ext_jsonl_thread_store::store
