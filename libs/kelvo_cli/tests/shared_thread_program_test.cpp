// One thread written by several `kelvo` processes at once, as a user does
// with the terminal UI in one terminal and `kelvo exec resume` in another:
// every acknowledged turn is read back exactly once, a turn that another live
// process runs is left to it, and a process that can no longer write its turn
// says so. The model is the fake model server; a prompt with "slow" in it
// stalls mid-answer until the test lets it go.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app_server_child.hpp"
#include "approval_exchange.hpp"
#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/files.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_base/process.hpp"
#include "kelvo_base/testing/scratch.hpp"
#include "kelvo_base/time.hpp"
#include "kelvo_ext_jsonl_thread_store/jsonl_thread_store.hpp"
#include "kelvo_fake_model_server/fake_model_server.hpp"
#include "program_path.hpp"

namespace {

#ifdef KELVO_PROGRAM

namespace fs = std::filesystem;
using kelvo_base::Json;
namespace fake = kelvo_fake_model_server;

// The text of the last user message of a Chat Completions request.
std::string last_prompt(const fake::RecordedRequest& request) {
  std::string prompt;
  try {
    const Json body = request.json();
    const Json* messages = body.find("messages");
    if (messages == nullptr || !messages->is_array()) return prompt;
    for (const Json& message : messages->get_array()) {
      const Json* role = message.find("role");
      const Json* content = message.find("content");
      if (role == nullptr || *role != Json("user") || content == nullptr) continue;
      if (const auto* text = content->if_string()) {
        prompt = *text;
      } else if (content->is_array()) {
        prompt.clear();
        for (const Json& part : content->get_array()) {
          if (const Json* t = part.find("text"); t != nullptr && t->if_string() != nullptr) prompt += *t->if_string();
        }
      }
    }
  } catch (const std::exception&) {
  }
  return prompt;
}

bool holds_tool_result(const fake::RecordedRequest& request) {
  try {
    const Json body = request.json();
    const Json* messages = body.find("messages");
    if (messages == nullptr || !messages->is_array()) return false;
    for (const Json& message : messages->get_array()) {
      if (const Json* role = message.find("role"); role != nullptr && *role == Json("tool")) return true;
    }
  } catch (const std::exception&) {
  }
  return false;
}

// One Chat Completions reply with an answer and a read_file call.
fake::ScriptedResponse answer_and_read() {
  const auto chunk = [](Json delta, Json finish) {
    return fake::sse_frame(kelvo_base::to_json_string(
        Json{{"id", "chatcmpl-fake"},
             {"object", "chat.completion.chunk"},
             {"model", "fake-model"},
             {"choices", Json::array({Json{{"index", 0}, {"delta", std::move(delta)}, {"finish_reason", std::move(finish)}}})}}));
  };
  const Json call{{"index", 0},
                  {"id", "call_read"},
                  {"type", "function"},
                  {"function", Json{{"name", "read_file"}, {"arguments", R"({"path":"notes.txt"})"}}}};
  return fake::ScriptedResponse::event_stream({chunk(Json{{"role", "assistant"}, {"content", "a first look"}}, nullptr),
                                               chunk(Json{{"tool_calls", Json::array({call})}}, nullptr),
                                               chunk(Json::object(), "tool_calls"), fake::sse_frame("[DONE]")});
}

// A process run to its end on a thread of its own.
class Background {
 public:
  explicit Background(kelvo_base::ProcessOptions options)
      : thread_([this, options = std::move(options)] {
          kelvo_base::Runtime runtime({.worker_threads = 1});
          output_ = runtime.block_on(kelvo_base::run_process(options, kRunLimit, ""));
          done_.store(true);
        }) {}
  ~Background() {
    if (thread_.joinable()) thread_.join();
  }
  const kelvo_base::ProcessOutput& wait() {
    if (thread_.joinable()) thread_.join();
    return output_;
  }
  bool done() const { return done_.load(); }

