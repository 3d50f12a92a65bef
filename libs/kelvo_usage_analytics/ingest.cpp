#include "kelvo_usage_analytics/ingest.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <iterator>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "kelvo_api/events/envelope.hpp"
#include "kelvo_api/events/payloads.hpp"
#include "kelvo_api/registry.hpp"
#include "kelvo_base/async/time.hpp"
#include "kelvo_base/channel/oneshot.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_base/thread.hpp"

namespace kelvo_usage_analytics {

namespace ev = kelvo_api::events;
namespace ext = kelvo_api::extension;
using ev::EventKind;

namespace {

std::string profile_name(kelvo_api::inference_request::RuntimeProfile profile) {
  switch (profile) {
    case kelvo_api::inference_request::RuntimeProfile::Interactive:
      return "interactive";
    case kelvo_api::inference_request::RuntimeProfile::NonInteractive:
      return "noninteractive";
    case kelvo_api::inference_request::RuntimeProfile::Eval:
      return "eval";
  }
  return "interactive";
}

TurnRecord terminal_turn(const std::string& thread_id, const std::string& turn_id, std::int64_t at,
                         std::string status) {
  TurnRecord turn;
  turn.thread_id = thread_id;
  turn.turn_id = turn_id;
  turn.completed_at_ms = at;
  turn.status = std::move(status);
  return turn;
}

}  // namespace

void AnalyticsIngestor::record_usage(const std::string& thread_id, const std::string& turn_id,
                                     const std::optional<kelvo_api::inference_events::TokenUsage>& usage,
                                     std::int64_t at_ms) {
  if (!usage) return;
  if (usage->prompt_tokens == 0 && usage->completion_tokens == 0 && usage->total_tokens == 0) return;
  TokenUsageRecord row;
  row.thread_id = thread_id;
  row.turn_id = turn_id;
  row.recorded_at_ms = at_ms;
  row.prompt_tokens = usage->prompt_tokens;
  row.completion_tokens = usage->completion_tokens;
  row.total_tokens = usage->total_tokens;
  row.cached_prompt_tokens = usage->cached_prompt_tokens;
  store_.upsert_token_usage(row);
}

void AnalyticsIngestor::ingest_event(const ev::EventEnvelope& envelope) {
  const ev::KelvoEvent& event = envelope.event;
  switch (event.variant()) {
    case EventKind::ThreadCreated: {
      const auto& e = *ev::get_if<EventKind::ThreadCreated>(event);
      SessionRecord session;
      session.thread_id = e.thread_id;
      session.created_at_ms = session.updated_at_ms = to_ms(e.timestamp);
      store_.upsert_session(session);
      return;
    }
    case EventKind::TurnStarted: {
      const auto& e = *ev::get_if<EventKind::TurnStarted>(event);
      TurnRecord turn;
      turn.thread_id = e.thread_id;
      turn.turn_id = e.turn_id;
      turn.runtime_profile = profile_name(e.runtime_profile);
      turn.started_at_ms = to_ms(e.timestamp);
      turn.status = "running";
      store_.upsert_turn(turn);
      return;
    }
    case EventKind::InferenceStarted: {
      const auto& e = *ev::get_if<EventKind::InferenceStarted>(event);
      const std::int64_t at = to_ms(e.timestamp);
      SessionRecord session;
      session.thread_id = e.thread_id;
      session.provider = e.model.provider;
      session.model = e.model.model;
      session.created_at_ms = session.updated_at_ms = at;
      store_.upsert_session(session);
      TurnRecord turn;
      turn.thread_id = e.thread_id;
      turn.turn_id = e.turn_id;
      turn.provider = e.model.provider;
      turn.model = e.model.model;
      turn.started_at_ms = at;
      turn.status = "running";
      store_.upsert_turn(turn);
      return;
    }
    case EventKind::ToolCallStarted: {
      const auto& e = *ev::get_if<EventKind::ToolCallStarted>(event);
      ToolCallRecord call;
      call.thread_id = e.thread_id;
      call.turn_id = e.turn_id;
      call.tool_id = e.tool_id;
      call.tool_name = e.tool_name;
      call.started_at_ms = to_ms(e.timestamp);
      call.status = "running";
      store_.upsert_tool_call(call);
      return;
    }
    case EventKind::ToolCallCompleted: {
      const auto& e = *ev::get_if<EventKind::ToolCallCompleted>(event);
      ToolCallRecord call;
      call.thread_id = e.thread_id;
      call.turn_id = e.turn_id;
      call.tool_id = e.tool_id;
      call.tool_name = e.tool_name;
      call.completed_at_ms = to_ms(e.timestamp);
      call.status = e.is_error ? "error" : "success";
      call.is_error = e.is_error;
      store_.upsert_tool_call(call);
      return;
    }
    case EventKind::TurnCompleted: {
      const auto& e = *ev::get_if<EventKind::TurnCompleted>(event);
      const std::int64_t at = to_ms(e.timestamp);
      store_.upsert_turn(terminal_turn(e.thread_id, e.turn_id, at, "completed"));
      record_usage(e.thread_id, e.turn_id, e.usage, at);
      return;
    }
    case EventKind::TurnFailed: {
      const auto& e = *ev::get_if<EventKind::TurnFailed>(event);
      const std::int64_t at = to_ms(e.timestamp);
      TurnRecord turn = terminal_turn(e.thread_id, e.turn_id, at, "failed");
      turn.error_kind = e.error_kind.value_or("unknown");
      store_.upsert_turn(turn);
      record_usage(e.thread_id, e.turn_id, e.usage, at);
      return;
    }
    case EventKind::TurnInterrupted: {
      const auto& e = *ev::get_if<EventKind::TurnInterrupted>(event);
      const std::int64_t at = to_ms(e.timestamp);
      store_.upsert_turn(terminal_turn(e.thread_id, e.turn_id, at, "interrupted"));
      record_usage(e.thread_id, e.turn_id, e.usage, at);
      return;
    }
    default:
      return;
  }
}

// The sink's own thread. Events queue without waiting and are written in
// batches, one transaction each, so that a busy turn costs a few commits
// instead of one per row. A turn's end waits until it and everything before
// it is written (so a run that ends right after its turn has its rows), and
// so does any event once kMaxQueued are waiting. A failure is returned to the
// event that waited for its batch, else to the next event handed over. While
// a flush waits, a batch that another process's lock kept out is tried
// again; once a flush gave up (the process ends), nothing waits for the lock.
// A store that another process's lock keeps from opening is opened again
// with the next batch and while a flush waits; its events are kept until then.
struct UsageAnalyticsSink::Writer {
  static constexpr std::size_t kMaxQueued = 4096;
  using Done = kelvo_base::OneshotSender<std::optional<std::string>>;
  struct Item {
    std::shared_ptr<const ev::EventEnvelope> envelope;
    std::optional<Done> done;
  };

