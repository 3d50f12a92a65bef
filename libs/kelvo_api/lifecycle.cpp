#include "kelvo_api/lifecycle.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <exception>
#include <memory>
#include <utility>

#include "kelvo_base/error.hpp"
#include "kelvo_base/text.hpp"

namespace kelvo_api::lifecycle {

namespace {

using extension_state::ExtensionStateRecord;

bool is_corruption_marker(const ExtensionStateRecord& state) {
  return state.extension_id == kLifecycleExtensionId && state.key == kTurnLifecycleCorruptionKey;
}

// What one marker adds to the corrupt count. A marker whose count cannot be
// read still stands for at least one lost record, so it adds 1.
std::uint64_t marker_count(const kelvo_base::Json& value) {
  if (const kelvo_base::Json* count = value.find(kCorruptionCountKey); count && count->is_uint()) {
    return count->get_uint();
  }
  return 1;
}

// A lifecycle record as its stored state holds it: its ids are its scope's
// (which read_lifecycle checks are the same texts), shared rather than
// copied, for a long thread's snapshot reads thousands of these.
struct RecordView {
  const extension_state::Turn* ids = nullptr;
  std::string_view turn;  // ids->turn_id, at hand for the sort
  TurnLifecycleState state = TurnLifecycleState::Running;
  TurnCleanupState cleanup = TurnCleanupState::NotRequested;
  std::optional<TurnLifecycleReason> reason;
  TurnCleanupOwnership ownership = TurnCleanupOwnership::RuntimeTaskOnly;
  kelvo_base::DateTime timestamp;

  std::string_view turn_id() const noexcept { return turn; }
  TurnLifecycleRecord record() const { return record(ids->thread_id); }
  // With `thread`, a text equal to its own thread id.
  TurnLifecycleRecord record(const kelvo_base::SharedText& thread) const {
    return TurnLifecycleRecord{thread, ids->turn_id, state, cleanup, reason, ownership, timestamp};
  }
};

// The fields a stored value gives, its ids viewed in place until they are
// checked against the scope's.
struct ValueView {
  std::string_view thread_id;
  std::string_view turn_id;
  RecordView fields;
};

ValueView view_of(const TurnLifecycleRecord& record) {
  return ValueView{record.thread_id.str(), record.turn_id.str(),
                   RecordView{nullptr, {}, record.state, record.cleanup, record.reason, record.ownership,
                              record.timestamp}};
}

// Two texts alike, compared in place: a long thread's records are read by
// the ten thousand, and a compare made as a call cost more than the rest of
// reading a member.
inline bool same(std::string_view a, std::string_view b) noexcept {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size()) == 0;
}

// The value JsonCodec<E>::parse reads `text` as, its names and then its
// aliases.
template <class E>
std::optional<E> named_value(std::string_view text) noexcept {
  for (const auto& n : kelvo_base::JsonCodec<E>::spec.names) {
    if (same(n.name, text)) return n.value;
  }
  for (const auto& n : kelvo_base::JsonCodec<E>::spec.aliases) {
    if (same(n.name, text)) return n.value;
  }
  return std::nullopt;
}

// The time of a text in the form this program writes, at offset zero
// ("2027-01-04T23:04:36.208785074Z": the seconds' fraction optional, of
// one to nine digits), read in place as try_parse_rfc3339 reads it;
// nothing for any other text, which is left to that reader (a long
// thread's snapshot reads one per stored record).
std::optional<kelvo_base::DateTime> quick_utc_stamp(std::string_view text) noexcept {
  if (text.size() < 20 || text.size() > 30 || text.back() != 'Z') return std::nullopt;
  const auto digits = [&text](std::size_t at, std::size_t count, unsigned& into) {
    unsigned value = 0;
    for (std::size_t i = at; i < at + count; ++i) {
      if (text[i] < '0' || text[i] > '9') return false;
      value = value * 10 + static_cast<unsigned>(text[i] - '0');
    }
    into = value;
    return true;
  };
  unsigned year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!digits(0, 4, year) || text[4] != '-' || !digits(5, 2, month) || text[7] != '-' || !digits(8, 2, day) ||
      text[10] != 'T' || !digits(11, 2, hour) || text[13] != ':' || !digits(14, 2, minute) || text[16] != ':' ||
      !digits(17, 2, second)) {
    return std::nullopt;
  }
  std::uint32_t nanos = 0;
  if (text.size() > 20) {
    const std::size_t count = text.size() - 21;  // between "." and "Z"
    unsigned fraction = 0;
    if (text[19] != '.' || count == 0 || !digits(20, count, fraction)) return std::nullopt;
    nanos = fraction;
    for (std::size_t i = count; i < 9; ++i) nanos *= 10;
  }
  const bool leap = year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
  constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // A leap second, and what is out of range, are the reader's to judge.
  if (month < 1 || month > 12 || day < 1 || day > kDays[month - 1] + (month == 2 && leap ? 1 : 0) || hour > 23 ||
      minute > 59 || second > 59) {
    return std::nullopt;
  }
  // Days since 1970-01-01 of the civil date (in eras of 400 years, each
  // starting on a 1 March).
  const std::int64_t y = static_cast<std::int64_t>(year) - (month <= 2 ? 1 : 0);
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t year_of_era = y - era * 400;
  const std::int64_t day_of_year = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const std::int64_t day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  const std::int64_t days = era * 146097 + day_of_era - 719468;
  return kelvo_base::DateTime::from_unix(days * 86400 + hour * 3600 + minute * 60 + second, nanos);
}

