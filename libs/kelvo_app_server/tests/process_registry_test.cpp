#include "kelvo_app_server/process_registry.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "kelvo_app_server/app_server.hpp"
#include "kelvo_config/config.hpp"
#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/async/time.hpp"
#include "kelvo_base/error.hpp"

namespace {

namespace as = kelvo_app_server;
namespace pr = kelvo_api::processes;
using kelvo_base::Task;

// Counts its calls; fails them while `fail` is set.
class CountingStopper final : public pr::ProcessStopper {
 public:
  Task<void> stop(std::optional<std::string>) override {
    calls.fetch_add(1);
    if (fail.load()) throw kelvo_base::Error("the owner is gone");
    co_return;
  }
  std::atomic<int> calls{0};
  std::atomic<bool> fail{false};
};

class ProcessRegistryBounds : public ::testing::Test {
 protected:
  void make(as::ServerProcessRegistryOptions options) {
    auto emit = [this](kelvo_api::events::KelvoEvent event) -> Task<void> {
      std::lock_guard lock(mutex_);
      kinds_.emplace_back(event.kind());
      payloads_.push_back(event.payload_json());
      co_return;
    };
    registry_ = std::make_shared<as::ServerProcessRegistry>(emit, options);
  }
  void add(const std::string& id, std::shared_ptr<pr::ProcessStopper> stopper = nullptr) {
    pr::ProcessDescriptor descriptor;
    descriptor.process_id = id;
    descriptor.state = pr::Running{};
    descriptor.stoppable = true;
    loop_.block_on(registry_->register_process(descriptor, std::move(stopper)));
  }
  void write(const std::string& id, std::size_t size, pr::TaskOutputStream stream = pr::TaskOutputStream::Stdout,
             char fill = 'a') {
    pr::ProcessOutput output;
    output.process_id = id;
    output.stream = stream;
    output.chunk = std::string(size, fill);
    loop_.block_on(registry_->append_process_output(output));
  }
  std::vector<std::size_t> sizes(const std::string& id) {
    std::vector<std::size_t> out;
    for (const auto& chunk : registry_->output(id)) out.push_back(chunk.chunk.size());
    return out;
  }
  std::vector<std::string> listed() {
    std::vector<std::string> out;
    for (const auto& process : registry_->list(true)) out.push_back(process.process_id);
    return out;
  }
  std::vector<std::string> kinds() {
    std::lock_guard lock(mutex_);
    return kinds_;
  }
  // The events are handed on by the registry's forwarder, after the calls
  // that published them returned.
  std::vector<std::string> kinds_once(std::size_t count) {
    for (int i = 0; i < 500 && kinds().size() < count; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return kinds();
  }
  // Stopped first: the forwarder refers to this fixture.
  void TearDown() override { loop_.stop(); }
  // Lets the clock move on, so that two changes never share an update time.
  static void tick() { std::this_thread::sleep_for(std::chrono::milliseconds(2)); }

  kelvo_base::Runtime loop_{{.worker_threads = 1}};
  std::mutex mutex_;
  std::vector<std::string> kinds_;
  std::vector<kelvo_base::Json> payloads_;
  std::shared_ptr<as::ServerProcessRegistry> registry_;
};

TEST_F(ProcessRegistryBounds, OutputIsBoundedInBytesAndTailsHoldTheLatestChunk) {
  make({});
  add("p");
  struct Step {
    std::size_t size;
    pr::TaskOutputStream stream;
    std::vector<std::size_t> kept;
  };
  const Step steps[] = {
      {30'000, pr::TaskOutputStream::Stdout, {30'000}},
      {30'000, pr::TaskOutputStream::Stderr, {30'000, 30'000}},
      {5'536, pr::TaskOutputStream::Log, {30'000, 30'000, 5'536}},  // exactly the bound
      {1, pr::TaskOutputStream::Stdout, {30'000, 5'536, 1}},
      // Longer than the bound: nothing is kept, itself included.
      {70'000, pr::TaskOutputStream::Stdout, {}},
  };
  for (const Step& step : steps) {
    write("p", step.size, step.stream);
    EXPECT_EQ(sizes("p"), step.kept) << step.size;
  }
  auto record = registry_->get("p");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->stdout_tail, std::string(70'000, 'a'));
  EXPECT_EQ(record->stderr_tail, std::string(30'000, 'a'));

  // Each tail is its stream's latest chunk alone; a log chunk changes
  // neither but counts as a change of the record.
  write("p", 3, pr::TaskOutputStream::Stdout, 'b');
  const auto before = registry_->get("p")->updated_at;
  tick();
  write("p", 4, pr::TaskOutputStream::Log, 'c');
  record = registry_->get("p");
  EXPECT_EQ(record->stdout_tail, "bbb");
  EXPECT_EQ(record->stderr_tail, std::string(30'000, 'a'));
  EXPECT_GT(record->updated_at, before);
}

TEST_F(ProcessRegistryBounds, TheLongestUnchangedFinishedRecordsGoFirst) {
  make({.max_completed = 2});
  for (const char* id : {"a", "b", "c", "live"}) add(id);
  loop_.block_on(registry_->mark_process_exited("a", 0));
  tick();
  loop_.block_on(registry_->mark_process_exited("b", 0));
  tick();
  write("a", 1);  // "a" changed after "b" finished
  tick();
  loop_.block_on(registry_->mark_process_exited("c", 0));
  EXPECT_EQ(listed(), (std::vector<std::string>{"a", "c", "live"}));

  // With none kept, a process leaves the registry as it finishes; live ones
  // are never pruned.
  make({.max_completed = 0});
  add("x");
  add("y");
  loop_.block_on(registry_->mark_process_failed("x", "broke"));
  EXPECT_EQ(listed(), (std::vector<std::string>{"y"}));
}

TEST_F(ProcessRegistryBounds, TheFirstEndWinsAndEveryMarkIsPublished) {
  make({});
  add("p");
  loop_.block_on(registry_->mark_process_exited("p", 3));
  loop_.block_on(registry_->mark_process_exited("p", 9));
  loop_.block_on(registry_->mark_process_stopped("p", std::string("late")));
  EXPECT_EQ(registry_->get("p")->state, pr::ProcessState(pr::Exited{3}));
  EXPECT_EQ(kinds_once(4), (std::vector<std::string>{"process.started", "process.exited", "process.exited", "process.stopped"}));
  std::lock_guard lock(mutex_);
  ASSERT_EQ(payloads_.size(), 4u);
  EXPECT_EQ(payloads_[2].at("process").at("state").at("exited").at("exitCode"), kelvo_base::Json(3));
  EXPECT_EQ(payloads_[3].at("process").at("state").at("exited").at("exitCode"), kelvo_base::Json(3));
}

TEST_F(ProcessRegistryBounds, StopsAskTheOwnerAgainAndAFailedStopRunsOn) {
  make({});
  auto stopper = std::make_shared<CountingStopper>();
  add("p", stopper);
  add("orphan");
  auto first = loop_.block_on(registry_->stop("p", std::string("enough")));
  EXPECT_TRUE(first.stopped);
  EXPECT_EQ(registry_->get("p")->state, pr::ProcessState(pr::Stopping{}));
  // Still stopping: the owner is asked again.
  auto second = loop_.block_on(registry_->stop("p", std::nullopt));
  EXPECT_TRUE(second.stopped);
  EXPECT_EQ(stopper->calls.load(), 2);

  stopper->fail = true;
  std::string error;
  try {
    loop_.block_on(registry_->stop("p", std::nullopt));
  } catch (const kelvo_base::Error& e) {
    error = e.what();
  }
  EXPECT_EQ(error, "the owner is gone");
  EXPECT_EQ(registry_->get("p")->state, pr::ProcessState(pr::Running{}));

  // Nothing could stop a process without a stopper: it is not reported stopped.
  auto orphan = loop_.block_on(registry_->stop("orphan", std::nullopt));
  EXPECT_FALSE(orphan.stopped);
  EXPECT_EQ(registry_->get("orphan")->state, pr::ProcessState(pr::Running{}));
  std::size_t stopping = 0;
  // Two registrations, three stops asked of the owner.
  for (const auto& kind : kinds_once(5)) stopping += kind == "process.stopping";
  EXPECT_EQ(stopping, 3u);
}

// An emitter that takes its time (a slow bus or store) never holds up the
// process owners: the line keeps the newest 1024 events and hands those on.
TEST(ProcessRegistryEvents, PublishingNeverWaitsAndAForwarderThatFallsBehindKeepsTheNewest) {
  std::atomic<bool> released{false};
  std::atomic<bool> entered{false};
  std::mutex mutex;
  std::vector<std::string> chunks;
  // Declared after what the emitter uses: it stops before they go.
  kelvo_base::Runtime loop{{.worker_threads = 2}};
  auto emit = [&](kelvo_api::events::KelvoEvent event) -> Task<void> {
    entered = true;
    while (!released.load()) {
      auto pausing = kelvo_base::sleep(std::chrono::milliseconds(1));
      co_await std::move(pausing);
    }
    std::lock_guard lock(mutex);
    auto payload = event.payload_json();
    chunks.push_back(payload.contains("chunk") ? payload.at("chunk").get_string() : std::string(event.kind()));
  };
  auto registry = std::make_shared<as::ServerProcessRegistry>(emit);
  auto listener = registry->subscribe();
  pr::ProcessDescriptor descriptor;
  descriptor.process_id = "p";
  descriptor.state = pr::Running{};
  loop.block_on(registry->register_process(descriptor, nullptr));
  // The forwarder holds the first event and waits in the emitter.
  for (int i = 0; i < 1000 && !entered.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_TRUE(entered.load());
  for (int i = 1; i <= 1500; ++i) {
    pr::ProcessOutput output;
    output.process_id = "p";
    output.chunk = std::to_string(i);
    loop.block_on(registry->append_process_output(output));
  }
  // Every publish returned while the emitter still waited.
  {
    std::lock_guard lock(mutex);
    EXPECT_TRUE(chunks.empty());
  }
  released = true;
  std::size_t count = 0;
  for (int i = 0; i < 1000 && count < 1025; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::lock_guard lock(mutex);
    count = chunks.size();
  }
  {
    std::lock_guard lock(mutex);
    ASSERT_EQ(chunks.size(), 1025u);
    EXPECT_EQ(chunks.front(), "process.started");  // taken before the emitter began to wait
    EXPECT_EQ(chunks[1], "477");
    EXPECT_EQ(chunks.back(), "1500");
  }
  // A listener of its own was told what it missed.
  auto first = listener.try_recv();
  EXPECT_TRUE(first.is_lagged());
  EXPECT_EQ(first.missed(), 477u);
  loop.stop();
}

// How many finished records the server's registry keeps comes from
// [lifecycle], bounded as the settings resolve it.
TEST(ProcessRegistrySettings, KeptDiagnosticsComeFromTheLifecycleSection) {
  kelvo_config::Config config;
  EXPECT_EQ(as::AppServerFeatureConfig::from_config(config).max_completed_process_diagnostics, 64u);
  kelvo_config::LifecycleConfig lifecycle;
  lifecycle.max_completed_process_diagnostics = 3;
  config.lifecycle = lifecycle;
  EXPECT_EQ(as::AppServerFeatureConfig::from_config(config).max_completed_process_diagnostics, 3u);
  lifecycle.max_completed_process_diagnostics = 5000;
  config.lifecycle = lifecycle;
  EXPECT_EQ(as::AppServerFeatureConfig::from_config(config).max_completed_process_diagnostics, 1024u);
}

}  // namespace
