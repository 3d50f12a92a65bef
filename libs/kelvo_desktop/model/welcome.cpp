/*
 * Works out what the welcome page shows, from workspace state it only reads. recent picks the
 * threads, row_state fills in the row of a thread, and after_rows chooses what stands below the
 * rows. location_line and ellipsize_start prepare the line under the project's name.
 */
#include "kelvo_desktop/model/welcome.hpp"

#include <algorithm>
#include <variant>

#include "kelvo_base/text.hpp"

namespace kelvo_desktop::model::welcome {

std::vector<HistoryThread> recent(const std::vector<HistoryThread>& history, std::string_view backend,
                                  std::string_view shown_thread) {
  std::vector<HistoryThread> out;
  for (const HistoryThread& t : history) {
    if (out.size() == kRecentLimit) break;
    if (t.backend == backend && t.id != shown_thread) out.push_back(t);
  }
  return out;
}

std::string location_line(const Target& target, const std::optional<std::string>& remote_location) {
  if (!remote_location) return target_detail(target);
  // Stays "SSH" for an Ssh address with neither prefix, and for a target that is not Ssh.
  std::string kind = "SSH";
  if (const auto* ssh = std::get_if<target::Ssh>(&target)) {
    if (ssh->address.starts_with("computesdk://")) kind = "ComputeSDK";
    if (ssh->address.starts_with("lumo://")) kind = "Lumo";
  }
  return kind + " \u00B7 " + *remote_location;
}

RowState row_state(const Workspace& ws, const Project& project, const HistoryThread& thread, std::int64_t now) {
  RowState out;
  const Tab* open = nullptr;
  for (const Tab& t : ws.tabs) {
    // The id is matched together with the backend, so the same id under another backend is a
    // different thread.
    if (t.project == project.id && t.saved && t.saved->thread == thread.id && t.saved->backend == thread.backend) {
      open = &t;
      break;
    }
  }
  if (open && open->view) {
    out.running = open->view->working;
    out.alert = tab_alert(*open);
  } else {
    out.running = thread.busy;
    if (thread.attention == ThreadAttention::Approval) out.alert = Alert::NeedsApproval;
    if (thread.attention == ThreadAttention::Question) out.alert = Alert::NeedsAnswer;
  }
  out.label = ws.labels.color(project.target, ThreadKey{thread.backend, thread.id});
  if (!out.alert) {
    if (out.running) {
      out.right_text = "Running";
    } else if (thread.updated > 0) {
      out.right_text = elapsed_text(thread.updated, now);
    }
  }
  return out;
}

After after_rows(const Project& project, std::size_t rows) {
  // The error comes first because apply_history leaves the rows alone when a load fails, so rows
  // and an error can stand together.
  if (project.history_error) return After::Retry;
  if (rows > 0) return After::Nothing;
  return project.history_loading ? After::Loading : After::Empty;
}

std::string ellipsize_start(std::string_view text, std::size_t max_chars) {
  std::vector<std::size_t> starts;  // where each character begins
  for (std::size_t pos = 0; pos < text.size();) {
    starts.push_back(pos);
    pos += std::max<std::size_t>(1, kelvo_base::decode_utf8(text, pos).length);
  }
  if (starts.size() <= max_chars || max_chars == 0) return std::string(text);
  // With max_chars 4, "abcdef" has 6 starts; starts[6 - 3] is 3, which gives "…def", the mark
  // being one of the four.
  return "\u2026" + std::string(text.substr(starts[starts.size() - (max_chars - 1)]));
}

}  // namespace kelvo_desktop::model::welcome
