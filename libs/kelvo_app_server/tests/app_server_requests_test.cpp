// Request lines in, response lines out, through the in-process client.
#include <gtest/gtest.h>

#include "kelvo_app_server/tests/app_server_fixture.hpp"

namespace kelvo_app_server::testing {
namespace {

// Sends raw request lines and compares the answers as text, so key order, spacing and message
// wording are pinned along with the codes. The rows run in order against the fixture's one server.
// The ids they name, such as `none`, `nothing` and `idle`, are never created here, so the answers
// for unknown threads do not depend on an earlier row.
TEST_F(AppServerTest, EnvelopeAndParameterErrors) {
  // The rows also fix the order of checks. An unknown method is refused before its params matter,
  // null params count as missing ones, and a wrong kind or a missing, repeated or unknown value is
  // reported before a thread is looked up. Unknown threads do not fail alike: `thread/read` and
  // `thread/resume` answer with a null thread, `thread/state` gives -32602 and `thread/unload`
  // gives -32002.
  struct Case {
    const char* name;
    // Many rows leave out `jsonrpc` and are still served, while the answer carries it regardless.
    const char* in;
    // Null means that only the start of the answer is checked; otherwise the whole line must
    // match.
    const char* out;
  } cases[] = {
      {"unknown method", R"({"jsonrpc":"2.0","id":1,"method":"nope"})",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"Method not found"}})"},
      {"method in other case", R"({"id":2,"method":"Initialize"})",
       R"({"jsonrpc":"2.0","id":2,"error":{"code":-32601,"message":"Method not found"}})"},
      {"trailing space", R"({"id":3,"method":"thread/read ","params":{"threadId":1}})",
       R"({"jsonrpc":"2.0","id":3,"error":{"code":-32601,"message":"Method not found"}})"},
      {"bridge-only method without a bridge", R"({"id":4,"method":"turn/follow_up","params":{}})",
       R"({"jsonrpc":"2.0","id":4,"error":{"code":-32601,"message":"Method not found"}})"},
      {"missing params", R"({"id":5,"method":"thread/read"})",
       R"({"jsonrpc":"2.0","id":5,"error":{"code":-32602,"message":"Missing params"}})"},
      {"null params", R"({"id":6,"method":"thread/read","params":null})",
       R"({"jsonrpc":"2.0","id":6,"error":{"code":-32602,"message":"Missing params"}})"},
      {"params of the wrong kind", R"({"id":7,"method":"thread/read","params":"t1"})",
       R"({"jsonrpc":"2.0","id":7,"error":{"code":-32602,"message":"Invalid params: invalid type: string \"t1\", expected struct ThreadReadParams"}})"},
      {"missing key", R"({"id":8,"method":"turn/start","params":{}})",
       R"({"jsonrpc":"2.0","id":8,"error":{"code":-32602,"message":"Invalid params: missing field `threadId`"}})"},
      {"input item of an unknown type",
       R"({"id":"i","method":"turn/start","params":{"threadId":"t","input":[{"type":"input_text","text":"hi"}]}})",
       R"({"jsonrpc":"2.0","id":"i","error":{"code":-32602,"message":"Invalid params: unknown variant `input_text`, expected one of `text`, `image`, `input_image`"}})"},
      {"key twice", R"({"id":9,"method":"thread/read","params":{"threadId":"a","threadId":"b"}})",
       R"({"jsonrpc":"2.0","id":9,"error":{"code":-32602,"message":"Invalid params: duplicate field `threadId`"}})"},
      {"malformed line", R"({"id":10,"method":)",
       nullptr},
      {"batch", R"([{"jsonrpc":"2.0","id":11,"method":"initialize"}])",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error: invalid type: map, expected a string"}})"},
      {"no id", R"({"method":"thread/read","params":{"threadId":"t"},"id":null})",
       R"({"jsonrpc":"2.0","id":null,"result":{"thread":null,"lifecycle":{"records":[],"corruptRecordCount":0}}})"},
      {"bad thread id never reaches the store", R"({"id":"x","method":"thread/read","params":{"threadId":"../etc"}})",
       R"({"jsonrpc":"2.0","id":"x","error":{"code":-32602,"message":"invalid saved thread id","data":{"details":"invalid saved thread id"}}})"},
      {"empty allow-list", R"({"id":12,"method":"thread/start","params":{"workspaceId":"w","toolAllowlist":[]}})",
       R"({"jsonrpc":"2.0","id":12,"error":{"code":-32602,"message":"Invalid params: toolAllowlist must be omitted or non-empty; an empty array would advertise every tool"}})"},
      {"unknown workspace", R"({"id":13,"method":"thread/start","params":{"workspaceId":"ws_none"}})",
       R"({"jsonrpc":"2.0","id":13,"error":{"code":-32602,"message":"unknown workspaceId"}})"},
      {"interrupt of an idle thread", R"({"id":14,"method":"turn/interrupt","params":{"threadId":"idle"}})",
       R"({"jsonrpc":"2.0","id":14,"error":{"code":-32602,"message":"no active turn for thread \"idle\"","data":{"details":"no active turn for thread \"idle\""}}})"},
      {"turn on an unknown thread", R"({"id":15,"method":"turn/start","params":{"threadId":"nothing","prompt":"hi"}})",
       R"({"jsonrpc":"2.0","id":15,"error":{"code":-32602,"message":"thread not found: nothing","data":{"details":"thread not found: nothing"}}})"},
      {"workspace without roots", R"({"id":16,"method":"workspace/create","params":{"roots":[]}})",
       R"({"jsonrpc":"2.0","id":16,"error":{"code":-32602,"message":"workspace/create requires at least one root"}})"},
      {"history of an unknown thread", R"({"id":17,"method":"thread/history/read","params":{"threadId":"none"}})",
       R"({"jsonrpc":"2.0","id":17,"result":{"thread":null,"before":null,"hasMore":false}})"},
      {"resume of an unknown thread", R"({"id":18,"method":"thread/resume","params":{"threadId":"none"}})",
       R"({"jsonrpc":"2.0","id":18,"result":{"thread":null,"before":null,"hasMore":false,"lifecycle":{"records":[],"corruptRecordCount":0}}})"},
      {"state without params", R"({"id":19,"method":"thread/state"})",
       R"({"jsonrpc":"2.0","id":19,"result":{"mode":"default","pendingPlanExit":null}})"},
      {"state of an unknown thread", R"({"id":20,"method":"thread/state","params":{"threadId":"none"}})",
       R"({"jsonrpc":"2.0","id":20,"error":{"code":-32602,"message":"thread not found: none"}})"},
      {"mode of an unknown thread", R"({"id":21,"method":"thread/set_mode","params":{"threadId":"none","mode":"plan"}})",
       R"({"jsonrpc":"2.0","id":21,"error":{"code":-32602,"message":"thread not found: none"}})"},
      {"unknown approval", R"({"id":22,"method":"thread/resolve_approval","params":{"approvalId":"a","approved":true}})",
       R"({"jsonrpc":"2.0","id":22,"result":{"resolved":false}})"},
      {"unknown external tool request", R"({"id":24,"method":"tools/resolve","params":{"requestId":"r","output":"x"}})",
       R"({"jsonrpc":"2.0","id":24,"result":{"resolved":false}})"},
      {"subscribe params only as an object",
       R"({"id":25,"method":"thread/events/subscribe","params":["t","topic","prompt"]})",
       R"({"jsonrpc":"2.0","id":25,"error":{"code":-32602,"message":"Invalid params: invalid type: sequence, expected struct ThreadEventSubscribeParams"}})"},
      {"publish without subscribers", R"({"id":26,"method":"thread/events/publish","params":{"topic":"t","message":""}})",
       R"({"jsonrpc":"2.0","id":26,"result":{"queuedSubscriptions":0}})"},
      {"list of an unknown thread", R"({"id":27,"method":"thread/events/list","params":{"threadId":"none"}})",
       R"({"jsonrpc":"2.0","id":27,"result":{"subscriptions":[]}})"},
      {"no pending plan exit", R"({"id":28,"method":"thread/exit_plan","params":{"requestId":"r","approved":true}})",
       R"({"jsonrpc":"2.0","id":28,"result":{"resolved":false,"mode":"default"}})"},
      {"unload of an unknown thread", R"({"id":29,"method":"thread/unload","params":{"threadId":"none"}})",
       R"({"jsonrpc":"2.0","id":29,"error":{"code":-32002,"message":"thread not found"}})"},
      {"no sub-agent types registered", R"({"id":30,"method":"agents/list","params":[1]})",
       R"({"jsonrpc":"2.0","id":30,"result":{"agents":[]}})"},
      {"answers are required", R"({"id":23,"method":"thread/resolve_user_input","params":{"requestId":"r"}})",
       R"({"jsonrpc":"2.0","id":23,"error":{"code":-32602,"message":"Invalid params: missing field `answers`"}})"},
  };
  for (const auto& c : cases) {
    // A batch array is answered as one parse error with a null id, so the id 11 inside it is not
    // echoed. The row with `"id":null` still gets a full result, which shows that a null id is
    // answered and not dropped as a notification.
    std::string got = exchange(c.in);
    // Only the malformed line takes the other branch. Its id 10 stands before the point where the
    // text breaks off, yet the answer must carry a null id, because the line never became a
    // request.
    if (c.out) {
      EXPECT_EQ(got, c.out) << c.name;
    } else {
      // Searching backwards from position 0 can match only at index 0, so this is a starts-with
      // test: 0 on a match, npos otherwise. The parser's own wording after the prefix stays open,
      // and the full answer is printed on failure.
      EXPECT_EQ(got.rfind(R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error: )", 0), 0u)
          << c.name << ": " << got;
    }
  }
}

