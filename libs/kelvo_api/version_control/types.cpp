/*
 * Gives version-control operations and errors their printed text, maps errors to JSON-RPC codes
 * and builds the exception that carries an error. The work is done by dispatching on the
 * enumerator or on the alternative the variant holds, and the exception takes its what() text from
 * the same formatter that callers can use directly.
 */
#include "kelvo_api/version_control/types.hpp"

#include <type_traits>
#include <utility>

namespace kelvo_api::version_control {

std::string_view debug_name(VcsOperation operation) noexcept {
  switch (operation) {
    case VcsOperation::Status:
      return "Status";
    case VcsOperation::FileList:
      return "FileList";
    case VcsOperation::ChangesList:
      return "ChangesList";
    case VcsOperation::ChangesRead:
      return "ChangesRead";
    case VcsOperation::Selection:
      return "Selection";
    case VcsOperation::SnapshotCreate:
      return "SnapshotCreate";
    case VcsOperation::Restore:
      return "Restore";
    case VcsOperation::LineList:
      return "LineList";
    case VcsOperation::LineSwitch:
      return "LineSwitch";
    case VcsOperation::SyncFetch:
      return "SyncFetch";
    case VcsOperation::SyncPull:
      return "SyncPull";
    case VcsOperation::SyncPush:
      return "SyncPush";
  }
  // Reached only by a value outside the enumerators; the switch has no default label, so a
  // compiler can warn about a missing case.
  return "Unknown";
}

VcsOperationCapability VcsOperationCapability::with_granularities(std::vector<VcsSelectionGranularity> list) const& {
  VcsOperationCapability copy = *this;
  copy.granularities = std::move(list);
  return copy;
}

VcsOperationCapability VcsOperationCapability::with_granularities(std::vector<VcsSelectionGranularity> list) && {
  granularities = std::move(list);
  // The object is an lvalue even in this overload, so without the move the result would be a copy.
  return std::move(*this);
}

std::string display_text(const VcsError& error) {
  return std::visit(
      [](const auto& e) -> std::string {
        if constexpr (std::is_same_v<std::decay_t<decltype(e)>, vcs_error::CommandFailed>) {
          return e.command + " failed: " + e.stderr_text;
        } else {
          // Every alternative except CommandFailed needs a message member, or this generic lambda
          // does not compile.
          return e.message;
        }
      },
      error);
}

std::int32_t jsonrpc_error_code(const VcsError& error) noexcept {
  // A bad path is the caller's mistake; everything else is the server's.
  return std::holds_alternative<vcs_error::PathInvalid>(error) ? -32602 : -32000;
}

// The base class is initialised first, so the text is built before the error is moved into the
// shared value.
VcsFailure::VcsFailure(VcsError error)
    : kelvo_base::Error(display_text(error)), error_(std::make_shared<const VcsError>(std::move(error))) {}

}  // namespace kelvo_api::version_control
