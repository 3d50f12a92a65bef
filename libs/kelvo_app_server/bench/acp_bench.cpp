// The editor adapter's and the agent-backend bridge's costs on their hot
// paths: how soon a model's first delta reaches the editor, what a session
// costs to open, how long `kelvo acp` takes to answer "initialize", how fast
// backend deltas reach the event bus, one command round trip to a session
// task, and what idle backend threads weigh.
//
// Latencies are reported as manual time per iteration (the figure itself);
// `kelvo acp` is looked for beside this binary's tree (../../apps/kelvo/kelvo)
// or at $KELVO_BIN.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "kelvo_app_server/acp/adapter.hpp"
#include "kelvo_app_server/agent_backend/bridge.hpp"
#include "kelvo_app_server/testing/fake_agent_backend.hpp"
#include "kelvo_app_server/tests/app_server_fixture.hpp"

extern char** environ;

namespace kelvo_app_server {
namespace {

namespace fs = std::filesystem;
namespace be = kelvo_api::backend;
namespace ie = kelvo_api::inference_engine;
namespace ev = be::backend_event;
using Clock = std::chrono::steady_clock;
using kelvo_base::Json;

// The instant the mock hands out its first delta of a round.
std::atomic<Clock::rep> g_first_delta{0};

// One round of model output: two text deltas, a completion with reason "stop", then nullopt for
// this and any later call. The position lives in the stream, so a round replays from the start
// only with a new stream.
class DeltaStream final : public ie::InferenceEventStream {
 public:
  kelvo_base::Task<std::optional<ie::InferenceEvent>> next() override {
    namespace iev = kelvo_api::inference_events;
    switch (pos_++) {
      case 0:
        // Stamped before the delta is returned, so the measured gap covers everything between the
        // engine giving up the delta and the editor writing it.
        g_first_delta.store(Clock::now().time_since_epoch().count());
        co_return ie::InferenceEvent(iev::MessageDelta{std::string("hello "), std::nullopt});
      case 1:
        co_return ie::InferenceEvent(iev::MessageDelta{std::string("editor"), std::nullopt});
      case 2:
        co_return ie::InferenceEvent(iev::CompletionMetadata{std::string("stop"), std::nullopt});
      default:
        co_return std::nullopt;
    }
  }

