// The desktop tab's thread sidebar service over a scripted app client: the
// listing, the thread actions and their failure texts, the refresh handle
// and the service's end.
#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <unistd.h>

#include <boost/asio/this_coro.hpp>

#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/async/time.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_protocol/thread.hpp"
#include "kelvo_protocol/thread_actions.hpp"
#include "kelvo_protocol/thread_params.hpp"
#include "kelvo_protocol/workspace.hpp"
#include "kelvo_tui/app/startup.hpp"
#include "kelvo_tui/app/surface/history.hpp"

// GCC 12 asks for every member of a designated initializer; the fixtures
// below name only what each case is about.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

using kelvo_base::Json;
using namespace kelvo_tui::app;
namespace act = native_thread_action;
namespace out = native_thread_outcome;

// Answers each method with its scripted answers in order (the last one
// repeats; "Method not found" when none), keeps every request as
// "method params" in compact JSON, and can hold a method's answers until
// released.
class SidebarClient final : public kelvo_app_client::AppClient {
 public:
  void answer(const std::string& method, Json result) {
    std::lock_guard lock(mutex_);
    answers_[method].push_back(Answer{std::move(result), std::nullopt});
  }
  // Answers and failures for a method share one queue, in the order the test scripts them. Calling
  // answer, fail, answer therefore gives a success, an error, then successes for the rest of the
  // test.
  void fail(const std::string& method, std::string message) {
    std::lock_guard lock(mutex_);
    answers_[method].push_back(Answer{std::nullopt, kelvo_protocol::JsonRpcError{-32000, std::move(message), {}}});
  }
  void hold(const std::string& method) {
    std::lock_guard lock(mutex_);
    held_.insert(method);
  }
  // Waking the gate wakes the waiting requests of other held methods too; they find their own
  // method still in held_ and wait again. The lock is dropped first so that a woken request can
  // take the mutex at once.
  void release(const std::string& method) {
    {
      std::lock_guard lock(mutex_);
      held_.erase(method);
    }
    gate_.notify_waiters();
  }

  std::vector<std::string> sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
  }
  std::size_t count(std::string_view method) const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    // The added space makes the prefix match the whole method name: "thread/list" does not count a
    // line that begins "thread/listing ".
    for (const auto& line : sent_) n += line.starts_with(std::string(method) + " ");
    return n;
  }
  // Waits until `n` requests of `method` were sent (held ones included).
  kelvo_base::Task<void> wait_for(std::string method, std::size_t n) {
    for (;;) {
      // The wait is taken before the count is read. The other way round, a request recorded
      // between the two steps could go unnoticed and leave this coroutine waiting.
      auto woken = seen_.notified();
      if (count(method) >= n) co_return;
      co_await std::move(woken);
    }
  }

  kelvo_base::Task<kelvo_protocol::JsonRpcResponse> send_request(kelvo_protocol::JsonRpcRequest request) override {
    {
      std::lock_guard lock(mutex_);
      // The request is recorded before the held check, which is how wait_for can see requests that
      // are still unanswered. Without params the line keeps its trailing space, so count still
      // matches it.
      sent_.push_back(request.method + " " + (request.params ? kelvo_base::to_json_string(*request.params) : ""));
    }
    seen_.notify_waiters();
    for (;;) {
      // As in wait_for, the wait is taken before the condition is read, so a release in between is
      // not lost.
      auto opened = gate_.notified();
      {
        std::lock_guard lock(mutex_);
        // Leaving the block by break or by its end unlocks the mutex, so it is not held while the
        // coroutine is suspended below. Holding it there would block release, which needs the same
        // mutex.
        if (!held_.contains(request.method)) break;
      }
      co_await std::move(opened);
    }
    kelvo_protocol::JsonRpcResponse response;
    response.id = request.id;
    std::lock_guard lock(mutex_);
    // Indexing creates an empty queue for a method that was never scripted, and that leads to the
    // error below.
    auto& queue = answers_[request.method];
    if (queue.empty()) {
      response.error = kelvo_protocol::JsonRpcError{-32601, "Method not found", {}};
      co_return response;
    }
    // The answer is copied, not moved, because the last one has to stay for later calls. With A
    // and B scripted, the calls get A, B, B and so on.
    Answer next = queue.front();
    if (queue.size() > 1) queue.pop_front();
    response.result = std::move(next.result);
    response.error = std::move(next.error);
    co_return response;
  }
  // There is no event or notification stream here, so a test causes a reload through the refresh
  // handle, not by a message from the client.
  std::unique_ptr<kelvo_app_client::AppEventReceiver> subscribe_events() override { return nullptr; }
  std::unique_ptr<kelvo_app_client::AppNotificationReceiver> subscribe_notifications() override { return nullptr; }

 private:
  struct Answer {
    std::optional<Json> result;
    std::optional<kelvo_protocol::JsonRpcError> error;
  };
  // Guards answers_, held_ and sent_, since the test thread and the runtime's worker both use
  // them. It is mutable so that the const readers can lock it.
  mutable std::mutex mutex_;
  std::map<std::string, std::deque<Answer>> answers_;
  std::set<std::string> held_;
  std::vector<std::string> sent_;
  // release signals gate_ to let held requests look again; send_request signals seen_ so that
  // wait_for counts again.
  kelvo_base::Notify gate_;
  kelvo_base::Notify seen_;
};

