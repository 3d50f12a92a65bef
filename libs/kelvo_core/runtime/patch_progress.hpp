// Follows the streamed arguments of a round's apply_patch calls and turns
// what has been parsed so far into "patch/progress" records, so that clients
// can show a patch while the model is still writing it.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kelvo_api/patch_progress.hpp"

namespace kelvo_edit_core::patch {
class StreamingPatchParser;
}  // namespace kelvo_edit_core::patch

namespace kelvo_core::runtime {

class PatchProgressTracker {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t kMaxArgumentBytes = std::size_t{16} << 20;
  static constexpr std::chrono::milliseconds kThrottle{250};

  PatchProgressTracker();
  ~PatchProgressTracker();
  PatchProgressTracker(PatchProgressTracker&&) noexcept;
  PatchProgressTracker& operator=(PatchProgressTracker&&) noexcept;

  // Follows the call when the tool is "apply_patch".
  void start(std::string_view call_id, std::string_view tool_name);
  // A record of what the call's text parses to so far, at most one per call
  // every 250 ms; none before the begin line or once the call is given up.
  std::optional<kelvo_api::patch_progress::PatchProgress> delta(std::string_view thread_id, std::string_view turn_id,
                                                                 std::string_view call_id, std::string_view delta,
                                                                 Clock::time_point now = Clock::now());
  // The final record from the finished arguments; ends following the call.
  std::optional<kelvo_api::patch_progress::PatchProgress> complete(std::string_view thread_id,
                                                                    std::string_view turn_id, std::string_view call_id,
                                                                    std::string_view tool_name,
                                                                    std::string_view arguments);

 private:
  struct Entry;
  std::map<std::string, std::unique_ptr<Entry>, std::less<>> entries_;
};

}  // namespace kelvo_core::runtime
