// `kelvo app-server --daemon` as desktop tabs meet it: the daemon of a
// temporary project announces itself in "endpoint.json", a tab attaches over
// the agent node with the local client identity and runs a turn, the daemon
// delivers a queued follow-up itself, a second daemon for the same project is
// refused, and an interrupt removes "endpoint.json". Tabs that find no
// daemon start one; one that dies at once is reported with its log.
#include <gtest/gtest.h>

#include <sqlite3.h>
#include <sys/stat.h>
#include <signal.h>

#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <functional>
#include <string>

#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/async/time.hpp"
#include "kelvo_base/files.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_base/process.hpp"
#include "kelvo_base/testing/scratch.hpp"
#include "kelvo_cli/desktop_daemon/connect.hpp"
#include "kelvo_cli/desktop_daemon/folder.hpp"
#include "kelvo_cli/desktop_daemon/upgrade.hpp"
#include "kelvo_desktop/tab/attach.hpp"
#include "kelvo_ext_codex_backend/tests/fake_codex.hpp"
#include "kelvo_term/event.hpp"
#include "kelvo_tui/app/surface.hpp"
#include "child_lines.hpp"
#include "process_groups.hpp"
#include "program_path.hpp"

namespace {

#ifdef KELVO_PROGRAM

namespace fs = std::filesystem;
namespace dd = kelvo::desktop_daemon;
namespace dt = kelvo_desktop::tab;
using kelvo_app_client::remote_client::RemoteAppClient;
using kelvo_base::Json;
using kelvo_base::testing::ScopedEnv;
using kelvo_base::testing::TempDir;
using kelvo_protocol::JsonRpcRequest;

constexpr auto kLimit = std::chrono::seconds(60);

struct DaemonScratch {
  TempDir scratch;
  fs::path home = scratch.path() / "home";
  fs::path config = scratch.path() / "config";
  fs::path project = scratch.path() / "project";
  // The test computes the daemon folder the way the program does.
  ScopedEnv config_env{"KELVO_CONFIG_DIR", config.string()};
  ScopedEnv data_env{"KELVO_DATA_DIR", config.string()};
  ScopedEnv home_env{"HOME", home.string()};
  DaemonScratch() {
    fs::create_directories(home);
    fs::create_directories(config);
    fs::create_directories(project);
  }
  fs::path folder() const { return dd::project_state_dir(project) / "kelvo"; }
  kelvo_base::ProcessOptions daemon() const {
    auto options = kelvo_program_options({"app-server", "--daemon"}, project,
                                         {{"HOME", home.string()},
                                          {"KELVO_CONFIG_DIR", config.string()},
                                          {"KELVO_DATA_DIR", config.string()}});
    options.pipe_stdout = false;
    options.pipe_stderr = true;
    return options;
  }
};

kelvo_base::Task<Json> call(RemoteAppClient& client, std::string method, Json params) {
  JsonRpcRequest request;
  request.id = Json(method);
  request.method = method;
  request.params = std::move(params);
  auto sending = client.request(std::move(request));
  auto response = co_await std::move(sending);
  if (response.error) throw kelvo_base::Error(method + ": " + response.error->message);
  co_return response.result.value_or(Json());
}

// An initialized client's new thread in a workspace of `project`: its id.
kelvo_base::Task<std::string> start_thread(RemoteAppClient& client, fs::path project) {
  auto init = call(client, "initialize", Json::object());
  co_await std::move(init);
  const std::string root = project.string();
  auto creating = call(client, "workspace/create",
                       Json{{"roots", Json::array({Json{{"path", Json(root)}}})}, {"defaultRootPath", Json(root)}});
  Json workspace = co_await std::move(creating);
  auto started = call(client, "thread/start", Json{{"workspaceId", workspace.at("workspace").at("id")}});
  Json thread = co_await std::move(started);
  co_return thread.at("thread").at("id").get_string();
}

// The next notification named `method` (whose turn is `turn` when given).
kelvo_base::Task<Json> next_named(kelvo_app_client::AppNotificationReceiver& notes, std::string method) {
  for (;;) {
    auto receiving = notes.recv();
    auto got = co_await kelvo_base::timeout(kLimit, std::move(receiving));
    if (got.is_closed()) throw kelvo_base::Error("notifications closed");
    if (!got.has_value()) continue;
    if (got.value().method == method) co_return got.value().params;
  }
}

kelvo_base::Task<void> wait_for_file(fs::path path, bool present) {
  auto deadline = std::chrono::steady_clock::now() + kLimit;
  while (fs::exists(path) != present) {
    if (std::chrono::steady_clock::now() > deadline) throw kelvo_base::Error("timed out waiting for " + path.string());
    auto pause = kelvo_base::sleep(std::chrono::milliseconds(20));
    co_await std::move(pause);
  }
}

// A daemon of `s`'s project, once it announced itself; its standard error
// is read to the end aside.
struct StartedDaemon {
  kelvo_base::ChildProcess child;
  kelvo_base::JoinHandle<std::string> errors;
};

// Owns the reader while it reads: the pipe stays open as long as the child
// may write to it.
kelvo_base::Task<std::string> read_all(kelvo_base::PipeReader reader) {
  auto reading = reader.read_to_end();
  co_return co_await std::move(reading);
}

kelvo_base::Task<StartedDaemon> start_daemon(const DaemonScratch& s,
                                            std::optional<kelvo_base::ProcessOptions> options = {}) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto daemon = kelvo_base::ChildProcess::spawn(ex, options ? std::move(*options) : s.daemon());
  auto errors = kelvo_base::spawn(ex, read_all(daemon.take_stderr()));
  auto waiting = wait_for_file(s.folder() / "endpoint.json", true);
  co_await std::move(waiting);
  co_return StartedDaemon{std::move(daemon), std::move(errors)};
}

