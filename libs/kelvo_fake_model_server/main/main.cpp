// kelvo-fake-model-server: the loopback fake model server as a program, for
// tests that run kelvo as a child process.
//
//   kelvo-fake-model-server [--reply-text TEXT] [--port-file PATH] [--record PATH]
//
// Prints "listening on http://127.0.0.1:<port>" on its first line, answers
// every request with the dialect reply for its path, appends each request as
// a JSON line to the --record file, and exits on SIGTERM or SIGINT.
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "kelvo_fake_model_server/fake_model_server.hpp"

namespace {

std::atomic<bool> g_stop{false};

void on_signal(int) { g_stop = true; }

int usage() {
  std::fprintf(stderr, "usage: kelvo-fake-model-server [--reply-text TEXT] [--port-file PATH] [--record PATH]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  kelvo_fake_model_server::FakeServerOptions options;
  std::string port_file;
  std::string record_path;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (i + 1 >= argc) return usage();
    if (arg == "--reply-text") {
      options.reply_text = argv[++i];
    } else if (arg == "--port-file") {
      port_file = argv[++i];
    } else if (arg == "--record") {
      record_path = argv[++i];
    } else {
      return usage();
    }
  }
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);

  kelvo_fake_model_server::FakeModelServer server(options);
  std::mutex record_mutex;
  if (!record_path.empty()) {
    server.on_request([&](const kelvo_fake_model_server::RecordedRequest& request) {
      std::lock_guard lock(record_mutex);
      std::ofstream out(record_path, std::ios::app);
      out << kelvo_base::to_json_string(kelvo_fake_model_server::recorded_request_json(request)) << "\n";
    });
  }
  if (!port_file.empty()) {
    std::ofstream out(port_file);
    out << server.port() << "\n";
  }
  std::cout << "listening on " << server.base_url() << std::endl;

  while (!g_stop) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  server.stop();
  return 0;
}