// The defaults describe a thread that the listing for "/p" keeps, so a case names just what
// differs. Designated initializers must follow the declaration order, so moving a field breaks the
// cases that name it.
struct ThreadSpec {
  std::string id;
  std::int64_t updated_at = 0;
  std::string cwd = "/p";
  std::optional<std::string> name;
  std::string preview = "a thread";
  std::vector<std::string> flags;
  std::optional<std::string> active_turn;
  std::optional<std::uint32_t> messages = 3;
};

kelvo_protocol::Thread make_thread(const ThreadSpec& spec) {
  kelvo_protocol::Thread thread;
  thread.id = spec.id;
  thread.updated_at = spec.updated_at;
  thread.cwd = spec.cwd;
  thread.name = spec.name;
  thread.preview = spec.preview;
  thread.status.active_flags = spec.flags;
  thread.status.active_turn_id = spec.active_turn;
  // Without an active turn the type keeps its default, and the summary is then expected to be not
  // running even when flags are set.
  if (spec.active_turn) thread.status.type = "running";
  thread.message_count = spec.messages;
  return thread;
}

// Leaving out `next` makes this the last page; a value makes the loader ask again with that
// cursor.
Json page(const std::vector<ThreadSpec>& specs, std::optional<std::string> next = std::nullopt) {
  kelvo_protocol::ThreadListResult result;
  for (const auto& spec : specs) result.data.push_back(make_thread(spec));
  result.next_cursor = std::move(next);
  return kelvo_base::to_json(result);
}

kelvo_base::RuntimeOptions one_worker() {
  kelvo_base::RuntimeOptions options;
  options.worker_threads = 1;
  return options;
}

// A tab with its history, the window's handles and a client; the service
// runs on a one-worker runtime so that yielding lets it catch up.
struct Tab {
  explicit Tab(std::optional<std::string> project = std::string("/p"), std::string backend = "kelvo")
      : runtime(one_worker()), client(std::make_shared<SidebarClient>()), window(history.subscribe()),
        target{client, std::move(project), std::move(backend)} {}
  // The service works on this tab's history and client, so it is stopped and joined before the
  // members go away. Joining an aborted task throws, and an exception that left a destructor would
  // end the whole test program.
  ~Tab() {
    if (service && service->valid()) {
      service->abort();
      try {
        service->join_blocking();
      } catch (const std::exception&) {
      }
    }
  }

  // Leaves `service` empty when nobody subscribes to the history. A second call replaces the
  // handle, so a test that restarts the service joins the old one first.
  void serve() { service = serve_thread_history(history, target, runtime.executor()); }

  // Waits for the next published value.
  ThreadHistoryValue next_value() {
    // The wait has no time limit of its own: a test that expects a value which is never published
    // hangs here instead of failing.
    return runtime.block_on([](ThreadHistorySubscription& threads) -> kelvo_base::Task<ThreadHistoryValue> {
      auto changing = threads.changed();
      co_await std::move(changing);
      // Marks the value as seen, so the next call waits for a later one and has_changed reports
      // only what was published after this point.
      co_return *threads.borrow_and_update();
    }(window.threads));
  }
  std::vector<NativeThread> next_list() {
    ThreadHistoryValue value = next_value();
    // The value has three states: empty while nothing is loaded, a failure text, or a list. The
    // first two are recorded as test failures but do not stop the test, which goes on with an
    // empty list.
    if (!value) ADD_FAILURE() << "not loaded";
    if (auto* failure = value ? std::get_if<std::string>(&*value) : nullptr) ADD_FAILURE() << *failure;
    if (!value || !std::holds_alternative<NativeThreadList>(*value)) return {};
    return *std::get<NativeThreadList>(*value);
  }
  std::string next_failure() {
    ThreadHistoryValue value = next_value();
    // Stands for both an unloaded value and a list, so a comparison with an expected text fails
    // with a readable message.
    if (!value || !std::holds_alternative<std::string>(*value)) return "<no failure>";
    return std::get<std::string>(*value);
  }

