#include "kelvo_ext_jsonl_thread_store/store/item_marks.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <cstring>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "kelvo_base/time.hpp"
#include "kelvo_ext_jsonl_thread_store/store/line_notes.hpp"
#include "kelvo_ext_jsonl_thread_store/store/line_parser.hpp"
#include "kelvo_ext_jsonl_thread_store/store/plain_json.hpp"

namespace kelvo_ext_jsonl_thread_store::store {

namespace {

namespace bj = boost::json;
using kelvo_api::thread::ItemEventMark;

// The objects whose fields are checked: the envelope, its event and the
// event's item or delta (only their tags and the item's id: the rest is
// the body the mark does not need). Anything inside those bodies is free.
enum class Place : std::uint8_t { Envelope, Event, Item, Delta, Free };

enum class Want : std::uint8_t { Any, Text, Count, Object };

// A field of a checked object: its key, the value it must hold, and where
// its text goes (when kept).
struct Field {
  std::string_view key;
  Want want;
  int slot;  // index into MarkHandler::texts_, or -1
};

// Slots of the texts kept.
enum Slot : int { kTurn, kStamp, kEventType, kItemIdOfDelta, kDeltaType, kItemType, kItemId, kSlots };

constexpr std::array kEnvelopeFields = {
    Field{"seq", Want::Count, -1},          Field{"eventId", Want::Text, -1},
    Field{"threadId", Want::Text, -1},      Field{"turnId", Want::Text, kTurn},
    Field{"timestamp", Want::Text, kStamp}, Field{"event", Want::Object, -1},
};
constexpr std::array kEventFields = {
    Field{"type", Want::Text, kEventType},
    Field{"itemId", Want::Text, kItemIdOfDelta},
    Field{"delta", Want::Object, -1},
    Field{"item", Want::Object, -1},
};
constexpr std::array kItemFields = {Field{"type", Want::Text, kItemType}, Field{"id", Want::Text, kItemId}};
constexpr std::array kDeltaFields = {Field{"type", Want::Text, kDeltaType}};

class MarkHandler {
 public:
  static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);

  std::array<std::string, kSlots> texts;
  std::uint32_t seen = 0;  // bit per (place, field): see bit()
  std::uint64_t seq = 0;

  // Ready for the next line; the buffers keep their capacity.
  void reset() {
    for (std::string& text : texts) text.clear();
    seen = 0;
    seq = 0;
    places_.clear();
    key_.clear();
    want_ = Want::Any;
    target_ = nullptr;
  }

  bool on_document_begin(bj::error_code&) { return true; }
  bool on_document_end(bj::error_code&) { return true; }
  bool on_object_begin(bj::error_code& ec) {
    Place place = Place::Free;
    if (places_.empty()) {
      place = Place::Envelope;
    } else if (want_ == Want::Object) {
      place = key_ == "event" ? Place::Event : key_ == "item" ? Place::Item : Place::Delta;
      key_.clear();
    } else if (!value_ok(Want::Object, ec)) {
      return false;
    }
    want_ = Want::Any;
    places_.push_back(place);
    return true;
  }
  bool on_object_end(std::size_t, bj::error_code&) {
    places_.pop_back();
    return true;
  }
  bool on_array_begin(bj::error_code& ec) {
    if (places_.empty() || !value_ok(Want::Any, ec)) return fail(ec);
    places_.push_back(Place::Free);
    return true;
  }
  bool on_array_end(std::size_t, bj::error_code&) {
    places_.pop_back();
    return true;
  }
  bool on_key_part(bj::string_view s, std::size_t, bj::error_code&) {
    if (places_.back() != Place::Free) key_.append(s.data(), s.size());
    return true;
  }
  bool on_key(bj::string_view s, std::size_t, bj::error_code& ec) {
    const Place place = places_.back();
    if (place == Place::Free) return true;
    key_.append(s.data(), s.size());
    const Field* field = find_field(place, key_);
    if (field == nullptr) {  // passed over, as the full reader does
      want_ = Want::Any;
      target_ = nullptr;
      key_.clear();
      return true;
    }
    const std::uint32_t flag = bit(place, *field);
    if ((seen & flag) != 0) return fail(ec);  // a repeated field
    seen |= flag;
    want_ = field->want;
    target_ = field->slot < 0 ? nullptr : &texts[static_cast<std::size_t>(field->slot)];
    if (want_ != Want::Object) key_.clear();  // an object's key names its place
    return true;
  }
  bool on_string_part(bj::string_view s, std::size_t, bj::error_code& ec) {
    if (!value_ok(Want::Text, ec)) return false;
    want_ = Want::Text;  // the rest of the same text
    if (target_ != nullptr) target_->append(s.data(), s.size());
    return true;
  }
  bool on_string(bj::string_view s, std::size_t, bj::error_code& ec) {
    if (!value_ok(Want::Text, ec)) return false;
    if (target_ != nullptr) target_->append(s.data(), s.size());
    done();
    return true;
  }
  bool on_number_part(bj::string_view, bj::error_code&) { return true; }
  bool on_int64(std::int64_t value, bj::string_view, bj::error_code& ec) {
    if (want_ == Want::Count) {
      if (value < 0) return fail(ec);
      seq = static_cast<std::uint64_t>(value);
      done();
      return true;
    }
    return scalar(ec);
  }
  bool on_uint64(std::uint64_t value, bj::string_view, bj::error_code& ec) {
    if (want_ == Want::Count) {
      seq = value;
      done();
      return true;
    }
    return scalar(ec);
  }
  // The full reader owns the range checks of fractions and of integers
  // beyond 64 bits.
  bool on_double(double, bj::string_view, bj::error_code& ec) { return fail(ec); }
  bool on_bool(bool, bj::error_code& ec) { return scalar(ec); }
  bool on_null(bj::error_code& ec) { return scalar(ec); }
  bool on_comment_part(bj::string_view, bj::error_code&) { return true; }
  bool on_comment(bj::string_view, bj::error_code&) { return true; }

