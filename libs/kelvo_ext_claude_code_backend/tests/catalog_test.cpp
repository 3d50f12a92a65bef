// Claude Code's model catalogue: the answer's parsing, and the probe
// against scripted programs.
#include "kelvo_ext_claude_code_backend/catalog.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/testing/errors.hpp"
#include "kelvo_base/testing/scratch.hpp"

namespace kelvo_ext_claude_code_backend::catalog {
namespace {

using kelvo_base::testing::error_of;

TEST(CatalogParse, MapsModelsAndTheirEfforts) {
  // Seven entries leave two models. The second "opus" is a duplicate, the blank and missing values
  // name no model, 7 is not an object, and "sonnet" is dropped because its effort levels are a
  // string instead of a list.
  auto models = parse(kelvo_base::parse_json(
      R"([{"value":"default","displayName":"Default","supportedEffortLevels":["high","low","turbo","low"]},)"
      R"({"value":"opus","displayName":"Opus"},{"value":"opus","displayName":"Second"},)"
      R"({"value":"  ","displayName":"Blank"},{"displayName":"No value"},7,)"
      R"({"value":"sonnet","displayName":"Sonnet","supportedEffortLevels":"high"}])"));
  ASSERT_EQ(models.size(), 2u);
  EXPECT_EQ(models[0].provider_id, "anthropic");
  EXPECT_EQ(models[0].id, "default");
  // The unknown "turbo" and the repeated "low" are gone, "auto" is put in front, and the order no
  // longer follows the input.
  EXPECT_EQ(models[0].reasoning_efforts, (std::vector<std::string>{"auto", "low", "high"}));
  EXPECT_TRUE(models[0].is_default);
  EXPECT_EQ(models[1].display_name, "Opus");
  EXPECT_TRUE(models[1].reasoning_efforts.empty());
  EXPECT_EQ(models[1].default_reasoning, "auto");
  EXPECT_FALSE(models[1].is_default);
  EXPECT_EQ(error_of([] { parse(kelvo_base::Json()); }), "Claude Code did not report models");
}

class CatalogProbe : public ::testing::Test {
 protected:
  // Writes a shell script that saves its arguments one per line, reads one request line from
  // stdin, saves that too and then runs body. Each call overwrites the same file, so a script must
  // be run before the next one is made.
  std::string script(const std::string& body) {
    const auto path = dir_.path() / "claude";
    std::ofstream(path) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << (dir_.path() / "args").string()
                        << "'\nread -r line\nprintf '%s\\n' \"$line\" > '" << (dir_.path() / "request").string()
                        << "'\n" << body;
    ::chmod(path.c_str(), 0755);
    return path.string();
  }
  kelvo_base::testing::TempDir dir_;
  kelvo_base::Runtime runtime_;
};

TEST_F(CatalogProbe, SkipsOtherLinesAndTakesTheAnswer) {
  // The third line is an error for another request id, which must not be taken as a refusal of
  // this probe. The sleep keeps the program running after its answer.
  const std::string program = script(
      "echo 'not json'\n"
      R"(echo '{"type":"system"}')" "\n"
      R"(echo '{"type":"control_response","response":{"request_id":"other","subtype":"error"}}')" "\n"
      R"(echo '{"type":"control_response","response":{"request_id":"catalog","subtype":"success",)"
      R"("response":{"models":[{"value":"opus","displayName":"Opus"}]}}}')" "\n"
      "sleep 30\n");
  auto models = runtime_.block_on(list(program));
  ASSERT_EQ(models.size(), 1u);
  EXPECT_EQ(models[0].id, "opus");
  // The script adds a newline to the line it read, so this also checks that the request ends with
  // one.
  EXPECT_EQ(kelvo_base::read_file(dir_.path() / "request"), std::string(kProbeRequest));
  EXPECT_EQ(kelvo_base::read_file(dir_.path() / "args"),
            "--print\n--input-format\nstream-json\n--output-format\nstream-json\n--verbose\n"
            "--no-session-persistence\n--setting-sources\nuser\n--strict-mcp-config\n--mcp-config\n"
            "{\"mcpServers\":{}}\n--settings\n{\"disableAllHooks\":true}\n");
}

TEST_F(CatalogProbe, ReportsRefusalsAndSilence) {
  const std::string refused = script(
      R"(echo '{"type":"control_response","response":{"request_id":"catalog","subtype":"error"}}')" "\n");
  EXPECT_EQ(error_of([&] { runtime_.block_on(list(refused)); }), "Claude Code rejected model discovery");
  // It exits with status 0 after reading the request, so even a successful exit without an answer
  // has to be an error.
  const std::string silent = script("exit 0\n");
  EXPECT_EQ(error_of([&] { runtime_.block_on(list(silent)); }),
            "Claude Code returned no model catalog; check its version and login");
  // An accepted request whose answer lacks the models key gives the same error as parse gives for
  // a null value.
  const std::string no_models = script(
      R"(echo '{"type":"control_response","response":{"request_id":"catalog","subtype":"success","response":{}}}')"
      "\n");
  EXPECT_EQ(error_of([&] { runtime_.block_on(list(no_models)); }), "Claude Code did not report models");
  // No file of this name is made, so the failure comes from starting the program, before any
  // request is sent.
  EXPECT_EQ(error_of([&] { runtime_.block_on(list(dir_.path() / "missing")); }), "start Claude Code model probe");
}

}  // namespace
}  // namespace kelvo_ext_claude_code_backend::catalog