// Methods whose params share one layout still name their own record.
TEST_F(AppServerTest, ParamsErrorsNameTheMethodsOwnRecord) {
  // Pairs a method with the record name its error must show. A method that borrowed the record of
  // a sibling with the same layout, say `thread/delete` reporting `ThreadArchiveParams`, would
  // fail here.
  const std::pair<const char*, const char*> cases[] = {
      {"tasks/get", "TasksGetParams"},
      {"thread/archive", "ThreadArchiveParams"},
      {"thread/delete", "ThreadDeleteParams"},
      {"thread/fork_status", "ThreadForkStatusParams"},
      {"thread/goal/get", "ThreadGoalGetParams"},
      {"thread/goal/clear", "ThreadGoalClearParams"},
      {"plan/review/read", "PlanReviewReadParams"},
      {"plan/review/approve", "PlanReviewApproveParams"},
      {"settings/set_search_index", "SettingsSetSearchIndexParams"},
      {"settings/set_file_backed_dynamic_context", "SettingsSetFileBackedDynamicContextParams"},
  };
  for (const auto& [method, record] : cases) {
    // The string "x" is refused for its kind before a field is looked at, so one bad value serves
    // for records with different fields. For `tasks/get` the message ends in `expected struct
    // TasksGetParams`. The raw strings on both sides of `method` supply its quotes.
    EXPECT_EQ(exchange(std::string(R"({"id":1,"method":")") + method + R"(","params":"x"})"),
              std::string(R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"Invalid params: invalid type: string \"x\", expected struct )") +
                  record + R"("}})")
        << method;
  }
}

