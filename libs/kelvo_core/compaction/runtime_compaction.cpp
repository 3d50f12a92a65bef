// The runtime's compaction memory per thread.
#include "kelvo_core/runtime/runtime.hpp"

namespace kelvo_core::runtime {

// Writes and reads share one member, compaction_hysteresis_, keyed by the caller's thread id. Only
// this method changes it. The two below are const lookups, so both must be given the same id that
// was recorded here.
void Runtime::record_compaction_hysteresis(const std::string& thread_id, std::uint32_t tokens) {
  compaction_hysteresis_.record(thread_id, tokens);
}

std::uint64_t Runtime::compaction_generation(std::string_view thread_id) const {
  return compaction_hysteresis_.generation(thread_id);
}

compaction::CompactionOptions Runtime::compaction_options_for_turn(std::string_view thread_id,
                                                                   bool ignore_boundaries) const {
  return compaction_hysteresis_.options_for_turn(thread_id, ignore_boundaries);
}

}  // namespace kelvo_core::runtime
