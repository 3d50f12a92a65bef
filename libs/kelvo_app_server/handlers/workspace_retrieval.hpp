// Records of the retrieval methods that the protocol library does not hold.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "kelvo_base/time.hpp"

namespace kelvo_app_server::retrieval_records {

struct RetrievalTurnParams {
  std::string thread_id;
  std::string turn_id;
  std::optional<std::uint64_t> limit;  // 20 when absent, at most 100
};

// One promoted or skipped capability of "retrieval/promoted".
struct PromotedState {
  std::string item_id;
  std::optional<std::string> route_id;
  std::string state;
  std::optional<std::string> cache_status;
  std::optional<std::string> reason;
  std::string thread_id;
  std::optional<std::string> turn_id;
  kelvo_base::DateTime timestamp;
};

}  // namespace kelvo_app_server::retrieval_records