// The log of a daemon asked to stop, once it ended; it ends with 0.
kelvo_base::Task<std::string> stopped_cleanly(kelvo_base::ChildProcess& daemon,
                                              kelvo_base::JoinHandle<std::string>& errors) {
  auto exiting = daemon.wait();
  auto status = co_await kelvo_base::timeout(kLimit, std::move(exiting));
  EXPECT_EQ(status.code, 0);
  auto joined = errors.join();
  co_return co_await std::move(joined);
}

// A desktop tab's `count` turns, run to their end while another connection
// holds the usage database's write lock (taken once the server made the
// store, on a thread of its own): that connection, still holding it. The
// tab has gone by then.
kelvo_base::Task<sqlite3*> turns_behind_a_lock(const DaemonScratch& s, fs::path database, int count) {
  auto connecting = dd::connect(s.folder());
  dd::Attached tab = co_await std::move(connecting);
  auto notes = tab.client.subscribe_notifications();
  auto starting = start_thread(tab.client, s.project);
  const Json thread_id(co_await std::move(starting));
  auto made = wait_for_file(database, true);
  co_await std::move(made);
  sqlite3* other = nullptr;
  EXPECT_EQ(sqlite3_open(database.c_str(), &other), SQLITE_OK);
  sqlite3_busy_timeout(other, 5000);
  // The file is there before the daemon has made its tables: a lock taken
  // in between makes the daemon's open wait, and on a loaded machine give
  // up the store, rather than its turns' rows.
  const auto deadline = std::chrono::steady_clock::now() + kLimit;
  while (sqlite3_exec(other, "SELECT 1 FROM turns LIMIT 1", nullptr, nullptr, nullptr) != SQLITE_OK &&
         std::chrono::steady_clock::now() < deadline) {
    auto pause = kelvo_base::sleep(std::chrono::milliseconds(20));
    co_await std::move(pause);
  }
  EXPECT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(other);
  for (int i = 0; i < count; ++i) {
    auto turn = call(tab.client, "turn/start", Json{{"threadId", thread_id}, {"prompt", Json("say hi")}});
    co_await std::move(turn);
    auto completed = next_named(*notes, "turn/completed");
    co_await std::move(completed);
  }
  co_return other;
}