 private:
  std::atomic<bool> done_{false};
  kelvo_base::ProcessOutput output_;
  std::thread thread_;
};

class SharedThreadProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* dir : {"home", "config", "work"}) fs::create_directories(scratch_.path() / dir);
    root_ = fs::canonical(scratch_.path());
    server_.set_fallback([this](const fake::RecordedRequest& request) {
      const std::string prompt = last_prompt(request);
      // Many small deltas: many item events from every process.
      fake::ScriptedResponse reply = fake::chat_completions_text("answer: " + prompt);
      reply.split_every(7);
      if (prompt.find("slow") != std::string::npos) {
        reply.body.insert(reply.body.begin() + 2, fake::BodyStep{fake::BodyStep::Kind::Stall, {}, {}});
      }
      // "answer, then read" answers and reads a file in one reply; the
      // model's next request (the file's contents) stalls.
      if (prompt.find("answer, then read") != std::string::npos) {
        if (!holds_tool_result(request)) return answer_and_read();
        reply.body.insert(reply.body.begin() + 1, fake::BodyStep{fake::BodyStep::Kind::Stall, {}, {}});
      }
      return reply;
    });
    kelvo_base::write_file_atomic(root_ / "config" / "config.toml", fake_provider_toml(server_.base_url()), 0600);
  }

  fs::path threads() const { return root_ / "config" / "threads"; }

  kelvo_base::ProcessOptions options(std::vector<std::string> words) const {
    return kelvo_program_options(std::move(words), root_ / "work",
                                 {{"HOME", (root_ / "home").string()},
                                  {"KELVO_CONFIG_DIR", (root_ / "config").string()},
                                  {"KELVO_DATA_DIR", (root_ / "config").string()}});
  }

  kelvo_base::ProcessOutput kelvo(std::vector<std::string> words) {
    kelvo_base::Runtime runtime({.worker_threads = 1});
    auto output = runtime.block_on(kelvo_base::run_process(options(std::move(words)), kRunLimit, ""));
    EXPECT_FALSE(output.timed_out);
    return output;
  }

  // Starts the thread with one turn; its id.
  std::string start_thread() {
    const auto run = kelvo({"exec", "turn zero"});
    EXPECT_EQ(run.status.code, 0) << run.stderr_bytes;
    EXPECT_EQ(run.stdout_bytes, "answer: turn zero");
    for (const auto& entry : fs::directory_iterator(threads())) {
      if (fs::exists(entry.path() / "metadata.json")) return entry.path().filename().string();
    }
    ADD_FAILURE() << "no thread stored";
    return {};
  }

  // Lets the stalled answers go until `run` ends: a stall that its answer
  // reaches only after a release is released by the next.
  const kelvo_base::ProcessOutput& finish(Background& run) {
    while (!run.done()) {
      server_.release_stalls();
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return run.wait();
  }

  // Waits until the model was asked `count` times in all.
  void wait_for_requests(std::size_t count) {
    ASSERT_TRUE(server_.wait_for_requests(count, std::chrono::seconds(60))) << server_.request_count();
  }

  // The lines of a log; every one must be a JSON value.
  static std::vector<Json> log_lines(const fs::path& path) {
    std::vector<Json> out;
    const std::string text = read_all(path);
    std::size_t start = 0;
    while (start < text.size()) {
      std::size_t end = text.find('\n', start);
      EXPECT_NE(end, std::string::npos) << path << " ends mid-line";
      if (end == std::string::npos) end = text.size();
      const std::string line = text.substr(start, end - start);
      EXPECT_FALSE(line.empty()) << path << " has an empty line at byte " << start;
      if (!line.empty()) {
        try {
          out.push_back(kelvo_base::parse_json(line));
        } catch (const std::exception& error) {
          ADD_FAILURE() << path << ": " << error.what() << " in " << line;
        }
      }
      start = end + 1;
    }
    return out;
  }

  // The latest lifecycle state of each turn of a thread folder.
  static std::map<std::string, std::vector<std::string>> lifecycle_states(const fs::path& folder) {
    std::map<std::string, std::vector<std::string>> out;
    for (const Json& record : log_lines(folder / "extension_state.jsonl")) {
      const Json* value = record.find("value");
      if (value == nullptr) continue;
      const Json* turn = value->find("turnId");
      const Json* state = value->find("state");
      if (turn == nullptr || state == nullptr || turn->if_string() == nullptr || state->if_string() == nullptr) continue;
      out[*turn->if_string()].push_back(*state->if_string());
    }
    return out;
  }

  // What a thread folder holds agrees with itself: every prompt of `prompts`
  // once, each with its answer once, every turn ended as completed, item
  // numbers unique and rising, the metadata's count and the history index
  // matching the events. The index lists turns by the earliest time any of
  // the turn's events carries (then id): processes resuming at once may append
  // a start they stamped earlier after another's, and a turn's first item may
  // be stamped before its start, so neither the log's line order nor the start
  // events' stamps alone are the order to expect.
  void expect_whole_thread(const std::string& id, const std::vector<std::string>& prompts) {
    const fs::path folder = threads() / id;
    std::map<std::string, int> user_messages;
    std::map<std::string, int> answers;
    std::vector<std::string> started;
    std::map<std::string, kelvo_base::DateTime> earliest;
    const auto stamped = [&](const Json& event) {
      const Json* turn = event.find("turn_id");
      const Json* time = event.find("timestamp");
      if (turn == nullptr || time == nullptr || turn->if_string() == nullptr || time->if_string() == nullptr) return;
      const kelvo_base::DateTime at = kelvo_base::parse_rfc3339(*time->if_string());
      auto [it, fresh] = earliest.emplace(*turn->if_string(), at);
      if (!fresh && at < it->second) it->second = at;
    };
    std::set<std::string> completed;
    std::size_t messages = 0;
    for (const Json& envelope : log_lines(folder / "events.jsonl")) {
      const std::string kind(envelope.find("kind") != nullptr ? envelope.find("kind")->as_str().value_or("") : "");
      const Json* event = envelope.find("event");
      if (kind == "turn.started") started.push_back(envelope.at("turn_id").get_string());
      // The kinds the index reads, each payload held under its type's name.
      const bool indexed_kind = kind == "turn.started" || kind == "turn.transcript_item_appended" ||
                                kind == "turn.completed" || kind == "turn.failed" || kind == "turn.interrupted";
      if (indexed_kind && event != nullptr && event->is_object() && event->get_object().size() == 1) {
        stamped(event->get_object().begin()->second);
      }
      if (kind == "turn.completed") completed.insert(envelope.at("turn_id").get_string());
      if (kind != "turn.transcript_item_appended" || event == nullptr) continue;
      const std::string text = kelvo_base::to_json_string(*event);
      const bool user = text.find("\"item_type\":\"user_message\"") != std::string::npos;
      const bool assistant = text.find("\"item_type\":\"assistant_message\"") != std::string::npos;
      for (const auto& prompt : prompts) {
        if (user && text.find("\"" + prompt + "\"") != std::string::npos) ++user_messages[prompt];
        if (assistant && text.find("answer: " + prompt + "\"") != std::string::npos) ++answers[prompt];
      }
      if (user || assistant) ++messages;
    }
    for (const auto& prompt : prompts) {
      EXPECT_EQ(user_messages[prompt], 1) << prompt;
      EXPECT_EQ(answers[prompt], 1) << prompt;
    }
    EXPECT_EQ(started.size(), prompts.size());
    EXPECT_EQ(completed.size(), prompts.size());

    std::uint64_t last_seq = 0;
    for (const Json& event : log_lines(folder / "item_events.jsonl")) {
      const std::uint64_t seq = event.at("seq").as_u64().value_or(0);
      EXPECT_GT(seq, last_seq) << "item event numbers repeat or fall";
      last_seq = seq;
      stamped(event);
    }

    for (const auto& [turn, states] : lifecycle_states(folder)) {
      EXPECT_EQ(states.back(), "completed") << turn;
      for (const auto& state : states) EXPECT_NE(state, "recovery_needed") << turn;
    }

    const Json metadata = kelvo_base::parse_json(read_all(folder / "metadata.json"));
    EXPECT_EQ(metadata.at("message_count").as_u64(), messages);

    kelvo_base::Runtime runtime({.worker_threads = 1});
    auto store = kelvo_ext_jsonl_thread_store::make_thread_store(threads());
    std::vector<std::string> indexed;
    std::optional<std::string> before;
    do {
      kelvo_api::thread::ThreadHistoryPageRequest request;
      request.before = before;
      request.limit = 100;
      request.max_bytes = 1 << 24;
      auto page = runtime.block_on(store->read_history_page(id, request));
      ASSERT_TRUE(page.has_value());
      std::vector<std::string> ids;
      for (const auto& turn : page->turns) {
        ids.push_back(turn.turn_id);
        EXPECT_EQ(turn.status, kelvo_api::thread::history::ThreadHistoryTurnStatus::Completed) << turn.turn_id;
      }
      indexed.insert(indexed.begin(), ids.begin(), ids.end());
      before = page->before;
    } while (before);
    std::vector<std::pair<kelvo_base::DateTime, std::string>> first_stamps;
    for (const auto& turn : started) first_stamps.emplace_back(earliest.at(turn), turn);
    std::sort(first_stamps.begin(), first_stamps.end());
    std::vector<std::string> by_first_stamp;
    for (const auto& [time, turn] : first_stamps) by_first_stamp.push_back(turn);
    EXPECT_EQ(indexed, by_first_stamp);
  }

  kelvo_base::testing::TempDir scratch_;
  fs::path root_;
  fake::FakeModelServer server_;
};