  static constexpr std::uint32_t bit(Place place, const Field& field) {
    const auto base = place == Place::Envelope ? 0u : place == Place::Event ? 8u : place == Place::Item ? 16u : 24u;
    const std::span<const Field> fields = fields_of(place);
    return 1u << (base + static_cast<std::uint32_t>(&field - fields.data()));
  }
  static constexpr std::span<const Field> fields_of(Place place) {
    switch (place) {
      case Place::Envelope: return kEnvelopeFields;
      case Place::Event: return kEventFields;
      case Place::Item: return kItemFields;
      case Place::Delta: return kDeltaFields;
      case Place::Free: break;
    }
    return {};
  }

 private:
  static const Field* find_field(Place place, std::string_view key) {
    for (const Field& field : fields_of(place)) {
      if (field.key == key) return &field;
    }
    return nullptr;
  }
  static bool fail(bj::error_code& ec) {
    ec = bj::error::syntax;
    return false;
  }
  // A value where `want_` asks for one of kind `kind` (Any: none asked).
  bool value_ok(Want kind, bj::error_code& ec) {
    if (want_ == Want::Any || want_ == kind) return true;
    return fail(ec);
  }
  bool scalar(bj::error_code& ec) {
    if (want_ != Want::Any) return fail(ec);
    return true;
  }
  void done() {
    want_ = Want::Any;
    target_ = nullptr;
  }

  std::vector<Place> places_;
  std::string key_;
  Want want_ = Want::Any;
  std::string* target_ = nullptr;
};

constexpr std::uint32_t seen_bit(Place place, std::size_t index) {
  return MarkHandler::bit(place, MarkHandler::fields_of(place)[index]);
}

// Every envelope field's bit: worked out once, not on every line.
constexpr std::uint32_t kEnvelopeSeen = [] {
  std::uint32_t seen = 0;
  for (std::size_t i = 0; i < kEnvelopeFields.size(); ++i) seen |= seen_bit(Place::Envelope, i);
  return seen;
}();
template <Place place, std::size_t index>
constexpr std::uint32_t kSeen = seen_bit(place, index);

// What follows the fields a written line's mark reads (the rest of the
// item after its id, or of the delta after its type, and the closing
// braces), for the texts the scan took lately: a text taken once is taken
// again as it is. A thread's raw items repeat their payloads turn after
// turn (the model profile segments), so do many item ends.
constexpr std::size_t kTakenRests = 32;  // a multiple of 4, at most 32 (a bit set of them)
constexpr std::size_t kLongestTakenRest = 4 * 1024;
// The slots are found by their keys (the text's size and kind), compared
// a few at a time: every line of a long log asks, and most find nothing.
struct TakenRests {
  alignas(16) std::array<std::uint32_t, kTakenRests> keys{};  // rest_key of each slot's text; 0: free
  std::array<std::string, kTakenRests> texts;
  std::array<std::uint64_t, kTakenRests> used{};  // when each was last taken
  std::uint64_t clock = 0;
};
thread_local TakenRests taken_rests;

// The key of a rest of `size` bytes (at most kLongestTakenRest): never 0.
std::uint32_t rest_key(std::size_t size, bool item) noexcept {
  return static_cast<std::uint32_t>((size << 1) | (item ? 1u : 0u)) + 1;
}

bool rest_taken_before(std::string_view rest, bool item) {
  if (rest.size() > kLongestTakenRest) return false;  // never kept
  TakenRests& taken = taken_rests;
  const std::uint32_t key = rest_key(rest.size(), item);
  std::uint32_t matches = 0;  // a bit per slot of this key
#if defined(__SSE2__)
  const __m128i wanted = _mm_set1_epi32(static_cast<int>(key));
  for (std::size_t i = 0; i < kTakenRests; i += 4) {
    const __m128i keys = _mm_load_si128(reinterpret_cast<const __m128i*>(&taken.keys[i]));
    const int same = _mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(keys, wanted)));
    matches |= static_cast<std::uint32_t>(same) << i;
  }
