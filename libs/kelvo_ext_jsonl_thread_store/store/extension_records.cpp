#include "kelvo_ext_jsonl_thread_store/store/extension_records.hpp"

#include <array>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "kelvo_base/shared_text.hpp"
#include "kelvo_ext_jsonl_thread_store/store/line_parser.hpp"
#include "kelvo_ext_jsonl_thread_store/store/plain_json.hpp"

namespace kelvo_ext_jsonl_thread_store::store {

namespace {

namespace bj = boost::json;
namespace es = kelvo_api::extension_state;

// The objects of a record line, outermost first.
enum class RecordPlace : std::uint8_t { Record, ScopeTag, ScopeFields };

// The fields kept, by place; each may be given once.
enum RecordField : int {
  kExtension,
  kKey,
  kScope,
  kVersion,
  kValue,
  kWorkspace,
  kThread,
  kTurnId,
  kFields
};

class RecordHandler {
 public:
  static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);

  std::array<std::string, kFields> texts;
  std::uint32_t seen = 0;  // the fields given, as a bit set
  std::string scope_tag;   // "Global", or the tag of the scope's object
  std::uint64_t version = 0;
  kelvo_base::Json value;

  void reset() {
    for (std::string& text : texts) text.clear();
    seen = 0;
    scope_tag.clear();
    version = 0;
    value = kelvo_base::Json();
    tree_.clear();
    places_.clear();
    key_.clear();
    pending_ = kFields;
    wrapped_ = false;
  }

  bool on_document_begin(bj::error_code&) { return true; }
  bool on_document_end(bj::error_code&) { return true; }
  bool on_object_begin(bj::error_code& ec) {
    if (tree_.building()) return open(true);
    if (places_.empty()) {
      places_.push_back(RecordPlace::Record);
      return true;
    }
    if (pending_ == kValue) return open(true);
    if (pending_ == kScope && places_.back() == RecordPlace::Record) {
      taken(kScope);
      places_.push_back(RecordPlace::ScopeTag);
      return true;
    }
    if (places_.back() == RecordPlace::ScopeTag && wrapped_) {
      places_.push_back(RecordPlace::ScopeFields);
      wrapped_ = false;
      return true;
    }
    return fail(ec);
  }
  bool on_object_end(std::size_t, bj::error_code& ec) {
    if (tree_.building()) return close();
    if (places_.back() == RecordPlace::ScopeTag && scope_tag.empty()) return fail(ec);  // {}
    places_.pop_back();
    return true;
  }
  bool on_array_begin(bj::error_code& ec) {
    if (tree_.building() || pending_ == kValue) return open(false);
    return fail(ec);
  }
  bool on_array_end(std::size_t, bj::error_code& ec) {
    if (tree_.building()) return close();
    return fail(ec);
  }
  bool on_key_part(bj::string_view s, std::size_t, bj::error_code&) {
    if (tree_.building()) {
      tree_.key_part(view(s), true);
    } else {
      key_.append(s.data(), s.size());
    }
    return true;
  }
  bool on_key(bj::string_view s, std::size_t, bj::error_code& ec) {
    if (tree_.building()) {
      tree_.key(view(s), true);
      return true;
    }
    key_.append(s.data(), s.size());
    const RecordPlace place = places_.back();
    RecordField field = kFields;
    if (place == RecordPlace::Record) {
      field = key_ == "extension_id" ? kExtension
              : key_ == "key"        ? kKey
              : key_ == "scope"      ? kScope
              : key_ == "schema_version" ? kVersion
              : key_ == "value"      ? kValue
                                     : kFields;
    } else if (place == RecordPlace::ScopeTag) {
      // One tag, of a scope with fields.
      if (!scope_tag.empty() || (key_ != "Workspace" && key_ != "Thread" && key_ != "Turn")) return fail(ec);
      scope_tag = key_;
      key_.clear();
      wrapped_ = true;
      return true;
    } else {
      field = key_ == "workspace" && scope_tag == "Workspace" ? kWorkspace
              : key_ == "thread_id" && scope_tag != "Workspace" ? kThread
              : key_ == "turn_id" && scope_tag == "Turn"        ? kTurnId
                                                                : kFields;
    }
    key_.clear();
    if (field == kFields || (seen & bit(field)) != 0) return fail(ec);  // unknown, or given again
    pending_ = field;
    return true;
  }
  bool on_string_part(bj::string_view s, std::size_t, bj::error_code& ec) {
    if (tree_.building()) {
      tree_.string_part(view(s), true);
      return true;
    }
    if (!text_field()) return fail(ec);
    texts[static_cast<std::size_t>(pending_)].append(s.data(), s.size());
    return true;
  }
  bool on_string(bj::string_view s, std::size_t, bj::error_code& ec) {
    if (tree_.building()) {
      tree_.string(view(s), true);
      return true;
    }
    if (pending_ == kScope) {
      texts[kScope].append(s.data(), s.size());
      if (texts[kScope] != "Global") return fail(ec);
      scope_tag = "Global";
      taken(kScope);
      return true;
    }
    if (!text_field()) return fail(ec);
    texts[static_cast<std::size_t>(pending_)].append(s.data(), s.size());
    taken(pending_);
    return true;
  }
  bool on_number_part(bj::string_view s, bj::error_code&) {
    if (tree_.building()) tree_.number_part(view(s));
    return true;
  }
  bool on_int64(std::int64_t v, bj::string_view, bj::error_code& ec) {
    if (tree_.building()) {
      tree_.integer(v, true);
      return true;
    }
    if (pending_ != kVersion || v < 0) return fail(ec);
    return take_version(static_cast<std::uint64_t>(v), ec);
  }
  bool on_uint64(std::uint64_t v, bj::string_view, bj::error_code& ec) {
    if (tree_.building()) {
      tree_.integer(v, true);
      return true;
    }
    if (pending_ != kVersion) return fail(ec);
    return take_version(v, ec);
  }
  bool on_double(double, bj::string_view s, bj::error_code& ec) {
    if (!tree_.building() || !tree_.fraction(view(s), true)) return fail(ec);
    return true;
  }
  bool on_bool(bool v, bj::error_code& ec) {
    if (!tree_.building()) return fail(ec);
    tree_.boolean(v, true);
    return true;
  }
  bool on_null(bj::error_code& ec) {
    if (!tree_.building()) return fail(ec);
    tree_.null();
    return true;
  }
  bool on_comment_part(bj::string_view, bj::error_code&) { return true; }
  bool on_comment(bj::string_view, bj::error_code&) { return true; }