TEST_F(SharedThreadProgram, ResumesAtOnceKeepEveryTurnOnce) {
  const std::string id = start_thread();
  std::vector<std::string> prompts{"turn zero"};
  std::vector<std::unique_ptr<Background>> runs;
  for (int i = 1; i <= 4; ++i) {
    prompts.push_back("turn " + std::to_string(i));
    runs.push_back(std::make_unique<Background>(options({"exec", "resume", id, prompts.back()})));
  }
  for (std::size_t i = 0; i < runs.size(); ++i) {
    const auto& run = runs[i]->wait();
    EXPECT_EQ(run.status.code, 0) << run.stderr_bytes;
    EXPECT_EQ(run.stdout_bytes, "answer: " + prompts[i + 1]);
  }
  expect_whole_thread(id, prompts);
}

// `resume --last` takes the thread written last, by whichever process: a
// turn's prompt makes its thread the last at once, while another process's
// turn on an older thread is still running.
TEST_F(SharedThreadProgram, ResumeLastTakesTheThreadAnyProcessWroteLast) {
  const std::string older = start_thread();
  ASSERT_EQ(kelvo({"exec", "turn one"}).status.code, 0);
  std::string newer;
  for (const auto& entry : fs::directory_iterator(threads())) {
    const std::string name = entry.path().filename().string();
    if (name != older && fs::exists(entry.path() / "metadata.json")) newer = name;
  }
  ASSERT_FALSE(newer.empty());
  const auto holds = [&](const std::string& id, const std::string& prompt) {
    return read_all(threads() / id / "events.jsonl").find("\"" + prompt + "\"") != std::string::npos;
  };

  Background slow(options({"exec", "resume", older, "slow turn"}));
  wait_for_requests(3);
  const auto meanwhile = kelvo({"exec", "resume", "--last", "meanwhile"});
  EXPECT_EQ(meanwhile.status.code, 0) << meanwhile.stderr_bytes;
  EXPECT_TRUE(holds(older, "meanwhile"));
  EXPECT_FALSE(holds(newer, "meanwhile"));
  const auto& finished = finish(slow);
  EXPECT_EQ(finished.status.code, 0) << finished.stderr_bytes;

  ASSERT_EQ(kelvo({"exec", "resume", newer, "turn two"}).status.code, 0);
  const auto after = kelvo({"exec", "resume", "--last", "after"});
  EXPECT_EQ(after.status.code, 0) << after.stderr_bytes;
  EXPECT_TRUE(holds(newer, "after"));
  EXPECT_FALSE(holds(older, "after"));
  expect_whole_thread(older, {"turn zero", "slow turn", "meanwhile"});
}

