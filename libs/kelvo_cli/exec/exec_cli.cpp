#include "kelvo_cli/exec/exec_cli.hpp"

#include <cerrno>
#include <cstdio>
#include <exception>
#include <system_error>

#include "kelvo_app_server/app_server.hpp"
#include "kelvo_app_client/recording.hpp"
#include "kelvo_app_server/local_client.hpp"
#include "kelvo_base/async/runtime.hpp"
#include "kelvo_cli/bootstrap/runtime_build.hpp"
#include "kelvo_cli/exec/args.hpp"
#include "kelvo_cli/exec/session.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_base/time.hpp"
#include "kelvo_config/loader.hpp"

namespace kelvo::exec {

void push_transcript_header(kelvo_app_client::transcript::TranscriptRecorder& recorder,
                            std::vector<std::string> features) {
  kelvo_api_transcript::ApiTranscriptHeader header;
  header.created_at = kelvo_base::DateTime::now_utc();
  header.kelvo_version = "0.7.21";
  std::error_code ec;
  std::filesystem::path cwd = std::filesystem::current_path(ec);
  header.cwd = ec ? std::string("<unknown>") : kelvo_base::from_utf8_lossy(cwd.string());
  header.features = std::move(features);
  recorder.push(header);
}

void push_exec_transcript_header(kelvo_app_client::transcript::TranscriptRecorder& recorder) {
  push_transcript_header(recorder, {"exec", "app-server"});
}

void write_transcript(const std::filesystem::path& path, const std::string& jsonl) {
  std::filesystem::path parent = path.parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) throw kelvo_base::Error(kelvo_base::os_error_message(ec.value()));
  }
  std::FILE* file = std::fopen(path.c_str(), "we");
  if (file == nullptr) throw kelvo_base::Error(kelvo_base::os_error_message(errno));
  bool ok = std::fwrite(jsonl.data(), 1, jsonl.size(), file) == jsonl.size();
  int saved = errno;
  if (std::fclose(file) != 0 && ok) {
    ok = false;
    saved = errno;
  }
  if (!ok) throw kelvo_base::Error(kelvo_base::os_error_message(saved));
}

kelvo_base::Task<void> run_exec_cli(std::vector<std::string> arguments) {
  if (wants_help(arguments)) {
    std::fwrite(kExecHelp.data(), 1, kExecHelp.size(), stdout);
    std::fflush(stdout);
    co_return;
  }
  ExecCli cli = parse_exec_cli(arguments);
  for (const std::string& warning : cli.warnings) std::fprintf(stderr, "%s\n", warning.c_str());
  std::optional<std::string> prompt = resolve_prompt(cli.prompt);
  kelvo_config::Config config = kelvo_config::load_config();
  args::resolve_effective_backend_and_model(cli.options, config);
  args::require_native_backend(cli.options.backend, "exec");
  auto features = kelvo_app_server::AppServerFeatureConfig::from_config(config);
  features.schedule_automations = false;  // a one-shot run fires nothing that falls due
  bootstrap::BuiltRuntime built = co_await bootstrap::build_runtime_with_config(std::move(config), cli.options);
  std::shared_ptr<kelvo_app_server::AppServer> server =
      kelvo_app_server::AppServer::create(built.runtime, std::move(features));
  if (kelvo_base::Runtime* loop = kelvo_base::Runtime::current()) server->start_background_tasks(*loop);
  auto client = std::make_shared<kelvo_app_server::LocalAppClient>(server);
  if (!cli.options.record_api_transcript) {
    co_await run_exec_session(client, std::move(cli), std::move(prompt), built.model_label);
    co_return;
  }
  const std::filesystem::path transcript_path = *cli.options.record_api_transcript;
  kelvo_app_client::transcript::TranscriptRecorder recorder;
  push_exec_transcript_header(recorder);
  auto recording = std::make_shared<kelvo_app_client::transcript::RecordingAppClient>(client, recorder, "exec");
  std::exception_ptr run_error;
  try {
    co_await run_exec_session(recording, std::move(cli), std::move(prompt), built.model_label);
  } catch (...) {
    run_error = std::current_exception();
  }
  // The transcript is written whatever the run's outcome; a failed write
  // takes the place of the run's own result.
  write_transcript(transcript_path, recorder.jsonl());
  std::string notice = "API transcript: " + transcript_path.string() + "\n";
  std::fwrite(notice.data(), 1, notice.size(), stderr);
  std::fflush(stderr);
  if (run_error) std::rethrow_exception(run_error);
}

}  // namespace kelvo::exec