TEST(DaemonProgram, TabsAttachRunTurnsAndTheQueueDeliversFollowUps) {
  DaemonScratch s;
  kelvo_base::Runtime runtime;
  struct Seen {
    std::string second_daemon_error;
    std::optional<int> second_daemon_code;
    Json first_turn;
    Json queued_rows;
    std::string delivered_turn;
    Json delivered_display;
    std::uint32_t pid = 0;
    std::uint32_t reattached_pid = 0;
    std::optional<int> exit_code;
    bool endpoint_after_stop = true;
    std::string daemon_stderr;
  } seen;
  try {
    runtime.block_on([&]() -> kelvo_base::Task<void> {
      auto ex = co_await boost::asio::this_coro::executor;
      auto starting_daemon = start_daemon(s);
      auto [daemon, errors] = co_await std::move(starting_daemon);

      auto connecting = dd::connect(s.folder());
      dd::Attached tab = co_await std::move(connecting);
      seen.pid = tab.endpoint.pid;
      EXPECT_EQ(tab.endpoint.backend, "kelvo");
      EXPECT_NE(tab.endpoint.port, 0);
      auto notes = tab.client.subscribe_notifications();
      auto starting = start_thread(tab.client, s.project);
      std::string thread_id = co_await std::move(starting);
      auto turn = call(tab.client, "turn/start", Json{{"threadId", Json(thread_id)}, {"prompt", Json("say hi")}});
      co_await std::move(turn);
      auto completed = next_named(*notes, "turn/completed");
      seen.first_turn = co_await std::move(completed);

      // A follow-up queued through local control becomes the next turn.
      auto queueing = call(tab.client, "desktop/queue",
                           Json{{"threadId", Json(thread_id)},
                                {"action", Json("add")},
                                {"display", Json("and again")},
                                {"input", Json::array({Json{{"type", Json("text")}, {"text", Json("and again")}}})}});
      seen.queued_rows = co_await std::move(queueing);
      auto delivered = next_named(*notes, "turn/completed");
      Json second = co_await std::move(delivered);
      seen.delivered_turn = second.at("turn").at("id").get_string();
      auto asking = call(tab.client, "desktop/queue",
                         Json{{"threadId", Json(thread_id)},
                              {"action", Json("delivered")},
                              {"turnId", Json(seen.delivered_turn)}});
      seen.delivered_display = co_await std::move(asking);

      // A second daemon for the same project and backend is refused.
      auto rival = kelvo_base::ChildProcess::spawn(ex, s.daemon());
      auto rival_err = rival.take_stderr();
      auto rival_text = rival_err.read_to_end();
      seen.second_daemon_error = co_await std::move(rival_text);
      auto rival_exit = rival.wait();
      seen.second_daemon_code = (co_await std::move(rival_exit)).code;

      // A tab that looks for the daemon finds the running one.
      auto ensuring = dd::ensure_server({}, s.folder(), s.project, {.program = fs::path(kelvo_program_path())});
      dd::Attached other = co_await std::move(ensuring);
      seen.reattached_pid = other.endpoint.pid;

      ::kill(daemon.pid(), SIGINT);
      auto exiting = daemon.wait();
      auto status = co_await kelvo_base::timeout(kLimit, std::move(exiting));
      seen.exit_code = status.code;
      seen.endpoint_after_stop = fs::exists(s.folder() / "endpoint.json");
      auto joined = errors.join();
      seen.daemon_stderr = co_await std::move(joined);
    }());
  } catch (const std::exception& error) {
    FAIL() << error.what() << "\n" << seen.daemon_stderr;
  }
  EXPECT_EQ(seen.first_turn.at("turn").at("status"), Json("completed")) << kelvo_base::to_json_string(seen.first_turn);
  ASSERT_TRUE(seen.queued_rows.is_array());
  EXPECT_EQ(seen.queued_rows.get_array().size(), 1u);
  EXPECT_EQ(seen.delivered_display, Json("and again"));
  EXPECT_EQ(seen.second_daemon_code, 1);
  EXPECT_NE(seen.second_daemon_error.find("Workspace daemon already running"), std::string::npos)
      << seen.second_daemon_error;
  EXPECT_EQ(seen.reattached_pid, seen.pid);
  EXPECT_EQ(seen.exit_code, 0) << seen.daemon_stderr;
  EXPECT_FALSE(seen.endpoint_after_stop);
}

