// `kelvo stats` as a user meets it: two `kelvo exec` runs against the loopback
// fake model server record their usage live, and the stats subcommands read,
// rebuild from the stored threads and export it, all under an empty
// environment with a scratch HOME.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/files.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_base/process.hpp"
#include "kelvo_base/testing/scratch.hpp"
#include "app_server_child.hpp"
#include "kelvo_fake_model_server/fake_model_server.hpp"
#include "program_path.hpp"

namespace {

#ifdef KELVO_PROGRAM

namespace fs = std::filesystem;
using kelvo_base::Json;
using kelvo_fake_model_server::chat_completions_text;
using kelvo_fake_model_server::chat_completions_tool_call;
using kelvo_fake_model_server::FakeModelServer;

class StatsProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* dir : {"home", "config", "work"}) fs::create_directories(scratch_.path() / dir);
    root_ = fs::canonical(scratch_.path());
    std::ofstream(root_ / "work" / "README.md") << "read me first\n";
    std::ofstream(config() / "config.toml")
        << fake_provider_toml(server_.base_url());
  }

  fs::path config() const { return root_ / "config"; }

  kelvo_base::ProcessOutput kelvo(std::vector<std::string> words) {
    auto o = kelvo_program_options(std::move(words), root_ / "work",
                                   {{"HOME", (root_ / "home").string()},
                                    {"KELVO_CONFIG_DIR", config().string()},
                                    {"KELVO_DATA_DIR", config().string()},
                                    {"TZ", "UTC"}});
    auto output = runtime_.block_on(kelvo_base::run_process(o, kRunLimit, ""));
    EXPECT_FALSE(output.timed_out) << "kelvo did not end within the limit";
    return output;
  }

  // Runs `words` and expects success; its standard output.
  std::string ok(std::vector<std::string> words) {
    std::string shown;
    for (const auto& word : words) shown += word + " ";
    auto run = kelvo(std::move(words));
    EXPECT_EQ(run.status.code, 0) << shown << run.stderr_bytes;
    return run.stdout_bytes;
  }

  // Two exec runs: one calls a tool, both report usage (5 prompt, 4
  // completion tokens per answer).
  void two_runs() {
    server_.enqueue(chat_completions_tool_call("call_1", "exec_command", Json{{"cmd", "cat README.md"}}));
    server_.enqueue(chat_completions_text("read it"));
    ASSERT_EQ(ok({"exec", "show the readme"}), "read it");
    server_.enqueue(chat_completions_text("hello"));
    ASSERT_EQ(ok({"exec", "say hello"}), "hello");
  }

  fs::path usage_database() const { return config() / "analytics" / "usage.sqlite3"; }

  // Another process's connection to the usage store, once the server (which
  // opens it on a thread of its own) has made its tables; it never empties
  // the log as it closes, as an exit leaves it.
  sqlite3* open_as_other_process() {
    const fs::path database = usage_database();
    for (int i = 0; i < 500 && !fs::exists(database); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    sqlite3* other = nullptr;
    EXPECT_EQ(sqlite3_open(database.c_str(), &other), SQLITE_OK);
    sqlite3_busy_timeout(other, 5000);
    sqlite3_db_config(other, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    for (int i = 0; i < 500; ++i) {
      if (sqlite3_exec(other, "SELECT 1 FROM token_usage LIMIT 1", nullptr, nullptr, nullptr) == SQLITE_OK) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return other;
  }

  // 300 commits of one row each: over 512 KiB of log.
  static void fill_log(sqlite3* other) {
    for (int i = 0; i < 300; ++i) {
      const std::string sql =
          "INSERT INTO token_usage (thread_id, turn_id, provider, model, recorded_at_ms, prompt_tokens, "
          "completion_tokens, total_tokens, cached_prompt_tokens) VALUES ('other', 'turn-" +
          std::to_string(i) + "', 'p', 'm', 1, 1, 1, 2, 0)";
      ASSERT_EQ(sqlite3_exec(other, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(other);
    }
  }

  // Two turns of `thread` on a stdio app server, each to its "turn/completed".
  void two_turns(kelvo_cli_test::AppServerChild& server, const std::string& thread) {
    for (int id : {10, 11}) {
      server_.enqueue(chat_completions_text("answer " + std::to_string(id)));
      server.send(id, "turn/start", R"({"threadId":")" + thread + R"(","prompt":"say it"})");
      ASSERT_NE(server.wait_turn_completed(), "") << "no turn/completed";
    }
  }

  // One number the usage store answers `sql` with, -1 for none.
  int usage_count(const char* sql) const {
    sqlite3* reader = nullptr;
    EXPECT_EQ(sqlite3_open_v2(usage_database().c_str(), &reader, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* statement = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(reader, sql, -1, &statement, nullptr), SQLITE_OK) << sql;
    const int n = sqlite3_step(statement) == SQLITE_ROW ? sqlite3_column_int(statement, 0) : -1;
    sqlite3_finalize(statement);
    sqlite3_close(reader);
    return n;
  }

  FakeModelServer server_;
  kelvo_base::testing::TempDir scratch_;
  fs::path root_;
  kelvo_base::Runtime runtime_{{.worker_threads = 2}};
};

TEST_F(StatsProgram, ExecRunsAreCountedLiveAndByBackfill) {
  two_runs();
  ASSERT_TRUE(fs::exists(config() / "analytics" / "usage.sqlite3"));

  const std::string summary = ok({"stats", "summary"});
  EXPECT_EQ(summary.rfind("sessions 2  turns 2 (2 completed, 0 failed)\ntool calls 1 (0 errors)\ntokens ", 0), 0u)
      << summary;
  EXPECT_NE(summary.find("\nmost called tool: exec_command\n"), std::string::npos) << summary;

  // Backfill over the stored threads finds the same turns; a second run reads nothing new.
  const std::string first = ok({"stats", "backfill"});
  EXPECT_EQ(first.rfind("scanned 2 file(s), ingested ", 0), 0u) << first;
  EXPECT_NE(first.find(" skipped 0 by offset, enriched 2 session(s), pruned 0 row(s), refreshed "), std::string::npos)
      << first;
  const std::string second = ok({"stats", "backfill"});
  EXPECT_EQ(second.rfind("scanned 2 file(s), ingested 0 line(s), skipped ", 0), 0u) << second;
  EXPECT_EQ(ok({"stats", "summary"}), summary);
  ok({"stats", "backfill", "--rebuild"});
  EXPECT_EQ(ok({"stats", "summary"}), summary);

  Json json = kelvo_base::parse_json(ok({"stats", "summary", "--json", "--since", "7d"}));
  EXPECT_EQ(json.at("turnCount"), Json(2));
  EXPECT_EQ(json.at("completedTurnCount"), Json(2));
  EXPECT_EQ(json.at("toolCallCount"), Json(1));
  EXPECT_EQ(json.at("sessionCount"), Json(2));
  EXPECT_EQ(json.at("mostCalledTool"), Json("exec_command"));
  EXPECT_GT(json.at("totalTokens").as_u64().value_or(0), 0u);
  EXPECT_EQ(ok({"stats", "summary", "--until=2000-01-01"}).rfind("sessions 2  turns 0 (0 completed, 0 failed)\n", 0),
            0u);

  const std::string tools = ok({"stats", "tools"});
  EXPECT_EQ(tools.substr(0, tools.find('\n')),
            "tool                       calls  errors     p50ms     p95ms     p99ms");
  EXPECT_EQ(tools.find("\nexec_command                   1       0 "), tools.find('\n')) << tools;

  const std::string sessions = ok({"stats", "sessions"});
  EXPECT_EQ(sessions.substr(0, sessions.find('\n')),
            "thread                                   turns   tools   errors     tokens");
  EXPECT_EQ(std::count(sessions.begin(), sessions.end(), '\n'), 3) << sessions;

  Json models = kelvo_base::parse_json(ok({"stats", "tokens", "--group", "model", "--json"}));
  ASSERT_EQ(models.size(), 1u);
  const Json& model = models.get_array().front();
  EXPECT_EQ(model.at("group"), Json("fake-model"));
  EXPECT_EQ(model.at("turnCount"), Json(2));

  const fs::path exported = root_ / "usage.jsonl";
  const std::string export_line = ok({"stats", "export", "--output", exported.string()});
  const std::string text = kelvo_base::read_file(exported);
  const auto lines = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  EXPECT_EQ(export_line, "exported " + std::to_string(lines) + " record(s) to " + exported.string() + "\n");
  EXPECT_EQ(lines, 5u) << text;  // two turns, one tool call, two token rows
  EXPECT_EQ(text.rfind("{\"kind\":\"turn\",\"schemaVersion\":1,", 0), 0u) << text;
  EXPECT_EQ(ok({"stats", "export"}), text);
}

// A turn's usage that waits for the database (another process holds its
// write lock longer than an event's handling may take) is still written
// before the run ends, as a plain answer's run ends early otherwise.
TEST_F(StatsProgram, ATurnWrittenAfterTheDatabaseWasBusyIsCounted) {
  server_.enqueue(chat_completions_text("first"));
  ASSERT_EQ(ok({"exec", "one"}), "first");
  const fs::path database = config() / "analytics" / "usage.sqlite3";
  ASSERT_TRUE(fs::exists(database));

  sqlite3* holder = nullptr;
  ASSERT_EQ(sqlite3_open(database.c_str(), &holder), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(holder, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  // Past the two seconds an event's handling may take, within the five the
  // writer waits for the lock.
  std::thread release([holder] {
    std::this_thread::sleep_for(std::chrono::milliseconds(2600));
    sqlite3_exec(holder, "COMMIT", nullptr, nullptr, nullptr);
  });
  server_.enqueue(chat_completions_text("second"));
  const std::string second = ok({"exec", "two"});
  release.join();
  sqlite3_close(holder);
  EXPECT_EQ(second, "second");
  const std::string summary = ok({"stats", "summary"});
  EXPECT_EQ(summary.rfind("sessions 2  turns 2 (2 completed, 0 failed)\n", 0), 0u) << summary;
}

// A resumed run opens the store while it loads the thread, before its turn's
// first event: the turn is counted all the same, on the one session.
TEST_F(StatsProgram, AResumedRunsTurnIsCounted) {
  server_.enqueue(chat_completions_text("first"));
  ASSERT_EQ(ok({"exec", "one"}), "first");
  server_.enqueue(chat_completions_text("again"));
  ASSERT_EQ(ok({"exec", "resume", "--last", "two"}), "again");
  const std::string summary = ok({"stats", "summary"});
  EXPECT_EQ(summary.rfind("sessions 1  turns 2 (2 completed, 0 failed)\n", 0), 0u) << summary;
}

// An app server opens the store once for all its turns: the write-ahead log
// another writer grew meanwhile is copied in and emptied at its next turn,
// not left for every later process to read back, and no row of either
// writer is lost.
TEST_F(StatsProgram, AnAppServerEmptiesALargeLogAtItsNextTurn) {
  const fs::path log = usage_database().string() + "-wal";
  kelvo_cli_test::AppServerChild server(root_);
  const std::string thread = kelvo_cli_test::start_thread_in_work(server, root_);
  ASSERT_FALSE(thread.empty());
  const auto turn = [&](int id, const std::string& answer) {
    server_.enqueue(chat_completions_text(answer));
    server.send(id, "turn/start", R"({"threadId":")" + thread + R"(","prompt":"say it"})");
    ASSERT_NE(server.wait_turn_completed(), "") << "no turn/completed";
  };
  turn(10, "first");

  // The server records the first turn's usage after the client hears of
  // the turn's end, maybe while the other process writes.
  sqlite3* other = open_as_other_process();
  ASSERT_NE(other, nullptr);
  fill_log(other);
  sqlite3_close(other);
  ASSERT_GT(fs::file_size(log), 512u * 1024);

  turn(11, "second");
  EXPECT_EQ(server.finish(), 0);
  // What the second turn commits after the emptying stays (how many commits
  // that is depends on how the writer batches, so on the machine's load);
  // left unemptied the log would hold all of the other writer's 512 KiB.
  EXPECT_LT(fs::file_size(log), 256u * 1024);
  EXPECT_EQ(usage_count("SELECT COUNT(*) FROM token_usage WHERE thread_id = 'other'"), 300);
  EXPECT_EQ(usage_count("SELECT COUNT(*) FROM turns WHERE status = 'completed'"), 2);
}

TEST_F(StatsProgram, AnAppServerThatEndsKeepsWhatTurnsQueuedBehindABusyDatabase) {
  const fs::path log = usage_database().string() + "-wal";
  kelvo_cli_test::AppServerChild server(root_);
  const std::string thread = kelvo_cli_test::start_thread_in_work(server, root_);
  ASSERT_FALSE(thread.empty());
  // Another process leaves a large log, then holds the write lock through
  // both turns: the first turn's rows wait for it, and the second turn's
  // events queue behind them while the client hears of both ends.
  sqlite3* other = open_as_other_process();
  ASSERT_NE(other, nullptr);
  fill_log(other);
  ASSERT_GT(fs::file_size(log), 512u * 1024);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(other);
  two_turns(server, thread);
  if (HasFatalFailure()) return;
  // The client goes, and only then the lock.
  server.close_input();
  ASSERT_EQ(sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(other);
  EXPECT_EQ(server.finish(), 0);

  EXPECT_EQ(usage_count("SELECT COUNT(*) FROM turns WHERE status = 'completed'"), 2);
  // The second turn's start, written after the first turn's rows, empties
  // the log the first turn's start found locked.
  EXPECT_LT(fs::file_size(log), 256u * 1024);
}

// The client goes while another process holds the usage database's write
// lock: the server's end waits for the usage writer within its drain
// time-out, trying a batch that the lock kept out past the store's own 5 s
// busy time-out again, so every turn is counted. A lock held past that
// drain time-out ends the server at it all the same, saying what was not
// written.
TEST_F(StatsProgram, AnAppServerEndWaitsForTheUsageWriterWithinItsDrainTime) {
  struct Case {
    int drain_ms;
    int hold_ms;  // after the input ends; 0: past the server's exit
    int counted;
  };
  const Case cases[] = {
      {5000, 3500, 2},    // past the 2 s a handling may wait
      {12000, 10000, 2},  // past two of the store's busy time-outs
      {3000, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hold_ms);
    fs::remove_all(config() / "analytics");
    std::ofstream(config() / "config.toml") << fake_provider_toml(server_.base_url()) << "\n[lifecycle]\n"
                                            << "shutdown_drain_timeout_ms = " << c.drain_ms << "\n";
    const fs::path errors = root_ / "server.err";
    kelvo_cli_test::AppServerChild server(root_, {"app-server"}, {}, {}, errors);
    const std::string thread = kelvo_cli_test::start_thread_in_work(server, root_);
    ASSERT_FALSE(thread.empty());
    sqlite3* other = open_as_other_process();
    ASSERT_NE(other, nullptr);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(other);
    two_turns(server, thread);
    if (HasFatalFailure()) return;
    server.close_input();
    std::optional<int> status;
    if (c.hold_ms != 0) {
      EXPECT_FALSE(server.wait_within(std::chrono::milliseconds(c.hold_ms))) << "ended before the lock went";
      ASSERT_EQ(sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
      status = server.wait_within(std::chrono::seconds(30));
    } else {
      status = server.wait_within(std::chrono::milliseconds(c.drain_ms + 2500));
      EXPECT_TRUE(status) << "held past its drain time-out";
      if (!status) status = server.finish();
      ASSERT_EQ(sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    }
    sqlite3_close(other);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;

    EXPECT_EQ(usage_count("SELECT COUNT(*) FROM turns WHERE status = 'completed'"), c.counted);
    const std::string said = kelvo_base::read_file_if_exists(errors).value_or("");
    EXPECT_EQ(said.find("warning: usage rows not written to " + usage_database().string() + ": ") != std::string::npos,
              c.counted == 0)
        << said;
  }
}

// Another process holds the write lock while it makes the usage tables,
// from before the server first opens the database until past the store's
// 5 s busy time-out, through both turns: the server keeps their rows and
// opens the database again, so both are counted. A lock that outlasts the
// server ends it within its drain time-out all the same (its open waits no
// longer), saying what was not written.
TEST_F(StatsProgram, AnAppServerWhoseFirstOpenMetALockOpensTheDatabaseAgain) {
  constexpr int kDrainMs = 3000;
  std::ofstream(config() / "config.toml") << fake_provider_toml(server_.base_url()) << "\n[lifecycle]\n"
                                          << "shutdown_drain_timeout_ms = " << kDrainMs << "\n";
  for (const bool released_during_turns : {true, false}) {
    SCOPED_TRACE(released_during_turns);
    fs::remove_all(config() / "analytics");
    fs::create_directories(usage_database().parent_path());
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(usage_database().c_str(), &other), SQLITE_OK);
    sqlite3_db_config(other, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    ASSERT_EQ(sqlite3_exec(other, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(other);
    ASSERT_EQ(sqlite3_exec(other, "CREATE TABLE making (x)", nullptr, nullptr, nullptr), SQLITE_OK);
    const auto held_from = std::chrono::steady_clock::now();
    const fs::path errors = root_ / "server.err";
    kelvo_cli_test::AppServerChild server(root_, {"app-server"}, {}, {}, errors);
    const std::string thread = kelvo_cli_test::start_thread_in_work(server, root_);
    ASSERT_FALSE(thread.empty());
    two_turns(server, thread);
    std::optional<int> status;
    if (released_during_turns) {
      // Held on until the first open has given up (the lock was taken first).
      std::this_thread::sleep_until(held_from + std::chrono::milliseconds(7000));
      EXPECT_EQ(sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
      server.close_input();
      status = server.wait_within(std::chrono::seconds(30));
    } else {
      server.close_input();
      status = server.wait_within(std::chrono::milliseconds(kDrainMs + 2500));
      EXPECT_TRUE(status) << "held past its drain time-out";
      if (!status) status = server.finish();
      EXPECT_EQ(sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    }
    sqlite3_close(other);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;

    const std::string summary = ok({"stats", "summary"});
    EXPECT_EQ(summary.rfind(released_during_turns ? "sessions 1  turns 2 (2 completed, 0 failed)\n"
                                                  : "sessions 0  turns 0 (0 completed, 0 failed)\n",
                            0),
              0u)
        << summary;
    const std::string said = kelvo_base::read_file_if_exists(errors).value_or("");
    EXPECT_EQ(said.find("usage analytics disabled"), std::string::npos) << said;
    EXPECT_EQ(said.find("warning: usage rows not written to the usage store: ") != std::string::npos,
              !released_during_turns)
        << said;
  }
}

// The same through `kelvo app-server --remote`, which serves until a stop
// signal: its end keeps what the turns queued behind the busy database.
TEST_F(StatsProgram, ARemoteAppServerThatEndsKeepsWhatTurnsQueuedBehindABusyDatabase) {
  namespace asio = boost::asio;
  namespace websocket = boost::beast::websocket;
  const fs::path banner_file = root_ / "remote.err";
  kelvo_cli_test::AppServerChild server(
      root_, {"app-server", "--remote", "--listen", "ws://127.0.0.1:0", "--print-qr=false", "--auth-token", "t-1"}, {},
      {}, banner_file);
  const std::string prefix = "Remote app-server listening at 127.0.0.1:";
  std::string banner;
  for (int i = 0; i < 1500 && banner.rfind(prefix, 0) != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    banner = kelvo_base::read_file_if_exists(banner_file).value_or("");
  }
  ASSERT_EQ(banner.rfind(prefix, 0), 0u) << banner;
  asio::io_context io;
  websocket::stream<asio::ip::tcp::socket> ws(io);
  ws.next_layer().connect({asio::ip::make_address("127.0.0.1"),
                           static_cast<std::uint16_t>(std::stoi(banner.substr(prefix.size())))});
  ws.set_option(websocket::stream_base::decorator([](websocket::request_type& request) {
    request.set(boost::beast::http::field::sec_websocket_protocol, "kelvo.remote.v1, bearer.t-1");
  }));
  ws.handshake("127.0.0.1", "/");
  // Sends a request; the answer to it, or the first notification `method`
  // when `id` is 0.
  const auto call = [&](int id, const std::string& method, const std::string& params) {
    if (id != 0) {
      ws.write(asio::buffer(R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":")" + method +
                            R"(","params":)" + params + "}"));
    }
    for (;;) {
      boost::beast::flat_buffer buffer;
      ws.read(buffer);
      Json message = kelvo_base::parse_json(boost::beast::buffers_to_string(buffer.data()));
      const Json* got = message.find(id != 0 ? "id" : "method");
      if (got && *got == (id != 0 ? Json(id) : Json(method))) return message;
    }
  };
  const std::string work = (root_ / "work").string();
  call(1, "initialize", "{}");
  const Json created =
      call(2, "workspace/create", R"({"roots":[{"path":")" + work + R"("}],"defaultRootPath":")" + work + R"("})");
  const Json started = call(3, "thread/start",
                            R"({"workspaceId":")" + created.at("result").at("workspace").at("id").get_string() + R"("})");
  const std::string thread = started.at("result").at("thread").at("id").get_string();

  sqlite3* other = open_as_other_process();
  ASSERT_NE(other, nullptr);
  fill_log(other);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(other);
  for (int id : {10, 11}) {
    server_.enqueue(chat_completions_text("answer " + std::to_string(id)));
    call(id, "turn/start", R"({"threadId":")" + thread + R"(","prompt":"say it"})");
    call(0, "turn/completed", "");
  }
  // The client goes, the server is stopped, and only then the lock goes.
  ws.close(websocket::close_code::normal);
  server.signal(SIGTERM);
  ASSERT_EQ(sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(other);
  const int status = server.finish();
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;

  EXPECT_EQ(usage_count("SELECT COUNT(*) FROM turns WHERE status = 'completed'"), 2);
}

TEST_F(StatsProgram, BadWordsGetTheirMessagesBeforeAnyStoreOpens) {
  struct Case {
    std::vector<std::string> words;
    std::string message;
  };
  const Case cases[] = {
      {{"stats", "export", "--format", "csv"}, "only --format jsonl is supported"},
      {{"stats", "tokens", "--group", "days"},
       "unknown token grouping \"days\"; expected day, session, provider, model, or workspace"},
  };
  for (const Case& c : cases) {
    auto run = kelvo(c.words);
    EXPECT_EQ(run.status.code, 1) << c.message;
    EXPECT_NE(run.stderr_bytes.find(c.message), std::string::npos) << run.stderr_bytes;
  }
  EXPECT_FALSE(fs::exists(config() / "analytics"));

  auto date = kelvo({"stats", "summary", "--since", "7"});
  EXPECT_EQ(date.status.code, 1);
  EXPECT_NE(date.stderr_bytes.find("unrecognized date \"7\"; use 7d, 24h, or YYYY-MM-DD"), std::string::npos)
      << date.stderr_bytes;

  const std::string usage = ok({"stats", "everything"});
  EXPECT_EQ(usage.rfind("Usage:\n  kelvo stats backfill [--best-effort] [--rebuild] [--data-dir <dir>]\n", 0), 0u);
  EXPECT_EQ(usage.size(), 540u);
}

// The model names the tools it calls: a name holding an escape sequence is
// shown with its controls replaced in the tables, and kept exact in JSON.
TEST_F(StatsProgram, AToolNameWithControlsIsShownAsText) {
  const std::string name = "read\x1b]2;PWNED\x07";
  server_.enqueue(chat_completions_tool_call("call_1", name, Json::object()));
  server_.enqueue(chat_completions_text("done"));
  ASSERT_EQ(ok({"exec", "call it"}), "done");
  const std::string table = ok({"stats", "tools"});
  EXPECT_NE(table.find("read\xEF\xBF\xBD]2;PWNED\xEF\xBF\xBD "), std::string::npos) << table;
  EXPECT_EQ(table.find('\x1b'), std::string::npos) << table;
  const std::string summary = ok({"stats", "summary"});
  EXPECT_EQ(summary.find('\x1b'), std::string::npos) << summary;
  const Json rows = kelvo_base::parse_json(ok({"stats", "tools", "--json"}));
  ASSERT_TRUE(rows.is_array());
  ASSERT_FALSE(rows.get_array().empty());
  EXPECT_EQ(rows.get_array()[0].at("toolName"), Json(name));
}

TEST_F(StatsProgram, ACorruptEventLineStopsBackfillUnlessBestEffort) {
  server_.enqueue(chat_completions_text("hello"));
  ASSERT_EQ(ok({"exec", "say hello"}), "hello");
  fs::path events;
  for (const auto& entry : fs::recursive_directory_iterator(config() / "threads")) {
    if (entry.path().filename() == "events.jsonl") events = entry.path();
  }
  ASSERT_FALSE(events.empty());
  std::ofstream(events, std::ios::app) << "{not json\n";
  const std::string line_count = std::to_string(
      std::count(std::istreambuf_iterator<char>(std::ifstream(events).rdbuf()), std::istreambuf_iterator<char>(), '\n'));

  auto strict = kelvo({"stats", "backfill"});
  EXPECT_EQ(strict.status.code, 1);
  EXPECT_NE(strict.stderr_bytes.find("corrupt event at " + events.string() + ":" + line_count + ": "),
            std::string::npos)
      << strict.stderr_bytes;
  EXPECT_NE(strict.stderr_bytes.find("(rerun with --best-effort to skip)"), std::string::npos);

  auto lenient = kelvo({"stats", "backfill", "--best-effort"});
  EXPECT_EQ(lenient.status.code, 0) << lenient.stderr_bytes;
  EXPECT_EQ(lenient.stderr_bytes.rfind("warning: skipped " + events.string() + ":" + line_count + ": ", 0), 0u)
      << lenient.stderr_bytes;
}

#endif

}  // namespace
