// Patch progress of streamed apply_patch calls, and prompt accounting.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "kelvo_api/catalog.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_core/compaction/compaction.hpp"
#include "kelvo_core/runtime/patch_progress.hpp"
#include "kelvo_core/runtime/prompt_accounting.hpp"
#include "kelvo_core/runtime/turn_transcript.hpp"
#include "kelvo_core/runtime/types.hpp"

namespace kelvo_core::runtime {
namespace {

namespace tr = kelvo_api::transcript;
using namespace std::chrono_literals;

std::string patch_arguments(std::string_view patch) {
  kelvo_base::Json arguments = kelvo_base::Json::object();
  arguments["patch"] = std::string(patch);
  return kelvo_base::to_json_string(arguments);
}

TEST(PatchProgressTest, StreamsFromTheBeginLineAndThrottles) {
  PatchProgressTracker tracker;
  const auto t0 = PatchProgressTracker::Clock::now();
  tracker.start("c0", "read_file");
  EXPECT_FALSE(tracker.delta("th", "tu", "c0", "*** Begin Patch\n*** Add File: a.txt\n+x\n", t0));

  tracker.start("c1", "apply_patch");
  EXPECT_FALSE(tracker.delta("th", "tu", "c1", "*** Begin Pa", t0));
  auto first = tracker.delta("th", "tu", "c1", "tch\n*** Add File: a.txt\n+hello\n", t0);
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->complete);
  EXPECT_EQ(first->tool_id, "c1");
  ASSERT_EQ(first->changes.size(), 1u);
  EXPECT_EQ(first->changes[0].path, "a.txt");
  EXPECT_EQ(first->changes[0].change_type, "add");
  EXPECT_EQ(first->changes[0].new_lines, (std::vector<std::string>{"hello"}));

  // 100 ms later: throttled; 300 ms after the first record: another one.
  EXPECT_FALSE(tracker.delta("th", "tu", "c1", "+again\n", t0 + 100ms));
  auto third = tracker.delta("th", "tu", "c1", "*** Delete File: b.txt\n", t0 + 300ms);
  ASSERT_TRUE(third);
  ASSERT_EQ(third->changes.size(), 2u);
  EXPECT_EQ(third->changes[0].new_lines, (std::vector<std::string>{"hello", "again"}));
  EXPECT_EQ(third->changes[1].change_type, "delete");