// A daemon on a Codex that reads a tab's "turn/interrupt" and never answers
// it still ends at a stop signal, with 0, and leaves no Codex running.
TEST(DaemonProgram, AStopEndsTheDaemonWhileCodexNeverAnswersAnInterrupt) {
  DaemonScratch s;
  kelvo_ext_codex_backend::testing::FakeCodex codex(R"(    model/list) respond '{"data":[{"model":"gpt-a","isDefault":true}]}' ;;
    thread/start) respond '{"thread":{"id":"th1","cwd":"/w","turns":[]},"model":"gpt-a"}' ;;
    turn/start)
      respond '{"turn":{"id":"u1"}}'
      emit '{"method":"turn/started","params":{"turn":{"id":"u1"}}}' ;;
    turn/interrupt) sleep 100000 ;;)");
  kelvo_base::ProcessOptions options = kelvo_program_options(
      {"app-server", "--daemon", "--backend", "codex"}, s.project,
      {{"HOME", s.home.string()}, {"KELVO_CONFIG_DIR", s.config.string()}, {"KELVO_DATA_DIR", s.config.string()}});
  for (auto& [name, value] : options.env) {
    if (name == "PATH") value = codex.dir().string() + ":" + value;
  }
  options.pipe_stdout = false;
  options.pipe_stderr = true;
  const fs::path folder = dd::project_state_dir(s.project) / "codex";
  kelvo_base::Runtime runtime;
  std::optional<int> exit_code;
  std::chrono::steady_clock::duration waited{};
  std::string daemon_stderr;
  try {
    runtime.block_on([&]() -> kelvo_base::Task<void> {
      auto ex = co_await boost::asio::this_coro::executor;
      auto daemon = kelvo_base::ChildProcess::spawn(ex, options);
      auto errors = kelvo_base::spawn(ex, read_all(daemon.take_stderr()));
      auto announced = wait_for_file(folder / "endpoint.json", true);
      co_await std::move(announced);
      auto connecting = dd::connect(folder);
      dd::Attached tab = co_await std::move(connecting);
      auto notes = tab.client.subscribe_notifications();
      auto starting = start_thread(tab.client, s.project);
      const std::string thread_id = co_await std::move(starting);
      auto turn = call(tab.client, "turn/start", Json{{"threadId", Json(thread_id)}, {"prompt", Json("hello")}});
      co_await std::move(turn);
      auto running = next_named(*notes, "turn/started");
      co_await std::move(running);
      auto interrupt = kelvo_base::spawn(ex, call(tab.client, "turn/interrupt", Json{{"threadId", Json(thread_id)}}));
      auto read = [&] {
        for (const std::string& line : codex.lines()) {
          if (line.find(R"("method":"turn/interrupt")") != std::string::npos) return true;
        }
        return false;
      };
      for (int i = 0; i < 500 && !read(); ++i) {
        auto pause = kelvo_base::sleep(std::chrono::milliseconds(20));
        co_await std::move(pause);
      }
      EXPECT_TRUE(read());
      const auto asked = std::chrono::steady_clock::now();
      ::kill(daemon.pid(), SIGTERM);
      auto exiting = daemon.wait();
      auto status = co_await kelvo_base::timeout(kLimit, std::move(exiting));
      waited = std::chrono::steady_clock::now() - asked;
      exit_code = status.code;
      interrupt.abort();
      auto joined = errors.join();
      daemon_stderr = co_await std::move(joined);
    }());
  } catch (const std::exception& error) {
    FAIL() << error.what() << "\n" << daemon_stderr;
  }
  EXPECT_EQ(exit_code, 0) << daemon_stderr;
  EXPECT_LT(waited, std::chrono::seconds(30)) << daemon_stderr;
  for (const std::string& pid : codex.pids()) {
    EXPECT_TRUE(kelvo_cli_test::process_gone_within(std::stoi(pid), std::chrono::seconds(5))) << "left " << pid;
  }
}

TEST(DaemonProgram, ATabStartsAMissingDaemonAndReportsOneThatDies) {
  DaemonScratch s;
  kelvo_base::Runtime runtime;
  fs::path folder = dd::config({}, s.project).folder;
  // Left behind by a crashed daemon: nothing listens on its port.
  dd::write_endpoint(folder, dd::Endpoint{std::nullopt, 1, std::string(64, '0'), "", "kelvo", 1});
  dd::EnsureOptions options{.program = fs::path(kelvo_program_path())};
  std::uint32_t pid = 0;
  try {
    pid = runtime.block_on([&]() -> kelvo_base::Task<std::uint32_t> {
      auto ensuring = dd::ensure_server({}, folder, s.project, options);
      dd::Attached first = co_await std::move(ensuring);
      auto again = dd::ensure_server({}, folder, s.project, options);
      dd::Attached second = co_await std::move(again);
      EXPECT_EQ(second.endpoint.pid, first.endpoint.pid);
      co_return first.endpoint.pid;
    }());
  } catch (const std::exception& error) {
    FAIL() << error.what() << "\n" << kelvo_base::read_file_if_exists(folder / "daemon.log").value_or("");
  }
  EXPECT_NE(pid, 1u);
  // SIGTERM stops it in the same order as an interrupt.
  ::kill(static_cast<pid_t>(pid), SIGTERM);
  runtime.block_on(wait_for_file(folder / "endpoint.json", false));

  // A daemon whose options are bad exits at once: reported, not waited out.
  std::string error;
  try {
    runtime.block_on(dd::ensure_server({"--mode", "nonsense"}, folder, s.project, options));
  } catch (const std::exception& e) {
    error = e.what();
  }
  EXPECT_EQ(error, "App-server exited (exit status: 1). See " + (folder / "daemon.log").string());
  EXPECT_FALSE(kelvo_base::read_file(folder / "daemon.log").empty());
}