  // The outcome, or the failure text after "error: ".
  std::variant<NativeThreadOutcome, std::string> perform(NativeThreadAction action, std::string thread_id = "t1",
                                                         std::string backend = "kelvo") {
    return runtime.block_on(attempt(window.refresh, std::move(action), std::move(thread_id), std::move(backend)));
  }
  // Static, so that the refresh handle can be tested without a tab. The arguments are taken by
  // value because a spawned attempt can outlive the expression that started it.
  static kelvo_base::Task<std::variant<NativeThreadOutcome, std::string>> attempt(NativeThreadRefresh refresh,
                                                                                 NativeThreadAction action,
                                                                                 std::string thread_id,
                                                                                 std::string backend) {
    // Only kelvo_base::Error becomes a text; another exception type passes through to whoever
    // waits for the task. The message is copied because what() points into the exception, which is
    // gone after the handler.
    std::optional<std::string> failure;
    try {
      auto performing = refresh.perform(std::move(action), std::move(thread_id), std::move(backend));
      co_return co_await std::move(performing);
    } catch (const kelvo_base::Error& error) {
      failure = error.what();
    }
    co_return "error: " + *failure;
  }

  // Lets the service run whatever it has ready.
  void settle() {
    runtime.block_on([]() -> kelvo_base::Task<void> {
      // A fixed number of yields, not a wait for a condition, because the tests use it to show
      // that something does not happen. Each yield gives the single worker a chance to run other
      // ready tasks.
      for (int i = 0; i < 50; ++i) {
        auto yielding = kelvo_base::yield_now();
        co_await std::move(yielding);
      }
    }());
  }

  // Members are built in this order, and `window` is made from `history`, so `history` must come
  // before it. Destruction runs backwards, which leaves the runtime to be destroyed last.
  kelvo_base::Runtime runtime;
  std::shared_ptr<SidebarClient> client;
  ThreadHistory history;
  ThreadHistory::Handles window;
  ThreadHistoryTarget target;
  std::optional<kelvo_base::JoinHandle<void>> service;
};

TEST(NativeThreadSummary, TitlesStatesAndAttentionMarks) {
  struct Case {
    ThreadSpec spec;
    std::string title;
    bool running;
    std::optional<NativeThreadAttention> attention;
  };
  using A = NativeThreadAttention;
  // Whitespace runs, Unicode spaces included, become one space and the ends are trimmed. A blank
  // name gives way to the preview, and if both are blank the title is empty. In "d" the question
  // wins although the approval flag comes first, "f" shows that attention does not need a running
  // turn, and "g" shows that flags match by exact spelling, case and trailing space included.
  const Case cases[] = {
      {{.id = "a", .name = "  Fix\tthe   build \n", .preview = "ignored"}, "Fix the build", false, std::nullopt},
      {{.id = "b", .name = " \t\n ", .preview = "\n first  line\n\nsecond\t"}, "first line second", false, std::nullopt},
      {{.id = "c", .name = std::nullopt, .preview = "   "}, "", false, std::nullopt},
      {{.id = "d", .flags = {"approvalRequired", "userInputRequired"}, .active_turn = "turn_1"}, "a thread", true,
       A::Question},
      {{.id = "e", .flags = {"planExitRequired"}, .active_turn = "turn_1"}, "a thread", true, A::Approval},
      {{.id = "f", .flags = {"externalToolPending", "approvalRequired"}}, "a thread", false, A::Approval},
      {{.id = "g", .flags = {"ApprovalRequired", "userInputRequired "}}, "a thread", false, std::nullopt},
      {{.id = "h", .preview = "non\u00a0breaking\u3000space"}, "non breaking space", false, std::nullopt},
  };
  for (const auto& c : cases) {
    NativeThread row = history::summary(make_thread(c.spec), "codex");
    EXPECT_EQ(row.id, c.spec.id);
    EXPECT_EQ(row.title, c.title) << c.spec.id;
    EXPECT_EQ(row.running, c.running) << c.spec.id;
    EXPECT_EQ(row.attention, c.attention) << c.spec.id;
    EXPECT_EQ(row.backend, "codex");
  }
  EXPECT_EQ(history::summary(make_thread({.id = "x", .updated_at = 1712345678}), "pi").updated_at, 1712345678);

  // An unset root has no path, while local and remote roots both give theirs.
  EXPECT_EQ(history::project_path(ProjectRoot()), std::nullopt);
  EXPECT_EQ(history::project_path(ProjectRoot(project_root::Local{"/home/u/p"})), "/home/u/p");
  EXPECT_EQ(history::project_path(ProjectRoot(project_root::Remote{"/srv/p"})), "/srv/p");
}