#else
  for (std::size_t i = 0; i < kTakenRests; ++i) {
    if (taken.keys[i] == key) matches |= 1u << i;
  }
#endif
  while (matches != 0) {
    const auto i = static_cast<std::size_t>(__builtin_ctz(matches));
    matches &= matches - 1;
    if (std::memcmp(taken.texts[i].data(), rest.data(), rest.size()) == 0) {
      taken.used[i] = ++taken.clock;
      return true;
    }
  }
  return false;
}

void remember_rest(std::string_view rest, bool item) {
  if (rest.size() > kLongestTakenRest) return;
  TakenRests& taken = taken_rests;
  std::size_t slot = 0;  // the one taken longest ago (a free one first)
  for (std::size_t i = 1; i < kTakenRests; ++i) {
    if (taken.used[i] < taken.used[slot]) slot = i;
  }
  taken.texts[slot].assign(rest);
  taken.keys[slot] = rest_key(rest.size(), item);
  taken.used[slot] = ++taken.clock;
}

// Whether the rest of a line, from the item's members after its id (or the
// delta's after its type) on, is plain JSON that closes the item (or
// delta), the event and the envelope, naming no field the mark reader
// reads of the item ("type", "id") or delta ("type") again: the parse would
// then give the mark reader nothing more than it read already.
// Past the parser's white space from `p`. Written lines hold none: one
// compare tells most bytes apart.
[[gnu::always_inline]] inline void skip_space(const char*& p, const char* end) noexcept {
  while (p != end && static_cast<unsigned char>(*p) <= ' ' && (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r')) {
    ++p;
  }
}

// Past an integer the parser reads as an int64 (PlainScan's number: up to
// 18 digits, no leading zero, no "-0", no fraction or exponent after it).
[[gnu::always_inline]] inline bool plain_integer(const char*& p, const char* end) noexcept {
  if (*p == '-') {
    ++p;
    if (p == end || *p == '0') return false;
  }
  const char* const first = p;
  while (p != end && *p >= '0' && *p <= '9') ++p;
  const std::ptrdiff_t digits = p - first;
  if (digits == 0 || digits > 18 || (*first == '0' && digits > 1)) return false;
  return p == end || (*p != '.' && *p != 'e' && *p != 'E');
}

template <std::size_t N>
[[gnu::always_inline]] inline bool take_literal(const char*& p, const char* end, const char (&bytes)[N]) noexcept {
  constexpr std::size_t size = N - 1;
  if (static_cast<std::size_t>(end - p) < size || !same_bytes(p, bytes, size)) return false;
  p += size;
  return true;
}

// The scan of PlainScan::rest_of_object(3, refused) and the two closing
// braces after it, in one flat loop: the rest of a raw item is a payload of
// many short tokens, where a call per token and a space check before each
// were most of the reading's instructions. It takes exactly what that scan
// takes: plain JSON, no deeper than PlainScan::kDeepest, the item's (or
// delta's) own members naming no key in `refused` and none with an escape.
// `texts` (when given) learns where the rest's texts are, each from its
// first byte to its closing quote, as offsets from `p`: its values' and its
// deeper keys' (not the item's or delta's own keys, which name fields).
struct TextSpan {
  std::uint32_t first;
  std::uint32_t quote;
};

bool plain_rest_closes(const char* p, const char* end, std::initializer_list<std::string_view> refused,
                       std::vector<TextSpan>* texts) {
  const char* const begin = p;
  const auto note_text = [&](const char* first) {
    if (texts != nullptr) {
      texts->push_back({static_cast<std::uint32_t>(first - begin), static_cast<std::uint32_t>(p - 1 - begin)});
    }
  };
  constexpr int kOwn = 3;  // the envelope, the event, the item or delta
  enum class Next : std::uint8_t { AfterValue, Value, Key };
  Next next = Next::AfterValue;
  int depth = kOwn;
  std::uint64_t arrays = 0;  // bit (depth - kOwn - 1): that container is an array
  const auto in_array = [&] { return depth > kOwn && ((arrays >> (depth - kOwn - 1)) & 1u) != 0; };
  while (true) {
    if (p == end) return false;
    if (static_cast<unsigned char>(*p) <= ' ') {
      skip_space(p, end);
      if (p == end) return false;
    }
    switch (next) {
      case Next::AfterValue: {
        const char c = *p++;
        if (c == ',') {
          next = in_array() ? Next::Value : Next::Key;
          continue;
        }
        if (c != (in_array() ? ']' : '}')) return false;
        if (depth == kOwn) {
          skip_space(p, end);
          if (p == end || *p != '}') return false;
          ++p;
          skip_space(p, end);
          if (p == end || *p != '}') return false;
          ++p;
          skip_space(p, end);
          return p == end;
        }
        --depth;
        continue;
      }
      case Next::Key:
        // Members one after another while each holds a text, the most
        // common member, without a turn of the loop for each token.
        while (true) {
          if (*p != '"') return false;
          const char* const key = ++p;
          bool escaped = false;
          if (!plain_string(p, end, &escaped)) return false;
          if (depth != kOwn) note_text(key);
          if (depth == kOwn) {
            if (escaped) return false;
            const std::string_view name(key, static_cast<std::size_t>(p - 1 - key));
            for (std::string_view no : refused) {
              if (name == no) return false;
            }
          }
          if (p == end) return false;
          if (*p != ':') {
            skip_space(p, end);
            if (p == end || *p != ':') return false;
          }
          ++p;
          if (p == end || *p != '"') {
            next = Next::Value;
            break;
          }
          const char* const value = ++p;
          if (!plain_string(p, end, nullptr)) return false;
          note_text(value);
          if (end - p < 2 || p[0] != ',' || p[1] != '"') {
            next = Next::AfterValue;
            break;
          }
          ++p;
        }
        continue;
      case Next::Value: break;
    }
    switch (*p) {
      case '{':
      case '[': {
        if (depth + 1 > PlainScan::kDeepest) return false;
        const bool array = *p == '[';
        ++p;
        ++depth;
        const std::uint64_t bit = std::uint64_t{1} << (depth - kOwn - 1);
        arrays = array ? arrays | bit : arrays & ~bit;
        skip_space(p, end);
        if (p != end && *p == (array ? ']' : '}')) {
          ++p;
          --depth;
          next = Next::AfterValue;
        } else {
          next = array ? Next::Value : Next::Key;
        }
        continue;
      }
      case '"': {
        const char* const value = ++p;
        if (!plain_string(p, end, nullptr)) return false;
        note_text(value);
        break;
      }
      case 't':
        if (!take_literal(p, end, "true")) return false;
        break;
      case 'f':
        if (!take_literal(p, end, "false")) return false;
        break;
      case 'n':
        if (!take_literal(p, end, "null")) return false;
        break;
      default:
        if (!plain_integer(p, end)) return false;
        break;
    }
    next = Next::AfterValue;
  }
}

// Rests scanned lately, kept with where their texts are: a rest that is
// one of them with one text's bytes changed (a turn's answer, a call's id)
// is as plain as it was when the new text is plain ASCII, and closes as it
// did, so it need not be scanned token by token again. Most of a long
// log's rests that are not repeated whole are such.
constexpr std::size_t kPatterns = 4;
struct Pattern {
  std::string text;
  std::vector<TextSpan> texts;  // in order
  bool item = false;
};
struct Patterns {
  std::array<Pattern, kPatterns> kept;
  std::size_t next = 0;
};
thread_local Patterns patterns;

// How many bytes `a` and `b` have alike from their starts (from their ends
// when `from_end`), at most `most`.
std::size_t alike(const char* a, const char* b, std::size_t most, bool from_end) noexcept {
  std::size_t n = 0;
  if (!from_end) {
    while (n + 8 <= most && same_bytes(a + n, b + n, 8)) n += 8;
    while (n < most && a[n] == b[n]) ++n;
  } else {
    while (n + 8 <= most && same_bytes(a - n - 8, b - n - 8, 8)) n += 8;
    while (n < most && a[-1 - static_cast<std::ptrdiff_t>(n)] == b[-1 - static_cast<std::ptrdiff_t>(n)]) ++n;
  }
  return n;
}

// Whether `rest` is the pattern's text with the bytes of one of its texts
// (one alone) changed into plain ASCII.
bool one_text_changed(const Pattern& pattern, std::string_view rest) noexcept {
  const std::string_view was = pattern.text;
  const std::size_t shorter = std::min(was.size(), rest.size());
  const std::size_t head = alike(was.data(), rest.data(), shorter, false);
  if (head == shorter && was.size() == rest.size()) return true;
  const std::size_t tail = alike(was.data() + was.size(), rest.data() + rest.size(), shorter - head, true);
  // The bytes changed: [head, was.size() - tail) of the pattern's.
  const std::size_t changed_end = was.size() - tail;
  const auto within = std::lower_bound(pattern.texts.begin(), pattern.texts.end(), head,
                                       [](const TextSpan& span, std::size_t at) { return span.quote < at; });
  if (within == pattern.texts.end() || within->first > head || changed_end > within->quote) return false;
  // The text in the new rest: from the same first byte to its quote, moved
  // by the change of size (the quote is among the bytes alike at the end).
  const std::size_t quote = within->quote + rest.size() - was.size();
  const std::size_t size = quote - within->first;
  return plain_run(rest.data() + within->first, rest.data() + quote) == size;
}

bool like_a_pattern(std::string_view rest, bool item) noexcept {
  if (rest.size() > kLongestTakenRest) return false;
  for (const Pattern& pattern : patterns.kept) {
    if (pattern.item == item && !pattern.text.empty() && one_text_changed(pattern, rest)) return true;
  }
  return false;
}

bool rest_closes(std::string_view text, std::size_t at, bool item) {
  const std::string_view rest = text.substr(at);
  if (rest_taken_before(rest, item)) return true;
  // Not remembered whole: such a rest (a turn's own answer) rarely comes
  // again as it is, and the pattern answers for it as cheaply.
  if (like_a_pattern(rest, item)) return true;
  const char* const end = text.data() + text.size();
  Pattern* const kept = rest.size() <= kLongestTakenRest ? &patterns.kept[patterns.next] : nullptr;
  std::vector<TextSpan>* const texts = kept != nullptr ? &kept->texts : nullptr;
  if (texts != nullptr) texts->clear();
  const bool closes = item ? plain_rest_closes(rest.data(), end, {"type", "id"}, texts)
                           : plain_rest_closes(rest.data(), end, {"type"}, texts);
  if (kept != nullptr) {
    if (closes) {
      kept->text.assign(rest);
      kept->item = item;
      patterns.next = (patterns.next + 1) % kPatterns;
    } else {
      kept->text.clear();
    }
  }
  if (!closes) return false;
  remember_rest(rest, item);
  return true;
}

// What the mark is made of: the handler's fields after a parse, or the
// same read straight off a line in the writer's form.
struct MarkFields {
  std::uint32_t seen = 0;
  std::uint64_t seq = 0;
  std::array<std::string_view, kSlots> texts;
};

MarkFields fields_of(const MarkHandler& h) {
  MarkFields fields{h.seen, h.seq, {}};
  for (std::size_t i = 0; i < fields.texts.size(); ++i) fields.texts[i] = h.texts[i];
  return fields;
}

// The fields the parse of a line in the writer's form gives the handler
// (its fields in the writer's order, each once, its texts without
// escapes), the parse itself skipped; false for any other line.
bool read_written_line(std::string_view text, MarkFields& fields) {
  PlainScan scan(text, 0);
  std::string_view ignored;
  const auto text_into = [&](Slot slot) { return scan.plain_text(fields.texts[slot]); };
  if (!scan.take("{\"seq\":") || !scan.count(fields.seq) || !scan.take(",\"eventId\":\"") ||
      !scan.plain_text(ignored) || !scan.take(",\"threadId\":\"") || !scan.plain_text(ignored) ||
      !scan.take(",\"turnId\":\"") || !text_into(kTurn) || !scan.take(",\"timestamp\":\"") || !text_into(kStamp) ||
      !scan.take(",\"event\":{\"type\":\"") || !text_into(kEventType)) {
    return false;
  }
  std::uint32_t seen = kEnvelopeSeen | kSeen<Place::Event, 0>;
  if (scan.take(",\"item\":{\"type\":\"")) {
    if (!text_into(kItemType) || !scan.take(",\"id\":\"") || !text_into(kItemId) ||
        !rest_closes(text, scan.at(), true)) {
      return false;
    }
    seen |= kSeen<Place::Event, 3> | kSeen<Place::Item, 0> | kSeen<Place::Item, 1>;
  } else if (scan.take(",\"itemId\":\"")) {
    if (!text_into(kItemIdOfDelta) || !scan.take(",\"delta\":{\"type\":\"") || !text_into(kDeltaType) ||
        !rest_closes(text, scan.at(), false)) {
      return false;
    }
    seen |= kSeen<Place::Event, 1> | kSeen<Place::Event, 2> | kSeen<Place::Delta, 0>;
  } else {
    return false;
  }
  fields.seen = seen;
  return true;
}

// read_written_line's answer for a line, learnt ahead of its parse
// (line_notes.hpp): whether it took the line, and the fields as places in
// the line.
struct WrittenNote {
  bool written = false;
  std::uint32_t seen = 0;
  std::uint64_t seq = 0;
  std::array<std::uint32_t, kSlots> at{};
  std::array<std::uint32_t, kSlots> size{};
};

// read_written_line(text, fields), from the note where the line has one.
bool written_line(std::string_view text, MarkFields& fields) {
  WrittenNote note;
  if (!note_of(text, note)) return read_written_line(text, fields);
  if (!note.written) return false;
  fields.seen = note.seen;
  fields.seq = note.seq;
  for (std::size_t i = 0; i < fields.texts.size(); ++i) fields.texts[i] = text.substr(note.at[i], note.size[i]);
  return true;
}

// try_parse_rfc3339's judgement of a stamp. A stamp whose date and time to
// the second are those of the last one taken, followed by a fraction and
// "Z" (as the last one was), reads alike: only the fraction is looked at.
bool stamp_reads(std::string_view stamp) {
  constexpr std::size_t kToTheSecond = 19;  // YYYY-MM-DDTHH:MM:SS
  const auto utc_fraction = [](std::string_view tail) {
    if (tail == "Z" || tail == "z") return true;
    if (tail.size() < 3 || tail.front() != '.' || (tail.back() != 'Z' && tail.back() != 'z')) return false;
    return std::all_of(tail.begin() + 1, tail.end() - 1, [](char c) { return c >= '0' && c <= '9'; });
  };
  thread_local std::string last;
  if (!last.empty() && stamp.size() > kToTheSecond &&
      stamp.substr(0, kToTheSecond) == std::string_view(last).substr(0, kToTheSecond) &&
      utc_fraction(stamp.substr(kToTheSecond))) {
    return true;
  }
  if (!kelvo_base::try_parse_rfc3339(stamp)) return false;
  if (stamp.size() > kToTheSecond && utc_fraction(stamp.substr(kToTheSecond))) {
    last.assign(stamp);
  } else {
    last.clear();
  }
  return true;
}

// A text against a name, by a few loads: asked several times of every line
// of a long log, where a call to compare the two each time cost more.
[[gnu::always_inline]] inline bool is(std::string_view value, std::string_view name) noexcept {
  return value.size() == name.size() && same_bytes(value.data(), name.data(), name.size());
}

bool is_one_of(std::string_view value, std::initializer_list<std::string_view> names) {
  for (std::string_view name : names) {
    if (is(value, name)) return true;
  }
  return false;
}

// Where the marks' ids are kept: two ids per line of a long log were most
// of its reading's allocations. A turn's marks name its id, an item's
// started, delta and completed marks its id: a text the last marks named
// is shared with them, any other is copied into a block that many marks
// share (a block lives while a mark views it).
class MarkRoom {
 public:
  kelvo_api::thread::MarkText turn(std::string_view id) {
    if (last_turn_.view() != id) last_turn_ = kept(id);
    return last_turn_;
  }
  kelvo_api::thread::MarkText item(std::string_view id) {
    for (const kelvo_api::thread::MarkText& named : items_) {
      if (named.view() == id && !named.empty()) return named;
    }
    kelvo_api::thread::MarkText made = kept(id);
    items_[next_item_] = made;
    next_item_ = (next_item_ + 1) % items_.size();
    return made;
  }

 private:
  // Small: a thread keeps its last block (and those its last marks view)
  // after the marks are gone.
  static constexpr std::size_t kBlock = 4 * 1024;
  static constexpr std::size_t kLongestInBlock = 512;  // a longer id has room of its own

  kelvo_api::thread::MarkText kept(std::string_view text) {
    if (text.empty() || text.size() > kLongestInBlock) return kelvo_api::thread::MarkText(text);
    if (block_ == nullptr || kBlock - used_ < text.size()) {
      block_ = std::make_shared_for_overwrite<char[]>(kBlock);
      used_ = 0;
    }
    char* at = block_.get() + used_;
    std::memcpy(at, text.data(), text.size());
    used_ += text.size();
    return kelvo_api::thread::MarkText(std::shared_ptr<const char>(block_, at), std::string_view(at, text.size()));
  }

  std::shared_ptr<char[]> block_;
  std::size_t used_ = 0;
  kelvo_api::thread::MarkText last_turn_;
  std::array<kelvo_api::thread::MarkText, 4> items_;  // the last items named, a ring
  std::size_t next_item_ = 0;
};
thread_local MarkRoom mark_room;

void fill(ItemEventMark& into, const MarkFields& h, ItemEventMark::Kind kind, std::string_view item_id,
          bool reasoning) {
  into.seq = h.seq;
  into.turn_id = mark_room.turn(h.texts[kTurn]);
  into.item_id = mark_room.item(item_id);
  into.kind = kind;
  into.reasoning = reasoning;
}

}  // namespace