  std::shared_ptr<AnalyticsStore> store;
  AnalyticsStoreOpener open;  // until the store is open; the writer thread's own
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<Item> items;
  // Events kept (at most kMaxQueued, the oldest go first) while another
  // process's lock keeps the store from opening; nobody waits for them.
  std::deque<Item> held;
  bool last_try = false;  // the stopping thread tried to open once more
  std::optional<std::string> failure;  // of a batch nobody waited for
  // A flush's deadline, until which a batch that found the lock held is
  // tried again.
  std::chrono::steady_clock::time_point retry_until{};
  bool given_up = false;  // a flush gave up at its deadline
  std::atomic<bool> stop_opening{false};  // the same, for an open under way
  // Events dropped because of another process's lock, not said yet.
  std::size_t lost_events = 0;
  std::size_t lost_turn_ends = 0;
  std::string lost_error;
  AnalyticsWarn warn;
  bool stopping = false;
  bool running = false;  // a thread takes the items
  bool writing = false;  // a batch taken from `items` is being written
  kelvo_base::Thread thread;

  // Under `mutex`: a thread starts when there is something to write and
  // none takes it. One that ended after a turn's end takes the mutex no more.
  void start_locked() {
    if (running) return;
    if (thread.joinable()) thread.join();
    thread = kelvo_base::Thread({"kelvo-analytics", 0}, [this] { run(); });
    running = true;
  }

  enum class Opened { Ready, Off, Busy };

  // On the writer thread. Busy keeps the opener for another try.
  Opened open_store() {
    if (store) return Opened::Ready;
    if (!open) return Opened::Off;
    {
      std::lock_guard lock(mutex);
      if (given_up) return Opened::Busy;
    }
    std::shared_ptr<AnalyticsStore> opened;
    try {
      AnalyticsStore::OpenWaitLimit limit(stop_opening);
      opened = open();
    } catch (const StoreBusy& e) {
      std::lock_guard lock(mutex);
      lost_error = e.format_chain();
      return Opened::Busy;
    } catch (const std::exception&) {
      opened.reset();
    }
    open = nullptr;
    {
      // A flush that gives up reads it from its own thread.
      std::lock_guard lock(mutex);
      store = std::move(opened);
      if (store && given_up) store->give_up_waiting();
    }
    if (!store) return Opened::Off;
    // Here, at the thread's first event (a thread's creation), rather than
    // at each statement's first use: the last of a turn's is at its end,
    // which waits for it.
    store->prepare_upserts();
    return Opened::Ready;
  }

