// Conversation methods: starting, reading and listing threads, starting,
// steering and interrupting turns, and the workspace registry they start in.
#include <algorithm>
#include <cctype>

#include "kelvo_api/inference_routing.hpp"
#include "kelvo_api/lifecycle.hpp"
#include "kelvo_api/mcp_auth.hpp"
#include "kelvo_api/model_ref.hpp"
#include "kelvo_api/registry.hpp"
#include "kelvo_app_server/app_server.hpp"
#include "kelvo_app_server/contract.hpp"
#include "kelvo_app_server/handlers/model_selection.hpp"
#include "kelvo_app_server/notifications.hpp"
#include "kelvo_app_server/router.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_base/time.hpp"
#include "kelvo_core/runtime/instructions.hpp"
#include "kelvo_core/runtime/runtime.hpp"
#include "kelvo_core/threads/shown_thread.hpp"
#include "kelvo_core/threads/types.hpp"
#include "kelvo_core/tool_calls/tool_call_state.hpp"

namespace kelvo_app_server {
namespace {

// Matches the four letters in upper or lower case: "Auto" and "AUTO" count, while " auto" fails
// the length check. An absent value is not a match.
bool equals_auto(const std::optional<std::string>& text) {
  if (!text || text->size() != 4) return false;
  std::string lower;
  // std::tolower is undefined for a negative argument other than EOF, so the character passes
  // through unsigned char before the call.
  for (char c : *text) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower == "auto";
}

// Empty text counts as blank too, since all_of over an empty range is true. The callers rely on
// that: an absent provider reaches them as an empty string.
bool is_blank(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isspace(c) != 0; });
}

// The answer's lifecycle records, one per turn of a long thread, share the
// texts they repeat (turn_lifecycle_snapshot_json); the rest is written as
// any result is.
MethodOutcome thread_read_outcome(kelvo_protocol::ThreadReadResult&& result) {
  // The lifecycle is turned into JSON on its own and its field is then emptied, so that to_json
  // does not write the long form as well. The shared form takes the place of the emptied value
  // under the same key.
  kelvo_base::Json lifecycle = kelvo_api::lifecycle::turn_lifecycle_snapshot_json(std::move(result.lifecycle));
  result.lifecycle = {};
  kelvo_base::Json out = kelvo_base::to_json(result);
  if (kelvo_base::Json* written = out.find("lifecycle")) *written = std::move(lifecycle);
  return MethodOutcome(std::in_place_index<0>, std::move(out));
}

}  // namespace

// Answers nullopt when a prompt may go ahead and an error when the thread still waits for a plan
// exit answer. handle_protocol_turn_start asks this before it touches tokens, history or policy.
kelvo_base::Task<std::optional<JsonRpcError>> AppServer::plan_exit_refusal(std::string thread_id) {
  auto exit = runtime_->pending_plan_exit(thread_id);
  if (!exit) co_return std::nullopt;
  if (exit->is_expired(kelvo_base::default_clock()->now())) {
    // An expired request can no longer be answered; it stops holding the
    // thread. A newer request that replaced it meanwhile is put back.
    auto taken = runtime_->take_pending_plan_exit(thread_id);
    // Taking the request is the moment of truth: if it is gone by now, or is the very one found
    // expired, nothing holds the thread any more. A different id means a newer request was taken
    // out by mistake, and the lines below restore it and judge the prompt against it.
    if (!taken || taken->request_id == exit->request_id) co_return std::nullopt;
    runtime_->tool_call_state().set_plan_exit(*taken);
    exit = std::move(taken);
  }
  // The turn that asked may still run: a prompt sent to it steers that
  // turn, which starts no new one. One that is finishing takes no steer:
  // the prompt would start a new turn once it ended.
  auto steering = runtime_->steerable_turn_for_thread(thread_id);
  const std::optional<std::string> steered = co_await std::move(steering);
  // Only the turn that raised the request may still be steered. If no turn can be steered, or a
  // different one can, the prompt is refused.
  if (steered && *steered == exit->turn_id) co_return std::nullopt;
  // The same id and expiry that the message spells out, given as fields so that a client need not
  // parse the text.
  kelvo_base::Json data{{"pendingPlanExit",
                         kelvo_base::Json{{"requestId", exit->request_id},
                                          {"expiresAt", kelvo_base::format_rfc3339(exit->expires_at)}}}};
  co_return JsonRpcError{kelvo_protocol::rpc_code::kServerError,
                         "thread " + thread_id + " waits for the answer to plan exit request " + exit->request_id +
                             ": answer it with thread/exit_plan (requestId \"" + exit->request_id +
                             "\", approved true or false) before starting a new turn; the request expires at " +
                             kelvo_base::format_rfc3339(exit->expires_at),
                         std::move(data)};
}

