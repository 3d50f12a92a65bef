// Agent teams through the runtime, on the scripted engine with an in-memory
// thread store: spawn_agent up to the member's first "turn.started" (CPU of
// the whole process), how long a waiting wait_agent takes to return after
// "team.member_completed" is stamped, and list_agents over 100 team files of
// 20 members each.
//
//   kelvo_core_team_bench                          # team files under /tmp
//   KELVO_BENCH_TMP=/dev/shm kelvo_core_team_bench # on tmpfs
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "kelvo_api/events/payloads.hpp"
#include "kelvo_api/registry.hpp"
#include "kelvo_api/testing/in_memory_thread_store.hpp"
#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/async/time.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_core/runtime/runtime.hpp"
#include "kelvo_core/teams/members.hpp"
#include "kelvo_core/teams/team_manager.hpp"
#include "kelvo_core/testing/scripted_engine.hpp"
#include "kelvo_core/threads/types.hpp"

namespace {

namespace fs = std::filesystem;
namespace script = kelvo_core::testing;
using kelvo_api::events::EventKind;
using kelvo_api::teams::TeamMemberDescriptor;
using kelvo_api::teams::TeamMemberRole;
using kelvo_api::teams::TeamMemberStatus;
using kelvo_api::teams::TeamState;
using kelvo_core::runtime::Runtime;
using kelvo_core::runtime::RuntimeConfig;

// Times agent tool calls, with each benchmark building its own runtime over a private temporary
// folder. Control goes through `call`, which blocks on one tool execution, and through `until`,
// which reads the single event receiver forwards and drops whatever does not match. Waits must
// therefore be made in the order the events are published, since one already passed over cannot be
// found again. The two spawning benchmarks queue an engine round first, spawn, wait for the turn
// to start and end with `finish`. The listing benchmark fills the team folder once and then only
// lists.
struct Harness {
  Harness() : loop(kelvo_base::RuntimeOptions{.worker_threads = 2}) {
    // KELVO_BENCH_TMP=/dev/shm leaves the disk's fsync cost out of the
    // figures; the team files are written the same way.
    const char* base = std::getenv("KELVO_BENCH_TMP");
    // Unset and empty both fall back to /tmp; with /dev/shm the pattern becomes
    // "/dev/shm/kelvo-team-bench-XXXXXX".
    std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/kelvo-team-bench-XXXXXX";
    // mkdtemp writes the unique name over the six X's in place and creates the folder, so the
    // string has to be mutable and is the real path only after this call.
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    dir = pattern;
    engine = std::make_shared<script::ProgrammableEngine>();
    kelvo_api::extension::ExtensionRegistryBuilder builder;
    builder.inference_engine(engine);
    builder.thread_store_factory(std::make_shared<kelvo_api::thread_store_testing::InMemoryThreadStoreFactory>());
    RuntimeConfig config;
    config.workspace = "/tmp";
    config.team_data_dir = dir / "teams";
    bus.emplace(kelvo_core::event_bus::kRuntimeEventCapacity);
    // Subscribed before the runtime exists, so that none of its events can come ahead of the
    // receiver.
    events.emplace(bus->subscribe());
    runtime = Runtime::create(std::move(builder).build(), std::move(config), *bus);
  }
  ~Harness() {
    // The harness lets go of the runtime before deleting the folder that holds its team files.
    runtime.reset();
    std::error_code ec;
    // The error_code overload reports a failed removal instead of throwing, which would end the
    // process from inside a destructor.
    fs::remove_all(dir, ec);
  }

  std::string new_lead() {
    kelvo_core::threads::CreateThreadRequest request;
    request.workspace = "/tmp";
    return loop.block_on(runtime->create_thread_with(std::move(request))).thread_id;
  }

  kelvo_api::tools::ToolResult call(std::string thread, std::string tool, std::string arguments) {
    // `tool` is copied, not moved, because the call id is built from it in the same argument list,
    // whose evaluation order is unspecified.
    return loop.block_on(runtime->execute_agent_control_tool(std::move(thread), "lead-turn", "call-" + tool, tool,
                                                             kelvo_base::parse_json(arguments)));
  }

