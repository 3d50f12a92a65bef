// `kelvo app-server` under `env -i` with a custom provider on the loopback
// fake model server: a server keeps each thread's history between turns, and
// a turn that a second server added to the thread in between reaches the
// first server's next request, once and in order; exec resuming a long
// thread sends what a server sends.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app_server_child.hpp"
#include "kelvo_api/extension_state.hpp"
#include "kelvo_api/lifecycle.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_base/testing/scratch.hpp"
#include "kelvo_fake_model_server/fake_model_server.hpp"
#include "program_path.hpp"

namespace {

#ifdef KELVO_PROGRAM

namespace fs = std::filesystem;
using kelvo_base::Json;
using ServerChild = kelvo_cli_test::AppServerChild;

// The scratch folder with the server's home, configuration and work folders.
fs::path server_root(const kelvo_base::testing::TempDir& scratch) {
  for (const char* dir : {"home", "config", "work"}) fs::create_directories(scratch.path() / dir);
  return fs::canonical(scratch.path());
}

// The server's configuration: the custom provider on `fake`.
void use_fake_provider(const fs::path& root, const kelvo_fake_model_server::FakeModelServer& fake) {
  const fs::path config_file = root / "config" / "config.toml";
  std::ofstream(config_file) << fake_provider_toml(fake.base_url()) << "api_key = \"sk-test\"\n";
  fs::permissions(config_file, fs::perms::owner_read | fs::perms::owner_write);
}

// One turn whose prompt is "ask-<tag>" (and `more`) and whose answer is
// "answer-<tag>".
void run_turn(ServerChild& server, kelvo_fake_model_server::FakeModelServer& fake, const std::string& thread,
              const std::string& tag, const std::string& more = {}) {
  fake.enqueue(kelvo_fake_model_server::chat_completions_text("answer-" + tag));
  const std::string prompt = kelvo_base::to_json_string(Json("ask-" + tag + more));
  auto started = server.call("turn/start", R"({"threadId":")" + thread + R"(","prompt":)" + prompt + "}");
  ASSERT_TRUE(started.find("result")) << kelvo_base::to_json_string(started);
  server.until("turn/completed");
}

// Where each text first appears in `body`, and that none appears twice.
std::vector<std::size_t> positions(const std::string& body, const std::vector<std::string>& texts) {
  std::vector<std::size_t> at;
  for (const auto& text : texts) {
    const std::size_t first = body.find(text);
    EXPECT_NE(first, std::string::npos) << text << " missing from " << body;
    EXPECT_EQ(body.find(text, first + 1), std::string::npos) << text << " twice in " << body;
    at.push_back(first);
  }
  return at;
}

TEST(LongThreadHistoryProgram, TurnsOfASecondServerReachTheFirstServersNextRequest) {
  kelvo_base::testing::TempDir scratch;
  const fs::path root = server_root(scratch);
  kelvo_fake_model_server::FakeModelServer fake;
  use_fake_provider(root, fake);

  ServerChild first(root);
  const std::string thread = kelvo_cli_test::start_thread_in_work(first, root);
  ASSERT_FALSE(thread.empty());

  run_turn(first, fake, thread, "alpha");
  run_turn(first, fake, thread, "beta");
  {
    ServerChild second(root);
    second.call("thread/resume", R"({"threadId":")" + thread + R"("})");
    run_turn(second, fake, thread, "gamma");
    EXPECT_EQ(second.finish(), 0);
  }
  run_turn(first, fake, thread, "delta");
  ASSERT_EQ(fake.request_count(), 4u);

  const std::vector<std::string> texts{"ask-alpha", "answer-alpha", "ask-beta", "answer-beta",
                                       "ask-gamma", "answer-gamma", "ask-delta"};
  const auto at = positions(fake.requests().back().body, texts);
  EXPECT_TRUE(std::is_sorted(at.begin(), at.end())) << fake.requests().back().body;
  // The second server's request held the first server's turns.
  positions(fake.requests()[2].body, {"ask-alpha", "answer-alpha", "ask-beta", "answer-beta", "ask-gamma"});
  EXPECT_EQ(first.finish(), 0);
}

// A server writes a thread's next request from the messages it kept of the
// last one; a fresh server writes them all anew. Two threads told the same
// things (text answers, answered calls and a long pasted prompt, which goes
// out from the transcript's buffer rather than from the kept messages), one
// served whole by one server and one whose last turn a fresh server runs,
// send the same bytes in their last requests.
TEST(LongThreadHistoryProgram, AServersKeptMessagesSendWhatAFreshServerWrites) {
  kelvo_base::testing::TempDir scratch;
  const fs::path root = server_root(scratch);
  std::ofstream(root / "work" / "notes.txt") << "the notes";
  kelvo_fake_model_server::FakeModelServer fake;
  use_fake_provider(root, fake);
  const std::vector<std::string> tags = {"one", "two", "three", "four", "five", "six"};
  // The third prompt is a paste of 100 KB with quotes, tabs and accents.
  std::string paste = ":\n";
  for (int i = 0; paste.size() < (100 << 10); ++i) paste += "pasted \"line\"\t" + std::to_string(i) + " \xc3\xa9\n";
  // Every other turn reads the notes before it answers.
  const auto turn = [&](ServerChild& server, const std::string& thread, std::size_t i) {
    if (i % 2 == 1) {
      fake.enqueue(kelvo_fake_model_server::chat_completions_tool_call("call_" + tags[i], "read_file",
                                                                       Json{{"path", "notes.txt"}}));
    }
    run_turn(server, fake, thread, tags[i], i == 2 ? paste : std::string());
  };

  std::string whole_thread;
  {
    ServerChild server(root);
    const std::string thread = kelvo_cli_test::start_thread_in_work(server, root);
    ASSERT_FALSE(thread.empty());
    for (std::size_t i = 0; i < tags.size(); ++i) turn(server, thread, i);
    whole_thread = fake.requests().back().body;
    EXPECT_EQ(server.finish(), 0);
  }
  std::string thread;
  {
    ServerChild server(root);
    thread = kelvo_cli_test::start_thread_in_work(server, root);
    ASSERT_FALSE(thread.empty());
    for (std::size_t i = 0; i + 1 < tags.size(); ++i) turn(server, thread, i);
    EXPECT_EQ(server.finish(), 0);
  }
  ServerChild fresh(root);
  fresh.call("thread/resume", R"({"threadId":")" + thread + R"("})");
  turn(fresh, thread, tags.size() - 1);
  EXPECT_EQ(fresh.finish(), 0);
  const std::string resumed = fake.requests().back().body;
  positions(resumed, {"ask-one", "answer-one", "ask-six", kelvo_base::to_json_string(Json("ask-three" + paste))});
  EXPECT_NE(resumed.find(R"("tool_call_id":"call_six","content":)"), std::string::npos) << resumed;
  EXPECT_TRUE(resumed == whole_thread);
}

// A provider the fake server is reached as through an HTTPS proxy.
struct TunnelledProvider {
  std::string host;
  std::string model;
  std::string key;  // NAME=value
  std::function<kelvo_fake_model_server::ScriptedResponse(const std::string& id)> read_notes;
  std::function<kelvo_fake_model_server::ScriptedResponse(const std::string& text)> answer;
  std::string answered;  // in the last request: the last turn's call answered
};

// A server's next request copies what it wrote for the last, and sends
// what a fresh server writes whole.
void expect_kept_requests_equal_fresh_ones(const TunnelledProvider& provider) {
  namespace fms = kelvo_fake_model_server;
  kelvo_base::testing::TempDir scratch;
  const fs::path root = server_root(scratch);
  std::ofstream(root / "work" / "notes.txt") << "the notes";
  const auto certificates = fms::make_test_certificates({provider.host});
  fms::FakeServerOptions options;
  options.certificate_pem = certificates.certificate_pem;
  options.private_key_pem = certificates.private_key_pem;
  options.tls_inside_tunnel = true;
  fms::FakeModelServer fake(options);
  std::ofstream(root / "ca.pem") << certificates.ca_pem;
  const fs::path config_file = root / "config" / "config.toml";
  std::ofstream(config_file) << "model = \"" << provider.model << "\"\n";
  const std::vector<std::string> env{"HTTPS_PROXY=" + fake.base_url(), "SSL_CERT_FILE=" + (root / "ca.pem").string(),
                                     provider.key};
  const std::vector<std::string> tags = {"one", "two", "three", "four", "five", "six"};
  // Every other turn reads the notes before it answers.
  const auto turn = [&](ServerChild& server, const std::string& thread, std::size_t i) {
    if (i % 2 == 1) fake.enqueue(provider.read_notes("call_" + tags[i]));
    fake.enqueue(provider.answer("answer-" + tags[i]));
    auto started = server.call("turn/start", R"({"threadId":")" + thread + R"(","prompt":"ask-)" + tags[i] + R"("})");
    ASSERT_TRUE(started.find("result")) << kelvo_base::to_json_string(started);
    server.until("turn/completed");
  };
  const auto last_body = [&] { return fake.requests().back().body; };

  std::string whole_thread;
  {
    ServerChild server(root, {"app-server"}, {}, env);
    const std::string thread = kelvo_cli_test::start_thread_in_work(server, root);
    ASSERT_FALSE(thread.empty());
    for (std::size_t i = 0; i < tags.size(); ++i) turn(server, thread, i);
    whole_thread = last_body();
    EXPECT_EQ(server.finish(), 0);
  }
  std::string thread;
  {
    ServerChild server(root, {"app-server"}, {}, env);
    thread = kelvo_cli_test::start_thread_in_work(server, root);
    ASSERT_FALSE(thread.empty());
    for (std::size_t i = 0; i + 1 < tags.size(); ++i) turn(server, thread, i);
    EXPECT_EQ(server.finish(), 0);
  }
  ServerChild fresh(root, {"app-server"}, {}, env);
  fresh.call("thread/resume", R"({"threadId":")" + thread + R"("})");
  turn(fresh, thread, tags.size() - 1);
  EXPECT_EQ(fresh.finish(), 0);
  const std::string resumed = last_body();
  positions(resumed, {"ask-one", "answer-one", "ask-five", "answer-five", "ask-six"});
  EXPECT_NE(resumed.find(provider.answered), std::string::npos) << resumed;
  EXPECT_EQ(resumed, whole_thread);
}

TEST(LongThreadHistoryProgram, AServersKeptAnthropicMessagesSendWhatAFreshServerWrites) {
  namespace fms = kelvo_fake_model_server;
  expect_kept_requests_equal_fresh_ones(
      {"api.anthropic.com", "kelvo/anthropic/claude-fable-5-2", "ANTHROPIC_API_KEY=sk-ant-test",
       [](const std::string& id) { return fms::anthropic_tool_use(id, "read_file", Json{{"path", "notes.txt"}}); },
       [](const std::string& text) { return fms::anthropic_text(text); }, R"("tool_use_id":"call_six","content":)"});
}

// Gemini's replayed frames come back from the thread's files as the text
// read, and a server that kept its contents wrote them from the frames it
// streamed.
TEST(LongThreadHistoryProgram, AServersKeptGeminiContentsSendWhatAFreshServerWrites) {
  namespace fms = kelvo_fake_model_server;
  expect_kept_requests_equal_fresh_ones(
      {"generativelanguage.googleapis.com", "kelvo/gemini/gemini-3.1-pro-preview", "GEMINI_API_KEY=gemini-test-key",
       [](const std::string& id) {
         return fms::gemini_function_call("", 0, id, "read_file", Json{{"path", "notes.txt"}});
       },
       [](const std::string& text) { return fms::gemini_text(text); },
       R"("functionResponse":{"id":"call_six","name":"read_file")"});
}

// A thread's requests ride one kept-alive connection over each streaming
// provider, whose stream ends with a last event before the body's end (a new
// TLS handshake per request would cost a real user each turn).
TEST(LongThreadHistoryProgram, AThreadsRequestsShareAConnectionOverEachProvider) {
  namespace fms = kelvo_fake_model_server;
  struct Case {
    const char* name;
    fms::ScriptedResponse (*answer)(std::string_view, std::string_view);
  };
  for (const Case& c : {Case{"chat_completions", fms::chat_completions_text}, Case{"responses", fms::responses_text},
                        Case{"anthropic", fms::anthropic_text}}) {
    SCOPED_TRACE(c.name);
    kelvo_base::testing::TempDir scratch;
    const fs::path root = server_root(scratch);
    const bool anthropic = std::string_view(c.name) == "anthropic";
    const auto certificates = fms::make_test_certificates({"api.anthropic.com"});
    fms::FakeServerOptions options;
    if (anthropic) {
      options.certificate_pem = certificates.certificate_pem;
      options.private_key_pem = certificates.private_key_pem;
      options.tls_inside_tunnel = true;
    }
    fms::FakeModelServer fake(options);
    std::vector<std::string> env{"KELVO_RESPONSES_TRANSPORT=http"};
    const fs::path config_file = root / "config" / "config.toml";
    if (anthropic) {
      std::ofstream(root / "ca.pem") << certificates.ca_pem;
      std::ofstream(config_file) << "model = \"kelvo/anthropic/claude-fable-5-2\"\n";
      env.insert(env.end(), {"HTTPS_PROXY=" + fake.base_url(), "SSL_CERT_FILE=" + (root / "ca.pem").string(),
                             "ANTHROPIC_API_KEY=sk-ant-test"});
    } else {
      std::ofstream(config_file) << fake_provider_toml(fake.base_url(), c.name) << "api_key = \"sk-test\"\n";
      fs::permissions(config_file, fs::perms::owner_read | fs::perms::owner_write);
    }
    ServerChild server(root, {"app-server"}, {}, env);
    const std::string thread = kelvo_cli_test::start_thread_in_work(server, root);
    ASSERT_FALSE(thread.empty());
    constexpr std::size_t kTurns = 4;
    for (std::size_t i = 0; i < kTurns; ++i) {
      fake.enqueue(c.answer("answer-" + std::to_string(i), "fake-model"));
      auto started = server.call("turn/start", R"({"threadId":")" + thread + R"(","prompt":"ask"})");
      ASSERT_TRUE(started.find("result")) << kelvo_base::to_json_string(started);
      server.until("turn/completed");
    }
    EXPECT_EQ(server.finish(), 0);
    const auto requests = fake.requests();
    EXPECT_EQ(std::count_if(requests.begin(), requests.end(), [](const auto& r) { return r.method == "POST"; }),
              static_cast<std::ptrdiff_t>(kTurns));
    // Normally one; a loaded machine may start a turn before the last
    // body's end was read.
    EXPECT_LE(fake.connections_accepted(), 2u);
  }
}

// The same of a Responses provider: a server replays a thread's next input
// from what it kept of the last request's, and sends what a fresh server
// replays whole (the thread's id, the prompt cache key, aside).
TEST(LongThreadHistoryProgram, AServersKeptResponsesInputSendsWhatAFreshServerWrites) {
  namespace fms = kelvo_fake_model_server;
  kelvo_base::testing::TempDir scratch;
  const fs::path root = server_root(scratch);
  std::ofstream(root / "work" / "notes.txt") << "the notes";
  fms::FakeModelServer fake;
  const fs::path config_file = root / "config" / "config.toml";
  std::ofstream(config_file) << fake_provider_toml(fake.base_url(), "responses") << "api_key = \"sk-test\"\n";
  fs::permissions(config_file, fs::perms::owner_read | fs::perms::owner_write);
  const std::vector<std::string> tags = {"one", "two", "three", "four", "five", "six"};
  // Every other turn reads the notes before it answers.
  const auto turn = [&](ServerChild& server, const std::string& thread, std::size_t i) {
    if (i % 2 == 1) fake.enqueue(fms::responses_tool_call("call_" + tags[i], "read_file", Json{{"path", "notes.txt"}}));
    fake.enqueue(fms::responses_text("answer-" + tags[i]));
    auto started = server.call("turn/start", R"({"threadId":")" + thread + R"(","prompt":"ask-)" + tags[i] + R"("})");
    ASSERT_TRUE(started.find("result")) << kelvo_base::to_json_string(started);
    server.until("turn/completed");
  };
  // The last request's body, with the thread's id (its prompt cache key) named alike.
  const auto last_body = [&](const std::string& thread) {
    std::string body = fake.requests().back().body;
    for (std::size_t at = body.find(thread); at != std::string::npos; at = body.find(thread, at)) {
      body.replace(at, thread.size(), "THREAD");
    }
    return body;
  };

  std::string whole_thread;
  {
    ServerChild server(root);
    const std::string thread = kelvo_cli_test::start_thread_in_work(server, root);
    ASSERT_FALSE(thread.empty());
    for (std::size_t i = 0; i < tags.size(); ++i) turn(server, thread, i);
    whole_thread = last_body(thread);
    EXPECT_EQ(server.finish(), 0);
  }
  std::string thread;
  {
    ServerChild server(root);
    thread = kelvo_cli_test::start_thread_in_work(server, root);
    ASSERT_FALSE(thread.empty());
    for (std::size_t i = 0; i + 1 < tags.size(); ++i) turn(server, thread, i);
    EXPECT_EQ(server.finish(), 0);
  }
  ServerChild fresh(root);
  fresh.call("thread/resume", R"({"threadId":")" + thread + R"("})");
  turn(fresh, thread, tags.size() - 1);
  EXPECT_EQ(fresh.finish(), 0);
  const std::string resumed = last_body(thread);
  positions(resumed, {"ask-one", "answer-one", "ask-five", "answer-five", "ask-six"});
  EXPECT_NE(resumed.find(R"("type":"function_call_output","call_id":"call_six")"), std::string::npos) << resumed;
  EXPECT_EQ(resumed, whole_thread);
}

// "turnId=status" of each turn a reading method lists.
std::string turn_statuses(ServerChild& server, const std::string& method, const std::string& params) {
  const Json answer = server.call(method, params);
  if (!answer.find("result")) return "error " + kelvo_base::to_json_string(answer);
  std::string out;
  for (const auto& turn : answer.at("result").at("thread").at("turns").get_array()) {
    out += turn.at("id").get_string() + "=" + turn.at("status").get_string() + " ";
  }
  return out;
}

// Each method that reads a thread's turns, with its params for `thread`.
std::vector<std::pair<std::string, std::string>> turn_readers(const std::string& thread) {
  const std::string id = R"({"threadId":")" + thread + R"(")";
  return {{"thread/read", id + R"(,"includeTurns":true})"}, {"thread/history/read", id + "}"}, {"thread/resume", id + "}"}};
}

// A turn with `prompt`, answered by the offline mock, until it ended; its id.
std::string run_mock_turn(ServerChild& server, const std::string& thread, const std::string& prompt) {
  const Json started = server.call("turn/start", R"({"threadId":")" + thread + R"(","prompt":")" + prompt + R"("})");
  EXPECT_TRUE(started.find("result")) << kelvo_base::to_json_string(started);
  server.until("turn/completed");
  return started.find("result") ? started.at("result").at("turnId").get_string() : std::string();
}

// The terminal UI's /compact on the idle thread, sent as soon as the last
// turn was heard to end.
void compact_idle(ServerChild& server, const std::string& thread) {
  const Json compacted = server.call("thread/compact", R"({"threadId":")" + thread + R"(","turnId":"slash-compact"})");
  ASSERT_TRUE(compacted.find("result")) << kelvo_base::to_json_string(compacted);
  EXPECT_EQ(compacted.at("result").at("compacted"), Json(true)) << kelvo_base::to_json_string(compacted);
}

// A /compact sent the moment "turn/completed" arrives finds the thread idle:
// the turn that just ended may still be cleaning up, but it is no running
// turn to refuse the compaction for.
TEST(LongThreadHistoryProgram, ACompactionRightAfterATurnEndedIsNotRefused) {
  kelvo_base::testing::TempDir scratch;
  const fs::path root = server_root(scratch);
  kelvo_fake_model_server::FakeModelServer fake;
  use_fake_provider(root, fake);

  ServerChild server(root);
  const std::string thread = kelvo_cli_test::start_thread_in_work(server, root);
  ASSERT_FALSE(thread.empty());
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    const std::string tag = std::to_string(round);
    run_turn(server, fake, thread, tag);
    fake.enqueue(kelvo_fake_model_server::chat_completions_text("summary-" + tag));
    compact_idle(server, thread);
    if (testing::Test::HasFailure()) break;
  }
  EXPECT_EQ(server.finish(), 0);
}

