// Paged history reading and thread resume.
#include <algorithm>

#include "kelvo_api/thread_store.hpp"
#include "kelvo_app_server/app_server.hpp"
#include "kelvo_app_server/contract.hpp"
#include "kelvo_app_server/router.hpp"
#include "kelvo_core/runtime/runtime.hpp"

namespace kelvo_app_server {
namespace {

// Reads a thread's stored turns one bounded page at a time and shapes them for the client. Both
// handlers go through read_thread_history_page, which clamps the limits, loads the page and
// corrects turns and tool calls that were left unfinished. A resume also has the runtime take up
// the thread's history, marks the thread as resumed, and refreshes its live status. The cursor
// returned in before is what the client sends back to get the next older page.
constexpr std::uint64_t kFirstPageTurns = 160;
constexpr std::uint64_t kLaterPageTurns = 120;
constexpr std::uint64_t kMaxPageTurns = 200;
// 2 * 1024 * 1024 bytes, both the default and the ceiling for a page.
constexpr std::uint64_t kMaxPageBytes = 2'097'152;

// Zero becomes 1, so a page request never asks for nothing; a limit of 500 becomes 200.
std::uint64_t clamp_at_least_one(std::uint64_t value, std::uint64_t most) { return std::clamp<std::uint64_t>(value, 1, most); }

}  // namespace

kelvo_base::Task<std::variant<AppServer::HistoryPage, JsonRpcError>> AppServer::read_thread_history_page(
    std::string thread_id, std::optional<std::string> before, std::optional<std::uint64_t> limit,
    std::optional<std::uint64_t> max_bytes) const {
  kelvo_api::thread::ThreadHistoryPageRequest request;
  // Without a limit, a request with a cursor gets 120 turns and one without gets 160. This must
  // read before ahead of the move into the request below.
  request.limit = clamp_at_least_one(limit.value_or(before ? kLaterPageTurns : kFirstPageTurns), kMaxPageTurns);
  request.max_bytes = clamp_at_least_one(max_bytes.value_or(kMaxPageBytes), kMaxPageBytes);
  request.before = std::move(before);
  const auto& store = runtime_->thread_store();
  if (!store) co_return internal_error("thread history requires a thread store");
  std::optional<kelvo_api::thread::history::ThreadHistoryPage> page;
  std::optional<JsonRpcError> failure;
  try {
    page = co_await store->read_history_page(thread_id, std::move(request));
  } catch (const std::exception& e) {
    failure = internal_error(e);
  }
  if (failure) co_return std::move(*failure);
  HistoryPage out;
  // No page is not an error: the result has no thread, and each caller decides what that means.
  if (!page) co_return out;
  std::vector<kelvo_protocol::Turn> turns;
  turns.reserve(page->turns.size());
  for (auto& turn : page->turns) turns.push_back(protocol_history_turn(std::move(turn)));
  // A turn whose process ended while it ran is over once recovered, as
  // thread/read shows it.
  if (std::any_of(turns.begin(), turns.end(), [](const auto& turn) { return turn.status == "inProgress"; })) {
    std::vector<kelvo_api::extension_state::ExtensionStateRecord> states;
    try {
      // Loaded only when some turn still reads as in progress, so ordinary pages skip this extra
      // store read.
      states = co_await store->load_extension_states(thread_id);
    } catch (const std::exception& e) {
      failure = internal_error(e);
    }
    if (failure) co_return std::move(*failure);
    restore_recovered(turns, states);
  }
  // Follows the recovery step, so tool calls are settled against the turn statuses as corrected.
  settle_unfinished_tool_calls(turns);
  announce_declared_effects(turns, runtime_->tool_registry());
  out.thread = co_await protocol_thread_from_metadata_with_live_status(std::move(page->thread), std::move(turns));
  out.before = page->before;
  out.has_more = page->has_more();
  co_return out;
}

kelvo_base::Task<MethodOutcome> AppServer::handle_thread_history_read(kelvo_protocol::ThreadHistoryReadParams params) {
  if (auto error = check_client_thread_id(params.thread_id)) co_return std::move(*error);
  auto page = co_await read_thread_history_page(params.thread_id, params.before, params.limit, params.max_bytes);
  if (auto* error = std::get_if<JsonRpcError>(&page)) co_return std::move(*error);
  auto& got = std::get<HistoryPage>(page);
  co_return result_of(kelvo_protocol::ThreadHistoryReadResult{std::move(got.thread), std::move(got.before), got.has_more});
}

kelvo_base::Task<MethodOutcome> AppServer::handle_thread_resume(kelvo_protocol::ThreadResumeParams params) {
  if (auto error = check_client_thread_id(params.thread_id)) co_return std::move(*error);
  auto page = co_await read_thread_history_page(params.thread_id, std::nullopt, params.limit, params.max_bytes);
  if (auto* error = std::get_if<JsonRpcError>(&page)) co_return std::move(*error);
  std::optional<JsonRpcError> failure;
  // No thread in the page may still be one the runtime knows. If its metadata loads, the page is
  // read once more; otherwise the empty page stands.
  if (!std::get<HistoryPage>(page).thread) {
    bool known = false;
    try {
      known = (co_await runtime_->load_thread_metadata(params.thread_id)).has_value();
    } catch (const std::exception& e) {
      failure = internal_error(e);
    }
    if (failure) co_return std::move(*failure);
    if (known) {
      page = co_await read_thread_history_page(params.thread_id, std::nullopt, params.limit, params.max_bytes);
      if (auto* error = std::get_if<JsonRpcError>(&page)) co_return std::move(*error);
    }
  }
  // Taken only after the possible second read, because assigning page could leave an earlier
  // reference dangling.
  auto& got = std::get<HistoryPage>(page);
  kelvo_protocol::ThreadResumeResult result;
  // An unknown thread gets a default result without a thread, and is not marked as resumed.
  if (!got.thread) co_return result_of(result);
  const std::string thread_id = got.thread->id;
  try {
    result.lifecycle = co_await runtime_->resume_thread_history(thread_id);
  } catch (const std::exception& e) {
    failure = internal_error(e);
  }
  if (failure) co_return std::move(*failure);
  {
    std::lock_guard lock(options_mutex_);
    // Marked only after the runtime has resumed the history, so a failed resume leaves no mark.
    resumed_threads_.insert(thread_id);
  }
  // The status in the page was worked out before the resume, so it is taken afresh here.
  result.thread = co_await thread_with_live_status(std::move(*got.thread));
  result.before = std::move(got.before);
  result.has_more = got.has_more;
  co_return result_of(result);
}

namespace history {
void register_methods(RpcRouter& router) {
  register_typed(router, "thread/resume", &AppServer::handle_thread_resume);
  register_typed(router, "thread/history/read", &AppServer::handle_thread_history_read);
}
}  // namespace history

}  // namespace kelvo_app_server