  // Reads the bus up to the first event of `kind` whose thread is `thread`
  // (any thread when empty).
  kelvo_api::events::EventEnvelope until(EventKind kind, std::string thread) {
    // The lambda captures nothing and takes its values as parameters: those are copied into the
    // coroutine's frame, while captures would live in the temporary closure.
    return loop.block_on([](Harness* self, EventKind kind, std::string thread)
                             -> kelvo_base::Task<kelvo_api::events::EventEnvelope> {
      for (;;) {
        auto got = co_await self->events->recv();
        if (got.is_closed()) throw kelvo_base::Error("bus closed");
        if (!got.has_value()) continue;
        const auto& envelope = got.value();
        if (envelope.event.variant() != kind) continue;
        if (!thread.empty()) {
          const auto* started = kelvo_api::events::get_if<EventKind::TurnStarted>(envelope.event);
          const auto* completed = kelvo_api::events::get_if<EventKind::TurnCompleted>(envelope.event);
          // Only turn started and turn completed events yield a thread to compare. For another
          // kind `of` stays empty and never equals a named thread, so such kinds have to be
          // awaited with an empty `thread`, as the wait benchmark does for the member's
          // completion.
          const std::string of = started ? started->thread_id : completed ? completed->thread_id : std::string();
          if (of != thread) continue;
        }
        co_return envelope;
      }
    }(this, kind, std::move(thread)));
  }

  // The member's turn ends and its team goes, so that every round starts
  // from an empty team folder.
  void finish(const std::string& member_thread) {
    const auto ended = until(EventKind::TurnCompleted, member_thread);
    // The completion event can arrive while the turn's task is still cleaning up, so the teams are
    // removed only after it has drained.
    loop.block_on(runtime->wait_turn_drained(std::string(*ended.event.turn_id())));
    // Removes every team listed, not just the member's own, so it does not suit a benchmark that
    // keeps teams between rounds.
    for (const auto& team : loop.block_on(runtime->team_manager().list())) {
      loop.block_on(runtime->team_manager().remove(team.id));
    }
  }

  static std::string thread_of(const kelvo_api::tools::ToolResult& result) {
    if (result.is_error) std::abort();
    return std::string(*result.data.find("thread_id")->as_str());
  }

  // Declared first and so destroyed last, after the receiver, the bus and the runtime pointer.
  kelvo_base::Runtime loop;
  fs::path dir;
  std::shared_ptr<script::ProgrammableEngine> engine;
  std::optional<kelvo_core::event_bus::EventBus> bus;
  std::optional<kelvo_api::events::EventReceiver> events;
  std::shared_ptr<Runtime> runtime;
};

void BM_SpawnToMembersFirstTurnStarted(benchmark::State& state) {
  Harness harness;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string lead = harness.new_lead();
    // Queued before the spawn, whose member turn needs a scripted round to run.
    harness.engine->push_round({script::text("ok"), script::completed()});
    state.ResumeTiming();
    const auto spawned = harness.call(lead, "spawn_agent", R"({"task_name":"worker","message":"go"})");
    const std::string member = Harness::thread_of(spawned);
    harness.until(EventKind::TurnStarted, member);
    state.PauseTiming();
    harness.finish(member);
    state.ResumeTiming();
  }
}
// Process CPU time counts the loop's two worker threads too, not just the benchmark's own thread.
BENCHMARK(BM_SpawnToMembersFirstTurnStarted)->MeasureProcessCPUTime()->Unit(benchmark::kMicrosecond);

