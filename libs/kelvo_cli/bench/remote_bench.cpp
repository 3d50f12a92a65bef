// `kelvo app-server --remote` as a remote client meets it on loopback: one
// WebSocket handshake with the right bearer token (connect, upgrade, close),
// and 500 requests written back to back on one connection until the last
// answer is in. The checks that hold guessers and floods back (per-address
// back-off, handshake caps, the connection register) sit on exactly these
// paths.
//
// The real program: KELVO_BIN, else ../../apps/kelvo/kelvo beside this
// binary's tree, with a scratch HOME and configuration folder. Manual time
// per iteration. Targets: a handshake under 5 ms, 500 pipelined requests
// under 0.2 s.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_base/process.hpp"

namespace {

namespace fs = std::filesystem;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// The server gets this on its command line and open() sends it in the handshake header, so both
// sides must use the same string.
constexpr const char* kToken = "bench-token-0123456789";

// The link in /proc is resolved first, so the relative part starts from the real binary:
// /b/libs/kelvo_cli/x gives /b/apps/kelvo/kelvo.
fs::path program() {
  if (const char* configured = std::getenv("KELVO_BIN")) return configured;
  return fs::canonical("/proc/self/exe").parent_path() / "../../apps/kelvo/kelvo";
}

// One remote app server for the whole run.
struct Server {
  // Declared before child, hence destroyed after it: the child is spawned on this runtime's
  // executor.
  kelvo_base::Runtime runtime;
  // The process id keeps the folders of two simultaneous runs apart.
  fs::path root = fs::temp_directory_path() / ("kelvo-remote-bench-" + std::to_string(::getpid()));
  std::optional<kelvo_base::ChildProcess> child;
  std::uint16_t port = 0;

  Server() {
    fs::create_directories(root / "home");
    fs::create_directories(root / "config");
    kelvo_base::ProcessOptions options;
    options.program = program().string();
    // Port 0 lets the system pick a free port; the number actually bound is read back from the
    // server's output below.
    options.args = {"app-server", "--remote", "--listen", "ws://127.0.0.1:0", "--print-qr=false", "--auth-token", kToken};
    options.cwd = root;
    // The child sees just the variables listed next, so settings and keys in the caller's shell
    // cannot change the measurement.
    options.inherit_env = false;
    options.env = {{"HOME", (root / "home").string()},
                   {"KELVO_CONFIG_DIR", (root / "config").string()},
                   {"KELVO_DATA_DIR", (root / "config").string()},
                   {"PATH", "/usr/bin:/bin"}};
    options.pipe_stdout = false;
    options.pipe_stderr = true;
    // Blocks until the server has printed its first full line on stderr, so a constructed Server
    // has a known port. The lambda's captures stay valid because the closure lives until this
    // whole statement, block_on included, is done.
    port = runtime.block_on([&]() -> kelvo_base::Task<std::uint16_t> {
      auto ex = co_await asio::this_coro::executor;
      child.emplace(kelvo_base::ChildProcess::spawn(ex, options));
      auto err = child->take_stderr();
      std::string text;
      const std::string prefix = "listening at 127.0.0.1:";
      while (text.find('\n') == std::string::npos) {
        char chunk[4096];
        std::size_t n = co_await err.read_some(chunk);
        // Zero bytes means the stream ended before a full line came; what was printed so far goes
        // into the error.
        if (n == 0) throw kelvo_base::Error("the server ended: " + text);
        text.append(chunk, n);
      }
      auto at = text.find(prefix);
      if (at == std::string::npos) throw kelvo_base::Error("no address in: " + text);
      co_return static_cast<std::uint16_t>(std::stoi(text.substr(at + prefix.size())));
    }());
  }
  // The server is killed before its folders are removed, and the error_code overload keeps a
  // failed removal from throwing out of the destructor.
  ~Server() {
    if (child) child->kill_group();
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }
};

// Started by the first benchmark that asks for it, then shared, since the library may call a
// benchmark function several times while it settles on an iteration count.
Server& server() {
  static Server instance;
  return instance;
}

using Ws = websocket::stream<beast::tcp_stream>;

kelvo_base::Task<std::unique_ptr<Ws>> open(std::uint16_t port) {
  auto ex = co_await asio::this_coro::executor;
  auto ws = std::make_unique<Ws>(ex);
  co_await beast::get_lowest_layer(*ws).async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
                                                      asio::use_awaitable);
  // The decorator runs while the upgrade request is being built, so it has to be set before
  // async_handshake.
  ws->set_option(websocket::stream_base::decorator([](websocket::request_type& request) {
    request.set(beast::http::field::authorization, std::string("Bearer ") + kToken);
  }));
  co_await ws->async_handshake("127.0.0.1", "/", asio::use_awaitable);
  co_return ws;
}

void BM_RemoteHandshakeWithValidToken(benchmark::State& state) {
  Server& s = server();
  for (auto _ : state) {
    auto took = s.runtime.block_on([&]() -> kelvo_base::Task<double> {
      auto start = Clock::now();
      auto opening = open(s.port);
      auto ws = co_await std::move(opening);
      // Taken before the close, so the figure covers the connection and the upgrade but not the
      // closing handshake.
      auto elapsed = std::chrono::duration<double>(Clock::now() - start).count();
      co_await ws->async_close(websocket::close_code::normal, asio::use_awaitable);
      co_return elapsed;
    }());
    state.SetIterationTime(took);
  }
}
BENCHMARK(BM_RemoteHandshakeWithValidToken)->UseManualTime()->Unit(benchmark::kMillisecond);

// One connection serves all iterations and is opened outside the timing. Ids 0 to 499 repeat in
// each iteration, so an iteration must read its 500 answers before the next begins.
void BM_Remote500PipelinedRequests(benchmark::State& state) {
  Server& s = server();
  auto ws = s.runtime.block_on(open(s.port));
  for (auto _ : state) {
    auto took = s.runtime.block_on([&]() -> kelvo_base::Task<double> {
      auto start = Clock::now();
      for (int i = 0; i < 500; ++i) {
        std::string text = R"({"jsonrpc":"2.0","id":)" + std::to_string(i) + R"(,"method":"thread/list","params":{}})";
        // The buffer only refers to text, which stays alive in the coroutine until the write
        // completes; awaiting each write also keeps to the one write at a time that a Beast stream
        // allows.
        co_await ws->async_write(asio::buffer(text), asio::use_awaitable);
      }
      for (int answered = 0; answered < 500;) {
        beast::flat_buffer buffer;
        co_await ws->async_read(buffer, asio::use_awaitable);
        // Answers are counted, not matched to their requests, so they may come in any order;
        // messages without an "id" key are read and passed over.
        if (beast::buffers_to_string(buffer.data()).find("\"id\":") != std::string::npos) ++answered;
      }
      co_return std::chrono::duration<double>(Clock::now() - start).count();
    }());
    state.SetIterationTime(took);
  }
  s.runtime.block_on([&]() -> kelvo_base::Task<void> {
    co_await ws->async_close(websocket::close_code::normal, asio::use_awaitable);
  }());
}
BENCHMARK(BM_Remote500PipelinedRequests)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
