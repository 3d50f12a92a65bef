// The project daemon's costs as a desktop tab meets them: a "thread/read"
// round trip over the agent node (TLS WebSocket on loopback) beside the same
// request to `kelvo app-server` over its standard streams; `ensure_server`
// starting a daemon until it has answered "initialize", and finding a
// running one; and what an idle daemon with one attached tab keeps resident.
//
// Every figure runs the real program: KELVO_BIN, else ../../apps/kelvo/kelvo
// beside this binary's tree. The daemons live in a scratch HOME and
// configuration folder (the offline mock provider) and are stopped at exit.
// Latencies are manual time per iteration; the resident size is the counter
// "rss_mb". Targets: the agent-node round trip within twice the stdio one;
// a started daemon answering "initialize" within 100 ms, a running one
// within 10 ms; an idle daemon with one tab under 40 MB. Both ends set
// their key-exchange groups (X25519 first) whatever the system's OpenSSL
// policy prefers, and a client reuses its TLS settings for the same node
// and identity: building them costs milliseconds with OpenSSL 3.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/async/time.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_base/process.hpp"
#include "kelvo_cli/desktop_daemon/connect.hpp"
#include "kelvo_cli/desktop_daemon/folder.hpp"

namespace {

namespace fs = std::filesystem;
namespace dd = kelvo::desktop_daemon;
using Clock = std::chrono::steady_clock;
using kelvo_base::Json;
using kelvo_protocol::JsonRpcRequest;

fs::path program() {
  if (const char* configured = std::getenv("KELVO_BIN")) return configured;
  return fs::canonical("/proc/self/exe").parent_path() / "../../apps/kelvo/kelvo";
}

// One scratch HOME, configuration folder and project for the whole run,
// set in this process's environment so the daemons it starts inherit them.
struct Scratch {
  fs::path root;
  Scratch() {
    char pattern[] = "/tmp/kelvo-daemon-bench-XXXXXX";
    root = ::mkdtemp(pattern);
    fs::create_directories(root / "home");
    fs::create_directories(root / "config");
    ::setenv("HOME", (root / "home").c_str(), 1);
    ::setenv("KELVO_CONFIG_DIR", (root / "config").c_str(), 1);
    ::setenv("KELVO_DATA_DIR", (root / "config").c_str(), 1);
  }
  fs::path project(const std::string& name) const {
    fs::path dir = root / "projects" / name;
    fs::create_directories(dir);
    return dir;
  }
};

Scratch& scratch() {
  static Scratch* s = new Scratch;
  return *s;
}

kelvo_base::Runtime& runtime() {
  static kelvo_base::Runtime* r = new kelvo_base::Runtime({.worker_threads = 2});
  return *r;
}

JsonRpcRequest rpc(Json id, std::string method, Json params) {
  JsonRpcRequest request;
  request.id = std::move(id);
  request.method = std::move(method);
  request.params = std::move(params);
  return request;
}

Json answer(const dd::Attached& tab, std::string method, Json params) {
  auto response = runtime().block_on(tab.client.request(rpc(Json(method), method, std::move(params))));
  if (response.error) throw kelvo_base::Error(method + ": " + response.error->message);
  return response.result.value_or(Json());
}

// Stops the daemon of `folder` and waits for its endpoint file to go.
void stop_daemon(const fs::path& folder) {
  auto endpoint = dd::upgrade::endpoint(folder);
  if (!endpoint) return;
  ::kill(static_cast<pid_t>(endpoint->pid), SIGINT);
  auto deadline = Clock::now() + std::chrono::seconds(30);
  while (fs::exists(folder / dd::kEndpointFile) && Clock::now() < deadline) {
    ::usleep(5000);
  }
}

std::vector<fs::path>& started_folders() {
  static std::vector<fs::path>* folders = new std::vector<fs::path>;
  return *folders;
}

// The tab's daemon folder (its configuration resolved), outside the timings.
fs::path folder_of(const fs::path& project) {
  fs::path folder = dd::config({}, project).folder;
  started_folders().push_back(folder);
  return folder;
}

dd::Attached ensure(const fs::path& folder, const fs::path& project) {
  dd::EnsureOptions options;
  options.program = program();
  return runtime().block_on(dd::ensure_server({}, folder, project, options));
}

Json workspace_params(const fs::path& project) {
  Json root{{"path", Json(project.string())}};
  return Json{{"roots", Json::array({root})}, {"defaultRootPath", Json(project.string())}};
}

Json thread_params(const Json& created) { return Json{{"workspaceId", created.at("workspace").at("id")}}; }

// A tab attached to a running daemon with one thread.
struct Tab {
  std::unique_ptr<dd::Attached> attached;
  std::string thread_id;
};

Tab open_tab(const fs::path& project) {
  Tab tab;
  tab.attached = std::make_unique<dd::Attached>(ensure(folder_of(project), project));
  answer(*tab.attached, "initialize", Json::object());
  Json created = answer(*tab.attached, "workspace/create", workspace_params(project));
  Json started = answer(*tab.attached, "thread/start", thread_params(created));
  tab.thread_id = started.at("thread").at("id").get_string();
  return tab;
}

void BM_ThreadReadOverTheAgentNode(benchmark::State& state) {
  Tab tab = open_tab(scratch().project("node"));
  Json params{{"threadId", Json(tab.thread_id)}};
  for (auto _ : state) {
    auto start = Clock::now();
    Json read = answer(*tab.attached, "thread/read", params);
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    benchmark::DoNotOptimize(read);
  }
}
BENCHMARK(BM_ThreadReadOverTheAgentNode)->UseManualTime()->Unit(benchmark::kMicrosecond)->MinTime(2.0);

// `kelvo app-server` on its standard streams, one JSON line each way.
class StdioServer {
 public:
  explicit StdioServer(const fs::path& project) {
    kelvo_base::ProcessOptions options;
    options.program = program().string();
    options.args = {"app-server"};
    options.cwd = project;
    options.pipe_stdin = true;
    options.pipe_stderr = false;
    child_ = runtime().block_on([&]() -> kelvo_base::Task<std::unique_ptr<kelvo_base::ChildProcess>> {
      auto ex = co_await boost::asio::this_coro::executor;
      co_return std::make_unique<kelvo_base::ChildProcess>(kelvo_base::ChildProcess::spawn(ex, options));
    }());
    in_.emplace(child_->take_stdin());
    out_.emplace(child_->take_stdout());
  }
  ~StdioServer() {
    in_->close();
    runtime().block_on(child_->wait());
  }
  Json call(const std::string& method, Json params) {
    Json id(static_cast<std::int64_t>(++next_id_));
    Json request{{"jsonrpc", "2.0"}, {"id", id}, {"method", Json(method)}, {"params", std::move(params)}};
    return runtime().block_on([&]() -> kelvo_base::Task<Json> {
      co_await in_->write_all(kelvo_base::to_json_string(request) + "\n");
      for (;;) {
        auto nl = buffer_.find('\n');
        while (nl == std::string::npos) {
          char chunk[65536];
          std::size_t n = co_await out_->read_some(chunk);
          if (n == 0) throw kelvo_base::Error("app-server closed its output");
          buffer_.append(chunk, n);
          nl = buffer_.find('\n');
        }
        Json message = kelvo_base::parse_json(std::string_view(buffer_).substr(0, nl));
        buffer_.erase(0, nl + 1);
        const Json* got = message.find("id");
        if (got != nullptr && *got == id && message.find("method") == nullptr) {
          if (const Json* result = message.find("result")) co_return *result;
          throw kelvo_base::Error(method + ": " + kelvo_base::to_json_string(message));
        }
      }
    }());
  }