// Works in stages: model choice, then workspace root and folder, then creation. Each check that
// fails returns before create_thread_with runs, so bad parameters leave no thread behind. Only
// after creation do the cache, the token, the model table and the resumed set learn the new id,
// and the notification goes out last.
kelvo_base::Task<MethodOutcome> AppServer::handle_thread_start(kelvo_protocol::ThreadStartParams params) {
  if (params.tool_allowlist && params.tool_allowlist->empty()) {
    co_return invalid_params("toolAllowlist must be omitted or non-empty; an empty array would advertise every tool");
  }
  // The thread's model: an explicit choice, "auto" routing, the server's
  // default, or the given provider, model and effort.
  std::optional<std::variant<ResolvedModelChoice, JsonRpcError>> choice;
  if (params.selection) {
    // An explicit selection wins over the separate provider, model and effort fields, which are
    // then not looked at.
    auto resolving = resolve_model_select_choice(*params.selection, false);
    choice = co_await std::move(resolving);
  } else if (equals_auto(params.model_provider) || equals_auto(params.model)) {
    // One field saying "auto" is enough: provider "AUTO" with some model name still routes
    // automatically, and neither that name nor the requested effort is passed on.
    auto resolving = resolve_model_select_choice(kelvo_protocol::model_select_choice::Auto{"auto"}, false);
    choice = co_await std::move(resolving);
  } else if (params.model_provider || params.model || params.reasoning) {
    // The provider may be missing while a model or effort is given. It goes in as an empty string,
    // and if it is still blank after resolution the configured provider fills it, so that the
    // manual selection below has one to work with.
    auto native = resolve_native_backend_provider_model(std::nullopt, params.model_provider.value_or(""), params.model);
    if (auto* error = std::get_if<JsonRpcError>(&native)) co_return std::move(*error);
    auto& pm = std::get<NativeProviderModel>(native);
    if (is_blank(pm.provider)) pm.provider = runtime_->config().provider;
    auto resolving = resolve_manual_model_selection(std::move(pm.provider), std::move(pm.model), params.reasoning, false);
    choice = co_await std::move(resolving);
  }
  ProtocolThreadModelSelection selection;
  if (!choice) {
    // No choice at all means that the request named neither a selection nor a provider, model or
    // effort; only then does the server's default apply.
    selection = default_protocol_model_selection();
  } else if (auto* error = std::get_if<JsonRpcError>(&*choice)) {
    co_return std::move(*error);
  } else {
    selection = std::move(std::get<ResolvedModelChoice>(*choice).selection);
  }
  const std::string reasoning = selection.reasoning.value_or("");

  auto root = workspaces_.resolve_root(params.workspace_id, params.root_id);
  if (auto* error = std::get_if<JsonRpcError>(&root)) co_return std::move(*error);
  // A reference into root, not a copy. root lives in the coroutine frame until the handler ends,
  // so the ids read from it for the result, after several suspensions, are still valid.
  const auto& resolved = std::get<ResolvedRoot>(root);
  auto cwd = validate_cwd(resolved, params.cwd);
  if (auto* error = std::get_if<JsonRpcError>(&cwd)) co_return std::move(*error);
  const std::string folder = std::get<std::filesystem::path>(cwd).string();

  kelvo_core::threads::CreateThreadRequest request;
  request.workspace = folder;
  // An omitted list becomes an empty one here, and the runtime cannot tell it from an empty list
  // sent by the client. That is why an explicitly empty list was turned away at the top.
  request.tool_allowlist = params.tool_allowlist.value_or(std::vector<std::string>{});
  request.external_tools = params.external_tools.value_or(std::vector<kelvo_api::tools::ToolSpec>{});
  request.service_tier = params.service_tier;
  request.workspace_id = resolved.workspace_id;
  request.provider = selection.provider;
  request.model = selection.model;
  request.developer_instructions = params.developer_instructions;
  request.selection_mode = selection.mode;
  if (params.runner) {
    request.runner = kelvo_core::threads::ThreadRunnerSelection{
        params.runner->provider_id, params.runner->workspace, params.runner->read_roots,
        params.runner->config.value_or(kelvo_base::Json::object())};
  }

  std::optional<kelvo_api::thread::ThreadMetadata> metadata;
  // The catch block only records the error, and the handler returns it after the try. The other
  // handlers here follow the same pattern, so that code below the check can rely on the awaited
  // call having succeeded.
  std::optional<JsonRpcError> failure;
  try {
    metadata = co_await runtime_->create_thread_with(std::move(request));
  } catch (const std::exception& e) {
    failure = internal_error(e);
  }
  if (failure) co_return std::move(*failure);

  auto thread = protocol_thread_from_metadata(*metadata, std::nullopt, kelvo_protocol::ThreadStatus{});
  {
    // The lock covers just the insertion and is released before the next await. The cached copy is
    // what handle_thread_read, handle_thread_list and handle_protocol_turn_start fall back on when
    // the store yields nothing for this thread.
    std::unique_lock lock(thread_cache_mutex_);
    thread_cache_[thread.id] = thread;
  }
  // The token is filed under the thread id, which is known only once the thread has been created.
  if (params.mcp_auth_token) kelvo_api::mcp_auth::set_thread_token(thread.id, *params.mcp_auth_token);
  // The thread was stored with its selection: when that names the concrete
  // model already (any manual choice), writing it again would only cost
  // another metadata and index rewrite; this server's table still learns it.
  const auto concrete = kelvo_api::inference_routing::concrete_selection(selection.mode);
  // All five comparisons must hold to skip the write: the stored provider and model have to equal
  // both the concrete selection and the chosen one, and the mode has to agree. If the runtime
  // stored anything else, the other branch records the selection through
  // set_thread_model_selection.
  if (metadata->provider == concrete.provider && metadata->model == concrete.model_id &&
      metadata->provider == selection.provider && metadata->model == selection.model &&
      metadata->selection_mode == selection.mode) {
    std::unique_lock lock(thread_models_mutex_);
    thread_models_[thread.id] = selection;
  } else {
    auto recording = set_thread_model_selection(thread.id, selection);
    if (auto error = co_await std::move(recording)) co_return std::move(*error);
  }
  {
    std::lock_guard lock(options_mutex_);
    // A thread created here has no earlier history to load. With its id already in the set, the
    // first turn finds the insertion refused in handle_protocol_turn_start and skips
    // resume_thread_history.
    resumed_threads_.insert(thread.id);
  }
  // This has to come before the result is filled, because the next lines move the thread into it.
  send_notification(thread_started_notification(thread));

  kelvo_protocol::ThreadStartResult result;
  result.thread = std::move(thread);
  result.model = selection.model;
  result.model_provider = selection.provider;
  result.reasoning = reasoning;
  result.selection_mode = selection.mode;
  result.cwd = folder;
  result.workspace_id = resolved.workspace_id;
  result.root_id = resolved.root_id;
  co_return result_of(result);
}