// The daemon outlives the tab that started it: it holds none of the tab's
// descriptors (sockets opened without close-on-exec among them).
TEST(DaemonProgram, ADaemonGetsNoneOfItsStartersDescriptors) {
  DaemonScratch s;
  kelvo_base::Runtime runtime;
  fs::path folder = dd::config({}, s.project).folder;
  const fs::path listed = s.scratch.path() / "fds";
  const fs::path program = s.scratch.path() / "kelvo-listing";
  std::ofstream(program) << "#!/bin/sh\nls /proc/$$/fd > " << listed.string() << "\nexec " << kelvo_program_path()
                         << " \"$@\"\n";
  fs::permissions(program, fs::perms::owner_all);
  const kelvo_base::testing::InheritableDescriptor held(300);
  std::uint32_t pid = 0;
  try {
    pid = runtime.block_on([&]() -> kelvo_base::Task<std::uint32_t> {
      auto ensuring = dd::ensure_server({}, folder, s.project, {.program = program});
      dd::Attached attached = co_await std::move(ensuring);
      co_return attached.endpoint.pid;
    }());
  } catch (const std::exception& error) {
    ADD_FAILURE() << error.what() << "\n" << kelvo_base::read_file_if_exists(folder / "daemon.log").value_or("");
  }
  const std::string text = kelvo_base::read_file_if_exists(listed).value_or("");
  EXPECT_EQ(text.rfind("0\n1\n", 0), 0u) << text;
  EXPECT_EQ(text.find("\n" + std::to_string(held.number()) + "\n"), std::string::npos) << text;
  if (pid != 0) {
    ::kill(static_cast<pid_t>(pid), SIGTERM);
    runtime.block_on(wait_for_file(folder / "endpoint.json", false));
  }
}