TEST(NativeThreadHistory, ListsEveryPageOfTheFolderNewestFirstOnePerId) {
  Tab tab;
  // Dropped are "elsewhere" for its folder, "placeholder" for its stock preview with no messages,
  // and "blank" for its empty title, although all three have recent times. "/p/" and "/p/./" count
  // as "/p". A name keeps "named" despite the same preview and message count as "placeholder". The
  // copy of "dup" at 40 beats the one at 20, so the times run 40, 30, 30, 10, 5.
  tab.client->answer("thread/list",
                     page({{.id = "old", .updated_at = 10},
                           {.id = "dup", .updated_at = 20, .preview = "older copy"},
                           {.id = "elsewhere", .updated_at = 99, .cwd = "/other"},
                           {.id = "placeholder", .updated_at = 98, .preview = "Untitled thread", .messages = 0},
                           {.id = "tie1", .updated_at = 30, .cwd = "/p/"}},
                          "c1"));
  tab.client->answer("thread/list", page({{.id = "dup", .updated_at = 40, .preview = "newer copy"},
                                          {.id = "tie2", .updated_at = 30, .cwd = "/p/./"},
                                          {.id = "blank", .updated_at = 50, .preview = " "},
                                          {.id = "named", .updated_at = 5, .name = "Kept", .preview = "Untitled thread",
                                           .messages = 0}}));
  tab.serve();
  ASSERT_TRUE(tab.service);
  const auto rows = tab.next_list();
  std::vector<std::string> ids;
  for (const auto& row : rows) ids.push_back(row.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"dup", "tie1", "tie2", "old", "named"}));
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(rows[0].title, "newer copy");
  EXPECT_EQ(rows[0].backend, "kelvo");
  // The folder is not part of the request, so filtering by it happens after the pages arrive.
  EXPECT_EQ(tab.client->sent(), (std::vector<std::string>{R"(thread/list {"limit":100})",
                                                          R"(thread/list {"limit":100,"cursor":"c1"})"}));

  // One list shared by every subscriber, not a copy each.
  auto second = tab.history.subscribe();
  // Compares the addresses of the two lists, not their contents; equal copies would fail here.
  EXPECT_EQ(std::get<NativeThreadList>(**second.threads.borrow()).get(),
            std::get<NativeThreadList>(**tab.window.threads.borrow()).get());
}

TEST(NativeThreadHistory, WithoutAFolderEveryPageIsListedToo) {
  kelvo_base::Runtime runtime(one_worker());
  auto client = std::make_shared<SidebarClient>();
  client->answer("thread/list", page({{.id = "a", .updated_at = 1, .cwd = "/x"}, {.id = "c", .updated_at = 3}}, "c1"));
  client->answer("thread/list", page({{.id = "b", .updated_at = 2, .cwd = "/y"}, {.id = "a", .updated_at = 4}}));
  // Calls the loader directly, without a service. With no folder given, threads from "/x", "/y"
  // and "/p" all stay, and "a" from the second page replaces its older copy: 4 instead of 1, which
  // moves it to the front.
  const std::vector<kelvo_protocol::Thread> threads = runtime.block_on(history::threads_list(client, std::nullopt));
  std::vector<std::string> ids;
  for (const auto& thread : threads) ids.push_back(thread.id + "@" + std::to_string(thread.updated_at));
  EXPECT_EQ(ids, (std::vector<std::string>{"a@4", "c@3", "b@2"}));
  EXPECT_EQ(client->count("thread/list"), 2u);
}

TEST(NativeThreadHistory, FailedLoadsPublishTheirTextAndTheNextWakeRetries) {
  {
    Tab tab(std::nullopt);
    tab.serve();
    // Without a project the load fails before it sends anything. The same text is published again
    // for the next wake, so a subscriber sees that the retry took place.
    EXPECT_EQ(tab.next_failure(), "No active project");
    tab.window.refresh.request();
    EXPECT_EQ(tab.next_failure(), "No active project");
    EXPECT_TRUE(tab.client->sent().empty());
  }
  {
    Tab tab;
    // The second page hands back the cursor that was just used. The client repeats its last
    // answer, so a loader that did not notice this would ask forever. The failure is published in
    // place of the rows already read.
    tab.client->answer("thread/list", page({{.id = "a", .updated_at = 1}}, "same"));
    tab.client->answer("thread/list", page({{.id = "b", .updated_at = 2}}, "same"));
    tab.serve();
    EXPECT_EQ(tab.next_failure(), "thread/list repeated its cursor");
  }
  {
    Tab tab;
    tab.client->answer("thread/list", page({{.id = "a", .updated_at = 1}}));
    tab.client->fail("thread/list", "store offline");
    tab.client->answer("thread/list", page({{.id = "b", .updated_at = 2}}));
    tab.serve();
    EXPECT_EQ(tab.next_list().size(), 1u);
    // The failure replaces the list that was loaded before, and one more request brings a list
    // back.
    tab.window.refresh.request();
    EXPECT_EQ(tab.next_failure(), "store offline");
    tab.window.refresh.request();
    EXPECT_EQ(tab.next_list()[0].id, "b");
  }
}