template <class E>
bool read_name(const kelvo_base::Json& value, E& into) {
  const std::string* text = value.if_string();
  if (text == nullptr) return false;
  const std::optional<E> named = named_value<E>(*text);
  if (!named) return false;
  into = *named;
  return true;
}

// The record the record reader makes of `value` when `value` is an object
// whose fields are each given once as texts (the reason also as null), the
// required ones all there; nothing for any other value, which is left to
// that reader to take or refuse.
std::optional<ValueView> read_plain(const kelvo_base::Json& value) {
  const kelvo_base::JsonObject* object = value.if_object();
  if (object == nullptr || object->duplicate_keys() != nullptr) return std::nullopt;
  ValueView whole;
  RecordView& view = whole.fields;
  enum : unsigned { kThread = 1, kTurn = 2, kState = 4, kCleanup = 8, kReason = 16, kOwnership = 32, kStamp = 64 };
  unsigned seen = 0;
  const auto once = [&seen](unsigned field) {
    if ((seen & field) != 0) return false;
    seen |= field;
    return true;
  };
  for (const auto& [name, member] : *object) {
    // Views: a compare of a string with a literal would measure the
    // literal first, for every member of thousands of records.
    const std::string_view key = name;
    bool read = true;
    if (same(key, "threadId")) {
      const std::string* text = member.if_string();
      read = once(kThread) && text != nullptr;
      if (read) whole.thread_id = *text;
    } else if (same(key, "turnId")) {
      const std::string* text = member.if_string();
      read = once(kTurn) && text != nullptr;
      if (read) whole.turn_id = *text;
    } else if (same(key, "state")) {
      read = once(kState) && read_name(member, view.state);
    } else if (same(key, "cleanup")) {
      read = once(kCleanup) && read_name(member, view.cleanup);
    } else if (same(key, "reason")) {
      TurnLifecycleReason reason{};
      read = once(kReason) && (member.is_null() || read_name(member, reason));
      if (read && !member.is_null()) view.reason = reason;
    } else if (same(key, "ownership")) {
      read = once(kOwnership) && read_name(member, view.ownership);
    } else if (same(key, "timestamp")) {
      const std::string* text = member.if_string();
      std::optional<kelvo_base::DateTime> stamp;
      if (once(kStamp) && text != nullptr) {
        stamp = quick_utc_stamp(*text);
        if (!stamp) stamp = kelvo_base::try_parse_rfc3339(*text);
      }
      read = stamp.has_value();
      if (read) view.timestamp = *stamp;
    }  // any other key is passed over, as the record reader does
    if (!read) return std::nullopt;
  }
  if ((seen & (kThread | kTurn | kState | kStamp)) != (kThread | kTurn | kState | kStamp)) return std::nullopt;
  return whole;
}

bool is_lifecycle_record(const ExtensionStateRecord& state) {
  return state.extension_id == kLifecycleExtensionId && state.key == kTurnLifecycleKey;
}