  static constexpr std::uint32_t bit(RecordField field) { return 1u << static_cast<unsigned>(field); }

 private:
  static std::string_view view(bj::string_view s) noexcept { return {s.data(), s.size()}; }
  static bool fail(bj::error_code& ec) {
    ec = bj::error::syntax;
    return false;
  }
  bool text_field() const noexcept {
    return pending_ == kExtension || pending_ == kKey || pending_ == kWorkspace || pending_ == kThread ||
           pending_ == kTurnId;
  }
  void taken(RecordField field) {
    seen |= bit(field);
    pending_ = kFields;
  }
  bool take_version(std::uint64_t v, bj::error_code& ec) {
    if (v > std::numeric_limits<std::uint32_t>::max()) return fail(ec);
    version = v;
    taken(kVersion);
    return true;
  }
  bool open(bool object) {
    if (!tree_.building()) taken(kValue);
    tree_.open(object);
    return true;
  }
  bool close() {
    (void)tree_.close(value);
    return true;
  }

  TreeParts tree_;  // the value being built
  std::vector<RecordPlace> places_;
  std::string key_;
  RecordField pending_ = kFields;  // the field whose value comes next
  bool wrapped_ = false;     // the scope's tag was read, its fields come next
};

// The texts of the last records read in the writer's form, by member: a
// long log repeats some of them record after record (the thread's id, the
// ownership's name), and a text that came in the two records before is
// shared with them instead of copied again. Shared, a text costs two
// allocations (its buffer and the count): not worth it for a text met once
// or twice (a time stamp, a turn's id), nor for one short enough to sit
// inside its string.
struct LastText {
  std::string text;
  int repeats = 0;  // how many records in a row before this one gave it
  std::shared_ptr<const std::string> shared;
};
constexpr std::size_t kMostMembers = 16;
constexpr std::size_t kInsideString = 15;
thread_local std::array<LastText, kMostMembers> last_texts;

kelvo_base::Json member_text(std::size_t member, std::string_view text) {
  if (text.size() <= kInsideString) return kelvo_base::Json(text);
  LastText& last = last_texts[member];
  if (last.text != text) {
    last.text.assign(text);
    last.repeats = 0;
    last.shared.reset();
    return kelvo_base::Json(text);
  }
  if (!last.shared && ++last.repeats >= 2) last.shared = std::make_shared<const std::string>(text);
  if (last.shared) return kelvo_base::Json(last.shared);
  return kelvo_base::Json(text);
}

// The scope's ids of the last records read in the writer's form: a
// thread's records all name its id, a turn's records its id, each in its
// scope and (a lifecycle record's) in its value again. One shared text
// stands for each of those, not a string each.
struct LastIds {
  kelvo_base::SharedText thread;
  kelvo_base::SharedText turn;
};
thread_local LastIds last_ids;

kelvo_base::SharedText shared_id(kelvo_base::SharedText& last, std::string_view text) {
  if (last.str() != text) last = kelvo_base::SharedText(text);
  return last;
}

// A value's member that repeats one of its scope's ids shares its text.
kelvo_base::Json member_of(std::size_t member, std::string_view text, const es::ExtensionStoreScope& scope) {
  if (text.size() > kInsideString) {
    const kelvo_base::SharedText* thread = nullptr;
    const kelvo_base::SharedText* turn = nullptr;
    if (const auto* in_turn = std::get_if<es::Turn>(&scope)) {
      thread = &in_turn->thread_id;
      turn = &in_turn->turn_id;
    } else if (const auto* in_thread = std::get_if<es::Thread>(&scope)) {
      thread = &in_thread->thread_id;
    }
    if (thread != nullptr && *thread == text) return kelvo_base::Json(thread->shared());
    if (turn != nullptr && *turn == text) return kelvo_base::Json(turn->shared());
  }
  return member_text(member, text);
}

// The record of a line in the writer's very form (its fields in the
// writer's order, texts without escapes) whose value is an object of such
// texts under keys given once, read without the parse: the record the parse
// and the handler give that line. Nothing for any other line. A long
// thread's log is mostly such lines: a turn's lifecycle records.
bool read_written_record(std::string_view text, std::vector<es::ExtensionStateRecord>& into) {
  PlainScan scan(text, 0);
  std::string_view extension;
  std::string_view key;
  if (!scan.take("{\"extension_id\":\"") || !scan.plain_text(extension) || !scan.take(",\"key\":\"") ||
      !scan.plain_text(key) || !scan.take(",\"scope\":")) {
    return false;
  }
  es::ExtensionStoreScope scope;
  std::string_view first;
  std::string_view second;
  if (scan.take("\"Global\"")) {
    scope = es::Global{};
  } else if (scan.take("{\"Turn\":{\"thread_id\":\"")) {
    if (!scan.plain_text(first) || !scan.take(",\"turn_id\":\"") || !scan.plain_text(second) || !scan.take("}}")) {
      return false;
    }
    scope = es::Turn{shared_id(last_ids.thread, first), shared_id(last_ids.turn, second)};
  } else if (scan.take("{\"Thread\":{\"thread_id\":\"")) {
    if (!scan.plain_text(first) || !scan.take("}}")) return false;
    scope = es::Thread{shared_id(last_ids.thread, first)};
  } else if (scan.take("{\"Workspace\":{\"workspace\":\"")) {
    if (!scan.plain_text(first) || !scan.take("}}")) return false;
    scope = es::Workspace{std::string(first)};
  } else {
    return false;
  }
  std::uint64_t version = 0;
  if (!scan.take(",\"schema_version\":") || !scan.count(version) || version > std::numeric_limits<std::uint32_t>::max() ||
      !scan.take(",\"value\":{")) {
    return false;
  }
  // The members are built once all are known: the object gets its room once.
  std::array<std::pair<std::string_view, std::string_view>, kMostMembers> members;
  std::size_t count = 0;
  if (!scan.take("}")) {
    do {
      if (count == kMostMembers) return false;
      auto& [name, member] = members[count];
      if (!scan.take("\"") || !scan.plain_text(name) || !scan.take(":\"") || !scan.plain_text(member)) {
        return false;
      }
      for (std::size_t i = 0; i < count; ++i) {
        if (members[i].first == name) return false;  // the parse marks a key given twice
      }
      ++count;
    } while (scan.take(","));
    if (!scan.take("}")) return false;
  }
  if (!scan.take("}")) return false;
  scan.space();
  if (!scan.at_end()) return false;
  kelvo_base::JsonObject value;
  value.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    value.push_back_new(std::string(members[i].first), member_of(i, members[i].second, scope));
  }
  // Built where it is kept: moving a record costs about what making it does.
  es::ExtensionStateRecord& record = into.emplace_back();
  record.extension_id.assign(extension);
  record.key.assign(key);
  record.scope = std::move(scope);
  record.schema_version = static_cast<std::uint32_t>(version);
  record.value = kelvo_base::Json(std::move(value));
  return true;
}

}  // namespace