  // A parse error stops the streamed records of that call.
  EXPECT_FALSE(tracker.delta("th", "tu", "c1", "*** Bogus Hunk: x\n", t0 + 900ms));
  EXPECT_FALSE(tracker.delta("th", "tu", "c1", "*** Add File: c.txt\n+y\n", t0 + 1900ms));
}

TEST(PatchProgressTest, CompletionGivesTheFinalRecord) {
  PatchProgressTracker tracker;
  const std::string moving =
      "*** Begin Patch\n*** Update File: old.txt\n*** Move to: new.txt\n@@\n-before\n+after\n*** End Patch";
  // JSON arguments never stream records; the completed call still has one.
  tracker.start("c1", "apply_patch");
  EXPECT_FALSE(tracker.delta("th", "tu", "c1", "{\"patch\":\"*** Begin Patch\\n"));
  auto final_record = tracker.complete("th", "tu", "c1", "apply_patch", patch_arguments(moving));
  ASSERT_TRUE(final_record);
  EXPECT_TRUE(final_record->complete);
  ASSERT_EQ(final_record->changes.size(), 1u);
  EXPECT_EQ(final_record->changes[0].move_to, "new.txt");
  EXPECT_EQ(final_record->changes[0].old_lines, (std::vector<std::string>{"before"}));
  EXPECT_EQ(final_record->changes[0].new_lines, (std::vector<std::string>{"after"}));
  EXPECT_NE(kelvo_base::to_json_string(*final_record).find(R"("moveTo":"new.txt")"), std::string::npos);

  const std::string plain = "*** Begin Patch\n*** Update File: a.txt\n@@\n-x\n+y\n*** End Patch";
  auto unmoved = tracker.complete("th", "tu", "c2", "apply_patch", patch_arguments(plain));
  ASSERT_TRUE(unmoved);
  EXPECT_EQ(kelvo_base::to_json_string(unmoved->changes[0]).find("moveTo"), std::string::npos);

  // An environment line: no record streamed or final.
  const std::string remote = "*** Begin Patch\n*** Environment ID: env-1\n*** Add File: a.txt\n+hi\n*** End Patch";
  tracker.start("c3", "apply_patch");
  EXPECT_FALSE(tracker.delta("th", "tu", "c3", remote));
  EXPECT_FALSE(tracker.complete("th", "tu", "c3", "apply_patch", patch_arguments(remote)));

  EXPECT_FALSE(tracker.complete("th", "tu", "c4", "apply_patch", "not json"));
  EXPECT_FALSE(tracker.complete("th", "tu", "c4", "apply_patch", R"({"input":"x"})"));
  EXPECT_FALSE(tracker.complete("th", "tu", "c4", "apply_patch", patch_arguments("no patch here")));
  EXPECT_FALSE(tracker.complete("th", "tu", "c4", "edit", patch_arguments(plain)));
}

TEST(PatchProgressTest, OversizedArgumentsStopStreaming) {
  PatchProgressTracker tracker;
  tracker.start("c1", "apply_patch");
  const auto t0 = PatchProgressTracker::Clock::now();
  EXPECT_TRUE(tracker.delta("th", "tu", "c1", "*** Begin Patch\n*** Add File: a.txt\n+", t0));
  EXPECT_FALSE(tracker.delta("th", "tu", "c1", std::string(PatchProgressTracker::kMaxArgumentBytes, 'x'), t0 + 1s));
  EXPECT_FALSE(tracker.delta("th", "tu", "c1", "\n+more\n", t0 + 2s));
}

TEST(PromptAccountingTest, ValueAndExtraTokens) {
  using prompt_accounting::extra_prompt_tokens;
  using prompt_accounting::value_tokens;
  EXPECT_EQ(value_tokens(kelvo_base::Json("abcde")), 2u);
  EXPECT_EQ(value_tokens(kelvo_base::Json("")), 0u);
  EXPECT_EQ(value_tokens(kelvo_base::parse_json(R"({"image_url":"data:xxxxxxxxxxxxxxxx","a":["abcd",[1,"x"]],"n":7})")),
            1600u + 1 + 1);

  tr::UserMessage images{"look", {{"a"}, {"b"}, {"c"}}};
  tr::ToolResultRecord viewed;
  viewed.id = "v";
  viewed.display_payload = kelvo_base::parse_json(R"({"__view_image":{}})");
  const std::vector<tr::TranscriptItem> items = {images, viewed};
  EXPECT_EQ(extra_prompt_tokens(items, false), 4800u + 1600u);
  EXPECT_EQ(extra_prompt_tokens(items, true), 4800u + 18u);

  // The same output element in two metadata items counts once; reasoning
  // elements count nothing.
  const auto output = kelvo_base::parse_json(
      R"({"output":[{"id":"o1","type":"compaction","encrypted_content":"abcdefgh"},)"
      R"({"id":"o2","type":"reasoning","encrypted_content":"abcdefghabcdefgh"}]})");
  const std::vector<tr::TranscriptItem> metadata = {tr::ProviderMetadata{output}, tr::ProviderMetadata{output},
                                                    tr::ProviderMetadata{kelvo_base::parse_json(
                                                        R"({"compacted_input":["abcdefgh"]})")}};
  EXPECT_EQ(extra_prompt_tokens(metadata, false), 2u + 2u);

  // Values shared between items (as a stored thread's repeats are) price as
  // equal unshared copies do: a repeated compacted input counts again, a
  // repeated output element once, and a new value after repeats is read.
  const auto share = [](const char* text) { return std::make_shared<const kelvo_base::Json>(kelvo_base::parse_json(text)); };
  const auto compacted = share(R"({"compacted_input":["abcdefgh"]})");
  const auto outputs = share(R"({"output":[{"id":"o1","type":"compaction","encrypted_content":"abcdefgh"}]})");
  const auto other = share(R"({"output":[{"id":"o3","type":"compaction","encrypted_content":"abcdefghabcd"}]})");
  const auto item = [](const std::shared_ptr<const kelvo_base::Json>& value, bool shared) {
    return tr::TranscriptItem(tr::ProviderMetadata{shared ? kelvo_base::SharedJson(value) : kelvo_base::SharedJson(*value)});
  };
  for (bool shared : {true, false}) {
    const std::vector<tr::TranscriptItem> thread = {item(compacted, shared), images, item(compacted, shared),
                                                    item(outputs, shared),   item(outputs, shared),
                                                    item(compacted, shared), item(other, shared)};
    EXPECT_EQ(extra_prompt_tokens(thread, false), 3 * 2u + 4800u + 2u + 3u) << (shared ? "shared" : "copies");
    // Priced again from what the first look kept of each shared value.
    EXPECT_EQ(extra_prompt_tokens(thread, false), 3 * 2u + 4800u + 2u + 3u) << (shared ? "shared" : "copies");
  }
  // More shared values than a look remembers, each coming back after the
  // others: every compacted input counts on each sight.
  std::vector<tr::TranscriptItem> rounds;
  for (int round = 0; round < 3; ++round) {
    for (std::size_t tokens = 1; tokens <= 6; ++tokens) {
      rounds.push_back(item(share(("{\"compacted_input\":[\"" + std::string(4 * tokens, 'x') + "\"]}").c_str()), true));
    }
  }
  const std::vector<tr::TranscriptItem> first_round(rounds.begin(), rounds.begin() + 6);
  for (int round = 0; round < 2; ++round) rounds.insert(rounds.end(), first_round.begin(), first_round.end());
  EXPECT_EQ(extra_prompt_tokens(rounds, false), 5 * 21u);
}

TEST(PromptAccountingTest, TallyInPiecesPricesAsOnePass) {
  using prompt_accounting::extra_prompt_tokens;
  using prompt_accounting::PromptTally;
  const auto share = [](const std::string& text) {
    return kelvo_base::SharedJson(std::make_shared<const kelvo_base::Json>(kelvo_base::parse_json(text)));
  };
  // A thread's turns as the store hands them back: one metadata value every
  // turn shares, a value of the turn's own, output elements that recur
  // across turns, images in prompts and in tool results.
  const auto every_turn = share(R"({"compacted_input":["abcdefgh","x"]})");
  std::vector<tr::TranscriptItem> thread;
  for (int turn = 0; turn < 12; ++turn) {
    const std::string n = std::to_string(turn);
    thread.emplace_back(tr::UserMessage{kelvo_base::SharedText("prompt " + n), {{"img"}}});
    thread.emplace_back(tr::ProviderMetadata{share(R"({"chunks":[")" + n + R"("]})")});
    thread.emplace_back(tr::ProviderMetadata{every_turn});
    if (turn % 3 == 1) {
      tr::ToolCallRecord call;
      call.id = "c" + n;
      call.name = "read_file";
      call.arguments = R"({"path":"a"})";
      tr::ToolResultRecord result;
      result.id = call.id;
      result.result = std::string(37 + turn, 'r');
      if (turn % 2 == 1) result.display_payload = kelvo_base::parse_json(R"({"__view_image":{}})");
      thread.emplace_back(std::move(call));
      thread.emplace_back(std::move(result));
    }
    if (turn % 4 == 2) {
      // o1 recurs: counted at its first sight only; each turn's own o-n once.
      thread.emplace_back(tr::ProviderMetadata{share(
          R"({"output":[{"id":"o1","type":"compaction","encrypted_content":"abcdefghij"},)"
          R"({"id":"o)" + n + R"(","type":"compaction_summary","encrypted_content":")" + std::string(turn, 'e') +
          R"("},{"type":"compaction","encrypted_content":"abcd"}]})")});
    }
    thread.emplace_back(tr::ReasoningSummary{"thinking " + n});
    thread.emplace_back(tr::AssistantMessage{kelvo_base::SharedText("answer " + n), std::nullopt});
  }
  thread.emplace_back(tr::ProviderMetadata{share("[1]")});
  thread.emplace_back(tr::ErrorRecord{"failed"});

  const auto whole = [&](std::span<const tr::TranscriptItem> items, bool withheld) {
    return std::pair{extra_prompt_tokens(items, withheld),
                     compaction::estimate_prompt_tokens(items, extra_prompt_tokens(items, withheld))};
  };
  const auto tallied = [](const PromptTally& tally, bool withheld) {
    return std::pair{tally.extra_tokens(withheld), tally.estimated_tokens(withheld)};
  };
  // Grown a few items at a time (as rounds and turns append), each step
  // priced in pieces against a pass over the whole prefix.
  for (std::size_t step : {1u, 3u, 7u}) {
    PromptTally tally;
    std::uint64_t bytes = 0;
    for (std::size_t from = 0; from < thread.size(); from += step) {
      const std::size_t to = std::min(thread.size(), from + step);
      tally.add(std::span(thread).subspan(from, to - from));
      for (std::size_t i = from; i < to; ++i) bytes += compaction::counted_bytes(thread[i]);
      const auto prefix = std::span(thread).first(to);
      for (bool withheld : {false, true}) {
        EXPECT_EQ(tallied(tally, withheld), whole(prefix, withheld)) << "step " << step << " to " << to;
      }
      EXPECT_EQ(tally.text_bytes(), bytes);
    }
  }
  // A history compacted or with an item replaced is priced afresh; the new
  // tally agrees with one pass over it.
  std::vector<tr::TranscriptItem> pruned = thread;
  for (auto& item : pruned) {
    if (auto* result = tr::item_if<tr::ToolResultRecord>(&item)) result->result = "[pruned]";
  }
  std::vector<tr::TranscriptItem> compacted = {tr::ContextCompactionRecord{}};
  std::get<tr::ContextCompactionRecord>(compacted[0]).summary = "summary of it all";
  compacted.insert(compacted.end(), thread.end() - 9, thread.end());
  for (const auto* history : {&pruned, &compacted}) {
    PromptTally tally;
    tally.add(*history);
    for (bool withheld : {false, true}) EXPECT_EQ(tallied(tally, withheld), whole(*history, withheld));
  }
  // Shared values price as unshared copies of them do, however the looks
  // remember recent values.
  std::vector<tr::TranscriptItem> copies = thread;
  for (auto& item : copies) {
    if (auto* metadata = std::get_if<tr::ProviderMetadata>(&item)) {
      metadata->value = kelvo_base::SharedJson(kelvo_base::Json(metadata->value.get()));
    }
  }
  for (bool withheld : {false, true}) EXPECT_EQ(whole(copies, withheld), whole(thread, withheld));
  EXPECT_EQ(PromptTally().estimated_tokens(false), 0u);
}