TEST(NativeThreadHistory, WithoutSubscriberNothingStartsAndARestartForgetsTheOldList) {
  ThreadHistory lonely;
  kelvo_base::Runtime runtime;
  auto client = std::make_shared<SidebarClient>();
  // The history has no subscriber, so no handle comes back and no request goes out.
  EXPECT_FALSE(serve_thread_history(lonely, ThreadHistoryTarget{client, "/p", "kelvo"}, runtime.executor()));
  EXPECT_TRUE(client->sent().empty());

  Tab tab;
  tab.client->answer("thread/list", page({{.id = "a", .updated_at = 1}}));
  tab.serve();
  EXPECT_EQ(tab.next_list().size(), 1u);
  tab.service->abort();
  // The join makes sure the old service has stopped before a second one starts on the same
  // history.
  EXPECT_THROW(tab.service->join_blocking(), kelvo_base::TaskAborted);
  // Holding the new load keeps its list from being published before the checks below, which look
  // for the empty value that the restart puts in place of the old list.
  tab.client->hold("thread/list");
  tab.serve();
  // Checked as soon as serve returns, with no wait in between, so the reset has to happen inside
  // the call that starts the service.
  EXPECT_TRUE(tab.window.threads.has_changed());
  EXPECT_FALSE(*tab.window.threads.borrow_and_update());
  tab.client->release("thread/list");
  EXPECT_EQ(tab.next_list().size(), 1u);
}

TEST(NativeThreadHistory, RequestsDuringALoadCoalesceIntoOneMoreLoad) {
  Tab tab;
  tab.client->answer("thread/list", page({{.id = "a", .updated_at = 1}}));
  // The first load must still be under way when the three requests arrive, so its answer is held
  // until they are made. They then cost one more load: two in total, not four.
  tab.client->hold("thread/list");
  tab.serve();
  tab.runtime.block_on(tab.client->wait_for("thread/list", 1));
  for (int i = 0; i < 3; ++i) tab.window.refresh.request();
  tab.client->release("thread/list");
  // The watch may skip the first list, so only the requests are counted.
  tab.runtime.block_on(tab.client->wait_for("thread/list", 2));
  // Gives a wrong third load the chance to show up before the count is checked.
  tab.settle();
  EXPECT_EQ(tab.client->count("thread/list"), 2u);
  auto latest = tab.window.threads.borrow();
  ASSERT_TRUE(*latest);
  EXPECT_TRUE(std::holds_alternative<NativeThreadList>(**latest));
}

// The last two fields have defaults so that most cases can leave them out. A method without an
// answer gets "Method not found", and a string in `expected` means the action must fail with that
// text.
struct ActionCase {
  const char* label;
  NativeThreadAction action;
  std::vector<std::pair<std::string, Json>> answers;
  std::variant<NativeThreadOutcome, std::string> expected;
  std::vector<std::string> requests;  // after the first load
  std::string thread_id = "t1";
  std::string backend = "kelvo";
};

Json rename_answer(std::string id, std::string name) {
  return kelvo_base::to_json(kelvo_protocol::ThreadRenameResult{std::move(id), std::move(name)});
}
Json branch_answer(std::string id) {
  kelvo_protocol::ThreadBranchResult result;
  // The time 7 and the name "copy" come back in the NativeThread that the branch case expects.
  result.thread = make_thread({.id = std::move(id), .updated_at = 7, .name = "copy"});
  return kelvo_base::to_json(result);
}

void run_action_cases(const std::vector<ActionCase>& cases) {
  for (const auto& c : cases) {
    Tab tab;
    tab.client->answer("thread/list", page({}));
    for (const auto& [method, answer] : c.answers) tab.client->answer(method, answer);
    tab.serve();
    // Waiting for the first list does two things: it makes thread/list the first recorded request,
    // which is removed below, and it marks the value as seen, so has_changed reports only what the
    // action caused.
    tab.next_list();
    EXPECT_EQ(tab.perform(c.action, c.thread_id, c.backend), c.expected) << c.label;
    auto sent = tab.client->sent();
    sent.erase(sent.begin());
    EXPECT_EQ(sent, c.requests) << c.label;
    // Actions never reload or touch the list by themselves.
    EXPECT_FALSE(tab.window.threads.has_changed()) << c.label;
  }
}

