#include "kelvo_api/thread_items.hpp"

#include "kelvo_base/growing_text.hpp"
#include "kelvo_base/json_direct.hpp"

namespace kelvo_api::thread {

void SharedTextBuilder::append(kelvo_base::SharedText& text, std::string_view more) {
  if (more.empty()) return;
  // The lock and the text are its only holders: nobody else sees it change.
  if (const auto held = buffer_.lock(); held && text.shared().get() == held.get() && held.use_count() == 2) {
    // A huge answer's last growth would hold it twice for a moment.
    kelvo_base::append_growing(*held, more);
    return;
  }
  auto next = std::make_shared<std::string>();
  next->reserve(text.size() + more.size());
  next->append(text.str()).append(more);
  buffer_ = next;
  text = kelvo_base::SharedText(std::shared_ptr<const std::string>(std::move(next)));
}

RawPayload RawPayload::tagged(std::string tag, kelvo_base::SharedJson value) {
  RawPayload payload;
  payload.tagged_ = Tagged{std::move(tag), std::move(value)};
  return payload;
}

kelvo_base::Json RawPayload::json() const& {
  if (!tagged_) return plain_;
  kelvo_base::JsonObject object;
  object.push_back_new(tagged_->tag, kelvo_base::json_write(tagged_->value));
  return kelvo_base::Json(std::move(object));
}

kelvo_base::Json RawPayload::json() && {
  if (!tagged_) return std::move(plain_);
  return static_cast<const RawPayload&>(*this).json();
}

const std::string& RawPayload::get_string() const {
  if (!tagged_) return plain_.get_string();
  // An object: its error is the one a tree of the payload would give.
  static const kelvo_base::Json object = kelvo_base::Json::object();
  return object.get_string();
}

const kelvo_base::Json* RawPayload::find(std::string_view key) const noexcept {
  if (!tagged_) return plain_.find(key);
  return key == tagged_->tag ? &tagged_->value.get() : nullptr;
}

std::size_t RawPayload::text_estimate() const {
  if (!tagged_) return kelvo_base::json_text_estimate(plain_);
  // As an object of one member.
  return 2 + tagged_->tag.size() + 4 + tagged_->value.text_estimate();
}

void RawPayload::append_json(std::string& out, bool pretty, std::size_t depth) const {
  const kelvo_base::detail::JsonSpill* spill = kelvo_base::detail::json_spill_for(out);
  if (!tagged_) {
    kelvo_base::detail::write_json_nested(out, plain_, depth, pretty, spill);
    return;
  }
  // The tree writer's layout of an object of one member.
  out += '{';
  if (pretty) {
    out += '\n';
    out.append((depth + 1) * 2, ' ');
  }
  kelvo_base::write_json_string(out, tagged_->tag);
  out += pretty ? ": " : ":";
  kelvo_base::detail::write_json_nested(out, tagged_->value, depth + 1, pretty, spill);
  if (pretty) {
    out += '\n';
    out.append(depth * 2, ' ');
  }
  out += '}';
}

bool operator==(const RawPayload& a, const RawPayload& b) {
  if (a.tagged_ && b.tagged_) return a.tagged_->tag == b.tagged_->tag && a.tagged_->value == b.tagged_->value;
  if (!a.tagged_ && !b.tagged_) return a.plain_ == b.plain_;
  return a.json() == b.json();
}

kelvo_base::Json json_write(const RawPayload& payload) { return payload.json(); }

RawPayload json_read(kelvo_base::JsonTag<RawPayload>, const kelvo_base::Json& json) {
  // Through the Json codec so that a record-reading parse's duplicate marks
  // are dropped: the payload is a free value, not a record.
  kelvo_base::Json value = kelvo_base::from_json<kelvo_base::Json>(json);
  // An object of one member (a transcript item's kind over its tree, as long
  // as a huge answer) is kept shared under its tag: the copies a read makes
  // (a snapshot's records, a projection's items) then share the tree. It
  // reads and writes as the same object.
  if (kelvo_base::JsonObject* object = value.if_object(); object != nullptr && object->size() == 1) {
    auto& [tag, member] = *object->begin();
    return RawPayload::tagged(std::move(tag), kelvo_base::SharedJson(std::move(member)));
  }
  return RawPayload(std::move(value));
}

std::string_view json_expecting(kelvo_base::JsonTag<RawPayload>) noexcept { return "any valid JSON value"; }

void json_append_compact(std::string& out, const RawPayload& payload) { payload.append_json(out, false, 0); }

void json_append_pretty(std::string& out, const RawPayload& payload, std::size_t depth) {
  payload.append_json(out, true, depth);
}

const std::string& item_id(const ThreadItem& item) noexcept {
  return std::visit([](const auto& alternative) -> const std::string& { return alternative.id; }, item);
}

}  // namespace kelvo_api::thread