TEST(PromptAccountingTest, CopiesOfATallyGoOnEachWithItsOwnItems) {
  using prompt_accounting::extra_prompt_tokens;
  using prompt_accounting::PromptTally;
  // Output elements whose ids recur 200 items on (counted at first sight
  // only) and whose payloads differ, so that a miscount shows.
  std::vector<tr::TranscriptItem> items;
  for (int i = 0; i < 400; ++i) {
    items.emplace_back(tr::ProviderMetadata{kelvo_base::SharedJson(std::make_shared<const kelvo_base::Json>(
        kelvo_base::parse_json(R"({"output":[{"id":"o)" + std::to_string(i % 200) +
                               R"(","type":"compaction","encrypted_content":")" + std::string(i % 7 + 1, 'e') +
                               R"("}]})")))});
  }
  const auto upto = [&](std::size_t n) { return extra_prompt_tokens(std::span(items).first(n), false); };
  const auto add = [&](PromptTally& tally, std::size_t from, std::size_t to) {
    tally.add(std::span(items).subspan(from, to - from));
  };
  // A history's tally handed to each turn while it goes on growing: every
  // copy (kept alive, as a turn's is) and the history price what one pass
  // over their own items does.
  PromptTally history;
  add(history, 0, 150);
  PromptTally first = history;
  PromptTally second = history;
  add(history, 150, 300);
  add(first, 150, 250);
  PromptTally third = first;
  add(second, 150, 400);
  add(third, 250, 380);
  add(first, 250, 260);
  EXPECT_EQ(history.extra_tokens(false), upto(300));
  EXPECT_EQ(first.extra_tokens(false), upto(260));
  EXPECT_EQ(second.extra_tokens(false), upto(400));
  EXPECT_EQ(third.extra_tokens(false), upto(380));
  // Once the copies are gone the history goes on as a sole holder.
  first = PromptTally();
  second = PromptTally();
  third = PromptTally();
  add(history, 300, 400);
  EXPECT_EQ(history.extra_tokens(false), upto(400));
}

