// The cost of the handlers beyond their services: one request line read,
// routed, answered and written back, as the stdio transport does it per
// request. "model/select" (a manual choice for the server), "commands/list"
// once its registry is cached, "workspace/list", "hunk/read" of a recorded
// hunk and "vcs/status" over a provider that answers at once, each beside the
// bare service it calls; and "workspace/files/query" over a 15,000-file git
// tree, the first one (index build included, with the git provider and by a
// walk) and the later ones, beside `git ls-files` on that tree.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "kelvo_api/events/payloads.hpp"
#include "kelvo_api/version_control/provider.hpp"
#include "kelvo_app_server/tests/app_server_fixture.hpp"
#include "kelvo_app_server/workspace_files/index.hpp"
#include "kelvo_base/blocking_process.hpp"
#include "kelvo_ext_git/provider.hpp"
#include "kelvo_protocol/rpc.hpp"

namespace kelvo_app_server {
namespace {

namespace fs = std::filesystem;
namespace vc = kelvo_api::version_control;
using Extend = std::function<void(kelvo_api::extension::ExtensionRegistryBuilder&)>;

// Uses the test fixture without a test runner: the constructor does SetUp, the destructor
// TearDown, and TestBody exists only because the base class demands it. extend_ is initialised
// before the constructor's body runs, so extend_registry finds it set even when it is called
// during SetUp. The using declarations open the fixture's members to the free functions below.
struct Harness : testing::AppServerTest {
  void TestBody() override {}
  explicit Harness(Extend extend = {}) : extend_(std::move(extend)) { SetUp(); }
  ~Harness() override { TearDown(); }
  void extend_registry(kelvo_api::extension::ExtensionRegistryBuilder& builder) override {
    // The default Extend is empty, and calling an empty std::function throws, hence the test.
    if (extend_) extend_(builder);
  }
  // Pastes both arguments in as they are, without escaping, so params must already be valid JSON.
  // For example, "workspace/list" and "{}" give
  // {"jsonrpc":"2.0","id":1,"method":"workspace/list","params":{}}.
  std::string line(const std::string& method, const std::string& params) {
    return R"({"jsonrpc":"2.0","id":1,"method":")" + method + R"(","params":)" + params + "}";
  }
  using AppServerTest::call;
  using AppServerTest::client_;
  using AppServerTest::create_workspace;
  using AppServerTest::dir_;
  using AppServerTest::loop_;
  using AppServerTest::new_thread;
  using AppServerTest::server_;
  Extend extend_;
};

// Claims every folder at once and answers the status from memory: what is
// left of "vcs/status" is the handler.
class InstantVcs final : public vc::VcsProvider {
 public:
  std::string id() const override { return "instant"; }
  std::string display_name() const override { return "Instant"; }
  // The folder asked about becomes the workspace root unchanged, with no look at the disk.
  kelvo_base::Task<std::optional<vc::VcsDetectionClaim>> detect(fs::path path) const override {
    vc::VcsDetectionClaim claim;
    claim.workspace.root = path.string();
    claim.score = 10;
    co_return claim;
  }
  kelvo_base::Task<vc::VcsStatus> status(fs::path root) const override {
    vc::VcsStatus s;
    s.provider = {"instant", "Instant"};
    s.workspace.root = root.string();
    co_return s;
  }
  kelvo_base::Task<std::vector<vc::VcsChangedFile>> list_changes(fs::path) const override {
    co_return std::vector<vc::VcsChangedFile>{};
  }
  kelvo_base::Task<vc::VcsFileListing> list_files(fs::path) const override {
    co_return vc::VcsFileListing{"instant", {}};
  }
  // Goes through status, so that both calls give the same answer for a root, and adds an empty
  // list of changes.
  kelvo_base::Task<vc::VcsStatusWithChanges> status_with_changes(fs::path root) const override {
    auto getting = status(std::move(root));
    vc::VcsStatus got = co_await std::move(getting);
    co_return vc::VcsStatusWithChanges{std::move(got), {}};
  }
  kelvo_base::Task<std::vector<vc::VcsChangedFile>> list_changes_against_base(fs::path, vc::VcsBase) const override {
    co_return std::vector<vc::VcsChangedFile>{};
  }
  kelvo_base::Task<vc::VcsChangedContentPage> read_changed_content(fs::path, std::string path, std::uint32_t offset,
                                                                   std::uint32_t, std::optional<vc::VcsChangeArea>,
                                                                   bool) const override {
    co_return vc::VcsChangedContentPage{path, std::string(), offset, 0, std::nullopt, false};
  }
  kelvo_base::Task<vc::VcsOperationResult> select(fs::path, std::vector<std::string>,
                                                  vc::VcsSelectionGranularity) const override {
    co_return vc::VcsOperationResult{"instant", std::nullopt};
  }
  kelvo_base::Task<vc::VcsSnapshot> create_snapshot(fs::path, std::string, std::vector<std::string>) const override {
    co_return vc::VcsSnapshot{"instant", "s", std::nullopt};
  }
  kelvo_base::Task<vc::VcsOperationResult> restore(fs::path, std::vector<std::string>) const override {
    co_return vc::VcsOperationResult{"instant", std::nullopt};
  }
  kelvo_base::Task<std::vector<vc::VcsLineOfWork>> list_lines(fs::path) const override {
    co_return std::vector<vc::VcsLineOfWork>{};
  }
  kelvo_base::Task<vc::VcsOperationResult> switch_line(fs::path, std::string) const override {
    co_return vc::VcsOperationResult{"instant", std::nullopt};
  }
  kelvo_base::Task<vc::VcsOperationResult> sync(fs::path, vc::VcsSyncOperation) const override {
    co_return vc::VcsOperationResult{"instant", std::nullopt};
  }
};

// One line in, one line out, as the stdio transport does it per request.
void round_trips(benchmark::State& state, Harness& h, const std::string& line) {
  // The whole timing loop is one coroutine, so block_on is paid once and not per request. The
  // lambda captures by reference; it is a named local and therefore outlives the task that
  // block_on waits for.
  auto run = [&]() -> kelvo_base::Task<void> {
    {
      // Sent before the loop over state begins, which is where the library starts its clock, so
      // this request is not timed.
      auto warm = h.client_->send_request(kelvo_protocol::read_request_text(line));
      (void)co_await std::move(warm);  // builds what the first call caches
    }
    for (auto _ : state) {
      // Read anew on each pass: the transport does this for every request, and the request is
      // moved away by the send.
      auto request = kelvo_protocol::read_request_text(line);
      auto sending = h.client_->send_request(std::move(request));
      auto response = co_await std::move(sending);
      std::string out = kelvo_base::to_json_string(response);
      benchmark::DoNotOptimize(out);
    }
  };
  h.loop_.block_on(run());
}

// For methods that need no extension and no prepared data. The harness is local, so each call of
// this overload starts with a fresh server.
void round_trips(benchmark::State& state, const std::string& line) {
  Harness h;
  round_trips(state, h, line);
}

// The same choice is sent each time, so the timed requests repeat a selection that the untimed
// first one has already made.
void BM_ModelSelectLine(benchmark::State& state) {
  round_trips(state, R"({"jsonrpc":"2.0","id":1,"method":"model/select",)"
                     R"("params":{"selection":{"type":"manual","provider":"mock","model":"mock"}}})");
}
BENCHMARK(BM_ModelSelectLine);

// The untimed first request in round_trips is the one that meets the uncached registry; the timed
// ones follow it.
void BM_CachedCommandsListLine(benchmark::State& state) {
  round_trips(state, R"({"jsonrpc":"2.0","id":2,"method":"commands/list","params":{}})");
}
BENCHMARK(BM_CachedCommandsListLine);

// --- Workspace, hunk and version-control lines beside their services.

void BM_WorkspaceListLine(benchmark::State& state) {
  Harness h;
  // Gives the listing at least one entry made by this benchmark.
  h.create_workspace(h.dir_ / "other");
  round_trips(state, h, h.line("workspace/list", "{}"));
}
BENCHMARK(BM_WorkspaceListLine);

// A thread with ten recorded hunks of 20 lines each.
std::string thread_with_hunks(Harness& h) {
  // Returns the id of a new thread whose hunks are h0 to h9, for the files f0.txt to f9.txt.
  const std::string thread = h.new_thread();
  using K = kelvo_api::plan_review::HunkDiffLineKind;
  for (int i = 0; i < 10; ++i) {
    kelvo_api::plan_review::HunkRecord hunk;
    hunk.id = "h" + std::to_string(i);
    hunk.thread_id = thread;
    hunk.turn_id = "t1";
    hunk.path = "f" + std::to_string(i) + ".txt";
    // Each diff line is an added one: the first of its two line numbers stays empty and the second
    // counts from 1 to 20.
    for (std::uint32_t k = 1; k <= 20; ++k) hunk.diff.push_back({K::Added, "line " + std::to_string(k), std::nullopt, k});
    // Hunks enter the thread as runtime events, not through a request. Each emit is waited for
    // before the next begins, so they go out in the order h0 to h9.
    h.loop_.block_on(h.server_->runtime()->emit(kelvo_api::events::make_event<kelvo_api::events::EventKind::HunkRecorded>(
        {std::move(hunk), kelvo_base::DateTime::now_utc()})));
  }
  return thread;
}

void BM_HunkReadLine(benchmark::State& state) {
  Harness h;
  const std::string thread = thread_with_hunks(h);
  // Asks for h9, the hunk emitted last.
  round_trips(state, h, h.line("hunk/read", R"({"threadId":")" + thread + R"(","hunkId":"h9"})"));
}
BENCHMARK(BM_HunkReadLine);

// The service of "hunk/read": loading the thread's stored events.
void BM_HunkReadService(benchmark::State& state) {
  Harness h;
  const std::string thread = thread_with_hunks(h);
  // Shaped like round_trips, with one block_on around the loop, so that the two hunk figures can
  // be compared: the line benchmark adds reading, routing, picking the hunk and writing. There is
  // no untimed first call here, so the first load counts too.
  auto run = [&]() -> kelvo_base::Task<void> {
    for (auto _ : state) {
      auto loading = h.server_->runtime()->load_thread(thread);
      auto snapshot = co_await std::move(loading);
      benchmark::DoNotOptimize(snapshot);
    }
  };
  h.loop_.block_on(run());
}
BENCHMARK(BM_HunkReadService);

void BM_VcsStatusLine(benchmark::State& state) {
  // The generic lambda turns into an Extend, and the harness calls it with the registry builder.
  // The provider must be registered this way because the server is already set up when the
  // constructor returns.
  Harness h([](auto& builder) { builder.version_control_provider(std::make_shared<InstantVcs>()); });
  auto [ws, root] = h.create_workspace(h.dir_ / "work");
  round_trips(state, h, h.line("vcs/status", R"({"workspaceId":")" + ws + R"("})"));
}
BENCHMARK(BM_VcsStatusLine);

// --- "workspace/files/query" over a 15,000-file git repository.

std::string run(const std::vector<std::string>& argv, const fs::path& cwd) {
  kelvo_base::BlockingRunOptions options;
  options.argv = argv;
  options.cwd = cwd.string();
  options.stdin_mode = kelvo_base::BlockingRunOptions::Stream::Null;
  options.stdout_mode = kelvo_base::BlockingRunOptions::Stream::Pipe;
  options.stderr_mode = kelvo_base::BlockingRunOptions::Stream::Null;
  return kelvo_base::run_blocking(options).output;
}

// 15,000 files, 50 per folder, three levels deep, all committed but the
// last thousand; a .gitignore leaves out a build folder.
struct Scratch {
  fs::path path;
  ~Scratch() { fs::remove_all(path); }
};

// Built on the first call and shared by the benchmarks after that. The callers fetch it before
// their timing loops, so writing the files and running git stay out of the figures.
const fs::path& repository() {
  static const Scratch root{[] {
    fs::path dir = fs::temp_directory_path() / ("kelvo-bench-repo-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    for (int i = 0; i < 15000; ++i) {
      // File 7712 goes to pkg5/mod4: 7712 / 1500 is 5, 7712 / 50 is 154, and 154 % 30 is 4. As 30
      // folders of 50 files make 1,500, the mod numbers start again at 0 exactly where a new pkg
      // begins.
      fs::path folder = dir / ("pkg" + std::to_string(i / 1500)) / ("mod" + std::to_string(i / 50 % 30));
      // The first file of each group of 50 makes the folder; an ofstream would not create it, and
      // the files would be missing.
      if (i % 50 == 0) fs::create_directories(folder);
      std::ofstream(folder / ("file_" + std::to_string(i) + ".rs")) << "x";
    }
    fs::create_directories(dir / "build");
    std::ofstream(dir / "build" / "out.o") << "x";
    std::ofstream(dir / ".gitignore") << "build/\n";
    // env -i and the two GIT_CONFIG settings keep the user's environment and git configuration
    // from changing the tree. With no configuration left, commit needs the name and mail given by
    // -c.
    const std::vector<std::string> git{"env", "-i", "PATH=/usr/bin:/bin", "GIT_CONFIG_GLOBAL=/dev/null",
                                       "GIT_CONFIG_NOSYSTEM=1", "git", "-c", "user.name=b", "-c", "user.email=b@b"};
    // Works on a copy of the prefix, so each command starts from the same options and its own
    // arguments follow them.
    auto with = [&](std::vector<std::string> args) {
      std::vector<std::string> argv = git;
      argv.insert(argv.end(), args.begin(), args.end());
      return argv;
    };
    run(with({"init", "-q"}), dir);
    // Leaves out pkg9, that is files 13500 to 14999. They stay untracked, so a listing must also
    // ask for untracked files to be complete.
    run(with({"add", "-A", "--", ".", ":!pkg9"}), dir);
    run(with({"commit", "-q", "-m", "tree"}), dir);
    // Resolves symbolic links in the temporary path, so the benchmarks all work with the real one.
    // The folder must exist by then.
    return fs::canonical(dir);
  }()};
  return root.path;
}

// The yardstick for the listings below, with the start of the git process included. --cached gives
// the 13,500 committed sources and .gitignore, --others the 1,500 of pkg9, and --exclude-standard
// keeps build/out.o out.
void BM_GitLsFiles(benchmark::State& state) {
  const fs::path& repo = repository();
  for (auto _ : state) {
    auto out = run({"git", "ls-files", "--cached", "--others", "--exclude-standard"}, repo);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_GitLsFiles)->Unit(benchmark::kMillisecond);

// The parts of the first query with the git provider, one by one:
// detection, the provider's listing, and the index built from that list
// (one stat per file).
kelvo_base::Runtime& bench_runtime() {
  static kelvo_base::Runtime runtime({.worker_threads = 2});
  return runtime;
}

void BM_GitDetect(benchmark::State& state) {
  const fs::path& repo = repository();
  kelvo_ext_git::GitProvider provider;
  for (auto _ : state) {
    auto claim = bench_runtime().block_on(provider.detect(repo));
    if (!claim) state.SkipWithError("no claim");
    benchmark::DoNotOptimize(claim);
  }
}
BENCHMARK(BM_GitDetect)->Unit(benchmark::kMillisecond);

void BM_GitProviderListFiles(benchmark::State& state) {
  const fs::path& repo = repository();
  kelvo_ext_git::GitProvider provider;
  for (auto _ : state) {
    auto listing = bench_runtime().block_on(provider.list_files(repo));
    // The 15,000 sources and .gitignore itself make 15,001; build/out.o is ignored and does not
    // count. Change this number together with the tree in repository().
    if (listing.files.size() != 15001) state.SkipWithError("unexpected listing");
    benchmark::DoNotOptimize(listing);
  }
}
BENCHMARK(BM_GitProviderListFiles)->Unit(benchmark::kMillisecond);

void BM_IndexFromGitListing(benchmark::State& state) {
  const fs::path& repo = repository();
  kelvo_ext_git::GitProvider provider;
  // Listed once before the loop, so git's share is not timed. The list is const, and each pass
  // starts from the same names.
  const std::optional<std::vector<std::string>> listed = bench_runtime().block_on(provider.list_files(repo)).files;
  for (auto _ : state) {
    workspace_files::RootIndex index(workspace_files::collect_root_files(repo, listed));
    benchmark::DoNotOptimize(index.files().size());
  }
}
BENCHMARK(BM_IndexFromGitListing)->Unit(benchmark::kMillisecond);

// The two halves of that: the stat pass, and the index made of its files.
void BM_StatGitListing(benchmark::State& state) {
  const fs::path& repo = repository();
  kelvo_ext_git::GitProvider provider;
  const std::optional<std::vector<std::string>> listed = bench_runtime().block_on(provider.list_files(repo)).files;
  for (auto _ : state) {
    auto files = workspace_files::collect_root_files(repo, listed);
    benchmark::DoNotOptimize(files.data());
  }
}
// The CPU time is taken for the whole process, so work done on other threads counts as well, and
// the wall clock decides how many iterations are run.
BENCHMARK(BM_StatGitListing)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

void BM_IndexOfStatedListing(benchmark::State& state) {
  const fs::path& repo = repository();
  kelvo_ext_git::GitProvider provider;
  const std::optional<std::vector<std::string>> listed = bench_runtime().block_on(provider.list_files(repo)).files;
  // The stat pass is done here, outside the loop. The index is then given a named const vector,
  // which it cannot take over, whereas BM_IndexFromGitListing hands it a temporary; a copy made
  // for that reason counts only here.
  const auto files = workspace_files::collect_root_files(repo, listed);
  for (auto _ : state) {
    workspace_files::RootIndex index(files);
    benchmark::DoNotOptimize(index.files().size());
  }
}
BENCHMARK(BM_IndexOfStatedListing)->Unit(benchmark::kMillisecond);

// The workspace id goes between the quotes unescaped, so it must hold nothing that JSON would have
// to escape.
std::string query_line(const std::string& ws) {
  return R"({"jsonrpc":"2.0","id":1,"method":"workspace/files/query","params":{"workspaceId":")" + ws +
         R"(","query":"mod12 file_77","limit":50}})";
}