// A compaction asked for outside any turn (the terminal UI's /compact on an
// idle thread names the turn "slash-compact") is filed under that id; no
// reader, in this server or a later one, shows it as a turn that runs.
TEST(LongThreadHistoryProgram, ACompactionOutsideAnyTurnIsNoRunningTurn) {
  kelvo_base::testing::TempDir scratch;
  const fs::path root = server_root(scratch);
  std::string thread;
  std::string expected;
  const auto expect_settled = [&](ServerChild& server) {
    for (const auto& [method, params] : turn_readers(thread)) EXPECT_EQ(turn_statuses(server, method, params), expected) << method;
  };
  {
    // The offline mock provider answers the turns and the summary.
    ServerChild first(root);
    thread = kelvo_cli_test::start_thread_in_work(first, root);
    ASSERT_FALSE(thread.empty());
    for (const char* prompt : {"one", "two"}) expected += run_mock_turn(first, thread, prompt) + "=completed ";
    expected += "slash-compact=completed ";
    compact_idle(first, thread);
    expect_settled(first);
    EXPECT_EQ(first.finish(), 0);
  }
  ServerChild second(root);
  expect_settled(second);
  EXPECT_EQ(second.finish(), 0);
}

// "item/started id" or "item/completed id" of each compaction item the
// server announced, read up to the end of the next turn with `prompt`, which
// the server announces after whatever it had to announce before.
std::vector<std::string> mock_turn_announcing(ServerChild& server, const std::string& thread,
                                              const std::string& prompt) {
  const Json started = server.call("turn/start", R"({"threadId":")" + thread + R"(","prompt":")" + prompt + R"("})");
  EXPECT_TRUE(started.find("result")) << kelvo_base::to_json_string(started);
  std::vector<std::string> announced;
  for (const Json& note : server.until("turn/completed")) {
    const Json* method = note.find("method");
    if (method == nullptr) continue;
    if (*method != Json("item/started") && *method != Json("item/completed")) continue;
    const Json& item = note.at("params").at("event").at("item");
    if (item.at("type") != Json("compaction")) continue;
    announced.push_back(method->get_string() + " " + item.at("id").get_string());
  }
  return announced;
}