TEST(PromptAccountingTest, ContextBudgetsOfOpenAiModels) {
  using context_window::model_context_budgets;
  RuntimeConfig config;
  EXPECT_FALSE(model_context_budgets(config, "anthropic", "gpt-6.2-sol"));
  EXPECT_FALSE(model_context_budgets(config, "openai", "o9-mini"));
  EXPECT_FALSE(model_context_budgets(config, "openai", "gpt-unknown-model"));

  const auto* entry = kelvo_api::catalog::lookup_provider_model("openai", "gpt-6.2-sol");
  ASSERT_NE(entry, nullptr);
  const auto plain = model_context_budgets(config, "openai", "gpt-6.2-sol");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->context_window, entry->context_window);
  if (entry->auto_compact_token_limit != 0) {
    EXPECT_EQ(plain->auto_compact_token_limit, std::min(entry->auto_compact_token_limit, entry->context_window));
  }
  // A smaller effective window: nine tenths of it.
  config.model_context_window = 100000;
  const auto smaller = model_context_budgets(config, "openai", "gpt-6.2-sol");
  ASSERT_TRUE(smaller);
  if (smaller->context_window != entry->context_window) {
    EXPECT_EQ(smaller->auto_compact_token_limit, smaller->context_window / 10 * 9);
  }
  // A configured limit above the window is cut to it.
  config.auto_compact_token_limit = 4000000000u;
  EXPECT_EQ(model_context_budgets(config, "openai", "gpt-6.2-sol")->auto_compact_token_limit,
            model_context_budgets(config, "openai", "gpt-6.2-sol")->context_window);
}

}  // namespace
}  // namespace kelvo_core::runtime