// Looks in the store first and in this server's cache second. A thread found in neither is not an
// error: the answer then goes out with no thread and an empty lifecycle.
kelvo_base::Task<MethodOutcome> AppServer::handle_thread_read(kelvo_protocol::ThreadReadParams params) {
  if (auto error = check_client_thread_id(params.thread_id)) co_return std::move(*error);
  kelvo_protocol::ThreadReadResult result;
  std::optional<JsonRpcError> failure;
  try {
    std::optional<kelvo_api::thread::ThreadMetadata> metadata;
    std::optional<std::vector<kelvo_protocol::Turn>> turns;
    if (params.include_turns) {
      if (auto snapshot = co_await kelvo_core::runtime::load_thread_shown(*runtime_, params.thread_id)) {
        // The turns are built from the whole snapshot, so this must happen before the metadata is
        // moved out of it two lines further down.
        turns = protocol_turns_from_snapshot(*snapshot);
        announce_declared_effects(*turns, runtime_->tool_registry());
        metadata = std::move(snapshot->metadata);
      }
    } else {
      metadata = co_await runtime_->load_thread_metadata(params.thread_id);
    }
    if (metadata) {
      result.thread = co_await protocol_thread_from_metadata_with_live_status(std::move(*metadata), std::move(turns));
    } else if (auto cached = cached_thread(params.thread_id)) {
      // A cached entry may have outlived its stored thread, so it goes through still_stored first.
      // One thread goes in, so the vector that comes back holds either that thread at index 0 or
      // nothing.
      auto checking = still_stored({std::move(*cached)});
      if (auto kept = co_await std::move(checking); !kept.empty()) {
        // A client that asked for turns gets an empty list rather than a missing field when the
        // cached copy carries none.
        if (params.include_turns && !kept[0].turns) kept[0].turns.emplace();
        result.thread = co_await thread_with_live_status(std::move(kept[0]));
      }
    }
    if (result.thread) result.lifecycle = co_await runtime_->turn_lifecycle_snapshot(params.thread_id);
  } catch (const std::exception& e) {
    failure = internal_error(e);
  }
  if (failure) co_return std::move(*failure);
  co_return thread_read_outcome(std::move(result));
}