// Every idle /compact of a thread is filed under the one id "slash-compact":
// each reader, in this server and a later one, lists each compaction once,
// none hidden behind the first and no item id twice; a watching client heard
// each start and end once, under the id the readers list.
TEST(LongThreadHistoryProgram, EachCompactionOutsideAnyTurnIsListedOnce) {
  kelvo_base::testing::TempDir scratch;
  const fs::path root = server_root(scratch);
  std::string thread;
  const std::vector<std::string> all{"slash-compact-compaction", "slash-compact-compaction-1",
                                     "slash-compact-compaction-2"};
  const auto expect_listed = [&](ServerChild& server, std::size_t count) {
    const std::vector<std::string> expected(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(count));
    for (const auto& [method, params] : turn_readers(thread)) {
      SCOPED_TRACE(method);
      const Json answer = server.call(method, params);
      ASSERT_TRUE(answer.find("result")) << kelvo_base::to_json_string(answer);
      std::vector<std::string> ids;
      std::vector<std::string> summaries;
      for (const auto& turn : answer.at("result").at("thread").at("turns").get_array()) {
        for (const auto& item : turn.at("items").get_array()) {
          if (item.at("type") != Json("compaction")) continue;
          EXPECT_EQ(turn.at("id"), Json("slash-compact"));
          ids.push_back(item.at("id").get_string());
          summaries.push_back(item.at("summary").get_string());
        }
      }
      EXPECT_EQ(ids, expected);
      std::sort(summaries.begin(), summaries.end());
      EXPECT_EQ(std::adjacent_find(summaries.begin(), summaries.end()), summaries.end()) << "a summary twice";
    }
  };
  const auto heard = [](std::initializer_list<const char*> ids) {
    std::vector<std::string> out;
    for (const char* id : ids) {
      out.push_back(std::string("item/started ") + id);
      out.push_back(std::string("item/completed ") + id);
    }
    return out;
  };
  {
    // The offline mock provider answers the turns and the summaries.
    ServerChild first(root);
    thread = kelvo_cli_test::start_thread_in_work(first, root);
    ASSERT_FALSE(thread.empty());
    std::vector<std::string> announced;
    for (const char* prompt : {"one", "two", "three"}) {
      for (auto& id : mock_turn_announcing(first, thread, prompt)) announced.push_back(std::move(id));
      if (std::string(prompt) != "three") compact_idle(first, thread);
    }
    EXPECT_EQ(announced, heard({"slash-compact-compaction", "slash-compact-compaction-1"}));
    expect_listed(first, 2);
    EXPECT_EQ(first.finish(), 0);
  }
  // A later server goes on from the compactions it finds stored.
  ServerChild second(root);
  expect_listed(second, 2);
  compact_idle(second, thread);
  EXPECT_EQ(mock_turn_announcing(second, thread, "four"), heard({"slash-compact-compaction-2"}));
  expect_listed(second, 3);
  EXPECT_EQ(second.finish(), 0);
}