TEST(NativeThreadActions, EachActionItsRequestOutcomeAndFailureText) {
  const Json archived = kelvo_base::to_json(kelvo_protocol::ThreadArchiveResult{"t1", true});
  const Json deleted = kelvo_base::to_json(kelvo_protocol::ThreadDeleteResult{"t1", true});
  std::vector<ActionCase> cases;
  // Only the ends of the new name are trimmed. The double space inside stays, unlike in a title,
  // where it would become one.
  cases.push_back({"rename", act::Rename{"  New  name \n"}, {{"thread/rename", rename_answer("t1", "New  name")}},
                   NativeThreadOutcome(out::Renamed{"New  name"}), {R"(thread/rename {"threadId":"t1","name":"New  name"})"}});
  // Refused before any request is sent, as the empty request list shows.
  cases.push_back({"rename blank", act::Rename{" \t "}, {}, "error: Enter a thread name", {}});
  // An answer without an error is not enough: it must name the thread that was asked for. A branch
  // is the reverse, since its answer must carry a different id to count as a new thread.
  cases.push_back({"rename other id", act::Rename{"x"}, {{"thread/rename", rename_answer("t2", "x")}},
                   "error: Could not confirm the renamed thread", {R"(thread/rename {"threadId":"t1","name":"x"})"}});
  NativeThread branched{"t9", "copy", "kelvo", 7, false, std::nullopt};
  cases.push_back({"branch", act::Branch{}, {{"thread/branch", branch_answer("t9")}},
                   NativeThreadOutcome(out::Branched{branched}), {R"(thread/branch {"threadId":"t1","fromTurnId":null})"}});
  cases.push_back({"branch same id", act::Branch{}, {{"thread/branch", branch_answer("t1")}},
                   "error: Could not confirm a new thread", {R"(thread/branch {"threadId":"t1","fromTurnId":null})"}});
  cases.push_back({"archive", act::Archive{}, {{"thread/archive", archived}}, NativeThreadOutcome(out::Archived{}),
                   {R"(thread/archive {"threadId":"t1"})"}});
  // The id matches here, but the flag in the answer is false, which also counts as a failure.
  cases.push_back({"archive refused", act::Archive{},
                   {{"thread/archive", kelvo_base::to_json(kelvo_protocol::ThreadArchiveResult{"t1", false})}},
                   "error: Could not archive this thread", {R"(thread/archive {"threadId":"t1"})"}});
  cases.push_back({"delete", act::Delete{}, {{"thread/delete", deleted}}, NativeThreadOutcome(out::Deleted{}),
                   {R"(thread/delete {"threadId":"t1"})"}});
  cases.push_back({"delete other id", act::Delete{},
                   {{"thread/delete", kelvo_base::to_json(kelvo_protocol::ThreadDeleteResult{"t2", true})}},
                   "error: Could not delete this thread", {R"(thread/delete {"threadId":"t1"})"}});
  // The server's own error text reaches the caller unchanged.
  cases.push_back({"server error", act::Delete{}, {}, "error: Method not found",
                   {R"(thread/delete {"threadId":"t1"})"}});
  cases.push_back({"bad answer shape", act::Archive{}, {{"thread/archive", Json::object()}},
                   "error: missing field `threadId`", {R"(thread/archive {"threadId":"t1"})"}});
  // The thread's backend is compared with the one the service was started for, and a mismatch is
  // refused without a request. An empty thread id is refused the same way.
  cases.push_back({"other backend", act::Archive{}, {}, "error: This thread needs the pi backend", {}, "t1", "pi"});
  cases.push_back({"no thread id", act::Archive{}, {}, "error: Missing thread ID", {}, ""});
  run_action_cases(cases);
}

