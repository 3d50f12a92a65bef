// Diagnostic names of the outcome of "runtime/drain" (the wire names live in
// the enumeration's text table beside it).
#pragma once

#include <iosfwd>
#include <string_view>

#include "kelvo_protocol/initialize.hpp"

namespace kelvo_protocol {

// "Clean", "DeadlineExceeded", "PersistenceFailed".
std::string_view debug_name(RuntimeDrainStatus status) noexcept;
std::ostream& operator<<(std::ostream& out, RuntimeDrainStatus status);

}  // namespace kelvo_protocol