 private:
  int pos_ = 0;
};

class TimedEngine final : public ie::InferenceEngine {
 public:
  std::string id() const override { return "mock"; }
  ie::InferenceCapabilities capabilities() const override { return {}; }
  kelvo_base::Task<std::vector<ie::ModelDescriptor>> list_models(std::string) const override {
    co_return std::vector<ie::ModelDescriptor>{};
  }
  kelvo_base::Task<ie::InferenceEventStreamPtr> stream_turn(ie::InferenceTurnContext,
                                                            ie::AgentInferenceRequest) const override {
    // A fresh stream per turn puts the position back at 0, which is what makes each prompt stamp
    // g_first_delta again.
    co_return std::make_unique<DeltaStream>();
  }
};

// An editor that writes each update as the stdio runner would (one JSON
// line) and notes when the first message chunk went out.
class TimedEditor final : public acp::AcpClientPeer {
 public:
  // The update is serialized before the clock is read, so the cost of producing the JSON line
  // counts in the gap. DoNotOptimize keeps the compiler from dropping a string that nothing else
  // reads.
  kelvo_base::Task<void> send_notification(kelvo_protocol::JsonRpcNotification notification) override {
    std::string line = kelvo_base::to_json_string(notification);
    benchmark::DoNotOptimize(line);
    const Json* update = notification.params.find("update");
    // Zero means no chunk seen yet, so only the first chunk after a reset is stamped; the second
    // delta's chunk leaves the value alone. Updates of other kinds, which may come earlier, are
    // passed over.
    if (update && first_chunk.load() == 0 && update->at("sessionUpdate") == Json("agent_message_chunk")) {
      first_chunk.store(Clock::now().time_since_epoch().count());
    }
    co_return;
  }
  kelvo_base::Task<acp::PermissionOutcome> request_permission(Json) override {
    co_return acp::PermissionOutcome{true, "allow_once"};
  }
  // Ticks of the same clock as g_first_delta, so the two can be subtracted. The benchmark sets it
  // back to 0 before each prompt.
  std::atomic<Clock::rep> first_chunk{0};
};

// Uses the test fixture outside a test runner. TestBody is defined only so that the class can be
// instantiated, and the using lines open the fixture's members to the benchmarks.
struct Harness : testing::AppServerTest {
  void TestBody() override {}
  // No runner calls SetUp and TearDown here, so the constructor and destructor do. Because SetUp
  // runs from this class's own constructor, virtual calls it makes, such as one to mock_engine,
  // reach the overrides below.
  Harness() { SetUp(); }
  ~Harness() override { TearDown(); }
  std::shared_ptr<ie::InferenceEngine> mock_engine() override { return std::make_shared<TimedEngine>(); }
  using AppServerTest::call;
  using AppServerTest::client_;
  using AppServerTest::dir_;
  using AppServerTest::loop_;
  using AppServerTest::server_;
};

acp::AcpRequest acp_request(const std::string& line) { return acp::read_acp_request(kelvo_base::parse_json(line)); }

// Opens a session through the adapter and returns its id. A missing response or one without a
// result throws, since a prompt benchmark has nothing to measure without a session.
std::string new_session(Harness& h, acp::AcpAdapter& adapter, const std::shared_ptr<TimedEditor>& editor) {
  const std::string folder = fs::canonical(h.dir_).string();
  auto response = h.loop_.block_on(adapter.handle_request(
      editor, acp_request(R"({"id":1,"method":"session/new","params":{"cwd":")" + folder + R"(","mcpServers":[]}})")));
  if (!response || !response->result) throw std::runtime_error("session/new failed");
  return response->result->at("sessionId").get_string();
}

void BM_AcpFirstUpdateAfterModelDelta(benchmark::State& state) {
  Harness h;
  auto adapter = acp::AcpAdapter::create(std::make_shared<LocalAppClient>(h.server_));
  auto editor = std::make_shared<TimedEditor>();
  // One session serves every iteration, so opening it is not part of the figure, and later prompts
  // run in a session that already holds the earlier turns.
  const std::string session = new_session(h, *adapter, editor);
  const std::string prompt = R"({"id":"p","method":"session/prompt","params":{"sessionId":")" + session +
                             R"(","prompt":[{"type":"text","text":"say hello"}]}})";
  double worst = 0;
  for (auto _ : state) {
    // Both stamps must be cleared before the prompt goes out. A first_chunk left from the last
    // round would stop the editor from stamping this one.
    g_first_delta.store(0);
    editor->first_chunk.store(0);
    auto response = h.loop_.block_on(adapter->handle_request(editor, acp_request(prompt)));
    if (!response || !response->result) {
      state.SkipWithError("the prompt failed");
      break;
    }
    // Both stamps are raw ticks, so their difference is a Clock duration. With nanosecond ticks,
    // stamps of 5000000 and 5250000 give 0.00025 s, reported as 250 microseconds, or 0.25 in
    // worst_ms.
    const auto gap = Clock::duration(editor->first_chunk.load() - g_first_delta.load());
    const double seconds = std::chrono::duration<double>(gap).count();
    worst = std::max(worst, seconds);
    state.SetIterationTime(seconds);
  }
  state.counters["worst_ms"] = worst * 1e3;
}
// The count is fixed because manual time holds only the short gap, not the whole turn. Left to
// itself, the library would add rounds until the gaps alone filled its minimum time, at the cost
// of far more full turns.
BENCHMARK(BM_AcpFirstUpdateAfterModelDelta)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(200);

void BM_AcpSessionNewWithoutMcp(benchmark::State& state) {
  Harness h;
  auto adapter = acp::AcpAdapter::create(std::make_shared<LocalAppClient>(h.server_));
  auto editor = std::make_shared<TimedEditor>();
  const std::string line = R"({"id":1,"method":"session/new","params":{"cwd":")" + fs::canonical(h.dir_).string() +
                           R"(","mcpServers":[]}})";
  // The benchmark loop runs inside the coroutine, so the hand-off from this thread to the loop is
  // paid once for the run instead of once per session.
  auto run = [&]() -> kelvo_base::Task<void> {
    for (auto _ : state) {
      auto response = co_await adapter->handle_request(editor, acp_request(line));
      if (!response || !response->result) {
        // After SkipWithError the loop has to be left by hand; the library marks the run as failed
        // but does not jump out of the body.
        state.SkipWithError("session/new failed");
        break;
      }
    }
  };
  h.loop_.block_on(run());
}
BENCHMARK(BM_AcpSessionNewWithoutMcp)->Unit(benchmark::kMicrosecond)->Iterations(200);