// The daemon's folder holds queued prompt texts and a log that quotes them:
// every file in it is the owner's alone, whatever the umask it started under.
TEST(DaemonProgram, TheDaemonsFilesArePrivateWhateverTheUmask) {
  DaemonScratch s;
  kelvo_base::Runtime runtime;
  fs::path folder = dd::config({}, s.project).folder;
  dd::EnsureOptions options{.program = fs::path(kelvo_program_path())};
  const mode_t previous = ::umask(0);
  std::uint32_t pid = 0;
  try {
    pid = runtime.block_on([&]() -> kelvo_base::Task<std::uint32_t> {
      auto ensuring = dd::ensure_server({}, folder, s.project, options);
      dd::Attached attached = co_await std::move(ensuring);
      co_return attached.endpoint.pid;
    }());
  } catch (const std::exception& error) {
    ADD_FAILURE() << error.what() << "\n" << kelvo_base::read_file_if_exists(folder / "daemon.log").value_or("");
  }
  ::umask(previous);
  ASSERT_NE(pid, 0u);
  for (const char* name : {".", "daemon.log", "queue.sqlite3", "endpoint.json", "daemon.lock", "launch.lock"}) {
    struct stat st {};
    ASSERT_EQ(::lstat((folder / name).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_mode & 077, 0u) << name << " is open to others: " << std::oct << (st.st_mode & 07777);
  }
  ::kill(static_cast<pid_t>(pid), SIGTERM);
  runtime.block_on(wait_for_file(folder / "endpoint.json", false));
}

// Waits, at most 60 s, for a published view state that passes `ok`.
kelvo_base::Task<kelvo_tui::app::SharedViewState> view_where(
    kelvo_base::WatchReceiver<kelvo_tui::app::SharedViewState>& view,
    std::function<bool(const kelvo_tui::app::NativeViewState&)> ok) {
  for (int i = 0; i < 3000; ++i) {
    if (auto state = *view.borrow_and_update(); state && ok(*state)) co_return state;
    auto pause = kelvo_base::sleep(std::chrono::milliseconds(20));
    co_await std::move(pause);
  }
  co_return nullptr;
}

TEST(DaemonProgram, ADesktopTabStartsItsDaemonAndConverses) {
  DaemonScratch s;
  kelvo_base::Runtime runtime;
  auto ends = kelvo_tui::app::NativeSurface::create();
  dt::DesktopTab tab;
  tab.project = s.project;
  tab.surface = &ends.surface;
  tab.ensure.program = fs::path(kelvo_program_path());
  kelvo_tui::app::SharedViewState answered;
  kelvo_tui::app::SharedViewState paired;
  kelvo_tui::app::SharedViewState unpaired;
  try {
    runtime.block_on([&]() -> kelvo_base::Task<void> {
      auto ex = co_await boost::asio::this_coro::executor;
      auto attaching = kelvo_base::spawn(ex, dt::attach_desktop_tab(std::move(tab)));
      auto opened = view_where(ends.view, [](const auto& v) { return !v.main_thread_id.empty(); });
      auto first = co_await std::move(opened);
      EXPECT_TRUE(first);
      for (char32_t ch : std::u32string(U"say hi")) {
        ends.input.send(kelvo_tui::app::native_input::Event{kelvo_term::key(kelvo_term::KeyCode::character(ch))});
      }
      ends.input.send(kelvo_tui::app::native_input::Event{
          kelvo_term::key(kelvo_term::KeyCode::of(kelvo_term::KeyCode::Kind::Enter))});
      auto replied = view_where(ends.view, [](const auto& v) {
        for (const auto& m : v.messages) {
          if (m.role == "Kelvo" && m.text.find("hello from kelvo") != std::string::npos) return !v.working;
        }
        return false;
      });
      answered = co_await std::move(replied);
      // Remote access in a tab is the daemon's: "/remote start" starts the
      // daemon's listener and the tab shows what the daemon reports.
      auto type_line = [&](std::u32string text) {
        for (char32_t ch : text) {
          ends.input.send(kelvo_tui::app::native_input::Event{kelvo_term::key(kelvo_term::KeyCode::character(ch))});
        }
        ends.input.send(kelvo_tui::app::native_input::Event{
            kelvo_term::key(kelvo_term::KeyCode::of(kelvo_term::KeyCode::Kind::Enter))});
      };
      auto system_line = [](std::string wanted) {
        return [wanted](const kelvo_tui::app::NativeViewState& v) {
          for (const auto& m : v.messages) {
            if (m.role == "System" && m.text.find(wanted) != std::string::npos) return true;
          }
          return false;
        };
      };
      type_line(U"/remote start");
      auto remote_on = view_where(ends.view, system_line("Remote app-server: running"));
      paired = co_await std::move(remote_on);
      type_line(U"/remote stop");
      auto remote_off = view_where(ends.view, system_line("Remote app-server: stopped"));
      unpaired = co_await std::move(remote_off);
      // Closing the window's input ends the tab; the daemon lives on.
      { auto dropped = std::move(ends.input); }
      auto joining = attaching.join();
      co_await std::move(joining);
    }());
  } catch (const std::exception& error) {
    FAIL() << error.what() << "\n" << kelvo_base::read_file_if_exists(s.folder() / "daemon.log").value_or("");
  }
  ASSERT_TRUE(answered) << kelvo_base::read_file_if_exists(s.folder() / "daemon.log").value_or("");
  EXPECT_EQ(answered->project_folder, fs::canonical(s.project).string());
  EXPECT_TRUE(paired) << "the daemon's listener did not show in the tab";
  EXPECT_TRUE(unpaired) << "the daemon's listener did not stop";
  if (paired) {
    bool url = false;
    for (const auto& m : paired->messages) url |= m.role == "System" && m.text.find("URL: ws://") != std::string::npos;
    EXPECT_TRUE(url);
  }
  auto endpoint = dd::upgrade::endpoint(s.folder());
  ASSERT_TRUE(endpoint.has_value());
  // So does SIGHUP.
  ::kill(static_cast<pid_t>(endpoint->pid), SIGHUP);
  runtime.block_on(wait_for_file(s.folder() / "endpoint.json", false));
}

// A daemon started as the managed build `old_build`, beside `new_build` to
// hand over to. Builds are named after their id; hard links keep the test
// off a copy.
kelvo_base::ProcessOptions managed_daemon(const DaemonScratch& s, const std::string& old_build,
                                          const std::string& new_build) {
  fs::path builds = s.scratch.path() / "builds";
  fs::create_directories(builds);
  fs::create_hard_link(kelvo_program_path(), builds / ("kelvo-" + old_build));
  fs::create_hard_link(kelvo_program_path(), builds / ("kelvo-" + new_build));
  auto options = s.daemon();
  options.program = (builds / ("kelvo-" + old_build)).string();
  options.env.emplace_back("KELVO_ZINTO_SERVER_BUILD", old_build);
  return options;
}

// The endpoint once `build` announced itself, else the last one seen.
kelvo_base::Task<std::optional<dd::Endpoint>> endpoint_of_build(fs::path folder, std::string build) {
  auto deadline = std::chrono::steady_clock::now() + kLimit;
  for (;;) {
    std::optional<dd::Endpoint> now = dd::upgrade::endpoint(folder);
    if ((now && now->build == build) || std::chrono::steady_clock::now() > deadline) co_return now;
    auto pause = kelvo_base::sleep(std::chrono::milliseconds(20));
    co_await std::move(pause);
  }
}

// Completed turns in the usage database, read over `db`.
int completed_turns(sqlite3* db) {
  sqlite3_stmt* counting = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM turns WHERE status = 'completed'", -1, &counting, nullptr) !=
      SQLITE_OK) {
    return -1;
  }
  const int count = sqlite3_step(counting) == SQLITE_ROW ? sqlite3_column_int(counting, 0) : -1;
  sqlite3_finalize(counting);
  return count;
}

