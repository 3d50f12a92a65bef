// The built `kelvo` program running `exec --json` against a loopback fake
// model server whose answers each call read_file four times, with pauses
// inside the stream, so that early-started calls finish while the program is
// still reading the answer: every call is run and answered once, and the
// usage of every answer is counted.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_base/process.hpp"
#include "kelvo_base/testing/scratch.hpp"
#include "kelvo_fake_model_server/fake_model_server.hpp"
#include "program_path.hpp"

namespace {

#ifdef KELVO_PROGRAM

namespace fs = std::filesystem;
using kelvo_base::Json;
using kelvo_fake_model_server::BodyStep;
using kelvo_fake_model_server::FakeModelServer;
using kelvo_fake_model_server::ScriptedResponse;

// Passed to run_process as the limit of the whole program run; the test then requires that
// timed_out is false, so a hang shows up as a failed assertion.
constexpr auto kStreamRunLimit = std::chrono::seconds(90);
// Answers that call tools. One text answer follows them, so the script holds 3 + 1 = 4 answers and
// asks for 3 * 4 = 12 file reads.
constexpr int kRounds = 3;
constexpr int kCallsPerRound = 4;

// `finish` stays null on every chunk but the one that closes the choice, which carries
// "tool_calls" or "stop" with an empty delta.
Json chunk(Json delta, Json finish) {
  return Json{{"id", "chatcmpl-race"},
              {"object", "chat.completion.chunk"},
              {"model", "fake-model"},
              {"choices", Json::array({Json{{"index", 0}, {"delta", std::move(delta)}, {"finish_reason", std::move(finish)}}})}};
}

// The choices array is empty and the chunk is sent after the one with the finish reason, so a
// reader that stops at the finish reason never sees these token counts.
Json usage_chunk(int prompt, int completion) {
  return Json{{"id", "chatcmpl-race"},
              {"object", "chat.completion.chunk"},
              {"model", "fake-model"},
              {"choices", Json::array()},
              {"usage", Json{{"prompt_tokens", prompt}, {"completion_tokens", completion},
                             {"total_tokens", prompt + completion}}}};
}

void add_frame(ScriptedResponse& response, const Json& value) {
  BodyStep step;
  step.bytes = kelvo_fake_model_server::sse_frame(kelvo_base::to_json_string(value));
  response.body.push_back(std::move(step));
}

void add_pause(ScriptedResponse& response, int milliseconds) {
  BodyStep step;
  step.kind = BodyStep::Kind::Stall;
  step.stall = std::chrono::milliseconds(milliseconds);
  response.body.push_back(std::move(step));
}

// Ids differ across rounds as well as within one, e.g. "call_r2_3", so the last request can be
// searched for each call on its own.
std::string call_id(int round, int call) { return "call_r" + std::to_string(round) + "_" + std::to_string(call); }

// One answer calling read_file four times, a pause after each call and
// before the usage report, then the end.
ScriptedResponse four_reads(int round, int prompt_tokens) {
  ScriptedResponse response = ScriptedResponse::event_stream({});
  add_frame(response, chunk(Json{{"role", "assistant"}, {"content", nullptr}}, nullptr));
  for (int call = 0; call < kCallsPerRound; ++call) {
    // The arguments travel as a string holding JSON, so they are serialized here and escaped again
    // when the whole chunk is.
    Json arguments{{"path", "f" + std::to_string(call) + ".txt"}};
    Json tool_call{{"index", call},
                   {"id", call_id(round, call)},
                   {"type", "function"},
                   {"function", Json{{"name", "read_file"}, {"arguments", kelvo_base::to_json_string(arguments)}}}};
    add_frame(response, chunk(Json{{"tool_calls", Json::array({tool_call})}}, nullptr));
    // Each call arrives complete in one delta, so it could start during this pause, while the
    // later calls are still to come. The pauses of one answer add up to 4 * 20 + 40 + 20 = 140 ms.
    add_pause(response, 20);
  }
  add_frame(response, chunk(Json::object(), "tool_calls"));
  add_pause(response, 40);
  add_frame(response, usage_chunk(prompt_tokens, 10));
  add_pause(response, 20);
  // The end marker is bare text; add_frame would serialize it as a JSON string, with quotes around
  // it.
  BodyStep done;
  done.bytes = kelvo_fake_model_server::sse_frame("[DONE]");
  response.body.push_back(std::move(done));
  return response;
}

// Has no tool calls and finishes with "stop", which ends the turn. It must therefore be queued
// last.
ScriptedResponse final_text(int prompt_tokens) {
  ScriptedResponse response = ScriptedResponse::event_stream({});
  add_frame(response, chunk(Json{{"role", "assistant"}, {"content", ""}}, nullptr));
  add_frame(response, chunk(Json{{"content", "read them all"}}, nullptr));
  add_frame(response, chunk(Json::object(), "stop"));
  add_pause(response, 20);
  add_frame(response, usage_chunk(prompt_tokens, 10));
  BodyStep done;
  done.bytes = kelvo_fake_model_server::sse_frame("[DONE]");
  response.body.push_back(std::move(done));
  return response;
}

// Counts matches that do not overlap. `needle` must not be empty: the search would then never move
// forward and the loop would not end.
std::size_t occurrences(const std::string& text, const std::string& needle) {
  std::size_t count = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++count;
  return count;
}

TEST(TurnStreamProgram, FourEarlyReadsPerAnswerAreEachAnsweredOnceAndUsageAddsUp) {
  kelvo_base::testing::TempDir scratch;
  const fs::path root = fs::canonical(scratch.path());
  for (const char* dir : {"home", "config", "work"}) fs::create_directories(root / dir);
  for (int call = 0; call < kCallsPerRound; ++call) {
    // The texts differ by file number so that reads can be counted per file. The temporary stream
    // closes at the end of the statement, so the text is on disk before the program starts.
    std::ofstream(root / "work" / ("f" + std::to_string(call) + ".txt")) << "text of file " << call;
  }

  // Has to exist before config.toml is written, since the file names its base URL.
  FakeModelServer server;
  // A different prompt count for each answer, the last one for the final text, so the sum shows
  // whether one was dropped or counted twice.
  const int prompts[kRounds + 1] = {100, 150, 200, 250};
  for (int round = 0; round < kRounds; ++round) server.enqueue(four_reads(round, prompts[round]));
  server.enqueue(final_text(prompts[kRounds]));
  std::ofstream(root / "config" / "config.toml")
      << fake_provider_toml(server.base_url()) << "\n"
      << "[models.\"kelvo/fake/fake-model\"]\nparallel_tool_calls = true\n";

  auto options = kelvo_program_options({"exec", "--json", "read the four files, three times"}, root / "work",
                                       {{"HOME", (root / "home").string()},
                                        {"KELVO_CONFIG_DIR", (root / "config").string()},
                                        {"KELVO_DATA_DIR", (root / "config").string()}});
  kelvo_base::Runtime runtime{{.worker_threads = 2}};
  auto run = runtime.block_on(kelvo_base::run_process(options, kStreamRunLimit, ""));
  ASSERT_FALSE(run.timed_out) << "kelvo did not end within the limit";
  ASSERT_EQ(run.status.code, 0) << run.stderr_bytes;

  // One request per answer: no round was retried after its tools ran.
  ASSERT_EQ(server.request_count(), static_cast<std::size_t>(kRounds + 1)) << run.stdout_bytes;
  // Kept in a local because `last` refers into it; the count asserted above ensures that it is not
  // empty.
  const auto requests = server.requests();
  // The last request carries the whole conversation: every call once, and
  // the result of every call once, with the file's text.
  const std::string& last = requests.back().body;
  for (int round = 0; round < kRounds; ++round) {
    for (int call = 0; call < kCallsPerRound; ++call) {
      const std::string id = call_id(round, call);
      EXPECT_EQ(occurrences(last, "\"tool_call_id\":\"" + id + "\""), 1u) << id << "\n" << last;
      // The quote before `id` keeps this from also matching "tool_call_id", so it counts the call
      // itself and not its result.
      EXPECT_EQ(occurrences(last, "\"id\":\"" + id + "\""), 1u) << id;
    }
  }
  for (int call = 0; call < kCallsPerRound; ++call) {
    // Each file is read once per round, so its text appears 3 times in the conversation.
    EXPECT_EQ(occurrences(last, "text of file " + std::to_string(call)), static_cast<std::size_t>(kRounds)) << call;
  }

  // The event stream: each tool run completed once, one turn.completed
  // whose usage counts every answer.
  std::vector<Json> events;
  std::istringstream lines(run.stdout_bytes);
  // Every line of standard output is parsed, so output that is not JSON fails the test too.
  for (std::string line; std::getline(lines, line);) events.push_back(kelvo_base::parse_json(line));
  ASSERT_FALSE(events.empty());
  std::size_t tools_completed = 0;
  std::size_t turns_completed = 0;
  for (const Json& event : events) {
    if (event.at("type") == Json("turn.completed")) ++turns_completed;
    if (event.at("type") != Json("item.completed")) continue;
    const Json& item = event.at("item");
    if (item.at("type") != Json("toolExecution")) continue;
    ++tools_completed;
    // An execution that ended in another status still counts towards the total, but fails here.
    EXPECT_EQ(item.at("status"), Json("completed")) << kelvo_base::to_json_string(item);
  }
  EXPECT_EQ(tools_completed, static_cast<std::size_t>(kRounds * kCallsPerRound)) << run.stdout_bytes;
  EXPECT_EQ(turns_completed, 1u);
  // The usage is read from the last event, so turn.completed must also be the one that closes the
  // stream.
  const Json& done = events.back();
  ASSERT_EQ(done.at("type"), Json("turn.completed")) << run.stdout_bytes;
  // 100 + 150 + 200 + 250 = 700 input tokens; taking only the last answer's usage would give 250.
  // Output is 10 for each of the 4 answers, 40 in all.
  EXPECT_EQ(done.at("usage").at("input_tokens").as_u64(), std::optional<std::uint64_t>(700));
  EXPECT_EQ(done.at("usage").at("output_tokens").as_u64(), std::optional<std::uint64_t>(40));
}

#endif  // KELVO_PROGRAM

}  // namespace