// ---------------------------------------------------------------------------
// `kelvo acp` as a child under an empty environment.

fs::path kelvo_binary() {
  // A set variable wins without a check here; the caller tests whether the file exists.
  if (const char* given = std::getenv("KELVO_BIN")) return given;
  // The first parent_path drops the file name, the next two climb two folders:
  // /b/libs/kelvo_app_server/bench gives /b, and so /b/apps/kelvo/kelvo. The link is resolved
  // first, so the result does not depend on the working directory.
  return fs::canonical("/proc/self/exe").parent_path().parent_path().parent_path() / "apps" / "kelvo" / "kelvo";
}

// A running child with the parent's ends of its pipes: `in` feeds its stdin, `out` reads its
// stdout. There is no destructor, so finish() has to be called to close them and reap the process.
// Copies would share the same descriptors.
struct Child {
  pid_t pid = -1;
  int in = -1;
  int out = -1;
  std::string buffer;

  // The next line that holds `needle`, or empty past the deadline.
  std::string line_with(const std::string& needle, Clock::time_point deadline) {
    for (;;) {
      // Complete lines already buffered are used up before any read. Lines without the needle are
      // thrown away, so answers must be asked for in the order they arrive. With "a\nb id\nre" and
      // needle "id", "a" is dropped, "b id" returned, and "re" stays for the next call.
      for (auto end = buffer.find('\n'); end != std::string::npos; end = buffer.find('\n')) {
        std::string line = buffer.substr(0, end);
        buffer.erase(0, end + 1);
        if (line.find(needle) != std::string::npos) return line;
      }
      // The cast cuts down to whole milliseconds, so with less than one left the wait is over.
      // Recomputing it each round keeps a child that sends many unrelated lines from stretching
      // the deadline.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return {};
      pollfd p{out, POLLIN, 0};
      // A timeout and a poll error both come back as an empty line, as do end of file and a failed
      // read below. The caller sees one kind of failure.
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) return {};
      char chunk[65536];
      const ssize_t n = ::read(out, chunk, sizeof chunk);
      if (n <= 0) return {};
      buffer.append(chunk, static_cast<std::size_t>(n));
    }
  }
  void send(const std::string& line) {
    const std::string text = line + "\n";
    // The line and its newline go out in one write, and a partial write is treated as a failure
    // instead of being continued.
    if (::write(in, text.data(), text.size()) != static_cast<ssize_t>(text.size())) throw std::runtime_error("write");
  }
  // The order matters: closing the child's stdin gives it end of input, which is its signal to
  // exit, and waitpid then blocks with no time limit until it does. Its stdout is closed last, so
  // that anything it writes while shutting down still has an open reader.
  void finish() {
    ::close(in);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(out);
  }
};

