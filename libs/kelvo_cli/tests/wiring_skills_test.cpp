// The runtime build loads the workspace's skills into the runtime and writes
// the discovery catalogue beside the configuration.
#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "kelvo_api/discovery.hpp"
#include "kelvo_api/events/payloads.hpp"
#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_base/files.hpp"
#include "kelvo_cli/bootstrap/runtime_build.hpp"
#include "kelvo_core/runtime/runtime.hpp"
#include "kelvo_config/loader.hpp"
#include "kelvo_fake_model_server/fake_model_server.hpp"
#include "program_path.hpp"
#include "support.hpp"

namespace {

namespace fs = std::filesystem;

using kelvo_cli_testing::ScratchWorkspace;

kelvo::bootstrap::BuiltRuntime build(kelvo_config::Config config) {
  kelvo_base::Runtime loop({.worker_threads = 1});
  return loop.block_on(kelvo::bootstrap::build_runtime_with_config(std::move(config), kelvo::args::CliOptions{}));
}

TEST(WiringSkills, AWorkspaceSkillReachesTheRuntimeAndTheCatalogue) {
  ScratchWorkspace scratch;
  scratch.write("ws/.agents/skills/lint/SKILL.md", "---\nname: lint\ndescription: Lints the code\n---\nRun it.\n");
  auto built = build(kelvo_config::Config{});
  const auto snapshot = built.runtime->skills_snapshot();
  const auto lint = std::find_if(snapshot.skills.begin(), snapshot.skills.end(),
                                 [](const auto& skill) { return skill.descriptor.name == "lint"; });
  ASSERT_NE(lint, snapshot.skills.end());
  EXPECT_TRUE(std::holds_alternative<kelvo_api::skills::skill_source::Workspace>(lint->descriptor.source));
  EXPECT_EQ(lint->body.find("Run it."), 0u);
  // Written beside the rest of the start: a reader waits for it.
  kelvo_api::discovery::wait_for_catalog_rebuild();

  const std::string index = kelvo_base::read_file(scratch.root() / "config" / "discovery" / "index.json");
  EXPECT_NE(index.find("skills:registry"), std::string::npos);
  const std::string skills_group =
      kelvo_base::read_file(scratch.root() / "config" / "discovery" / "skills" / "registry" / "index.json");
  EXPECT_NE(skills_group.find("lint"), std::string::npos);
}

TEST(WiringSkills, ABadSkillsSectionStopsTheBuildAndABadCatalogueFolderOnlyWarns) {
  ScratchWorkspace scratch;
  kelvo_config::Config bad;
  bad.skills = kelvo_config::SkillsConfig{kelvo_base::JsonObject{{"config", kelvo_base::Json("nope")}}};
  try {
    build(std::move(bad));
    FAIL() << "a malformed [skills] section was ignored";
  } catch (const kelvo_base::Error& error) {
    EXPECT_STREQ(error.what(), "invalid [skills] section");
  }

  scratch.write("not-a-folder", "x");
  kelvo_base::testing::ScopedEnv catalog("KELVO_DISCOVERY_CATALOG_DIR", (scratch.root() / "not-a-folder").string());
  testing::internal::CaptureStderr();
  auto built = build(kelvo_config::Config{});
  built.catalog->wait();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(built.runtime, nullptr);
  EXPECT_EQ(err.rfind("warning: discovery catalog unavailable: ", 0), 0u) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
}

// What one turn showed: its skill events and the user messages of its
// request to the model.
struct SkillTurn {
  std::vector<std::string> events;
  std::vector<std::string> user_texts;
};

kelvo_base::Task<SkillTurn> run_skill_turn(std::shared_ptr<kelvo_core::runtime::Runtime> runtime, std::string prompt) {
  using kelvo_api::events::EventKind;
  kelvo_core::threads::CreateThreadRequest create;
  create.workspace = runtime->workspace().string();
  const auto thread = co_await runtime->create_thread_with(std::move(create));
  auto events = runtime->subscribe_events();
  auto request = kelvo_core::runtime::StartTurnRequest::for_prompt(thread.thread_id, std::move(prompt),
                                                                   runtime->workspace().string());
  const std::string turn_id = co_await runtime->start_turn(std::move(request));
  SkillTurn seen;
  for (;;) {
    auto got = co_await events.recv_for(std::chrono::seconds(20));
    if (!got) throw kelvo_base::Error("turn did not end");
    if (!got->has_value()) continue;
    const auto envelope = std::move(*got).value();
    if (envelope.event.turn_id() != std::optional<std::string>(turn_id)) continue;
    if (const auto* invoked = kelvo_api::events::get_if<EventKind::SkillInvoked>(envelope.event)) {
      seen.events.push_back("invoked " + invoked->descriptor.canonical_path);
    } else if (const auto* skipped = kelvo_api::events::get_if<EventKind::SkillSkipped>(envelope.event)) {
      seen.events.push_back("skipped " + skipped->reason);
    } else if (const auto* index = kelvo_api::events::get_if<EventKind::SkillIndexRendered>(envelope.event)) {
      seen.events.push_back("index " + std::to_string(index->rendered_count));
    }
    const auto kind = envelope.event.variant();
    if (kind == EventKind::TurnCompleted || kind == EventKind::TurnFailed) break;
  }
  co_return seen;
}

// The user messages of the model's last request, as sent.
std::vector<std::string> sent_user_texts(const kelvo_fake_model_server::FakeModelServer& model) {
  std::vector<std::string> texts;
  const auto requests = model.requests();
  if (requests.empty()) return texts;
  const kelvo_base::Json body = requests.back().json();
  for (const kelvo_base::Json& message : body.at("messages").get_array()) {
    if (message.at("role") != kelvo_base::Json("user")) continue;
    const kelvo_base::Json& content = message.at("content");
    if (const std::string* text = content.if_string()) {
      texts.push_back(*text);
      continue;
    }
    std::string joined;
    for (const kelvo_base::Json& part : content.get_array()) {
      if (const kelvo_base::Json* text = part.find("text")) joined += text->get_string();
    }
    texts.push_back(std::move(joined));
  }
  return texts;
}

TEST(WiringSkills, AWorkspaceSkillReachesTheModelAsIndexAndInvokedBody) {
  ScratchWorkspace scratch;
  scratch.write("ws/.agents/skills/lint/SKILL.md", "---\nname: lint\ndescription: Lints the code\n---\nRun it.\n");
  scratch.write("ws/.agents/skills/old/SKILL.md", "---\nname: old\ndescription: Retired\n---\nGone.\n");
  kelvo_fake_model_server::FakeModelServer model;
  model.set_fallback([](const kelvo_fake_model_server::RecordedRequest&) {
    return kelvo_fake_model_server::chat_completions_text("done");
  });
  scratch.write("model.toml", fake_provider_toml(model.base_url()));
  kelvo_config::Config config = kelvo_config::load_config_file_from_path(scratch.root() / "model.toml");
  kelvo_base::JsonArray rules;
  rules.push_back(kelvo_base::Json(kelvo_base::JsonObject{{"name", kelvo_base::Json("old")},
                                                          {"enabled", kelvo_base::Json(false)}}));
  config.skills = kelvo_config::SkillsConfig{kelvo_base::JsonObject{{"config", kelvo_base::Json(std::move(rules))}}};

  kelvo_base::Runtime loop({.worker_threads = 1});
  auto built = loop.block_on(kelvo::bootstrap::build_runtime_with_config(std::move(config), kelvo::args::CliOptions{}));
  const std::string prompt = "use $lint, then $old and ${missing}";
  SkillTurn turn = loop.block_on(run_skill_turn(built.runtime, prompt));
  turn.user_texts = sent_user_texts(model);

  const std::string path = "workspace://.agents/skills/lint/SKILL.md";
  ASSERT_EQ(turn.events.size(), 4u) << ::testing::PrintToString(turn.events);
  EXPECT_EQ(turn.events[0].rfind("index ", 0), 0u);
  EXPECT_EQ(turn.events[1], "invoked " + path);
  EXPECT_EQ(turn.events[2], "skipped skill disabled: old");
  EXPECT_EQ(turn.events[3], "skipped skill not found");

  // The index and the invoked body before the prompt, in the planners'
  // priority order.
  ASSERT_GE(turn.user_texts.size(), 3u);
  auto text_starting = [&](const std::string& head) -> std::string {
    for (const auto& text : turn.user_texts) {
      if (text.rfind(head, 0) == 0) return text;
    }
    return "<none starts with " + head + ">";
  };
  const std::string index = text_starting("<skills>\n");
  EXPECT_NE(index.find("<skill name=\"lint\" path=\"" + path + "\">\n<description>Lints the code"), std::string::npos)
      << index;
  EXPECT_EQ(index.find("name=\"old\""), std::string::npos);
  EXPECT_EQ(text_starting("<skill name=\"lint\""), "<skill name=\"lint\" path=\"" + path + "\">\nRun it.\n</skill>");
  EXPECT_EQ(turn.user_texts.back(), prompt);
}

}  // namespace
