// Recording of a desktop session: every tab's app-server traffic goes into
// one API transcript, and with "--record-ui-frames" each view state a tab
// shows is kept as a JSON snapshot beside it ("<transcript>.frames/
// <seq>-tab-<tab>.json"), referenced by an "artifact" record.
//
//   auto recording = DesktopRecording::from_args(args);   // none without a transcript
//   client = recording->wrap(client, tab_number);
//   recording->capture(tab_number, view_state);
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kelvo_app_client/recording.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_tui/app/surface.hpp"

namespace kelvo::desktop_daemon {

// The client name in the transcript header; tabs record as "<it>-<tab>".
inline constexpr std::string_view kDesktopClientName = "desktop";

class DesktopRecording {
 public:
  // Throws the option parser's errors, and folder or file creation failures.
  static std::shared_ptr<DesktopRecording> from_args(const std::vector<std::string>& arguments);

  DesktopRecording(std::optional<std::filesystem::path> frames, kelvo_app_client::transcript::TranscriptRecorder recorder)
      : frames_(std::move(frames)), recorder_(std::move(recorder)) {}

  const std::optional<std::filesystem::path>& frames_folder() const noexcept { return frames_; }
  kelvo_app_client::transcript::TranscriptRecorder recorder() const { return recorder_; }
  std::shared_ptr<kelvo_app_client::AppClient> wrap(std::shared_ptr<kelvo_app_client::AppClient> client,
                                                     std::uint64_t tab) const;
  // Writes one snapshot and its artifact record; nothing without a frames
  // folder. Throws the write failure (no record is added then).
  void capture(std::uint64_t tab, const kelvo_tui::app::NativeViewState& state);

 private:
  std::optional<std::filesystem::path> frames_;
  kelvo_app_client::transcript::TranscriptRecorder recorder_;
};

kelvo_base::Json snapshot_json(std::uint64_t tab, const kelvo_tui::app::NativeViewState& state);

}  // namespace kelvo::desktop_daemon