  // Under `mutex`: kept events to try the store's open again for, while a
  // flush waits for them and once more as the sink ends.
  bool reopen_due_locked() const {
    if (held.empty() || given_up) return false;
    if (stopping) return !last_try;
    return std::chrono::steady_clock::now() < retry_until;
  }

  void run() {
    if (!store && open) {
      (void)open_store();
    } else if (store) {
      // A long-lived process (an app server) opens the store once and its
      // log would grow until the automatic checkpoint (4 MB), all of it left
      // for every later process to read back: it is emptied here instead, at
      // a turn's first event, which nothing waits on (the open does the same
      // for a run that lives one turn).
      store->empty_large_log();
    }
    bool first_batch = true;
    for (;;) {
      std::deque<Item> batch;
      {
        std::unique_lock lock(mutex);
        wake.wait(lock, [&] { return stopping || !items.empty() || reopen_due_locked(); });
        if (items.empty() && !reopen_due_locked()) {
          running = false;
          return;
        }
        if (stopping) last_try = true;
        batch.swap(items);
        writing = true;
      }
      switch (open_store()) {
        case Opened::Busy:
          keep(batch);
          continue;
        case Opened::Ready: {
          std::lock_guard lock(mutex);
          for (auto item = held.rbegin(); item != held.rend(); ++item) batch.push_front(std::move(*item));
          held.clear();
          break;
        }
        case Opened::Off: {
          std::lock_guard lock(mutex);
          held.clear();
          break;
        }
      }
      if (batch.empty()) {
        done_writing();
        continue;
      }
      const bool waited = std::any_of(batch.begin(), batch.end(), [](const Item& item) { return item.done.has_value(); });
      // A turn that starts while this thread still writes the last one's
      // rows (another process held the database up) starts no thread: its
      // first event empties the log here.
      if (!std::exchange(first_batch, false) && store &&
          std::any_of(batch.begin(), batch.end(),
                      [](const Item& item) { return item.envelope->event.variant() == EventKind::TurnStarted; })) {
        store->empty_large_log();
      }
      write(batch);
      // After a turn's end (a waited-for batch) the thread ends by itself
      // when nothing more waits: a run that ends with its turn then never
      // waits for the thread's wake-up and exit, one cross-processor
      // hand-off each. The next event starts another.
      if (waited) {
        std::lock_guard lock(mutex);
        if (items.empty()) {
          running = false;
          return;
        }
      }
    }
  }

  void write(std::deque<Item>& batch) {
    std::optional<std::string> error;
    bool busy = false;
    if (!store) {
      // Analytics are off for this run (the opener said why): the events
      // go, and the turns waiting for them go on.
      done_writing();
      for (Item& item : batch) {
        if (item.done) (void)item.done->send(std::nullopt);
      }
      return;
    }
    try {
      store->in_transaction([&] {
        AnalyticsIngestor ingestor(*store);
        for (const Item& item : batch) {
          try {
            ingestor.ingest_event(*item.envelope);
          } catch (const std::exception& e) {
            if (!error) error = e.what();
          }
        }
      });
    } catch (const StoreBusy& e) {
      busy = true;
      if (!error) error = e.what();
    } catch (const std::exception& e) {
      if (!error) error = e.what();
    }
    if (busy && try_again(batch)) return;
    if (busy) lose(batch, *error);
    // Written before anyone waiting hears so.
    done_writing();
    bool reported = false;
    for (Item& item : batch) {
      if (!item.done) continue;
      reported = item.done->send(error) || reported;
    }
    if (error && !reported) {
      std::lock_guard lock(mutex);
      if (!failure) failure = std::move(error);
    }
  }

  void done_writing() {
    std::lock_guard lock(mutex);
    writing = false;
  }

  static bool turn_end(const Item& item);