class TempDir {
 public:
  TempDir() {
    // mkdtemp writes the final name over the X characters, so it needs a modifiable string, not a
    // literal.
    std::string pattern = (std::filesystem::temp_directory_path() / "kelvo-history-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ignored;
    // The error_code overload reports a failure without throwing, which matters in a destructor. A
    // symbolic link inside is removed as a link; its target is not followed.
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

Json workspaces(const std::vector<std::pair<std::string, std::vector<std::string>>>& spaces) {
  kelvo_protocol::WorkspaceListResult result;
  for (const auto& [id, paths] : spaces) {
    kelvo_protocol::Workspace workspace;
    workspace.id = id;
    for (std::size_t i = 0; i < paths.size(); ++i) {
      // Root ids are built from the workspace id and the position: the first root of "ws_small" is
      // "ws_small_root0", the id that the move requests below expect.
      workspace.roots.push_back({id + "_root" + std::to_string(i), paths[i], "r"});
    }
    result.workspaces.push_back(std::move(workspace));
  }
  return kelvo_base::to_json(result);
}

TEST(NativeThreadActions, MoveResolvesTheFolderAndPicksOrMakesItsWorkspace) {
  TempDir temp;
  // The temporary directory can itself lie behind a symbolic link, so its real path is taken
  // first. The service resolves the folder too, and the expected requests hold the resolved form.
  const std::filesystem::path real = std::filesystem::canonical(temp.path()) / "project";
  std::filesystem::create_directory(real);
  std::filesystem::create_directory_symlink(real, temp.path() / "link");
  const std::string folder = real.string();
  const std::string via_link = (temp.path() / "link" / "." ).string();
  const auto moved = [&](std::string cwd) {
    return kelvo_base::to_json(kelvo_protocol::ThreadMoveResult{"t1", std::move(cwd)});
  };
  kelvo_protocol::WorkspaceCreateResult created;
  created.workspace.id = "ws_new";
  created.workspace.default_root_id = "root_new";

  std::vector<ActionCase> cases;
  // The move is asked for through the link, yet it matches workspaces that list the real path.
  // "ws_big" comes first but has two roots; "ws_small" and "ws_tie" have one each, and the earlier
  // of them wins.
  cases.push_back({"fewest roots, earlier on a tie", act::Move{via_link},
                   {{"workspace/list", workspaces({{"ws_big", {"/elsewhere", folder}},
                                                   {"ws_small", {folder}},
                                                   {"ws_tie", {folder}}})},
                    {"thread/move", moved(folder)}},
                   NativeThreadOutcome(out::Moved{}),
                   {"workspace/list {}",
                    R"(thread/move {"threadId":"t1","workspaceId":"ws_small","rootId":"ws_small_root0"})"}});
  // A workspace that holds only a subfolder does not match, so a new one is created, and the move
  // uses the id and default root from that answer.
  cases.push_back({"new workspace", act::Move{folder},
                   {{"workspace/list", workspaces({{"ws_other", {folder + "/sub"}}})},
                    {"workspace/create", kelvo_base::to_json(created)},
                    {"thread/move", moved(folder)}},
                   NativeThreadOutcome(out::Moved{}),
                   {"workspace/list {}",
                    R"(workspace/create {"roots":[{"path":")" + folder + R"("}],"defaultRootPath":")" + folder + R"("})",
                    R"(thread/move {"threadId":"t1","workspaceId":"ws_new","rootId":"root_new"})"}});
  // The answer names the right thread but another folder, so the move is not taken as confirmed.
  cases.push_back({"unconfirmed", act::Move{folder},
                   {{"workspace/list", workspaces({{"ws", {folder}}})}, {"thread/move", moved("/somewhere")}},
                   "error: Could not confirm the moved thread",
                   {"workspace/list {}", R"(thread/move {"threadId":"t1","workspaceId":"ws","rootId":"ws_root0"})"}});
  // A relative path and a folder that does not exist both fail before the workspaces are even
  // listed.
  cases.push_back({"relative", act::Move{"project"}, {}, "error: Select an absolute project directory", {}});
  cases.push_back({"missing", act::Move{folder + "/gone"}, {},
                   "error: Cannot open project directory " + folder + "/gone", {}});
  run_action_cases(cases);
}

kelvo_base::Task<std::vector<std::string>> perform_all(NativeThreadRefresh refresh, int n) {
  std::vector<kelvo_base::JoinHandle<std::variant<NativeThreadOutcome, std::string>>> running;
  const auto executor = co_await boost::asio::this_coro::executor;
  for (int i = 0; i < n; ++i) {
    // Spawned in order on the same executor, so that with one worker "t0" is the first to reach
    // the queue.
    running.push_back(kelvo_base::spawn(executor, Tab::attempt(refresh, act::Archive{}, "t" + std::to_string(i),
                                                               "kelvo")));
  }
  std::vector<std::string> failures;
  for (auto& task : running) {
    auto joining = task.join();
    auto result = co_await std::move(joining);
    // Expects every attempt to fail: std::get throws if one of them has an outcome instead.
    failures.push_back(std::get<std::string>(result));
  }
  co_return failures;
}

TEST(NativeThreadRefreshHandle, QueueOfEightAndTheConnectionFailures) {
  // One worker: yielding lets every spawned request reach its wait.
  kelvo_base::Runtime runtime(one_worker());
  NativeThreadRefresh refresh;
  // A handle that no queue was ever attached to gives this text; one whose queue has closed says
  // "no longer connected" instead.
  EXPECT_EQ(runtime.block_on(Tab::attempt(refresh, act::Archive{}, "t1", "kelvo")),
            (std::variant<NativeThreadOutcome, std::string>("error: Project is not connected")));

  // Nine requests meet a queue that nobody serves: eight fit, the ninth waits
  // for room until the queue closes; the eight are dropped unanswered.
  auto queue = refresh.attach_actions();
  auto performing = kelvo_base::spawn(runtime, perform_all(refresh, 9));
  runtime.block_on([]() -> kelvo_base::Task<void> {
    for (int i = 0; i < 50; ++i) {
      auto yielding = kelvo_base::yield_now();
      co_await std::move(yielding);
    }
  }());
  // Closing turns away the ninth request, which was still waiting for room, but the eight already
  // queued can still be read.
  queue.close();
  std::vector<kelvo_session::thread_actions::Request> queued;
  while (auto request = queue.try_recv()) queued.push_back(std::move(*request));
  ASSERT_EQ(queued.size(), kThreadActionQueueCapacity);
  EXPECT_EQ(queued[0].thread_id, "t0");
  EXPECT_EQ(queued[0].backend, "kelvo");
  EXPECT_TRUE(queued[0].reply.has_value());
  // Destroys the reply ends, which is what makes the eight waiting callers fail. It must come
  // before the join, or they would wait for an answer that nobody can give.
  queued.clear();
  const auto failures = performing.join_blocking();
  int unconfirmed = 0;
  int disconnected = 0;
  for (const auto& failure : failures) {
    // Each comparison adds 0 or 1, so the two sums count the failures by text.
    unconfirmed += failure == "error: Project disconnected before the action was confirmed";
    disconnected += failure == "error: Project is no longer connected";
  }
  EXPECT_EQ(unconfirmed, 8);
  EXPECT_EQ(disconnected, 1);
}

TEST(NativeThreadHistory, ServiceEndsWhenAbortedOrWhenNobodySubscribes) {
  {
    Tab tab;
    tab.client->answer("thread/list", page({}));
    tab.serve();
    tab.next_list();
    tab.service->abort();
    EXPECT_THROW(tab.service->join_blocking(), kelvo_base::TaskAborted);
    // Drops the handle that was already joined, so the tab's destructor has nothing left to stop.
    tab.service.reset();
    EXPECT_EQ(tab.perform(act::Archive{}), (std::variant<NativeThreadOutcome, std::string>(
                                               "error: Project is no longer connected")));
  }
  {
    // An action under way when the service is aborted is never confirmed.
    Tab tab;
    tab.client->answer("thread/list", page({}));
    tab.client->hold("thread/archive");
    tab.serve();
    tab.next_list();
    auto pending = kelvo_base::spawn(tab.runtime, Tab::attempt(tab.window.refresh, act::Archive{}, "t1", "kelvo"));
    // Makes sure the service has taken the action from the queue and sent its request; an earlier
    // abort would not test an action under way.
    tab.runtime.block_on(tab.client->wait_for("thread/archive", 1));
    tab.service->abort();
    EXPECT_EQ(pending.join_blocking(), (std::variant<NativeThreadOutcome, std::string>(
                                           "error: Project disconnected before the action was confirmed")));
  }
  {
    // The last subscriber leaves while the service waits: it ends by itself.
    Tab tab;
    tab.client->answer("thread/list", page({}));
    tab.serve();
    tab.next_list();
    // A copy of the receiver counts as a subscriber of its own, so the service goes on after the
    // original is destroyed.
    auto copy = tab.window.threads;
    { auto gone = std::move(tab.window.threads); }
    tab.settle();
    EXPECT_FALSE(tab.service->is_finished());
    // The new subscription exists before the assignment drops the old one, so the number of
    // subscribers does not reach zero in between.
    copy = tab.history.subscribe().threads;  // replacing a subscriber keeps one
    tab.settle();
    EXPECT_FALSE(tab.service->is_finished());
    { auto gone = std::move(copy); }
    // Nothing aborted the service, so this join returns without throwing, and that it returns at
    // all shows that the service ended.
    tab.service->join_blocking();
    tab.service.reset();
  }
  {
    // ... or it finds nobody when it publishes.
    Tab tab;
    tab.client->answer("thread/list", page({}));
    tab.client->hold("thread/list");
    tab.serve();
    // The load has to be waiting for its answer when the subscriber leaves, so that the service
    // notices at publishing time and not while idle.
    tab.runtime.block_on(tab.client->wait_for("thread/list", 1));
    { auto gone = std::move(tab.window.threads); }
    tab.client->release("thread/list");
    tab.service->join_blocking();
    tab.service.reset();
  }
}

}  // namespace

#pragma GCC diagnostic pop
