#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "kelvo_api/backend.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_base/files.hpp"
#include "kelvo_base/testing/scratch.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_cli/args.hpp"
#include "kelvo_cli/exec/args.hpp"
#include "kelvo_config/config.hpp"
#include "support.hpp"

namespace {

using kelvo::args::CliAgentBackend;
using Words = std::vector<std::string>;

using kelvo_cli_testing::error_of;

TEST(GlobalOptions, ConfigDirIsRemovedAnywhereAndTheLastWins) {
  auto [rest, dir] = kelvo::args::extract_global_config_dir({"--config-dir", "/a", "exec", "hi", "--config-dir=/b"});
  EXPECT_EQ(rest, (Words{"exec", "hi"}));
  EXPECT_EQ(dir, "/b");
  EXPECT_EQ(error_of([] { kelvo::args::extract_global_config_dir({"-V", "--config-dir"}); }),
            "--config-dir requires a path");
  EXPECT_EQ(error_of([] { kelvo::args::apply_config_dir_override(""); }), "--config-dir cannot be empty");
}

TEST(GlobalOptions, ParseTableOfMessages) {
  struct Case {
    Words words;
    const char* error;
  } cases[] = {
      {{"--mode"}, "--mode requires a value"},
      {{"--mode="}, "unsupported policy mode \"\"; expected default, accept_all, plan, or bypass"},
      {{"--mode", "PLAN"}, "unsupported policy mode \"PLAN\"; expected default, accept_all, plan, or bypass"},
      {{"--backend", "agy"}, "the antigravity backend is not built into this Kelvo distribution"},
      {{"--backend", "Nope"}, "unknown backend \"Nope\"; expected kelvo, codex, claude-code, or pi"},
      {{"--model", "--mode"},
       "invalid --model \"--mode\"; expected 'auto' or canonical '<backend>/<provider>/<model_id>' (for example "
       "kelvo/anthropic/claude-sonnet-5 or codex/openai/gpt-6.3-astra)"},
      {{"--backend", "codex", "--model", "auto"}, "--backend codex conflicts with --model auto (backend kelvo)"},
      {{"--team-display", "bogus"}, "unsupported team display mode \"bogus\"; expected auto, in-process, tmux, or iterm2"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_of([&] { kelvo::args::parse_cli_options(c.words); }), c.error) << c.words[0];
  }
  auto options = kelvo::args::parse_cli_options({"--mode", "plan", "--yolo", "--backend", " Claude_Code ", "resume",
                                                 "abc", "--team-display", " ITERM2 ", "--unknown"});
  EXPECT_EQ(options.policy_mode, kelvo_api::policy_mode::PolicyMode::Bypass);
  EXPECT_EQ(options.backend, CliAgentBackend::ClaudeCode);
  EXPECT_TRUE(options.backend_explicit);
  EXPECT_EQ(options.startup, kelvo::args::TuiStartup(kelvo_tui::app::tui_startup::Resume{"abc"}));
  EXPECT_EQ(kelvo::args::parse_cli_options({"resume", "--model", "auto"}).startup,
            kelvo::args::TuiStartup(kelvo_tui::app::tui_startup::ResumePicker{}));
}

TEST(BackendAndModel, ConfiguredDefaultsFollowTheExplicitChoice) {
  kelvo_config::Config config;
  config.model = "codex/openai/gpt-5";
  kelvo::args::CliOptions plain;
  kelvo::args::resolve_effective_backend_and_model(plain, config);
  EXPECT_EQ(plain.backend, CliAgentBackend::Codex);
  EXPECT_FALSE(plain.backend_explicit);
  EXPECT_EQ(plain.model->to_string(), "codex/openai/gpt-5");

  kelvo_config::Config kelvo_default;
  kelvo_default.model = "kelvo/openai/gpt-5";
  auto explicit_codex = kelvo::args::parse_cli_options({"--backend", "codex"});
  kelvo::args::resolve_effective_backend_and_model(explicit_codex, kelvo_default);
  EXPECT_FALSE(explicit_codex.model.has_value());
  EXPECT_EQ(error_of([] { kelvo::args::require_native_backend(CliAgentBackend::Codex, "exec"); }),
            "kelvo exec does not support external agent backends; use `kelvo --backend codex` or `kelvo app-server "
            "--backend codex`");
  EXPECT_EQ(kelvo::args::startup_model(CliAgentBackend::Pi, std::nullopt, "x"), "");
  EXPECT_EQ(kelvo::args::selected_agent_backend(CliAgentBackend::BuiltIn), nullptr);
  EXPECT_EQ(kelvo::args::selected_agent_backend(CliAgentBackend::ClaudeCode)->id(), "claude-code");
  EXPECT_EQ(kelvo::args::built_in_agent_backends(),
            (std::vector<CliAgentBackend>{CliAgentBackend::BuiltIn, CliAgentBackend::Codex, CliAgentBackend::ClaudeCode,
                                          CliAgentBackend::Pi}));
}

TEST(DecodeResponse, ErrorsAndMissingResults) {
  kelvo_protocol::JsonRpcResponse both;
  both.result = kelvo_base::Json::object();
  both.error = kelvo_protocol::JsonRpcError{-32602, "bad", kelvo_base::Json{{"k", 1}}};
  EXPECT_EQ(error_of([&] { kelvo::args::decode_response<kelvo_base::Json>(both); }), "bad (-32602)\n{\"k\":1}");
  EXPECT_EQ(error_of([] { kelvo::args::decode_response<kelvo_base::Json>(kelvo_protocol::JsonRpcResponse{}); }),
            "missing result");
}

TEST(ExecCommandLine, WordsBecomeOptionsAndPrompt) {
  using kelvo::exec::parse_exec_cli;
  auto resume_last = parse_exec_cli({"resume", "--last", "fix", "it"});
  EXPECT_TRUE(std::holds_alternative<kelvo::exec::ResumeLatest>(resume_last.resume));
  EXPECT_EQ(resume_last.prompt, "fix it");
  auto resume_id = parse_exec_cli({"resume", "fix", "it"});
  EXPECT_EQ(std::get<kelvo::exec::ResumeThread>(resume_id.resume).thread_id, "fix");
  EXPECT_EQ(resume_id.prompt, "it");
  EXPECT_EQ(parse_exec_cli({"--last", "hello"}).prompt, "--last hello");
  EXPECT_EQ(parse_exec_cli({"--frobnicate", "now"}).prompt, "--frobnicate now");
  auto full = parse_exec_cli({"--json", "--image", "a.png", "--image=b.png", "--output-last-message=out.txt",
                              "--ephemeral", "--model", "kelvo/mock/mock", "-", "more"});
  EXPECT_TRUE(full.json);
  EXPECT_TRUE(full.ephemeral);
  ASSERT_EQ(full.images.size(), 2u);
  EXPECT_EQ(full.images[1], "b.png");
  EXPECT_EQ(full.output_last_message, std::filesystem::path("out.txt"));
  EXPECT_EQ(full.prompt, "- more");
  EXPECT_EQ(full.options.model->to_string(), "kelvo/mock/mock");

  struct Case {
    Words words;
    const char* error;
  } cases[] = {
      {{"--image"}, "--image requires a file"},
      {{"--output-last-message"}, "--output-last-message requires a file"},
      {{"--record-api-transcript"}, "--record-api-transcript requires a path"},
      {{"--profile", "weird"}, "unsupported runtime profile \"weird\"; expected interactive, non_interactive, or eval"},
      {{"--backend", "codex", "hi"},
       "kelvo exec does not support external agent backends; use `kelvo --backend codex` or `kelvo app-server "
       "--backend codex`"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of([&] { parse_exec_cli(c.words); }), c.error) << c.words[0];
  EXPECT_EQ(kelvo::exec::kExecHelp.size(), 1122u);
}

TEST(ExecCommandLine, PromptComesFromStandardInputWhenAsked) {
  auto read = [] { return std::string("from stdin"); };
  EXPECT_EQ(kelvo::exec::resolve_prompt_from(std::string("-"), true, read), "from stdin");
  EXPECT_EQ(kelvo::exec::resolve_prompt_from(std::nullopt, false, read), "from stdin");
  EXPECT_EQ(kelvo::exec::resolve_prompt_from(std::nullopt, true, read), std::nullopt);
  EXPECT_EQ(kelvo::exec::resolve_prompt_from(std::string(" x "), false, read), " x ");
}

// Input past the bound is refused however it arrives: at the bound, a byte
// over it, or in one read much larger than what is left.
TEST(ExecCommandLine, APromptOnStandardInputIsBounded) {
  kelvo_base::testing::TempDir scratch;
  const std::size_t bound = 150000;  // more than two reads
  for (const std::size_t size : {std::size_t{0}, bound, bound + 1, 4 * bound}) {
    const auto path = scratch.path() / ("input-" + std::to_string(size));
    kelvo_base::write_file_atomic(path, std::string(size, 'a'));
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    if (size <= bound) {
      EXPECT_EQ(kelvo::exec::read_prompt_input(fd, bound).size(), size);
    } else {
      EXPECT_EQ(error_of([&] { (void)kelvo::exec::read_prompt_input(fd, bound); }),
                "the prompt on standard input is longer than 150000 bytes; put the text in a file and name the "
                "file in the prompt")
          << size;
    }
    ::close(fd);
  }
}

TEST(ExecCommandLine, ImagesAreReadIntoDataUrlsOrRefusedByName) {
  kelvo_base::testing::TempDir scratch;
  const std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
  // A picture whose name says nothing is still known by its bytes.
  kelvo_base::write_file_atomic(scratch.path() / "shot", png);
  kelvo_base::write_file_atomic(scratch.path() / "notes.txt", "plain text");
  const std::string shot = (scratch.path() / "shot").string();
  EXPECT_EQ(kelvo_base::to_json_string(kelvo::exec::turn_input_items({shot})),
            R"([{"type":"image","imageUrl":"data:image/png;base64,)" + kelvo_base::base64_encode(png) + R"("}])");

  const std::string missing = (scratch.path() / "missing.png").string();
  const std::string notes = (scratch.path() / "notes.txt").string();
  const std::string folder = scratch.path().string();
  struct Case {
    std::string path;
    std::string error;
  } cases[] = {
      {missing, "--image " + missing + ": No such file or directory"},
      {notes, "--image " + notes + ": not an image (expected png, jpeg, gif or webp)"},
      {folder, "--image " + folder + ": "},
  };
  for (const Case& c : cases) {
    const std::string error = error_of([&] { kelvo::exec::turn_input_items({shot, c.path}); });
    EXPECT_TRUE(error.starts_with(c.error)) << error;
  }
}

}  // namespace