TEST(DaemonProgram, AManagedBuildHandsOverToANewerOneInPlace) {
  DaemonScratch s;
  kelvo_base::Runtime runtime;
  const std::string old_build(64, 'a');
  const std::string new_build(64, 'b');
  auto options = managed_daemon(s, old_build, new_build);
  std::optional<dd::Endpoint> before;
  std::optional<dd::Endpoint> after;
  std::optional<int> exit_code;
  std::string log;
  try {
    runtime.block_on([&]() -> kelvo_base::Task<void> {
      auto ex = co_await boost::asio::this_coro::executor;
      auto daemon = kelvo_base::ChildProcess::spawn(ex, options);
      auto err = daemon.take_stderr();
      auto errors = kelvo_base::spawn(ex, err.read_to_end());
      auto waiting = wait_for_file(s.folder() / "endpoint.json", true);
      co_await std::move(waiting);
      before = dd::upgrade::endpoint(s.folder());
      auto asking = dd::upgrade::request_update(s.folder(), new_build, kLimit);
      co_await std::move(asking);
      // The asker may stop waiting in the gap where neither image holds
      // "daemon.lock"; the new image announces itself soon after.
      auto announcing = endpoint_of_build(s.folder(), new_build);
      after = co_await std::move(announcing);
      ::kill(daemon.pid(), SIGINT);
      auto exiting = daemon.wait();
      auto status = co_await kelvo_base::timeout(kLimit, std::move(exiting));
      exit_code = status.code;
      auto joined = errors.join();
      log = co_await std::move(joined);
    }());
  } catch (const std::exception& error) {
    FAIL() << error.what() << "\n" << log;
  }
  ASSERT_TRUE(before.has_value());
  EXPECT_EQ(before->build, old_build);
  ASSERT_TRUE(after.has_value()) << log;
  EXPECT_EQ(after->build, new_build);
  EXPECT_EQ(after->pid, before->pid);
  EXPECT_EQ(exit_code, 0) << log;
  EXPECT_EQ(kelvo_base::read_file(s.folder() / "server-update.json").find(new_build) != std::string::npos, true);
}

// A managed build that is asked to hand over while a background task of its
// runs (the tab that started it gone) defers, says why, keeps serving, and
// hands over in place as soon as the task ends.
TEST(DaemonProgram, ABusyManagedBuildDefersTheHandOverUntilItsTaskEnds) {
  DaemonScratch s;
  kelvo_base::Runtime runtime;
  const std::string old_build(64, 'c');
  const std::string new_build(64, 'd');
  const fs::path go = s.scratch.path() / "go";
  auto options = managed_daemon(s, old_build, new_build);
  struct Seen {
    std::optional<dd::Endpoint> before, deferred_endpoint, after;
    std::string deferred_ticket, requested;
    bool said_why = false;
    std::string log;
  } seen;
  try {
    runtime.block_on([&]() -> kelvo_base::Task<void> {
      auto ex = co_await boost::asio::this_coro::executor;
      auto daemon = kelvo_base::ChildProcess::spawn(ex, options);
      kelvo_cli_test::LineReader log(daemon.take_stderr());
      auto waiting = wait_for_file(s.folder() / "endpoint.json", true);
      co_await std::move(waiting);
      seen.before = dd::upgrade::endpoint(s.folder());
      {
        auto connecting = dd::connect(s.folder());
        dd::Attached tab = co_await std::move(connecting);
        auto init = call(tab.client, "initialize", Json::object());
        co_await std::move(init);
        Json input{{"command", "/bin/sh"},
                   {"args", Json::array({"-c", "while [ ! -e '" + go.string() + "' ]; do sleep 0.05; done"})}};
        auto submitting = call(tab.client, "tasks/submit", Json{{"executor_id", "process"}, {"input", input}});
        co_await std::move(submitting);
      }  // the tab goes away; its task stays
      auto asking = dd::upgrade::request_update(s.folder(), new_build, kLimit);
      co_await std::move(asking);
      seen.deferred_endpoint = dd::upgrade::endpoint(s.folder());
      seen.deferred_ticket = kelvo_base::read_file_if_exists(s.folder() / "server-update-deferred").value_or("");
      seen.requested = kelvo_base::read_file(s.folder() / "server-update.json");
      // Once the tab's connection is seen gone, the task is what it waits for.
      while (auto line = co_await log.next()) {
        seen.log += *line + "\n";
        if (line->find("Server update deferred: a background") != std::string::npos) {
          seen.said_why = true;
          break;
        }
      }
      kelvo_base::write_file_atomic(go, "");
      auto announcing = endpoint_of_build(s.folder(), new_build);
      seen.after = co_await std::move(announcing);
      ::kill(daemon.pid(), SIGINT);
      auto exiting = daemon.wait();
      co_await kelvo_base::timeout(kLimit, std::move(exiting));
      while (auto line = co_await log.next()) seen.log += *line + "\n";
    }());
  } catch (const std::exception& error) {
    FAIL() << error.what() << "\n" << seen.log;
  }
  ASSERT_TRUE(seen.before && seen.deferred_endpoint) << seen.log;
  EXPECT_EQ(seen.deferred_endpoint->build, old_build) << "handed over while busy";
  EXPECT_EQ(seen.deferred_endpoint->pid, seen.before->pid);
  Json request = kelvo_base::parse_json(seen.requested);
  EXPECT_EQ(Json(seen.deferred_ticket), request.at("ticket")) << seen.requested;
  EXPECT_TRUE(seen.said_why) << seen.log;
  ASSERT_TRUE(seen.after.has_value()) << seen.log;
  EXPECT_EQ(seen.after->build, new_build) << seen.log;
  EXPECT_EQ(seen.after->pid, seen.before->pid);
}