// from_extension_state's judgement of a lifecycle record, as a view into
// `state`. Throws as from_extension_state does.
RecordView read_lifecycle(const ExtensionStateRecord& state) {
  if (state.schema_version != kTurnLifecycleSchemaVersion) {
    throw kelvo_base::Error("unsupported turn lifecycle schema version " + std::to_string(state.schema_version));
  }
  std::optional<TurnLifecycleRecord> made;  // holds the texts `view` sees, where the record reader made them
  std::optional<ValueView> view = read_plain(state.value);
  if (!view) {
    try {
      made = kelvo_base::from_json<TurnLifecycleRecord>(state.value);
    } catch (const kelvo_base::JsonError& e) {
      throw kelvo_base::Error(e.what());
    }
    view = view_of(*made);
  }
  const auto* scope = std::get_if<extension_state::Turn>(&state.scope);
  if (!scope) {
    throw kelvo_base::Error("turn lifecycle records must use turn scope");
  }
  if (scope->thread_id.str() != view->thread_id || scope->turn_id.str() != view->turn_id) {
    throw kelvo_base::Error("turn lifecycle record scope does not match its embedded thread and turn identifiers");
  }
  view->fields.ids = scope;
  view->fields.turn = scope->turn_id.str();
  return view->fields;
}

// A record's place in turn-id order: its id's first eight bytes as one
// number (which orders as those bytes do, a short id padded with zeros),
// then the whole id only where those are the same, then its place. A long
// thread's ids are thousands of texts that mostly differ in those bytes.
struct SortKey {
  std::uint64_t prefix = 0;
  std::string_view id;
  std::size_t at = 0;

  friend bool operator<(const SortKey& a, const SortKey& b) noexcept {
    if (a.prefix != b.prefix) return a.prefix < b.prefix;
    if (const int order = a.id.compare(b.id); order != 0) return order < 0;
    return a.at < b.at;
  }
};

std::uint64_t prefix_of(std::string_view id) noexcept {
  std::uint64_t out = 0;
  for (std::size_t i = 0; i < 8; ++i) {
    out = (out << 8) | (i < id.size() ? static_cast<unsigned char>(id[i]) : 0u);
  }
  return out;
}

// The newest record of each turn, in turn-id order, and how many lifecycle
// records could not be used. Views into `states`.
struct LatestViews {
  std::vector<RecordView> records;
  std::uint64_t failed_count = 0;
};

LatestViews latest_views(std::span<const ExtensionStateRecord> states) {
  LatestViews out;
  // Of two records of one turn, the later instant wins (instants, not
  // texts: offsets differ between writers), and a tie goes to the later
  // append: the last of the latest, which a run of one turn's records in a
  // row can settle at once (a turn's records mostly come so).
  const auto newer = [](const RecordView& candidate, const RecordView& held) {
    return candidate.timestamp >= held.timestamp;
  };
  std::vector<RecordView> all;
  for (const ExtensionStateRecord& state : states) {
    if (!is_lifecycle_record(state)) continue;
    try {
      RecordView view = read_lifecycle(state);
      if (!all.empty() && same(all.back().turn_id(), view.turn_id())) {
        if (newer(view, all.back())) all.back() = view;
      } else {
        all.push_back(view);
      }
    } catch (const std::exception&) {
      // A damaged record must not hide the readable ones: it is only counted.
      out.failed_count = kelvo_base::saturating_add<std::uint64_t>(out.failed_count, 1);
    }
  }
  // Then each turn's runs in stored order: by turn id, then place.
  std::vector<SortKey> order;
  order.reserve(all.size());
  for (std::size_t i = 0; i < all.size(); ++i) order.push_back(SortKey{prefix_of(all[i].turn), all[i].turn, i});
  std::sort(order.begin(), order.end());
  out.records.reserve(order.size());
  for (std::size_t i = 0; i < order.size();) {
    const RecordView* newest = &all[order[i].at];
    std::size_t j = i + 1;
    for (; j < order.size() && same(order[j].id, newest->turn_id()); ++j) {
      if (newer(all[order[j].at], *newest)) newest = &all[order[j].at];
    }
    out.records.push_back(*newest);
    i = j;
  }
  return out;
}

}  // namespace

ExtensionStateRecord TurnLifecycleRecord::extension_state() const {
  kelvo_base::Json value;
  try {
    value = kelvo_base::to_json(*this);
  } catch (const kelvo_base::JsonError& e) {
    throw kelvo_base::Error(e.what());
  }
  return ExtensionStateRecord{std::string(kLifecycleExtensionId), std::string(kTurnLifecycleKey),
                              extension_state::Turn{thread_id, turn_id}, kTurnLifecycleSchemaVersion,
                              std::move(value)};
}

