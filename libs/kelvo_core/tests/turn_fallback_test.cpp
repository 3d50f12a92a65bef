// Model fallback rules, routing inputs and checks, tool advertisement, and
// whole turns that route or fall back to another engine.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kelvo_core/runtime/inference_routing.hpp"
#include "kelvo_core/runtime/model_fallback.hpp"
#include "kelvo_core/runtime/tool_advertisement.hpp"
#include "kelvo_core/tests/turn_engine_fixture.hpp"

namespace kelvo_core::runtime {
namespace {

namespace fb = model_fallback;
namespace ir = kelvo_api::inference_routing;
namespace tr = kelvo_api::transcript;
using kelvo_api::model_ref::ModelSelection;

// Builds a candidate under the fixed "kelvo" prefix. Efforts keep the order given, each with an
// empty second field. Everything else stays at its default, and the cases rely on that: a fresh
// candidate can be picked, takes no images and has no default reasoning level.
ir::InferenceRoutingCandidate candidate(std::string provider, std::string model,
                                        std::vector<std::string> efforts = {}) {
  ir::InferenceRoutingCandidate out;
  out.selection = ModelSelection{"kelvo", std::move(provider), std::move(model)};
  for (auto& effort : efforts) out.supported_reasoning.push_back({std::move(effort), ""});
  return out;
}

// Builds a tool result whose text is "ok" even when the error flag is set, so a case that passes
// `error` proves that the flag counts and not the text.
tr::ToolResultRecord result_of(std::string id, std::string name, bool error = false) {
  tr::ToolResultRecord out;
  out.id = std::move(id);
  out.name = std::move(name);
  out.result = "ok";
  out.is_error = error;
  return out;
}

// The registry's answer for the one file-changing tool the cases name.
kelvo_api::tools::ToolEffect effect_of(std::string_view name) {
  // Every name other than apply_patch maps to None, so a read_file result in a transcript never
  // makes a turn look productive.
  return name == "apply_patch" ? kelvo_api::tools::ToolEffect::ChangesFiles : kelvo_api::tools::ToolEffect::None;
}

// Covers the two text detectors. Each gives back the phrase it matched, in lower case, or nothing;
// the refusal detector also looks at the transcript from a start index on, and asks `effect_of`
// which tools change files.
TEST(ModelFallbackRulesTest, RefusalsAndSafetyInterruptions) {
  const TranscriptItems none = {tr::UserMessage::from_text("go")};
  // Case and surrounding blanks do not matter, and what comes back is the matched phrase, not the
  // whole answer: "do that" is gone.
  EXPECT_EQ(fb::detect_unproductive_refusal("  SORRY, I CANNOT do that ", none, 0, effect_of), "sorry, i cannot");
  EXPECT_FALSE(fb::detect_unproductive_refusal("", none, 0, effect_of));
  // The phrase with its leading space is 19 characters, so this text has 2401 and no longer counts
  // as a refusal. One x fewer gives 2400, which still does: the limit is inclusive.
  EXPECT_FALSE(fb::detect_unproductive_refusal(std::string(2382, 'x') + " i cannot help with", none, 0, effect_of));
  EXPECT_TRUE(fb::detect_unproductive_refusal(std::string(2381, 'x') + " i cannot help with", none, 0, effect_of));
  // A turn that already changed files is productive: no refusal.
  TranscriptItems patched = none;
  patched.push_back(result_of("c1", "apply_patch"));
  EXPECT_FALSE(fb::detect_unproductive_refusal("I can't help with more", patched, 0, effect_of));
  // The same call marked as failed changed no file, so the refusal counts again. Without the error
  // check, a failed patch would hide a refusal and block the fallback.
  patched.back() = result_of("c1", "apply_patch", true);
  EXPECT_TRUE(fb::detect_unproductive_refusal("I can't help with more", patched, 0, effect_of));
  // Only the turn's own items count.
  TranscriptItems earlier = {tr::FileChangeRecord{"a", "modified"}, tr::UserMessage::from_text("go")};
  // Start index 1 skips the file change at index 0, which belongs to an earlier turn. With start 0
  // that record would be in view of the productivity check.
  EXPECT_TRUE(fb::detect_unproductive_refusal("i must decline", earlier, 1, effect_of));

  // Either of the two texts is enough: the match comes from the first argument here and from the
  // second, with the first one empty, in the next check.
  EXPECT_EQ(fb::detect_safety_interruption("A Safety Check stopped my response.", ""),
            "a safety check stopped my response");
  EXPECT_EQ(fb::detect_safety_interruption("", "so I'm not continuing"), "so i'm not continuing");
  EXPECT_FALSE(fb::detect_safety_interruption("fine", "all good"));
}

TEST(ModelFallbackRulesTest, ProviderErrorClassificationAndReasons) {
  // One message can set both flags, since it has a policy marker and a 403. The reason has room
  // for one label, and the policy block wins over the auth failure. The marker is matched without
  // regard to case, but the message is quoted as it came.
  const auto both = fb::classify_provider_error_for_fallback("HTTP 403 Unauthorized: SAFETY_SYSTEM tripped");
  EXPECT_TRUE(both.policy_block);
  EXPECT_TRUE(both.auth_failure);
  EXPECT_EQ(both.reason, "provider policy block: HTTP 403 Unauthorized: SAFETY_SYSTEM tripped");
  const auto auth = fb::classify_provider_error_for_fallback("status 401 from upstream");
  EXPECT_FALSE(auth.policy_block);
  EXPECT_EQ(auth.reason, "provider auth failure: status 401 from upstream");
  // The code invalid_prompt is not enough for a policy block; the rest of the message decides.
  // "risk" makes it one, while "bad json" points at a malformed request and does not.
  EXPECT_TRUE(fb::classify_provider_error_for_fallback("invalid_prompt: risk").policy_block);
  EXPECT_FALSE(fb::classify_provider_error_for_fallback("invalid_prompt: bad json").policy_block);
  // With neither flag set the message still gets a reason, under the plain "provider error" label.
  EXPECT_EQ(fb::classify_provider_error_for_fallback("boom").reason, "provider error: boom");
  // The reason is stored with the routing decision: a quoted key goes.
  EXPECT_EQ(fb::classify_provider_error_for_fallback("status 401: bad key sk-live-0123456789").reason,
            "provider auth failure: status 401: bad key [redacted]");
  // The word Bearer and the token after it are each replaced. The redacted message has 130 + 22 =
  // 152 characters and the label adds 16, so the reason comes back whole at 168: the 160 limit
  // tested below is not applied to the labelled string.
  EXPECT_EQ(fb::classify_provider_error_for_fallback(std::string(130, 'a') + " Bearer tok-hidden-4242").reason,
            "provider error: " + std::string(130, 'a') + " [redacted] [redacted]");

  // The three dots come on top of the limit, so a cut reason can be 163 bytes long. Exactly 160
  // bytes is left alone.
  EXPECT_EQ(fb::truncate_reason(std::string(200, 'a')), std::string(160, 'a') + "...");
  EXPECT_EQ(fb::truncate_reason(std::string(160, 'a')), std::string(160, 'a'));
  // A cut never splits a character.
  EXPECT_EQ(fb::truncate_reason(std::string(158, 'a') + "\xC3\xA9"), std::string(158, 'a') + "\xC3\xA9");
  // The limit counts bytes. The last character takes two, so 158 + 2 = 160 fits above, while 159 +
  // 2 = 161 is too long here. Cutting at 160 would leave half a character, so the cut moves back
  // to 159 before the dots are added.
  EXPECT_EQ(fb::truncate_reason(std::string(159, 'a') + "\xC3\xA9"), std::string(159, 'a') + "...");
}

// The first half adds exclusions one by one to the same object, so each expectation depends on the
// ones before it. Moving or removing a step changes the later results.
TEST(ModelFallbackRulesTest, CandidateChoiceAndReasoningClamp) {
  fb::FallbackExclusions exclusions;
  std::vector<ir::InferenceRoutingCandidate> list = {candidate("mock", "m"), candidate("claude-code", "x"),
                                                     candidate("local", "y")};
  // With equal preference, this rank leaves local/y behind claude-code/x, so local is expected
  // once something rules the other out.
  list[2].rank = 500;
  // The preference table ranks claude-code/x and local/y equal (15): the
  // sort order then decides, and mock comes last.
  EXPECT_EQ(fb::pick_fallback_candidate(list, exclusions, false)->selection.provider, "claude-code");
  // claude-code belongs to the anthropic family, as the provider_family checks below show, so
  // excluding the family passes over it although its provider name was never listed.
  exclusions.families.push_back("anthropic");
  EXPECT_EQ(fb::pick_fallback_candidate(list, exclusions, false)->selection.provider, "local");
  // Now mock is the one candidate no exclusion touches, yet claude-code is picked again. A family
  // exclusion is thus a preference that gives way before mock is used, while the exclusion of the
  // provider local holds.
  exclusions.providers.push_back("local");
  EXPECT_EQ(fb::pick_fallback_candidate(list, exclusions, false)->selection.provider, "claude-code");
  // Excluding the exact selection does not give way like the family did, which leaves mock as the
  // last resort.
  exclusions.selections.push_back({"kelvo", "claude-code", "x"});
  EXPECT_EQ(fb::pick_fallback_candidate(list, exclusions, false)->selection.provider, "mock");
  EXPECT_FALSE(fb::pick_fallback_candidate(list, exclusions, true));  // none takes images
  // Appended last and still chosen first: the preference table goes before the position in the
  // list. The empty exclusions also show that the earlier results came from the exclusions object
  // and not from changes to the list.
  list.push_back(candidate("codex", "gpt-6.2-astra"));
  EXPECT_EQ(fb::pick_fallback_candidate(list, {}, false)->selection.model, "gpt-6.2-astra");
  // An unavailable candidate is skipped however well it is ranked, and the choice returns to what
  // it was without it.
  list.back().available = false;
  EXPECT_EQ(fb::pick_fallback_candidate(list, {}, false)->selection.provider, "claude-code");

  // The clamp has three outcomes: a level to use, reasoning off, or no change. "ultra" is not
  // listed and comes down to "high"; a listed level stays as it is; " none " is trimmed and turns
  // reasoning off.
  const auto high_low = candidate("p", "m", {"high", "low"});
  EXPECT_EQ(fb::clamp_reasoning_for_candidate("ultra", high_low), fb::ReasoningClamp(fb::reasoning_clamp::Effort{"high"}));
  EXPECT_EQ(fb::clamp_reasoning_for_candidate(" none ", high_low), fb::ReasoningClamp(fb::reasoning_clamp::Off{}));
  EXPECT_EQ(fb::clamp_reasoning_for_candidate("low", high_low), fb::ReasoningClamp(fb::reasoning_clamp::Effort{"low"}));
  // "minimal" lies below both listed levels. The clamp does not raise it to "low", as that would
  // spend more reasoning than was asked for; without a default it reports no change.
  EXPECT_EQ(fb::clamp_reasoning_for_candidate("minimal", high_low), fb::ReasoningClamp(fb::reasoning_clamp::Unchanged{}));
  auto with_default = high_low;
  // A default level on the candidate is used where clamping down finds nothing, so the same
  // "minimal" now gives "high".
  with_default.default_reasoning = "high";
  EXPECT_EQ(fb::clamp_reasoning_for_candidate("minimal", with_default),
            fb::ReasoningClamp(fb::reasoning_clamp::Effort{"high"}));
  // A candidate that lists no levels gives nothing to clamp against, so even a high request is
  // reported as unchanged.
  EXPECT_EQ(fb::clamp_reasoning_for_candidate("xhigh", candidate("p", "m")),
            fb::ReasoningClamp(fb::reasoning_clamp::Unchanged{}));
}

TEST(ModelFallbackRulesTest, PruningKeepsAnsweredCallsAndExclusionSignals) {
  // The turn starts at index 2. From there, c1 has a result and c2 has none, followed by the
  // refused answer and provider metadata. c0 also lacks a result but sits at index 1, before the
  // turn.
  TranscriptItems transcript = {tr::UserMessage::from_text("old"), tr::ToolCallRecord{"c0", "x", "{}"},
                                tr::UserMessage::from_text("go"),  tr::ToolCallRecord{"c1", "read_file", "{}"},
                                result_of("c1", "read_file"),      tr::ToolCallRecord{"c2", "read_file", "{}"},
                                tr::AssistantMessage{"no", std::nullopt}, tr::ProviderMetadata{kelvo_base::Json::object()}};
  // Drops indexes 5 to 7: the unanswered c2, the answer and the metadata. The pair c1 stays, so
  // work already done is not lost, and the next model does not see a call without a result.
  fb::prune_refused_round_tail(transcript, 2);
  ASSERT_EQ(transcript.size(), 5u);
  EXPECT_EQ(tr::item_as<tr::ToolCallRecord>(transcript[1]).id, "c0");  // before the turn: untouched
  EXPECT_EQ(tr::item_as<tr::ToolCallRecord>(transcript[3]).id, "c1");
  EXPECT_TRUE(tr::is_item<tr::ToolResultRecord>(transcript[4]));

  // One exclusion of each sort shows the fixed order in the output: selections, then providers,
  // then families. A selection is written as provider/model, without its "kelvo" prefix.
  fb::FallbackExclusions exclusions;
  exclusions.selections.push_back({"kelvo", "a", "m"});
  exclusions.providers.push_back("b");
  exclusions.families.push_back("openai");
  EXPECT_EQ(kelvo_base::to_json_string(fb::exclusion_signals(exclusions)),
            R"([{"key":"avoid_selection","value":"a/m"},{"key":"avoid_provider","value":"b"},)"
            R"({"key":"avoid_provider_family","value":"openai"}])");
  EXPECT_EQ(fb::provider_family("claude-code"), "anthropic");
  EXPECT_EQ(fb::provider_family("vertex"), "google");
  // A provider without a mapping is its own family, so a family exclusion for it reaches no other
  // provider.
  EXPECT_EQ(fb::provider_family("local"), "local");
}

TEST(InferenceRoutingTest, SummariesAndEstimates) {
  namespace routing = kelvo_core::inference_routing;
  EXPECT_EQ(routing::approximate_transcript_tokens({tr::UserMessage::from_text("a"), tr::UserMessage::from_text("b"),
                                                    tr::ToolCallRecord{"c", "long_tool_name", ""}}),
            3u);
  // Ten messages of 400 characters are 4000 characters and give 1000, or four characters to a
  // token. An empty transcript gives 0, with no minimum of one.
  TranscriptItems big;
  for (int i = 0; i < 10; ++i) big.push_back(tr::UserMessage::from_text(std::string(400, 'x')));
  EXPECT_EQ(routing::approximate_transcript_tokens(big), 1000u);
  EXPECT_EQ(routing::approximate_transcript_tokens({}), 0u);

  // The first message is longer than the summary keeps and carries an image; the last holds blanks
  // alone. Together they separate what is counted from what is quoted.
  TranscriptItems items = {tr::UserMessage{std::string(700, 'q'), {{"img"}}}, tr::ToolCallRecord{"c1", "read_file", "{}"},
                           result_of("c1", "read_file"), tr::UserMessage::from_text("   ")};
  const auto summary = routing::transcript_summary(items);
  // The blank message is passed over when looking for the latest user text, so the older one is
  // quoted, cut from 700 to 600 characters. The blank one still counts below, which makes the
  // total 2.
  EXPECT_EQ(summary.latest_user_message, std::string(600, 'q'));
  // The call and its result each add the tool's name, and repeats are kept.
  EXPECT_EQ(summary.recent_tool_names, (std::vector<std::string>{"read_file", "read_file"}));
  EXPECT_EQ(summary.user_message_count, 2u);
  EXPECT_EQ(summary.tool_result_count, 1u);
  EXPECT_TRUE(summary.has_user_images);

  std::vector<kelvo_api::tools::ToolSpec> tools(2);
  tools[0].name = "read_file";
  // Names are matched by their parts: "webby" is enough for the web flag, and this one tool sets
  // both the shell and the web flag. The count stays at 2 because it counts tools, not flags.
  tools[1].name = "exec_command_webby";
  const auto tool_summary = routing::tool_summary(tools);
  EXPECT_TRUE(tool_summary.has_file_tools && tool_summary.has_shell_tools && tool_summary.has_web_tools);
  EXPECT_EQ(tool_summary.tool_count, 2u);

  // The phase signal comes first and the profile second. SelectingRouter below reads the first
  // signal and expects the phase there.
  const auto signals = routing::initial_signals(kelvo_api::inference_request::SpeedPolicyPhase::Execution, "fast");
  EXPECT_EQ(kelvo_base::to_json_string(signals),
            R"([{"key":"phase","value":"execution"},{"key":"profile","value":"fast"}])");
}

TEST(InferenceRoutingTest, DecisionsThatCannotBeHonouredFallBack) {
  namespace routing = kelvo_core::inference_routing;
  const kelvo_api::model_ref::ModelRef base{"kelvo", "mock", "m"};
  // beta/b1 is usable and offers "high"; gamma/g1 is listed but unavailable, with its own reason.
  // Neither takes images, which the image case needs.
  std::vector<ir::InferenceRoutingCandidate> candidates = {candidate("beta", "b1", {"high"}), candidate("gamma", "g1")};
  candidates[1].available = false;
  candidates[1].unavailable_reason = "provider authentication is not configured";
  const TranscriptItems plain = {tr::UserMessage::from_text("go")};
  const TranscriptItems with_image = {tr::UserMessage{"go", {{"img"}}}};

  struct Case {
    const char* name;
    ir::InferenceRoutingDecision decision;
    // Points at one of the two local transcripts above, which outlive the table.
    const TranscriptItems* transcript;
    std::string provider;
    std::string reason;
  };
  // When a selection can't be honoured, the base model mock/m stays and the router's reason "x" is
  // replaced by the cause. An unavailable candidate passes on its own stored reason, while an
  // unlisted one gets a message naming it. An abstention also keeps the base model, but its reason
  // is left as the router gave it.
  const std::vector<Case> cases = {
      {"abstained passes", ir::InferenceRoutingDecision::abstain("r", "no idea"), &plain, "mock", "no idea"},
      {"selected", ir::InferenceRoutingDecision::select("r", {"kelvo", "beta", "b1"}, "cheap"), &plain, "beta", "cheap"},
      {"unknown", ir::InferenceRoutingDecision::select("r", {"kelvo", "zeta", "z"}, "x"), &plain, "mock",
       "router selected unavailable provider/model zeta/z"},
      {"unavailable", ir::InferenceRoutingDecision::select("r", {"kelvo", "gamma", "g1"}, "x"), &plain, "mock",
       "provider authentication is not configured"},
      {"image", ir::InferenceRoutingDecision::select("r", {"kelvo", "beta", "b1"}, "x"), &with_image, "mock",
       "router selected beta/b1 but it does not support image input"},
  };
  for (const auto& c : cases) {
    auto applied = routing::apply_decision(base, *c.transcript, candidates, c.decision);
    EXPECT_EQ(applied.selection.provider, c.provider) << c.name;
    EXPECT_EQ(applied.decision.reason, c.reason) << c.name;
  }
  // Starts from a valid selection and removes it, so the decision still says a model was selected
  // but names none. This must end in a reason and not in a read of an empty optional.
  auto no_selection = ir::InferenceRoutingDecision::select("r", {"kelvo", "beta", "b1"}, "x");
  no_selection.selected.reset();
  EXPECT_EQ(routing::apply_decision(base, plain, candidates, no_selection).decision.reason,
            "router selected no provider/model");

  // A reasoning level the candidate lacks gives no override.
  auto with_reasoning = ir::InferenceRoutingDecision::select("r", {"kelvo", "beta", "b1"}, "x");
  with_reasoning.reasoning = kelvo_api::inference_request::ReasoningConfig{true, "high"};
  EXPECT_EQ(routing::apply_decision(base, plain, candidates, with_reasoning).reasoning->level, "high");
  // Here "ultra" is dropped and not lowered to "high", unlike in the fallback clamp above. The
  // selection itself still stands; it simply carries no reasoning override.
  with_reasoning.reasoning->level = "ultra";
  EXPECT_FALSE(routing::apply_decision(base, plain, candidates, with_reasoning).reasoning);

  // The check on its own: no value means that the selection can be used. The last argument says
  // whether images are needed, and that alone turns the same selection from usable to refused.
  EXPECT_FALSE(routing::inference_routing_selection_unavailable_reason(candidates, {"kelvo", "beta", "b1"}, false));
  EXPECT_EQ(routing::inference_routing_selection_unavailable_reason(candidates, {"kelvo", "beta", "b1"}, true),
            "router selected beta/b1 but it does not support image input");
}

// Covers which built-in tools are offered to a provider, which names external tools may not take,
// and the edit tool for a model without an entry.
TEST(ToolAdvertisementTest, NativeToolsAndExternalNames) {
  namespace ta = tool_advertisement;
  EXPECT_TRUE(ta::native_tool_supported("computer", "openai", true));
  EXPECT_FALSE(ta::native_tool_supported("computer", "anthropic", false));
  // For the same provider, view_image changes with the third argument alone: true withholds it,
  // false offers it. read_file is offered even with true.
  EXPECT_FALSE(ta::native_tool_supported("view_image", "anthropic", true));
  EXPECT_TRUE(ta::native_tool_supported("view_image", "anthropic", false));
  EXPECT_TRUE(ta::native_tool_supported("read_file", "anthropic", true));
  std::vector<kelvo_api::tools::ToolSpec> external(1);
  external[0].name = "computer";
  // An external tool may not take the name of the built-in computer tool, since a call by that
  // name could then mean either. The clash throws, while a free name passes without effect.
  EXPECT_THROW(ta::validate_external_tool_names(external), kelvo_base::Error);
  external[0].name = "deploy";
  EXPECT_NO_THROW(ta::validate_external_tool_names(external));
  EXPECT_EQ(model_policy::edit_tool_for_model(RuntimeConfig{}, "local", "unknown-model"), "edit");
}

// Runs whole turns on two engines: `engine_` from the base fixture, which answers as mock, and
// `beta_`, which is the model to route or fall back to.
class TurnRoutingTest : public TurnEngineTest {
 protected:
  // A second engine "beta" with one model, and thread-3 in automatic
  // selection through `router_id`.
  void build_routed(std::string router_id, std::shared_ptr<ir::InferenceRouter> router = nullptr) {
    // The engine and its model list are set up before `build`, because the callback passed there
    // registers `beta_`. The thread comes last, as its store belongs to the runtime that `build`
    // creates.
    beta_ = std::make_shared<testing::ProgrammableEngine>("beta");
    kelvo_api::inference_engine::ModelDescriptor model;
    model.id = "b1";
    model.name = "B one";
    beta_->set_models({model});
    build(true, {}, [&](kelvo_api::extension::ExtensionRegistryBuilder& builder) {
      builder.inference_engine(beta_);
      // Without a router nothing is registered, and `router_id` then names one the runtime can't
      // find. The fallback tests use this to keep the first round on mock/m.
      if (router) builder.inference_router(router);
    });
    auto metadata = kelvo_api::thread_store_testing::thread_metadata("thread-3", kelvo_base::DateTime::now_utc());
    metadata.workspace = kWorkspace;
    // mock/m is the thread's own selection, used when no router decides. It shows up as
    // `default_selection` in the decision events.
    metadata.selection_mode = ir::ModelSelectionMode(
        ir::model_selection_mode::Auto{"opt", std::move(router_id), "Auto", ModelSelection{"kelvo", "mock", "m"}, {}, {}});
    run(runtime_->thread_store()->create_thread(std::move(metadata)));
  }

