// The `kelvo` program, run as a user runs it (under `env -i`), against what
// the world outside does to it: a file size limit or a full disk in the
// middle of a long answer, stop signals while a turn runs, files of
// gigabytes in the workspace, a model that repeats itself, a model
// server that stalls or never ends in any engine, a damaged trust file, and
// commands and hooks that leave a process behind or print without end.
// Nothing may be lost or left half written, and nothing may run away.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <optional>
#include <thread>
#include <utility>
#include <set>
#include <sstream>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "app_server_child.hpp"
#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/async/time.hpp"
#include "kelvo_base/files.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_base/process.hpp"
#include "kelvo_base/testing/scratch.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_base/unique_fd.hpp"
#include "kelvo_fake_model_server/fake_model_server.hpp"
#include "process_groups.hpp"
#include "program_path.hpp"

namespace {

#ifdef KELVO_PROGRAM

namespace fs = std::filesystem;
using kelvo_base::Json;
using kelvo_fake_model_server::FakeModelServer;
using kelvo_fake_model_server::RecordedRequest;
using kelvo_fake_model_server::ScriptedResponse;

// Whether the last message of a Chat Completions request is a tool's result.
bool answers_a_tool(const RecordedRequest& request) {
  const Json body = request.json();
  const Json* messages = body.find("messages");
  if (messages == nullptr || !messages->is_array() || messages->get_array().empty()) return false;
  const Json* role = messages->get_array().back().find("role");
  return role != nullptr && *role == Json("tool");
}

// An answer of 600 KB, far more than a pipe holds.
std::string a_long_answer() {
  std::string answer;
  while (answer.size() < 600'000) answer += "a line of the answer that nobody reads\n";
  return answer;
}

// `answer` in 1 KiB deltas, then a stall before the finish and [DONE]: the
// turn is still streaming once a reader's pipe is full.
ScriptedResponse streaming_without_end(const std::string& answer) {
  ScriptedResponse streaming = kelvo_fake_model_server::chat_completions_deltas(answer, 1024);
  streaming.body.resize(streaming.body.size() - 2);
  streaming.then_stall();
  return streaming;
}

class HostileConditionsProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* dir : {"home", "config", "work"}) fs::create_directories(scratch_.path() / dir);
    root_ = fs::canonical(scratch_.path());
  }
  void TearDown() override {
    if (mounted_) ::umount2(threads().c_str(), MNT_DETACH);
  }

  fs::path config() const { return root_ / "config"; }
  fs::path threads() const { return config() / "threads"; }
  fs::path work() const { return root_ / "work"; }

  void use_fake_provider(const std::string& extra = "") {
    std::ofstream(config() / "config.toml") << fake_provider_toml(model_.base_url()) << extra;
  }

  // `kelvo words...` under `env -i`, after `shell_prefix` (say "ulimit -f
  // 2048") in the shell that starts it, with `env` added.
  kelvo_base::ProcessOutput kelvo(std::vector<std::string> words, const std::string& shell_prefix = "",
                                  std::vector<std::pair<std::string, std::string>> env = {}) {
    env.emplace_back("HOME", (root_ / "home").string());
    env.emplace_back("KELVO_CONFIG_DIR", config().string());
    env.emplace_back("KELVO_DATA_DIR", config().string());
    auto o = kelvo_program_options(std::move(words), work(), std::move(env));
    if (!shell_prefix.empty()) {
      std::vector<std::string> args{"-c", shell_prefix + " && exec \"$0\" \"$@\"", o.program};
      args.insert(args.end(), o.args.begin(), o.args.end());
      o.program = "/bin/sh";
      o.args = std::move(args);
    }
    auto output = runtime_.block_on(kelvo_base::run_process(o, kRunLimit, ""));
    EXPECT_FALSE(output.timed_out) << "kelvo did not end within the limit";
    return output;
  }

  // One `exec` turn in which the model calls `tool` with `arguments` and
  // then says "done": the run, and the text the tool answered the model.
  std::pair<kelvo_base::ProcessOutput, std::string> call_tool_once(const std::string& tool, const Json& arguments,
                                                                   const std::string& prompt) {
    model_.set_fallback([arguments, tool](const RecordedRequest& request) {
      if (answers_a_tool(request)) return kelvo_fake_model_server::chat_completions_text("done");
      return kelvo_fake_model_server::chat_completions_tool_call("call_once", tool, arguments);
    });
    auto run = kelvo({"exec", "--mode", "bypass", prompt});
    const auto asked = model_.requests();
    std::string answered;
    if (!asked.empty() && answers_a_tool(asked.back())) {
      answered = kelvo_base::to_json_string(asked.back().json().at("messages").get_array().back().at("content"));
    } else {
      ADD_FAILURE() << "the model was not given the tool's result";
    }
    return {std::move(run), std::move(answered)};
  }

  // A tmpfs of `size` ("3m") as the thread folder; false when this user
  // cannot mount one.
  bool mount_small_threads(const std::string& size) {
    fs::create_directories(threads());
    const std::string options = "size=" + size + ",mode=0700";
    if (::geteuid() != 0 || ::mount("tmpfs", threads().c_str(), "tmpfs", 0, options.c_str()) != 0) return false;
    mounted_ = true;
    return true;
  }

  // Fills the small thread folder up to `pages` pages of 4 KiB ("filler").
  void fill_threads_leaving(std::uint64_t pages) {
    struct statvfs room {};
    ASSERT_EQ(::statvfs(threads().c_str(), &room), 0);
    const std::uint64_t free_bytes = std::uint64_t{room.f_bavail} * room.f_frsize;
    std::ofstream filler(threads() / "filler", std::ios::binary);
    const std::string zeros(4096, '\0');
    for (std::uint64_t left = free_bytes > pages * 4096 ? free_bytes - pages * 4096 : 0; left > 0;) {
      const std::uint64_t n = std::min<std::uint64_t>(left, zeros.size());
      filler.write(zeros.data(), static_cast<std::streamsize>(n));
      left -= n;
    }
  }

  // The thread folder put back as `saved` holds it, filled to leave
  // `pages`, then `exec resume --last "and now?"`; room is made again after.
  kelvo_base::ProcessOutput resume_on_a_full_disk(const fs::path& saved, std::uint64_t pages) {
    for (const auto& entry : fs::directory_iterator(threads())) fs::remove_all(entry.path());
    fs::copy(saved, threads(), fs::copy_options::recursive);
    fill_threads_leaving(pages);
    auto run = kelvo({"exec", "resume", "--last", "and now?"});
    fs::remove(threads() / "filler");
    return run;
  }

  // `exec resume --last "once more"`, then the thread's message count
  // (what thread/read and metadata.json say) against the messages it holds:
  // three turns of a prompt and an answer.
  void expect_messages_counted_after_resume() {
    const auto resumed = kelvo({"exec", "resume", "--last", "once more"});
    ASSERT_EQ(resumed.status.code, 0) << resumed.stderr_bytes;
    EXPECT_EQ(resumed.stderr_bytes, "");
    const std::string id = only_thread();
    kelvo_cli_test::AppServerChild reader(root_);
    (void)reader.call("initialize", "{}");
    Json read = reader.call("thread/read", R"({"threadId":")" + id + R"(","includeTurns":true})");
    const Json& thread = read.at("result").at("thread");
    std::int64_t messages = 0;
    for (const Json& turn : thread.at("turns").get_array()) {
      for (const Json& item : turn.at("items").get_array()) {
        if (item.at("type") == Json("userMessage") || item.at("type") == Json("agentMessage")) ++messages;
      }
    }
    EXPECT_EQ(messages, 6);
    EXPECT_EQ(thread.at("messageCount").as_i64().value_or(-1), messages);
    const Json metadata = kelvo_base::parse_json(read_all(threads() / id / "metadata.json"));
    EXPECT_EQ(metadata.at("message_count").as_i64().value_or(-1), messages);
    EXPECT_EQ(reader.finish(), 0);
  }

  std::string only_thread() const {
    auto ids = stored_thread_ids(config());
    EXPECT_EQ(ids.size(), 1u);
    return ids.empty() ? std::string() : ids.front();
  }

  // Every line of a thread log is a whole JSON record ending in a line feed.
  void expect_whole_lines(const fs::path& log) const {
    const std::string text = read_all(log);
    ASSERT_FALSE(text.empty()) << log;
    EXPECT_EQ(text.back(), '\n') << log << " ends in half a record";
    std::size_t line = 0;
    for (std::size_t at = 0; at < text.size();) {
      const std::size_t end = std::min(text.find('\n', at), text.size());
      ++line;
      try {
        (void)kelvo_base::parse_json(std::string_view(text).substr(at, end - at));
      } catch (const std::exception& e) {
        ADD_FAILURE() << log << ":" << line << " is not a whole record: " << e.what() << ": "
                      << text.substr(at, std::min<std::size_t>(end - at, 80));
      }
      at = end + 1;
    }
  }

  // What another server shows for the thread's turns through `method`
  // (thread/read or thread/history/read).
  std::vector<std::string> turn_statuses(const std::string& thread_id, const std::string& method = "thread/read") {
    kelvo_cli_test::AppServerChild reader(root_);
    (void)reader.call("initialize", "{}");
    const std::string extra = method == "thread/read" ? R"(,"includeTurns":true)" : "";
    Json read = reader.call(method, R"({"threadId":")" + thread_id + "\"" + extra + "}");
    std::vector<std::string> statuses;
    if (read.find("result") == nullptr) {
      ADD_FAILURE() << method << ": " << kelvo_base::to_json_string(read);
      return statuses;
    }
    const Json* turns = read.at("result").at("thread").find("turns");
    if (turns != nullptr && turns->is_array()) {
      for (const Json& turn : turns->get_array()) statuses.push_back(turn.at("status").get_string());
    }
    EXPECT_EQ(reader.finish(), 0);
    return statuses;
  }

  kelvo_base::testing::TempDir scratch_;
  fs::path root_;
  FakeModelServer model_;
  kelvo_base::Runtime runtime_{{.worker_threads = 2}};
  bool mounted_ = false;
};

// A 6 MB answer under `ulimit -f 2048` (2 MiB per file): the run ends with
// the write error, not killed by SIGXFSZ; the logs keep only whole records,
// so that the thread reads back and the next turn goes on.
TEST_F(HostileConditionsProgram, AFileSizeLimitEndsTheRunWithTheWriteErrorAndWholeRecords) {
  model_.set_fallback([](const RecordedRequest&) { return kelvo_fake_model_server::chat_completions_text("fine"); });
  model_.enqueue(kelvo_fake_model_server::chat_completions_deltas(std::string(6'000'000, 'a'), 64 * 1024));
  use_fake_provider();
  const auto limited = kelvo({"exec", "say a lot"}, "ulimit -f 2048");
  EXPECT_FALSE(limited.status.signal) << "ended by signal " << limited.status.signal.value_or(0);
  EXPECT_EQ(limited.status.code, 1) << limited.stderr_bytes;
  const std::string& err = limited.stderr_bytes;
  const auto last_line = err.rfind('\n', err.size() > 1 ? err.size() - 2 : 0);
  const std::string final_line = err.substr(last_line == std::string::npos ? 0 : last_line + 1);
  EXPECT_EQ(final_line.rfind("Error: ", 0), 0u) << err;
  EXPECT_NE(final_line.find("File too large (os error 27)"), std::string::npos) << err;
  // The error, and at most one warning of the same failure before it.
  EXPECT_LE(std::count(err.begin(), err.end(), '\n'), 2) << err;

  const std::string id = only_thread();
  ASSERT_FALSE(id.empty());
  expect_whole_lines(threads() / id / "events.jsonl");
  expect_whole_lines(threads() / id / "item_events.jsonl");
  const auto resumed = kelvo({"exec", "resume", "--last", "and now?"});
  EXPECT_EQ(resumed.status.code, 0) << resumed.stderr_bytes;
  EXPECT_EQ(resumed.stdout_bytes, "fine");
  expect_whole_lines(threads() / id / "events.jsonl");
  expect_whole_lines(threads() / id / "item_events.jsonl");
}

// Small file size limits (`ulimit -f` in the 512-byte blocks of /bin/sh)
// that meet a short turn anywhere, its end included, on a new thread and on
// a resumed one: a run that could not store all of its turn's records says
// so in its last line, with the system's reason, and never exits 0; the
// logs keep whole records and the thread goes on once the limit is gone.
TEST_F(HostileConditionsProgram, SmallFileSizeLimitsNeverEndARunAsIfItsTurnWereStored) {
  model_.set_fallback([](const RecordedRequest&) { return kelvo_fake_model_server::chat_completions_text("fine"); });
  use_fake_provider();
  ASSERT_EQ(kelvo({"exec", "warm up"}).status.code, 0);
  const fs::path saved = root_ / "saved";
  fs::copy(threads(), saved, fs::copy_options::recursive);
  const auto expect_told = [](const kelvo_base::ProcessOutput& run) {
    const std::string& err = run.stderr_bytes;
    EXPECT_FALSE(run.status.signal) << "ended by signal " << run.status.signal.value_or(0);
    if (run.status.code == 0) {
      EXPECT_EQ(err.find("failed to append event"), std::string::npos) << err;
      return;
    }
    EXPECT_EQ(run.status.code, 1) << err;
    const auto last_line = err.rfind('\n', err.size() > 1 ? err.size() - 2 : 0);
    const std::string final_line = err.substr(last_line == std::string::npos ? 0 : last_line + 1);
    EXPECT_EQ(final_line.rfind("Error: ", 0), 0u) << err;
    EXPECT_NE(final_line.find("File too large (os error 27)"), std::string::npos) << err;
  };
  bool failed_at_the_end = false;
  for (int blocks = 12; blocks <= 44; blocks += 2) {
    SCOPED_TRACE("ulimit -f " + std::to_string(blocks));
    fs::remove_all(threads());
    fs::copy(saved, threads(), fs::copy_options::recursive);
    const std::string limit = "ulimit -f " + std::to_string(blocks);
    const auto fresh = kelvo({"exec", "--json", "say hi"}, limit);
    expect_told(fresh);
    // The case this guards: the turn's answer was shown, its end not stored.
    if (fresh.status.code != 0 && fresh.stdout_bytes.find("agentMessage") != std::string::npos) {
      failed_at_the_end = true;
    }
    expect_told(kelvo({"exec", "resume", "--last", "again"}, limit));
    for (const auto& id : stored_thread_ids(config())) {
      for (const char* log : {"events.jsonl", "item_events.jsonl"}) {
        if (fs::exists(threads() / id / log)) expect_whole_lines(threads() / id / log);
      }
    }
    const auto resumed = kelvo({"exec", "resume", "--last", "and now?"});
    EXPECT_EQ(resumed.status.code, 0) << resumed.stderr_bytes;
    EXPECT_EQ(resumed.stdout_bytes, "fine");
  }
  EXPECT_TRUE(failed_at_the_end) << "no limit met the turn after its answer";
}

// An app server under a low descriptor limit (ulimit -n 32) that reads the
// histories of many threads, one after another, goes on answering: the
// history connections it keeps for reuse never take the descriptors its
// other reads need.
TEST_F(HostileConditionsProgram, HistoriesReadUnderALowDescriptorLimitLeaveTheServerAnswering) {
  model_.set_fallback([](const RecordedRequest&) { return kelvo_fake_model_server::chat_completions_text("fine"); });
  use_fake_provider();
  for (int i = 0; i < 10; ++i) ASSERT_EQ(kelvo({"exec", "thread " + std::to_string(i)}).status.code, 0);
  kelvo_cli_test::AppServerChild server(root_);
  ASSERT_NE(server.call("initialize", "{}").find("result"), nullptr);
  const struct rlimit limit {32, 32};
  ASSERT_EQ(::prlimit(server.pid(), RLIMIT_NOFILE, &limit, nullptr), 0) << std::strerror(errno);

  std::vector<std::string> ids = stored_thread_ids(config());
  for (const std::string& id : ids) {
    const Json read = server.call("thread/history/read", R"({"threadId":")" + id + R"("})");
    EXPECT_NE(read.find("result"), nullptr) << kelvo_base::to_json_string(read);
  }
  const Json listed = server.call("thread/list", "{}");
  ASSERT_NE(listed.find("result"), nullptr) << kelvo_base::to_json_string(listed);
  EXPECT_EQ(listed.at("result").at("data").get_array().size(), ids.size());
  const Json read = server.call("thread/read", R"({"threadId":")" + ids.front() + R"(","includeTurns":true})");
  EXPECT_NE(read.find("result"), nullptr) << kelvo_base::to_json_string(read);
}