bool read_extension_record(std::string_view text, std::vector<es::ExtensionStateRecord>& into) {
  if (read_written_record(text, into)) return true;
  RecordHandler* parsed = parse_line_with<RecordHandler>(text);
  if (parsed == nullptr) return false;
  RecordHandler& h = *parsed;
  using R = RecordHandler;
  constexpr std::uint32_t kRecord =
      R::bit(kExtension) | R::bit(kKey) | R::bit(kScope) | R::bit(kVersion) | R::bit(kValue);
  if ((h.seen & kRecord) != kRecord || has_duplicate_marks(h.value)) return false;
  const std::uint32_t scope_fields = h.seen & ~kRecord;
  es::ExtensionStoreScope scope;
  if (h.scope_tag == "Global" && scope_fields == 0) {
    scope = es::Global{};
  } else if (h.scope_tag == "Workspace" && scope_fields == R::bit(kWorkspace)) {
    scope = es::Workspace{std::move(h.texts[kWorkspace])};
  } else if (h.scope_tag == "Thread" && scope_fields == R::bit(kThread)) {
    scope = es::Thread{std::move(h.texts[kThread])};
  } else if (h.scope_tag == "Turn" && scope_fields == (R::bit(kThread) | R::bit(kTurnId))) {
    scope = es::Turn{std::move(h.texts[kThread]), std::move(h.texts[kTurnId])};
  } else {
    return false;
  }
  into.push_back(es::ExtensionStateRecord{std::move(h.texts[kExtension]), std::move(h.texts[kKey]), std::move(scope),
                                          static_cast<std::uint32_t>(h.version), std::move(h.value)});
  return true;
}


}  // namespace kelvo_ext_jsonl_thread_store::store