// Combines the store with this server's cache in one of two ways. Without limit and cursor, cached
// threads that the store did not list are appended to its answer. With either of them, the cache
// is used only when the store's page came back empty, and is then paged by plain offsets.
kelvo_base::Task<MethodOutcome> AppServer::handle_thread_list(kelvo_protocol::ThreadListParams params) {
  kelvo_protocol::ThreadListResult result;
  std::optional<JsonRpcError> failure;
  try {
    // A runtime may have no store. The result is then still empty at this point, and the threads
    // come from the cache alone.
    if (const auto& store = runtime_->thread_store()) {
      kelvo_api::thread::ThreadListQuery query;
      query.limit = params.limit;
      query.cursor = params.cursor;
      auto page = co_await store->list_threads_page(std::move(query));
      for (auto& metadata : page.threads) {
        result.data.push_back(co_await protocol_thread_from_metadata_with_live_status(std::move(metadata), std::nullopt));
      }
      result.next_cursor = std::move(page.next_cursor);
      result.backwards_cursor = std::move(page.backwards_cursor);
    }
  } catch (const std::exception& e) {
    failure = internal_error(e);
  }
  if (failure) co_return std::move(*failure);
  const bool paged = params.limit || params.cursor;
  if (!paged) {
    std::vector<kelvo_protocol::Thread> unlisted;
    for (auto& thread : cached_threads()) {
      // Threads are compared by id, so one that is both stored and cached appears once, in its
      // stored form.
      bool listed = std::any_of(result.data.begin(), result.data.end(),
                                [&](const kelvo_protocol::Thread& t) { return t.id == thread.id; });
      if (!listed) unlisted.push_back(std::move(thread));
    }
    auto checking = still_stored(std::move(unlisted));
    for (auto& thread : co_await std::move(checking)) {
      result.data.push_back(co_await thread_with_live_status(std::move(thread)));
    }
  } else if (result.data.empty()) {
    auto checking = still_stored(cached_threads());
    auto threads = co_await std::move(checking);
    // Newest first, with equal times ordered by the greater id. The tie-break gives the same order
    // on each request, which an offset cursor depends on: otherwise threads could repeat or vanish
    // between pages.
    std::stable_sort(threads.begin(), threads.end(), [](const auto& a, const auto& b) {
      if (a.updated_at != b.updated_at) return a.updated_at > b.updated_at;
      return a.id > b.id;
    });
    const std::uint64_t total = threads.size();
    std::uint64_t offset = 0;
    if (params.cursor) {
      std::string_view digits = *params.cursor;
      if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
      // A cursor here is a decimal offset, with one leading '+' allowed; anything else starts at
      // the beginning. At most 19 digits are converted, because the largest such number, just
      // under 10^19, still fits in 64 bits and std::stoull cannot throw for range.
      bool numeric = !digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
      if (numeric && digits.size() <= 19) offset = std::stoull(std::string(digits));
    }
    // An offset past the end is pulled back to the total, which gives an empty page instead of
    // reading beyond the vector.
    offset = std::min(offset, total);
    const std::uint64_t size = params.limit.value_or(total);
    // The limit is capped at the total before it is added, so a huge limit cannot overflow the
    // sum. With 5 threads, cursor "2" and limit 2, the page covers indexes 2 and 3, the next
    // cursor is "4" and the backwards cursor is "0".
    const std::uint64_t end = std::min(offset + std::min(size, total), total);
    result.next_cursor = offset + size < total ? std::optional(std::to_string(end)) : std::nullopt;
    // Offsets are unsigned, so the comparison has to come before the subtraction. Offset 4 with
    // limit 3 goes back to "1", while offset 2 with limit 3 stops at "0" instead of wrapping
    // round.
    result.backwards_cursor =
        offset == 0 ? std::nullopt : std::optional(std::to_string(size > offset ? 0 : offset - size));
    for (std::uint64_t i = offset; i < end; ++i) result.data.push_back(co_await thread_with_live_status(threads[i]));
  }
  co_return result_of(result);
}

