// Tool outputs whose text begins with spaces, through the built `kelvo exec
// --json` against the loopback fake model server: the result the next model
// request carries and the completed item both keep the leading spaces (a
// read_file page begins with the padding of its first line number).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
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

// One tool call for the fake model to ask for and the text its result must start with. The same
// pair, `head` and `after`, is checked against both the model request and the completed item.
struct IndentedCase {
  const char* tool;
  Json arguments;
  // What the output's body begins with, and what the body follows ("" when
  // the output is all body).
  std::string head;
  std::string after = {};
};

// Cuts at the first `after`: with "\nOutput:\n", a result of "...\nOutput:\n   padded first" gives
// "   padded first". When the marker is missing the whole output comes back, so a failed check
// prints all of it.
std::string body_of(const std::string& output, const std::string& after) {
  if (after.empty()) return output;
  const auto at = output.find(after);
  return at == std::string::npos ? output : output.substr(at + after.size());
}

// The "content" of the tool message answering `call_id` in a Chat
// Completions request body; "" when there is none.
std::string tool_message_content(const std::string& body, const std::string& call_id) {
  const Json request = kelvo_base::parse_json(body);
  for (const Json& message : request.at("messages").get_array()) {
    const Json* id = message.find("tool_call_id");
    // Messages that answer no tool call have no `tool_call_id`, so its absence is skipped and not
    // an error.
    if (id == nullptr || *id != Json(call_id)) continue;
    const Json& content = message.at("content");
    // Content may be one string or an array of parts; the parts' texts are joined with nothing
    // between them, so leading spaces stay as sent.
    if (content.is_string()) return content.get_string();
    std::string text;
    for (const Json& part : content.get_array()) {
      if (const Json* t = part.find("text")) text += t->get_string();
    }
    return text;
  }
  return {};
}

TEST(ToolOutputProgram, OutputsThatBeginWithSpacesKeepThemForTheModelAndTheItem) {
  // In the second case two of the three spaces after "1:" are the file's own, the first being the
  // separator. The shell head stops before the final newline, so the check doesn't depend on
  // whether that is kept.
  const std::vector<IndentedCase> cases = {
      {"read_file", Json{{"path", "notes.txt"}}, "    1: note line 1\n    2: note line 2\n"},
      {"read_file", Json{{"path", "indented.txt"}}, "    1:   indented first\n"},
      {"shell", Json{{"command", "printf '   padded first\\n  second\\n'"}}, "   padded first\n  second", "\nOutput:\n"},
  };
  for (const IndentedCase& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + " " + kelvo_base::to_json_string(c.arguments));
    // Folders and server are new for each case, so the request count and `requests[1]` below
    // concern this case alone.
    kelvo_base::testing::TempDir scratch;
    const fs::path root = fs::canonical(scratch.path());
    for (const char* dir : {"home", "config", "work"}) fs::create_directories(root / dir);
    {
      // The inner block closes the stream, so all 60 lines are on disk before the program reads
      // them.
      std::ofstream notes(root / "work" / "notes.txt");
      for (int line = 1; line <= 60; ++line) notes << "note line " << line << "\n";
    }
    std::ofstream(root / "work" / "indented.txt") << "  indented first\nsecond\n";

    kelvo_fake_model_server::FakeModelServer server;
    // The first reply asks for the tool and the second ends the turn, which makes two requests,
    // the second carrying the tool's result.
    server.enqueue(kelvo_fake_model_server::chat_completions_tool_call("call_1", c.tool, c.arguments));
    server.enqueue(kelvo_fake_model_server::chat_completions_text("done"));
    std::ofstream(root / "config" / "config.toml") << fake_provider_toml(server.base_url());

    auto options = kelvo_program_options({"exec", "--json", "--mode", "bypass", "look"}, root / "work",
                                         {{"HOME", (root / "home").string()},
                                          {"KELVO_CONFIG_DIR", (root / "config").string()},
                                          {"KELVO_DATA_DIR", (root / "config").string()}});
    kelvo_base::Runtime runtime{{.worker_threads = 2}};
    auto run = runtime.block_on(kelvo_base::run_process(options, kRunLimit, ""));
    ASSERT_FALSE(run.timed_out);
    ASSERT_EQ(run.status.code, 0) << run.stderr_bytes;
    const auto requests = server.requests();
    // Must stop the test on failure, since `requests[1]` is read next.
    ASSERT_EQ(requests.size(), 2u) << run.stdout_bytes;

    const std::string sent = tool_message_content(requests[1].body, "call_1");
    EXPECT_TRUE(body_of(sent, c.after).starts_with(c.head)) << "the model was sent:\n" << sent;

    // Stays empty if no tool item completes, which fails the check because each head is non-empty.
    std::string item_output;
    std::istringstream lines(run.stdout_bytes);
    for (std::string line; std::getline(lines, line);) {
      const Json event = kelvo_base::parse_json(line);
      if (event.at("type") != Json("item.completed")) continue;
      const Json& item = event.at("item");
      if (item.at("type") != Json("toolExecution")) continue;
      if (const Json* text = item.find("text"); text != nullptr && text->is_string()) {
        item_output = text->get_string();
      } else {
        // Without a text string the item's JSON stands in; it begins with a brace, so the check
        // fails and shows the item.
        item_output = kelvo_base::to_json_string(item);
      }
    }
    EXPECT_TRUE(body_of(item_output, c.after).starts_with(c.head)) << "the item holds:\n" << item_output;
  }
}

#endif  // KELVO_PROGRAM

}  // namespace
