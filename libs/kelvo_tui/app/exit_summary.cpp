// The thread's exit summary, and the model label it and the header share.
#include "kelvo_base/text.hpp"
#include "kelvo_tui/app/state.hpp"

namespace kelvo_tui::app {

std::string model_ref_label(std::string_view backend, std::string_view provider, std::string_view model) {
  std::string out = backend.empty() ? std::string("kelvo") : std::string(backend);
  if (provider.empty()) return out;
  out += '/';
  out += provider;
  if (!model.empty()) {
    out += '/';
    out += model;
  }
  return out;
}

ThreadExitSummary TuiApp::thread_exit_summary() const {
  ThreadExitSummary summary;
  summary.thread_id = thread_id;
  const bool titled = thread_title && !kelvo_base::trim(*thread_title).empty();
  summary.title = titled ? *thread_title : "Thread " + short_id(thread_id);
  summary.model_label = model_ref_label(agent_backend_id(agent_backend), provider_id, model_id);
  summary.resume_command = "kelvo resume " + thread_id;
  summary.message_count = prompt_count;
  return summary;
}

}  // namespace kelvo_tui::app