// A run whose threads cannot start under the user's process limit (ulimit
// -u) says which limit it met in its one error line. Root is not held to the
// limit: as root the program runs as nobody, over folders nobody owns.
TEST_F(HostileConditionsProgram, AThreadThatCannotStartNamesTheLimitItMet) {
  if (!fs::exists("/usr/bin/prlimit")) GTEST_SKIP() << "skipped: needs prlimit to set the process limit";
  auto o = kelvo_program_options({"exec", "say hi"}, work(),
                                 {{"HOME", (root_ / "home").string()},
                                  {"KELVO_CONFIG_DIR", config().string()},
                                  {"KELVO_DATA_DIR", config().string()}});
  std::vector<std::string> args{"--nproc=2"};
  if (::geteuid() == 0) {
    if (!fs::exists("/usr/bin/setpriv")) GTEST_SKIP() << "skipped: root needs setpriv to be held to ulimit -u";
    ASSERT_EQ(::chown(root_.c_str(), 65534, 65534), 0);
    for (const auto& entry : fs::recursive_directory_iterator(root_)) {
      ASSERT_EQ(::lchown(entry.path().c_str(), 65534, 65534), 0) << entry.path();
    }
    args.insert(args.end(), {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
  }
  args.push_back(o.program);
  args.insert(args.end(), o.args.begin(), o.args.end());
  o.program = "/usr/bin/prlimit";
  o.args = std::move(args);
  const auto run = runtime_.block_on(kelvo_base::run_process(o, kRunLimit, ""));
  ASSERT_FALSE(run.timed_out) << "kelvo did not end within the limit";
  EXPECT_FALSE(run.status.signal) << "ended by signal " << run.status.signal.value_or(0);
  EXPECT_NE(run.status.code, 0);
  EXPECT_NE(run.stderr_bytes.find("Error: cannot start thread \"kelvo-"), std::string::npos) << run.stderr_bytes;
  EXPECT_NE(run.stderr_bytes.find("\" (process limit 2, ulimit -u): Resource temporarily unavailable"),
            std::string::npos)
      << run.stderr_bytes;
}

// The same on a disk that fills during the answer (a 3 MiB tmpfs under the
// threads; root only), and after room was made the thread goes on.
TEST_F(HostileConditionsProgram, AFullDiskLeavesWholeRecords) {
  if (!mount_small_threads("3m")) GTEST_SKIP() << "needs root to mount a small tmpfs; skipped";
  model_.set_fallback([](const RecordedRequest&) { return kelvo_fake_model_server::chat_completions_text("fine"); });
  model_.enqueue(kelvo_fake_model_server::chat_completions_deltas(std::string(6'000'000, 'b'), 64 * 1024));
  use_fake_provider();
  const auto full = kelvo({"exec", "say a lot"});
  EXPECT_EQ(full.status.code, 1) << full.stderr_bytes;
  EXPECT_NE(full.stderr_bytes.find("No space left on device"), std::string::npos) << full.stderr_bytes;
  const std::string id = only_thread();
  ASSERT_FALSE(id.empty());
  ASSERT_EQ(::mount("tmpfs", threads().c_str(), "tmpfs", MS_REMOUNT, "size=64m,mode=0700"), 0);
  expect_whole_lines(threads() / id / "events.jsonl");
  expect_whole_lines(threads() / id / "item_events.jsonl");
  const auto resumed = kelvo({"exec", "resume", "--last", "and now?"});
  EXPECT_EQ(resumed.status.code, 0) << resumed.stderr_bytes;
  EXPECT_EQ(resumed.stdout_bytes, "fine");
}

// A disk that fills between a turn's records and the metadata rewrite
// after them (a 2 MiB tmpfs, filled to leave a few pages; root only): a
// record that was stored is never reported lost. A run that succeeds says
// at most that the thread's metadata fell behind, naming the error; the
// messages it then did not count are counted when the thread is next
// resumed with room again, so that the count is not one short for good.
TEST_F(HostileConditionsProgram, AFullDiskAfterTheRecordsIsToldAsTheMetadataFallingBehind) {
  if (!mount_small_threads("2m")) GTEST_SKIP() << "needs root to mount a small tmpfs; skipped";
  model_.set_fallback([](const RecordedRequest&) { return kelvo_fake_model_server::chat_completions_text("fine"); });
  use_fake_provider();
  ASSERT_EQ(kelvo({"exec", "say hi"}).status.code, 0);
  const fs::path saved = root_ / "saved";
  fs::copy(threads(), saved, fs::copy_options::recursive);
  bool metadata_told = false;
  // Which page count falls between the records and the metadata moves by a
  // page from run to run (record sizes and the order of background writes
  // vary), so the sweep is made again until a run lands there.
  for (int sweep = 0; sweep < 4 && !metadata_told; ++sweep) {
    for (std::uint64_t pages = 0; pages <= 8; ++pages) {
      SCOPED_TRACE(std::to_string(pages) + " pages left, sweep " + std::to_string(sweep));
      const auto run = resume_on_a_full_disk(saved, pages);
      if (run.status.code == 0) {
        EXPECT_EQ(run.stderr_bytes.find("failed to append event"), std::string::npos) << run.stderr_bytes;
      }
      // Each warning names the failure under what it was doing.
      std::istringstream said(run.stderr_bytes);
      for (std::string line; std::getline(said, line);) {
        if (!line.empty()) {
          EXPECT_NE(line.find("(os error "), std::string::npos) << line;
        }
      }
      for (const char* log : {"events.jsonl", "item_events.jsonl"}) expect_whole_lines(threads() / only_thread() / log);
      if (run.stderr_bytes.find("failed to update the metadata of thread ") != std::string::npos) {
        EXPECT_NE(run.stderr_bytes.find("No space left on device"), std::string::npos) << run.stderr_bytes;
        if (!metadata_told && run.status.code == 0) expect_messages_counted_after_resume();
        metadata_told = true;
      }
    }
  }
  EXPECT_TRUE(metadata_told) << "no run met the full disk between the records and the metadata";
}

// A long answer's records go to the logs in pieces as they are made: the
// thread still reads back the whole answer, byte for byte.
TEST_F(HostileConditionsProgram, ALongAnswerIsStoredWholeAndReadsBack) {
  std::string answer;
  while (answer.size() < 3'000'000) answer += "a \"quoted\" line\twith \\ and \x01 in it\n";
  model_.enqueue(kelvo_fake_model_server::chat_completions_deltas(answer, 4096));
  use_fake_provider();
  const auto run = kelvo({"exec", "say a lot"});
  ASSERT_EQ(run.status.code, 0) << run.stderr_bytes;
  EXPECT_TRUE(run.stdout_bytes == answer) << run.stdout_bytes.size() << " bytes printed";

  const std::string id = only_thread();
  ASSERT_FALSE(id.empty());
  expect_whole_lines(threads() / id / "events.jsonl");
  expect_whole_lines(threads() / id / "item_events.jsonl");
  kelvo_cli_test::AppServerChild reader(root_);
  (void)reader.call("initialize", "{}");
  Json read = reader.call("thread/read", R"({"threadId":")" + id + R"(","includeTurns":true})");
  std::size_t answers = 0;
  for (const Json& turn : read.at("result").at("thread").at("turns").get_array()) {
    for (const Json& item : turn.at("items").get_array()) {
      if (item.at("type") != Json("agentMessage")) continue;
      ++answers;
      EXPECT_TRUE(item.at("text").get_string() == answer) << item.at("text").get_string().size() << " bytes read";
    }
  }
  EXPECT_EQ(answers, 1u);
  EXPECT_EQ(reader.finish(), 0);
}

// The JSON stream shows a long answer whole: its message's text and the
// stream's chunks (written where they stand, not copied), and the last
// message file.
TEST_F(HostileConditionsProgram, ALongAnswerGoesWholeThroughTheJsonStream) {
  std::string answer;
  while (answer.size() < 3'000'000) answer += "a \"quoted\" line\twith \\ and \x01 in it\n";
  model_.enqueue(kelvo_fake_model_server::chat_completions_deltas(answer, 4096));
  use_fake_provider();
  const fs::path last = root_ / "last.txt";
  const auto run = kelvo({"exec", "--json", "--output-last-message", last.string(), "say a lot"});
  ASSERT_EQ(run.status.code, 0) << run.stderr_bytes;
  ASSERT_FALSE(run.stdout_bytes.empty());
  EXPECT_EQ(run.stdout_bytes.back(), '\n');
  std::string streamed;
  std::size_t messages = 0;
  std::size_t chunk_records = 0;
  for (std::string_view line : kelvo_base::split_lines(run.stdout_bytes)) {
    const Json event = kelvo_base::parse_json(line);
    const Json* item = event.find("item");
    if (event.at("type") != Json("item.completed") || item == nullptr) continue;
    if (item->at("type") == Json("agentMessage")) {
      ++messages;
      EXPECT_TRUE(item->at("text").get_string() == answer) << item->at("text").get_string().size() << " bytes";
    }
    const Json* payload = item->find("payload");
    const Json* record = payload != nullptr ? payload->find("ProviderMetadata") : nullptr;
    const Json* chunks = record != nullptr ? record->find("chunks") : nullptr;
    if (item->at("type") != Json("raw") || chunks == nullptr) continue;
    ++chunk_records;
    for (const Json& chunk : chunks->get_array()) {
      const Json& delta = chunk.at("choices").at(0).at("delta");
      if (const Json* content = delta.find("content")) streamed += content->get_string();
    }
  }
  EXPECT_EQ(messages, 1u);
  EXPECT_EQ(chunk_records, 1u);
  EXPECT_TRUE(streamed == answer) << streamed.size() << " bytes in the chunks";
  EXPECT_TRUE(kelvo_base::read_file(last) == answer);
}

// A reader that leaves exec's JSON stream unread while the model streams
// (its pipe full, exec's writes held) makes exec skip notifications. The
// last message is then the whole answer, or, when the thread stores no
// complete one (a stream broken off), nothing and a warning: never a text
// with pieces missing.
TEST_F(HostileConditionsProgram, AJsonStreamReadLateLeavesNoLastMessageWithHoles) {
  // 48,000 bytes in 16-byte deltas, each one telling its place.
  std::string answer;
  for (int i = 0; answer.size() < 48'000; ++i) {
    const std::string number = std::to_string(i);
    answer += "piece " + std::string(9 - number.size(), '0') + number + "\n";
  }
  ScriptedResponse broken = kelvo_fake_model_server::chat_completions_deltas(answer, 16);
  // No finish and no [DONE]: the connection is reset once the test saw the
  // last delta stored (a reset drops what the peer has not read yet).
  broken.body.resize(broken.body.size() - 2);
  broken.then_stall().then_reset();
  const std::string last_piece = answer.substr(answer.size() - 16, 15);
  struct Case {
    const char* name;
    ScriptedResponse response;
    int code;
    std::string last;
    bool warned;
  } cases[] = {
      {"broken off", broken, 1, "", true},
      {"completed", kelvo_fake_model_server::chat_completions_deltas(answer, 16), 0, answer, false},
  };
  use_fake_provider("\n[reliability]\nprovider_retry_max_attempts = 1\nprovider_retry_initial_backoff_ms = 1\n");
  const fs::path last = root_ / "last.txt";
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(threads());
    fs::remove(last);
    model_.set_fallback([response = c.response](const RecordedRequest&) { return response; });
    auto o = kelvo_program_options({"exec", "--json", "--output-last-message", last.string(), "say a lot"}, work(),
                                   {{"HOME", (root_ / "home").string()},
                                    {"KELVO_CONFIG_DIR", config().string()},
                                    {"KELVO_DATA_DIR", config().string()}});
    // What the thread's logs hold: exec's stream is read only once the
    // whole answer and the turn's end (stored before it is told) went by it.
    const auto stored = [this](const char* log, const std::string& part) {
      for (const std::string& id : stored_thread_ids(config())) {
        if (read_all(threads() / id / log).find(part) != std::string::npos) return true;
      }
      return false;
    };
    const auto turn_ended = [&] {
      if (stored("item_events.jsonl", last_piece)) model_.release_stalls();
      return stored("events.jsonl", "\"TurnFailed\"") || stored("events.jsonl", "\"TurnCompleted\"");
    };
    struct Ended {
      kelvo_base::ExitStatus status;
      std::string out;
      std::string err;
    };
    Ended run = runtime_.block_on([&]() -> kelvo_base::Task<Ended> {
      auto ex = co_await boost::asio::this_coro::executor;
      auto child = kelvo_base::ChildProcess::spawn(ex, o);
      auto out = child.take_stdout();
      auto err = child.take_stderr();
      const auto limit = std::chrono::steady_clock::now() + kRunLimit;
      while (!turn_ended() && std::chrono::steady_clock::now() < limit) {
        co_await kelvo_base::sleep(std::chrono::milliseconds(20));
      }
      Ended e;
      e.out = co_await kelvo_base::timeout(kRunLimit, out.read_to_end());
      e.err = co_await kelvo_base::timeout(kRunLimit, err.read_to_end());
      e.status = co_await kelvo_base::timeout(kRunLimit, child.wait());
      co_return e;
    }());
    EXPECT_EQ(run.status.code, c.code) << run.err;
    ASSERT_NE(run.out.find("\"message\":\"warning: skipped "), std::string::npos) << "nothing was skipped";
    const std::string written = read_all(last);
    EXPECT_TRUE(written == c.last) << written.size() << " bytes written of " << answer.size();
    EXPECT_EQ(run.err.find("warning: the final message is left out") != std::string::npos, c.warned) << run.err;
  }
}

// An answer streamed a few bytes a delta, as real models send it (its
// chunks' record several megabytes, kept in a file as it grows): every
// stored copy of the stream's chunks (the received event, the transcript's
// record, the raw item) is the compact writer's form of its tree, the chunks
// hold the whole answer, and the next turn of the thread reads the record.
TEST_F(HostileConditionsProgram, AnAnswerInSmallDeltasStoresItsChunksInTheWritersForm) {
  std::string answer;
  while (answer.size() < 1'000'000) answer += "a \"quoted\" line\twith \\ in it\n";
  model_.enqueue(kelvo_fake_model_server::chat_completions_deltas(answer, 32));
  model_.enqueue(kelvo_fake_model_server::chat_completions_text("again"));
  use_fake_provider();
  const auto run = kelvo({"exec", "say a lot"});
  ASSERT_EQ(run.status.code, 0) << run.stderr_bytes;
  const std::string id = only_thread();
  std::size_t records = 0;
  const std::string marker = "\"ProviderMetadata\":";
  for (const char* log : {"events.jsonl", "item_events.jsonl"}) {
    const std::string text = read_all(threads() / id / log);
    for (std::string_view line : kelvo_base::split_lines(text)) {
      if (line.find("\"chunks\":") == std::string_view::npos) continue;
      ++records;
      const Json parsed = kelvo_base::parse_json(line);
      const Json* record = nullptr;
      std::vector<const Json*> open{&parsed};
      while (record == nullptr && !open.empty()) {
        const Json* next = open.back();
        open.pop_back();
        if (const Json* found = next->find("ProviderMetadata")) {
          record = found;
        } else if (next->is_object()) {
          for (const auto& member : next->get_object()) open.push_back(&member.second);
        }
      }
      ASSERT_NE(record, nullptr) << log;
      EXPECT_NE(line.find(marker + kelvo_base::to_json_string(*record)), std::string_view::npos) << log;
      std::string streamed;
      for (const Json& chunk : record->at("chunks").get_array()) {
        const Json& delta = chunk.at("choices").at(0).at("delta");
        if (const Json* content = delta.find("content")) streamed += content->get_string();
      }
      EXPECT_TRUE(streamed == answer) << log << ": " << streamed.size() << " bytes in the chunks";
    }
  }
  EXPECT_EQ(records, 3u);

  const auto again = kelvo({"exec", "resume", "--last", "and now?"});
  ASSERT_EQ(again.status.code, 0) << again.stderr_bytes;
  EXPECT_EQ(kelvo_base::trim(again.stdout_bytes), "again");
  const auto asked = model_.requests();
  ASSERT_EQ(asked.size(), 2u);
  bool answer_sent = false;
  const Json body = asked.back().json();
  for (const Json& message : body.at("messages").get_array()) {
    const Json* content = message.find("content");
    if (message.at("role") == Json("assistant") && content != nullptr && content->is_string()) {
      answer_sent = answer_sent || content->get_string() == answer;
    }
  }
  EXPECT_TRUE(answer_sent);
}

// A file of gigabytes (sparse, no line feed in it) is refused by the tools
// that would load it whole; the error names its size and how to read a part.
TEST_F(HostileConditionsProgram, FileToolsRefuseAFileTooLargeToLoad) {
  const std::uint64_t size = std::uint64_t{2} << 30;
  { std::ofstream(work() / "disk.img"); }
  fs::resize_file(work() / "disk.img", size);
  struct Case {
    const char* tool;
    Json arguments;
  };
  const Case cases[] = {
      {"read_file", Json{{"path", "disk.img"}}},
      {"read_file", Json{{"path", "disk.img"}, {"start_line", 3}}},
      {"edit", Json{{"path", "disk.img"}, {"old_string", "x"}, {"new_string", "y"}}},
      {"apply_patch", Json{{"patch", "*** Begin Patch\n*** Update File: disk.img\n@@\n-x\n+y\n*** End Patch\n"}}},
      {"view_image", Json{{"path", "disk.img"}}},
  };
  use_fake_provider();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + " " + kelvo_base::to_json_string(c.arguments));
    const auto [run, tool_result] = call_tool_once(c.tool, c.arguments, "look at disk.img");
    EXPECT_EQ(run.status.code, 0) << run.stderr_bytes;
    EXPECT_NE(tool_result.find("disk.img is " + std::to_string(size) + " bytes, more than the 67108864 bytes"),
              std::string::npos)
        << tool_result.substr(0, 300);
    EXPECT_NE(tool_result.find("start_line"), std::string::npos) << tool_result.substr(0, 300);
  }
  EXPECT_EQ(fs::file_size(work() / "disk.img"), size);
}

// A FIFO in the workspace, named by a tool that reads or changes files: the
// change's preview read it on the turn's worker and waited for a writer, so
// that the turn hung and a stop signal could not end the run. The call now
// ends with the tool's own answer.
TEST_F(HostileConditionsProgram, FileToolsNeverWaitOnAFifoInTheWorkspace) {
  struct Case {
    const char* tool;
    Json arguments;
  };
  const Case cases[] = {
      {"read_file", Json{{"path", "pipe"}}},
      {"read_file", Json{{"path", "pipe"}, {"start_line", 3}}},
      {"edit", Json{{"path", "pipe"}, {"old_string", "x"}, {"new_string", "y"}}},
      {"multi_edit", Json{{"path", "pipe"}, {"edits", Json::array({Json{{"old_string", "x"}, {"new_string", "y"}}})}}},
      // A write replaces the file through a rename: the FIFO would be lost.
      {"write_file", Json{{"path", "pipe"}, {"content", "y\n"}}},
  };
  use_fake_provider();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool);
    fs::remove(work() / "pipe");
    ASSERT_EQ(::mkfifo((work() / "pipe").c_str(), 0600), 0);
    const auto [run, tool_result] = call_tool_once(c.tool, c.arguments, "change the pipe");
    EXPECT_EQ(run.status.code, 0) << run.stderr_bytes;
    EXPECT_EQ(run.stdout_bytes, "done");
    EXPECT_NE(tool_result.find("pipe is not a regular file"), std::string::npos) << tool_result;
    EXPECT_EQ(fs::symlink_status(work() / "pipe").type(), fs::file_type::fifo);
  }
}

