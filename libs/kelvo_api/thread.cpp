#include "kelvo_api/thread.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo_api/inference_events.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_base/json_record.hpp"
#include "kelvo_base/text.hpp"

namespace kelvo_api::thread {
namespace {

constexpr std::string_view kInvalidSavedThreadId = "invalid saved thread id";

bool is_control(char32_t c) noexcept { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

}  // namespace

bool is_synthetic_event_thread_id(std::string_view thread_id) noexcept {
  return thread_id == kRuntimeThreadId || thread_id == kThreadWorkflowThreadId || thread_id == kAppServerThreadId;
}

void validate_saved_thread_id(std::string_view thread_id) {
  const auto invalid = [] { throw kelvo_base::Error(std::string(kInvalidSavedThreadId)); };
  if (thread_id.empty() || kelvo_base::trim(thread_id) != thread_id || thread_id.front() == '.') invalid();
  if (thread_id.find_first_of("*:/?\\") != std::string_view::npos) invalid();
  for (std::size_t pos = 0; pos < thread_id.size();) {
    const kelvo_base::Utf8Char ch = kelvo_base::decode_utf8(thread_id, pos);
    // Ids become folder names: bytes that are not UTF-8 have no place there.
    if (!ch.valid || is_control(ch.value)) invalid();
    pos += ch.length;
  }
  if (is_synthetic_event_thread_id(thread_id)) invalid();
}

std::filesystem::path validate_thread_workspace(std::string_view workspace) {
  const std::string_view trimmed = kelvo_base::trim(workspace);
  if (trimmed.empty()) throw kelvo_base::Error("thread workspace is required");
  if (trimmed.front() != '/') {
    throw kelvo_base::Error("thread workspace must be an absolute path: " + std::string(trimmed));
  }
  return std::filesystem::path(std::string(trimmed));
}

TurnIdSet::TurnIdSet(std::initializer_list<std::string_view> ids) {
  for (std::string_view id : ids) insert(id);
}

namespace {

bool is_ascii(std::string_view bytes) noexcept {
  return std::all_of(bytes.begin(), bytes.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// What JSON writes as it is: printable ASCII but the quote and the backslash.
bool is_plain(std::string_view bytes) noexcept {
  return std::all_of(bytes.begin(), bytes.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b >= 0x20 && b < 0x80 && b != '"' && b != '\\';
  });
}

}  // namespace

std::size_t TurnIdSet::Ids::lower_bound(std::string_view id) const noexcept {
  std::size_t low = 0;
  std::size_t high = size();
  while (low < high) {
    const std::size_t mid = low + (high - low) / 2;
    if ((*this)[mid] < id) {
      low = mid + 1;
    } else {
      high = mid;
    }
  }
  return low;
}

void TurnIdSet::Ids::insert(std::size_t at, std::string_view id) {
  const std::size_t offset = at == 0 ? 0 : ends[at - 1];
  bytes.insert(offset, id);
  ends.insert(ends.begin() + static_cast<std::ptrdiff_t>(at), offset);
  for (std::size_t i = at; i < ends.size(); ++i) ends[i] += id.size();
  ascii = ascii && is_ascii(id);
  plain = plain && is_plain(id);
}

std::string_view TurnIdSet::operator[](std::size_t i) const noexcept {
  if (recent_) {
    // Those recent ids that stand before the i-th are `skipped`.
    const auto found = std::lower_bound(recent_->at.begin(), recent_->at.end(), i);
    const auto skipped = static_cast<std::size_t>(found - recent_->at.begin());
    if (found != recent_->at.end() && *found == i) return (*recent_)[skipped];
    return (*base_)[i - skipped];
  }
  return (*base_)[i];
}

bool TurnIdSet::contains(std::string_view id) const noexcept {
  for (const Ids* ids : {static_cast<const Ids*>(base_.get()), static_cast<const Ids*>(recent_.get())}) {
    if (ids == nullptr) continue;
    const std::size_t at = ids->lower_bound(id);
    if (at < ids->size() && (*ids)[at] == id) return true;
  }
  return false;
}

bool TurnIdSet::insert(std::string_view id) {
  if (contains(id)) return false;
  const std::size_t in_base = base_ ? base_->lower_bound(id) : 0;
  auto recent = recent_ ? std::make_shared<Recent>(*recent_) : std::make_shared<Recent>();
  const std::size_t at = recent->lower_bound(id);
  recent->insert(at, id);
  for (std::size_t i = at; i < recent->at.size(); ++i) ++recent->at[i];
  recent->at.insert(recent->at.begin() + static_cast<std::ptrdiff_t>(at), in_base + at);
  recent_ = std::move(recent);
  if (recent_->size() > kMostRecent) fold();
  return true;
}

void TurnIdSet::fold() {
  auto made = std::make_shared<Ids>();
  made->bytes.reserve((base_ ? base_->bytes.size() : 0) + recent_->bytes.size());
  made->ends.reserve(size());
  for (std::size_t i = 0; i < size(); ++i) {
    made->bytes.append((*this)[i]);
    made->ends.push_back(made->bytes.size());
  }
  made->ascii = ascii();
  made->plain = plain();
  base_ = std::move(made);
  recent_.reset();
}

bool operator==(const TurnIdSet& a, const TurnIdSet& b) noexcept {
  const auto same = [](const TurnIdSet::Ids* x, const TurnIdSet::Ids* y) {
    if (x == y) return true;
    if (x == nullptr || y == nullptr) return (x == nullptr ? y->size() : x->size()) == 0;
    // Equal sizes and equal ends leave only the bytes to compare.
    return x->ends == y->ends && x->bytes == y->bytes;
  };
  if (a.size() != b.size()) return false;
  // One base: the recent ids tell the sets apart. Neither with recent ids:
  // the bases do.
  if (a.base_ == b.base_ || (!a.recent_ && !b.recent_)) {
    return same(a.base_.get(), b.base_.get()) && same(a.recent_.get(), b.recent_.get());
  }
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

kelvo_base::Json json_write(const TurnIdSet& ids) {
  kelvo_base::JsonArray array;
  array.reserve(ids.size());
  for (std::string_view id : ids) array.emplace_back(std::string(id));
  return kelvo_base::Json(std::move(array));
}

namespace {

// The tree writer's layout of an array of strings, `depth` levels inside
// (pretty), without a tree of thousands of ids between.
void append_ids(std::string& out, const TurnIdSet& ids, bool pretty, std::size_t depth) {
  if (ids.empty()) {
    out += "[]";
    return;
  }
  out += '[';
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i != 0) out += ',';
    if (pretty) {
      out += '\n';
      out.append((depth + 1) * 2, ' ');
    }
    kelvo_base::write_json_string(out, ids[i]);
  }
  if (pretty) {
    out += '\n';
    out.append(depth * 2, ' ');
  }
  out += ']';
}

}  // namespace

void json_append_compact(std::string& out, const TurnIdSet& ids) { append_ids(out, ids, false, 0); }

namespace {

// A thread's metadata is written pretty a few times a turn, each time with
// every counted turn id: the same ids, or those of the write before and the
// turn's own. The last few layouts are kept with the ids they were made
// from (a copy of the set, which shares its ids); one is written again when
// the ids are the same at the same depth, and has an id spliced in when
// they are its ids and one more. Both are told without a look at each id:
// a long thread counts thousands.
class PrettyIdLayouts {
 public:
  // Sets smaller than this are written afresh: the comparison would cost
  // about what the writing does.
  static constexpr std::size_t kLeastIds = 32;