  // Puts a batch that found the lock held back in front of the queue while
  // a flush still waits for it; a short pause keeps a lock that fails at
  // once from spinning the thread.
  bool try_again(std::deque<Item>& batch) {
    {
      std::lock_guard lock(mutex);
      if (given_up || std::chrono::steady_clock::now() >= retry_until) return false;
      for (auto item = batch.rbegin(); item != batch.rend(); ++item) items.push_front(std::move(*item));
      writing = false;
    }
    batch.clear();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return true;
  }

  // The store could not open for another process's lock: the batch waits
  // with the events kept before it for the next try, and the turns waiting
  // for it go on. Past kMaxQueued the oldest go, as does everything once a
  // flush gave up.
  void keep(std::deque<Item>& batch) {
    bool pause = false;
    bool now = false;
    std::vector<Done> waiting;
    {
      std::lock_guard lock(mutex);
      for (Item& item : batch) {
        if (item.done) waiting.push_back(std::move(*item.done));
        held.push_back(Item{std::move(item.envelope), std::nullopt});
      }
      const auto over =
          static_cast<std::ptrdiff_t>(given_up ? held.size() : held.size() - std::min(held.size(), kMaxQueued));
      count_lost_locked(held.begin(), held.begin() + over);
      held.erase(held.begin(), held.begin() + over);
      writing = false;
      pause = reopen_due_locked();
      now = given_up;
    }
    batch.clear();
    for (Done& done : waiting) (void)done.send(std::nullopt);
    if (now) say_lost();
    // A lock that fails the open at once does not spin the thread.
    if (pause) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  // Under `mutex`: what was kept for the store's open is lost.
  void lose_held_locked() {
    count_lost_locked(held.begin(), held.end());
    held.clear();
  }

  // Under `mutex`: events dropped, counted for the line that says so.
  template <typename Items>
  void count_lost_locked(Items first, Items last) {
    lost_events += static_cast<std::size_t>(std::distance(first, last));
    lost_turn_ends += static_cast<std::size_t>(std::count_if(first, last, turn_end));
  }

  // Counts a dropped batch for the user, at once when the process ends.
  void lose(const std::deque<Item>& batch, const std::string& error) {
    bool now = false;
    {
      std::lock_guard lock(mutex);
      count_lost_locked(batch.begin(), batch.end());
      lost_error = error;
      now = given_up;
    }
    if (now) say_lost();
  }

  void say_lost() {
    std::string line;
    {
      std::lock_guard lock(mutex);
      if (lost_events == 0 || !warn) return;
      line = "warning: usage rows not written to " + (store ? store->path().string() : std::string("the usage store")) +
             ": " + std::to_string(lost_events) + " event(s), " + std::to_string(lost_turn_ends) +
             " of them turn ends (" + lost_error + ")\n";
      lost_events = 0;
      lost_turn_ends = 0;
    }
    warn(line);
  }

  // The process ends: nothing waits for the lock any more.
  void give_up() {
    {
      std::lock_guard lock(mutex);
      given_up = true;
      stop_opening.store(true, std::memory_order_release);
      if (store) store->give_up_waiting();
      lose_held_locked();
    }
    say_lost();
  }

  void stop() {
    {
      std::lock_guard lock(mutex);
      stopping = true;
    }
    wake.notify_one();
    if (thread.joinable()) thread.join();
    {
      std::lock_guard lock(mutex);
      lose_held_locked();
    }
    say_lost();
  }
};

UsageAnalyticsSink::UsageAnalyticsSink(std::shared_ptr<AnalyticsStore> store, AnalyticsWarn warn)
    : store_(std::move(store)), writer_(std::make_shared<Writer>()) {
  writer_->store = store_;
  writer_->warn = std::move(warn);
}

UsageAnalyticsSink::UsageAnalyticsSink(AnalyticsStoreOpener open, AnalyticsWarn warn)
    : writer_(std::make_shared<Writer>()) {
  writer_->open = std::move(open);
  writer_->warn = std::move(warn);
}

UsageAnalyticsSink::~UsageAnalyticsSink() { writer_->stop(); }

void UsageAnalyticsSink::open_ahead() {
  std::lock_guard lock(writer_->mutex);
  // A thread that ran (or runs) has opened the store, or is opening it.
  if (writer_->running || writer_->thread.joinable() || writer_->stopping) return;
  writer_->start_locked();
}

bool UsageAnalyticsSink::all_written() const {
  std::lock_guard lock(writer_->mutex);
  return writer_->items.empty() && !writer_->writing && writer_->held.empty();
}

namespace {

bool analytics_turn_end(EventKind kind) {
  return kind == EventKind::TurnCompleted || kind == EventKind::TurnFailed || kind == EventKind::TurnInterrupted;
}

// How often a flush looks: at once at first (a run's end usually finds the
// rows written), then less often while another process holds the lock.
constexpr std::chrono::microseconds kFirstFlushLook{50};
constexpr std::chrono::microseconds kFlushLook{10'000};

}  // namespace

bool UsageAnalyticsSink::Writer::turn_end(const Item& item) { return analytics_turn_end(item.envelope->event.variant()); }

void UsageAnalyticsSink::flushing_until(std::chrono::steady_clock::time_point deadline) {
  {
    std::lock_guard lock(writer_->mutex);
    writer_->retry_until = std::max(writer_->retry_until, deadline);
    // Kept events: the store's open is tried again now.
    if (writer_->held.empty() || writer_->stopping) return;
    writer_->start_locked();
  }
  writer_->wake.notify_one();
}

kelvo_base::Task<bool> UsageAnalyticsSink::flush(std::chrono::steady_clock::time_point deadline,
                                                 AtDeadline at_deadline) {
  flushing_until(deadline);
  std::chrono::microseconds look = kFirstFlushLook;
  bool written = all_written();
  while (!written) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) break;
    co_await kelvo_base::sleep(
        std::min(std::chrono::duration_cast<std::chrono::steady_clock::duration>(look), deadline - now));
    look = std::min(look * 2, kFlushLook);
    written = all_written();
  }
  if (at_deadline == AtDeadline::GiveUp) writer_->give_up();
  co_return written;
}

bool UsageAnalyticsSink::wants(EventKind kind) const {
  return analytics_turn_end(kind) || kind == EventKind::ThreadCreated || kind == EventKind::TurnStarted ||
         kind == EventKind::InferenceStarted || kind == EventKind::ToolCallStarted ||
         kind == EventKind::ToolCallCompleted;
}

kelvo_base::Task<void> UsageAnalyticsSink::handle_event(std::shared_ptr<const ev::EventEnvelope> envelope) {
  const EventKind kind = envelope->event.variant();
  const bool turn_end = analytics_turn_end(kind);
  // Most events (streamed deltas among them) are of kinds the store never
  // reads: the dispatcher keeps them back, and one handed in directly never
  // reaches the writer.
  if (!wants(kind)) {
    std::optional<std::string> earlier;
    {
      std::lock_guard lock(writer_->mutex);
      earlier = std::exchange(writer_->failure, std::nullopt);
    }
    if (earlier) throw kelvo_base::Error(std::move(*earlier));
    co_return;
  }
  std::optional<kelvo_base::OneshotReceiver<std::optional<std::string>>> written;
  std::optional<std::string> earlier;
  {
    std::lock_guard lock(writer_->mutex);
    earlier = std::exchange(writer_->failure, std::nullopt);
    Writer::Item item{std::move(envelope), std::nullopt};
    if (turn_end || writer_->items.size() >= Writer::kMaxQueued) {
      auto [done, result] = kelvo_base::oneshot<std::optional<std::string>>();
      item.done.emplace(std::move(done));
      written.emplace(std::move(result));
    }
    writer_->items.push_back(std::move(item));
    writer_->start_locked();
  }
  writer_->wake.notify_one();
  if (earlier) throw kelvo_base::Error(std::move(*earlier));
  if (!written) co_return;
  auto receiving = written->recv();
  std::optional<std::string> error = co_await std::move(receiving);
  if (error) throw kelvo_base::Error(std::move(*error));
}

ext::ExtensionManifest UsageAnalyticsExtension::manifest() const {
  auto manifest = ext::ExtensionManifest::builder(std::string(kUsageAnalyticsExtensionId), "Local Usage Analytics",
                                                  "0.1.0")
                      .description("Projects local runtime events into the SQLite usage-analytics store.")
                      .provides({ext::ServiceKind::EventSink, std::string(kUsageAnalyticsSinkId)})
                      .build();
  manifest.required_capabilities.push_back({"events.read.all", std::nullopt});
  return manifest;
}

void UsageAnalyticsExtension::install(ext::ExtensionRegistryBuilder& builder) const {
  if (store_) {
    builder.event_sink(std::make_shared<UsageAnalyticsSink>(store_));
  } else {
    builder.event_sink(std::make_shared<UsageAnalyticsSink>(open_, warn_));
  }
}

}  // namespace kelvo_usage_analytics
