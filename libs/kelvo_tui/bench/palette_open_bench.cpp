// Opening the palette in a project with 5,000 threads: Ctrl+K runs the
// population (every request answered at once, "thread/list" in 50 pages of
// 100 that are ready before they are asked for) and the next 200x60 frame
// is drawn with the palette on top.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "kelvo_base/async/runtime.hpp"
#include "kelvo_protocol/thread_params.hpp"
#include "kelvo_protocol/workspace.hpp"
#include "kelvo_term/buffer.hpp"
#include "kelvo_tui/app/state.hpp"

namespace {

namespace fs = std::filesystem;
using kelvo_tui::app::TuiApp;

// Together they give 50 * 100 = 5,000 threads, with page indexes from 0 to 49.
constexpr std::size_t kPages = 50;
constexpr std::size_t kPageSize = 100;

// Both calls answer "empty" immediately, so no event ever reaches the app between the key and the
// frame.
class SilentEvents final : public kelvo_app_client::AppEventReceiver {
 public:
  kelvo_base::Task<kelvo_api::events::EventRecvResult> recv() override { co_return try_recv(); }
  kelvo_api::events::EventRecvResult try_recv() override { return kelvo_api::events::EventRecvResult::empty(); }
};

// Answers start-up and "thread/list" from pages encoded beforehand; every
// other request fails at once, as a server without that feature does.
class PagedThreadsClient final : public kelvo_app_client::AppClient {
 public:
  // Builds and encodes every page up front, so answering a request costs no encoding inside the
  // timed loop. The position in pages_ is the page number that the cursors carry. cwd must be the
  // folder the app is started in, since the threads are meant to belong to that project.
  explicit PagedThreadsClient(const std::string& cwd) {
    for (std::size_t p = 0; p < kPages; ++p) {
      kelvo_protocol::ThreadListResult page;
      for (std::size_t i = 0; i < kPageSize; ++i) {
        // Numbers threads across pages: row 20 of page 3 is thread 320.
        const std::size_t n = p * kPageSize + i;
        kelvo_protocol::Thread thread;
        thread.id = "thread-" + std::to_string(n);
        thread.preview = "Fix the failing parser test in module " + std::to_string(n);
        thread.name = "Parser work " + std::to_string(n);
        thread.model_provider = "mock";
        thread.model = "mock-model";
        thread.cwd = cwd;
        thread.created_at = 1'700'000'000 + static_cast<std::int64_t>(n);
        // The product is reduced before the base is added: thread 1000 gets 7000 % 5000 = 2000
        // seconds. As 7 and 5000 share no factor, all 5,000 times differ, and their order is not
        // the order of the list.
        thread.updated_at = 1'700'000'000 + static_cast<std::int64_t>(n) * 7 % 5000;
        thread.message_count = static_cast<std::uint32_t>(n % 40 + 1);
        page.data.push_back(std::move(thread));
      }
      // Page 0 hands out "page-1" and so on up to "page-49". The last page carries no cursor,
      // which marks the end of the list.
      if (p + 1 < kPages) page.next_cursor = "page-" + std::to_string(p + 1);
      pages_.push_back(kelvo_base::to_json(page));
    }
  }

  kelvo_base::Task<kelvo_protocol::JsonRpcResponse> send_request(kelvo_protocol::JsonRpcRequest request) override {
    kelvo_protocol::JsonRpcResponse response;
    response.id = request.id;
    if (request.method == "workspace/create") {
      kelvo_protocol::WorkspaceCreateResult result;
      result.workspace.id = "ws_1";
      result.workspace.default_root_id = "root_1";
      response.result = kelvo_base::to_json(result);
    } else if (request.method == "thread/start") {
      kelvo_protocol::ThreadStartResult result;
      result.thread.id = "0123456789abcdef";
      result.model = "mock-model";
      result.model_provider = "mock";
      response.result = kelvo_base::to_json(result);
    } else if (request.method == "thread/list") {
      std::size_t page = 0;
      if (request.params) {
        const auto params = kelvo_base::from_json<kelvo_protocol::ThreadListParams>(*request.params);
        // Drops the five characters of "page-", so "page-12" becomes 12; a request without a
        // cursor gets page 0. Only cursors made by the constructor are expected: text that is not
        // a number makes stoul throw.
        if (params.cursor) page = std::stoul(params.cursor->substr(5));
      }
      // The stored page stays in place, because each opening of the palette may ask for the same
      // pages again. at() throws for an index past the last page.
      response.result = pages_.at(page);
    } else {
      response.error = kelvo_protocol::JsonRpcError{-32601, "Method not found", std::nullopt};
    }
    co_return response;
  }
  std::unique_ptr<kelvo_app_client::AppEventReceiver> subscribe_events() override {
    return std::make_unique<SilentEvents>();
  }
  std::unique_ptr<kelvo_app_client::AppNotificationReceiver> subscribe_notifications() override { return nullptr; }

 private:
  std::vector<kelvo_base::Json> pages_;
};

// Runs inside a temporary folder named after the process id, so two runs at once do not share it.
// Start-up stays outside the loop; an iteration covers the key's handling and one frame.
void BM_PaletteOpenKeyToFrame(benchmark::State& state) {
  // The project is an empty folder: the files source walks nothing, and
  // the threads are this folder's.
  const fs::path project = fs::temp_directory_path() / ("kelvo-palette-open-" + std::to_string(::getpid()));
  fs::create_directories(project);
  const fs::path before = fs::current_path();
  // The working directory belongs to the whole process, so it is saved above and put back at the
  // end.
  fs::current_path(project);
  {
    // This scope destroys the app, the client and the runtime before the folder they worked in is
    // left and deleted.
    kelvo_base::Runtime runtime;
    // Asks for the path again after the change instead of using project: the system may report a
    // resolved form, for instance when the temporary folder is a symlink, and the threads should
    // carry that form.
    auto client = std::make_shared<PagedThreadsClient>(fs::current_path().string());
    std::unique_ptr<TuiApp> app = runtime.block_on(TuiApp::start_in_project(
        client, kelvo_tui::app::ProjectRoot(), "", kelvo_tui::app::tui_startup::New{}, nullptr));
    const kelvo_term::KeyEvent ctrl_k{kelvo_term::KeyCode::character(U'k'), kelvo_term::kControl};
    kelvo_term::Buffer buf(kelvo_term::Rect{0, 0, 200, 60});
    for (auto _ : state) {
      // Blocks until the key's task has finished, so the frame below is drawn after that work and
      // not during it.
      runtime.block_on(app->claim_palette_key(ctrl_k));
      buf.reset();
      kelvo_term::Frame frame(buf, buf.area());
      app->render(frame);
      benchmark::DoNotOptimize(buf);
      state.PauseTiming();
      // Closed with the timer paused, so the next Ctrl+K starts from a closed palette and closing
      // is not counted.
      app->close_palette();
      state.ResumeTiming();
    }
    state.counters["entries"] = static_cast<double>(app->palette_entries.size());
  }
  // Leaves the folder before removing it, so the process is not left in a deleted working
  // directory.
  fs::current_path(before);
  fs::remove_all(project);
}
BENCHMARK(BM_PaletteOpenKeyToFrame)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
