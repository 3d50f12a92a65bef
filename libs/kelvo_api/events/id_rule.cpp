#include "kelvo_api/events/id_rule.hpp"

namespace kelvo_api::events::detail {

const std::string* json_text_at(const kelvo_base::Json& value, std::span<const std::string_view> path) noexcept {
  const kelvo_base::Json* at = &value;
  for (std::string_view key : path) {
    at = at->find(key);
    if (!at) return nullptr;
  }
  return at->if_string();
}

}  // namespace kelvo_api::events::detail
