// /export of a large Pi conversation: the "thread/export" answer carries the
// whole HTML document, and the command writes it to a new file. Target: the
// resident memory grows by less than 1.5 times the file (the "growth_x"
// counter: peak resident size during the command over the size before it,
// divided by the file's size). The answer is built inside the client, as a
// transport decodes it, so it counts as the first copy.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "kelvo_app_client/app_client.hpp"
#include "kelvo_base/async/runtime.hpp"
#include "kelvo_tui/app/state.hpp"

namespace {

constexpr std::size_t kExportBytes = 100u * 1024u * 1024u;

class ExportClient final : public kelvo_app_client::AppClient {
 public:
  kelvo_base::Task<kelvo_protocol::JsonRpcResponse> send_request(kelvo_protocol::JsonRpcRequest request) override {
    kelvo_protocol::JsonRpcResponse response;
    response.id = request.id;
    if (request.method == "thread/export") {
      std::string html;
      html.reserve(kExportBytes);
      html = "<html><body>";
      html.resize(kExportBytes - 14, 'x');
      html += "</body></html>";
      kelvo_base::JsonObject result;
      result.insert_or_assign("html", kelvo_base::Json(std::move(html)));
      response.result = kelvo_base::Json(std::move(result));
    } else if (request.method == "commands/list") {
      response.result = kelvo_base::parse_json(R"({"commands":[]})");
    } else {
      response.error = kelvo_protocol::JsonRpcError{-32601, "Method not found", std::nullopt};
    }
    co_return response;
  }
  std::unique_ptr<kelvo_app_client::AppEventReceiver> subscribe_events() override { return nullptr; }
  std::unique_ptr<kelvo_app_client::AppNotificationReceiver> subscribe_notifications() override { return nullptr; }
};

// A field of /proc/self/status in bytes ("VmRSS", "VmHWM").
std::size_t status_bytes(const std::string& field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field + ":", 0) == 0) return std::stoull(line.substr(field.size() + 1)) * 1024u;
  }
  return 0;
}

// Makes the peak resident size start again from the current size.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

void BM_ExportHundredMegabytes(benchmark::State& state) {
  const std::filesystem::path folder = std::filesystem::temp_directory_path() / "kelvo-export-bench";
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  auto client = std::make_shared<ExportClient>();
  kelvo_tui::app::ThreadParts parts;
  parts.thread_id = "thread-main";
  kelvo_base::Runtime runtime;
  auto app = runtime.block_on(
      kelvo_tui::app::TuiApp::from_thread_parts(client, kelvo_tui::app::ProjectRoot(), nullptr, parts));
  app->with_agent_backend(kelvo_tui::app::AgentBackendChoice::Pi);
  runtime.block_on(app->refresh_command_catalog());  // Pi's rows, /export among them
  double worst = 0;
  int run = 0;
  for (auto _ : state) {
    const std::filesystem::path out = folder / ("export-" + std::to_string(run++) + ".html");
    reset_peak();
    const std::size_t before = status_bytes("VmRSS");
    const bool ran = runtime.block_on(app->run_slash_command("/export " + out.string()));
    const std::size_t peak = status_bytes("VmHWM");
    std::error_code error;
    if (!ran || std::filesystem::file_size(out, error) != kExportBytes) {
      state.SkipWithError("the export was not written");
      break;
    }
    const double growth = static_cast<double>(peak - before) / static_cast<double>(kExportBytes);
    if (growth > worst) worst = growth;
    state.PauseTiming();
    std::filesystem::remove(out);
    state.ResumeTiming();
  }
  std::filesystem::remove_all(folder);
  state.counters["growth_x"] = worst;
}
BENCHMARK(BM_ExportHundredMegabytes)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