// Manual time: from the completion event's stamp to the wait's return.
void BM_WaitAgentReturnAfterMemberCompleted(benchmark::State& state) {
  Harness harness;
  for (auto _ : state) {
    const std::string lead = harness.new_lead();
    auto gate = std::make_shared<script::Gate>();
    // The round begins by waiting on the gate, which holds the member's turn open until the lead's
    // wait is in place.
    harness.engine->push_round({script::wait_for(gate), script::text("done"), script::completed()});
    const std::string member =
        Harness::thread_of(harness.call(lead, "spawn_agent", R"({"task_name":"worker","message":"go"})"));
    harness.until(EventKind::TurnStarted, member);
    auto returned_at = std::make_shared<std::optional<kelvo_base::DateTime>>();
    // Spawned rather than run through `call`, which would block this thread until the wait
    // returned, and the gate that lets it return is opened further down by this same thread.
    auto waiting = kelvo_base::spawn(
        harness.loop, [](std::shared_ptr<Runtime> runtime, std::string lead,
                         std::shared_ptr<std::optional<kelvo_base::DateTime>> at) -> kelvo_base::Task<std::string> {
          auto waiting = runtime->execute_agent_control_tool(lead, "lead-turn", "call-wait", "wait_agent",
                                                             kelvo_base::parse_json(R"({"timeout_ms":60000})"));
          // The clock is read as soon as the await resumes, so the time `join` takes to hand the
          // output over is not counted.
          auto result = co_await std::move(waiting);
          *at = kelvo_base::DateTime::now_utc();
          co_return result.output;
        }(harness.runtime, lead, returned_at));
    // Long enough for the wait to subscribe and settle.
    harness.loop.block_on(kelvo_base::sleep(std::chrono::milliseconds(5)));
    gate->open();
    // `finish` looks for the turn's completion further along the same receiver, so this event has
    // to come before it on the bus.
    const auto completed = harness.until(EventKind::TeamMemberCompleted, "");
    // Joining first guarantees that `returned_at` has been written before it is read below.
    const std::string output = harness.loop.block_on(waiting.join());
    // A wait that ended for another reason, such as its 60-second timeout, would give a
    // meaningless time, so the run stops here.
    if (output != "subagent completed") {
      state.SkipWithError(("wait gave: " + output).c_str());
      break;
    }
    const auto* event = kelvo_api::events::get_if<EventKind::TeamMemberCompleted>(completed.event);
    const auto stamped = event->timestamp.to_time_point<std::chrono::system_clock::time_point>();
    const auto back = returned_at->value().to_time_point<std::chrono::system_clock::time_point>();
    // In seconds, as manual time expects: a stamp at 10.000000 and a return at 10.000250 give
    // 0.00025, shown as 250 microseconds.
    state.SetIterationTime(std::chrono::duration<double>(back - stamped).count());
    harness.finish(member);
  }
}
// With manual time only the interval set above counts, so the set-up, the 5 ms sleep and the
// clean-up need no pausing.
BENCHMARK(BM_WaitAgentReturnAfterMemberCompleted)->UseManualTime()->Iterations(200)->Unit(benchmark::kMicrosecond);

void BM_ListAgentsOver100TeamsOf20(benchmark::State& state) {
  Harness harness;
  const auto now = kelvo_base::DateTime::now_utc();
  for (int t = 0; t < 100; ++t) {
    TeamState team;
    team.id = "team-" + std::to_string(t);
    team.lead_thread_id = "lead-" + std::to_string(t);
    team.members.push_back(kelvo_core::teams::members::lead_member(team.lead_thread_id, std::nullopt, std::nullopt,
                                                                   kelvo_api::policy_mode::PolicyMode::Default));
    // Starts at 1 because the lead is already in the list: 1 + 19 makes 20 members.
    for (int m = 1; m < 20; ++m) {
      TeamMemberDescriptor member;
      member.id = "member-" + std::to_string(m);
      member.role = TeamMemberRole::Teammate;
      member.name = "worker" + std::to_string(m);
      member.task_name = member.name;
      member.agent_path = "/root/" + member.name;
      // The team's id keeps thread ids distinct across teams that reuse member names: team 42's
      // third worker gets "team-42-thread-3".
      member.thread_id = team.id + "-thread-" + std::to_string(m);
      member.parent_thread_id = team.lead_thread_id;
      member.status = TeamMemberStatus::Completed;
      member.final_message = "finished item " + std::to_string(m);
      team.members.push_back(std::move(member));
    }
    team.created_at = now;
    team.updated_at = now;
    harness.loop.block_on(harness.runtime->team_manager().persist(std::move(team)));
  }
  for (auto _ : state) {
    // "lead-42" is the lead thread stored for team 42 above; no thread of that name is created in
    // the runtime.
    const auto listed = harness.call("lead-42", "list_agents", "{}");
    if (listed.is_error) std::abort();
    benchmark::DoNotOptimize(listed);
  }
}
BENCHMARK(BM_ListAgentsOver100TeamsOf20)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