TEST_F(AppServerTest, HistoryParamsRefuseUnknownKeys) {
  // `threadId` is present and is a string, which leaves the extra `cursor` as the only reason to
  // refuse.
  auto response = call(R"({"id":1,"method":"thread/history/read","params":{"threadId":"t","cursor":"c"}})");
  const auto& message = response.at("error").at("message").get_string();
  // Only the beginning of the message is compared, so whatever follows the name of the refused key
  // may change freely.
  EXPECT_EQ(message.rfind("Invalid params: unknown field `cursor`", 0), 0u) << message;
}

// An unknown method is enough here: the request gets an error that carries its id, without needing
// params or a thread.
TEST_F(AppServerTest, IdsOfEveryKindAreEchoed) {
  // The entries are JSON source text, already in the compact form the serializer writes. An added
  // entry must be written the same way, because a space after a comma would make the text
  // comparison below fail even for an equal value.
  for (const char* id : {"null", "0", "-7", "1.5", "\"s\"", "true", "[1,{\"a\":null}]", "{\"k\":\"v\"}"}) {
    std::string line = std::string(R"({"jsonrpc":"2.0","method":"nope","id":)") + id + "}";
    auto response = call(line);
    // Serializing the echoed id again shows that its kind survived: `0` must not come back as
    // `"0"`, `1.5` must not be rounded, and the null nested in the array must still be there.
    EXPECT_EQ(kelvo_base::to_json_string(response.at("id")), id);
    EXPECT_EQ(response.at("error").at("code"), kelvo_base::Json(-32601));
  }
}