kelvo_base::Task<MethodOutcome> AppServer::handle_protocol_turn_start(kelvo_protocol::TurnStartParams params) {
  if (auto error = check_client_thread_id(params.thread_id)) co_return std::move(*error);
  if (auto refused = co_await plan_exit_refusal(params.thread_id)) co_return std::move(*refused);
  auto images = protocol_turn_images(params.input);
  std::string text = take_protocol_turn_message(params.input, params.prompt);
  // A prompt for a thread whose turn is running becomes a steer of that turn
  // inside Runtime::start_turn, which also waits out a turn that is just
  // finishing instead of steering into it.
  std::optional<JsonRpcError> failure;
  std::optional<kelvo_api::thread::ThreadMetadata> metadata;
  try {
    // Missing metadata is not yet a failure, since a thread known only to the cache can still
    // start a turn. An exception from the load does end the call.
    metadata = co_await runtime_->load_thread_metadata(params.thread_id);
  } catch (const std::exception& e) {
    failure = internal_error(e);
  }
  if (failure) co_return std::move(*failure);

  // Without a provider or model of its own the turn follows the thread's
  // stored selection; metadata that predates selection modes names only a
  // provider and model, which the turn then passes on.
  auto deriving = protocol_thread_model_from_metadata(params.thread_id, metadata);
  auto saved = co_await std::move(deriving);
  const bool legacy = saved && metadata && !metadata->selection_mode;
  std::optional<std::string> provider;
  std::optional<std::string> model;
  std::optional<std::string> reasoning = params.reasoning;
  // For a thread with a stored selection mode and no override, provider and model stay unset all
  // the way into the StartTurnRequest. Naming either one in the request switches off the stored
  // pair for this turn.
  if (!params.model_provider && !params.model) {
    if (legacy) {
      provider = saved->provider;
      model = saved->model;
      // An effort given in the request takes precedence over the stored one, even when provider
      // and model come from old metadata.
      if (!reasoning) reasoning = saved->reasoning;
    }
  } else {
    auto native = resolve_native_backend_provider_model(std::nullopt, params.model_provider.value_or(""), params.model);
    if (auto* error = std::get_if<JsonRpcError>(&native)) co_return std::move(*error);
    auto& pm = std::get<NativeProviderModel>(native);
    // Unlike handle_thread_start, which fills in the configured provider, a blank provider is left
    // unset here, and only a named one is normalized and passed on.
    if (!is_blank(pm.provider)) provider = kelvo_api::model_ref::normalize_provider_id(pm.provider);
    model = std::move(pm.model);
  }

  if (params.mcp_auth_token) kelvo_api::mcp_auth::set_thread_token(params.thread_id, *params.mcp_auth_token);
  std::string workspace;
  if (metadata) {
    workspace = metadata->workspace;
  } else if (auto cached = cached_thread(params.thread_id)) {
    // The working folder of the cached thread stands in for the stored workspace. A thread in
    // neither place is reported as not found before any history or policy is touched.
    workspace = cached->cwd;
  } else {
    co_return invalid_params_error("thread not found: " + params.thread_id);
  }

  try {
    bool resume = false;
    {
      std::lock_guard lock(options_mutex_);
      // The insertion succeeds only the first time this server sees the id, so testing and marking
      // under one lock lets a single caller load the history even when two turns start at once. A
      // thread without metadata is not marked. The lock ends with the block because it must not be
      // held across the await below.
      resume = metadata && resumed_threads_.insert(params.thread_id).second;
    }
    if (resume) co_await runtime_->resume_thread_history(params.thread_id, true);
    // The policy is set after the history is back and before start_turn, so the new turn begins
    // under the requested mode.
    if (params.policy_mode) co_await runtime_->set_thread_policy_mode(params.thread_id, *params.policy_mode);
  } catch (const std::exception& e) {
    failure = internal_error(e);
  }
  if (failure) co_return std::move(*failure);

  // The built-in instructions, unless the server was given a text of its own, which replaces them.
  kelvo_api::inference_request::InstructionBundle instructions = kelvo_core::instructions::default_instructions();
  {
    // The lock guards instructions_ against a change from elsewhere while it is tested and copied.
    // The bundle built here has its other two parts empty, so nothing of the default bundle
    // remains beside the server's own text.
    std::lock_guard lock(options_mutex_);
    if (instructions_) instructions = kelvo_api::inference_request::InstructionBundle{instructions_, {}, {}};
  }
  std::vector<std::string> image_refs;
  // Only the URL of each image goes into the request, whereas handle_protocol_turn_steer hands the
  // images over whole.
  for (auto& image : images) image_refs.push_back(std::move(image.image_url));
  kelvo_core::runtime::StartTurnRequest request(params.thread_id, std::move(text), std::move(image_refs),
                                                std::move(workspace), std::move(provider), std::move(model),
                                                std::move(reasoning), std::move(instructions),
                                                params.developer_context, params.service_tier,
                                                params.task_ledger_required);
  std::string turn_id;
  try {
    // Handlers are tried in order, so the one for PromptRefused has to stay ahead of the general
    // one: the client then sees invalid parameters that it can correct rather than an internal
    // error.
    turn_id = co_await runtime_->start_turn(std::move(request));
  } catch (const kelvo_core::runtime::PromptRefused& e) {
    // Nothing of it was stored: the client may send it again, changed.
    failure = invalid_params_error(e.what());
  } catch (const std::exception& e) {
    failure = internal_error(e);
  }
  if (failure) co_return std::move(*failure);
  co_return result_of(kelvo_protocol::TurnStartResult{turn_id});
}

