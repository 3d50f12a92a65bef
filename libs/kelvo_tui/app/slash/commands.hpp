// The command operations the slash-command dispatcher runs, and what they
// share: one request sent and decoded, argument words, plain server text.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo_app_client/app_client.hpp"
#include "kelvo_base/async/task.hpp"
#include "kelvo_api/processes.hpp"
#include "kelvo_api/tasks.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_tui/app/requests.hpp"

namespace kelvo_tui::app {
class Session;
class TuiApp;
}

namespace kelvo_tui::app::slash {

// Usage: the arguments were refused before anything was sent; the typed
// text goes back into the composer.
enum class Outcome : std::uint8_t { Done, Usage };

// Sends one request and decodes its result; throws std::exception (transport,
// "<message> (<code>)", "missing result" or the decoding error).
template <typename T>
kelvo_base::Task<T> call(std::shared_ptr<kelvo_app_client::AppClient> client, std::string method,
                         kelvo_base::Json params) {
  auto sending = client->send_request(make_request(std::move(method), std::move(params)));
  kelvo_protocol::JsonRpcResponse response = co_await std::move(sending);
  co_return decode_response<T>(std::move(response));
}

// The argument text split at runs of Unicode white space.
std::vector<std::string> words(std::string_view text);
// The first word and the rest after it, trimmed.
std::pair<std::string, std::string> split_first_word(std::string_view text);
// Server text for one line of the UI: C0 and C1 controls (and DEL) dropped,
// line feeds and tabs kept only when `multi_line`.
std::string plain_text(std::string_view text, bool multi_line = true);
// The first `max_bytes` bytes, cut back to a character boundary.
std::string cut_bytes(std::string_view text, std::size_t max_bytes);

kelvo_base::Task<Outcome> run_compact(Session& app, std::string args);
kelvo_base::Task<Outcome> run_retry(Session& app, std::string args);
kelvo_base::Task<Outcome> run_fork(Session& app, std::string args);
kelvo_base::Task<Outcome> run_goal(Session& app, std::string args);
// A confirmed stop that found no turn running (a goal's turns follow each
// other closely): an active goal pauses, so its next turn does not start.
// False when there was no active goal to pause.
kelvo_base::Task<bool> pause_goal_after_stop(Session& app);
// The replace-goal confirmation's yes.
kelvo_base::Task<void> replace_goal_objective(Session& app, std::string objective);
kelvo_base::Task<Outcome> run_model(Session& app, std::string args);
kelvo_base::Task<Outcome> run_backend(Session& app, std::string args);
kelvo_base::Task<Outcome> run_review(Session& app, std::string args);
// One row of the /tasks block: id, executor, state and kind by tabs, then
// the times, then " - " and the log excerpt when there is one.
std::string task_row(const kelvo_api::tasks::TaskHandle& task, std::string_view excerpt);
kelvo_base::Task<Outcome> run_agents(Session& app, std::string args);
kelvo_base::Task<Outcome> run_tasks(Session& app, std::string args);
kelvo_base::Task<Outcome> run_ps(Session& app, std::string args);
// One process on one line: short id, padded state and origin, task, thread,
// folder and command; and the nine-line detail /ps <id> shows.
std::string process_row(const kelvo_api::processes::ProcessDescriptor& process);
std::string process_detail(const kelvo_api::processes::ProcessDescriptor& process);
kelvo_base::Task<Outcome> run_workflows(Session& app, std::string args);
// A document body as /knowledge read shows it: at most 4096 bytes, cut on a
// character boundary and followed by a note when longer.
std::string knowledge_body(std::string_view body);
kelvo_base::Task<Outcome> run_knowledge(Session& app, std::string args);
// `command` is "agent-swarm", "swarm" or "ultra".
kelvo_base::Task<Outcome> run_swarm(Session& app, std::string command, std::string args);
// /chrome [status|enable|disable|reconnect|pair|panel], /remote
// [status|start|stop|restart|regenerate|unpair] (status only reports; a bare
// /remote starts when stopped, after the TLS warning line), /pagewick
// [inspect|tail] <workspace>.
kelvo_base::Task<void> run_chrome(Session& app, std::string args);
kelvo_base::Task<void> run_remote(Session& app, std::string args);
kelvo_base::Task<void> run_pagewick(Session& app, std::string args);

}  // namespace kelvo_tui::app::slash