// Starts the program with stdin and stdout on pipes and its home, config, data and working folders
// under `root`. The caller owns the returned child and ends it with finish().
Child spawn_acp(const fs::path& program, const fs::path& root) {
  int to_child[2];
  int from_child[2];
  // Close-on-exec keeps the parent's ends out of the child. Were the child to inherit the write
  // end of its own stdin, closing `in` would not bring it end of input. The dup2 copies on 0 and 1
  // do not carry the flag and stay open.
  if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
  posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
  // The child's stderr is discarded, so its log output neither mixes with the benchmark report nor
  // fills a pipe that nobody reads.
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addchdir_np(&actions, (root / "work").c_str());
  std::string home = "HOME=" + (root / "home").string();
  std::string config = "KELVO_CONFIG_DIR=" + (root / "config").string();
  std::string data = "KELVO_DATA_DIR=" + (root / "data").string();
  std::string path = "PATH=/usr/bin:/bin";
  // This is the child's whole environment; nothing from the caller's shell gets through. The
  // vector holds pointers into the strings above, which must stay alive and unchanged until
  // posix_spawn returns, and the null entry ends the list.
  std::vector<char*> env = {home.data(), config.data(), data.data(), path.data(), nullptr};
  std::string argv0 = program.string();
  std::string word = "acp";
  std::vector<char*> argv = {argv0.data(), word.data(), nullptr};
  Child child;
  if (posix_spawn(&child.pid, argv0.c_str(), &actions, nullptr, argv.data(), env.data()) != 0) {
    throw std::runtime_error("spawn " + argv0);
  }
  // The child has its own copies by now, so the parent closes the ends it does not use. Holding on
  // to the write end of the child's stdout would keep a read from reporting end of file after the
  // child exits.
  posix_spawn_file_actions_destroy(&actions);
  ::close(to_child[0]);
  ::close(from_child[1]);
  child.in = to_child[1];
  child.out = from_child[0];
  return child;
}

void BM_KelvoAcpStartToInitialize(benchmark::State& state) {
  const fs::path program = kelvo_binary();
  if (!fs::exists(program)) {
    state.SkipWithError(("no kelvo program at " + program.string()).c_str());
    return;
  }
  // One folder serves all runs, so the first starts with empty data and later ones find what
  // earlier ones left.
  const fs::path root = testing::scratch_folder("acp-bench");
  for (const char* dir : {"home", "config", "data", "work"}) fs::create_directories(root / dir);
  // A provider that is never called: nothing here reaches a model.
  std::ofstream(root / "config" / "config.toml")
      << "model = \"kelvo/fake/fake-model\"\n\n[providers.fake]\nbase_url = \"http://127.0.0.1:9/v1\"\n"
         "protocol = \"chat_completions\"\nmodels = [\"fake-model\"]\n";
  const std::string initialize =
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":1,"clientCapabilities":{}}})";
  const std::string session_new = R"({"jsonrpc":"2.0","id":2,"method":"session/new","params":{"cwd":")" +
                                  (root / "work").string() + R"(","mcpServers":[]}})";
  double session_total = 0;
  double session_worst = 0;
  std::size_t runs = 0;
  for (auto _ : state) {
    // The clock starts before the spawn, so pipe setup, process creation and program start all
    // count.
    const auto started = Clock::now();
    Child child = spawn_acp(program, root);
    child.send(initialize);
    // The needle has no space after the colon, so it relies on compact JSON. It would also match
    // an id of 10, which is no trouble while only ids 1 and 2 are sent.
    const std::string answer = child.line_with(R"("id":1)", started + std::chrono::seconds(20));
    const auto answered = Clock::now();
    // A timeout or early exit gives an empty answer, which fails this same test. The child is
    // finished before leaving the loop so that no process is left behind.
    if (answer.find("protocolVersion") == std::string::npos) {
      child.finish();
      state.SkipWithError("no initialize answer");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(answered - started).count());
    child.send(session_new);
    const std::string created = child.line_with(R"("id":2)", Clock::now() + std::chrono::seconds(20));
    // Counted from the initialize answer, so it covers sending the request as well. It goes to the
    // counters only; the iteration time was already set above.
    const double session = std::chrono::duration<double>(Clock::now() - answered).count();
    if (created.find("sessionId") == std::string::npos) {
      child.finish();
      state.SkipWithError("no session/new answer");
      break;
    }
    session_total += session;
    session_worst = std::max(session_worst, session);
    ++runs;
    child.finish();
  }
  // Guards the division when the first run failed. A total of 0.5 s over 20 runs shows as 25 ms.
  if (runs) {
    state.counters["session_new_ms"] = session_total / static_cast<double>(runs) * 1e3;
    state.counters["session_new_worst_ms"] = session_worst * 1e3;
  }
  // The error_code form keeps a failed cleanup from throwing out of the benchmark.
  std::error_code ec;
  fs::remove_all(root, ec);
}
BENCHMARK(BM_KelvoAcpStartToInitialize)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

// ---------------------------------------------------------------------------
// The bridge over the in-process fake backend.

