// Test doubles for the workspace's peers: a surface that records what the
// window sends (the test publishes views and history through the workspace's
// own entry points), an attacher that hands them out and a sink that keeps
// every saved session.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kelvo_desktop/model/workspace.hpp"

namespace kelvo_desktop_test {

using namespace kelvo_desktop::model;

struct SurfaceLog {
  std::vector<TabInput> inputs;
  int history_requests = 0;
  bool closed = false;
  // What the surface says it has sent: set by a test to put the view
  // behind (or level with) the window's keys.
  std::uint64_t inputs_sent = 0;
  // Thread operations waiting for the test to answer them.
  std::vector<std::pair<ThreadRequest, std::function<void(ThreadOutcome)>>> requests;
};

class FakeSurface final : public TabSurface {
 public:
  explicit FakeSurface(std::shared_ptr<SurfaceLog> log) : log_(std::move(log)) {}
  ~FakeSurface() override { log_->closed = true; }
  void send(TabInput input) override { log_->inputs.push_back(std::move(input)); }
  std::uint64_t inputs_sent() const override { return log_->inputs_sent; }
  void request_history() override { ++log_->history_requests; }
  void perform(ThreadRequest request, std::function<void(ThreadOutcome)> done) override {
    log_->requests.emplace_back(std::move(request), std::move(done));
  }

 private:
  std::shared_ptr<SurfaceLog> log_;
};

class FakeAttacher final : public TabAttacher {
 public:
  std::unique_ptr<TabSurface> attach(const AttachRequest& request) override {
    requests.push_back(request);
    auto log = std::make_shared<SurfaceLog>();
    logs[request.tab] = log;
    return std::make_unique<FakeSurface>(log);
  }
  SurfaceLog& log(std::uint64_t tab) { return *logs.at(tab); }

  std::vector<AttachRequest> requests;
  std::map<std::uint64_t, std::shared_ptr<SurfaceLog>> logs;
};

class RecordingPrompts final : public Prompts {
 public:
  void warn(std::string message, std::string detail) override { shown.emplace_back(std::move(message), std::move(detail)); }
  std::vector<std::pair<std::string, std::string>> shown;
};

class RecordingSink final : public SessionSink {
 public:
  void save(SavedSession session) override { saved.push_back(std::move(session)); }
  std::vector<SavedSession> saved;
};

inline SavedTab record(std::string thread, std::string backend = "kelvo") {
  SavedTab t;
  t.thread = std::move(thread);
  t.backend = std::move(backend);
  return t;
}

inline SharedTabView view_of(std::string thread, std::string backend = "kelvo") {
  auto v = std::make_shared<TabView>();
  v->thread_id = thread;
  v->history_thread_id = thread;
  v->backend = backend;
  v->history_backend = std::move(backend);
  v->title = "Thread " + thread;
  return v;
}

inline SharedTabView with(SharedTabView base, const std::function<void(TabView&)>& change) {
  auto v = std::make_shared<TabView>(*base);
  change(*v);
  return v;
}

// A transcript message as the session publishes it.
inline kelvo_desktop::conversation::SharedMessage message(std::string role, std::string text,
                                                          std::vector<kelvo_desktop::conversation::ToolCall> calls = {}) {
  auto m = std::make_shared<kelvo_desktop::conversation::Message>();
  m->role = std::move(role);
  m->text = std::move(text);
  m->tool_calls = std::move(calls);
  return m;
}

}  // namespace kelvo_desktop_test
