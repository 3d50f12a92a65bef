// Skills in turn preparation: the index, invoked bodies and skipped
// invocations, over a fake skill context source.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kelvo_api/skill_context.hpp"
#include "kelvo_core/runtime/skill_context.hpp"
#include "kelvo_core/tests/turn_engine_fixture.hpp"

namespace kelvo_core::runtime {
namespace {

namespace sk = kelvo_api::skills;
namespace ctx = kelvo_api::context;

sk::Skill skill(std::string name, std::string path, sk::SkillExposure exposure = sk::SkillExposure::Global,
                sk::SkillActivationState activation = sk::SkillActivationState::Enabled) {
  sk::Skill out;
  out.descriptor.id = "workspace:" + path;
  out.descriptor.name = name;
  // The path may be moved only here, after the id has been built from it; the name is copied above
  // because the body still needs it.
  out.descriptor.canonical_path = std::move(path);
  out.descriptor.source = sk::skill_source::Workspace{};
  out.descriptor.exposure = exposure;
  out.descriptor.activation = activation;
  out.body = "body of " + name;
  return out;
}

// "$name" words are invocations; names resolve as the skill registry does.
class FakeSkillSource final : public sk::SkillContextSource {
 public:
  // Lists names in the order of the given skills, so duplicate names appear twice. Text that is
  // still the bare heading means nothing was listable, and then there is no block at all rather
  // than an empty index.
  std::optional<ctx::ContextBlock> render_global_index(const std::vector<sk::Skill>& skills) const override {
    std::string text = "skills:";
    for (const auto& s : skills) {
      if (sk::is_listed_in_global_index(s.descriptor)) text += " " + s.descriptor.name;
    }
    if (text == "skills:") return std::nullopt;
    ctx::ContextBlock block;
    block.id = "skills.global_index";
    block.kind = ctx::Instruction{};
    block.text = std::move(text);
    return block;
  }
  // Selectors come out in prompt order, one per '$', with repeats kept. Each name is copied into
  // its own string, so the selectors do not depend on the prompt's storage.
  std::vector<sk::SkillSelector> parse_invocations(std::string_view prompt) const override {
    std::vector<sk::SkillSelector> out;
    for (std::size_t at = prompt.find('$'); at != std::string_view::npos; at = prompt.find('$', at + 1)) {
      // In "please $deploy then" the '$' is at 7 and the space at 14, so 14 - 7 - 1 = 6 characters
      // give "deploy". For a last word there is no space: end is npos, the length is huge, and
      // substr cuts it off at the end of the prompt.
      const std::size_t end = prompt.find(' ', at);
      out.emplace_back(sk::skill_selector::Name{std::string(prompt.substr(at + 1, end - at - 1))});
    }
    return out;
  }
  // Matches by selector alone and does not look at exposure, which is why a direct-only skill can
  // be invoked though the index leaves it out. The returned pointer refers into the caller's
  // vector and is good only while that vector is unchanged.
  sk::SkillResolution resolve(const std::vector<sk::Skill>& skills, const sk::SkillSelector& selector) const override {
    std::vector<const sk::Skill*> matches;
    for (const auto& s : skills) {
      if (sk::selects(selector, s.descriptor)) matches.push_back(&s);
    }
    if (matches.empty()) return {nullptr, sk::skill_resolution_error::NotFound{}};
    // Ambiguity is decided before activation, so two matches are ambiguous even if one is
    // disabled. Paths are collected in skill order, which fixes the order in the reason the test
    // expects.
    if (matches.size() > 1) {
      sk::skill_resolution_error::Ambiguous ambiguous{matches[0]->descriptor.name, {}};
      for (const auto* match : matches) ambiguous.canonical_paths.push_back(match->descriptor.canonical_path);
      return {nullptr, std::move(ambiguous)};
    }
    if (matches[0]->descriptor.activation == sk::SkillActivationState::Disabled) {
      return {nullptr, sk::skill_resolution_error::Disabled{matches[0]->descriptor.name}};
    }
    return {matches[0], std::nullopt};
  }
  // Wraps the body in a tag with the skill's name, so the expected request text can be told apart
  // from the index and the prompt. The token estimate is a fixed number, not measured from the
  // text.
  ctx::ContextBlock render_body(const sk::Skill& s) const override {
    ctx::ContextBlock block;
    block.id = "skills.body." + s.descriptor.id;
    block.kind = ctx::Instruction{};
    block.text = "<skill " + s.descriptor.name + ">" + s.body + "</skill>";
    block.token_estimate = 7;
    return block;
  }
};

class ProviderBlock final : public ctx::ContextProvider {
 public:
  std::string id() const override { return "facts"; }
  // Yields one fact whatever the query. It stands for ordinary provider context, to show where
  // that lands relative to the skill blocks.
  kelvo_base::Task<std::vector<ctx::ContextBlock>> blocks(ctx::ContextQuery) override {
    std::vector<ctx::ContextBlock> out(1);
    out[0].kind = ctx::RepositoryFact{};
    out[0].text = "uses cmake";
    co_return out;
  }
};

// std::get throws on any other kind of item, so this also demands that the request consists of
// user messages alone.
std::vector<std::string> user_texts(const kelvo_api::inference_request::AgentInferenceRequest& request) {
  std::vector<std::string> texts;
  for (const auto& item : request.transcript) texts.push_back(std::get<kelvo_api::transcript::UserMessage>(item).text);
  return texts;
}

TEST_F(TurnEngineTest, SkillsOpenTheContextAndFailedInvocationsAreSkipped) {
  build(true, {}, [](kelvo_api::extension::ExtensionRegistryBuilder& builder) {
    builder.context_provider(std::make_shared<ProviderBlock>());
  });
  runtime_->set_skill_context_source(std::make_shared<FakeSkillSource>());
  // One skill per outcome: review and lint are merely listed, deploy is unlisted but invocable,
  // old is found but disabled, and the twins clash by name while differing in path.
  runtime_->set_skills({{skill("review", "ws://review"), skill("lint", "ws://lint"),
                         skill("deploy", "ws://deploy", sk::SkillExposure::DirectOnly),
                         skill("old", "ws://old", sk::SkillExposure::Global, sk::SkillActivationState::Disabled),
                         skill("twin", "ws://a/twin"), skill("twin", "ws://b/twin")},
                        {}});

  // The four invocations cover success, disabled, ambiguous and not found, in that order; the
  // skill events below must follow the same order.
  const std::string prompt = "please $deploy then $old and $twin and $missing";
  const std::string turn_id = run(runtime_->start_turn(request(prompt)));
  const auto events = until_turn_ends(turn_id);
  EXPECT_EQ(kinds(events).back(), "turn.completed");

  // Everything goes into one list as it arrives, so the comparison below checks the order of the
  // events along with their content.
  std::vector<std::string> skill_events;
  for (const auto& envelope : events) {
    const std::string kind(envelope.event.kind());
    if (kind == "context.assembly_started" || kind == "context.block_added") skill_events.push_back(kind);
    if (const auto* index = kelvo_api::events::get_if<EventKind::SkillIndexRendered>(envelope.event)) {
      skill_events.push_back(kind);
      EXPECT_EQ(index->thread_id, "thread-1");
      EXPECT_EQ(index->rendered_count, 4u);  // review, lint, twin, twin
      EXPECT_EQ(index->hidden_count, 2u);    // direct-only, disabled
      // 8 is 29 / 4 rounded up.
      EXPECT_EQ(index->estimated_tokens, 8u);  // "skills: review lint twin twin", 29 bytes
    }
    if (const auto* invoked = kelvo_api::events::get_if<EventKind::SkillInvoked>(envelope.event)) {
      skill_events.push_back(kind + " " + invoked->descriptor.canonical_path);
      EXPECT_EQ(invoked->selector, sk::SkillSelector(sk::skill_selector::Name{"deploy"}));
    }
    if (const auto* skipped = kelvo_api::events::get_if<EventKind::SkillSkipped>(envelope.event)) {
      skill_events.push_back(kind + " " + skipped->reason);
    }
  }
  EXPECT_EQ(skill_events, (std::vector<std::string>{
                              "context.assembly_started",
                              "skills/indexRendered",
                              "skills/invoked ws://deploy",
                              "skills/skipped skill disabled: old",
                              "skills/skipped skill name twin is ambiguous; select by canonical path: ws://a/twin, "
                              "ws://b/twin",
                              "skills/skipped skill not found",
                              "context.block_added",  // the provider's block only
                          }));

  // Index, invoked body, provider block, then the prompt.
  ASSERT_EQ(engine_->requests().size(), 1u);
  // The three failed invocations leave no message behind, and the prompt goes out unchanged with
  // its "$" words still in it.
  EXPECT_EQ(user_texts(engine_->requests()[0]),
            (std::vector<std::string>{"skills: review lint twin twin", "<skill deploy>body of deploy</skill>",
                                      "uses cmake", prompt}));

  // Skills replaced at run time reach the next turn; with none offered there
  // is no index.
  wait_idle("thread-1");
  // A lone direct-only skill leaves the fake's index at its bare heading, so it returns nothing,
  // while the skill itself can still be invoked by name.
  runtime_->set_skills({{skill("deploy", "ws://deploy", sk::SkillExposure::DirectOnly)}, {}});
  // The second thread keeps the first turn's messages out of this request, so its texts can be
  // compared as a complete list.
  const std::string next = run(runtime_->start_turn(request("$deploy", "thread-2")));
  const auto next_events = until_turn_ends(next);
  for (const auto& envelope : next_events) EXPECT_NE(envelope.event.variant(), EventKind::SkillIndexRendered);
  ASSERT_EQ(engine_->requests().size(), 2u);
  EXPECT_EQ(user_texts(engine_->requests()[1]),
            (std::vector<std::string>{"<skill deploy>body of deploy</skill>", "uses cmake", "$deploy"}));
}

}  // namespace
}  // namespace kelvo_core::runtime