std::optional<TurnLifecycleRecord> TurnLifecycleRecord::from_extension_state(const ExtensionStateRecord& state) {
  if (!is_lifecycle_record(state)) return std::nullopt;
  return read_lifecycle(state).record();
}

LatestTurnLifecycleRecords latest_turn_lifecycle_records(const std::vector<ExtensionStateRecord>& states) {
  const LatestViews latest = latest_views(states);
  LatestTurnLifecycleRecords out;
  for (const RecordView& view : latest.records) {
    out.records.emplace_hint(out.records.end(), std::string(view.turn_id()), view.record());
  }
  out.failed_count = latest.failed_count;
  return out;
}

TurnLifecycleSnapshot turn_lifecycle_snapshot(const std::vector<ExtensionStateRecord>& states) {
  return turn_lifecycle_snapshot_of_run(states);
}

TurnLifecycleSnapshot turn_lifecycle_snapshot_of_run(std::span<const ExtensionStateRecord> states) {
  std::uint64_t corrupt = 0;
  for (const ExtensionStateRecord& state : states) {
    if (is_corruption_marker(state)) corrupt = kelvo_base::saturating_add(corrupt, marker_count(state.value));
  }
  const LatestViews latest = latest_views(states);
  TurnLifecycleSnapshot snapshot;
  snapshot.records.reserve(latest.records.size());
  // The records share a thread id of the snapshot's own, not the stored
  // states' one: those are let go on another thread meanwhile, and a count
  // that two threads change at once costs each change a cache miss.
  kelvo_base::SharedText thread;
  for (const RecordView& view : latest.records) {
    const kelvo_base::SharedText& stored = view.ids->thread_id;
    if (thread.str() != stored.str()) thread = kelvo_base::SharedText(stored.str());
    snapshot.records.push_back(view.record(thread));
  }
  snapshot.corrupt_record_count = kelvo_base::saturating_add(corrupt, latest.failed_count);
  return snapshot;
}

namespace {

// An enum's JSON text, written once per value and shared from then on.
template <class E>
class SharedNames {
 public:
  kelvo_base::Json operator()(E value) {
    for (const auto& [known, text] : made_) {
      if (known == value) return kelvo_base::Json(text);
    }
    kelvo_base::Json written = kelvo_base::to_json(value);
    const std::string* name = written.if_string();
    if (name == nullptr) return written;  // not a text: nothing to share
    made_.emplace_back(value, std::make_shared<const std::string>(*name));
    return kelvo_base::Json(made_.back().second);
  }