 private:
  std::unique_ptr<kelvo_base::ChildProcess> child_;
  std::optional<kelvo_base::PipeWriter> in_;
  std::optional<kelvo_base::PipeReader> out_;
  std::string buffer_;
  std::int64_t next_id_ = 0;
};

void BM_ThreadReadOverStdio(benchmark::State& state) {
  fs::path project = scratch().project("stdio");
  StdioServer server(project);
  server.call("initialize", Json::object());
  Json created = server.call("workspace/create", workspace_params(project));
  Json started = server.call("thread/start", thread_params(created));
  Json params{{"threadId", started.at("thread").at("id")}};
  for (auto _ : state) {
    auto start = Clock::now();
    Json read = server.call("thread/read", params);
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    benchmark::DoNotOptimize(read);
  }
}
BENCHMARK(BM_ThreadReadOverStdio)->UseManualTime()->Unit(benchmark::kMicrosecond)->MinTime(2.0);

// A fresh project each time: no daemon answers, so one is started.
void BM_EnsureServerStartsADaemon(benchmark::State& state) {
  int n = 0;
  for (auto _ : state) {
    fs::path project = scratch().project("cold-" + std::to_string(n++));
    fs::path folder = folder_of(project);
    auto start = Clock::now();
    dd::Attached attached = ensure(folder, project);
    answer(attached, "initialize", Json::object());
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    stop_daemon(folder);
  }
}
BENCHMARK(BM_EnsureServerStartsADaemon)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_EnsureServerFindsARunningDaemon(benchmark::State& state) {
  fs::path project = scratch().project("warm");
  fs::path folder = folder_of(project);
  { dd::Attached first = ensure(folder, project); }
  for (auto _ : state) {
    auto start = Clock::now();
    dd::Attached attached = ensure(folder, project);
    answer(attached, "initialize", Json::object());
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
  }
}
// The part of the above that is the connection alone (endpoint, identity,
// TLS and WebSocket handshakes), without the launch lock or "initialize".
void BM_ConnectToARunningDaemon(benchmark::State& state) {
  fs::path project = scratch().project("warm");
  fs::path folder = folder_of(project);
  { dd::Attached first = ensure(folder, project); }
  for (auto _ : state) {
    auto start = Clock::now();
    dd::Attached attached = runtime().block_on(dd::connect(folder));
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
  }
}
BENCHMARK(BM_ConnectToARunningDaemon)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(50);

BENCHMARK(BM_EnsureServerFindsARunningDaemon)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(50);

double resident_mb(std::uint32_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

// One tab attached with its thread, then left alone for a second.
void BM_IdleDaemonWithOneTab(benchmark::State& state) {
  Tab tab = open_tab(scratch().project("idle"));
  answer(*tab.attached, "thread/read", Json{{"threadId", Json(tab.thread_id)}});
  ::sleep(1);
  double rss = 0;
  for (auto _ : state) rss = resident_mb(tab.attached->endpoint.pid);
  state.counters["rss_mb"] = rss;
}
BENCHMARK(BM_IdleDaemonWithOneTab)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  scratch();
  benchmark::RunSpecifiedBenchmarks();
  for (const fs::path& folder : started_folders()) stop_daemon(folder);
  benchmark::Shutdown();
  std::error_code ignored;
  fs::remove_all(scratch().root, ignored);
  return 0;
}