// Adds a message to a turn the client names itself. It loads no metadata and resolves no model or
// workspace, because the turn is already running with its own. The plan exit check of turn/start
// is not made here either.
kelvo_base::Task<MethodOutcome> AppServer::handle_protocol_turn_steer(kelvo_protocol::TurnSteerParams params) {
  if (auto error = check_client_thread_id(params.thread_id)) co_return std::move(*error);
  std::optional<JsonRpcError> failure;
  auto images = protocol_turn_images(params.input);
  std::string text = take_protocol_turn_message(params.input, params.prompt);
  try {
    co_await runtime_->steer_turn(params.thread_id, params.expected_turn_id, std::move(text), std::move(images));
  } catch (const kelvo_core::runtime::PromptRefused& e) {
    failure = invalid_params_error(e.what());
  } catch (const std::exception& e) {
    failure = internal_error(e);
  }
  if (failure) co_return std::move(*failure);
  co_return result_of(kelvo_protocol::TurnSteerResult{params.expected_turn_id});
}

kelvo_base::Task<MethodOutcome> AppServer::handle_protocol_turn_interrupt(kelvo_protocol::TurnInterruptParams params) {
  if (auto error = check_client_thread_id(params.thread_id)) co_return std::move(*error);
  // An id from the client goes to the runtime as it is. Only without one is the active turn of the
  // thread looked up, and having none is then an error rather than a silent success.
  auto turn_id = params.turn_id ? params.turn_id : runtime_->active_turn_for_thread(params.thread_id);
  if (!turn_id) {
    std::string quoted;
    // Written as a JSON string, the id shows up in the message with its quotes, and special
    // characters in it are escaped.
    kelvo_base::write_json_string(quoted, params.thread_id);
    co_return invalid_params_error("no active turn for thread " + quoted);
  }
  std::optional<JsonRpcError> failure;
  try {
    co_await runtime_->interrupt_turn(params.thread_id, *turn_id);
  } catch (const std::exception& e) {
    failure = internal_error(e);
  }
  if (failure) co_return std::move(*failure);
  // The id is sent back so that a client that left it out learns which turn was interrupted.
  co_return result_of(kelvo_protocol::TurnInterruptResult{turn_id, std::nullopt});
}

