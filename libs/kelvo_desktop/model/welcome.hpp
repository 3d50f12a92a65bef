// The welcome page of a thread with nothing to show yet: the project's
// location line, the recent threads it offers to resume and what each of
// their rows shows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo_desktop/model/workspace.hpp"

namespace kelvo_desktop::model::welcome {

inline constexpr std::size_t kRecentLimit = 5;

// The project's threads of the session's backend other than the one it
// shows, in history order, at most five.
std::vector<HistoryThread> recent(const std::vector<HistoryThread>& history, std::string_view backend,
                                  std::string_view shown_thread);

// Under the project's name: "SSH · host:/path" (ComputeSDK or Lumo for
// their hosts) when the session names a remote location, else the target's
// own detail.
std::string location_line(const Target& target, const std::optional<std::string>& remote_location);

// What a recent row shows: from an open tab of the project on that thread
// when it has a view, else from the thread record.
struct RowState {
  bool running = false;
  std::optional<Alert> alert;
  std::optional<Label> label;
  // Beside the title: "Running", the age, or nothing (an alert shows its
  // badge instead).
  std::string right_text;
};
RowState row_state(const Workspace& ws, const Project& project, const HistoryThread& thread, std::int64_t now);

// What follows the rows: the retry button on a failed load, else with no
// rows the loading or empty text, else nothing.
enum class After : std::uint8_t { Nothing = 0, Retry = 1, Loading = 2, Empty = 3 };
After after_rows(const Project& project, std::size_t rows);
inline constexpr std::string_view kLoadingText = "Loading threads\u2026";
inline constexpr std::string_view kEmptyText = "No recent threads in this project.";

// A long location cut at its start ("…" and the last `max_chars`
// characters), so the end of a path stays readable.
std::string ellipsize_start(std::string_view text, std::size_t max_chars);
// About as many characters of the location line as the page's column holds.
inline constexpr std::size_t kLocationChars = 72;

}  // namespace kelvo_desktop::model::welcome
