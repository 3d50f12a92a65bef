/*
 * Turns a drain outcome into its enumerator's name for diagnostics; the stream operator goes
 * through the same switch, so both give the same text.
 */
#include "kelvo_protocol/runtime_drain_status.hpp"

#include <ostream>

namespace kelvo_protocol {

std::string_view debug_name(RuntimeDrainStatus status) noexcept {
  switch (status) {
    case RuntimeDrainStatus::Clean: return "Clean";
    case RuntimeDrainStatus::DeadlineExceeded: return "DeadlineExceeded";
    case RuntimeDrainStatus::PersistenceFailed: return "PersistenceFailed";
  }
  // Reached for a value outside the three enumerators, which a cast can produce.
  return "Unknown";
}

std::ostream& operator<<(std::ostream& out, RuntimeDrainStatus status) { return out << debug_name(status); }

}  // namespace kelvo_protocol