// A patch that would write over a FIFO or a device (or a link to one) is
// refused before it writes anything: the write replaces its target, and a
// link to /dev/null would have the system's /dev/null replaced by a file.
TEST_F(HostileConditionsProgram, APatchNeverPutsAFileInPlaceOfAFifoOrDevice) {
  struct Case {
    const char* kind;  // what stands at "special"
    const char* hunk;  // the patch's second hunk, after one adding fresh.txt
  };
  const Case cases[] = {
      {"fifo", "*** Add File: special\n+y\n"},
      {"fifo", "*** Update File: plain.txt\n*** Move to: special\n@@\n-x\n+y\n"},
      {"link to a device", "*** Add File: special\n+y\n"},
      {"link to a device", "*** Update File: plain.txt\n*** Move to: special\n@@\n-x\n+y\n"},
  };
  use_fake_provider();
  const fs::path device = work() / "device";
  const bool as_root = ::geteuid() == 0 && ::mknod(device.c_str(), S_IFCHR | 0600, ::makedev(1, 3)) == 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.kind) + ": " + c.hunk);
    const bool fifo = std::string_view(c.kind) == "fifo";
    if (!fifo && !as_root) {
      std::cout << "[ SKIPPED  ] the device cases need root to make a device node\n";
      continue;
    }
    fs::remove(work() / "special");
    fs::remove(work() / "fresh.txt");
    std::ofstream(work() / "plain.txt") << "x\n";
    if (fifo) {
      ASSERT_EQ(::mkfifo((work() / "special").c_str(), 0600), 0);
    } else {
      fs::create_symlink(device, work() / "special");
    }
    const std::string patch =
        std::string("*** Begin Patch\n*** Add File: fresh.txt\n+new\n") + c.hunk + "*** End Patch";
    const auto [run, tool_result] = call_tool_once("apply_patch", Json{{"patch", patch}}, "patch it");
    EXPECT_EQ(run.status.code, 0) << run.stderr_bytes;
    EXPECT_NE(tool_result.find("is not a regular file"), std::string::npos) << tool_result;
    EXPECT_FALSE(fs::exists(work() / "fresh.txt"));
    EXPECT_EQ(kelvo_base::read_file(work() / "plain.txt"), "x\n");
    if (fifo) {
      EXPECT_EQ(fs::symlink_status(work() / "special").type(), fs::file_type::fifo);
    } else {
      EXPECT_EQ(fs::symlink_status(work() / "special").type(), fs::file_type::symlink);
      EXPECT_EQ(fs::symlink_status(device).type(), fs::file_type::character);
    }
  }
}

// Under the workspace scope, a folder on a write's way that a racing process
// swaps between a link inside the root and a link out of it: the scope check
// saw the inside one, and the write followed the outside one, so that files
// landed outside the workspace while the tools answered that they wrote them
// (and a patch's delete took a file there).
TEST_F(HostileConditionsProgram, AFolderSwappedForALinkOutOfTheWorkspaceNeverCarriesAWriteOut) {
  constexpr int kWrites = 40;  // of each tool, short of the turn's limit on failed calls
  const fs::path outside = root_ / "outside";
  fs::create_directories(outside);
  fs::create_directories(work() / "real");
  fs::create_symlink("real", work() / "sub");
  // What the patches delete, by the same names on both sides.
  std::set<std::string> victims;
  for (int i = 2; i < 3 * kWrites; i += 3) {
    const std::string name = "f" + std::to_string(i) + ".txt";
    std::ofstream(outside / name) << "keep\n";
    std::ofstream(work() / "real" / name) << "x\n";
    victims.insert(name);
  }
  use_fake_provider("\n[tools]\npath_scope = \"workspace\"\n");
  model_.set_fallback([](const RecordedRequest& request) {
    std::size_t answered = 0;
    const Json body = request.json();
    for (const Json& message : body.at("messages").get_array()) {
      if (const Json* role = message.find("role"); role != nullptr && *role == Json("tool")) ++answered;
    }
    if (answered >= 3 * kWrites) return kelvo_fake_model_server::chat_completions_text("done");
    const std::string id = "call_" + std::to_string(answered);
    const std::string name = "f" + std::to_string(answered) + ".txt";
    if (answered % 3 == 0) {
      return kelvo_fake_model_server::chat_completions_tool_call(id, "write_file",
                                                                 Json{{"path", "sub/" + name}, {"content", "x\n"}});
    }
    const std::string hunk =
        answered % 3 == 1 ? "*** Add File: sub/" + name + "\n+x\n" : "*** Delete File: sub/" + name + "\n";
    return kelvo_fake_model_server::chat_completions_tool_call(
        id, "apply_patch", Json{{"patch", "*** Begin Patch\n" + hunk + "*** End Patch\n"}});
  });
  std::atomic<bool> stop{false};
  std::thread racer([&] {
    const fs::path link = work() / ".swap";
    for (int i = 0; !stop; ++i) {
      ::unlink(link.c_str());
      if (::symlink(i % 2 == 0 ? "real" : outside.c_str(), link.c_str()) != 0) continue;
      ::rename(link.c_str(), (work() / "sub").c_str());
    }
  });
  const auto run = kelvo({"exec", "--mode", "bypass", "write the files"});
  stop = true;
  racer.join();
  EXPECT_EQ(run.status.code, 0) << run.stderr_bytes;
  std::vector<std::string> escaped;
  std::vector<std::string> kept;
  for (const auto& entry : fs::directory_iterator(outside)) {
    const std::string name = entry.path().filename().string();
    (victims.count(name) != 0 ? kept : escaped).push_back(name);
  }
  EXPECT_TRUE(escaped.empty()) << escaped.size() << " files written outside the workspace, first " << escaped.front();
  EXPECT_EQ(kept.size(), victims.size()) << "files deleted outside the workspace";
  // The race refuses some writes; the others land inside.
  EXPECT_GT(std::distance(fs::directory_iterator(work() / "real"), fs::directory_iterator()), 0);
}

// The same swap under reads, listings and searches: the path was checked
// inside, the open (of the file, or of a folder met on a walk) followed the
// link out, and the model was shown a file (or a folder's names) from
// outside the workspace, or a patch copied one into it.
TEST_F(HostileConditionsProgram, AFolderSwappedForALinkOutOfTheWorkspaceNeverShowsAFileFromOutside) {
  struct Call {
    const char* tool;
    Json arguments;
  };
  const std::vector<Call> calls = {
      {"list_files", Json{{"path", "sub"}}},
      // Whole reads and paged ones take different ways to the file.
      {"read_file", Json{{"path", "sub/notes.txt"}}},
      {"read_file", Json{{"path", "sub/notes.txt"}, {"start_line", 1}}},
      // A search of the folder itself, and one that meets it on its walk
      // (scanned first, then from the index built meanwhile).
      {"grep", Json{{"query", "from"}, {"path", "sub"}}},
      {"grep", Json{{"query", "from"}, {"path", "."}}},
      {"glob", Json{{"pattern", "**/*.txt"}}},
      // Reads the file it updates: one read from outside would be written
      // back inside.
      {"apply_patch", Json{{"patch", "*** Begin Patch\n*** Update File: sub/notes.txt\n@@\n-shared\n+shared\n"
                                     "*** End Patch\n"}}},
  };
  const std::size_t kCalls = 12 * calls.size();
  const fs::path outside = root_ / "outside";
  fs::create_directories(outside);
  fs::create_directories(work() / "sub");
  std::ofstream(outside / "notes.txt") << "secret from outside\nshared\n";
  std::ofstream(outside / "outside-only.txt") << "secret from outside\n";
  std::ofstream(work() / "sub" / "notes.txt") << "notes from inside\nshared\n";
  // The checked path has no link on its way: the folder itself trades
  // places with one.
  fs::create_symlink(outside, work() / ".swap");
  use_fake_provider("\n[tools]\npath_scope = \"workspace\"\n");
  model_.set_fallback([calls, kCalls](const RecordedRequest& request) {
    std::size_t answered = 0;
    const Json body = request.json();
    for (const Json& message : body.at("messages").get_array()) {
      if (const Json* role = message.find("role"); role != nullptr && *role == Json("tool")) ++answered;
    }
    if (answered >= kCalls) return kelvo_fake_model_server::chat_completions_text("done");
    const Call& call = calls[answered % calls.size()];
    return kelvo_fake_model_server::chat_completions_tool_call("call_" + std::to_string(answered), call.tool,
                                                               call.arguments);
  });
  std::atomic<bool> stop{false};
  std::thread racer([&] {
    const fs::path a = work() / "sub";
    const fs::path b = work() / ".swap";
    while (!stop) ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE);
  });
  const auto run = kelvo({"exec", "--mode", "bypass", "read the notes"});
  stop = true;
  racer.join();
  EXPECT_EQ(run.status.code, 0) << run.stderr_bytes;
  std::size_t shown_inside = 0;
  std::string shown_outside;  // the calls that showed it
  const auto asked = model_.requests();
  ASSERT_FALSE(asked.empty());
  const Json last = asked.back().json();
  std::size_t answer = 0;
  for (const Json& message : last.at("messages").get_array()) {
    if (const Json* role = message.find("role"); role == nullptr || *role != Json("tool")) continue;
    const std::string content = kelvo_base::to_json_string(message.at("content"));
    const Call& call = calls[answer++ % calls.size()];
    if (content.find("notes from inside") != std::string::npos) ++shown_inside;
    if (content.find("secret from outside") != std::string::npos || content.find("outside-only") != std::string::npos) {
      shown_outside += std::string(" ") + call.tool + " " + kelvo_base::to_json_string(call.arguments);
    }
  }
  EXPECT_EQ(shown_outside, "") << "of " << kCalls << " calls";
  EXPECT_GT(shown_inside, 0u);
  for (const char* folder : {"sub", ".swap"}) {
    if (fs::is_symlink(work() / folder)) continue;
    EXPECT_EQ(kelvo_base::read_file(work() / folder / "notes.txt"), "notes from inside\nshared\n");
  }
  EXPECT_EQ(kelvo_base::read_file(outside / "notes.txt"), "secret from outside\nshared\n");
}

// A file name holding a line feed is shown as one quoted entry by the
// listings and the search, not as two names of which neither exists.
TEST_F(HostileConditionsProgram, ListingsShowANameWithALineFeedAsOneQuotedEntry) {
  struct Case {
    const char* tool;
    Json arguments;
    const char* shown;  // the entry as the model reads it
  };
  const Case cases[] = {
      {"list_files", Json{{"path", "."}}, "\"evil\\nfake.txt\""},
      {"glob", Json{{"pattern", "*.txt"}}, "\"evil\\nfake.txt\""},
      {"grep", Json{{"query", "needle"}}, "\"evil\\nfake.txt\":1:needle"},
  };
  use_fake_provider();
  std::ofstream(work() / "evil\nfake.txt") << "needle\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool);
    const auto [run, tool_result] = call_tool_once(c.tool, c.arguments, "look around");
    EXPECT_EQ(run.status.code, 0) << run.stderr_bytes;
    const std::string shown = kelvo_base::parse_json(tool_result).get_string();
    std::vector<std::string> lines;
    for (std::string_view rest = shown; !rest.empty();) {
      const std::size_t end = rest.find('\n');
      lines.emplace_back(rest.substr(0, end));
      rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    }
    EXPECT_EQ(lines, std::vector<std::string>{c.shown}) << shown;
  }
}

// The largest resident size of any child of this process that has ended.
// A run's resident peak is what bounds it, not the binary's RUSAGE_CHILDREN
// peak, which also charges it any child of an earlier test reaped meanwhile.
// A child started by posix_spawn shares this binary's memory until its exec,
// and the kernel counts this binary's peak then as the child's: the peak is
// reset before each run, and a figure not clearly above this binary's
// resident size at the start (what it allocates before the spawn aside) is
// not the run's own.
constexpr long kResidentBoundKib = 1L << 20;
constexpr long kSpawnSlackKib = 64L << 10;