 private:
  std::vector<std::pair<E, std::shared_ptr<const std::string>>> made_;
};

// The text append_rfc3339 writes for a time at offset zero of the years
// 0000 to 9999, made in place (the general writer grows its text a
// character at a time: a long thread's answer writes thousands); nothing
// for any other time, which is left to that writer.
std::optional<std::string> utc_stamp_text(const kelvo_base::DateTime& time) {
  constexpr std::int64_t kFirst = -62167219200;  // 0000-01-01T00:00:00Z
  constexpr std::int64_t kLast = 253402300799;   // 9999-12-31T23:59:59Z
  const std::int64_t seconds = time.unix_seconds();
  if (time.offset_minutes() != 0 || seconds < kFirst || seconds > kLast) return std::nullopt;
  constexpr std::int64_t kDay = 86400;
  const std::int64_t days = seconds >= 0 ? seconds / kDay : -((-seconds + kDay - 1) / kDay);
  const std::int64_t second_of_day = seconds - days * kDay;
  // The civil date of a day count from 1970-01-01 (in eras of 400 years,
  // each starting on a 1 March).
  const std::int64_t z = days + 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t day_of_era = z - era * 146097;
  const std::int64_t year_of_era =
      (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const std::int64_t day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  const std::int64_t month_index = (5 * day_of_year + 2) / 153;
  const std::int64_t day = day_of_year - (153 * month_index + 2) / 5 + 1;
  const std::int64_t month = month_index < 10 ? month_index + 3 : month_index - 9;
  const std::int64_t year = year_of_era + era * 400 + (month <= 2 ? 1 : 0);

  char text[32];
  const auto put = [&text](std::size_t at, std::int64_t value, std::size_t width) {
    for (std::size_t i = width; i > 0; --i) {
      text[at + i - 1] = static_cast<char>('0' + value % 10);
      value /= 10;
    }
  };
  put(0, year, 4);
  text[4] = '-';
  put(5, month, 2);
  text[7] = '-';
  put(8, day, 2);
  text[10] = 'T';
  put(11, second_of_day / 3600, 2);
  text[13] = ':';
  put(14, second_of_day / 60 % 60, 2);
  text[16] = ':';
  put(17, second_of_day % 60, 2);
  std::size_t size = 19;
  if (std::uint32_t nanos = time.nanoseconds(); nanos != 0) {
    text[size++] = '.';
    std::size_t width = 9;
    while (nanos % 10 == 0) {
      nanos /= 10;
      --width;
    }
    put(size, nanos, width);
    size += width;
  }
  text[size++] = 'Z';
  return std::string(text, size);
}

kelvo_base::Json stamp_json(const kelvo_base::DateTime& time) {
  if (std::optional<std::string> text = utc_stamp_text(time)) return kelvo_base::Json(std::move(*text));
  return kelvo_base::to_json(time);
}

}  // namespace

kelvo_base::Json turn_lifecycle_snapshot_json(TurnLifecycleSnapshot&& snapshot) {
  SharedNames<TurnLifecycleState> states;
  SharedNames<TurnCleanupState> cleanups;
  SharedNames<TurnLifecycleReason> reasons;
  SharedNames<TurnCleanupOwnership> ownerships;
  // One thread id of the answer's own, as the names are; records that
  // share one buffer are known by it without a look at the text.
  std::shared_ptr<const std::string> thread;
  const std::string* thread_seen = nullptr;
  // The members in json_record's order, the reason only when there is
  // one. Each record's object starts as a copy of the one of its layout,
  // keys and all, and its values are set then: copied, a member costs a
  // third of what making it does.
  std::array<kelvo_base::JsonObject, 2> layouts;  // without and with a reason
  for (const bool with_reason : {false, true}) {
    kelvo_base::JsonObject& layout = layouts[with_reason ? 1 : 0];
    layout.reserve(with_reason ? 7 : 6);
    for (const char* key : {"threadId", "turnId", "state", "cleanup", "reason", "ownership", "timestamp"}) {
      if (with_reason || std::string_view(key) != "reason") layout.push_back_new(key, kelvo_base::Json());
    }
  }
  kelvo_base::JsonArray records;
  records.reserve(snapshot.records.size());
  for (TurnLifecycleRecord& record : snapshot.records) {
    const std::string* buffer = record.thread_id.shared().get();
    if (!thread || (buffer != thread_seen && *thread != record.thread_id.str())) {
      thread = std::make_shared<const std::string>(record.thread_id.str());
    }
    thread_seen = buffer;
    kelvo_base::JsonObject object(layouts[record.reason ? 1 : 0]);
    auto member = object.begin();
    (member++)->second = kelvo_base::Json(thread);
    // Handed on, its count untouched: a long snapshot's turn ids each count
    // in a cache line last written on other threads, a miss apiece.
    (member++)->second = kelvo_base::Json(std::move(record.turn_id).release());
    (member++)->second = states(record.state);
    (member++)->second = cleanups(record.cleanup);
    if (record.reason) (member++)->second = reasons(*record.reason);
    (member++)->second = ownerships(record.ownership);
    member->second = stamp_json(record.timestamp);
    records.emplace_back(std::move(object));
  }
  snapshot.records.clear();
  kelvo_base::JsonObject out;
  out.push_back_new("records", kelvo_base::Json(std::move(records)));
  out.push_back_new("corruptRecordCount", kelvo_base::Json(snapshot.corrupt_record_count));
  return kelvo_base::Json(std::move(out));
}

ExtensionStateRecord turn_lifecycle_corruption_marker(std::string_view thread_id, std::uint64_t count) {
  return ExtensionStateRecord{std::string(kLifecycleExtensionId), std::string(kTurnLifecycleCorruptionKey),
                              extension_state::Thread{std::string(thread_id)}, kTurnLifecycleSchemaVersion,
                              kelvo_base::Json{{std::string(kCorruptionCountKey), count}}};
}

}  // namespace kelvo_api::lifecycle