struct BridgeHarness {
  // Declared first, so it is built before the members that depend on its server and destroyed
  // after this struct has let go of the bridge and the backend.
  Harness h;
  std::shared_ptr<testing::FakeAgentBackend> backend = std::make_shared<testing::FakeAgentBackend>("codex");
  std::shared_ptr<agent_backend::BackendBridge> bridge;

  BridgeHarness() {
    // Built in the body because it needs the runtime of a server that is already set up. The same
    // bridge is installed in the server and kept here, so a benchmark can go through the server or
    // call the bridge directly.
    bridge = std::make_shared<agent_backend::BackendBridge>(backend, h.server_->runtime());
    h.server_->set_agent_backend(bridge);
  }
  Json handle(const std::string& line) { return h.call(line); }
  std::string start_thread(bool ephemeral = false) {
    auto started = handle(R"({"id":"s","method":"thread/start","params":{"workspaceId":"ws","cwd":")" +
                          h.dir_.string() + R"(","ephemeral":)" + (ephemeral ? "true" : "false") + "}}");
    return started.at("result").at("thread").at("id").get_string();
  }
};

// A kept thread's deltas go the full way (each stored, then its item event
// numbered and stored by the server's notification task); an ephemeral
// thread's go to the bus only, the session task's own part of the cost.
// to_client_ms goes on to the server's notification of the turn's end, the
// notification bridge's work included.
void backend_text_deltas_to_event_bus(benchmark::State& state, bool ephemeral) {
  constexpr int kDeltas = 10000;
  BridgeHarness b;
  const std::string thread_id = b.start_thread(ephemeral);
  double to_client_total = 0;
  double runs = 0;
  for (auto _ : state) {
    state.PauseTiming();
    testing::FakeTurnScript script;
    script.events.reserve(kDeltas);
    // The script is moved into the backend below, so each iteration builds its own.
    for (int i = 0; i < kDeltas; ++i) script.events.push_back(ev::AgentDelta{"tok "});
    b.backend->script_turn(std::move(script));
    // Both subscriptions are taken before the turn starts, so its first events cannot slip past.
    // New ones each round also leave behind whatever the last round did not read.
    auto events = b.h.server_->subscribe_events();
    auto notes = b.h.server_->subscribe_notifications();
    state.ResumeTiming();
    // From the turn's start (the backend queues its deltas at once) to the
    // bus carrying the turn's end, every delta before it; counted on the
    // server's runtime, as a subscriber of the bus is.
    kelvo_protocol::JsonRpcRequest start;
    start.id = Json("t");
    start.method = "turn/start";
    start.params = Json{{"threadId", thread_id}, {"input", Json::array()}, {"prompt", "p"}};
    int deltas = 0;
    std::uint64_t lagged = 0;
    Clock::duration elapsed{};
    Clock::duration to_client{};
    auto run = [&]() -> kelvo_base::Task<void> {
      // Read inside the coroutine, so the hand-off from block_on is not counted.
      const auto started = Clock::now();
      auto turn = co_await b.h.client_->send_request(start);
      benchmark::DoNotOptimize(turn);
      for (;;) {
        auto got = co_await events.recv();
        if (got.is_closed()) break;
        if (got.is_lagged()) {
          // Counts the times the subscriber was told it had fallen behind, not the events it lost.
          // Reading goes on, since the end of the turn is still to come.
          ++lagged;
          continue;
        }
        // The envelope is kept in a local because `kind` is a view and may point into it.
        auto envelope = std::move(got).value();
        const std::string_view kind = envelope.event.kind();
        if (kind == "inference.event_received") ++deltas;
        if (kind == "turn.completed") break;
      }
      elapsed = Clock::now() - started;
      // Then on to the client's side: the server's notification of the
      // turn's end, which follows every delta's. Read only now, the earlier
      // notifications may be gone (lagged); the last one is kept.
      for (;;) {
        auto note = co_await notes.recv_shared();
        if (note.is_closed()) break;
        if (note.is_lagged()) continue;
        if (note.value()->method == "turn/completed") break;
      }
      // Measured from the same start as `elapsed`, so it includes that time and is not an extra on
      // top of it.
      to_client = Clock::now() - started;
    };
    b.h.loop_.block_on(run());
    state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
    to_client_total += std::chrono::duration<double>(to_client).count();
    ++runs;
    // A running mean over the iterations so far: 0.6 s over 2 runs gives 300. The two counters
    // below it are overwritten each time and end up showing the last iteration only.
    state.counters["to_client_ms"] = to_client_total / runs * 1e3;
    state.counters["deltas_seen"] = deltas;
    state.counters["lagged"] = static_cast<double>(lagged);
  }
}
void BM_BackendTextDeltasToEventBus(benchmark::State& state) { backend_text_deltas_to_event_bus(state, false); }
BENCHMARK(BM_BackendTextDeltasToEventBus)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);
void BM_BackendTextDeltasToEventBusLiveOnly(benchmark::State& state) { backend_text_deltas_to_event_bus(state, true); }
BENCHMARK(BM_BackendTextDeltasToEventBusLiveOnly)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_BackendSteerExchange(benchmark::State& state) {
  BridgeHarness b;
  const std::string thread_id = b.start_thread();
  // The script holds no events and no finish status. The one turn started from it is the turn that
  // every steer below names.
  b.backend->script_turn({.events = {}, .finish_status = std::nullopt});
  auto started = b.handle(R"({"id":"t","method":"turn/start","params":{"threadId":")" + thread_id +
                          R"(","input":[],"prompt":"p"}})");
  const std::string turn_id = started.at("result").at("turnId").get_string();
  kelvo_protocol::JsonRpcRequest steer;
  steer.id = Json(1);
  steer.method = "turn/steer";
  // The expected turn id comes from the answer to turn/start, so the request has to be built after
  // it. The same request, id included, is sent in every iteration.
  steer.params = Json{{"threadId", thread_id},
                      {"expectedTurnId", turn_id},
                      {"input", Json::array({Json{{"type", "text"}, {"text", "and tests"}}})}};
  // The exchange as a handler runs it: on the server's runtime, no hand-off
  // between requests.
  auto run = [&]() -> kelvo_base::Task<void> {
    for (auto _ : state) {
      auto outcome = co_await b.bridge->handle(steer);
      benchmark::DoNotOptimize(outcome);
    }
  };
  b.h.loop_.block_on(run());
}
BENCHMARK(BM_BackendSteerExchange)->Unit(benchmark::kMicrosecond);