namespace kelvo_core::runtime {
namespace {

// A turn's kept price against pricing its items afresh, after each kind of
// change a turn makes: appends are added to the kept price, any other
// change drops it, and none leaves a price of items the transcript no
// longer holds.
TEST(TurnTranscriptTest, KeptPriceFollowsEveryChange) {
  const auto share = [](const std::string& text) {
    return kelvo_base::SharedJson(std::make_shared<const kelvo_base::Json>(kelvo_base::parse_json(text)));
  };
  const auto output = share(R"({"output":[{"id":"o1","type":"compaction","encrypted_content":"abcdefghij"}]})");
  tr::ToolResultRecord viewed;
  viewed.id = "c1";
  viewed.result = "seen";
  viewed.display_payload = kelvo_base::parse_json(R"({"__view_image":{}})");
  const std::vector<tr::TranscriptItem> start = {tr::UserMessage{kelvo_base::SharedText("look"), {{"a.png"}}},
                                                 tr::ProviderMetadata{output},
                                                 tr::AssistantMessage{kelvo_base::SharedText("ok"), std::nullopt}};
  const auto expect_priced_as_items = [](const TurnTranscript& transcript, const std::string& step) {
    const std::span<const tr::TranscriptItem> items = transcript;
    const TranscriptTally& kept = transcript.tally();
    for (bool withheld : {false, true}) {
      const std::uint32_t extra = prompt_accounting::extra_prompt_tokens(items, withheld);
      EXPECT_EQ(kept.extra_tokens(withheld), extra) << step;
      EXPECT_EQ(kept.estimated_tokens(withheld), compaction::estimate_prompt_tokens(items, extra)) << step;
    }
    std::uint64_t bytes = 0;
    for (const auto& item : items) bytes += compaction::counted_bytes(item);
    EXPECT_EQ(kept.prices.text_bytes(), bytes) << step;
    EXPECT_EQ(kept.boundary, std::any_of(items.begin(), items.end(), compaction::BoundaryScan{})) << step;
  };
  struct Step {
    const char* name;
    std::function<void(TurnTranscript&)> change;
    bool append = false;  // keeps what the items hold of a kept history
  };
  const std::vector<Step> steps = {
      {"append", [&](TurnTranscript& t) { t.push_back(tr::UserMessage::from_text("more")); }, true},
      {"append in place", [&](TurnTranscript& t) { t.emplace_back(viewed); }, true},
      {"append a recurring output", [&](TurnTranscript& t) { t.emplace_back(tr::ProviderMetadata{output}); }, true},
      {"append a boundary", [&](TurnTranscript& t) { t.emplace_back(tr::ContextCompactionRecord{"summary"}); }, true},
      {"append a long answer's frames",  // past where the items move to their bigger buffer themselves
       [&](TurnTranscript& t) {
         for (int i = 0; i < 9000; ++i) t.emplace_back(tr::ProviderMetadata{kelvo_base::Json(i)});
       },
       true},
      {"drop the last", [](TurnTranscript& t) { t.edit().pop_back(); }},
      {"rewrite a result", [](TurnTranscript& t) {
         for (auto& item : t.edit()) {
           if (auto* result = tr::item_if<tr::ToolResultRecord>(&item)) {
             result->result = std::string(40, 'p');
             result->display_payload.reset();
           }
         }
       }},
      {"drop the first", [](TurnTranscript& t) { t.edit().erase(t.edit().begin()); }},
      {"replace", [&](TurnTranscript& t) { t = std::vector<tr::TranscriptItem>(start.begin() + 1, start.end()); }},
      {"append after a replacement", [&](TurnTranscript& t) { t.push_back(start[0]); }},
      {"take", [](TurnTranscript& t) { (void)t.take(); }},
      {"append after a take", [&](TurnTranscript& t) { t.emplace_back(tr::ProviderMetadata{output}); }},
      {"take priced and put back", [](TurnTranscript& t) {
         auto taken = t.take_all();
         t = TurnTranscript(std::move(taken.items), std::move(taken.tally));
       }},
      {"append after putting back", [](TurnTranscript& t) { t.push_back(tr::AssistantMessage{"done", std::nullopt}); }},
  };
  // Priced before every change, so that a change the kept price missed
  // shows; and once starting unpriced, so that appends to items never
  // priced are priced in full later.
  for (bool priced_first : {true, false}) {
    TurnTranscript transcript(start, std::nullopt, KeptHistorySpan{"thread-1", 1, 0, start.size()});
    bool appended_only = true;
    for (const auto& step : steps) {
      if (priced_first) (void)transcript.tally();
      step.change(transcript);
      expect_priced_as_items(transcript, step.name);
      appended_only = appended_only && step.append;
      EXPECT_EQ(transcript.history().has_value(), appended_only) << step.name;
    }
  }
  // Moved to bigger buffers, every item is kept, in order.
  TurnTranscript frames;
  for (int i = 0; i < 20000; ++i) frames.emplace_back(tr::ProviderMetadata{kelvo_base::Json(i)});
  ASSERT_EQ(frames.size(), 20000u);
  for (int i = 0; i < 20000; ++i) {
    ASSERT_EQ(std::get<tr::ProviderMetadata>(frames[static_cast<std::size_t>(i)]).value, kelvo_base::Json(i)) << i;
  }
  // A price handed over with its items is the one read back.
  TranscriptTally tally;
  tally.add(start);
  TurnTranscript handed(start, tally);
  handed.push_back(viewed);
  expect_priced_as_items(handed, "handed over, then appended");
}

// A copy of a transcript whose items a round's request shares holds the
// same items through every way of reading them, and the two go on apart.
TEST(TurnTranscriptTest, ACopyReadsItsItemsAndGoesOnAlone) {
  TurnTranscript transcript(TurnTranscript::Items{tr::UserMessage::from_text("one")});
  transcript.push_back(tr::UserMessage::from_text("two"));
  const kelvo_api::transcript::SharedItems request = transcript.share();
  for (int by_assignment = 0; by_assignment < 2; ++by_assignment) {
    SCOPED_TRACE(by_assignment ? "assigned" : "constructed");
    TurnTranscript copy;
    if (by_assignment) {
      copy = transcript;
    } else {
      copy = TurnTranscript(transcript);
    }
    ASSERT_EQ(copy.size(), 2u);
    EXPECT_EQ(copy.items().size(), 2u);
    EXPECT_EQ(std::distance(copy.begin(), copy.end()), 2);
    EXPECT_EQ(static_cast<const TurnTranscript::Items&>(copy), transcript.items());
    copy.push_back(tr::UserMessage::from_text("three"));
    EXPECT_EQ(copy.size(), 3u);
    EXPECT_EQ(transcript.size(), 2u);
    EXPECT_EQ(request.size(), 2u);
  }
}

}  // namespace
}  // namespace kelvo_core::runtime