// The lines a run appended to a thread's event and item logs, as they were
// before it in `before`, with ids, times and durations blanked: what two
// runs wrote alike.
std::vector<std::string> appended_lines(const fs::path& before, const fs::path& after) {
  static const std::regex varying(
      R"re([0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}|\d{4}-\d\d-\d\dT[0-9:.]+Z|)re"
      R"re("[a-z_A-Z]*(ms|Ms|_at|At)":\d+)re");
  std::vector<std::string> lines;
  for (const char* name : {"events.jsonl", "item_events.jsonl"}) {
    std::ifstream in(after / name, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(fs::file_size(before / name)));
    for (std::string line; std::getline(in, line);) lines.push_back(std::regex_replace(line, varying, "_"));
  }
  return lines;
}

// A long thread resumed by exec has its logs parsed on several threads (a
// one-task run's threads allocate apart), and its item log read beside its
// event log; an app server reads each log on one thread. The model is sent
// the same request either way: the shell calls and their outputs, a
// compaction, and the turn a killed run left open.
TEST(LongThreadHistoryProgram, ExecResumingALongThreadSendsWhatAnAppServerSends) {
  namespace fms = kelvo_fake_model_server;
  kelvo_base::testing::TempDir scratch;
  const fs::path root = server_root(scratch);
  fms::FakeModelServer fake;
  use_fake_provider(root, fake);
  std::ofstream(root / "config" / "config.toml", std::ios::app) << "\n[policy_modes]\ndefault_mode = \"bypass\"\n";
  // Each call's output is stored several times over: some dozens of turns
  // make logs of many pieces.
  std::string notes;
  for (int n = 0; notes.size() < 60'000; ++n) notes += "note line " + std::to_string(n) + "\n";
  std::ofstream(root / "work" / "notes.txt") << notes;

  std::string thread;
  {
    ServerChild server(root);
    thread = kelvo_cli_test::start_thread_in_work(server, root);
    ASSERT_FALSE(thread.empty());
    for (int n = 0; n < 96; ++n) {
      const std::string tag = std::to_string(n);
      fake.enqueue(fms::chat_completions_tool_call("call_" + tag, "shell", Json{{"command", "cat notes.txt"}}));
      fake.enqueue(fms::chat_completions_text("done-" + tag));
      const Json started = server.call("turn/start", R"({"threadId":")" + thread + R"(","prompt":"turn-)" + tag + R"("})");
      ASSERT_TRUE(started.find("result")) << kelvo_base::to_json_string(started);
      server.until("turn/completed");
      // The summary is the offline mock's: the provider is asked nothing.
      if (n == 47) compact_idle(server, thread);
    }
    EXPECT_EQ(server.finish(), 0);
  }
  {
    // Killed while the model says nothing: its turn stays running in the logs.
    fake.enqueue(fms::ScriptedResponse::event_stream({}).then_stall(std::chrono::minutes(2)));
    const std::size_t asked = fake.request_count();
    ServerChild cut(root, {"exec", "resume", "--last", "cut-short"});
    for (int wait = 0; wait < 1200 && fake.request_count() == asked; ++wait) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_GT(fake.request_count(), asked);
  }
  const fs::path folder = root / "config" / "threads" / thread;
  // Past the size from which a log is cut ahead and its pieces parsed by helpers.
  ASSERT_GT(fs::file_size(folder / "events.jsonl"), std::uintmax_t{1} << 20);
  ASSERT_GT(fs::file_size(folder / "item_events.jsonl"), std::uintmax_t{1} << 20);
  const fs::path kept = root / "kept";
  fs::copy(root / "config", kept, fs::copy_options::recursive);

  // Resumed by id, exec begins the event log's read before it looks at the
  // thread; the orphaned turn's recovery then appends to the logs before
  // the turn's load takes that read. Each way writes the same lines (ids
  // and times aside) and sends the same request.
  enum class Way { ExecLast, ExecById, AppServer };
  std::vector<std::string> bodies;
  std::vector<std::vector<std::string>> written;
  for (const Way way : {Way::ExecLast, Way::ExecById, Way::AppServer}) {
    SCOPED_TRACE(way == Way::ExecLast   ? "exec resume --last"
                 : way == Way::ExecById ? "exec resume <id>"
                                        : "app server");
    fs::remove_all(root / "config");
    fs::copy(kept, root / "config", fs::copy_options::recursive);
    fake.enqueue(fms::chat_completions_text("resumed"));
    if (way != Way::AppServer) {
      ServerChild resumed(root, {"exec", "resume", way == Way::ExecLast ? std::string("--last") : thread, "once-more"});
      EXPECT_EQ(resumed.finish(), 0);
      written.push_back(appended_lines(kept / "threads" / thread, folder));
    } else {
      ServerChild server(root);
      const Json started = server.call("turn/start", R"({"threadId":")" + thread + R"(","prompt":"once-more"})");
      ASSERT_TRUE(started.find("result")) << kelvo_base::to_json_string(started);
      server.until("turn/completed");
      EXPECT_EQ(server.finish(), 0);
    }
    bodies.push_back(fake.requests().back().body);
  }
  ASSERT_EQ(bodies.size(), 3u);
  for (const char* text :
       {"Previous transcript was compacted", "turn-48", "done-95", "cat notes.txt", "cut-short", "once-more"}) {
    EXPECT_NE(bodies[0].find(text), std::string::npos) << text;
  }
  EXPECT_EQ(bodies[0], bodies[1]);
  EXPECT_EQ(bodies[0], bodies[2]);
  ASSERT_EQ(written.size(), 2u);
  // The recovery's lines and the turn's: their item and event numbers too.
  EXPECT_GT(written[0].size(), 10u);
  EXPECT_EQ(written[0], written[1]);
}

// A server's first look at a thread keeps the lifecycle snapshot it read
// for its next look: that look gives what a fresh server reads, whether the
// log stayed as it was, gained a record another process wrote, or holds a
// damaged line (warned of at each look, as every read of it does).
TEST(LongThreadHistoryProgram, ASecondLookAtAThreadReadsWhatAFreshServerReads) {
  kelvo_base::testing::TempDir scratch;
  const fs::path root = server_root(scratch);
  kelvo_fake_model_server::FakeModelServer fake;
  use_fake_provider(root, fake);
  std::string thread;
  {
    ServerChild server(root);
    thread = kelvo_cli_test::start_thread_in_work(server, root);
    ASSERT_FALSE(thread.empty());
    for (const char* tag : {"one", "two", "three"}) run_turn(server, fake, thread, tag);
    EXPECT_EQ(server.finish(), 0);
  }
  const fs::path log = root / "config" / "threads" / thread / "extension_state.jsonl";
  const std::string read_params = R"({"threadId":")" + thread + R"(","includeTurns":false})";
  const auto lifecycle = [&](ServerChild& server) {
    const Json answer = server.call("thread/read", read_params);
    return kelvo_base::to_json_string(answer.at("result").at("lifecycle"));
  };
  // Another process's record of a turn of its own: the last line, renamed.
  const auto add_record = [&] {
    std::ifstream in(log, std::ios::binary);
    std::string line, last;
    while (std::getline(in, line)) last = line;
    const std::string turn = kelvo_base::parse_json(last).at("value").at("turnId").get_string();
    for (std::size_t at = 0; (at = last.find(turn, at)) != std::string::npos;) last.replace(at, turn.size(), "x-turn");
    std::ofstream(log, std::ios::app | std::ios::binary) << last << "\n";
  };
  const auto damage = [&] { std::ofstream(log, std::ios::app | std::ios::binary) << "not json\n"; };
  const auto nothing = [] {};
  struct Case {
    const char* name;
    std::function<void()> meanwhile;  // between the server's two looks
    bool changes;                     // whether the second look shows more (a record, a lost one)
    std::size_t warnings;             // of the two looks together
  };
  for (const Case& test : {Case{"unchanged", nothing, false, 0}, Case{"a record added", add_record, true, 0},
                           Case{"a damaged line added", damage, true, 1},
                           Case{"a damaged line there", nothing, false, 2}}) {
    SCOPED_TRACE(test.name);
    const fs::path errors = root / (std::string(test.name) + ".stderr");
    std::string first, second;
    {
      ServerChild server(root, {"app-server"}, {}, {}, errors);
      first = lifecycle(server);
      test.meanwhile();
      second = lifecycle(server);
      EXPECT_EQ(server.finish(), 0);
    }
    EXPECT_EQ(first != second, test.changes);
    ServerChild fresh(root, {"app-server"}, {}, {}, root / "fresh.stderr");
    EXPECT_EQ(second, lifecycle(fresh));
    EXPECT_EQ(fresh.finish(), 0);
    std::ifstream in(errors);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::size_t warned = 0;
    for (std::size_t at = 0; (at = text.find("skipped malformed extension state record", at)) != std::string::npos;
         ++at) {
      ++warned;
    }
    EXPECT_EQ(warned, test.warnings) << text;
  }
}

// "thread/read" without turns reads the thread's lifecycle records beside
// its metadata. On a thread of many turns whose log holds a damaged line
// and a record another process wrote out of order, it answers what a read
// with turns answers, and warns of the line once; a look at an id the
// store does not hold answers no thread and no records.
TEST(LongThreadHistoryProgram, AThreadReadWithoutTurnsAnswersTheLifecycleAReadWithTurnsAnswers) {
  kelvo_base::testing::TempDir scratch;
  const fs::path root = server_root(scratch);
  std::string thread;
  {
    // The offline mock provider answers.
    ServerChild server(root);
    thread = kelvo_cli_test::start_thread_in_work(server, root);
    ASSERT_FALSE(thread.empty());
    for (int n = 0; n < 150; ++n) ASSERT_FALSE(run_mock_turn(server, thread, "turn-" + std::to_string(n)).empty());
    EXPECT_EQ(server.finish(), 0);
  }
  const fs::path folder = root / "config" / "threads" / thread;
  const fs::path log = folder / "extension_state.jsonl";
  {
    // The first line again, later in the log but earlier in time than the
    // turn's newest record (the later instant wins), then a damaged line.
    std::ifstream in(log, std::ios::binary);
    std::string first;
    std::getline(in, first);
    in.close();
    std::ofstream(log, std::ios::app | std::ios::binary) << first << "\n{\"extension_id\": damaged\n";
  }
  const std::string id = R"({"threadId":")" + thread + R"(","includeTurns":)";
  // A fresh server's look: the lifecycle's text, and the warnings it gave.
  const auto look = [&](bool with_turns, const std::string& name) {
    const fs::path errors = root / (name + ".stderr");
    std::string lifecycle;
    {
      ServerChild server(root, {"app-server"}, {}, {}, errors);
      const Json answer = server.call("thread/read", id + (with_turns ? "true}" : "false}"));
      EXPECT_TRUE(answer.find("result")) << kelvo_base::to_json_string(answer);
      if (answer.find("result")) {
        EXPECT_FALSE(answer.at("result").at("thread").is_null());
        lifecycle = kelvo_base::to_json_string(answer.at("result").at("lifecycle"));
      }
      EXPECT_EQ(server.finish(), 0);
    }
    std::ifstream in(errors);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::size_t warned = 0;
    for (std::size_t at = 0; (at = text.find("skipped malformed extension state record", at)) != std::string::npos; ++at) {
      ++warned;
    }
    // The read with turns reads the log for the turns too.
    EXPECT_EQ(warned, with_turns ? 2u : 1u) << name << ": " << text;
    return lifecycle;
  };
  const std::string with_turns = look(true, "with-turns");
  const std::string without = look(false, "without-turns");
  EXPECT_EQ(without, with_turns);
  EXPECT_NE(without.find("\"corruptRecordCount\":1"), std::string::npos) << without;
  const Json records = kelvo_base::parse_json(without).at("records");
  ASSERT_EQ(records.get_array().size(), 150u);
  {
    // Byte for byte the snapshot of the log's lines as the record reader
    // reads them one by one: each turn's newest by instant (a tie to the
    // later line), in turn-id order, written as the record is.
    namespace lc = kelvo_api::lifecycle;
    std::map<std::string, lc::TurnLifecycleRecord> newest;
    std::ifstream in(log, std::ios::binary);
    for (std::string line; std::getline(in, line);) {
      try {
        const auto state = kelvo_base::from_json_text<kelvo_api::extension_state::ExtensionStateRecord>(line);
        if (state.key != lc::kTurnLifecycleKey) continue;
        const auto record = kelvo_base::from_json<lc::TurnLifecycleRecord>(state.value);
        auto [at, added] = newest.try_emplace(record.turn_id.str(), record);
        if (!added && record.timestamp >= at->second.timestamp) at->second = record;
      } catch (const std::exception&) {
        // The damaged line: the answer counts it.
      }
    }
    lc::TurnLifecycleSnapshot expected{{}, 1};
    for (const auto& [turn, record] : newest) expected.records.push_back(record);
    EXPECT_EQ(without, kelvo_base::to_json_string(expected));
  }

  {
    ServerChild server(root, {"app-server"}, {}, {}, root / "unknown.stderr");
    const Json unknown = server.call("thread/read", R"({"threadId":"8c1b2a3e-0000-4000-8000-000000000000"})");
    ASSERT_TRUE(unknown.find("result")) << kelvo_base::to_json_string(unknown);
    EXPECT_EQ(kelvo_base::to_json_string(unknown.at("result")),
              R"({"thread":null,"lifecycle":{"records":[],"corruptRecordCount":0}})");
    EXPECT_EQ(kelvo_base::to_json_string(server.call("thread/read", id + "false}").at("result").at("lifecycle")), without);
    EXPECT_EQ(server.finish(), 0);
  }
}

#endif

}  // namespace