TEST_F(AppServerTest, InitializeIgnoresWhateverParamsCome) {
  // The fragments are spliced in right after the method, so the non-empty ones bring their own
  // comma. The empty one yields `{"id":"i","method":"initialize"}` with no params key, and the
  // fourth yields params of 7, which a method that read its params would refuse.
  for (const char* params : {"", R"(,"params":null)", R"(,"params":[1])", R"(,"params":7)", R"(,"params":{"x":1})"}) {
    auto response = call(std::string(R"({"id":"i","method":"initialize")") + params + "}");
    const auto& result = response.at("result");
    EXPECT_EQ(result.at("backend"), kelvo_base::Json("kelvo")) << params;
    EXPECT_EQ(result.at("provider"), kelvo_base::Json("mock"));
    EXPECT_EQ(result.at("model"), kelvo_base::Json("mock"));
    // The working directory depends on where the tests run, so only its kind is checked.
    EXPECT_TRUE(result.at("cwd").is_string());
    // `find` gives a null pointer for an absent key, so this demands that the key is left out, not
    // that it is present with a null value.
    EXPECT_EQ(result.find("backendCapabilities"), nullptr);
  }
}

}  // namespace
}  // namespace kelvo_app_server::testing

namespace kelvo_app_server::testing {
namespace {

// The steps depend on their order: the counters are read after the one drain, and node status is
// asked both before and after an identity is set.
TEST_F(AppServerTest, SystemMethodsAndDrainCounters) {
  EXPECT_EQ(exchange(R"({"id":1,"method":"node/status"})"), R"({"jsonrpc":"2.0","id":1,"result":{"served":false}})");
  // Without params the method is refused, though the empty object sent further down is enough for
  // it.
  EXPECT_EQ(exchange(R"({"id":2,"method":"lifecycle/metrics"})"),
            R"({"jsonrpc":"2.0","id":2,"error":{"code":-32602,"message":"Missing params"}})");
  // No turn has been started in this test, so a drain with a timeout of zero still ends as `clean`
  // and not as an exceeded deadline.
  EXPECT_EQ(exchange(R"({"id":3,"method":"runtime/drain","params":{"timeoutMs":0}})"),
            R"({"jsonrpc":"2.0","id":3,"result":{"status":"clean"}})");
  // `auto` copies the metrics out of the temporary response, which is gone after this statement.
  // The refused call above must leave no trace in the counters: one drain, one clean shutdown, no
  // deadline exceeded.
  auto metrics = call(R"({"id":4,"method":"lifecycle/metrics","params":{}})").at("result").at("metrics");
  EXPECT_EQ(metrics.at("shutdownDrainCount"), kelvo_base::Json(1));
  EXPECT_EQ(metrics.at("cleanShutdownCount"), kelvo_base::Json(1));
  EXPECT_EQ(metrics.at("deadlineExceededCount"), kelvo_base::Json(0));

  server_->set_node_identity({"n1", "laptop", "fp", std::nullopt, "kelvo.agent-node.v1", std::nullopt});
  // The first identity stays in force: after this second call the status still reports `n1` and
  // `laptop`. The two empty optionals of the first one do not show up in the answer as keys, not
  // even with null.
  server_->set_node_identity({"n2", "other", "fp2", std::nullopt, "kelvo.agent-node.v1", std::nullopt});
  EXPECT_EQ(exchange(R"({"id":5,"method":"node/status"})"),
            R"({"jsonrpc":"2.0","id":5,"result":{"served":true,"node":{"nodeId":"n1","name":"laptop","fingerprint":"fp","protocolVersion":"kelvo.agent-node.v1"}}})");
}

}  // namespace
}  // namespace kelvo_app_server::testing
