/*
 * Serves an editor that speaks ACP by turning its requests into JSON-RPC calls on an app client,
 * and turns the server's notifications back into session updates. handle_request runs dispatch,
 * whose handler reaches the server through `call` and refuses by throwing AcpFailure. The table
 * sessions_, guarded by sessions_mutex_, holds for a session id its thread, its operation lock and
 * its MCP connections. Where a handler takes both, lifecycle_lock_ comes before the session's
 * operation lock. A prompt gives up the first once its turn has started and keeps the second,
 * while session/cancel takes neither and gets through during a turn.
 */
#include "kelvo_app_server/acp/adapter.hpp"

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "kelvo_api/policy_mode.hpp"
#include "kelvo_app_server/acp/support.hpp"
#include "kelvo_app_server/acp/updates.hpp"
#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/async/time.hpp"
#include "kelvo_base/channel/mpsc.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_ext_mcp/peer_text.hpp"
#include "kelvo_ext_mcp/tools.hpp"
#include "kelvo_protocol/models.hpp"
#include "kelvo_protocol/notification_records.hpp"
#include "kelvo_protocol/thread_params.hpp"
#include "kelvo_protocol/thread_state.hpp"

namespace kelvo_app_server::acp {
namespace {

using kelvo_api::policy_mode::PolicyMode;
using kelvo_protocol::JsonRpcNotification;

// Looks at the text alone and does not touch the disk, so a folder that does not exist passes here
// and is refused by a later step.
void check_absolute(const std::string& cwd, std::string_view message) {
  if (!std::filesystem::path(cwd).is_absolute()) throw AcpFailure(invalid_params(message));
}

// "/", "\", "." and ".." would let a session id name another folder of the
// thread store.
void check_session_id(const std::string& id) {
  // "." and ".." are compared with the whole id: "a..b" passes, as without a separator it is a
  // plain name.
  if (id.find('/') != std::string::npos || id.find('\\') != std::string::npos || id == "." || id == "..") {
    throw AcpFailure(invalid_params("invalid ACP session id"));
  }
}

// The editor's answer when the app server refuses the session's folder as a
// workspace root: its wording names no path, and an editor shows it alone.
JsonRpcError folder_refusal(const std::string& cwd, JsonRpcError refused) {
  // Both the code and the start of the message have to fit; a refusal for another reason goes back
  // to the editor unchanged.
  const bool about_folder =
      refused.code == kelvo_protocol::rpc_code::kInvalidParams &&
      (refused.message.starts_with("workspace root ") || refused.message.starts_with("default root "));
  if (!about_folder) return refused;
  std::error_code ec;
  const auto status = std::filesystem::status(cwd, ec);
  std::string why;
  // Asked by type and ahead of `ec`, so a missing folder gets its own words whether or not the
  // library has set an error code for it as well.
  if (status.type() == std::filesystem::file_type::not_found) {
    why = "does not exist";
  } else if (!ec && status.type() != std::filesystem::file_type::directory) {
    why = "is not a folder";
  } else if (ec) {
    why = "cannot be opened: " + ec.message();
  } else {
    // The folder exists and can be looked up, so the server refused it for another reason and its
    // own words stand.
    return refused;
  }
  // For a missing /srv/x this gives "session/new cwd /srv/x does not exist: open a folder that
  // exists and start the session again". The path may hold bytes that are not UTF-8, which JSON
  // text cannot carry, hence the lossy conversion.
  return invalid_params("session/new cwd " + kelvo_base::from_utf8_lossy(cwd) + " " + why +
                        ": open a folder that exists and start the session again");
}

// Resolves symbolic links and dot parts, so two spellings of one folder compare equal. The path
// has to exist: a missing one is reported as invalid params with the system's message.
std::filesystem::path canonical_or_fail(const std::string& path) {
  std::error_code ec;
  auto resolved = std::filesystem::canonical(path, ec);
  if (ec) throw AcpFailure(invalid_params(ec.message()));
  return resolved;
}

// RFC 3339 with whole seconds, UTC.
std::string utc_seconds_text(std::int64_t seconds) {
  using namespace std::chrono;
  // The format below has four digits for the year, so the range ends where a year would need a
  // sign or a fifth digit.
  constexpr std::int64_t kMin = -62167219200;  // 0000-01-01T00:00:00Z
  constexpr std::int64_t kMax = 253402300799;  // 9999-12-31T23:59:59Z
  if (seconds < kMin || seconds > kMax) {
    throw AcpFailure(internal_error("timestamp " + std::to_string(seconds) + " is out of the range of years 0 to 9999"));
  }
  sys_seconds at{std::chrono::seconds(seconds)};
  // Rounds down, not towards zero, so times before 1970 keep a time of day that is not negative:
  // -1 gives 1969-12-31T23:59:59Z. In the same way 90061, a day and 3661 seconds, gives
  // 1970-01-02T01:01:01Z.
  auto day = floor<days>(at);
  year_month_day ymd{day};
  hh_mm_ss<std::chrono::seconds> time{at - day};
  char out[32];
  std::snprintf(out, sizeof out, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                static_cast<int>(time.seconds().count()));
  return out;
}

Json mode_entry(std::string_view id, std::string_view name, std::string_view description) {
  return Json{{"id", std::string(id)}, {"name", std::string(name)}, {"description", std::string(description)}};
}

// The value a notification's params hold under `key`, as text.
std::string notification_string(const JsonRpcNotification& note, std::string_view key) {
  if (const std::string* text = str_member(note.params, key)) return *text;
  // An internal error and not invalid params, because the notification comes from the app server
  // and the editor has no part in it.
  throw AcpFailure(internal_error("missing notification field " + std::string(key)));
}

using TaskOutcome = std::optional<JsonRpcError>;

// One pending task of a prompt turn: its outcome goes to the turn loop.
kelvo_base::Task<void> run_pending(std::shared_ptr<AcpAdapter> keep_alive, kelvo_base::Task<void> work,
                                   kelvo_base::UnboundedSender<TaskOutcome> outcomes) {
  // `work` is a member coroutine of the adapter, so `keep_alive` holds the adapter for as long as
  // this task runs.
  TaskOutcome outcome;
  try {
    co_await std::move(work);
  } catch (const AcpFailure& failure) {
    outcome = failure.error();
  } catch (const std::exception& e) {
    // A cancelled task passes the cancellation on and sends no outcome; the turn loop that would
    // count it is ending.
    if (is_cancellation(e)) throw;
    outcome = internal_error(e.what());
  }
  // One outcome for each task that was not cancelled. follow_turn lowers its count of outstanding
  // tasks by one for each, so a second send would upset that count.
  outcomes.send(std::move(outcome));
  (void)keep_alive;
}

}  // namespace

// Absent `_meta`, an absent vendor entry and a null prompt all mean "no instructions". A prompt of
// another type than string is refused, so a host does not believe that its instructions were
// taken. An empty string is returned as a value.
std::optional<std::string> host_instructions(const std::optional<Json>& meta) {
  if (!meta || !meta->is_object()) return std::nullopt;
  const Json* vendor = meta->find(AcpAdapter::kMetaKey);
  if (!vendor || !vendor->is_object()) return std::nullopt;
  const Json* prompt = vendor->find("systemPrompt");
  if (!prompt || prompt->is_null()) return std::nullopt;
  if (const std::string* text = prompt->if_string()) return *text;
  throw AcpFailure(invalid_params("_meta." + std::string(AcpAdapter::kMetaKey) + ".systemPrompt must be a string"));
}

// The thread must fit first. Then a `turnId` text decides by itself, and `turn.id` is looked at
// just when there is none. A notification that names no turn does not match, even for the right
// thread.
bool notification_matches_turn(const JsonRpcNotification& notification, std::string_view thread_id,
                               std::string_view turn_id) {
  const std::string* thread = str_member(notification.params, "threadId");
  if (!thread || *thread != thread_id) return false;
  if (const std::string* turn = str_member(notification.params, "turnId")) return *turn == turn_id;
  const Json* turn = notification.params.is_object() ? notification.params.find("turn") : nullptr;
  const std::string* id = turn ? str_member(*turn, "id") : nullptr;
  return id && *id == turn_id;
}

// Maps a finished turn to ACP's stop reason. The status is looked at before the finish reason:
// "interrupted" gives "cancelled" whatever `finishReason` says, and "failed" throws, so the prompt
// is answered with an error and not a stop reason. A turn with `finishReason` "length" gives
// "max_tokens".
std::string turn_completed_stop_reason(const JsonRpcNotification& notification) {
  const Json* turn = notification.params.is_object() ? notification.params.find("turn") : nullptr;
  const std::string* status = turn ? str_member(*turn, "status") : nullptr;
  if (status && *status == "interrupted") return "cancelled";
  if (status && *status == "failed") {
    const Json* error = turn->find("error");
    const std::string* message = error ? str_member(*error, "message") : nullptr;
    // A missing or empty message is replaced, as an editor may show this text alone.
    std::string text = message && !message->empty() ? *message : "Kelvo turn failed";
    const Json* thread_id = notification.params.find("threadId");
    const Json* turn_id = turn->find("id");
    // The ids and the whole error record go along as data, with null for a part the notification
    // lacks.
    Json data{{"threadId", thread_id ? *thread_id : Json()},
              {"turnId", turn_id ? *turn_id : Json()},
              {"error", error ? *error : Json()}};
    throw AcpFailure(JsonRpcError{kelvo_protocol::rpc_code::kInternalError, std::move(text), std::move(data)});
  }
  const std::string* finish = turn ? str_member(*turn, "finishReason") : nullptr;
  if (!finish) return "end_turn";
  if (*finish == "length" || *finish == "max_tokens") return "max_tokens";
  if (*finish == "max_turn_requests") return "max_turn_requests";
  if (*finish == "refusal") return "refusal";
  if (*finish == "canceled" || *finish == "cancelled") return "cancelled";
  // A finish reason not known here counts as a normal end, so a new one does not make the prompt
  // fail.
  return "end_turn";
}

std::shared_ptr<AcpAdapter> AcpAdapter::create(std::shared_ptr<kelvo_app_client::AppClient> client) {
  // Made under a shared_ptr from the start, because handle_request and the prompt methods call
  // shared_from_this, which throws for an object that no shared_ptr owns.
  return std::shared_ptr<AcpAdapter>(new AcpAdapter(std::move(client)));
}

// Returns a copy of the ids, so shutdown can walk them while close_session erases entries from the
// table.
std::vector<std::string> AcpAdapter::active_session_ids() const {
  std::lock_guard lock(sessions_mutex_);
  std::vector<std::string> ids;
  for (const auto& [id, session] : sessions_) ids.push_back(id);
  return ids;
}

// Hands out a copy, so the mutex is not held while a handler waits on a call. The copy shares the
// operation lock and the MCP connections with the table's entry through shared pointers: a lock
// taken through one copy holds for all.
std::optional<AcpSession> AcpAdapter::find_session(const std::string& id) const {
  std::lock_guard lock(sessions_mutex_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return std::nullopt;
  return it->second;
}

// For handlers that need an open session. A session that is stored on the server but not opened
// through this adapter is refused too.
AcpSession AcpAdapter::active_session(const std::string& id) const {
  auto session = find_session(id);
  if (!session) throw AcpFailure(invalid_params("session is not active"));
  return std::move(*session);
}

// ---------------------------------------------------------------------------
// Frame

kelvo_base::Task<std::optional<kelvo_protocol::JsonRpcResponse>> AcpAdapter::handle_request(
    std::shared_ptr<AcpClientPeer> peer, AcpRequest request) {
  // Keeps the adapter alive over the awaits, even if the caller lets go of it meanwhile.
  auto self = shared_from_this();
  std::optional<JsonRpcError> error;
  Json result;
  try {
    auto handling = dispatch(std::move(peer), request.method, std::move(request.params));
    // The handler's result or failure is kept until the id has been looked at, since that decides
    // whether anything is sent at all.
    result = co_await std::move(handling);
  } catch (const AcpFailure& failure) {
    error = failure.error();
  } catch (const std::exception& e) {
    // A cancellation must reach the runtime; as an error response it would look like a failed
    // request and the task would go on.
    if (is_cancellation(e)) throw;
    error = internal_error(e.what());
  }
  // A request without an id is a notification. Its work has been done, but neither a result nor an
  // error may be sent back.
  if (!request.id) co_return std::nullopt;
  if (error) co_return response_error(std::move(request.id), std::move(*error));
  co_return response_ok(std::move(request.id), std::move(result));
}

kelvo_base::Task<Json> AcpAdapter::dispatch(std::shared_ptr<AcpClientPeer> peer, std::string method,
                                            std::optional<Json> params) {
  // Exact names only: "Session/New" or "initialize " is another method.
  std::optional<kelvo_base::Task<Json>> handler;
  if (method == "initialize") {
    handler.emplace(handle_initialize(std::move(params)));
  } else if (method == "authenticate") {
    handler.emplace(handle_authenticate(std::move(params)));
  } else if (method == "session/new") {
    handler.emplace(handle_session_new(std::move(params)));
  } else if (method == "session/list") {
    handler.emplace(handle_session_list(std::move(params)));
  } else if (method == "session/load") {
    // Load and resume share one handler; the flag says whether the stored turns are replayed to
    // the editor.
    handler.emplace(handle_session_reopen(std::move(peer), std::move(params), true));
  } else if (method == "session/resume") {
    handler.emplace(handle_session_reopen(std::move(peer), std::move(params), false));
  } else if (method == "session/close") {
    handler.emplace(handle_session_close(std::move(params)));
  } else if (method == "session/set_mode") {
    handler.emplace(handle_session_mode(std::move(peer), std::move(params)));
  } else if (method == "session/set_config_option") {
    handler.emplace(handle_session_config(std::move(peer), std::move(params)));
  } else if (method == "session/prompt") {
    handler.emplace(handle_session_prompt(std::move(peer), std::move(params)));
  } else if (method == "session/cancel") {
    handler.emplace(handle_session_cancel(std::move(params)));
  } else {
    throw AcpFailure(method_not_found(method));
  }
  // The branches above make the handler's task and this one await runs it, so what a handler
  // throws leaves dispatch here for handle_request to turn into an error.
  co_return co_await std::move(*handler);
}

kelvo_base::Task<Json> AcpAdapter::handle_initialize(std::optional<Json> params) {
  // Decoded for the check alone: malformed params are refused, and the decoded values are not
  // used.
  decode_params<InitializeRequest>(params);
  Json methods = Json::array();
  // Without an authentication provider the list stays an empty array, which tells the editor that
  // no sign-in is needed.
  if (authentication_) {
    for (const AcpAuthMethod& method : authentication_->methods()) {
      Json entry{{"id", method.id}, {"name", method.name}};
      if (method.description) entry["description"] = *method.description;
      methods.push_back(std::move(entry));
    }
  }
  // The capabilities have to agree with the rest of the class: load, list, resume and close each
  // have a branch in dispatch. Whoever drops a branch there must drop its entry here, or editors
  // will call a method that answers "not found".
  co_return Json{
      {"protocolVersion", 1},
      {"agentCapabilities",
       Json{{"loadSession", true},
            {"promptCapabilities", Json{{"image", true}, {"audio", false}, {"embeddedContext", false}}},
            {"mcpCapabilities", Json{{"http", true}, {"sse", false}}},
            {"sessionCapabilities", Json{{"list", Json::object()}, {"resume", Json::object()}, {"close", Json::object()}}},
            {"auth", Json::object()}}},
      {"authMethods", std::move(methods)},
      {"agentInfo", agent_info_}};
}

kelvo_base::Task<Json> AcpAdapter::handle_authenticate(std::optional<Json> params) {
  auto request = decode_params<AuthenticateRequest>(params);
  auto authentication = authentication_;
  // With no provider set the method is answered as if it did not exist, which fits the empty list
  // given by initialize.
  if (!authentication) throw AcpFailure(method_not_found("authenticate"));
  // The id must be one that initialize would offer; it is checked here so that the provider is not
  // asked about an unknown one.
  bool offered = false;
  for (const AcpAuthMethod& method : authentication->methods()) {
    if (method.id == request.method_id) {
      offered = true;
      break;
    }
  }
  if (!offered) {
    throw AcpFailure(invalid_params("unknown authentication method " + kelvo_base::debug_quote(request.method_id)));
  }
  std::optional<std::string> failure;
  try {
    auto signing_in = authentication->authenticate(request.method_id);
    co_await std::move(signing_in);
  } catch (const std::exception& e) {
    if (is_cancellation(e)) throw;
    failure = e.what();
  }
  if (failure) throw AcpFailure(authentication_error(*failure));
  co_return Json::object();
}

// The gate for new, listed and reopened sessions. It returns at once when no provider is set.
// "Could not find out" and "not signed in" are different errors: a throw from the provider gives
// an authentication error with its text, a plain false gives authentication_required.
kelvo_base::Task<void> AcpAdapter::require_authentication() {
  auto authentication = authentication_;
  if (!authentication) co_return;
  std::optional<bool> signed_in;
  std::optional<std::string> failure;
  try {
    auto asking = authentication->is_authenticated();
    signed_in = co_await std::move(asking);
  } catch (const std::exception& e) {
    if (is_cancellation(e)) throw;
    failure = e.what();
  }
  if (failure) throw AcpFailure(authentication_error(*failure));
  if (!*signed_in) throw AcpFailure(authentication_required());
}

// ---------------------------------------------------------------------------
// App-server calls

kelvo_base::Task<Json> AcpAdapter::call(std::string method, Json params) {
  kelvo_protocol::JsonRpcRequest request;
  request.id = Json(method);
  request.method = method;
  request.params = std::move(params);
  auto client = client_;
  auto sending = client->send_request(std::move(request));
  kelvo_protocol::JsonRpcResponse response = co_await std::move(sending);
  if (response.error) {
    JsonRpcError error = std::move(*response.error);
    // This one code is replaced by the internal error code before the editor sees it; other codes
    // pass unchanged.
    if (error.code == kelvo_protocol::rpc_code::kServerError) error.code = kelvo_protocol::rpc_code::kInternalError;
    throw AcpFailure(std::move(error));
  }
  // A response with neither an error nor a result is reported as a failure, so callers may rely on
  // a value.
  if (!response.result) throw AcpFailure(internal_error("missing result"));
  co_return std::move(*response.result);
}

// Sends one update and turns a failed send into an AcpFailure. That matters to callers that catch
// AcpFailure to clean up, as the replay in handle_session_reopen does. Cancellation passes through
// as it is.
kelvo_base::Task<void> AcpAdapter::send_update(std::shared_ptr<AcpClientPeer> peer, std::string session_id,
                                               Json update) {
  std::optional<std::string> failure;
  try {
    auto sending = peer->send_notification(session_update_notification(session_id, std::move(update)));
    co_await std::move(sending);
  } catch (const std::exception& e) {
    if (is_cancellation(e)) throw;
    failure = e.what();
  }
  if (failure) throw AcpFailure(internal_error(*failure));
}

// ---------------------------------------------------------------------------
// Configuration

kelvo_base::Task<Json> AcpAdapter::session_configuration(std::string session_id) {
  auto reading = call_as<kelvo_protocol::ThreadReadResult>(
      "thread/read", Json{{"threadId", session_id}, {"includeTurns", false}});
  kelvo_protocol::ThreadReadResult read = co_await std::move(reading);
  if (!read.thread) throw AcpFailure(invalid_params("session not found"));
  auto listing = call_as<kelvo_protocol::ModelListResult>("model/list", Json::object());
  kelvo_protocol::ModelListResult models = co_await std::move(listing);
  auto stating = call_as<kelvo_protocol::ThreadStateResult>("thread/state", Json{{"threadId", session_id}});
  kelvo_protocol::ThreadStateResult state = co_await std::move(stating);

  auto providing = listed_providers();
  const auto providers = co_await std::move(providing);

  // "provider/model" is the form of an option's value throughout; handle_session_config takes it
  // apart again at the first slash.
  const std::string current = read.thread->model_provider + "/" + read.thread->model;
  Json options = Json::array();
  bool has_current = false;
  for (const kelvo_protocol::Model& model : models.models) {
    // As the terminal UI's picker: only models whose provider has what it
    // needs (a key, a sign-in), and the session's own provider.
    if (providers && model.model_provider != read.thread->model_provider) {
      auto listed = std::find_if(providers->begin(), providers->end(),
                                 [&](const auto& provider) { return provider.id == model.model_provider; });
      // A model is left out just when its provider is listed, needs some authentication and has
      // none. A provider missing from the list, or a list that could not be read, leaves the model
      // in.
      if (listed != providers->end() && listed->auth_type != kelvo_api::inference_request::ProviderAuthType::None &&
          !listed->authenticated) {
        continue;
      }
    }
    std::string value = model.model_provider + "/" + model.id;
    has_current = has_current || value == current;
    options.push_back(Json{{"value", std::move(value)}, {"name", model.name + " (" + model.model_provider + ")"}});
  }
  // The selector's current value must be among its options. A session whose model has gone from
  // the list gets it added at the end, under its bare value as there is no name for it.
  if (!has_current) options.push_back(Json{{"value", current}, {"name", current}});

  // The editor sends one of these ids back in session/set_mode, where it is parsed as a
  // PolicyMode, so an id here must be a spelling that the parser reads.
  Json modes = Json::array({mode_entry("default", "Default", "Ask before protected tools"),
                            mode_entry("accept_all", "Accept edits", "Approve coding tools automatically"),
                            mode_entry("plan", "Plan", "Read-only planning"),
                            mode_entry("bypass", "Full access", "Bypass built-in tool approvals")});
  Json selector{{"id", "model"},         {"name", "Model"},  {"category", "model"},
                {"type", "select"},      {"currentValue", current}, {"options", std::move(options)}};
  // The model selector is the one entry in `configOptions`, and handle_session_config takes the
  // first entry for it. A new option has to go after it or change that lookup.
  co_return Json{{"modes", Json{{"currentModeId", kelvo_base::to_json(state.mode)}, {"availableModes", std::move(modes)}}},
                 {"configOptions", Json::array({std::move(selector)})}};
}

// The provider list just narrows the choice of models, so a failure to read it is no reason to
// refuse the session: the result is empty and the models stay unfiltered.
kelvo_base::Task<std::optional<std::vector<kelvo_protocol::ProviderDescriptor>>> AcpAdapter::listed_providers() {
  std::optional<kelvo_protocol::ProvidersListResult> listed;
  try {
    auto listing = call_as<kelvo_protocol::ProvidersListResult>("providers/list", Json::object());
    listed = co_await std::move(listing);
  } catch (const std::exception& e) {
    if (is_cancellation(e)) throw;
  }
  if (!listed) co_return std::nullopt;
  co_return std::move(listed->providers);
}

// ---------------------------------------------------------------------------
// Session requests

kelvo_base::Task<Json> AcpAdapter::handle_session_new(std::optional<Json> params) {
  // Held to the end of the request, so opening, closing and changing sessions happen one after
  // another and do not see each other's half-done work.
  auto locking_lifecycle = lifecycle_lock_.lock();
  auto lifecycle = co_await std::move(locking_lifecycle);
  auto request = decode_params<NewSessionRequest>(params);
  check_absolute(request.cwd, "session/new cwd must be absolute");
  if (!request.additional_directories.empty()) {
    // Refused and not ignored: an editor that sent more folders would otherwise believe that the
    // session covers them.
    throw AcpFailure(invalid_params("additionalDirectories are not advertised by Kelvo ACP"));
  }
  auto authenticating = require_authentication();
  co_await std::move(authenticating);
  // Read before the workspace is made, so a malformed prompt is refused while there is nothing to
  // undo.
  std::optional<std::string> instructions = host_instructions(request.meta);

  // The session's folder is both the one root and the default root of its workspace, so the two
  // paths must be the same text.
  auto creating = call_as<Json>("workspace/create",
                                Json{{"roots", Json::array({Json{{"path", request.cwd}}})}, {"defaultRootPath", request.cwd}});
  Json created;
  std::optional<JsonRpcError> refused;
  try {
    created = co_await std::move(creating);
  } catch (const AcpFailure& e) {
    // Reworded for the editor when the folder itself is the cause; other refusals come back as
    // they were.
    refused = folder_refusal(request.cwd, e.error());
  }
  if (refused) throw AcpFailure(std::move(*refused));
  const Json* workspace = created.find("workspace");
  const std::string* workspace_id = workspace ? str_member(*workspace, "id") : nullptr;
  const std::string* root_id = workspace ? str_member(*workspace, "defaultRootId") : nullptr;
  if (!workspace_id || !root_id) throw AcpFailure(internal_error("workspace/create result lacks the workspace ids"));

  // The MCP servers are connected before the thread starts because their tool specs are part of
  // the start request. From here on a failure has connections to close.
  auto connecting = SessionMcp::connect(mcp_connector_, request.cwd, std::move(request.mcp_servers));
  std::shared_ptr<SessionMcp> mcp = co_await std::move(connecting);

  Json start{{"workspaceId", *workspace_id}, {"rootId", *root_id}, {"cwd", request.cwd}};
  // Sent just when the host gave some. handle_session_reopen later compares the stored text with
  // what the host sends then.
  if (instructions) start["developerInstructions"] = *instructions;
  start["externalTools"] = kelvo_base::to_json(mcp->specs());
  start["ephemeral"] = false;
  std::optional<JsonRpcError> failure;
  std::string session_id;
  try {
    auto starting = call("thread/start", std::move(start));
    Json started = co_await std::move(starting);
    const Json* thread = started.find("thread");
    const std::string* id = thread ? str_member(*thread, "id") : nullptr;
    if (!id) throw AcpFailure(internal_error("thread/start result lacks the thread id"));
    session_id = *id;
  } catch (const AcpFailure& e) {
    // Stored and handled after the block, because C++ does not allow co_await in a catch handler
    // and closing the connections needs one.
    failure = e.error();
  }
  if (failure) {
    auto closing = mcp->close_quietly();
    co_await std::move(closing);
    throw AcpFailure(std::move(*failure));
  }

  Json configuration;
  try {
    // The thread now exists, so from here a failure has to undo the thread as well as the
    // connections.
    auto describing = session_configuration(session_id);
    configuration = co_await std::move(describing);
    const Json* mode = configuration.at("modes").find("currentModeId");
    // The mode is the one session_configuration has just read from the thread's state, so the
    // thread and the answer to the editor agree.
    auto setting = call("thread/set_mode", Json{{"threadId", session_id}, {"mode", mode ? *mode : Json()}});
    co_await std::move(setting);
  } catch (const AcpFailure& e) {
    failure = e.error();
  }
  if (failure) {
    // The thread must not stay loaded for a session that never existed.
    try {
      auto unloading = call("thread/unload", Json{{"threadId", session_id}});
      co_await std::move(unloading);
    } catch (const std::exception&) {
      // the session's own failure follows; a thread left loaded goes with the server
    }
    // Runs whether or not the unload worked, and the error thrown next is the first failure, not
    // one from the clean-up.
    auto closing = mcp->close_quietly();
    co_await std::move(closing);
    throw AcpFailure(std::move(*failure));
  }
  {
    std::lock_guard lock(sessions_mutex_);
    // Entered last, once nothing more can fail on the server's side, so no other request finds a
    // session that is half made. The operation lock is new and free.
    sessions_[session_id] = AcpSession{session_id, std::make_shared<kelvo_base::AsyncMutex>(), mcp};
  }
  // The answer is the configuration with the id added, so the editor can draw its selectors
  // without another request.
  configuration["sessionId"] = session_id;
  co_return configuration;
}

kelvo_base::Task<Json> AcpAdapter::handle_session_list(std::optional<Json> params) {
  // No lifecycle lock here: the list is read from the server and does not touch the session table,
  // so it can be answered while a session is being opened.
  auto authenticating = require_authentication();
  co_await std::move(authenticating);
  auto request = decode_params<ListSessionsRequest>(params);
  std::optional<std::filesystem::path> filter;
  if (request.cwd) {
    check_absolute(*request.cwd, "session/list cwd must be absolute");
    // The folder filter is resolved to its real path once; a folder that does not exist fails the
    // request instead of giving an empty list.
    filter = canonical_or_fail(*request.cwd);
  }
  // The filter below works on this one page of at most 50 threads. A page may therefore come back
  // with few entries or none and still carry a `nextCursor`, and the editor has to go on until
  // there is none.
  Json list_params{{"limit", 50}};
  if (request.cursor) list_params["cursor"] = *request.cursor;
  auto listing = call_as<kelvo_protocol::ThreadListResult>("thread/list", std::move(list_params));
  kelvo_protocol::ThreadListResult threads = co_await std::move(listing);
  Json sessions = Json::array();
  for (const kelvo_protocol::Thread& thread : threads.data) {
    if (filter) {
      std::error_code ec;
      auto folder = std::filesystem::canonical(thread.cwd, ec);
      // With a filter, a thread whose folder is gone is left out, as it can no longer be compared.
      // Without one it is listed.
      if (ec || folder != *filter) continue;
    }
    Json entry{{"sessionId", thread.id}, {"cwd", thread.cwd}};
    // The title is the thread's name, or else its preview; with neither the field is left out and
    // not sent empty.
    if (thread.name) {
      entry["title"] = *thread.name;
    } else if (!thread.preview.empty()) {
      entry["title"] = thread.preview;
    }
    entry["updatedAt"] = utc_seconds_text(thread.updated_at);
    sessions.push_back(std::move(entry));
  }
  Json result{{"sessions", std::move(sessions)}};
  if (threads.next_cursor) result["nextCursor"] = *threads.next_cursor;
  co_return result;
}

kelvo_base::Task<Json> AcpAdapter::handle_session_mode(std::shared_ptr<AcpClientPeer> peer,
                                                       std::optional<Json> params) {
  auto locking_lifecycle = lifecycle_lock_.lock();
  auto lifecycle = co_await std::move(locking_lifecycle);
  auto request = decode_params<SetModeRequest>(params);
  AcpSession session = active_session(request.session_id);
  // Tried and not waited for: during a prompt the lock is taken for the whole turn, and waiting
  // here would hold the lifecycle lock, and with it other sessions' requests, for as long.
  auto operation = session.operation_lock->try_lock();
  if (!operation) throw AcpFailure(invalid_params("session has active work"));
  PolicyMode mode;
  try {
    // An unknown mode id makes the parser throw, which is the editor's mistake and so becomes
    // invalid params.
    mode = kelvo_base::from_json<PolicyMode>(Json(request.mode_id));
  } catch (const kelvo_base::JsonError& e) {
    throw AcpFailure(invalid_params(e.what()));
  }
  auto setting = call("thread/set_mode", Json{{"threadId", session.thread_id}, {"mode", kelvo_base::to_json(mode)}});
  co_await std::move(setting);
  // Sent after the server has taken the mode, so the editor is not shown a mode that was refused.
  auto updating = send_update(peer, request.session_id,
                              Json{{"sessionUpdate", "current_mode_update"}, {"currentModeId", kelvo_base::to_json(mode)}});
  co_await std::move(updating);
  co_return Json::object();
}

kelvo_base::Task<Json> AcpAdapter::handle_session_config(std::shared_ptr<AcpClientPeer> peer,
                                                         std::optional<Json> params) {
  auto locking_lifecycle = lifecycle_lock_.lock();
  auto lifecycle = co_await std::move(locking_lifecycle);
  auto request = decode_params<SetConfigOptionRequest>(params);
  AcpSession session = active_session(request.session_id);
  auto operation = session.operation_lock->try_lock();
  if (!operation) throw AcpFailure(invalid_params("session has active work"));
  if (request.config_id != "model") throw AcpFailure(invalid_params("unknown session config option"));
  // The choice is checked against the same list the editor is offered, so a model of a provider
  // that lacks its key is refused here too, unless it is the session's own.
  auto describing = session_configuration(request.session_id);
  Json configuration = co_await std::move(describing);
  const Json* options = nullptr;
  if (const JsonArray* list = configuration.at("configOptions").if_array(); list && !list->empty()) {
    options = list->front().find(std::string_view("options"));
  }
  if (!options || !options->is_array()) throw AcpFailure(internal_error("model selector without options"));
  bool known = false;
  for (const Json& option : options->get_array()) {
    const std::string* value = str_member(option, "value");
    if (value && *value == request.value) {
      known = true;
      break;
    }
  }
  if (!known) throw AcpFailure(invalid_params("unknown model selection"));
  // Split at the first slash, since a model id may have slashes itself: "p/a/b" is provider "p"
  // and model "a/b".
  auto slash = request.value.find('/');
  if (slash == std::string::npos) throw AcpFailure(invalid_params("model must be provider/model"));
  Json selection{{"type", "manual"},
                 {"provider", request.value.substr(0, slash)},
                 {"model", request.value.substr(slash + 1)}};
  auto selecting = call("model/select", Json{{"selection", std::move(selection)}, {"threadId", request.session_id}});
  co_await std::move(selecting);
  // Read again after the change, so the update carries the value the server now holds and not the
  // one that was asked for.
  auto again = session_configuration(request.session_id);
  Json updated = co_await std::move(again);
  Json config_options = updated.at("configOptions");
  // The same options go out twice, as a notification and as the answer, so an editor that follows
  // either is up to date. The update is sent first.
  auto updating =
      send_update(peer, request.session_id, Json{{"sessionUpdate", "config_option_update"}, {"configOptions", config_options}});
  co_await std::move(updating);
  co_return Json{{"configOptions", std::move(config_options)}};
}

kelvo_base::Task<Json> AcpAdapter::handle_session_close(std::optional<Json> params) {
  auto locking_lifecycle = lifecycle_lock_.lock();
  auto lifecycle = co_await std::move(locking_lifecycle);
  auto request = decode_params<SessionIdRequest>(params);
  auto closing = close_session(request.session_id);
  co_await std::move(closing);
  co_return Json::object();
}

// Ends one session: unloads its thread, waits for its running operation, closes its MCP servers
// and drops it from the table. The caller holds the lifecycle lock, as both callers here do, so
// the session is not reopened or closed a second time in between.
kelvo_base::Task<void> AcpAdapter::close_session(std::string session_id) {
  std::optional<AcpSession> session = find_session(session_id);
  if (!session) throw AcpFailure(session_not_found_error("ACP session is not active: " + session_id));
  // Unloaded before the operation lock is waited for, because a prompt still running holds that
  // lock. A failed unload throws here and leaves the session in the table, so the close can be
  // tried again.
  auto unloading = call("thread/unload", Json{{"threadId", session->thread_id}});
  co_await std::move(unloading);
  std::optional<kelvo_base::AsyncMutexGuard> operation;
  std::optional<std::string> timed_out;
  try {
    auto waiting = session->operation_lock->lock();
    auto locking = kelvo_base::timeout(close_wait_, std::move(waiting));
    // The guard lives to the end of the method, so no operation uses the MCP connections while
    // they are being closed.
    operation.emplace(co_await std::move(locking));
  } catch (const kelvo_base::TimeoutError& e) {
    // Kept as text because the clean-up after it has to await, which a catch handler cannot do.
    timed_out = e.what();
  }
  if (timed_out) {
    // The thread is unloaded already: a session left in the table would
    // keep its MCP servers running for nothing.
    try {
      auto stopping = session->mcp->close();
      co_await std::move(stopping);
    } catch (const std::exception& e) {
      if (is_cancellation(e)) throw;
    }
    {
      // The table's mutex is a plain std::mutex, so it is held in a block without an await: the
      // coroutine must not be suspended while it owns it.
      std::lock_guard lock(sessions_mutex_);
      sessions_.erase(session_id);
    }
    // The session is gone, but the editor still learns that its operation did not end in time.
    throw AcpFailure(internal_error(*timed_out));
  }
  auto stopping = session->mcp->close();
  // Awaited before the entry is erased, so a session missing from the table has no connections of
  // its own left open.
  co_await std::move(stopping);
  {
    std::lock_guard lock(sessions_mutex_);
    sessions_.erase(session_id);
  }
}

kelvo_base::Task<void> AcpAdapter::shutdown(std::shared_ptr<AcpClientPeer> /*peer*/) {
  auto self = shared_from_this();
  // An AcpFailure from one session does not keep the others from being closed. After the walk the
  // last one is thrown, and earlier ones are dropped.
  std::optional<JsonRpcError> last;
  for (const std::string& id : active_session_ids()) {
    // Taken anew for each session and freed at the end of each round, so a request already waiting
    // may run between two of them. A caller must not hold this lock.
    auto locking_lifecycle = lifecycle_lock_.lock();
  auto lifecycle = co_await std::move(locking_lifecycle);
    try {
      auto closing = close_session(id);
      co_await std::move(closing);
    } catch (const AcpFailure& e) {
      last = e.error();
    }
  }
  if (last) throw AcpFailure(std::move(*last));
}

// ---------------------------------------------------------------------------
// Reopening

kelvo_base::Task<Json> AcpAdapter::handle_session_reopen(std::shared_ptr<AcpClientPeer> peer,
                                                         std::optional<Json> params, bool load) {
  // Opens a stored session again, for load and for resume. The checks run from cheap to costly,
  // and the stored thread must agree with the request on folder, host instructions and MCP tools,
  // since the thread was started with these. The table is changed at the very end, so a refusal
  // leaves a session that was already open as it was.
  auto locking_lifecycle = lifecycle_lock_.lock();
  auto lifecycle = co_await std::move(locking_lifecycle);
  auto request = decode_params<LoadSessionRequest>(params);
  check_absolute(request.cwd, "session cwd must be absolute");
  if (!request.additional_directories.empty()) {
    throw AcpFailure(invalid_params("additionalDirectories are not advertised by Kelvo ACP"));
  }
  auto authenticating = require_authentication();
  co_await std::move(authenticating);
  const std::string session_id = request.session_id;
  // Comes before the first thread/read, because the id goes into that call as the editor sent it.
  check_session_id(session_id);
  std::optional<AcpSession> previous = find_session(session_id);
  std::optional<kelvo_base::AsyncMutexGuard> previous_operation;
  if (previous) {
    // A session that is open already is replaced, and must be idle for that. Its lock is kept to
    // the end, so no prompt starts on the old connections meanwhile.
    previous_operation = previous->operation_lock->try_lock();
    if (!previous_operation) throw AcpFailure(invalid_params("ACP session already has an active operation"));
  }
  // The turns are read only to be replayed, once nothing else is read: a
  // long session is then not held while the configuration reads it again.
  auto reading = call_as<kelvo_protocol::ThreadReadResult>("thread/read",
                                                           Json{{"threadId", session_id}, {"includeTurns", false}});
  kelvo_protocol::ThreadReadResult read = co_await std::move(reading);
  if (!read.thread) throw AcpFailure(session_not_found_error("ACP session not found: " + session_id));
  const kelvo_protocol::Thread& thread = *read.thread;
  // Both sides are resolved first, so a symbolic link to the stored folder is accepted as the same
  // place.
  if (canonical_or_fail(request.cwd) != canonical_or_fail(thread.cwd)) {
    throw AcpFailure(invalid_params("session cwd does not match its stored workspace"));
  }
  // The thread may have a turn that this adapter did not start, so the free operation lock is not
  // enough and the server's status is asked as well.
  if (thread.status.active_turn_id) {
    throw AcpFailure(invalid_params("cannot reopen a session with active or recovering work"));
  }
  // A host that sends no instructions may reopen the session, and the stored ones stay in force.
  // If it sends some they must equal the stored text exactly; a thread stored without any does not
  // match.
  if (auto instructions = host_instructions(request.meta);
      instructions && (!thread.developer_instructions || *thread.developer_instructions != *instructions)) {
    throw AcpFailure(invalid_params("host instructions differ from the stored session; start a new session"));
  }
  // Read before the MCP servers are connected, so a failure here has no connections to close.
  auto describing = session_configuration(session_id);
  Json configuration = co_await std::move(describing);
  auto connecting = SessionMcp::connect(mcp_connector_, request.cwd, std::move(request.mcp_servers));
  std::shared_ptr<SessionMcp> mcp = co_await std::move(connecting);

  std::optional<JsonRpcError> failure;
  try {
    std::vector<kelvo_api::tools::ToolSpec> stored = thread.external_tools;
    // The tools are compared position by position, so the stored ones are put in name order first.
    // This needs specs() to give its tools in name order too.
    std::stable_sort(stored.begin(), stored.end(),
                     [](const auto& a, const auto& b) { return a.name < b.name; });
    std::vector<kelvo_api::tools::ToolSpec> offered = mcp->specs();
    // The sizes are compared first, which also keeps the index below within both lists.
    bool same = stored.size() == offered.size();
    for (std::size_t i = 0; same && i < stored.size(); ++i) {
      same = stored[i].name == offered[i].name && stored[i].description == offered[i].description &&
             stored[i].parameters == offered[i].parameters;
    }
    // The stored conversation may refer to these tools, so one changed description or parameter is
    // enough to refuse the session.
    if (!same) throw AcpFailure(invalid_params("session MCP tool bindings differ from the stored session"));
    if (load) {
      // This second read includes the turns. It comes after the checks, so nothing is replayed to
      // the editor for a session that is then refused because of its tools.
      auto replaying = call_as<kelvo_protocol::ThreadReadResult>(
          "thread/read", Json{{"threadId", session_id}, {"includeTurns", true}});
      kelvo_protocol::ThreadReadResult turns = co_await std::move(replaying);
      if (!turns.thread) throw AcpFailure(session_not_found_error("ACP session not found: " + session_id));
      if (turns.thread->turns) {
        for (kelvo_protocol::Turn& turn : *turns.thread->turns) {
          for (auto& item : turn.items) {
            Json replayed = kelvo_base::to_json(item);
            item = {};  // sent on: only the update holds its text now
            for (Json& update : replay_item(replayed)) {
              // Each update is awaited before the next one is made, so the history reaches the
              // editor in its stored order.
              auto sending = send_update(peer, session_id, std::move(update));
              co_await std::move(sending);
            }
          }
        }
      }
    }
  } catch (const AcpFailure& e) {
    // Covers the tool check and the replay alike: a failed send ends the replay and the new
    // connections are closed below.
    failure = e.error();
  }
  if (failure) {
    auto closing = mcp->close_quietly();
    co_await std::move(closing);
    throw AcpFailure(std::move(*failure));
  }
  if (previous) {
    try {
      // The old connections are closed before the new session takes their place. If that fails the
      // new ones are closed as well, and the table keeps the entry it had.
      auto closing = previous->mcp->close();
      co_await std::move(closing);
    } catch (const AcpFailure& e) {
      failure = e.error();
    }
    if (failure) {
      auto closing = mcp->close_quietly();
      co_await std::move(closing);
      throw AcpFailure(std::move(*failure));
    }
  }
  {
    std::lock_guard lock(sessions_mutex_);
    // Replaces an earlier entry under the same id, with a new operation lock and the new
    // connections.
    sessions_[session_id] = AcpSession{session_id, std::make_shared<kelvo_base::AsyncMutex>(), mcp};
  }
  // Freed after the table has the new entry, so whoever looks the session up from now on gets the
  // new lock and not this one.
  previous_operation.reset();
  co_return configuration;
}

// ---------------------------------------------------------------------------
// Prompt turns

kelvo_base::Task<Json> AcpAdapter::handle_session_prompt(std::shared_ptr<AcpClientPeer> peer,
                                                         std::optional<Json> params) {
  // The turn may run for long after the caller has let go of the adapter, so the coroutine holds
  // it.
  auto self = shared_from_this();
  auto locking_lifecycle = lifecycle_lock_.lock();
  auto lifecycle = co_await std::move(locking_lifecycle);
  auto request = decode_params<PromptRequest>(params);
  std::optional<AcpSession> found = find_session(request.session_id);
  if (!found) {
    throw AcpFailure(invalid_params("unknown ACP session " + kelvo_base::debug_quote(request.session_id)));
  }
  const AcpSession session = std::move(*found);
  // This guard lasts until the prompt is answered. A second prompt, a mode or model change and a
  // reopening are refused meanwhile, and closing the session waits for it.
  auto operation = session.operation_lock->try_lock();
  if (!operation) throw AcpFailure(invalid_params("ACP session already has an active operation"));
  // The blocks are converted before anything is started, so a block that is refused leaves no turn
  // behind.
  std::vector<kelvo_protocol::TurnInputItem> input = prompt_blocks_to_turn_input(request.prompt);
  // An image the session's model cannot take is refused by turn/start itself,
  // before anything is stored: the one rule every front end meets.

  // Subscribed before the turn starts, so none of its notifications is missed.
  auto notes = client_->subscribe_notifications();
  auto starting = call_as<kelvo_protocol::TurnStartResult>(
      "turn/start",
      Json{{"threadId", session.thread_id}, {"input", kelvo_base::to_json(input)}, {"taskLedgerRequired", false}});
  const std::string turn_id = (co_await std::move(starting)).turn_id;
  // Let go once the turn has an id. Held for the whole turn, this lock would stop other sessions
  // from being opened or prompted; the operation lock is enough for this one.
  lifecycle.unlock();

  std::optional<JsonRpcNotification> completed;
  std::optional<JsonRpcError> failure;
  try {
    // Returns the turn/completed notification, or throws when the editor cannot be reached, a
    // question or tool call fails, or the notification stream breaks.
    auto following = follow_turn(peer, session, request.session_id, turn_id, std::move(notes));
    completed = co_await std::move(following);
  } catch (const AcpFailure& e) {
    failure = e.error();
  }
  if (failure) {
    // A turn the editor can no longer follow must not keep running unseen.
    try {
      auto interrupting = call("turn/interrupt", Json{{"threadId", session.thread_id}});
      co_await std::move(interrupting);
    } catch (const std::exception& e) {
      if (is_cancellation(e)) throw;
    }
    // The error that ended the following is what the editor gets; a failed interrupt does not
    // replace it.
    throw AcpFailure(std::move(*failure));
  }
  try {
    // turn/completed can arrive while the server still shows the turn as active. The prompt is
    // answered after that is over, so the editor's next prompt does not meet a thread that is
    // still busy.
    auto waiting = wait_for_native_turn_release(session.thread_id, turn_id);
    auto releasing = kelvo_base::timeout(release_wait_, std::move(waiting));
    co_await std::move(releasing);
  } catch (const kelvo_base::TimeoutError&) {
    throw AcpFailure(internal_error("native turn cleanup did not finish within 30 seconds"));
  }
  // A failed turn throws in this call, after the release has been waited for, so the thread is
  // free in that case as well.
  co_return Json{{"stopReason", turn_completed_stop_reason(*completed)}};
}

kelvo_base::Task<JsonRpcNotification> AcpAdapter::follow_turn(
    std::shared_ptr<AcpClientPeer> peer, AcpSession session, std::string session_id, std::string turn_id,
    std::unique_ptr<kelvo_app_client::AppNotificationReceiver> notes) {
  // The loop passes the turn's notifications to the editor and runs approvals and MCP calls as
  // tasks beside it, so updates go on while the user is being asked. It ends with turn/completed,
  // or by a throw at the first failure.
  auto self = shared_from_this();
  auto [outcome_tx, outcomes] = kelvo_base::unbounded_channel<TaskOutcome>();
  std::vector<kelvo_base::JoinHandle<void>> tasks;
  // Pending questions and tool calls never outlive the turn.
  struct AbortAll {
    std::vector<kelvo_base::JoinHandle<void>>& tasks;
    ~AbortAll() {
      for (auto& task : tasks) task.abort();
    }
  } abort_all{tasks};
  const auto executor = co_await boost::asio::this_coro::executor;
  OpenToolCalls open_calls;
  // The number of tasks started whose outcome has not been taken yet. At 0 there is nothing to
  // wait for on the channel, and the loop listens to the notifications alone.
  std::size_t outstanding = 0;
  bool notes_first = true;
  for (;;) {
    std::optional<kelvo_app_client::NotificationRecvResult> received;
    std::optional<TaskOutcome> finished;
    if (outstanding == 0) {
      auto receiving = notes->recv();
      received.emplace(co_await std::move(receiving));
    } else {
      // Alternated, so that neither source starves the other.
      notes_first = !notes_first;
      auto receiving = notes->recv();
      auto taking = outcomes.recv();
      if (notes_first) {
        auto racing = kelvo_base::select(std::move(receiving), std::move(taking));
        auto either = co_await std::move(racing);
        if (either.index() == 0) {
          received.emplace(std::move(std::get<0>(either)));
        } else if (std::get<1>(either)) {
          // An ended channel leaves `finished` empty, and the loop goes round again.
          finished = std::move(*std::get<1>(either));
        }
      } else {
        // The sources are swapped here, so the indices are too: 1 is a notification and 0 an
        // outcome.
        auto racing = kelvo_base::select(std::move(taking), std::move(receiving));
        auto either = co_await std::move(racing);
        if (either.index() == 1) {
          received.emplace(std::move(std::get<1>(either)));
        } else if (std::get<0>(either)) {
          finished = std::move(*std::get<0>(either));
        }
      }
    }
    if (finished) {
      --outstanding;
      // Two levels of optional: `finished` says that a task ended, its content whether it failed.
      // One failed task ends the turn for the editor.
      if (*finished) throw AcpFailure(std::move(**finished));
      continue;
    }
    if (!received) continue;
    // A break in the notifications ends the turn with an error. Going on could mean waiting for a
    // turn/completed that was among the lost ones.
    if (!received->has_value()) throw AcpFailure(internal_error(received->to_string()));
    JsonRpcNotification note = std::move(*received).value();
    // The subscription carries the notifications of other threads and turns as well, which are
    // skipped here.
    if (!notification_matches_turn(note, session.thread_id, turn_id)) continue;
    if (auto update = acp_session_update(session_id, note)) {
      // Recorded before the update is moved into the send, so the calls that are still open are
      // known when the turn ends.
      open_calls.track(update->params.at("update"));
      std::optional<std::string> failure;
      try {
        auto sending = peer->send_notification(std::move(*update));
        co_await std::move(sending);
      } catch (const std::exception& e) {
        if (is_cancellation(e)) throw;
        failure = e.what();
      }
      if (failure) throw AcpFailure(internal_error(*failure));
      // A notification that has become an update is done with; the methods below are looked at
      // just for those that give none.
      continue;
    }
    if (note.method == "turn/completed") {
      // A call the turn left unfinished (interrupted, failed) would stay
      // "running" in the editor for good: it ends as failed.
      std::optional<std::string> failure;
      // These go out before the method returns, and so before the prompt is answered: the editor
      // sees the calls end while the turn is still open.
      for (Json& ended : open_calls.take_unfinished()) {
        try {
          auto sending = peer->send_notification(session_update_notification(session_id, std::move(ended)));
          co_await std::move(sending);
        } catch (const std::exception& e) {
          if (is_cancellation(e)) throw;
          failure = e.what();
        }
        if (failure) throw AcpFailure(internal_error(*failure));
      }
      co_return note;
    }
    if (note.method == "thread/approvalRequested") {
      auto work = handle_approval_request(peer, session_id, note.params);
      // Started as a task because the answer may take as long as the user does. Awaited here, it
      // would hold back the turn's other updates and its end.
      tasks.push_back(kelvo_base::spawn(executor, run_pending(self, std::move(work), outcome_tx)));
      ++outstanding;
    } else if (note.method == "thread/toolExecutionRequested") {
      auto work = handle_mcp_call(session, peer, note.params);
      tasks.push_back(kelvo_base::spawn(executor, run_pending(self, std::move(work), outcome_tx)));
      ++outstanding;
    }
  }
}

// Asks every 10 ms until the thread no longer shows this turn as active. A thread that is gone, or
// one that has another turn by now, counts as released too. There is no limit in here: the
// caller's timeout ends the wait.
kelvo_base::Task<void> AcpAdapter::wait_for_native_turn_release(std::string thread_id, std::string turn_id) {
  for (;;) {
    auto reading = call_as<kelvo_protocol::ThreadReadResult>("thread/read",
                                                             Json{{"threadId", thread_id}, {"includeTurns", false}});
    kelvo_protocol::ThreadReadResult read = co_await std::move(reading);
    if (!read.thread || !read.thread->status.active_turn_id || *read.thread->status.active_turn_id != turn_id) {
      co_return;
    }
    co_await kelvo_base::sleep(std::chrono::milliseconds(10));
  }
}

// Takes no lock, because the prompt to be stopped holds the session's operation lock. It just asks
// for the interrupt; the prompt itself is then answered by its own handler when the turn ends.
kelvo_base::Task<Json> AcpAdapter::handle_session_cancel(std::optional<Json> params) {
  auto request = decode_params<SessionIdRequest>(params);
  std::optional<AcpSession> session = find_session(request.session_id);
  // A cancel for a session that is not open is no error, as it may cross with a close.
  if (!session) co_return Json::object();
  auto interrupting = call("turn/interrupt", Json{{"threadId", session->thread_id}});
  co_await std::move(interrupting);
  co_return Json::object();
}

namespace {

// The lines an editor's permission prompt shows below the reason; nothing
// when the request says no more than the tool's name.
std::string approval_details(const Json& subject) {
  std::string out;
  // Gives null for a member that is missing or not a string, so odd values are left out of the
  // prompt. The pointer leads into `subject` and lasts as long as that does.
  auto text_of = [&](const char* key) -> const std::string* {
    const Json* value = subject.find(key);
    return value && value->is_string() ? &value->get_string() : nullptr;
  };
  if (const std::string* requester = text_of("requester")) out += "\nAsked by: " + *requester;
  // Each part starts with a line break, as the text is appended to the reason: command "ls" in
  // "/srv" gives "\nCommand:\nls\nIn: /srv".
  if (const std::string* command = text_of("command")) out += "\nCommand:\n" + *command;
  if (const std::string* cwd = text_of("cwd")) out += "\nIn: " + *cwd;
  if (const Json* paths = subject.find("paths"); paths && paths->is_array()) {
    for (const Json& path : paths->get_array()) {
      if (path.is_string()) out += "\nFile: " + path.get_string();
    }
  }
  if (const std::string* server = text_of("mcpServer")) {
    out += "\nMCP server: " + *server;
    // The tool is named just below its server; without a server's name it would not say whose tool
    // it is.
    if (const std::string* tool = text_of("mcpTool")) out += "\nMCP tool: " + *tool;
  }
  if (const Json* arguments = subject.find("arguments")) {
    out += "\nArguments: " + kelvo_base::to_json_string(*arguments);
  }
  if (const std::string* diff = text_of("diff")) out += "\nChange:\n" + *diff;
  return out;
}

}  // namespace

kelvo_base::Task<void> AcpAdapter::handle_approval_request(std::shared_ptr<AcpClientPeer> peer,
                                                           std::string session_id, Json params) {
  // Puts the params back into a notification, the form notification_string reads. The thread id is
  // read for its presence alone.
  JsonRpcNotification note;
  note.method = "thread/approvalRequested";
  note.params = std::move(params);
  notification_string(note, "threadId");
  const std::string approval_id = notification_string(note, "approvalId");
  const std::string tool_id = notification_string(note, "toolId");
  const std::string tool_name = notification_string(note, "toolName");
  const std::string* reason = str_member(note.params, "reason");
  std::string text = reason ? *reason : "Kelvo needs permission to run this tool.";
  // What is approved, as the app server describes it: the command and its
  // folder, the files a change touches, an MCP tool with its arguments.
  Json raw_input = Json::object();
  for (const char* key : {"command", "cwd", "paths", "diff", "mcpServer", "mcpTool", "arguments", "requester"}) {
    // Null members are dropped, so the editor sees just the fields that say something.
    if (const Json* value = note.params.is_object() ? note.params.find(key) : nullptr; value && !value->is_null()) {
      raw_input[key] = *value;
    }
  }
  // Made from the filtered fields, and before `raw_input` is moved into the tool call further
  // down.
  text += approval_details(raw_input);
  Json tool_call{{"toolCallId", tool_id},
                 {"kind", tool_kind_for_name(tool_name)},
                 {"status", "pending"},
                 {"title", tool_name},
                 {"content", Json::array({Json{{"type", "content"},
                                               {"content", Json{{"type", "text"}, {"text", std::move(text)}}}}})}};
  if (const Json* paths = raw_input.find("paths"); paths && paths->is_array() && !paths->get_array().empty()) {
    // The paths are given a second time as locations, the form in which an editor can open the
    // files; an entry that is not a string is skipped.
    Json locations = Json::array();
    for (const Json& path : paths->get_array()) {
      if (path.is_string()) locations.push_back(Json{{"path", path}});
    }
    tool_call["locations"] = std::move(locations);
  }
  // Moved last, after the text and the locations have been read from it. An empty object is not
  // sent.
  if (!raw_input.get_object().empty()) tool_call["rawInput"] = std::move(raw_input);
  Json question{{"sessionId", session_id}, {"toolCall", std::move(tool_call)}, {"options", permission_options()}};
  std::optional<PermissionOutcome> outcome;
  std::optional<std::string> failure;
  try {
    auto asking = peer->request_permission(std::move(question));
    outcome = co_await std::move(asking);
  } catch (const std::exception& e) {
    if (is_cancellation(e)) throw;
    failure = e.what();
  }
  // No approval is resolved in this case. The failure goes through run_pending to the turn loop,
  // and handle_session_prompt then interrupts the turn.
  if (failure) throw AcpFailure(internal_error(*failure));
  // Just this one choice approves: a dismissed question or another option counts as a refusal,
  // which is sent to the server too, so the tool does not wait.
  const bool approved = outcome->selected && outcome->option_id == "allow_once";
  auto resolving = call("thread/resolve_approval", Json{{"approvalId", approval_id}, {"approved", approved}});
  co_await std::move(resolving);
}

kelvo_base::Task<bool> AcpAdapter::mcp_call_permitted(AcpSession session, std::shared_ptr<AcpClientPeer> peer,
                                                      kelvo_protocol::ToolExecutionRequestedNotification request) {
  // The mode is read from the server at the moment of the call, as it may have changed since the
  // session was opened.
  auto stating = call_as<kelvo_protocol::ThreadStateResult>("thread/state", Json{{"threadId", session.thread_id}});
  PolicyMode mode = (co_await std::move(stating)).mode;
  // Bypass permits without a question and planning refuses without one; in the other modes the
  // editor decides.
  bool permitted = mode == PolicyMode::Bypass;
  if (mode != PolicyMode::Plan && mode != PolicyMode::Bypass) {
    Json tool_call{{"toolCallId", request.call.id},
                   {"kind", "other"},
                   {"status", "pending"},
                   {"title", request.call.name},
                   {"rawInput", request.call.arguments}};
    Json question{{"sessionId", session.thread_id}, {"toolCall", std::move(tool_call)}, {"options", permission_options()}};
    std::optional<PermissionOutcome> outcome;
    std::optional<std::string> failure;
    try {
      auto asking = peer->request_permission(std::move(question));
      outcome = co_await std::move(asking);
    } catch (const std::exception& e) {
      if (is_cancellation(e)) throw;
      failure = e.what();
    }
    if (failure) throw AcpFailure(internal_error(*failure));
    permitted = outcome->selected && outcome->option_id == "allow_once";
  }
  // A switch to planning while the editor was being asked still refuses.
  auto restating = call_as<kelvo_protocol::ThreadStateResult>("thread/state", Json{{"threadId", session.thread_id}});
  // This can just take a permission away: a refusal by the user stands even if the mode has become
  // bypass meanwhile.
  if ((co_await std::move(restating)).mode == PolicyMode::Plan) permitted = false;

  co_return permitted;
}

kelvo_base::Task<void> AcpAdapter::handle_mcp_call(AcpSession session, std::shared_ptr<AcpClientPeer> peer,
                                                   Json params) {
  // Runs one tool call the server has handed over and reports its outcome with tools/resolve. A
  // decoded request is resolved whether the tool was refused, failed or answered.
  kelvo_protocol::ToolExecutionRequestedNotification request;
  try {
    request = kelvo_base::from_json<kelvo_protocol::ToolExecutionRequestedNotification>(params);
  } catch (const kelvo_base::JsonError& e) {
    throw AcpFailure(internal_error(e.what()));
  }
  bool permitted = false;
  std::optional<JsonRpcError> early;
  try {
    auto deciding = mcp_call_permitted(session, peer, request);
    permitted = co_await std::move(deciding);
  } catch (const AcpFailure& e) {
    // Kept for after the block, where the call is resolved with an await before the error goes on.
    early = e.error();
  }
  if (early) {
    // The runtime's call must not wait for ever on a call that never ran.
    Json resolve{{"requestId", request.request_id}, {"turnId", request.turn_id}, {"isError", true}};
    // Sent back as it came when the request names an executor, and left out otherwise.
    if (request.executor) resolve["executor"] = kelvo_base::to_json(*request.executor);
    resolve["output"] = early->message;
    auto resolving = call("tools/resolve", std::move(resolve));
    co_await std::move(resolving);
    // Thrown after the server has its answer; this then ends the turn through the turn loop.
    throw AcpFailure(std::move(*early));
  }

  // Starts as an error, so the refusals and the throw below need to set just the text. An answer
  // from the MCP server is what can change it.
  bool is_error = true;
  std::string output;
  // The name the model uses is looked up in the session's own bindings, which give the connection
  // and the tool's name on that server.
  const BoundTool* bound = session.mcp->find(request.call.name);
  if (!permitted) {
    // The refusals below are answers to the model, not failures of the turn: the text goes into
    // the tool's output and the turn goes on. invalid_params is used for its message alone.
    output = invalid_params("MCP tool execution was not permitted").message;
  } else if (!request.call.arguments.is_object()) {
    output = invalid_params("MCP arguments must be an object").message;
  } else if (!bound) {
    output = invalid_params("MCP tool is not bound to this session").message;
  } else {
    std::optional<McpCallOutcome> called;
    try {
      auto calling = session.mcp->client(bound->client_index)->call_tool(bound->remote_name, request.call.arguments);
      called = co_await std::move(calling);
    } catch (const std::exception& e) {
      if (is_cancellation(e)) throw;
      // A call that throws, for example because the MCP server has gone, is reported to the model
      // in the same way, so the turn survives it.
      output = e.what();
    }
    if (called) {
      is_error = called->is_error;
      output = std::move(called->text);
      // Structured content follows the text on a new line as JSON. For the text "ok" and {"n":1}
      // the output is "ok", a line break and {"n":1}.
      if (!called->structured_content.is_null()) {
        output += '\n';
        output += kelvo_base::to_json_string(called->structured_content);
      }
      // Whole, as every other MCP tool result: the runtime keeps a long
      // answer as a context artifact and shows the model its preview.
    }
  }
  Json resolve{{"requestId", request.request_id}, {"turnId", request.turn_id}, {"isError", is_error}};
  if (request.executor) resolve["executor"] = kelvo_base::to_json(*request.executor);
  resolve["output"] = std::move(output);
  // The one resolve for the outcomes that did not fail early. If it fails, the AcpFailure ends the
  // turn, as the server would otherwise go on waiting for this call.
  auto resolving = call("tools/resolve", std::move(resolve));
  co_await std::move(resolving);
}

}  // namespace kelvo_app_server::acp
