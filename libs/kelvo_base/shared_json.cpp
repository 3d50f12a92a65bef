#include "kelvo_base/shared_json.hpp"

#include <algorithm>
#include <exception>

#include "kelvo_base/json_direct.hpp"

namespace kelvo_base {

namespace {

// Bytes as they are, through the spill a piece at a time: a chunk record
// is as long as the answer.
void append_bytes(std::string& out, std::string_view bytes, const detail::JsonSpill* spill) {
  if (spill == nullptr) {
    out.append(bytes);
    return;
  }
  while (!bytes.empty()) {
    const std::size_t room = out.size() < detail::kJsonSpillPiece ? detail::kJsonSpillPiece - out.size() : 0;
    const std::size_t take = std::min(bytes.size(), std::max<std::size_t>(room, 1));
    out.append(bytes.substr(0, take));
    bytes.remove_prefix(take);
    if (out.size() >= detail::kJsonSpillPiece) {
      (*spill)(out);
      out.clear();
    }
  }
}

}  // namespace

SharedJson SharedJson::kept(std::string text, bool object, std::vector<std::string> keys, bool written) {
  auto held = std::make_shared<Text>();
  held->text = std::move(text);
  held->object = object;
  held->written = written;
  held->keys = std::move(keys);
  SharedJson out;
  out.text_ = std::move(held);
  return out;
}

SharedJson SharedJson::from_text(std::string text, bool object, std::vector<std::string> keys) {
  return kept(std::move(text), object, std::move(keys), false);
}

SharedJson SharedJson::from_written(std::string text, bool object, std::vector<std::string> keys) {
  return kept(std::move(text), object, std::move(keys), true);
}

const Json& SharedJson::Text::tree() const noexcept {
  std::call_once(once, [this] {
    try {
      built = std::make_shared<const Json>(parse_json(text));
    } catch (const std::exception&) {
      // Its reader vouched for the text; should it still not read, the
      // value is the empty one of its kind rather than a crash.
      built = std::make_shared<const Json>(object ? Json(JsonObject{}) : Json(JsonArray{}));
    }
    done.store(true, std::memory_order_release);
  });
  return *built;
}

void detail::write_json_nested(std::string& out, const SharedJson& value, std::size_t depth, bool pretty,
                               const JsonSpill* spill) {
  const std::string* bytes = value.written();
  if (bytes == nullptr) {
    write_json_nested(out, value.get(), depth, pretty, spill);
  } else if (!pretty) {
    append_bytes(out, *bytes, spill);
  } else if (!value.tree_pending()) {
    write_json_nested(out, value.get(), depth, pretty, spill);
  } else {
    // Not kept: the value stays as its bytes once written.
    write_json_nested(out, parse_json(*bytes), depth, pretty, spill);
  }
}

void json_append_compact(std::string& out, const SharedJson& value) {
  detail::write_json_nested(out, value, 0, false, detail::json_spill_for(out));
}

void json_append_pretty(std::string& out, const SharedJson& value, std::size_t depth) {
  detail::write_json_nested(out, value, depth, true, detail::json_spill_for(out));
}

}  // namespace kelvo_base
