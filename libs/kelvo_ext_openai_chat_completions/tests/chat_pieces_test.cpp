// A long transcript's messages written in pieces on several threads send
// the bytes, and keep the messages for the next request, that one walk over
// them does.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "kelvo_api/tools.hpp"
#include "kelvo_base/async.hpp"
#include "kelvo_base/async/quiet.hpp"
#include "kelvo_base/json_direct.hpp"
#include "kelvo_ext_openai_chat_completions/chat_messages.hpp"
#include "kelvo_ext_openai_chat_completions/chat_request.hpp"

namespace {

using namespace kelvo_ext_openai_chat_completions;
using kelvo_base::Json;
namespace tr = kelvo_api::transcript;

struct Written {
  std::string text;
  std::vector<kelvo_http_kit::BodySpan> spans;
  std::string whole() const { return kelvo_http_kit::joined_body(text, spans); }
  // The texts left in their buffers, by where they fall in the whole.
  std::vector<std::tuple<std::size_t, const std::string*, std::size_t>> escaped() const {
    std::vector<std::tuple<std::size_t, const std::string*, std::size_t>> out;
    std::size_t shift = 0;
    for (const auto& span : spans) {
      if (!span.raw) out.emplace_back(span.at + shift, span.owner.get(), span.text.size());
      shift += span.size;
    }
    return out;
  }
  // Every span as it goes out.
  std::vector<std::tuple<std::size_t, bool, std::string, std::size_t>> sent() const {
    std::vector<std::tuple<std::size_t, bool, std::string, std::size_t>> out;
    for (const auto& span : spans) out.emplace_back(span.at, span.raw, std::string(span.text), span.size);
    return out;
  }
};

const kelvo_api::tool_schema::ToolNameMapper kNames{};

Written one_walk(const AgentInferenceRequest& request, const std::shared_ptr<const void>& by) {
  Written w;
  write_chat_messages(w.text, request, kNames, w.spans, by, take_kept_messages(request, by));
  return w;
}

Written in_pieces(const AgentInferenceRequest& request, const std::shared_ptr<const void>& by,
                  const std::vector<std::size_t>& starts) {
  Written w;
  write_chat_messages_in_pieces(w.text, request, kNames, w.spans, by, starts);
  return w;
}

tr::TranscriptItem user(std::string text) { return tr::UserMessage{std::move(text), {}}; }
tr::TranscriptItem answer(std::string text) { return tr::AssistantMessage{std::move(text), std::nullopt}; }
tr::TranscriptItem call(std::string id, std::string arguments = "{}") {
  return tr::ToolCallRecord{std::move(id), "read_file", std::move(arguments)};
}
tr::TranscriptItem result(std::string id, std::string text, std::optional<Json> payload = std::nullopt) {
  return tr::ToolResultRecord{std::move(id), std::nullopt, std::move(text), std::move(payload), false};
}
tr::TranscriptItem metadata(const char* text) {
  return tr::ProviderMetadata{kelvo_base::SharedJson(kelvo_base::parse_json(text))};
}

struct Case {
  const char* name;
  bool instructions;
  std::vector<tr::TranscriptItem> items;
};

std::vector<Case> cases() {
  const std::string long_text(kSpannedText + 3, 'l');
  const std::string big_arguments = R"({"content":")" + std::string(kSpannedText, 'x') + R"("})";
  const Json image{{"__view_image", Json{{"image_url", "data:image/png;base64,aGk="}}}};
  const char* reasoning = R"({"reasoning":"mulled","reasoning_field":"reasoning"})";
  return {
      {"reasoning, calls and records around every cut",
       true,
       {user("first"), tr::ReasoningSummary{"plan"}, call("c1"), result("c1", "r1"), answer("done"),
        // put onto the answer before the cut
        metadata(reasoning), user("second"), answer("thought"),
        // pending at the cut: dropped by the user message
        tr::ReasoningSummary{"never sent"}, metadata(reasoning),
        tr::UserMessage{"see", {tr::InputImage{"data:image/png;base64,AAAA"}}},
        // a call at the cut, its result after two more user messages
        call("c2"), user("third"), user("a steer"), result("c2", "late"), answer("z"),
        // a compaction just before a cut and one just after
        tr::ContextCompactionRecord{"summary"}, user("after"), tr::ContextCompactionRecord{"again"}, answer(long_text),
        user(long_text), call("c3", big_arguments), result("c3", "shot", image), tr::ErrorRecord{"oops"},
        tr::FileChangeRecord{"f.txt", "modified"}, user("once more"),
        // an id answered again: its later result is every call's
        call("c1", R"({"p":2})"), result("c1", "r1 again"), metadata(reasoning), answer("ok"), user("last")}},
      {"no instructions and nothing written before the first user message",
       false,
       {metadata(reasoning), tr::ReasoningSummary{"dropped"}, user("a"), answer("b"), user("c"), call("d1"),
        user("e"), answer("f")}},
      {"an assistant message first and calls at every cut",
       false,
       {answer("hello"), call("x1"), user("a"), call("x2"), result("x1", "one"), user("b"), call("x3"),
        result("x2", "two"), user("c"), result("x3", "three")}},
  };
}

// Every place a transcript can be cut, singly and all at once, against the
// one walk: the same bytes, the same texts left in their buffers at the same
// places, and messages kept for the next request that send what the one
// walk's keep sends, span for span.
TEST(ChatMessagesInPieces, WriteAndKeepWhatOneWalkDoes) {
  for (const Case& c : cases()) {
    AgentInferenceRequest request;
    request.model.model = "m";
    if (c.instructions) {
      request.instructions.system = "be brief";
      request.instructions.developer = "house rules";
    }
    for (const auto& item : c.items) request.transcript.push_back(item);
    std::vector<std::size_t> users;
    for (std::size_t i = 1; i < c.items.size(); ++i) {
      if (std::holds_alternative<tr::UserMessage>(c.items[i])) users.push_back(i);
    }
    std::vector<std::vector<std::size_t>> splits;
    for (std::size_t u : users) splits.push_back({0, u});
    std::vector<std::size_t> all{0};
    all.insert(all.end(), users.begin(), users.end());
    splits.push_back(all);
    for (const auto& starts : splits) {
      std::string what = std::string(c.name) + ", pieces at";
      for (std::size_t s : starts) what += " " + std::to_string(s);
      const auto by_walk = std::make_shared<int>(0);
      const auto by_pieces = std::make_shared<int>(0);
      const Written walked = one_walk(request, by_walk);
      const Written pieces = in_pieces(request, by_pieces, starts);
      EXPECT_EQ(pieces.whole(), walked.whole()) << what;
      EXPECT_EQ(pieces.escaped(), walked.escaped()) << what;

      AgentInferenceRequest next = request;
      next.transcript.push_back(answer("more"));
      next.transcript.push_back(user("next"));
      const Written walked_next = one_walk(next, by_walk);
      const Written pieces_next = one_walk(next, by_pieces);
      EXPECT_EQ(pieces_next.text, walked_next.text) << what;
      EXPECT_EQ(pieces_next.sent(), walked_next.sent()) << what;
      EXPECT_EQ(pieces_next.whole(), kelvo_base::to_json_string(Json(chat_messages(next, kNames)))) << what;
    }
  }
}

// On a runtime's worker a long thread's first request is written in pieces
// on the blocking pool's threads beside it: its body holds none of the
// messages, sends what its tree sends and counts the same tokens; what it
// keeps (on the pool too) serves the next request, which walks only the
// items after it.
TEST(ChatMessagesInPieces, ALongThreadsFirstRequestOnAWorker) {
  // Workers on demand: a runtime that counts its jobs, to wait for the keep.
  kelvo_base::Runtime runtime{kelvo_base::RuntimeOptions{.worker_threads = 2, .workers_on_demand = true}};
  runtime.block_on([]() -> kelvo_base::Task<void> {
    ChatCompletionsRequestConfig config;
    config.estimate_usage = true;
    AgentInferenceRequest request;
    request.model.model = "m";
    request.instructions.system = "be brief";
    request.tools = {kelvo_api::tools::ToolSpec{"read_file", "reads",
                                                kelvo_base::parse_json(R"({"type":"object","properties":{}})")}};
    const auto add_turns = [&](int from, int to) {
      for (int i = from; i < to; ++i) {
        const std::string n = std::to_string(i);
        request.transcript.push_back(user("turn " + n));
        if (i % 7 == 0) {
          request.transcript.push_back(tr::ReasoningSummary{"plan " + n});
          request.transcript.push_back(call("c" + n));
          request.transcript.push_back(result("c" + n, "read " + n));
        }
        request.transcript.push_back(answer("answer \"" + n + "\""));
        if (i % 5 == 0) request.transcript.push_back(metadata(R"({"reasoning":"why","reasoning_field":"reasoning"})"));
      }
    };
    const auto tree = [&] { return build_chat_request_body(config, request); };
    add_turns(0, 3000);
    EXPECT_GT(request.transcript.size(), spread_messages_from.load());
    {
      // Begun and let go of unwritten (the request failed before its
      // messages): what was begun ends before the request may go.
      PiecesAhead dropped = begin_pieces_ahead(request);
      EXPECT_TRUE(static_cast<bool>(dropped));
    }
    const SerializedChatRequest first = serialize_chat_request(config, request);
    EXPECT_TRUE(first.whole_body() == kelvo_base::to_json_string(tree().body));
    EXPECT_EQ(first.prompt_token_estimate, tree().prompt_token_estimate);
    EXPECT_LT(first.body.size(), 4096u);  // the messages went out as the pieces' spans

    // The long keep is made on the blocking pool, beside the answer's wait.
    EXPECT_TRUE(co_await kelvo_base::wait_until_jobs_done(std::chrono::seconds(30)));
    add_turns(3000, 3002);
    const SerializedChatRequest next = serialize_chat_request(config, request);
    EXPECT_TRUE(next.whole_body() == kelvo_base::to_json_string(tree().body));
    EXPECT_EQ(next.prompt_token_estimate, tree().prompt_token_estimate);
    EXPECT_LT(next.body.size(), 4096u);  // the kept messages, and the two turns written
    bool walked_whole = false;
    for (const auto& span : next.body_spans) walked_whole |= span.size > 200'000;  // a piece of the first
    EXPECT_FALSE(walked_whole);

    // A short thread's request is written by the one walk, into its body.
    AgentInferenceRequest short_thread = request;
    short_thread.transcript.edit().resize(40);
    short_thread.instructions.system = "another thread";
    const SerializedChatRequest short_sent = serialize_chat_request(config, short_thread);
    EXPECT_TRUE(short_sent.body_spans.empty());
  }());
}

}  // namespace