// The first query of a fresh server: the index of the root is built inside it.
void first_queries(benchmark::State& state, const Extend& extend) {
  const fs::path& repo = repository();
  for (auto _ : state) {
    state.PauseTiming();
    {
      Harness h(extend);
      auto [ws, root] = h.create_workspace(repo);
      const std::string line = query_line(ws);
      state.ResumeTiming();
      auto response = h.loop_.block_on(h.client_->send_request(kelvo_protocol::read_request_text(line)));
      std::string out = kelvo_base::to_json_string(response);
      // Stopped before the check and before the block ends, since the end of the block tears the
      // whole server down.
      state.PauseTiming();
      if (out.find("\"matches\"") == std::string::npos) state.SkipWithError(out.c_str());
    }
    // The clock has to run again before the next pass, which begins by pausing it.
    state.ResumeTiming();
  }
}

void BM_FirstFilesQueryWithGit(benchmark::State& state) {
  first_queries(state, [](auto& builder) { builder.version_control_provider(std::make_shared<kelvo_ext_git::GitProvider>()); });
}
// The count is fixed because the library would otherwise choose it from the timed part alone,
// while each pass also pays for an untimed server start and stop.
BENCHMARK(BM_FirstFilesQueryWithGit)->Unit(benchmark::kMillisecond)->Iterations(10);

// The empty Extend registers no version control provider, which leaves the walk to find the files.
void BM_FirstFilesQueryByWalk(benchmark::State& state) { first_queries(state, {}); }
BENCHMARK(BM_FirstFilesQueryByWalk)->Unit(benchmark::kMillisecond)->Iterations(10);

// One server serves all the requests: the untimed first one in round_trips has the index built,
// and the timed ones query it afterwards.
void BM_LaterFilesQueryLine(benchmark::State& state) {
  Harness h([](auto& builder) { builder.version_control_provider(std::make_shared<kelvo_ext_git::GitProvider>()); });
  auto [ws, root] = h.create_workspace(repository());
  round_trips(state, h, query_line(ws));
}
BENCHMARK(BM_LaterFilesQueryLine)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kelvo_app_server

BENCHMARK_MAIN();