// A stopped daemon keeps the usage its last turns queued while another
// process held the usage database's write lock: the lock goes only after
// the stop.
TEST(DaemonProgram, ADaemonThatEndsKeepsWhatTurnsQueuedBehindABusyDatabase) {
  DaemonScratch s;
  kelvo_base::Runtime runtime;
  const fs::path database = s.config / "analytics" / "usage.sqlite3";
  sqlite3* other = nullptr;
  std::string log;
  try {
    runtime.block_on([&]() -> kelvo_base::Task<void> {
      auto starting_daemon = start_daemon(s);
      auto [daemon, errors] = co_await std::move(starting_daemon);
      auto running = turns_behind_a_lock(s, database, 2);
      other = co_await std::move(running);
      ::kill(daemon.pid(), SIGTERM);
      // Nothing the daemon shows tells when it is past its drain's start:
      // the lock is held a moment longer, long enough for an end that does
      // not wait to be over.
      auto holding = kelvo_base::sleep(std::chrono::milliseconds(500));
      co_await std::move(holding);
      EXPECT_EQ(sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
      auto ending = stopped_cleanly(daemon, errors);
      log = co_await std::move(ending);
    }());
  } catch (const std::exception& error) {
    ADD_FAILURE() << error.what() << "\n" << log;
  }
  ASSERT_NE(other, nullptr) << log;
  EXPECT_EQ(completed_turns(other), 2) << log;
  sqlite3_close(other);
}

// A managed build's hand-over keeps what the last turn queued for the usage
// database while another process held its write lock past the time a turn's
// end waits for its rows: the image that replaces the process would
// otherwise start without them.
TEST(DaemonProgram, AHandOverKeepsWhatATurnQueuedBehindABusyDatabase) {
  DaemonScratch s;
  kelvo_base::Runtime runtime;
  const std::string old_build(64, 'e');
  const std::string new_build(64, 'f');
  auto options = managed_daemon(s, old_build, new_build);
  const fs::path database = s.config / "analytics" / "usage.sqlite3";
  sqlite3* other = nullptr;
  std::optional<dd::Endpoint> after;
  std::string log;
  try {
    runtime.block_on([&]() -> kelvo_base::Task<void> {
      auto ex = co_await boost::asio::this_coro::executor;
      auto starting_daemon = start_daemon(s, options);
      auto [daemon, errors] = co_await std::move(starting_daemon);
      // The turn's end waits 2 s for its rows, then goes on without them;
      // its rows wait on the lock (for at most the store's 5 s). The tab
      // goes: nothing defers the hand-over.
      auto running = turns_behind_a_lock(s, database, 1);
      other = co_await std::move(running);
      // The asker waits until the old image lets go of its lock, which a
      // hand-over that waits for the rows does only after the commit.
      auto asking = kelvo_base::spawn(ex, dd::upgrade::request_update(s.folder(), new_build, kLimit));
      // Nothing the daemon shows tells when it is past its drain: the lock
      // is held a moment longer, long enough for a hand-over that does not
      // wait to be over.
      auto holding = kelvo_base::sleep(std::chrono::milliseconds(3000));
      co_await std::move(holding);
      EXPECT_EQ(sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
      auto asked = asking.join();
      co_await std::move(asked);
      auto announcing = endpoint_of_build(s.folder(), new_build);
      after = co_await std::move(announcing);
      ::kill(daemon.pid(), SIGTERM);
      auto ending = stopped_cleanly(daemon, errors);
      log = co_await std::move(ending);
    }());
  } catch (const std::exception& error) {
    ADD_FAILURE() << error.what() << "\n" << log;
  }
  ASSERT_NE(other, nullptr) << log;
  ASSERT_TRUE(after.has_value()) << log;
  EXPECT_EQ(after->build, new_build) << log;
  EXPECT_EQ(completed_turns(other), 1) << log;
  sqlite3_close(other);
}

#endif

}  // namespace
