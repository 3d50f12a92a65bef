#include "kelvo_api/thread_items.hpp"

namespace kelvo_api::thread {

const std::string& item_id(const ThreadItem& item) noexcept {
  return std::visit([](const auto& alternative) -> const std::string& { return alternative.id; }, item);
}

}  // namespace kelvo_api::thread