  void write(std::string& out, const TurnIdSet& ids, std::size_t depth) {
    std::lock_guard lock(mutex_);
    for (Layout& layout : layouts_) {
      if (layout.text.empty() || layout.depth != depth) continue;
      if (ids.size() == layout.size() && ids == layout.ids) {
        out += layout.text;
        return;
      }
      if (ids.size() == layout.size() + 1 && layout.splice(ids)) {
        out += layout.text;
        return;
      }
    }
    Layout& layout = layouts_[next_];
    next_ = (next_ + 1) % layouts_.size();
    layout.make(ids, depth);
    out += layout.text;
    if (layout.text.size() > kMostBytes) layout = Layout{};
  }

 private:
  static constexpr std::size_t kMostBytes = std::size_t{1} << 20;
  struct Layout {
    std::size_t depth = 0;
    TurnIdSet ids;
    std::string text;
    std::vector<std::size_t> lines;  // where each id's line (its '\n') starts in `text`

    std::size_t size() const noexcept { return ids.size(); }
    void make(const TurnIdSet& from, std::size_t depth_in) {
      depth = depth_in;
      ids = from;
      lines.clear();
      text.clear();
      lines.reserve(ids.size());
      text += '[';
      for (std::size_t i = 0; i < ids.size(); ++i) {
        if (i != 0) text += ',';
        lines.push_back(text.size());
        text += '\n';
        text.append((depth + 1) * 2, ' ');
        kelvo_base::write_json_string(text, ids[i]);
      }
      text += '\n';
      text.append(depth * 2, ' ');
      text += ']';
    }
    // Becomes the layout of `now` when it holds this layout's ids and one
    // more; false (and unchanged) otherwise. Both sets are in order and
    // each id is there once, so the ids agree up to the new one and differ
    // from there on: it is found by halving, and the guess is checked by
    // adding it to this layout's ids and comparing the sets whole.
    bool splice(const TurnIdSet& now) {
      std::size_t low = 0;
      std::size_t high = size();
      while (low < high) {
        const std::size_t mid = low + (high - low) / 2;
        if (now[mid] == ids[mid]) {
          low = mid + 1;
        } else {
          high = mid;
        }
      }
      const std::size_t at = low;
      TurnIdSet grown = ids;
      if (!grown.insert(now[at]) || !(grown == now)) return false;
      std::string line = "\n";
      line.append((depth + 1) * 2, ' ');
      kelvo_base::write_json_string(line, now[at]);
      // Before the id that now follows it, or after the last one.
      const std::size_t where = at < size() ? lines[at] : text.size() - (depth * 2 + 2);
      if (at < size()) {
        line += ',';
        text.insert(where, line);
      } else {
        line.insert(line.begin(), ',');
        text.insert(where, line);
      }
      for (std::size_t i = at; i < lines.size(); ++i) lines[i] += line.size();
      lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(at), at < size() ? where : where + 1);
      ids = now;
      return true;
    }
  };
  std::mutex mutex_;
  std::array<Layout, 4> layouts_;
  std::size_t next_ = 0;
};

PrettyIdLayouts& pretty_id_layouts() {
  // Never destroyed: metadata may be written on other threads at exit.
  static auto* const layouts = new PrettyIdLayouts;
  return *layouts;
}

}  // namespace

void json_append_pretty(std::string& out, const TurnIdSet& ids, std::size_t depth) {
  if (ids.size() < PrettyIdLayouts::kLeastIds) {
    append_ids(out, ids, true, depth);
    return;
  }
  if (!ids.plain()) {
    pretty_id_layouts().write(out, ids, depth);
    return;
  }
  // Ids that need no escape are their lines' quoted bytes: copied from the
  // set's own blocks, in order, with no layout of them kept beside the set
  // (a long thread's would hold every id once more).
  const std::size_t indent = (depth + 1) * 2;
  const TurnIdSet::Ids* base = ids.base_.get();
  const TurnIdSet::Recent* recent = ids.recent_.get();
  const std::size_t id_bytes = (base ? base->bytes.size() : 0) + (recent ? recent->bytes.size() : 0);
  const std::size_t count = ids.size();
  const std::size_t from = out.size();
  // A line's lead: a comma, its end and indent, the quote.
  std::string lead(indent + 3, ' ');
  lead[0] = ',';
  lead[1] = '\n';
  lead[indent + 2] = '"';
  // A turn's id is 36 bytes: such a line is copied as a block of fixed size
  // (its lead and what follows), then its id over its place, without the
  // call a copy of a length known only now costs.
  constexpr std::size_t kUsualId = 36;
  constexpr std::size_t kBlock = 64;
  std::array<char, kBlock> block{};
  const bool blocks = lead.size() <= kBlock;
  if (blocks) std::memcpy(block.data(), lead.data(), lead.size());
  // Each line, the last line's end and ']'; a block's room past the end is
  // cut off at the end.
  out.resize(from + count * (indent + 4) + id_bytes + depth * 2 + 2 + kBlock);
  // Every line is written with its comma: the first's becomes the '['.
  char* at = out.data() + from;
  const auto line = [&](const char* id, std::size_t size) {
    if (blocks && size == kUsualId) {
      std::memcpy(at, block.data(), kBlock);
      std::memcpy(at + lead.size(), id, kUsualId);
    } else {
      std::memcpy(at, lead.data(), lead.size());
      std::memcpy(at + lead.size(), id, size);
    }
    at += lead.size() + size;
    *at++ = '"';
  };
  // The base's ids up to its `upto`th, from its bytes as they lie.
  std::size_t in_base = 0;
  const auto base_run = [&](std::size_t upto) {
    if (base == nullptr) return;
    const char* bytes = base->bytes.data();
    std::size_t begin = in_base == 0 ? 0 : base->ends[in_base - 1];
    for (; in_base < upto; ++in_base) {
      const std::size_t end = base->ends[in_base];
      line(bytes + begin, end - begin);
      begin = end;
    }
  };
  // The recent ids stand at their places among the base's.
  if (recent != nullptr) {
    for (std::size_t r = 0; r < recent->size(); ++r) {
      base_run(recent->at[r] - r);
      const std::string_view id = (*recent)[r];
      line(id.data(), id.size());
    }
  }
  base_run(base ? base->size() : 0);
  out[from] = '[';
  *at++ = '\n';
  std::memset(at, ' ', depth * 2);
  at += depth * 2;
  *at++ = ']';
  out.resize(static_cast<std::size_t>(at - out.data()));
}

TurnIdSet json_read(kelvo_base::JsonTag<TurnIdSet>, const kelvo_base::Json& json) {
  const kelvo_base::JsonArray* array = json.if_array();
  if (array == nullptr) kelvo_base::throw_invalid_type(json, "a sequence");
  std::vector<std::string_view> ids;
  ids.reserve(array->size());
  std::size_t bytes = 0;
  bool ordered = true;
  for (const kelvo_base::Json& element : *array) {
    const std::string* id = element.if_string();
    if (id == nullptr) kelvo_base::throw_invalid_type(element, "a string");
    ordered = ordered && (ids.empty() || ids.back() < *id);
    ids.push_back(*id);
    bytes += id->size();
  }
  // A stored set is in order already; any other array is put in order.
  if (!ordered) {
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  }
  TurnIdSet set;
  if (ids.empty()) return set;
  auto made = std::make_shared<TurnIdSet::Ids>();
  made->bytes.reserve(bytes);
  made->ends.reserve(ids.size());
  for (std::string_view id : ids) {
    made->bytes.append(id);
    made->ends.push_back(made->bytes.size());
  }
  made->ascii = is_ascii(made->bytes);
  made->plain = is_plain(made->bytes);
  set.base_ = std::move(made);
  return set;
}

bool ThreadUsageMetadata::add_turn_token_usage(std::string_view turn_id, const inference_events::TokenUsage& usage) {
  if (!accounted_turn_ids.insert(turn_id)) return false;
  using kelvo_base::saturating_add;
  prompt_tokens = saturating_add<std::uint64_t>(prompt_tokens, usage.prompt_tokens);
  completion_tokens = saturating_add<std::uint64_t>(completion_tokens, usage.completion_tokens);
  total_tokens = saturating_add<std::uint64_t>(total_tokens, usage.total_tokens);
  cached_prompt_tokens = saturating_add<std::uint64_t>(cached_prompt_tokens, usage.cached_prompt_tokens);
  cache_creation_prompt_tokens =
      saturating_add<std::uint64_t>(cache_creation_prompt_tokens, usage.cache_creation_prompt_tokens);
  if (prompt_tokens == 0) {
    cache_hit_rate.reset();
  } else {
    cache_hit_rate = static_cast<double>(std::min(cached_prompt_tokens, prompt_tokens)) /
                     static_cast<double>(prompt_tokens);
  }
  return true;
}

namespace detail {

kelvo_base::Json write_workspace(const std::string& workspace) {
  if (!kelvo_base::is_valid_utf8(workspace)) {
    throw kelvo_base::JsonError("path contains invalid UTF-8 characters");
  }
  return kelvo_base::Json(workspace);
}

std::string read_workspace(const kelvo_base::Json& json) {
  const std::string text = kelvo_base::from_json<std::string>(json);
  try {
    return validate_thread_workspace(text).string();
  } catch (const kelvo_base::Error& e) {
    throw kelvo_base::JsonError(e.what());
  }
}

}  // namespace detail
}  // namespace kelvo_api::thread
