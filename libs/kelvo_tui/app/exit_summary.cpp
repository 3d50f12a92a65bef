// The thread's exit summary, and the model label it and the header share.
#include "kelvo_base/text.hpp"
#include "kelvo_protocol/thread_params.hpp"
#include "kelvo_tui/app/requests.hpp"
#include "kelvo_tui/app/state.hpp"

namespace kelvo_tui::app {

// Stops at the first gap after the backend, so an empty provider drops the model too. An empty
// backend reads as "kelvo": ("", "p", "m") gives "kelvo/p/m", while ("", "", "m") gives just
// "kelvo".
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

ThreadExitSummary Session::thread_exit_summary() const {
  ThreadExitSummary summary;
  summary.thread_id = thread_id;
  // A title that is blank once trimmed counts as missing, but one that passes is kept as it is,
  // untrimmed.
  const bool titled = thread_title && !kelvo_base::trim(*thread_title).empty();
  summary.title = titled ? *thread_title : "Thread " + short_id(thread_id);
  summary.model_label = model_ref_label(agent_backend_id(agent_backend), provider_id, model_id);
  summary.resume_command = "kelvo resume " + thread_id;
  summary.message_count = prompt_count;
  return summary;
}

kelvo_base::Task<ThreadExitSummary> Session::stored_thread_exit_summary() const {
  ThreadExitSummary summary = thread_exit_summary();
  // With no client or no thread id there is nothing to ask for, so the local summary is the
  // result.
  if (!client || thread_id.empty()) co_return summary;
  const kelvo_protocol::ThreadReadParams params{thread_id, false};
  auto reading = request_or_none<kelvo_protocol::ThreadReadResult>(
      *client, make_request("thread/read", kelvo_base::to_json(params)));
  std::optional<kelvo_protocol::ThreadReadResult> read = co_await std::move(reading);
  // The reply, its thread and the count are each optional. Unless all three are present, the count
  // stays at the local prompt_count.
  if (read && read->thread && read->thread->message_count) summary.message_count = *read->thread->message_count;
  co_return summary;
}

}  // namespace kelvo_tui::app