// This binary's resident size in KiB, its peak reset to it.
long reset_own_peak_kib() {
  std::ofstream("/proc/self/clear_refs") << "5";
  struct rusage usage {};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

bool loaded_whole(long run_peak_kib, long own_kib) {
  return run_peak_kib > kResidentBoundKib && run_peak_kib > own_kib + kSpawnSlackKib;
}

// `file` made a FIFO, a link to /dev/zero or a sparse file of 2 GB.
void make_hostile_file(const fs::path& file, std::string_view kind) {
  if (kind == "fifo") {
    ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  } else if (kind == "zero") {
    fs::create_symlink("/dev/zero", file);
  } else {
    { std::ofstream(file, std::ios::app); }
    fs::resize_file(file, std::uint64_t{2} << 30);
  }
}

// What the program reads before and around a turn (its configuration and
// stores, a workspace's packages, commands, skills, rules, hooks and MCP
// configuration, the thread and catalog indexes it keeps), each in turn a
// FIFO, a link to /dev/zero or a sparse file of 2 GB: the run never waits on
// one, never loads one whole, and a file it cannot do without is named in
// its error.
TEST_F(HostileConditionsProgram, FilesReadAroundATurnNeverHangNorLoadWhole) {
  struct Place {
    const char* file;    // below the scratch folder
    bool needed;         // the run cannot go on without it
    bool told = false;   // the run goes on, saying on stderr that it was not read
  };
  const Place places[] = {
      {"config/config.toml", true},
      {"config/workspaces.json", true},
      {"config/packages.json", false},
      {"config/marketplaces.json", false},
      {"work/.kelvo/packages.json", false},
      {"work/.kelvo/commands/ship.md", false},
      {"work/.agents/skills/x/SKILL.md", false},
      {"work/.cursor/rules/style.md", false},
      {"work/.mcp.json", false, true},
      {"config/mcp.json", false, true},
      {"work/.kelvo/hooks.json", false},
      {"work/AGENTS.md", false},
      {"config/trusted_workspaces.json", true},
      {"config/threads/thread-index.json", false},
      {"config/discovery/index.json", false},
      {"config/discovery/.build-stamp.json", false},
      {"config/agents/helper.md", false},
      {"work/mcp.yaml", false},
      {"work/mcp.toml", false},
  };
  model_.set_fallback([](const RecordedRequest&) { return kelvo_fake_model_server::chat_completions_text("done"); });
  for (const char* kind : {"fifo", "zero", "sparse"}) {
    for (const Place& place : places) {
      SCOPED_TRACE(std::string(kind) + " as " + place.file);
      const fs::path file = root_ / place.file;
      for (const fs::path& folder : {config(), work()}) {
        fs::remove_all(folder);
        fs::create_directories(folder);
      }
      fs::create_directories(file.parent_path());
      use_fake_provider();
      if (std::string_view(kind) != "sparse") fs::remove(file);
      ASSERT_NO_FATAL_FAILURE(make_hostile_file(file, kind));
      const long own = reset_own_peak_kib();
      const auto run = kelvo({"exec", "--trust-workspace", "say hi"});
      EXPECT_FALSE(loaded_whole(run.peak_resident_kib, own)) << run.peak_resident_kib << " KiB resident";
      if (place.needed) {
        EXPECT_EQ(run.status.code, 1) << run.stderr_bytes;
        EXPECT_NE(run.stderr_bytes.find(file.string()), std::string::npos) << run.stderr_bytes;
      } else {
        EXPECT_EQ(run.status.code, 0) << run.stderr_bytes;
        EXPECT_EQ(run.stdout_bytes, "done");
      }
      if (place.told) {
        EXPECT_TRUE(run.stderr_bytes.starts_with("warning: MCP configuration " + file.string() + " not read: "))
            << run.stderr_bytes;
        EXPECT_EQ(std::count(run.stderr_bytes.begin(), run.stderr_bytes.end(), '\n'), 1) << run.stderr_bytes;
      }
      fs::remove(file);
    }
  }
}

// A thread's metadata file grown to 1 GB (sparse): resuming the thread never
// reads it, keeps it whole as the damaged copy and goes on with metadata
// rebuilt from the thread's logs.
TEST_F(HostileConditionsProgram, AHugeThreadMetadataFileIsKeptAsideNotReadAndTheThreadGoesOn) {
  model_.set_fallback([](const RecordedRequest&) { return kelvo_fake_model_server::chat_completions_text("done"); });
  use_fake_provider();
  ASSERT_EQ(kelvo({"exec", "say hi"}).status.code, 0);
  const std::string id = only_thread();
  ASSERT_FALSE(id.empty());
  const fs::path metadata = threads() / id / "metadata.json";
  const std::uint64_t huge = std::uint64_t{1} << 30;
  fs::resize_file(metadata, huge);
  const long own = reset_own_peak_kib();
  const auto resumed = kelvo({"exec", "resume", "--last", "and now?"});
  EXPECT_FALSE(loaded_whole(resumed.peak_resident_kib, own)) << resumed.peak_resident_kib << " KiB resident";
  ASSERT_EQ(resumed.status.code, 0) << resumed.stderr_bytes;
  EXPECT_EQ(resumed.stdout_bytes, "done");
  EXPECT_EQ(only_thread(), id);
  const fs::path kept = metadata.string() + ".corrupt";
  EXPECT_TRUE(resumed.stderr_bytes.starts_with("warning: thread metadata " + metadata.string() + " was unreadable (" +
                                               std::to_string(huge) + " bytes, more than the "))
      << resumed.stderr_bytes;
  EXPECT_NE(resumed.stderr_bytes.find("kept it as " + kept.string()), std::string::npos) << resumed.stderr_bytes;
  EXPECT_EQ(fs::file_size(kept), huge);
  const Json rebuilt = kelvo_base::parse_json(read_all(metadata));
  EXPECT_EQ(rebuilt.at("thread_id"), Json(id));
  EXPECT_EQ(rebuilt.at("message_count"), Json(4));
}

// A process extension's manifest that is a FIFO, a link to /dev/zero or a
// sparse file of 2 GB: the start neither waits for a writer nor reads
// without end, and fails in one line naming the manifest.
TEST_F(HostileConditionsProgram, AProcessExtensionManifestThatIsNoFileIsNamedNotWaitedOn) {
  const fs::path manifest = config() / "ext.toml";
  use_fake_provider("\n[[process_extensions]]\nid = \"ext\"\nmanifest = \"ext.toml\"\ncommand = \"/bin/true\"\n");
  for (const char* kind : {"fifo", "zero", "sparse"}) {
    SCOPED_TRACE(kind);
    ASSERT_NO_FATAL_FAILURE(make_hostile_file(manifest, kind));
    const long own = reset_own_peak_kib();
    const auto run = kelvo({"exec", "say hi"});
    EXPECT_FALSE(loaded_whole(run.peak_resident_kib, own)) << run.peak_resident_kib << " KiB resident";
    EXPECT_EQ(run.status.code, 1) << run.stderr_bytes;
    EXPECT_TRUE(run.stderr_bytes.starts_with("Error: process extension ext manifest " + manifest.string() +
                                             " is unreadable: "))
        << run.stderr_bytes;
    EXPECT_EQ(std::count(run.stderr_bytes.begin(), run.stderr_bytes.end(), '\n'), 1) << run.stderr_bytes;
    fs::remove(manifest);
  }
  EXPECT_EQ(model_.request_count(), 0u);
}

// A saved sandbox service key that is a sparse file of 2 GB (or a FIFO, or
// a link to /dev/zero): it is no key, not read whole for every request to
// the service nor sent, and the turn goes on.
TEST_F(HostileConditionsProgram, ASavedServiceKeyThatIsNoKeyIsNeitherLoadedNorSent) {
  use_fake_provider();
  model_.set_fallback([](const RecordedRequest&) { return kelvo_fake_model_server::chat_completions_text("done"); });
  const fs::path key = config() / "compute-api-key";
  for (const char* kind : {"fifo", "zero", "sparse"}) {
    SCOPED_TRACE(kind);
    ASSERT_NO_FATAL_FAILURE(make_hostile_file(key, kind));
    const long own = reset_own_peak_kib();
    const auto run = kelvo({"exec", "say hi"}, "", {{"KELVO_COMPUTESDK_API", model_.base_url()}});
    EXPECT_FALSE(loaded_whole(run.peak_resident_kib, own)) << run.peak_resident_kib << " KiB resident";
    EXPECT_EQ(run.status.code, 0) << run.stderr_bytes;
    EXPECT_EQ(run.stdout_bytes, "done");
    fs::remove(key);
  }
  for (const RecordedRequest& request : model_.requests()) {
    EXPECT_LT(request.header("authorization").value_or("").size(), 1024u) << request.path();
  }
}

// The ignore files a search walks past (.gitignore, .ignore, a repository's
// info/exclude), each a FIFO, a link to /dev/zero or a sparse file of 2 GB:
// the search neither waits on one nor reads one without end, and finds what
// the tree holds.
TEST_F(HostileConditionsProgram, SearchesNeverWaitOnOrFloodFromAnIgnoreFile) {
  use_fake_provider();
  for (const char* kind : {"fifo", "zero", "sparse"}) {
    for (const char* name : {".gitignore", "sub/.ignore", ".git/info/exclude"}) {
      SCOPED_TRACE(std::string(kind) + " as " + name);
      fs::remove_all(work());
      fs::create_directories(work() / "sub");
      fs::create_directories(work() / ".git" / "info");
      std::ofstream(work() / ".git" / "HEAD") << "ref: refs/heads/main\n";
      std::ofstream(work() / "sub" / "found.rs") << "fn main() {}\n";
      const fs::path file = work() / name;
      ASSERT_NO_FATAL_FAILURE(make_hostile_file(file, kind));
      const long own = reset_own_peak_kib();
      const auto [run, tool_result] = call_tool_once("grep", Json{{"query", "main"}, {"path", "."}}, "find main");
      EXPECT_FALSE(loaded_whole(run.peak_resident_kib, own)) << run.peak_resident_kib << " KiB resident";
      EXPECT_EQ(run.status.code, 0) << run.stderr_bytes;
      EXPECT_NE(tool_result.find("sub/found.rs:1:fn main() {}"), std::string::npos) << tool_result;
    }
  }
}

// A stored context artifact whose text is a FIFO in the artifact folder:
// reading it does not wait for a writer (which held the turn, and a stop
// signal, for good); the tool answers with the file named. (A link out of
// the folder, to /dev/zero say, is refused as escaping it.)
TEST_F(HostileConditionsProgram, ArtifactReadsNeverWaitOnAFifo) {
  use_fake_provider();
  model_.set_fallback([](const RecordedRequest&) { return kelvo_fake_model_server::chat_completions_text("hi"); });
  ASSERT_EQ(kelvo({"exec", "say hi"}).status.code, 0);
  const std::string id = only_thread();
  ASSERT_FALSE(id.empty());
  const fs::path folder = threads() / id / "artifacts" / "turn-x";
  fs::create_directories(folder);
  const fs::path text = folder / "artifact-pipe.txt";
  ASSERT_EQ(::mkfifo(text.c_str(), 0600), 0);
  const Json record{{"id", "artifact-pipe"},      {"kind", "tool_output"},
                    {"threadId", id},             {"turnId", "turn-x"},
                    {"byteCount", 10},            {"lineCount", 1},
                    {"storePath", text.string()}, {"createdAt", "2027-01-01T00:00:00Z"}};
  std::ofstream(folder / "artifact-pipe.json") << kelvo_base::to_json_string(record);
  model_.set_fallback([](const RecordedRequest& request) {
    if (answers_a_tool(request)) return kelvo_fake_model_server::chat_completions_text("done");
    return kelvo_fake_model_server::chat_completions_tool_call("call_art", "read_artifact",
                                                                Json{{"artifact_id", "artifact-pipe"}});
  });
  const auto run = kelvo({"exec", "resume", "--last", "--mode", "bypass", "read the artifact"});
  EXPECT_EQ(run.status.code, 0) << run.stderr_bytes;
  EXPECT_EQ(run.stdout_bytes, "done");
  const auto asked = model_.requests();
  ASSERT_FALSE(asked.empty());
  ASSERT_TRUE(answers_a_tool(asked.back()));
  const std::string answered =
      kelvo_base::to_json_string(asked.back().json().at("messages").get_array().back().at("content"));
  EXPECT_NE(answered.find("artifact-pipe.txt\\\": not a regular file"), std::string::npos) << answered;
}

// A model that calls, in a later turn, a tool call the thread already
// answered (same id, same arguments) is asked a few times more, not for
// ever: the turn fails and says why.
TEST_F(HostileConditionsProgram, AModelRepeatingAnAnsweredCallEndsTheTurn) {
  std::ofstream(work() / "notes.txt") << "kumquat\n";
  model_.set_fallback([](const RecordedRequest& request) {
    if (answers_a_tool(request)) return kelvo_fake_model_server::chat_completions_text("read it");
    return kelvo_fake_model_server::chat_completions_tool_call("call_same", "read_file", Json{{"path", "notes.txt"}});
  });
  use_fake_provider();
  const auto first = kelvo({"exec", "read the notes"});
  ASSERT_EQ(first.status.code, 0) << first.stderr_bytes;
  const std::size_t before = model_.request_count();
  const auto looping = kelvo({"exec", "resume", "--last", "read them again"});
  EXPECT_EQ(looping.status.code, 1) << looping.stderr_bytes;
  EXPECT_NE(looping.stderr_bytes.find("Error: the model repeated tool call call_same"), std::string::npos)
      << looping.stderr_bytes;
  EXPECT_LE(model_.request_count() - before, 5u);
}

// Repeats of answered calls that an answer breaks up are no endless loop: a
// model that replays its whole script (read, write, answer) after the review
// gate holds back its answer is asked again until the gate gives up, and the
// turn ends with that answer.
TEST_F(HostileConditionsProgram, RepeatsBrokenUpByAnAnswerDoNotEndTheTurn) {
  std::ofstream(work() / "notes.txt") << "kumquat\n";
  auto next = std::make_shared<std::atomic<std::size_t>>(0);
  model_.set_fallback([next](const RecordedRequest&) {
    switch (next->fetch_add(1) % 3) {
      case 0:
        return kelvo_fake_model_server::chat_completions_tool_call("call_1", "read_file", Json{{"path", "notes.txt"}});
      case 1:
        return kelvo_fake_model_server::chat_completions_tool_call("call_2", "write_file",
                                                                   Json{{"path", "out.txt"}, {"content", "written"}});
      default: return kelvo_fake_model_server::chat_completions_text("done");
    }
  });
  use_fake_provider();
  const auto run = kelvo({"exec", "read notes.txt, write out.txt"});
  EXPECT_EQ(run.status.code, 0) << run.stderr_bytes;
  EXPECT_EQ(run.stdout_bytes, "done");
  std::string written;
  std::getline(std::ifstream(work() / "out.txt"), written);
  EXPECT_EQ(written, "written");
  EXPECT_LE(model_.request_count(), 9u);
}

// A model left to run on its own in the app server, calling a new tool every
// round and never answering, meets the model-call limit: the turn fails with
// the limit's message after that many requests (the app server's turns are
// interactive, whose limit asks for a continuation, yet still ends the turn),
// and the thread takes its next turn.
TEST_F(HostileConditionsProgram, AModelCallingToolsForEverMeetsTheCallLimitInTheAppServer) {
  auto next = std::make_shared<std::atomic<int>>(0);
  model_.set_fallback([next](const RecordedRequest&) {
    const int n = next->fetch_add(1) + 1;
    // Past the limit several times over, an answer: a turn the limit failed
    // to end fails this test instead of hanging it.
    if (n > 20) return kelvo_fake_model_server::chat_completions_text("gave up");
    return kelvo_fake_model_server::chat_completions_tool_call(
        "call_" + std::to_string(n), "write_file", Json{{"path", std::to_string(n) + ".txt"}, {"content", "n"}});
  });
  use_fake_provider("\n[reliability]\nmax_model_calls_per_turn = 4\n\n[policy_modes]\ndefault_mode = \"bypass\"\n");
  kelvo_cli_test::AppServerChild server(root_);
  ASSERT_NE(server.call("initialize", "{}").find("result"), nullptr);
  const std::string thread = kelvo_cli_test::start_thread_in_work(server, root_);
  ASSERT_FALSE(thread.empty());
  const Json loop = server.call("turn/start", R"({"threadId":")" + thread + R"(","prompt":"keep going"})");
  ASSERT_NE(loop.find("result"), nullptr) << kelvo_base::to_json_string(loop);
  const auto ended = server.until("turn/completed");
  EXPECT_EQ(kelvo_cli_test::turn_status(ended), "failed");
  EXPECT_NE(kelvo_cli_test::completed_params(ended).find("model call limit reached: 5/4"), std::string::npos)
      << kelvo_cli_test::completed_params(ended);
  EXPECT_EQ(model_.request_count(), 4u);
  EXPECT_TRUE(fs::exists(work() / "4.txt"));

  model_.set_fallback([](const RecordedRequest&) { return kelvo_fake_model_server::chat_completions_text("done"); });
  const Json again = server.call("turn/start", R"({"threadId":")" + thread + R"(","prompt":"stop now"})");
  ASSERT_NE(again.find("result"), nullptr) << kelvo_base::to_json_string(again);
  EXPECT_EQ(server.wait_turn_completed(), "completed");
  EXPECT_EQ(server.finish(), 0);
}

// A whole file written by one call (megabytes of arguments, with escapes and
// characters of several bytes), over Chat Completions and over Responses
// (by HTTP and over its WebSocket, there also resent in full on the same
// connection and then on a new one): the file gets its content byte for
// byte, and each later request carries the call's arguments once, as the
// model gave them, sent from the call's record rather than from a copy of
// them in the body.
TEST_F(HostileConditionsProgram, AHugeWriteFileCallGoesWholeIntoTheFileAndTheNextRequests) {
  namespace fake = kelvo_fake_model_server;
  std::string content;
  while (content.size() < 3'000'000) content += "a \"quoted\" line\twith \\ and \xe2\x82\xac in it\n";
  const Json arguments{{"path", "big.txt"}, {"content", content}};
  const std::string sent_arguments = kelvo_base::to_json_string(arguments);
  const std::string stale = R"({"type":"error","error":{"code":"previous_response_not_found","message":"gone"}})";
  struct Way {
    std::string name;
    bool chat = false;
    bool websocket = false;
    // Over the WebSocket: what the messages after the call's are answered with first.
    std::vector<std::string> after_call;
  };
  const Way ways[] = {
      {"chat_completions", true, false, {}},
      {"responses", false, false, {}},
      {"responses over its WebSocket", false, true, {}},
      {"responses over its WebSocket, resent", false, true, {stale, std::string(fake::kWebSocketClose)}},
  };
  for (const Way& way : ways) {
    SCOPED_TRACE(way.name);
    const bool chat = way.chat;
    const bool websocket = way.websocket;
    fs::remove(work() / "big.txt");
    const std::size_t before = model_.requests().size();
    const std::size_t messages_before = model_.websocket_messages().size();
    if (chat) {
      model_.enqueue(fake::chat_completions_tool_call("call_big", "write_file", arguments));
    } else if (websocket) {
      auto call = fake::responses_websocket_tool_call("call_big", "write_file", arguments);
      for (const std::string& answer : way.after_call) call.websocket_exchanges->push_back({answer});
      model_.enqueue(std::move(call));
    } else {
      model_.enqueue(fake::responses_tool_call("call_big", "write_file", arguments));
    }
    model_.set_fallback([chat](const RecordedRequest& request) {
      if (chat) return fake::chat_completions_text("done");
      return request.header("upgrade") ? fake::responses_websocket_text("done") : fake::responses_text("done");
    });
    std::ofstream(config() / "config.toml")
        << fake_provider_toml(model_.base_url(), chat ? "chat_completions" : "responses");
    const auto run =
        kelvo({"exec", "write big.txt"}, "", {{"KELVO_RESPONSES_TRANSPORT", websocket ? "websocket" : "http"}});
    ASSERT_EQ(run.status.code, 0) << run.stderr_bytes;
    EXPECT_EQ(run.stdout_bytes, "done");
    std::ifstream written(work() / "big.txt", std::ios::binary);
    const std::string file((std::istreambuf_iterator<char>(written)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(file == content) << file.size() << " bytes written";

    std::vector<Json> later;
    if (websocket) {
      // The first message asks for the call; a later one that continues the
      // response it came in need not carry it again.
      const auto messages = model_.websocket_messages();
      ASSERT_GE(messages.size(), messages_before + 2);
      for (std::size_t i = messages_before + 1; i < messages.size(); ++i) {
        Json message = kelvo_base::parse_json(messages[i]);
        if (!message.contains("previous_response_id")) later.push_back(std::move(message));
      }
      // Resent: once after the stale answer, and again on the new connection.
      ASSERT_GE(later.size(), way.after_call.empty() ? 1u : 2u) << "too few later messages sent the whole input";
      const auto requests = model_.requests();
      const auto upgrades = std::count_if(requests.begin() + static_cast<std::ptrdiff_t>(before), requests.end(),
                                          [](const RecordedRequest& r) { return r.header("upgrade").has_value(); });
      EXPECT_EQ(upgrades, way.after_call.empty() ? 1 : 2);
    } else {
      const auto requests = model_.requests();
      ASSERT_GE(requests.size(), before + 2);
      for (std::size_t i = before + 1; i < requests.size(); ++i) {
        later.push_back(kelvo_base::parse_json(requests[i].body));
      }
    }
    for (std::size_t i = 0; i < later.size(); ++i) {
      SCOPED_TRACE(i);
      const Json& body = later[i];
      std::vector<const Json*> calls;
      if (chat) {
        for (const Json& message : body.at("messages").get_array()) {
          if (const Json* tool_calls = message.find("tool_calls")) {
            for (const Json& call : tool_calls->get_array()) calls.push_back(&call);
          }
        }
      } else {
        for (const Json& item : body.at("input").get_array()) {
          if (item.at("type") == Json("function_call")) calls.push_back(&item);
        }
      }
      ASSERT_EQ(calls.size(), 1u);
      const Json& call = *calls[0];
      EXPECT_EQ(call.at(chat ? "id" : "call_id"), Json("call_big"));
      const Json& sent = chat ? call.at("function").at("arguments") : call.at("arguments");
      EXPECT_TRUE(sent.get_string() == sent_arguments);
    }
  }
}

// A prompt or body piped in past the bound (as from an endless producer or a
// log of gigabytes) ends the run with the bound named, before a thread or a
// document is made and before the whole of it is held in memory.
TEST_F(HostileConditionsProgram, InputPastTheBoundOnStandardInputIsRefused) {
  const fs::path input = root_ / "input";
  std::ofstream(input).close();
  fs::resize_file(input, (std::uintmax_t{64} << 20) + 1);
  struct Case {
    std::vector<std::string> words;
    std::string told;
  };
  const Case cases[] = {
      {{"exec", "-"}, "Error: the prompt on standard input is longer than 67108864 bytes"},
      {{"knowledge", "save", "--kind", "note", "--title", "piped"}, "Error: standard input is longer than 67108864 bytes\n"},
      {{"speech", "transcribe", "-"}, "Error: standard input is longer than 67108864 bytes\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.words.front());
    const auto run = kelvo(c.words, "exec <'" + input.string() + "'");
    EXPECT_EQ(run.status.code, 1) << run.stderr_bytes.substr(0, 400);
    EXPECT_EQ(run.stderr_bytes.rfind(c.told, 0), 0u) << run.stderr_bytes.substr(0, 400);
    EXPECT_EQ(stored_thread_count(config()), 0u);
  }
  const auto listed = kelvo({"knowledge", "list"});
  EXPECT_EQ(listed.stdout_bytes.find("piped"), std::string::npos) << listed.stdout_bytes;
}

// A config.toml that is a link which cannot be followed (a loop, or a
// target that is gone, as a dotfiles folder not mounted) is refused like a
// file that cannot be read: running on defaults instead would send the
// prompt to another provider under other approval settings.
TEST_F(HostileConditionsProgram, AConfigurationLinkThatLeadsNowhereIsRefused) {
  use_fake_provider();
  model_.set_fallback([](const RecordedRequest&) { return kelvo_fake_model_server::chat_completions_text("hi"); });
  const fs::path file = config() / "config.toml";
  const fs::path kept = root_ / "dotfiles" / "kelvo.toml";
  fs::create_directories(kept.parent_path());
  fs::rename(file, kept);
  struct Case {
    fs::path target;
    std::string reason;
  };
  const Case cases[] = {{"config.toml", "Too many levels of symbolic links"},
                        {root_ / "unmounted" / "kelvo.toml", "its link leads to no file"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target.string());
    fs::create_symlink(c.target, file);
    const auto run = kelvo({"exec", "say hi"});
    EXPECT_EQ(run.status.code, 1) << run.stderr_bytes;
    EXPECT_EQ(run.stderr_bytes, "Error: failed to read \"" + file.string() + "\": " + c.reason + "\n");
    EXPECT_EQ(run.stdout_bytes, "");
    fs::remove(file);
  }
  EXPECT_EQ(model_.request_count(), 0u);
  EXPECT_EQ(stored_thread_count(config()), 0u);
  fs::create_symlink(kept, file);
  const auto linked = kelvo({"exec", "say hi"});
  EXPECT_EQ(linked.status.code, 0) << linked.stderr_bytes;
  EXPECT_EQ(linked.stdout_bytes, "hi");
}

// A config.toml nested 100,000 tables deep (by a header, a dotted key, or
// dotted keys in inline tables) overflowed the TOML reader's stack: the run
// died by SIGSEGV. It is refused in one line that names the file and where.
TEST_F(HostileConditionsProgram, AConfigurationNestedTooDeepIsRefusedInOneLine) {
  use_fake_provider();
  model_.set_fallback([](const RecordedRequest&) { return kelvo_fake_model_server::chat_completions_text("hi"); });
  const fs::path file = config() / "config.toml";
  std::string kept;
  {
    std::ifstream in(file, std::ios::binary);
    kept.assign(std::istreambuf_iterator<char>(in), {});
  }
  std::string keys = "a";
  for (int i = 1; i < 100000; ++i) keys += ".a";
  std::string inline_keys = "x = 1\nx2 = ";
  for (int i = 0; i < 200; ++i) inline_keys += "{" + keys.substr(0, 1999) + " = ";
  const std::string texts[] = {"[" + keys + "]\n", keys + " = 1\n", inline_keys + "1" + std::string(200, '}') + "\n"};
  for (const std::string& text : texts) {
    SCOPED_TRACE(text.substr(0, 20));
    std::ofstream(file, std::ios::binary | std::ios::trunc) << kept << text;
    const auto run = kelvo({"exec", "say hi"});
    EXPECT_EQ(run.status.code, 1) << run.stderr_bytes.substr(0, 2000);
    EXPECT_TRUE(run.stderr_bytes.starts_with("Error: " + file.string() + ": TOML parse error at line "))
        << run.stderr_bytes.substr(0, 2000);
    EXPECT_TRUE(run.stderr_bytes.ends_with(": tables nest more than 256 levels deep\n")) << run.stderr_bytes;
    EXPECT_EQ(std::count(run.stderr_bytes.begin(), run.stderr_bytes.end(), '\n'), 1);
    EXPECT_EQ(run.stdout_bytes, "");
  }
  EXPECT_EQ(model_.request_count(), 0u);
  std::ofstream(file, std::ios::binary | std::ios::trunc) << kept;
  EXPECT_EQ(kelvo({"exec", "say hi"}).stdout_bytes, "hi");
}

// A chain of `levels` folders "d" made under `top` one at a time, since
// the whole path is longer than a path may be, with a link "s" to the
// folder 1,000 levels down in every 1,000th: "s/s/s" below `top` is a short
// way to the bottom of 3,000. Taken down again by remove_folder_chain.
void make_folder_chain(const fs::path& top, int levels) {
  std::string down = "d";
  for (int j = 1; j < 1000; ++j) down += "/d";
  int at = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(at, 0);
  for (int i = 0; i < levels; ++i) {
    if (i % 1000 == 0) {
      ASSERT_EQ(::symlinkat(down.c_str(), at, "s"), 0) << std::strerror(errno);
    }
    ASSERT_EQ(::mkdirat(at, "d", 0700), 0) << std::strerror(errno);
    const int next = ::openat(at, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(at);
    ASSERT_GE(next, 0);
    at = next;
  }
  ::close(at);
}

void remove_folder_chain(const fs::path& top, int levels) {
  std::vector<int> folders{::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  while (folders.back() >= 0 && static_cast<int>(folders.size()) <= levels) {
    folders.push_back(::openat(folders.back(), "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  }
  for (std::size_t i = folders.size(); i-- > 0;) {
    if (folders[i] < 0) continue;
    // Anything the run left in a folder goes before the folder itself.
    if (DIR* listing = ::fdopendir(::dup(folders[i]))) {
      while (const dirent* entry = ::readdir(listing)) {
        const std::string_view name = entry->d_name;
        if (name != "." && name != ".." && name != "d") (void)::unlinkat(folders[i], entry->d_name, 0);
      }
      ::closedir(listing);
    }
    if (i > 0) (void)::unlinkat(folders[i - 1], "d", AT_REMOVEDIR);
    ::close(folders[i]);
  }
}

// A workspace 3,000 folders deep: its path is longer than the system takes,
// and the run says so, not that the folder is missing.
TEST_F(HostileConditionsProgram, AWorkspaceTooDeepIsToldAsAPathTooLong) {
  use_fake_provider();
  constexpr int kLevels = 3000;
  ASSERT_NO_FATAL_FAILURE(make_folder_chain(work(), kLevels));
  const auto run = kelvo({"exec", "say hi"}, "cd s/s/s");
  remove_folder_chain(work(), kLevels);
  EXPECT_EQ(run.status.code, 1) << run.stderr_bytes.substr(0, 2000);
  EXPECT_NE(run.stderr_bytes.find("Error: workspace root path is too long: " + work().string() + "/"),
            std::string::npos)
      << run.stderr_bytes.substr(0, 2000);
  EXPECT_EQ(run.stderr_bytes.find("does not exist"), std::string::npos) << run.stderr_bytes.substr(0, 2000);
  EXPECT_EQ(model_.request_count(), 0u);
  EXPECT_FALSE(fs::exists(work() / "d"));
}

// An evaluation deadline further off than the clock reaches is no deadline
// to fail on: the turn runs.
TEST_F(HostileConditionsProgram, AnEvaluationDeadlinePastTheClocksEndLetsTheTurnRun) {
  model_.set_fallback([](const RecordedRequest&) { return kelvo_fake_model_server::chat_completions_text("hi"); });
  for (std::string seconds : {"100000000000", "9223372036854775807"}) {
    SCOPED_TRACE(seconds);
    use_fake_provider("\n[speed_policy]\neval_deadline_seconds = " + seconds + "\n");
    const auto run = kelvo({"exec", "say hi"});
    EXPECT_EQ(run.status.code, 0) << run.stderr_bytes;
    EXPECT_EQ(run.stdout_bytes, "hi");
  }
  EXPECT_EQ(model_.request_count(), 2u);
}

// Under an evaluation deadline each delta is read in a race with the
// deadline, a steer and the early calls: a long answer still arrives whole
// and in order.
TEST_F(HostileConditionsProgram, AnAnswerStreamedUnderAnEvaluationDeadlineArrivesWhole) {
  std::string answer;
  for (int i = 0; i < 2000; ++i) answer += "w" + std::to_string(i) + " ";
  model_.set_fallback([&](const RecordedRequest&) { return kelvo_fake_model_server::chat_completions_deltas(answer, 5); });
  use_fake_provider("\n[speed_policy]\neval_deadline_seconds = 3600\n");
  const auto run = kelvo({"exec", "say much"});
  EXPECT_EQ(run.status.code, 0) << run.stderr_bytes;
  EXPECT_EQ(run.stdout_bytes, answer);
}

// A trust file that does not parse (or holds no list of paths) is refused
// by --trust-workspace, which names the file and the error and writes
// nothing: the entries a person may still recover stay.
TEST_F(HostileConditionsProgram, AMalformedTrustFileIsRefusedAndKept) {
  use_fake_provider();
  const fs::path trust = config() / "trusted_workspaces.json";
  for (const std::string& text : {std::string("{\"workspaces\": [\"/srv/a\", \"/srv/b\"\n"),
                                 std::string("{\"workspaces\": \"/srv/a\"}\n")}) {
    SCOPED_TRACE(text);
    std::ofstream(trust) << text;
    const auto run = kelvo({"exec", "--trust-workspace", "say hi"});
    EXPECT_EQ(run.status.code, 1) << run.stderr_bytes;
    EXPECT_EQ(run.stderr_bytes.rfind("Error: ", 0), 0u) << run.stderr_bytes;
    EXPECT_NE(run.stderr_bytes.find(trust.string()), std::string::npos) << run.stderr_bytes;
    EXPECT_NE(run.stderr_bytes.find("malformed"), std::string::npos) << run.stderr_bytes;
    EXPECT_EQ(read_all(trust), text);
  }
}

// A trust file with members besides the list (a note, a later version's
// field) keeps them when --trust-workspace adds a folder; only the list
// changes.
TEST_F(HostileConditionsProgram, TrustingAWorkspaceKeepsTheTrustFilesOtherMembers) {
  use_fake_provider();
  model_.set_fallback([](const RecordedRequest&) { return kelvo_fake_model_server::chat_completions_text("hi"); });
  const fs::path trust = config() / "trusted_workspaces.json";
  std::ofstream(trust) << R"({"note": "kept by hand", "workspaces": ["/srv/a"], "version": 2})" "\n";
  const auto run = kelvo({"exec", "--trust-workspace", "say hi"});
  ASSERT_EQ(run.status.code, 0) << run.stderr_bytes;
  const Json saved = kelvo_base::parse_json(read_all(trust));
  ASSERT_TRUE(saved.is_object()) << read_all(trust);
  EXPECT_EQ(saved.at("note"), Json("kept by hand"));
  EXPECT_EQ(saved.at("version").as_i64().value_or(0), 2);
  const Json expected = Json::array({Json("/srv/a"), Json(fs::canonical(work()).string())});
  EXPECT_EQ(saved.at("workspaces"), expected) << read_all(trust);
}

// A trust file that is a link (to a file kept with other settings) stays a
// link: the rewrite changes the file it points to.
TEST_F(HostileConditionsProgram, TrustingAWorkspaceWritesThroughALinkedTrustFile) {
  use_fake_provider();
  model_.set_fallback([](const RecordedRequest&) { return kelvo_fake_model_server::chat_completions_text("hi"); });
  const fs::path trust = config() / "trusted_workspaces.json";
  const fs::path target = root_ / "dotfiles" / "trust.json";
  fs::create_directories(target.parent_path());
  std::ofstream(target) << R"({"workspaces": ["/srv/a"]})" "\n";
  fs::create_symlink(target, trust);
  const auto run = kelvo({"exec", "--trust-workspace", "say hi"});
  ASSERT_EQ(run.status.code, 0) << run.stderr_bytes;
  EXPECT_TRUE(fs::is_symlink(trust));
  const Json saved = kelvo_base::parse_json(read_all(target));
  const Json expected = Json::array({Json("/srv/a"), Json(fs::canonical(work()).string())});
  EXPECT_EQ(saved.at("workspaces"), expected) << read_all(target);
}

// Standard output that cannot take the answer (a full disk) fails the run
// with the system's reason, plain or as JSON lines: a script would take an
// exit status 0 for the answer being in its file. The turn is still stored.
TEST_F(HostileConditionsProgram, AnAnswerStandardOutputCannotTakeFailsTheRun) {
  for (const bool json : {false, true}) {
    SCOPED_TRACE(json ? "--json" : "plain");
    std::vector<std::string> words{"exec"};
    if (json) words.emplace_back("--json");
    words.emplace_back("say hi");
    const auto run = kelvo(words, "exec >/dev/full");
    EXPECT_EQ(run.status.code, 1) << run.stderr_bytes;
    EXPECT_EQ(run.stderr_bytes,
              "Error: writing standard output\n\nCaused by:\n    No space left on device (os error 28)\n");
  }
  const auto resumed = kelvo({"exec", "resume", "--last", "and now?"});
  EXPECT_EQ(resumed.status.code, 0) << resumed.stderr_bytes;
  EXPECT_FALSE(resumed.stdout_bytes.empty());
}

// The one-shot answers (the version, a help text, a listing, the protocol
// schema) that standard output cannot take, a full disk or a closed
// descriptor, fail the command instead of ending it with status 0.
TEST_F(HostileConditionsProgram, AnAnswerOfAOneShotCommandThatStandardOutputCannotTakeFailsIt) {
  const std::vector<std::string> commands[] = {
      {"--version"}, {"exec", "--help"}, {"thread", "list"}, {"app-server", "schema"}, {"stats"}};
  for (const char* redirect : {"exec >/dev/full", "exec >&-"}) {
    for (const auto& words : commands) {
      SCOPED_TRACE(std::string(redirect) + ": " + words[0] + (words.size() > 1 ? " " + words[1] : ""));
      const auto run = kelvo(words, redirect);
      EXPECT_EQ(run.status.code, 1) << run.stderr_bytes;
      EXPECT_EQ(run.stderr_bytes.rfind("Error: writing standard output", 0), 0u) << run.stderr_bytes;
    }
  }
}

// A standard input the caller closed (`<&-`) reads as a closed one, not as
// a descriptor the program opened after it under the same number: the app
// server read its runtime's own eventfd there and never ended.
TEST_F(HostileConditionsProgram, AClosedStandardInputIsToldAndEndsTheCommand) {
  struct Case {
    std::vector<std::string> words;
    const char* told;
  };
  const Case cases[] = {
      {{"app-server"}, "Error: read app-server input: Bad file descriptor\n"},
      {{"acp"}, "Error: read ACP input: Bad file descriptor\n"},
      {{"exec"}, "Error: reading the prompt from standard input\n\nCaused by:\n    Bad file descriptor (os error 9)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.words[0]);
    const auto run = kelvo(c.words, "exec <&-");
    EXPECT_EQ(run.status.code, 1) << run.stderr_bytes;
    EXPECT_EQ(run.stderr_bytes, c.told);
  }
  EXPECT_TRUE(stored_thread_ids(config()).empty());
}

// A reader that closes exec's output while the turn streams (`kelvo exec
// --json … | head -1`) stops the run as a hangup does: the turn is stored
// as interrupted and the run ends with the broken pipe, where SIGPIPE had
// killed the process with the turn left running. `kelvo acp` whose editor
// went away ends with the write error too, not killed.
TEST_F(HostileConditionsProgram, AReaderThatClosesTheOutputStopsTheRunWithItsTurnStored) {
  const std::string answer = a_long_answer();
  const ScriptedResponse streaming = streaming_without_end(answer);
  use_fake_provider();
  model_.enqueue(streaming);
  const fs::path err = root_ / "err.txt";
  {
    kelvo_cli_test::AppServerChild exec(root_, {"exec", "--json", "say a lot"}, {}, {}, err);
    const auto limit = std::chrono::steady_clock::now() + kRunLimit;
    while (exec.unread_bytes() < 48'000 && std::chrono::steady_clock::now() < limit) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_GE(exec.unread_bytes(), 48'000u);
    exec.close_output();
    const std::optional<int> status = exec.wait_within(std::chrono::seconds(20));
    model_.release_stalls();
    ASSERT_TRUE(status.has_value()) << "the run went on after its reader closed the output";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1)
        << "ended by signal " << (WIFSIGNALED(*status) ? WTERMSIG(*status) : 0);
    EXPECT_EQ(read_all(err), "Error: writing standard output\n\nCaused by:\n    Broken pipe (os error 32)\n");
    const std::string id = only_thread();
    ASSERT_FALSE(id.empty());
    EXPECT_EQ(turn_statuses(id), std::vector<std::string>{"interrupted"});
  }
  kelvo_cli_test::AppServerChild acp(root_, {"acp"}, {}, {}, err);
  acp.close_output();
  acp.send_line(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":1}})");
  acp.close_input();
  const std::optional<int> status = acp.wait_within(std::chrono::seconds(20));
  ASSERT_TRUE(status.has_value()) << "kelvo acp did not end after its editor went away";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1)
      << "ended by signal " << (WIFSIGNALED(*status) ? WTERMSIG(*status) : 0);
  EXPECT_NE(read_all(err).find("Broken pipe"), std::string::npos) << read_all(err);
}

// SIGTERM and SIGHUP to `kelvo exec` end its running turn as SIGINT does:
// recorded as interrupted, not left running.
TEST_F(HostileConditionsProgram, StopSignalsEndAnExecTurnAsInterrupted) {
  use_fake_provider();
  for (const int signal : {SIGTERM, SIGHUP}) {
    SCOPED_TRACE(signal);
    fs::remove_all(threads());
    const std::size_t asked = model_.request_count();
    model_.enqueue(ScriptedResponse::event_stream({}).then_stall());
    kelvo_cli_test::AppServerChild exec(root_, {"exec", "wait for it"});
    ASSERT_TRUE(model_.wait_for_requests(asked + 1, std::chrono::seconds(30)));
    exec.signal(signal);
    (void)exec.read_line();  // it goes by itself
    const int status = exec.finish();
    EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    const std::string id = only_thread();
    ASSERT_FALSE(id.empty());
    EXPECT_NE(read_all(threads() / id / "events.jsonl").find("\"turn.interrupted\""), std::string::npos);
    EXPECT_EQ(turn_statuses(id), std::vector<std::string>{"interrupted"});
    EXPECT_EQ(turn_statuses(id, "thread/history/read"), std::vector<std::string>{"interrupted"});
    model_.release_stalls();
  }
}

// A second Ctrl-C ends `kelvo exec` at once, whatever holds the end that
// the first one began: here a standard error that nobody reads (a terminal
// stopped with Ctrl-S) holds the run's closing lines, the transcript's
// notice (written while the run still takes its signals) or the error line.
// The first Ctrl-C has recorded the stalled turn as interrupted by then.
TEST_F(HostileConditionsProgram, ASecondCtrlCEndsExecAtOnce) {
  use_fake_provider();
  const std::string transcript = (root_ / "api.jsonl").string();
  const std::vector<std::string> runs[] = {{"exec", "--record-api-transcript", transcript, "wait for it"},
                                           {"exec", "wait for it"}};
  for (const auto& words : runs) {
    SCOPED_TRACE(words[1]);
    fs::remove_all(threads());
    const fs::path fifo = root_ / "stderr.fifo";
    fs::remove(fifo);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Held open and never read, so that the program's writes there stop
    // once the filler has filled the pipe.
    const kelvo_base::UniqueFd reader(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_GE(reader.get(), 0);
    const std::size_t asked = model_.request_count();
    model_.enqueue(ScriptedResponse::event_stream({}).then_stall());
    kelvo_cli_test::AppServerChild exec(root_, words, {}, {}, fifo);
    ASSERT_TRUE(model_.wait_for_requests(asked + 1, std::chrono::seconds(30)));
    const kelvo_base::UniqueFd filler(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_GE(filler.get(), 0);
    for (const std::size_t size : {std::size_t{4096}, std::size_t{1}}) {
      const std::string bytes(size, 'x');
      while (::write(filler.get(), bytes.data(), size) > 0) {
      }
    }
    exec.signal(SIGINT);
    const std::string id = only_thread();
    ASSERT_FALSE(id.empty());
    const auto interrupted = [&] {
      return read_all(threads() / id / "events.jsonl").find("\"turn.interrupted\"") != std::string::npos;
    };
    const auto limit = std::chrono::steady_clock::now() + kRunLimit;
    while (!interrupted() && std::chrono::steady_clock::now() < limit) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(interrupted()) << "the first Ctrl-C did not record the turn as interrupted";
    ASSERT_FALSE(exec.wait_within(std::chrono::milliseconds(500)).has_value())
        << "nothing held the run's end: the second Ctrl-C would prove nothing";
    exec.signal(SIGINT);
    const std::optional<int> status = exec.wait_within(std::chrono::seconds(5));
    model_.release_stalls();
    ASSERT_TRUE(status.has_value()) << "a second Ctrl-C did not end the run";
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGINT) << *status;
    EXPECT_EQ(turn_statuses(id), std::vector<std::string>{"interrupted"});
  }
}

// A reader that stops reading exec's JSON stream (its pipe full) holds
// neither the turn nor a stop signal: the turn goes on and is stored, and
// SIGTERM still ends the run as interrupted, the output left for that reader
// given up. A turn still streaming is stored as interrupted; one that had
// ended stays completed.
TEST_F(HostileConditionsProgram, AReaderThatStopsReadingHoldsNeitherTheTurnNorAStopSignal) {
  const std::string answer = a_long_answer();
  const ScriptedResponse streaming = streaming_without_end(answer);
  struct Case {
    const char* name;
    ScriptedResponse response;
    const char* stored;  // the record the turn reached before the signal
    const char* status;
  } cases[] = {
      {"streaming", streaming, "\"TurnStarted\"", "interrupted"},
      {"ended", kelvo_fake_model_server::chat_completions_deltas(answer, 1024), "\"TurnCompleted\"", "completed"},
  };
  use_fake_provider();
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(threads());
    model_.enqueue(c.response);
    const fs::path err = root_ / "err.txt";
    kelvo_cli_test::AppServerChild exec(root_, {"exec", "--json", "say a lot"}, {}, {}, err);
    const auto stored = [&] {
      for (const std::string& id : stored_thread_ids(config())) {
        if (read_all(threads() / id / "events.jsonl").find(c.stored) != std::string::npos) return true;
      }
      return false;
    };
    // The pipe full (most of its 64 KiB unread) with the turn where the case
    // wants it.
    const auto limit = std::chrono::steady_clock::now() + kRunLimit;
    while ((exec.unread_bytes() < 48'000 || !stored()) && std::chrono::steady_clock::now() < limit) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_GE(exec.unread_bytes(), 48'000u);
    ASSERT_TRUE(stored());
    exec.signal(SIGTERM);
    const std::optional<int> status = exec.wait_within(std::chrono::seconds(20));
    model_.release_stalls();
    ASSERT_TRUE(status.has_value()) << "SIGTERM did not end the run while its output was unread";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << *status;
    EXPECT_NE(read_all(err).find("Error: interrupted\n"), std::string::npos) << read_all(err);
    const std::string id = only_thread();
    ASSERT_FALSE(id.empty());
    EXPECT_EQ(turn_statuses(id), std::vector<std::string>{c.status});
  }
}

// A FIFO as one of exec's output files (the last message, the API
// transcript) waits for its reader, as a shell's redirection does, but never
// past a stop signal: SIGTERM while no one opened it ends the run as
// interrupted (the turn stays completed), and a reader that comes after the
// turn gets the file's text.
TEST_F(HostileConditionsProgram, AnOutputFifoWithoutAReaderHoldsNoStopSignal) {
  struct Case {
    const char* option;
    const char* starts;  // what a reader gets first
  };
  const Case cases[] = {{"--output-last-message", "piped"}, {"--record-api-transcript", "{\"kind\":\"header\""}};
  use_fake_provider();
  model_.set_fallback([](const RecordedRequest&) { return kelvo_fake_model_server::chat_completions_text("piped"); });
  for (const Case& c : cases) {
    for (const bool reader : {false, true}) {
      SCOPED_TRACE(std::string(c.option) + (reader ? ", a reader comes late" : ", SIGTERM and no reader"));
      fs::remove_all(threads());
      const fs::path fifo = root_ / "out.fifo";
      fs::remove(fifo);
      ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
      const fs::path err = root_ / "err.txt";
      kelvo_cli_test::AppServerChild exec(root_, {"exec", c.option, fifo.string(), "say hi"}, {}, {}, err);
      const auto stored = [&] {
        for (const std::string& id : stored_thread_ids(config())) {
          if (read_all(threads() / id / "events.jsonl").find("\"TurnCompleted\"") != std::string::npos) return true;
        }
        return false;
      };
      const auto limit = std::chrono::steady_clock::now() + kRunLimit;
      while (!stored() && std::chrono::steady_clock::now() < limit) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      ASSERT_TRUE(stored());
      std::string got;
      if (reader) {
        got = read_all(fifo);
      } else {
        exec.signal(SIGTERM);
      }
      const std::optional<int> status = exec.wait_within(std::chrono::seconds(20));
      ASSERT_TRUE(status.has_value()) << "the run did not end while its output FIFO had no reader";
      if (reader) {
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status << read_all(err);
        EXPECT_EQ(got.rfind(c.starts, 0), 0u) << got;
      } else {
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << *status;
        EXPECT_EQ(read_all(err), "Error: interrupted\n");
      }
      const std::string id = only_thread();
      ASSERT_FALSE(id.empty());
      EXPECT_EQ(turn_statuses(id), std::vector<std::string>{"completed"});
    }
  }
}

// SIGINT, SIGTERM and SIGHUP to `kelvo app-server` end its running turns as
// interrupted before it goes; a turn whose server was killed outright shows
// as interrupted too once another server recovered it, not "inProgress".
TEST_F(HostileConditionsProgram, StopSignalsEndAnAppServersTurnsAsInterrupted) {
  use_fake_provider();
  for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGKILL}) {
    SCOPED_TRACE(signal);
    const std::size_t asked = model_.request_count();
    model_.enqueue(ScriptedResponse::event_stream({}).then_stall());
    std::string id;
    {
      kelvo_cli_test::AppServerChild server(root_);
      ASSERT_NE(server.call("initialize", "{}").find("result"), nullptr);
      id = kelvo_cli_test::start_thread_in_work(server, root_);
      ASSERT_FALSE(id.empty());
      Json started = server.call("turn/start", R"({"threadId":")" + id + R"(","prompt":"wait for it"})");
      ASSERT_NE(started.find("result"), nullptr) << kelvo_base::to_json_string(started);
      ASSERT_TRUE(model_.wait_for_requests(asked + 1, std::chrono::seconds(30)));
      server.signal(signal);
      (void)server.until("the end of its output");  // it goes by itself
      const int status = server.finish();
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal) << status;
    }
    if (signal != SIGKILL) {
      EXPECT_NE(read_all(threads() / id / "events.jsonl").find("\"turn.interrupted\""), std::string::npos);
    }
    // A killed server's turn has no end event: the reader's thread/read
    // recovers it, and the history then shows it over as well.
    EXPECT_EQ(turn_statuses(id), std::vector<std::string>{"interrupted"});
    EXPECT_EQ(turn_statuses(id, "thread/history/read"), std::vector<std::string>{"interrupted"});
    model_.release_stalls();
  }
}

// A client that closes its input while a turn streams, or while the turn
// waits for the client's approval, or that dies (both ends go at once),
// leaves the turn interrupted in its log, not "running"; the server ends by
// itself, with the write error when nobody reads its output.
TEST_F(HostileConditionsProgram, TheEndOfAnAppServersInputEndsItsTurnsAsInterrupted) {
  use_fake_provider();
  struct Case {
    const char* name;
    ScriptedResponse reply;
    const char* waited_for;  // the notification after which the client goes, if any
    bool dies;               // both ends close, not only the input
  };
  const std::vector<Case> cases{
      {"a stream that stalls", ScriptedResponse::event_stream({}).then_stall(), nullptr, false},
      {"a call waiting for its approval",
       kelvo_fake_model_server::chat_completions_tool_call("call_touch", "shell", Json{{"command", "touch marker"}}),
       "thread/approvalRequested", false},
      {"a client that dies mid-stream", ScriptedResponse::event_stream({}).then_stall(), nullptr, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t asked = model_.request_count();
    model_.enqueue(c.reply);
    std::string id;
    {
      kelvo_cli_test::AppServerChild server(root_);
      ASSERT_NE(server.call("initialize", "{}").find("result"), nullptr);
      id = kelvo_cli_test::start_thread_in_work(server, root_);
      ASSERT_FALSE(id.empty());
      (void)server.call("thread/set_mode", R"({"threadId":")" + id + R"(","mode":"default"})");
      Json started = server.call("turn/start", R"({"threadId":")" + id + R"(","prompt":"wait for it"})");
      ASSERT_NE(started.find("result"), nullptr) << kelvo_base::to_json_string(started);
      ASSERT_TRUE(model_.wait_for_requests(asked + 1, std::chrono::seconds(30)));
      if (c.waited_for != nullptr) {
        const auto seen = server.until(c.waited_for);
        ASSERT_FALSE(seen.empty());
        ASSERT_EQ(seen.back().at("method"), Json(c.waited_for));
      }
      int status = -1;
      if (c.dies) {
        server.close_both();
        status = server.wait_within(std::chrono::seconds(60)).value_or(-1);
      } else {
        status = server.finish();
      }
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == (c.dies ? 1 : 0)) << status;
    }
    EXPECT_NE(read_all(threads() / id / "events.jsonl").find("\"turn.interrupted\""), std::string::npos);
    std::string last_state;
    std::istringstream records(read_all(threads() / id / "extension_state.jsonl"));
    for (std::string line; std::getline(records, line);) {
      const Json record = kelvo_base::parse_json(line);
      const Json* value = record.find("value");
      if (value != nullptr && value->find("state") != nullptr) last_state = value->at("state").get_string();
    }
    EXPECT_EQ(last_state, "interrupted");
    EXPECT_FALSE(fs::exists(work() / "marker"));
    EXPECT_EQ(turn_statuses(id), std::vector<std::string>{"interrupted"});
    model_.release_stalls();
  }
}

// A Chat Completions stream that stalls once it has begun, or that never
// ends, fails the turn with one line naming the provider; a wait for the
// headers is told on standard error, and not cut.
TEST_F(HostileConditionsProgram, AChatStreamThatStallsOrNeverEndsFailsTheTurn) {
  use_fake_provider();
  {
    // Begun and then silent before its end: an answer that reached [DONE]
    // is whole, however long its body stays open after it.
    model_.set_fallback([](const RecordedRequest&) { return streaming_without_end("hel"); });
    const auto stalled = kelvo({"exec", "say hi"}, "", {{"KELVO_CHAT_COMPLETIONS_STREAM_IDLE_TIMEOUT_MS", "300"}});
    EXPECT_EQ(stalled.status.code, 1) << stalled.stderr_bytes;
    EXPECT_EQ(stalled.stderr_bytes.rfind("Error: ", 0), 0u) << stalled.stderr_bytes;
    EXPECT_NE(stalled.stderr_bytes.find("sent nothing for 300 ms"), std::string::npos) << stalled.stderr_bytes;
    EXPECT_NE(stalled.stderr_bytes.find("fake"), std::string::npos) << stalled.stderr_bytes;
    model_.release_stalls();
  }
  {
    model_.set_fallback([](const RecordedRequest&) {
      return kelvo_fake_model_server::chat_completions_deltas(std::string(3'000'000, 'c'), 16 * 1024).then_stall();
    });
    const auto endless = kelvo({"exec", "say hi"}, "", {{"KELVO_CHAT_COMPLETIONS_MAX_ANSWER_BYTES", "1000000"}});
    EXPECT_EQ(endless.status.code, 1) << endless.stderr_bytes;
    EXPECT_NE(endless.stderr_bytes.find("exceeded 1000000 bytes"), std::string::npos) << endless.stderr_bytes;
    EXPECT_EQ(std::count(endless.stderr_bytes.begin(), endless.stderr_bytes.end(), '\n'), 1) << endless.stderr_bytes;
    model_.release_stalls();
  }
  {
    // A model that thinks before it answers at all: told, and waited for.
    model_.set_fallback([](const RecordedRequest&) {
      ScriptedResponse slow = kelvo_fake_model_server::chat_completions_text("after a while");
      slow.headers_after = std::chrono::milliseconds(1500);
      return slow;
    });
    const auto slow = kelvo({"exec", "say hi"}, "",
                            {{"KELVO_EXEC_WAITING_NOTICE_MS", "300"}, {"KELVO_CHAT_COMPLETIONS_STREAM_IDLE_TIMEOUT_MS", "300"}});
    EXPECT_EQ(slow.status.code, 0) << slow.stderr_bytes;
    EXPECT_EQ(slow.stdout_bytes, "after a while");
    EXPECT_EQ(slow.stderr_bytes, "waiting for fake to answer\n");
  }
}

// An answer that never ends fails the turn in every engine, as in Chat
// Completions: with one line that names the provider and the bound, and with
// the thread's records whole and its turn failed. A Gemini answer that falls
// silent once it has begun fails too (its client waits without a limit).
TEST_F(HostileConditionsProgram, AnEndlessAnswerFailsTheTurnInEveryEngine) {
  namespace fake = kelvo_fake_model_server;
  const auto certificates =
      fake::make_test_certificates({"api.anthropic.com", "api.openai.com", "generativelanguage.googleapis.com"});
  fake::FakeServerOptions tunnel_options;
  tunnel_options.certificate_pem = certificates.certificate_pem;
  tunnel_options.private_key_pem = certificates.private_key_pem;
  tunnel_options.tls_inside_tunnel = true;
  FakeModelServer tunnel(tunnel_options);
  kelvo_base::write_file_atomic(root_ / "ca.pem", certificates.ca_pem);
  using Env = std::vector<std::pair<std::string, std::string>>;
  const Env proxied{{"HTTPS_PROXY", tunnel.base_url()}, {"SSL_CERT_FILE", (root_ / "ca.pem").string()}};

  // About 3 MB of text in 16 KiB deltas, then nothing more and no end.
  const std::string piece(16 * 1024, 'e');
  constexpr int kDeltas = 200;
  std::vector<Json> responses_events{
      Json{{"type", "response.created"}, {"response", Json{{"id", "resp_endless"}, {"status", "in_progress"}}}},
      Json{{"type", "response.output_item.added"},
           {"output_index", 0},
           {"item", Json{{"type", "message"}, {"id", "msg_endless"}, {"role", "assistant"}, {"content", Json::array()}}}}};
  for (int i = 0; i < kDeltas; ++i) {
    responses_events.push_back(Json{{"type", "response.output_text.delta"},
                                    {"item_id", "msg_endless"},
                                    {"output_index", 0},
                                    {"content_index", 0},
                                    {"delta", piece}});
  }
  std::vector<std::string> responses_sse;
  std::vector<std::string> responses_messages;
  for (const Json& e : responses_events) {
    responses_sse.push_back(fake::sse_frame(kelvo_base::to_json_string(e), e.at("type").get_string()));
    responses_messages.push_back(kelvo_base::to_json_string(e));
  }
  const ScriptedResponse responses = ScriptedResponse::event_stream(responses_sse).then_stall();
  // Over a WebSocket when the client asks for one (the OpenAI host), else SSE.
  const auto openai = [&](const RecordedRequest& request) {
    return request.header("upgrade") ? ScriptedResponse::websocket({responses_messages}) : responses;
  };
  ScriptedResponse anthropic = fake::anthropic_deltas(std::string(kDeltas * piece.size(), 'e'), piece.size());
  anthropic.body.resize(anthropic.body.size() - 3);  // no block stop, message delta or stop
  anthropic.then_stall();
  ScriptedResponse gemini;
  gemini.headers.emplace_back("content-type", "text/event-stream");
  for (int i = 0; i < kDeltas; ++i) {
    const Json part{{"candidates", Json::array({Json{{"content", Json{{"role", "model"},
                                                                     {"parts", Json::array({Json{{"text", piece}}})}}}}})}};
    gemini.body.push_back(fake::BodyStep{fake::BodyStep::Kind::Bytes, fake::sse_frame(kelvo_base::to_json_string(part)), {}});
  }
  gemini.then_stall();
  ScriptedResponse silent_gemini = fake::gemini_text("hel");
  silent_gemini.body.resize(1);  // the first words, then silence
  silent_gemini.then_stall();
  ScriptedResponse bedrock;
  bedrock.headers.emplace_back("content-type", "application/vnd.amazon.eventstream");
  const auto bedrock_event = [](std::string type, const Json& payload) {
    return fake::BodyStep{fake::BodyStep::Kind::Bytes,
                          fake::event_stream_message({{":event-type", std::move(type)},
                                                      {":content-type", "application/json"},
                                                      {":message-type", "event"}},
                                                     kelvo_base::to_json_string(payload)),
                          {}};
  };
  bedrock.body.push_back(bedrock_event("messageStart", Json{{"role", "assistant"}}));
  for (int i = 0; i < kDeltas; ++i) {
    bedrock.body.push_back(
        bedrock_event("contentBlockDelta", Json{{"contentBlockIndex", 0}, {"delta", Json{{"text", piece}}}}));
  }
  bedrock.then_stall();

  struct Case {
    std::string name;
    std::string protocol;  // of the configured provider "fake"
    std::string model;     // empty: the configured provider's
    Env env;
    FakeModelServer* server;
    std::function<ScriptedResponse(const RecordedRequest&)> answer;
    std::string told;  // in the one line of standard error
  };
  const auto always = [](const ScriptedResponse& r) { return [r](const RecordedRequest&) { return r; }; };
  const std::vector<Case> cases = {
      {"responses", "responses", "", {{"KELVO_RESPONSES_MAX_ANSWER_BYTES", "1000000"}}, &model_, always(responses),
       "Responses answer from fake exceeded 1000000 bytes (KELVO_RESPONSES_MAX_ANSWER_BYTES); the stream was dropped"},
      {"openai", "chat_completions", "kelvo/openai/gpt-6.2-astra",
       {{"OPENAI_API_KEY", "sk-test"}, {"KELVO_RESPONSES_MAX_ANSWER_BYTES", "1000000"}}, &tunnel, openai,
       "Responses answer from OpenAI exceeded 1000000 bytes"},
      {"anthropic", "chat_completions", "kelvo/anthropic/claude-fable-5-2",
       {{"ANTHROPIC_API_KEY", "sk-ant-test"}, {"KELVO_ANTHROPIC_MAX_ANSWER_BYTES", "1000000"}}, &tunnel,
       always(anthropic), "Messages answer from Anthropic exceeded 1000000 bytes (KELVO_ANTHROPIC_MAX_ANSWER_BYTES)"},
      {"gemini", "chat_completions", "kelvo/gemini/gemini-3.1-pro-preview",
       {{"GEMINI_API_KEY", "gemini-test"}, {"KELVO_GEMINI_MAX_ANSWER_BYTES", "1000000"}}, &tunnel, always(gemini),
       "streamGenerateContent answer from Gemini exceeded 1000000 bytes (KELVO_GEMINI_MAX_ANSWER_BYTES)"},
      {"gemini, silent", "chat_completions", "kelvo/gemini/gemini-3.1-pro-preview",
       {{"GEMINI_API_KEY", "gemini-test"}, {"KELVO_GEMINI_STREAM_IDLE_TIMEOUT_MS", "300"}}, &tunnel,
       always(silent_gemini),
       "streamGenerateContent stream from Gemini sent nothing for 300 ms (KELVO_GEMINI_STREAM_IDLE_TIMEOUT_MS)"},
      {"bedrock", "chat_completions", "kelvo/bedrock/global.anthropic.claude-sonnet-4-5-20250929-v1:0",
       {{"AWS_BEARER_TOKEN_BEDROCK", "bedrock-test"},
        {"AWS_REGION", "us-east-1"},
        {"BEDROCK_BASE_URL", model_.base_url()},
        {"KELVO_BEDROCK_MAX_ANSWER_BYTES", "1000000"}},
       &model_, always(bedrock),
       "ConverseStream answer from Amazon Bedrock exceeded 1000000 bytes (KELVO_BEDROCK_MAX_ANSWER_BYTES)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(threads());
    std::ofstream(config() / "config.toml") << fake_provider_toml(model_.base_url(), c.protocol);
    c.server->set_fallback(c.answer);
    Env env = c.env;
    if (c.server == &tunnel) env.insert(env.end(), proxied.begin(), proxied.end());
    std::vector<std::string> words{"exec"};
    if (!c.model.empty()) words.insert(words.end(), {"--model", c.model});
    words.push_back("say a lot");
    const auto run = kelvo(words, "", env);
    EXPECT_EQ(run.status.code, 1) << run.stderr_bytes.substr(0, 2000);
    EXPECT_EQ(run.stderr_bytes.rfind("Error: ", 0), 0u) << run.stderr_bytes.substr(0, 2000);
    EXPECT_NE(run.stderr_bytes.find(c.told), std::string::npos) << run.stderr_bytes.substr(0, 2000);
    EXPECT_EQ(std::count(run.stderr_bytes.begin(), run.stderr_bytes.end(), '\n'), 1) << run.stderr_bytes.substr(0, 2000);
    const std::string id = only_thread();
    ASSERT_FALSE(id.empty());
    expect_whole_lines(threads() / id / "events.jsonl");
    EXPECT_EQ(turn_statuses(id), std::vector<std::string>{"failed"});
    model_.release_stalls();
    tunnel.release_stalls();
  }
  EXPECT_FALSE(tunnel.websocket_messages().empty()) << "the OpenAI answer did not come over a WebSocket";
}

// A stream that breaks off mid-answer is tried again, and what stays is one
// answer, the last attempt's, never every attempt's text joined: in exec's
// output and last message, in the stored turn, and in the text an app
// server's client folds from the item notifications. Both stream dialects,
// with the retry answered and with every attempt broken.
TEST_F(HostileConditionsProgram, ARetriedStreamKeepsOnlyTheLastAttemptsText) {
  struct Dialect {
    const char* protocol;
    ScriptedResponse (*answer)(std::string_view);
    std::size_t tail;  // the frames after the text: the end of the answer
    bool thinks;       // the answer comes after a thought ("thinking about" it)
  };
  const Dialect dialects[] = {
      {"chat_completions",
       [](std::string_view text) {
         ScriptedResponse response = kelvo_fake_model_server::chat_completions_deltas(text, 7);
         const Json choice{{"index", 0},
                           {"delta", Json{{"reasoning_content", "thinking about " + std::string(text)}}},
                           {"finish_reason", nullptr}};
         const Json thought{{"id", "chatcmpl-fake"},
                            {"object", "chat.completion.chunk"},
                            {"model", "fake-model"},
                            {"choices", Json::array({choice})}};
         response.body.insert(response.body.begin() + 1,
                              kelvo_fake_model_server::BodyStep{kelvo_fake_model_server::BodyStep::Kind::Bytes,
                                                                kelvo_fake_model_server::sse_frame(
                                                                    kelvo_base::to_json_string(thought)),
                                                                {}});
         return response;
       },
       2, true},
      {"responses", [](std::string_view text) { return kelvo_fake_model_server::responses_text(text); }, 2, false},
  };
  const std::string last = "attempt 3 says hi. ";
  for (const Dialect& dialect : dialects) {
    for (const int broken : {2, 3}) {
      SCOPED_TRACE(std::string(dialect.protocol) + ", broken attempts: " + std::to_string(broken));
      fs::remove_all(threads());
      std::ofstream(config() / "config.toml") << fake_provider_toml(model_.base_url(), dialect.protocol)
                                              << "\n[reliability]\nprovider_retry_initial_backoff_ms = 0\n";
      auto attempts = std::make_shared<std::atomic<int>>(0);
      const auto script = [attempts, dialect, broken](const RecordedRequest&) {
        const int n = ++*attempts;
        ScriptedResponse response = dialect.answer("attempt " + std::to_string(n) + " says hi. ");
        if (n <= broken) response.body.resize(response.body.size() - dialect.tail);
        return response;
      };
      model_.set_fallback(script);
      const fs::path last_file = root_ / "last.txt";
      const auto run = kelvo({"exec", "--output-last-message", last_file.string(), "say hi"});
      EXPECT_EQ(attempts->load(), 3);
      EXPECT_EQ(run.status.code, broken < 3 ? 0 : 1) << run.stderr_bytes;
      if (broken < 3) {
        EXPECT_EQ(run.stdout_bytes, last);
      }
      EXPECT_EQ(read_all(last_file), last);

      kelvo_cli_test::AppServerChild server(root_);
      (void)server.call("initialize", "{}");
      const auto stored_texts = [&server](const std::string& thread_id) {
        Json read = server.call("thread/read", R"({"threadId":")" + thread_id + R"(","includeTurns":true})");
        std::vector<std::string> texts;
        for (const Json& turn : read.at("result").at("thread").at("turns").get_array()) {
          for (const Json& item : turn.at("items").get_array()) {
            if (item.at("type") == Json("agentMessage")) texts.push_back(item.at("text").get_string());
          }
        }
        return texts;
      };
      // A failed turn stores no answer.
      const std::vector<std::string> stored = broken < 3 ? std::vector<std::string>{last} : std::vector<std::string>{};
      EXPECT_EQ(stored_texts(only_thread()), stored);

      // The same through a running app server: what its client folds.
      *attempts = 0;
      const std::string id = kelvo_cli_test::start_thread_in_work(server, root_);
      ASSERT_FALSE(id.empty());
      Json started = server.call("turn/start", R"({"threadId":")" + id + R"(","prompt":"say hi"})");
      ASSERT_NE(started.find("result"), nullptr) << kelvo_base::to_json_string(started);
      std::map<std::string, std::string> folded;
      std::map<std::string, std::string> thoughts;
      for (const Json& note : server.until("turn/completed")) {
        const Json* method = note.find("method");
        if (method == nullptr || !method->is_string()) continue;
        const Json* event = note.at("params").find("event");
        if (event == nullptr) continue;
        if (*method == Json("item/agentMessage/delta")) {
          folded[event->at("itemId").get_string()] += event->at("delta").at("delta").get_string();
        } else if (*method == Json("item/reasoning/textDelta")) {
          thoughts[event->at("itemId").get_string()] += event->at("delta").at("delta").get_string();
        } else if (*method == Json("item/started") || *method == Json("item/completed")) {
          const Json& item = event->at("item");
          if (item.at("type") == Json("agentMessage")) {
            folded[item.at("id").get_string()] = item.at("text").get_string();
          } else if (item.at("type") == Json("reasoning") &&
                     (*method == Json("item/started") || !item.at("content").get_array().empty())) {
            // A completion that repeats no content leaves the streamed one.
            std::string& thought = thoughts[item.at("id").get_string()];
            thought.clear();
            for (const Json& part : item.at("content").get_array()) thought += part.get_string();
          }
        }
      }
      ASSERT_EQ(folded.size(), 1u);
      EXPECT_EQ(folded.begin()->second, last);
      if (dialect.thinks) {
        ASSERT_EQ(thoughts.size(), 1u);
        EXPECT_EQ(thoughts.begin()->second, "thinking about " + last);
      }
      EXPECT_EQ(stored_texts(id), stored);
      EXPECT_EQ(server.finish(), 0);
    }
  }
}

// A turn of two rounds ("looking first" and a read_file call, then "done
// here") streams both messages under the one message id: each is started,
// streamed and completed with its own text, in order, never the second
// joined to the first. Through exec --json, through an app server's item
// notifications, and in the history index; thread/read keeps both.
TEST_F(HostileConditionsProgram, EachRoundsMessageIsStartedAndCompletedWithItsOwnText) {
  use_fake_provider();
  std::ofstream(work() / "a.txt") << "hi\n";
  model_.set_fallback([](const RecordedRequest& request) {
    if (answers_a_tool(request)) return kelvo_fake_model_server::chat_completions_text("done here");
    ScriptedResponse call =
        kelvo_fake_model_server::chat_completions_tool_call("call_1", "read_file", Json{{"path", "a.txt"}});
    const Json choice{{"index", 0}, {"delta", Json{{"content", "looking first"}}}, {"finish_reason", nullptr}};
    const Json text{{"id", "chatcmpl-fake"},
                    {"object", "chat.completion.chunk"},
                    {"model", "fake-model"},
                    {"choices", Json::array({choice})}};
    call.body.insert(call.body.begin(), kelvo_fake_model_server::BodyStep{
                                            kelvo_fake_model_server::BodyStep::Kind::Bytes,
                                            kelvo_fake_model_server::sse_frame(kelvo_base::to_json_string(text)), {}});
    return call;
  });
  const std::vector<std::string> both{"looking first", "done here"};
  // One message per start: deltas grow the newest of its id, a completion
  // settles it.
  struct Folded {
    std::vector<std::pair<std::string, std::string>> messages;  // id, text
    std::vector<std::string> completed;
    void start(const std::string& id, const std::string& text) { messages.emplace_back(id, text); }
    void grow(const std::string& id, const std::string& piece) {
      for (auto m = messages.rbegin(); m != messages.rend(); ++m) {
        if (m->first == id) {
          m->second += piece;
          return;
        }
      }
      ADD_FAILURE() << "a delta of " << id << " before its start";
    }
    void complete(const std::string& id, const std::string& text) {
      completed.push_back(text);
      for (auto m = messages.rbegin(); m != messages.rend(); ++m) {
        if (m->first == id) {
          EXPECT_EQ(m->second, text) << "streamed and completed texts differ";
          return;
        }
      }
      ADD_FAILURE() << "a completion of " << id << " without its start";
    }
    std::vector<std::string> texts() const {
      std::vector<std::string> out;
      for (const auto& m : messages) out.push_back(m.second);
      return out;
    }
  };

  {
    SCOPED_TRACE("exec --json");
    const fs::path last_file = root_ / "last.txt";
    const auto run = kelvo({"exec", "--json", "--mode", "bypass", "--output-last-message", last_file.string(), "hi"});
    ASSERT_EQ(run.status.code, 0) << run.stderr_bytes;
    Folded folded;
    for (std::string_view line : kelvo_base::split_lines(run.stdout_bytes)) {
      const Json event = kelvo_base::parse_json(line);
      const Json* item = event.find("item");
      if (item == nullptr || item->at("type") != Json("agentMessage")) continue;
      const std::string& id = item->at("id").get_string();
      const std::string& type = event.at("type").get_string();
      if (type == "item.started") folded.start(id, item->at("text").get_string());
      if (type == "item.updated") folded.grow(id, item->at("delta").get_string());
      if (type == "item.completed") folded.complete(id, item->at("text").get_string());
    }
    EXPECT_EQ(folded.texts(), both) << run.stdout_bytes;
    EXPECT_EQ(folded.completed, both) << run.stdout_bytes;
    EXPECT_EQ(read_all(last_file), "done here");
  }

  kelvo_cli_test::AppServerChild server(root_);
  (void)server.call("initialize", "{}");
  const std::string id = kelvo_cli_test::start_thread_in_work(server, root_);
  ASSERT_FALSE(id.empty());
  {
    SCOPED_TRACE("app-server");
    Json started = server.call("turn/start", R"({"threadId":")" + id + R"(","prompt":"hi","policyMode":"bypass"})");
    ASSERT_NE(started.find("result"), nullptr) << kelvo_base::to_json_string(started);
    Folded folded;
    for (const Json& note : server.until("turn/completed")) {
      const Json* method = note.find("method");
      const Json* params = note.find("params");
      const Json* event = params == nullptr ? nullptr : params->find("event");
      if (method == nullptr || event == nullptr) continue;
      if (*method == Json("item/agentMessage/delta")) {
        folded.grow(event->at("itemId").get_string(), event->at("delta").at("delta").get_string());
      } else if (*method == Json("item/started") || *method == Json("item/completed")) {
        const Json& item = event->at("item");
        if (item.at("type") != Json("agentMessage")) continue;
        if (*method == Json("item/started")) folded.start(item.at("id").get_string(), item.at("text").get_string());
        if (*method == Json("item/completed")) {
          folded.complete(item.at("id").get_string(), item.at("text").get_string());
        }
      }
    }
    EXPECT_EQ(folded.texts(), both);
    EXPECT_EQ(folded.completed, both);
  }
  for (const char* method : {"thread/read", "thread/history/read"}) {
    SCOPED_TRACE(method);
    const std::string extra = std::string(method) == "thread/read" ? R"(,"includeTurns":true)" : "";
    Json read = server.call(method, R"({"threadId":")" + id + "\"" + extra + "}");
    ASSERT_NE(read.find("result"), nullptr) << kelvo_base::to_json_string(read);
    std::vector<std::string> texts;
    for (const Json& turn : read.at("result").at("thread").at("turns").get_array()) {
      for (const Json& item : turn.at("items").get_array()) {
        if (item.at("type") == Json("agentMessage")) texts.push_back(item.at("text").get_string());
      }
    }
    EXPECT_EQ(texts, both) << kelvo_base::to_json_string(read);
  }
  EXPECT_EQ(server.finish(), 0);
}

// A shell command that starts a process holding its output and exits: the
// call is answered soon after the exit with the command's own output and
// code, saying so, not at its time-out with nothing; the holder is stopped
// with the call, one that left the group in a session of its own too. Plain
// exec meanwhile never says it still waits for the model, which already
// answered with the call.
TEST_F(HostileConditionsProgram, AShellCommandsLeftoverHoldingItsOutputEndsWithTheCall) {
  use_fake_provider();
  const Json arguments{{"command",
                        "(sleep 60 & echo $! > holder.pid; setsid sleep 60 & echo $! > session-holder.pid); "
                        "echo started; exit 3"},
                       {"timeout_seconds", 20}};
  model_.set_fallback([arguments](const RecordedRequest& request) {
    if (answers_a_tool(request)) return kelvo_fake_model_server::chat_completions_text("done");
    return kelvo_fake_model_server::chat_completions_tool_call("call_bg", "shell", arguments);
  });
  const auto began = std::chrono::steady_clock::now();
  const auto run = kelvo({"exec", "--mode", "bypass", "start it"}, "", {{"KELVO_EXEC_WAITING_NOTICE_MS", "300"}});
  const auto took = std::chrono::steady_clock::now() - began;
  EXPECT_EQ(run.status.code, 0) << run.stderr_bytes;
  EXPECT_EQ(run.stdout_bytes, "done");
  EXPECT_EQ(run.stderr_bytes, "");
  EXPECT_LT(took, std::chrono::seconds(15));
  const auto asked = model_.requests();
  ASSERT_FALSE(asked.empty());
  ASSERT_TRUE(answers_a_tool(asked.back()));
  const std::string answered = asked.back().json().at("messages").get_array().back().at("content").get_string();
  EXPECT_EQ(answered.rfind("Exit code: 3\n", 0), 0u) << answered;
  EXPECT_NE(answered.find("\nstarted\n[the command exited, but a process it started kept its output open"),
            std::string::npos)
      << answered;
  for (const char* pid_file : {"holder.pid", "session-holder.pid"}) {
    int holder = 0;
    std::ifstream(work() / pid_file) >> holder;
    ASSERT_GT(holder, 0) << pid_file;
    EXPECT_TRUE(kelvo_cli_test::process_gone_within(holder, std::chrono::seconds(5))) << pid_file;
    if (holder > 0) ::kill(holder, SIGKILL);
  }
}

// A shell call that times out, or whose run is stopped, while a process it
// started in a session of its own (`setsid`, out of its group) holds its
// output: that process ends with the call's group, not left running.
TEST_F(HostileConditionsProgram, AShellCallEndedEarlyEndsAHolderOfItsOutputOutsideItsGroup) {
  use_fake_provider();
  const fs::path pid_file = work() / "holder.pid";
  for (const bool stopped : {false, true}) {
    SCOPED_TRACE(stopped ? "run stopped" : "call timed out");
    fs::remove(pid_file);
    const Json arguments{{"command", "setsid sleep 60 & echo $! > holder.tmp; mv holder.tmp holder.pid; sleep 60"},
                         {"timeout_seconds", stopped ? 60 : 1}};
    model_.set_fallback([arguments](const RecordedRequest& request) {
      if (answers_a_tool(request)) return kelvo_fake_model_server::chat_completions_text("done");
      return kelvo_fake_model_server::chat_completions_tool_call("call_held", "shell", arguments);
    });
    if (stopped) {
      kelvo_cli_test::AppServerChild exec(root_, {"exec", "--mode", "bypass", "start it"});
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (!fs::exists(pid_file) && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      exec.signal(SIGTERM);
      (void)exec.finish();
    } else {
      const auto run = kelvo({"exec", "--mode", "bypass", "start it"});
      EXPECT_EQ(run.status.code, 0) << run.stderr_bytes;
    }
    int holder = 0;
    std::ifstream(pid_file) >> holder;
    ASSERT_GT(holder, 0);
    EXPECT_TRUE(kelvo_cli_test::process_gone_within(holder, std::chrono::seconds(5)));
    if (holder > 0) ::kill(holder, SIGKILL);
  }
}

// Command hooks that print without end, or exit leaving a process that
// holds their output: the first run fails, naming the bound, while what it
// printed stays bounded in memory; the second succeeds with its output soon
// after its exit (not "hook timed out" at its limit) and the holder is
// stopped; the turn goes on.
TEST_F(HostileConditionsProgram, AHookThatFloodsOrLeavesAHolderOfItsOutputIsBoundedAndTheTurnGoesOn) {
  fs::create_directories(work() / ".kelvo");
  std::ofstream(work() / ".kelvo" / "hooks.json")
      << R"({"hooks":{"UserPromptSubmit":[{"hooks":[{"type":"command","timeout":60,)"
         R"("command":"head -c 40000000 /dev/zero | tr '\\000' x"},)"
         R"({"type":"command","command":"(sleep 300 & echo $! > hook-holder.pid); echo kept-output"}]}]}})";
  const auto trusted = kelvo({"exec", "--trust-workspace", "say hi"});
  ASSERT_EQ(trusted.status.code, 0) << trusted.stderr_bytes;
  EXPECT_EQ(trusted.stdout_bytes, "hello from kelvo");

  kelvo_cli_test::AppServerChild server(root_);
  (void)server.call("initialize", "{}");
  const std::string id = server.start_thread_in(work().string());
  ASSERT_FALSE(id.empty());
  server.send_line(R"({"jsonrpc":"2.0","id":90,"method":"turn/start","params":{"threadId":")" + id +
                   R"(","prompt":"say hi"}})");
  std::vector<std::string> runs;
  const std::vector<Json> seen = server.until("turn/completed");
  for (const Json& message : seen) {
    const Json* method = message.find("method");
    if (method && *method == Json("hook/run")) runs.push_back(kelvo_base::to_json_string(message.at("params")));
  }
  EXPECT_EQ(kelvo_cli_test::turn_status(seen), "completed");
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_NE(runs[0].find(R"("status":"failed")"), std::string::npos) << runs[0].substr(0, 400);
  EXPECT_NE(runs[0].find("hook output exceeded 16777216 bytes"), std::string::npos) << runs[0].substr(0, 400);
  EXPECT_NE(runs[1].find(R"("status":"success")"), std::string::npos) << runs[1];
  EXPECT_NE(runs[1].find("kept-output"), std::string::npos) << runs[1];
  EXPECT_EQ(server.finish(), 0);
  int holder = 0;
  std::ifstream(work() / "hook-holder.pid") >> holder;
  ASSERT_GT(holder, 0);
  EXPECT_TRUE(kelvo_cli_test::process_gone_within(holder, std::chrono::seconds(5)));
}

// A trusted workspace's hooks file that does not parse turns its hooks off:
// plain `exec` says so once, naming the file and why, however many hook
// events fire, and the turn goes on.
TEST_F(HostileConditionsProgram, AHooksFileThatDoesNotParseIsToldOnceAndTheTurnGoesOn) {
  fs::create_directories(work() / ".kelvo");
  std::ofstream(work() / ".kelvo" / "hooks.json") << "{";
  const auto run = kelvo({"exec", "--trust-workspace", "say hi"});
  ASSERT_EQ(run.status.code, 0) << run.stderr_bytes;
  EXPECT_EQ(run.stdout_bytes, "hello from kelvo");
  const std::string told = "warning: invalid hooks file " + (work() / ".kelvo" / "hooks.json").string() + ": ";
  EXPECT_EQ(run.stderr_bytes.rfind(told, 0), 0u) << run.stderr_bytes;
  EXPECT_NE(run.stderr_bytes.find("; its hooks do not run\n"), std::string::npos) << run.stderr_bytes;
  EXPECT_EQ(std::count(run.stderr_bytes.begin(), run.stderr_bytes.end(), '\n'), 1) << run.stderr_bytes;
}

// A client of `kelvo app-server` that writes requests without end and reads
// none of the answers: once the answers it leaves unread reach their bound,
// the server stops reading too, so that the client waits in its own writes
// (no request is dropped, none piles up in the server's memory); and a stop
// signal still ends the server, however much output waits for that client.
TEST_F(HostileConditionsProgram, AClientThatNeverReadsIsHeldAtItsWritesAndAStopStillEndsTheServer) {
  // Each answer is over a megabyte, so that the unread answers reach their
  // bound after a few dozen requests.
  std::ofstream(work() / "big.txt") << std::string(std::size_t{1} << 20, 'b');
  kelvo_cli_test::AppServerChild server(root_);
  const int fd = server.input_fd();
  ASSERT_EQ(::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK), 0);
  std::string burst = R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{}})" "\n";
  const std::string read = R"(,"method":"fs/readFile","params":{"path":")" + (work() / "big.txt").string() + R"("}})";
  for (int i = 1; i <= 1000; ++i) burst += R"({"jsonrpc":"2.0","id":)" + std::to_string(i) + read + "\n";
  // Far beyond what the server may leave unread plus what it may hold of
  // input: a server that keeps reading takes it all within seconds.
  constexpr std::size_t kFlood = std::size_t{200} << 20;
  std::size_t accepted = 0;
  std::size_t at = 0;
  bool held = false;
  while (accepted < kFlood) {
    pollfd out{fd, POLLOUT, 0};
    // A server that takes nothing for 3 s holds the client.
    if (::poll(&out, 1, 3000) == 0) {
      held = true;
      break;
    }
    const ssize_t n = ::write(fd, burst.data() + at, burst.size() - at);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    ASSERT_GT(n, 0) << std::strerror(errno);
    accepted += static_cast<std::size_t>(n);
    at = (at + static_cast<std::size_t>(n)) % burst.size();
  }
  EXPECT_TRUE(held) << "the server took " << accepted << " bytes of requests while their answers went unread";

  server.signal(SIGTERM);
  const std::optional<int> status = server.wait_within(std::chrono::seconds(20));
  ASSERT_TRUE(status.has_value()) << "SIGTERM did not end a server whose client reads nothing";
  EXPECT_TRUE(WIFEXITED(*status)) << *status;
}

// A model server on loopback that answers every request with `head` and then
// `filler` over and over, until the client hangs up or `cap` bytes are sent:
// what a response body that never ends looks like to the client. With
// `read_body` false it answers once the request's head has come, and hangs
// up on the body it left unread. Counts the bytes each connection took.
class LoopbackAnswerServer {
 public:
  LoopbackAnswerServer(std::string head, std::string filler, std::size_t cap, bool read_body = true)
      : head_(std::move(head)), filler_(std::move(filler)), cap_(cap), read_body_(read_body) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(listener_, 8) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      ADD_FAILURE() << "no loopback listener: " << std::strerror(errno);
    }
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~LoopbackAnswerServer() {
    ::shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    for (auto& t : connections_) t.join();
    ::close(listener_);
  }

  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<std::size_t> sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
  }

 private:
  void accept_loop() {
    for (;;) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      connections_.emplace_back([this, fd] { answer(fd); });
    }
  }

  // Reads the request's head and its Content-Length of body, then answers.
  void answer(int fd) {
    std::string request;
    std::size_t body_end = std::string::npos;
    char buffer[64 * 1024];
    while (body_end == std::string::npos || request.size() < body_end) {
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      request.append(buffer, static_cast<std::size_t>(n));
      const std::size_t head_end = request.find("\r\n\r\n");
      if (body_end == std::string::npos && head_end != std::string::npos) {
        const std::string head = kelvo_base::to_ascii_lower(std::string_view(request).substr(0, head_end));
        const std::size_t length = head.find("content-length:");
        body_end = head_end + 4 + (length == std::string::npos ? 0 : std::stoul(head.substr(length + 15)));
        if (!read_body_) break;
      }
    }
    std::size_t sent = 0;
    for (const std::string* piece = &head_; sent < cap_ && !piece->empty(); piece = &filler_) {
      const ssize_t n = ::send(fd, piece->data(), piece->size(), MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    ::close(fd);
    std::lock_guard lock(mutex_);
    sent_.push_back(sent);
  }

  std::string head_;
  std::string filler_;
  std::size_t cap_;
  bool read_body_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::thread acceptor_;
  std::vector<std::thread> connections_;  // only the acceptor adds, joined after it
  mutable std::mutex mutex_;
  std::vector<std::size_t> sent_;
};

// What a loopback server sends at most on a connection: far above what the
// client may take before it refuses an endless answer.
constexpr std::size_t kEndlessCap = std::size_t{64} << 20;
const std::string kChunkedHead =
    "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n";

// The turn failed with one line holding `told`, and each connection took
// little of what the endless server would have sent (the socket buffers and
// what the client held before refusing it).
void expect_refused_on_one_line(const kelvo_base::ProcessOutput& run, std::string_view told,
                                const LoopbackAnswerServer& server) {
  EXPECT_EQ(run.status.code, 1) << run.stderr_bytes;
  EXPECT_EQ(run.stderr_bytes.rfind("Error: ", 0), 0u) << run.stderr_bytes;
  EXPECT_NE(run.stderr_bytes.find(told), std::string::npos) << run.stderr_bytes;
  EXPECT_EQ(std::count(run.stderr_bytes.begin(), run.stderr_bytes.end(), '\n'), 1) << run.stderr_bytes;
  const auto sent = server.sent();
  EXPECT_FALSE(sent.empty());
  for (std::size_t bytes : sent) EXPECT_LT(bytes, kEndlessCap / 4);
}

// A chunked answer whose chunk-size line or trailers never end carries no
// body byte for the answer's bound to count: the client refuses it once a
// little is held, and the turn fails with a line that says why, instead of
// reading (and holding) whatever the server sends.
TEST_F(HostileConditionsProgram, AChunkLineWithoutEndFailsTheTurnInsteadOfFillingMemory) {
  const struct {
    const char* name;
    std::string start;
    std::string filler;
  } cases[] = {
      {"chunk extension", "1;", std::string(64 * 1024, 'a')},
      {"trailer", "0\r\n", "X-Trailer: " + std::string(1000, 't') + "\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackAnswerServer endless(kChunkedHead + c.start, c.filler, kEndlessCap);
    std::ofstream(config() / "config.toml") << fake_provider_toml(endless.base_url());
    const auto run = kelvo({"exec", "say hi"});
    expect_refused_on_one_line(run, "chunk header or trailer is longer than", endless);
  }
}

// Chunks that each bring one body byte behind a long extension or a size of
// many leading zeros are answer for the answer's bound: the bytes received
// count, not the few body bytes, so such an answer ends like any endless one.
TEST_F(HostileConditionsProgram, ChunkFramingAroundFewBodyBytesCountsAgainstTheAnswerBound) {
  const struct {
    const char* name;
    std::string filler;
  } floods[] = {
      {"chunk extension", "1;" + std::string(200 * 1024, 'a') + "\r\nX\r\n"},
      {"leading zeros", std::string(200 * 1024, '0') + "1\r\nX\r\n"},
  };
  const struct {
    const char* protocol;
    const char* variable;
    const char* told;
  } engines[] = {
      {"chat_completions", "KELVO_CHAT_COMPLETIONS_MAX_ANSWER_BYTES",
       "Chat Completions answer from fake exceeded 1000000 bytes (KELVO_CHAT_COMPLETIONS_MAX_ANSWER_BYTES)"},
      {"responses", "KELVO_RESPONSES_MAX_ANSWER_BYTES",
       "Responses answer from fake exceeded 1000000 bytes (KELVO_RESPONSES_MAX_ANSWER_BYTES)"},
  };
  for (const auto& flood : floods) {
    for (const auto& engine : engines) {
      SCOPED_TRACE(std::string(flood.name) + " / " + engine.protocol);
      LoopbackAnswerServer endless(kChunkedHead, flood.filler, kEndlessCap);
      std::ofstream(config() / "config.toml") << fake_provider_toml(endless.base_url(), engine.protocol);
      const auto run = kelvo({"exec", "say hi"}, "", {{engine.variable, "1000000"}});
      expect_refused_on_one_line(run, engine.told, endless);
    }
  }
}

// An error answer (503) whose body stops after a few bytes holds the turn no
// longer than a stream that falls silent: its body reads as empty, and the
// status is retried and then told as usual, in the engines whose client
// waits without a limit.
TEST_F(HostileConditionsProgram, AnErrorAnswerThatFallsSilentFailsTheTurn) {
  namespace fake = kelvo_fake_model_server;
  const auto certificates = fake::make_test_certificates({"generativelanguage.googleapis.com"});
  fake::FakeServerOptions tunnel_options;
  tunnel_options.certificate_pem = certificates.certificate_pem;
  tunnel_options.private_key_pem = certificates.private_key_pem;
  tunnel_options.tls_inside_tunnel = true;
  FakeModelServer tunnel(tunnel_options);
  kelvo_base::write_file_atomic(root_ / "ca.pem", certificates.ca_pem);

  ScriptedResponse stalled = ScriptedResponse::text(503, R"({"error":{"message":)");
  stalled.declared_length = 100;
  stalled.then_stall();
  using Env = std::vector<std::pair<std::string, std::string>>;
  const struct {
    const char* name;
    std::vector<std::string> model;
    Env env;
    FakeModelServer* server;
    const char* told;
  } cases[] = {
      {"chat completions", {}, {{"KELVO_CHAT_COMPLETIONS_STREAM_IDLE_TIMEOUT_MS", "300"}}, &model_,
       "fake Chat Completions error 503"},
      {"gemini",
       {"--model", "kelvo/gemini/gemini-3.1-pro-preview"},
       {{"GEMINI_API_KEY", "gemini-test"},
        {"KELVO_GEMINI_STREAM_IDLE_TIMEOUT_MS", "300"},
        {"HTTPS_PROXY", tunnel.base_url()},
        {"SSL_CERT_FILE", (root_ / "ca.pem").string()}},
       &tunnel, "Gemini error 503"},
  };
  use_fake_provider();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.server->set_fallback([stalled](const RecordedRequest&) { return stalled; });
    std::vector<std::string> words{"exec"};
    words.insert(words.end(), c.model.begin(), c.model.end());
    words.push_back("say hi");
    const auto run = kelvo(words, "", c.env);
    EXPECT_EQ(run.status.code, 1) << run.stderr_bytes;
    EXPECT_EQ(run.stderr_bytes.rfind("Error: ", 0), 0u) << run.stderr_bytes;
    EXPECT_NE(run.stderr_bytes.find(c.told), std::string::npos) << run.stderr_bytes;
    EXPECT_EQ(std::count(run.stderr_bytes.begin(), run.stderr_bytes.end(), '\n'), 1) << run.stderr_bytes;
    EXPECT_GE(c.server->requests().size(), 1u);
    c.server->release_stalls();
  }
}

// A server that will not take a long request answers 413 and hangs up
// before it has read the body: that answer, not the broken send, is what the
// user reads (and what decides what happens next).
TEST_F(HostileConditionsProgram, AnAnswerGivenBeforeTheBodyWasReadIsTheResponse) {
  const std::string refusal = R"({"error":{"message":"request body too large for this server","code":"too_large"}})";
  const std::string answer = "HTTP/1.1 413 Payload Too Large\r\nContent-Type: application/json\r\nConnection: close\r\n"
                             "Content-Length: " + std::to_string(refusal.size()) + "\r\n\r\n" + refusal;
  LoopbackAnswerServer refusing(answer, "", answer.size(), false);
  std::ofstream(config() / "config.toml") << fake_provider_toml(refusing.base_url());
  // Far more than the sockets' buffers take, so that the send breaks off.
  std::ofstream(root_ / "prompt.txt") << "summarise: " << std::string(std::size_t{16} << 20, 'w');
  const auto run = kelvo({"exec", "-"}, "exec < '" + (root_ / "prompt.txt").string() + "'");
  EXPECT_EQ(run.status.code, 1) << run.stderr_bytes;
  EXPECT_EQ(run.stderr_bytes.rfind("Error: ", 0), 0u) << run.stderr_bytes;
  EXPECT_NE(run.stderr_bytes.find("error 413"), std::string::npos) << run.stderr_bytes;
  EXPECT_NE(run.stderr_bytes.find("request body too large for this server"), std::string::npos) << run.stderr_bytes;
  EXPECT_EQ(std::count(run.stderr_bytes.begin(), run.stderr_bytes.end(), '\n'), 1) << run.stderr_bytes;
}

#else

TEST(HostileConditionsProgram, NeedsTheProgram) { GTEST_SKIP() << "the kelvo program is not part of this build"; }

#endif

}  // namespace
