// Codex's cumulative token counts ("thread/tokenUsage/updated") as the usage
// of the turn in progress.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "kelvo_api/backend.hpp"
#include "kelvo_base/json.hpp"

namespace kelvo_ext_codex_backend::usage {

struct UsageCounts {
  std::uint64_t input = 0;
  std::uint64_t output = 0;
  std::uint64_t total = 0;
  std::uint64_t cached_input = 0;
  std::uint64_t cache_write_input = 0;
  std::uint64_t reasoning_output = 0;
  friend bool operator==(const UsageCounts&, const UsageCounts&) = default;

  // None without "inputTokens", "outputTokens" and "totalTokens".
  static std::optional<UsageCounts> parse(const kelvo_base::Json& value);
};

// Usage then Metadata, or nothing; fixes `baseline` (the thread's totals
// before the turn) from the first report of a turn.
std::vector<kelvo_api::backend::BackendEvent> usage_event(std::optional<UsageCounts>& baseline,
                                                          const kelvo_base::Json& params);

}  // namespace kelvo_ext_codex_backend::usage