void look_at_item_event_line(std::string_view line, LineNote& note) {
  if (line.size() > std::numeric_limits<std::uint32_t>::max()) return;
  MarkFields fields;
  WrittenNote noted;
  noted.written = read_written_line(line, fields);
  if (noted.written) {
    noted.seen = fields.seen;
    noted.seq = fields.seq;
    for (std::size_t i = 0; i < fields.texts.size(); ++i) {
      // A field not read stays an empty view: the empty text at the start.
      const std::string_view field = fields.texts[i];
      noted.at[i] = field.empty() ? 0 : static_cast<std::uint32_t>(field.data() - line.data());
      noted.size[i] = static_cast<std::uint32_t>(field.size());
    }
  }
  put_note(note, noted);
}

bool read_item_mark(std::string_view text, ItemEventMark& into) {
  MarkFields h;
  if (!written_line(text, h)) {
    const MarkHandler* parsed = parse_line_with<MarkHandler>(text);
    if (parsed == nullptr) return false;
    h = fields_of(*parsed);
  }
  const auto has = [&h](std::uint32_t bits) { return (h.seen & bits) == bits; };
  if (!has(kEnvelopeSeen) || !has(kSeen<Place::Event, 0>) || !stamp_reads(h.texts[kStamp])) return false;
  const std::string_view type = h.texts[kEventType];
  if (is(type, "itemDelta")) {
    if (!has(kSeen<Place::Event, 1> | kSeen<Place::Event, 2> | kSeen<Place::Delta, 0>)) return false;
    const std::string_view delta = h.texts[kDeltaType];
    if (!is_one_of(delta, {"agentMessageText", "reasoningText", "reasoningSummaryPartAdded", "reasoningSummaryText"})) {
      return false;
    }
    fill(into, h, ItemEventMark::Kind::Delta, h.texts[kItemIdOfDelta], !is(delta, "agentMessageText"));
    return true;
  }
  const bool started = is(type, "itemStarted");
  if (!started && !is(type, "itemCompleted")) return false;
  if (!has(kSeen<Place::Event, 3> | kSeen<Place::Item, 0> | kSeen<Place::Item, 1>)) return false;
  const std::string_view item = h.texts[kItemType];
  if (!is_one_of(item, {"userMessage", "agentMessage", "reasoning", "toolExecution", "routingDecision", "compaction",
                        "error", "raw"})) {
    return false;
  }
  fill(into, h, started ? ItemEventMark::Kind::Started : ItemEventMark::Kind::Completed, h.texts[kItemId],
       is(item, "reasoning"));
  return true;
}


}  // namespace kelvo_ext_jsonl_thread_store::store