// Loads the registry anew on each call and keeps no copy in the handler, so a load error is
// reported for this request only.
kelvo_base::Task<MethodOutcome> AppServer::handle_workspace_list(kelvo_protocol::WorkspaceListParams) {
  auto loaded = workspaces_.load();
  if (auto* error = std::get_if<JsonRpcError>(&loaded)) co_return std::move(*error);
  co_return result_of(kelvo_protocol::WorkspaceListResult{std::get<std::vector<kelvo_protocol::Workspace>>(loaded)});
}

kelvo_base::Task<MethodOutcome> AppServer::handle_workspace_create(kelvo_protocol::WorkspaceCreateParams params) {
  auto created = workspaces_.create(std::move(params));
  if (auto* error = std::get_if<JsonRpcError>(&created)) co_return std::move(*error);
  co_return result_of(kelvo_protocol::WorkspaceCreateResult{std::get<kelvo_protocol::Workspace>(created)});
}

namespace conversation {
// These strings are what clients send as the method name, so changing one breaks them. Each
// handler's parameter struct has to fit the method it is paired with here.
void register_methods(RpcRouter& router) {
  register_typed(router, "thread/list", &AppServer::handle_thread_list);
  register_typed(router, "thread/start", &AppServer::handle_thread_start);
  register_typed(router, "thread/read", &AppServer::handle_thread_read);
  register_typed(router, "turn/start", &AppServer::handle_protocol_turn_start);
  register_typed(router, "turn/interrupt", &AppServer::handle_protocol_turn_interrupt);
  register_typed(router, "turn/steer", &AppServer::handle_protocol_turn_steer);
  register_typed(router, "workspace/list", &AppServer::handle_workspace_list);
  register_typed(router, "workspace/create", &AppServer::handle_workspace_create);
}
}  // namespace conversation

}  // namespace kelvo_app_server