// Memory of this process now in RAM. The second field of statm counts pages, so 2560 pages of 4096
// bytes give 10485760 bytes. If the file cannot be read, the result is 0.
std::size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t size = 0;
  std::size_t resident = 0;
  statm >> size >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

void BM_IdleBackendThreads(benchmark::State& state) {
  constexpr int kThreads = 1000;
  for (auto _ : state) {
    // Built inside the loop, so that its threads go away with it at the end of the iteration.
    BridgeHarness b;
    kelvo_protocol::JsonRpcRequest start;
    start.id = Json("s");
    start.method = "thread/start";
    start.params = Json{{"workspaceId", "ws"}, {"cwd", b.h.dir_.string()}};
    // Warm the paths once so that their one-time allocations do not count.
    (void)b.h.loop_.block_on(b.bridge->handle(start));
    // Taken after the first thread exists, so that one belongs to the baseline and the difference
    // is for the 1000 started next. They are given no turns, and growth of 52428800 bytes shows as
    // 50.
    const std::size_t before = resident_bytes();
    auto run = [&]() -> kelvo_base::Task<void> {
      for (int i = 0; i < kThreads; ++i) {
        auto outcome = co_await b.bridge->handle(start);
        benchmark::DoNotOptimize(outcome);
      }
    };
    b.h.loop_.block_on(run());
    const std::size_t after = resident_bytes();
    state.counters["MB_per_1000_threads"] = static_cast<double>(after - before) / (1024.0 * 1024.0);
  }
}
// The result is the counter, not the time. One pass is enough, and a second could start with
// memory the allocator had kept from the first, which would hide part of the growth.
BENCHMARK(BM_IdleBackendThreads)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace kelvo_app_server

// The registrations above are static objects, so the list is complete before this main parses the
// flags and runs the benchmarks.
BENCHMARK_MAIN();
