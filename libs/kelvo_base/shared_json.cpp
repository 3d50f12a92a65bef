#include "kelvo_base/shared_json.hpp"

#include <exception>

namespace kelvo_base {

SharedJson SharedJson::from_text(std::string text, bool object, std::vector<std::string> keys) {
  auto kept = std::make_shared<Text>();
  kept->text = std::move(text);
  kept->object = object;
  kept->keys = std::move(keys);
  SharedJson out;
  out.text_ = std::move(kept);
  return out;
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

}  // namespace kelvo_base
