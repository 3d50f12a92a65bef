// The grep tool as a model drives it: the built `kelvo exec --json` under an
// empty environment against the loopback fake model server, searching a
// scratch workspace that the same turn rewrites.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_base/process.hpp"
#include "kelvo_base/testing/scratch.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_fake_model_server/fake_model_server.hpp"
#include "program_path.hpp"

namespace {

#ifdef KELVO_PROGRAM

namespace fs = std::filesystem;
using kelvo_base::Json;
using kelvo_fake_model_server::chat_completions_text;
using kelvo_fake_model_server::chat_completions_tool_call;
using kelvo_fake_model_server::FakeModelServer;

// The text of the newest tool result that the program sent in request `index`.
std::string last_tool_result(const FakeModelServer& server, std::size_t index) {
  auto requests = server.requests();
  if (requests.size() <= index) return "<no request " + std::to_string(index) + ">";
  std::string found = "<no tool message>";
  Json body = requests[index].json();
  for (const Json& message : body.at("messages").get_array()) {
    if (message.at("role") == Json("tool")) found = message.at("content").get_string();
  }
  return found;
}

// `kelvo exec --json "find the widget"` in `work` against the fake model
// server, its configuration and data under `root`.
kelvo_base::ProcessOptions exec_against(const FakeModelServer& server, const fs::path& root, const fs::path& work) {
  std::ofstream(root / "config" / "config.toml", std::ios::trunc) << fake_provider_toml(server.base_url());
  return kelvo_program_options({"exec", "--json", "find the widget"}, work,
                               {{"HOME", (root / "home").string()},
                                {"KELVO_CONFIG_DIR", (root / "config").string()},
                                {"KELVO_DATA_DIR", (root / "config").string()}});
}

TEST(GrepProgram, GrepSkipsDependenciesAndSeesTheTurnsOwnRewrite) {
  kelvo_base::testing::TempDir scratch;
  fs::path root = fs::canonical(scratch.path());
  fs::path work = root / "work";
  for (const char* dir : {"home", "config", "work/src", "work/node_modules/dep"}) {
    fs::create_directories(root / dir);
  }
  std::ofstream(work / "src" / "app.js") << "const widget = 1;\n";
  std::ofstream(work / "node_modules" / "dep" / "index.js") << "const widget = 2;\n";

  FakeModelServer server;
  server.enqueue(chat_completions_tool_call("call_1", "grep", Json{{"query", "widget"}}));
  server.enqueue(chat_completions_tool_call(
      "call_2", "write_file", Json{{"path", "src/app.js"}, {"content", "const widget = 1;\nexport { widget };\n"}}));
  server.enqueue(chat_completions_tool_call("call_3", "grep", Json{{"query", "export"}}));
  // A regular expression with repetitions: the same answer whether the index
  // the first call started is ready by now or the files are scanned again.
  server.enqueue(chat_completions_tool_call("call_4", "grep", Json{{"query", R"(const\s+\w+\s*=\s*1)"}, {"regex", true}}));
  server.enqueue(chat_completions_text("found it"));

  auto options = exec_against(server, root, work);
  kelvo_base::Runtime runtime{{.worker_threads = 2}};
  auto output = runtime.block_on(kelvo_base::run_process(options, kRunLimit, ""));
  ASSERT_FALSE(output.timed_out);
  ASSERT_EQ(output.status.code, 0) << output.stderr_bytes;

  EXPECT_EQ(last_tool_result(server, 1), "src/app.js:1:const widget = 1;");
  EXPECT_EQ(last_tool_result(server, 3), "src/app.js:2:export { widget };");
  EXPECT_EQ(last_tool_result(server, 4), "src/app.js:1:const widget = 1;");
  // Every line of standard output is one JSON event.
  bool completed = false;
  for (std::string_view line : kelvo_base::split(output.stdout_bytes, "\n")) {
    if (line.empty()) continue;
    Json event = kelvo_base::parse_json(line);
    if (event.at("type") == Json("turn.completed")) completed = true;
  }
  EXPECT_TRUE(completed) << output.stdout_bytes;
}

// A run whose index build finishes leaves a private record of the tree in
// the data folder; the next run's first grep uses it and still answers what
// the tree holds after files were edited, moved and removed in between.
TEST(GrepProgram, ALaterRunSearchesWithTheRecordAnEarlierRunLeft) {
  kelvo_base::testing::TempDir scratch;
  fs::path root = fs::canonical(scratch.path());
  fs::path work = root / "work";
  for (const char* dir : {"home", "config", "work/src"}) fs::create_directories(root / dir);
  std::ofstream(work / "src" / "a.js") << "const widget = 1;\n";
  std::ofstream(work / "src" / "b.js") << "let other = 2;\n";
  std::ofstream(work / "src" / "c.js") << "var widget = 3;\n";
  std::ofstream(work / "src" / "e.js") << "var widget = 5;\n";
  // The record vouches only for files older than its build by two seconds
  // (their times cannot be set back): e.js, which stays as it is, then
  // reaches the second run's index from the record alone.
  std::this_thread::sleep_for(std::chrono::milliseconds(2200));

  FakeModelServer server;
  // Each run greps twice: as a first call does, and in indexed mode, which
  // waits for the index that the run makes (from the record, when there is
  // one). Both answers are the run's.
  auto run = [&](const std::string& query) {
    server.enqueue(chat_completions_tool_call("call_1", "grep", Json{{"query", query}}));
    server.enqueue(chat_completions_tool_call("call_2", "grep", Json{{"query", query}, {"mode", "indexed"}}));
    // Held back until the test lets go, so that the run lives past its build.
    auto answer = chat_completions_text("done");
    kelvo_fake_model_server::BodyStep hold;
    hold.kind = kelvo_fake_model_server::BodyStep::Kind::Stall;
    answer.body.insert(answer.body.begin(), hold);
    server.enqueue(std::move(answer));
    auto options = exec_against(server, root, work);
    kelvo_base::Runtime runtime{{.worker_threads = 2}};
    std::size_t asked = server.request_count() + 3;
    std::atomic<bool> ended{false};
    std::thread release([&] {
      // The build of a three-file tree takes milliseconds; the record is
      // written as it ends.
      auto written = [&] {
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(root / "config" / "search-cache", ec)) {
          if (entry.path().extension() == ".idx") return true;
        }
        return false;
      };
      if (server.wait_for_requests(asked, std::chrono::seconds(60))) {
        for (int i = 0; i < 1000 && !written(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      // A release frees only the stalls begun by then: the answer's may
      // begin after its request was counted.
      while (!ended) {
        server.release_stalls();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
    auto output = runtime.block_on(kelvo_base::run_process(options, kRunLimit, ""));
    ended = true;
    release.join();
    EXPECT_FALSE(output.timed_out);
    EXPECT_EQ(output.status.code, 0) << output.stderr_bytes;
    EXPECT_EQ(last_tool_result(server, asked - 2), last_tool_result(server, asked - 1));
    return last_tool_result(server, asked - 1);
  };
  EXPECT_EQ(run("widget"), "src/a.js:1:const widget = 1;\nsrc/c.js:1:var widget = 3;\nsrc/e.js:1:var widget = 5;");
  fs::path cache = root / "config" / "search-cache";
  ASSERT_TRUE(fs::exists(cache));
  EXPECT_EQ(fs::status(cache).permissions() & fs::perms::all, fs::perms::owner_all);
  std::vector<fs::path> records;
  for (const auto& entry : fs::directory_iterator(cache)) records.push_back(entry.path());
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].extension(), ".idx");
  EXPECT_EQ(fs::status(records[0]).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  std::ofstream(work / "src" / "b.js", std::ios::trunc) << "let widget = 2;\n";
  fs::rename(work / "src" / "a.js", work / "src" / "d.js");
  fs::remove(work / "src" / "c.js");
  EXPECT_EQ(run("widget"), "src/b.js:1:let widget = 2;\nsrc/d.js:1:const widget = 1;\nsrc/e.js:1:var widget = 5;");
}

// Another program cuts the record short or writes over it in place while a
// run holds it (its tables are mapped): the run's later greps answer what
// the tree holds, as the first did, and the run ends as it should.
TEST(GrepProgram, ARecordChangedUnderARunIsNotTrusted) {
  const std::vector<std::pair<std::string, std::function<void(const fs::path&)>>> damages = {
      {"cut short", [](const fs::path& record) { fs::resize_file(record, fs::file_size(record) / 2); }},
      {"garbage in place",
       [](const fs::path& record) {
         std::string bytes(fs::file_size(record), '\0');
         std::uint32_t seed = 12345;
         for (char& c : bytes) c = static_cast<char>((seed = seed * 1103515245u + 12345u) >> 24);
         std::fstream(record, std::ios::in | std::ios::out | std::ios::binary)
             .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
       }},
  };
  // Files older than the first run's build by two seconds, which the record
  // then vouches for (their times cannot be set back): one tree per damage.
  std::vector<kelvo_base::testing::TempDir> scratches(damages.size());
  for (const auto& scratch : scratches) {
    for (const char* dir : {"home", "config", "work/src"}) fs::create_directories(scratch.path() / dir);
    for (int i = 0; i < 200; ++i) {
      std::ofstream(scratch.path() / "work" / "src" / ("m" + std::to_string(i) + ".js"))
          << "const v" << i << " = " << i << ";\n" << (i % 50 == 0 ? "const widget = 1;\n" : "");
    }
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(2200));
  for (std::size_t row = 0; row < damages.size(); ++row) {
    const auto& [name, damage] = damages[row];
    SCOPED_TRACE(name);
    fs::path root = fs::canonical(scratches[row].path());
    fs::path work = root / "work";
    const std::string expected =
        "src/m0.js:2:const widget = 1;\nsrc/m100.js:2:const widget = 1;\nsrc/m150.js:2:const widget = 1;\n"
        "src/m50.js:2:const widget = 1;";
    const fs::path cache = root / "config" / "search-cache";
    const auto record = [&] {
      std::error_code ec;
      for (const auto& entry : fs::directory_iterator(cache, ec)) {
        if (entry.path().extension() == ".idx") return entry.path();
      }
      return fs::path();
    };
    FakeModelServer server;
    kelvo_base::Runtime runtime{{.worker_threads = 2}};
    // The first run leaves the record: its answer is held back until the
    // build that the grep started has written it.
    server.enqueue(chat_completions_tool_call("call_1", "grep", Json{{"query", "widget"}}));
    auto held = chat_completions_text("done");
    kelvo_fake_model_server::BodyStep hold;
    hold.kind = kelvo_fake_model_server::BodyStep::Kind::Stall;
    held.body.insert(held.body.begin(), hold);
    server.enqueue(held);
    // The second run greps with the record open, then again after the
    // damage, which its second answer waits for.
    server.enqueue(chat_completions_tool_call("call_1", "grep", Json{{"query", "widget"}}));
    auto after_damage = chat_completions_tool_call("call_2", "grep", Json{{"query", "widget"}});
    after_damage.body.insert(after_damage.body.begin(), hold);
    server.enqueue(std::move(after_damage));
    server.enqueue(chat_completions_tool_call("call_3", "grep", Json{{"query", "widget"}, {"mode", "indexed"}}));
    server.enqueue(chat_completions_text("done"));
    std::atomic<bool> ended{false};
    std::thread driver([&] {
      if (server.wait_for_requests(2, std::chrono::seconds(60))) {
        for (int i = 0; i < 1000 && record().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      // A release frees only the stalls begun by then, and the second
      // answer's may begin just after its request is counted: release until
      // the next run asks.
      for (int i = 0; i < 3000 && server.request_count() < 3; ++i) {
        server.release_stalls();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      if (server.wait_for_requests(4, std::chrono::seconds(60)) && !record().empty()) damage(record());
      // A release frees only the stalls begun by then.
      while (!ended) {
        server.release_stalls();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
    auto first = runtime.block_on(kelvo_base::run_process(exec_against(server, root, work), kRunLimit, ""));
    ASSERT_FALSE(record().empty());
    auto second = runtime.block_on(kelvo_base::run_process(exec_against(server, root, work), kRunLimit, ""));
    ended = true;
    driver.join();
    EXPECT_EQ(first.status.code, 0) << first.stderr_bytes;
    EXPECT_FALSE(second.timed_out);
    EXPECT_EQ(second.status.code, 0) << second.stderr_bytes;
    EXPECT_EQ(server.request_count(), 6u);
    for (std::size_t request = 3; request < 6; ++request) EXPECT_EQ(last_tool_result(server, request), expected) << request;
  }
}

#else

TEST(GrepProgram, NeedsTheProgram) { GTEST_SKIP() << "the kelvo program is not part of this build"; }

#endif

}  // namespace