TEST_F(SharedThreadProgram, ATurnAnotherProcessRunsIsLeftToIt) {
  const std::string id = start_thread();
  Background slow(options({"exec", "resume", id, "slow turn"}));
  wait_for_requests(2);

  // Another process resumes the thread and runs a turn beside it.
  const auto quick = kelvo({"exec", "resume", id, "quick turn"});
  EXPECT_EQ(quick.status.code, 0) << quick.stderr_bytes;
  EXPECT_EQ(quick.stdout_bytes, "answer: quick turn");
  for (const auto& [turn, states] : lifecycle_states(threads() / id)) {
    for (const auto& state : states) EXPECT_NE(state, "recovery_needed") << turn;
  }

  {
    kelvo_cli_test::AppServerChild server(root_);
    server.call("initialize", R"({"clientInfo":{"name":"test","version":"1"}})");
    for (const std::string method : {"thread/archive", "thread/delete"}) {
      const Json refused = server.call(method, R"({"threadId":")" + id + R"("})");
      const Json* error = refused.find("error");
      ASSERT_NE(error, nullptr) << method << ": " << kelvo_base::to_json_string(refused);
      EXPECT_NE(kelvo_base::to_json_string(*error).find("thread is still running"), std::string::npos)
          << kelvo_base::to_json_string(*error);
    }
    server.finish();
  }
  ASSERT_TRUE(fs::exists(threads() / id / "metadata.json"));

  const auto& ended = finish(slow);
  EXPECT_EQ(ended.status.code, 0) << ended.stderr_bytes;
  EXPECT_EQ(ended.stdout_bytes, "answer: slow turn");
  expect_whole_thread(id, {"turn zero", "slow turn", "quick turn"});

  kelvo_cli_test::AppServerChild server(root_);
  server.call("initialize", R"({"clientInfo":{"name":"test","version":"1"}})");
  const Json archived = server.call("thread/archive", R"({"threadId":")" + id + R"("})");
  EXPECT_EQ(archived.find("error"), nullptr) << kelvo_base::to_json_string(archived);
  server.finish();

  // Resumed by id once archived: said so, with the way back.
  const auto resumed = kelvo({"exec", "resume", id, "later"});
  EXPECT_NE(resumed.status.code, 0);
  EXPECT_NE(resumed.stderr_bytes.find("thread \"" + id + "\" is archived; to restore it, move "),
            std::string::npos)
      << resumed.stderr_bytes;
}