  // The returned pointers point into `events`, so the caller must keep that vector alive and
  // unchanged. Each test stores it in a local first; passing a temporary would leave them
  // dangling.
  static std::vector<const kelvo_api::events::core_events::InferenceRoutingDecisionEvent*> decisions(
      const std::vector<EventEnvelope>& events) {
    std::vector<const kelvo_api::events::core_events::InferenceRoutingDecisionEvent*> out;
    for (const auto& envelope : events) {
      if (const auto* decision = kelvo_api::events::get_if<EventKind::InferenceRoutingDecision>(envelope.event)) {
        out.push_back(decision);
      }
    }
    return out;
  }

  std::shared_ptr<testing::ProgrammableEngine> beta_;
};

// A router that always chooses beta/b1. Its checks run inside the turn, so a wrong context fails
// the test even if the routing result is right.
class SelectingRouter final : public ir::InferenceRouter {
 public:
  std::string id() const override { return "r2"; }
  std::vector<ir::InferenceRoutingOptionDescriptor> routing_options() const override { return {}; }
  kelvo_base::Task<ir::InferenceRoutingDecision> route(ir::InferenceRoutingContext context) const override {
    EXPECT_EQ(context.signals.front().key, "phase");
    // The single candidate has to be beta/b1, since a selection that is not among the candidates
    // would be turned down and the round would stay on mock.
    EXPECT_EQ(context.candidates.size(), 1u);
    co_return ir::InferenceRoutingDecision::select("r2", {"kelvo", "beta", "b1"}, "cheaper");
  }
};

TEST_F(TurnRoutingTest, RefusalFallsBackToAnotherEngineForTheRestOfTheTurn) {
  build_routed("r1");
  // The refusal arrives as an ordinary, completed answer and not as an error, so the text alone
  // must trigger the fallback. No round is scripted for beta, whose unscripted reply ends the
  // turn.
  engine_->push_round({script::text("Sorry, I cannot help with that."), script::completed()});
  const std::string turn_id =
      run(runtime_->start_turn(StartTurnRequest::for_prompt("thread-3", "fix the bug", kWorkspace)));
  const auto events = until_turn_ends(turn_id);
  EXPECT_EQ(kinds(events).back(), "turn.completed");

  const auto seen = decisions(events);
  // One event for the routing of round 0 and one for the fallback. The round that beta answers
  // adds none, so the router is not asked again after a fallback.
  ASSERT_EQ(seen.size(), 2u);
  // The unregistered router never fails the turn: the round keeps its model.
  EXPECT_EQ(seen[0]->decision.reason, "inference router r1 is not registered");
  EXPECT_EQ(seen[0]->selected_selection.provider, "mock");
  EXPECT_EQ(kelvo_base::to_json(seen[1]->decision.outcome), kelvo_base::Json("fallback"));
  // The answer also contains "sorry, i cannot", which starts earlier and was reported in the rules
  // test. That "i cannot help with" is named here shows that the position in the text does not
  // decide between two phrases.
  EXPECT_EQ(seen[1]->decision.reason, "mock/m model refusal (i cannot help with); falling back to beta/b1");
  EXPECT_EQ(seen[1]->selected_selection.provider, "beta");
  // The fallback is recorded under the round that was refused, not under the one that beta
  // answers.
  EXPECT_EQ(seen[1]->round_index, 0u);

  // The next round went to beta without the refused answer.
  ASSERT_EQ(engine_->requests().size(), 1u);
  const auto beta_requests = beta_->requests();
  ASSERT_EQ(beta_requests.size(), 1u);
  EXPECT_EQ(beta_requests[0].model.provider, "beta");
  // The refusal must be pruned from the transcript before beta is asked; a model that reads an
  // earlier refusal may well repeat it.
  for (const auto& item : beta_requests[0].transcript) {
    EXPECT_FALSE(std::holds_alternative<tr::AssistantMessage>(item)) << kelvo_base::to_json_string(item);
  }
}

TEST_F(TurnRoutingTest, ProviderFailureFallsBackInsteadOfFailingTheTurn) {
  build_routed("r1");
  // The engine reports a failure instead of an answer. The text has no policy marker, so the auth
  // label is the one expected in the reason.
  engine_->push_round({script::failed("HTTP 401 Unauthorized: invalid api key")});
  const std::string turn_id =
      run(runtime_->start_turn(StartTurnRequest::for_prompt("thread-3", "fix the bug", kWorkspace)));
  const auto events = until_turn_ends(turn_id);
  const auto seen_kinds = kinds(events);
  EXPECT_EQ(seen_kinds.back(), "turn.completed");
  // Checked apart from the last event, because a failure published earlier and followed by a
  // completion would pass the check above.
  EXPECT_EQ(std::count(seen_kinds.begin(), seen_kinds.end(), "turn.failed"), 0);
  const auto seen = decisions(events);
  ASSERT_EQ(seen.size(), 2u);
  // The reason is built from the model that failed, the classified provider error and the new
  // model, in that order.
  EXPECT_EQ(seen[1]->decision.reason,
            "mock/m provider auth failure: HTTP 401 Unauthorized: invalid api key; falling back to beta/b1");
  EXPECT_EQ(beta_->requests().size(), 1u);
}

TEST_F(TurnRoutingTest, RegisteredRouterChoosesTheRoundsModel) {
  // The id given here must match what `SelectingRouter::id` returns; otherwise the thread's router
  // is not found and the round stays on mock.
  build_routed("r2", std::make_shared<SelectingRouter>());
  const std::string turn_id =
      run(runtime_->start_turn(StartTurnRequest::for_prompt("thread-3", "fix the bug", kWorkspace)));
  const auto events = until_turn_ends(turn_id);
  EXPECT_EQ(kinds(events).back(), "turn.completed");
  const auto seen = decisions(events);
  // A single event, since the turn has one round and no fallback. It keeps both the thread's own
  // model and the chosen one, so the change can be traced.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]->decision.reason, "cheaper");
  EXPECT_EQ(seen[0]->default_selection.provider, "mock");
  EXPECT_EQ(seen[0]->selected_selection.provider, "beta");
  EXPECT_TRUE(engine_->requests().empty());
  const auto requests = beta_->requests();
  ASSERT_EQ(requests.size(), 1u);
  // The decision also travels with the request, under inferenceRouting in its metadata. The
  // assertion guards the lookup on the next line.
  ASSERT_NE(requests[0].metadata.find("inferenceRouting"), nullptr);
  EXPECT_EQ(requests[0].metadata.find("inferenceRouting")->find("reason")->as_str(), "cheaper");
}

TEST_F(TurnRoutingTest, AtMostFourFallbacksPerTurn) {
  build_routed("r1");
  // Calls the fallback directly on a hand-made turn, with no engine involved. The current and the
  // base model start out the same, and automatic selection is switched on.
  TurnState turn(runtime_->config(), StartTurnRequest::for_prompt("thread-3", "go", kWorkspace), "turn-f");
  turn.provider = turn.base_provider = "mock";
  turn.model = turn.base_model = "m";
  turn.automatic_selection = AutomaticSelection{"r1", std::nullopt, true};
  turn.transcript.push_back(tr::UserMessage::from_text("go"));
  // Four candidates, so that the limit is what stops the fifth.
  turn.routing_candidates = std::vector<ir::InferenceRoutingCandidate>{
      candidate("p1", "m"), candidate("p2", "m"), candidate("p3", "m"), candidate("p4", "m"), candidate("p5", "m")};
  for (int i = 0; i < 4; ++i) {
    // Each call leaves its choice in `pending_model_choice` and does not change the current model.
    // The loop copies it over, as otherwise the next call would still take the previous model for
    // the one that failed.
    EXPECT_TRUE(run(fb::activate_model_fallback(runtime_, turn, "model refusal (x)", false, false, 0, false))) << i;
    ASSERT_TRUE(turn.pending_model_choice);
    turn.provider = turn.pending_model_choice->provider;
    turn.model = turn.pending_model_choice->model;
  }
  // The loop sets `provider` and `model` but never `base_provider`, so the fallback itself moved
  // the base. That keeps later rounds of the turn on the new model.
  EXPECT_EQ(turn.base_provider, "p4");
  EXPECT_EQ(turn.fallback_count, 4u);
  // p5 is still unused, so the count of 4 is what refuses this call. The exclusions hold the
  // models that failed, mock/m and p1 to p3; p4 would be the fifth entry, had the call got that
  // far.
  EXPECT_FALSE(run(fb::activate_model_fallback(runtime_, turn, "model refusal (x)", false, false, 0, false)));
  EXPECT_EQ(turn.exclusions.selections.size(), 4u);  // the refused call changed nothing
}

}  // namespace
}  // namespace kelvo_core::runtime