TEST_F(SharedThreadProgram, AWriterThatLosesItsThreadFailsItsTurn) {
  const std::string id = start_thread();
  Background slow(options({"exec", "resume", id, "slow turn"}));
  wait_for_requests(2);
  // Removed from outside (another program, the user's shell). The writer may
  // put a file back while the folder goes ("Directory not empty"): remove
  // again, as a user's second `rm -rf` would.
  std::error_code removing;
  for (int attempt = 0; attempt < 100; ++attempt) {
    fs::remove_all(threads() / id, removing);
    if (!removing && !fs::exists(threads() / id)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_FALSE(fs::exists(threads() / id)) << removing.message();
  const auto& ended = finish(slow);
  EXPECT_NE(ended.status.code, 0);
  EXPECT_EQ(ended.stdout_bytes, "");
  EXPECT_NE(ended.stderr_bytes.find("turn could not be saved to thread " + id), std::string::npos)
      << ended.stderr_bytes;
}

TEST_F(SharedThreadProgram, AfterACrashArchiveSaysHowToRecover) {
  const std::string id = start_thread();
  // Through a shell that tells its pid and becomes the program.
  const fs::path pid_file = root_ / "slow.pid";
  kelvo_base::ProcessOptions crashing = options({"exec", "resume", id, "slow turn"});
  crashing.args.insert(crashing.args.begin(),
                       {"-c", "echo $$ > " + pid_file.string() + " && exec \"$0\" \"$@\"", crashing.program});
  crashing.program = "/bin/sh";
  Background slow(crashing);
  wait_for_requests(2);
  const pid_t pid = std::stoi(read_all(pid_file));
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  EXPECT_EQ(slow.wait().status.signal, SIGKILL);

  kelvo_cli_test::AppServerChild server(root_);
  server.call("initialize", R"({"clientInfo":{"name":"test","version":"1"}})");
  const Json refused = server.call("thread/archive", R"({"threadId":")" + id + R"("})");
  ASSERT_NE(refused.find("error"), nullptr) << kelvo_base::to_json_string(refused);
  EXPECT_NE(kelvo_base::to_json_string(refused).find("left unfinished by a process that has ended; resume the thread "
                                                    "(kelvo exec resume " + id + ")"),
            std::string::npos)
      << kelvo_base::to_json_string(refused);

  // A resume takes the crashed turn over; then the thread may go.
  const auto resumed = kelvo({"exec", "resume", id, "after the crash"});
  EXPECT_EQ(resumed.status.code, 0) << resumed.stderr_bytes;
  EXPECT_EQ(resumed.stdout_bytes, "answer: after the crash");
  bool recovered = false;
  for (const auto& [turn, states] : lifecycle_states(threads() / id)) {
    recovered = recovered || states.back() == "recovery_needed";
  }
  EXPECT_TRUE(recovered);
  const Json archived = server.call("thread/archive", R"({"threadId":")" + id + R"("})");
  EXPECT_EQ(archived.find("error"), nullptr) << kelvo_base::to_json_string(archived);
  server.finish();
}

// The app server (as a front end runs it) and `exec resume` run turns on one
// thread at the same time.
TEST_F(SharedThreadProgram, AnAppServerAndExecShareAThread) {
  const std::string id = start_thread();
  kelvo_cli_test::AppServerChild server(root_);
  server.call("initialize", R"({"clientInfo":{"name":"test","version":"1"}})");
  const Json resumed = server.call("thread/resume", R"({"threadId":")" + id + R"("})");
  ASSERT_EQ(resumed.find("error"), nullptr) << kelvo_base::to_json_string(resumed);
  const Json started =
      server.call("turn/start", R"({"threadId":")" + id + R"(","prompt":"slow from the server"})");
  ASSERT_EQ(started.find("error"), nullptr) << kelvo_base::to_json_string(started);
  wait_for_requests(2);

  const auto quick = kelvo({"exec", "resume", id, "quick from exec"});
  EXPECT_EQ(quick.status.code, 0) << quick.stderr_bytes;
  EXPECT_EQ(quick.stdout_bytes, "answer: quick from exec");

  // The server's turn goes on once its answer is let go.
  std::atomic<bool> done{false};
  std::thread releasing([&] {
    while (!done.load()) {
      server_.release_stalls();
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  const std::vector<Json> seen = server.until("turn/completed");
  done.store(true);
  releasing.join();
  EXPECT_EQ(kelvo_cli_test::turn_status(seen), "completed") << kelvo_cli_test::completed_params(seen);
  server.finish();
  expect_whole_thread(id, {"turn zero", "slow from the server", "quick from exec"});
}

// The user messages of a Chat Completions request, in order, without the
// context blocks ("<skills>...") that a turn puts before its prompt.
std::vector<std::string> user_prompts(const fake::RecordedRequest& request) {
  std::vector<std::string> prompts;
  const Json body = request.json();
  for (const Json& message : body.at("messages").get_array()) {
    const Json* content = message.find("content");
    if (message.find("role") == nullptr || *message.find("role") != Json("user") || content == nullptr) continue;
    if (const auto* text = content->if_string(); text != nullptr && !text->starts_with("<")) prompts.push_back(*text);
  }
  return prompts;
}

// The app server keeps the thread's history between its turns; a turn that
// another process added in between reaches the server's next request too.
TEST_F(SharedThreadProgram, AnAppServersNextTurnSeesATurnExecAdded) {
  const std::string id = start_thread();
  kelvo_cli_test::AppServerChild server(root_);
  server.call("initialize", R"({"clientInfo":{"name":"test","version":"1"}})");
  ASSERT_EQ(server.call("thread/resume", R"({"threadId":")" + id + R"("})").find("error"), nullptr);
  const auto server_turn = [&](const std::string& prompt) {
    const Json started = server.call("turn/start", R"({"threadId":")" + id + R"(","prompt":")" + prompt + R"("})");
    ASSERT_EQ(started.find("error"), nullptr) << kelvo_base::to_json_string(started);
    const std::vector<Json> seen = server.until("turn/completed");
    ASSERT_FALSE(seen.empty());
  };
  server_turn("one from the server");
  const auto quick = kelvo({"exec", "resume", id, "from exec"});
  EXPECT_EQ(quick.status.code, 0) << quick.stderr_bytes;
  server_turn("two from the server");
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 4u);
  const std::vector<std::string> expected = {"turn zero", "one from the server", "from exec", "two from the server"};
  EXPECT_EQ(user_prompts(requests.back()), expected);
  server.finish();
  expect_whole_thread(id, expected);
}

// An app server killed in the middle of a turn: what it logged stays the
// thread's, and the metadata counts every message of the log (items that
// change only the thread's time wait for the server's next metadata write).
TEST_F(SharedThreadProgram, AServerKilledMidTurnLosesNothingItLogged) {
  const std::string id = start_thread();
  {
    kelvo_cli_test::AppServerChild server(root_);
    server.call("initialize", R"({"clientInfo":{"name":"test","version":"1"}})");
    ASSERT_EQ(server.call("thread/resume", R"({"threadId":")" + id + R"("})").find("error"), nullptr);
    Json started = server.call("turn/start", R"({"threadId":")" + id + R"(","prompt":"one from the server"})");
    ASSERT_EQ(started.find("error"), nullptr) << kelvo_base::to_json_string(started);
    ASSERT_FALSE(server.until("turn/completed").empty());
    started = server.call("turn/start", R"({"threadId":")" + id + R"(","prompt":"slow from the server"})");
    ASSERT_EQ(started.find("error"), nullptr) << kelvo_base::to_json_string(started);
    wait_for_requests(3);
    server.signal(SIGKILL);
  }
  const auto resumed = kelvo({"exec", "resume", "--last", "after the kill"});
  EXPECT_EQ(resumed.status.code, 0) << resumed.stderr_bytes;
  EXPECT_EQ(resumed.stdout_bytes, "answer: after the kill");
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(user_prompts(requests.back()),
            (std::vector<std::string>{"turn zero", "one from the server", "slow from the server", "after the kill"}));

  std::size_t messages = 0;
  for (const Json& envelope : log_lines(threads() / id / "events.jsonl")) {
    const std::string text = kelvo_base::to_json_string(envelope);
    if (text.find("\"item_type\":\"user_message\"") != std::string::npos ||
        text.find("\"item_type\":\"assistant_message\"") != std::string::npos) {
      ++messages;
    }
  }
  EXPECT_EQ(messages, 7u) << "three turns answered, the killed one asked";
  const Json metadata = kelvo_base::parse_json(read_all(threads() / id / "metadata.json"));
  EXPECT_EQ(metadata.at("message_count").as_u64(), messages);
  kelvo_base::Runtime runtime({.worker_threads = 1});
  auto store = kelvo_ext_jsonl_thread_store::make_thread_store(threads());
  const auto listed = runtime.block_on(store->list_threads());
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].message_count, messages);
}

// A server killed after its turn logged an answer, before the turn's end:
// the answer's count had not reached metadata.json yet, and the resume that
// recovers the turn counts it from the log.
TEST_F(SharedThreadProgram, AnAnswerLoggedBeforeAKillIsCountedByTheRecovery) {
  const std::string id = start_thread();
  kelvo_base::write_file_atomic(root_ / "work" / "notes.txt", "notes\n", 0600);
  {
    kelvo_cli_test::AppServerChild server(root_);
    server.call("initialize", R"({"clientInfo":{"name":"test","version":"1"}})");
    ASSERT_EQ(server.call("thread/resume", R"({"threadId":")" + id + R"("})").find("error"), nullptr);
    const Json started = server.call("turn/start", R"({"threadId":")" + id + R"(","prompt":"answer, then read"})");
    ASSERT_EQ(started.find("error"), nullptr) << kelvo_base::to_json_string(started);
    wait_for_requests(3);
    server.signal(SIGKILL);
  }
  std::size_t answers = 0;
  for (const Json& envelope : log_lines(threads() / id / "events.jsonl")) {
    const std::string text = kelvo_base::to_json_string(envelope);
    if (text.find("\"item_type\":\"assistant_message\"") != std::string::npos &&
        text.find("a first look") != std::string::npos) {
      ++answers;
    }
  }
  ASSERT_EQ(answers, 1u) << "the killed turn logged its answer";

  const auto resumed = kelvo({"exec", "resume", "--last", "after the kill"});
  EXPECT_EQ(resumed.status.code, 0) << resumed.stderr_bytes;
  EXPECT_EQ(resumed.stdout_bytes, "answer: after the kill");
  // turn zero and its answer, the killed turn's prompt and answer, the last
  // turn's prompt and answer.
  const Json metadata = kelvo_base::parse_json(read_all(threads() / id / "metadata.json"));
  EXPECT_EQ(metadata.at("message_count").as_u64(), 6u);
}

// A compaction asked of an app server while another process runs a turn of
// the thread waits for that turn as for one of its own: a summary written
// in the middle of the turn would leave the turn's prompt out of every later
// request.
TEST_F(SharedThreadProgram, ACompactionWhileAnotherProcessRunsATurnIsRefused) {
  const std::string id = start_thread();
  Background slow(options({"exec", "resume", id, "slow turn"}));
  wait_for_requests(2);

  kelvo_cli_test::AppServerChild server(root_);
  server.call("initialize", R"({"clientInfo":{"name":"test","version":"1"}})");
  const Json read = server.call("thread/read", R"({"threadId":")" + id + R"(","includeTurns":true})");
  ASSERT_EQ(read.find("error"), nullptr) << kelvo_base::to_json_string(read);
  const Json& turns = read.at("result").at("thread").at("turns");
  ASSERT_EQ(turns.get_array().size(), 2u) << kelvo_base::to_json_string(read);
  const std::string running = turns.get_array().back().at("id").get_string();
  const std::string compact = R"({"threadId":")" + id + R"(","turnId":")" + running + R"("})";
  const Json refused = server.call("thread/compact", compact);
  ASSERT_NE(refused.find("result"), nullptr) << kelvo_base::to_json_string(refused);
  const Json& answer = refused.at("result");
  EXPECT_EQ(kelvo_base::to_json_string(answer.at("compacted")) + " " +
                (answer.find("reason") ? kelvo_base::to_json_string(*answer.find("reason")) : "no reason"),
            R"(false "turn_active")");

  const auto& ended = finish(slow);
  EXPECT_EQ(ended.status.code, 0) << ended.stderr_bytes;
  const auto after = kelvo({"exec", "resume", id, "after"});
  EXPECT_EQ(after.status.code, 0) << after.stderr_bytes;
  const std::vector<std::string> expected = {"turn zero", "slow turn", "after"};
  EXPECT_EQ(user_prompts(server_.requests().back()), expected);
  expect_whole_thread(id, expected);

  // Once the turn has ended the thread compacts (the summary's request
  // quotes "slow turn", which stalls until let go).
  std::atomic<bool> done{false};
  std::thread releasing([&] {
    while (!done.load()) {
      server_.release_stalls();
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  const Json compacted = server.call("thread/compact", compact);
  done.store(true);
  releasing.join();
  ASSERT_NE(compacted.find("result"), nullptr) << kelvo_base::to_json_string(compacted);
  EXPECT_EQ(compacted.at("result").find("reason"), nullptr) << kelvo_base::to_json_string(compacted);
  server.finish();
}

// A fork of a thread whose turn runs in another process: the fork holds
// that turn as interrupted, never as running for good, and the parent's
// turn ends as it would have.
TEST_F(SharedThreadProgram, AForkTakenWhileATurnRunsHoldsItInterrupted) {
  kelvo_base::Runtime runtime({.worker_threads = 1});
  kelvo_cli_test::make_repository(runtime, root_ / "work", root_ / "home");
  const std::string id = start_thread();
  Background slow(options({"exec", "resume", id, "slow turn"}));
  wait_for_requests(2);

  kelvo_cli_test::AppServerChild server(root_);
  server.call("initialize", R"({"clientInfo":{"name":"test","version":"1"}})");
  const Json forked = server.call("thread/fork", R"({"threadId":")" + id + R"(","name":"side"})");
  ASSERT_EQ(forked.find("error"), nullptr) << kelvo_base::to_json_string(forked);
  const std::string child = forked.at("result").at("thread").at("id").get_string();
  const Json read = server.call("thread/read", R"({"threadId":")" + child + R"(","includeTurns":true})");
  ASSERT_EQ(read.find("error"), nullptr) << kelvo_base::to_json_string(read);
  std::vector<std::string> statuses;
  for (const Json& turn : read.at("result").at("thread").at("turns").get_array()) {
    statuses.push_back(turn.at("status").get_string());
  }
  EXPECT_EQ(statuses, (std::vector<std::string>{"completed", "interrupted"})) << kelvo_base::to_json_string(read);
  server.finish();

  const auto& ended = finish(slow);
  EXPECT_EQ(ended.status.code, 0) << ended.stderr_bytes;
  EXPECT_EQ(ended.stdout_bytes, "answer: slow turn");
  expect_whole_thread(id, {"turn zero", "slow turn"});
}

#endif  // KELVO_PROGRAM

}  // namespace
