#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kelvo_api/chrome.hpp"
#include "kelvo_base/async.hpp"
#include "kelvo_base/json_record.hpp"

namespace kelvo_api::chrome {
namespace {

using namespace std::chrono_literals;
using kelvo_base::from_json_text;
using kelvo_base::Json;
using kelvo_base::parse_json;
using kelvo_base::Task;
using kelvo_base::to_json_string;

constexpr auto kForever = std::chrono::hours(1);

// ---------------------------------------------------------------------------
// Records and pure helpers

TEST(ChromeRecords, TabsAndStatusWriteEveryKey) {
  ChromeTab tab = from_json_text<ChromeTab>(R"({"id":7,"url":"https://example.com","extra":true})");
  EXPECT_EQ(to_json_string(tab),
            R"({"id":7,"windowId":null,"title":null,"url":"https://example.com","favIconUrl":null,"active":false})");
  ChromeTab full{-3, 2, "Docs", "https://d", "https://d/f.ico", true};
  EXPECT_EQ(from_json_text<ChromeTab>(to_json_string(full)), full);

  struct Case {
    const char* text;
    const char* error;
  } refusals[] = {
      {R"({"title":"x"})", "missing field `id`"},
      {R"({"id":"7"})", R"(invalid type: string "7", expected i64)"},
      {R"({"id":1,"active":null})", "invalid type: null, expected a boolean"},
  };
  for (const Case& c : refusals) {
    try {
      (void)from_json_text<ChromeTab>(c.text);
      ADD_FAILURE() << c.text << " was read";
    } catch (const kelvo_base::JsonError& e) {
      EXPECT_STREQ(e.what(), c.error) << c.text;
    }
  }

  EXPECT_EQ(to_json_string(ChromeStatus{}),
            R"({"connected":false,"clientCount":0,"enabled":false,"capabilities":[],"mode":"assist",)"
            R"("activeTab":null,"browser":null,"lastError":null,"remoteAddr":null})");
  std::string with_unknown_key = to_json_string(ChromeStatus{});
  with_unknown_key.insert(1, R"("new":1,)");
  EXPECT_EQ(from_json_text<ChromeStatus>(with_unknown_key), ChromeStatus{});
}

TEST(ChromeRecords, PermissionModeParsing) {
  struct Case {
    const char* text;
    std::optional<ChromePermissionMode> mode;
  } cases[] = {
      {"observe", ChromePermissionMode::Observe}, {"  control\t", ChromePermissionMode::Control},
      {"ASSIST", ChromePermissionMode::Assist},   {"", std::nullopt},
      {"observer", std::nullopt},                 {"ob serve", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_permission_mode(c.text), c.mode) << '"' << c.text << '"';
  EXPECT_THROW((void)from_json_text<ChromePermissionMode>(R"("Assist")"), kelvo_base::JsonError);
  EXPECT_EQ(unknown_permission_mode_message("drive \"fast\""),
            R"(unknown chrome permission mode "drive \"fast\""; expected observe, assist, or control)");
}

TEST(ChromeRecords, ExtensionFramesAreTypedObjectsWithoutJsonRpcKeys) {
  struct Case {
    const char* message;
    bool extension;
  } cases[] = {
      {R"({"type":"hello"})", true},
      {R"({"type":null,"id":"rc-1"})", true},
      {R"({"type":"x","method":"thread/start"})", false},
      {R"({"jsonrpc":"2.0","type":"x"})", false},
      {R"({"id":1})", false},
      {R"(["type"])", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_extension_frame(parse_json(c.message)), c.extension) << c.message;
}

TEST(ChromeRecords, StringArrayKeepsOnlyStrings) {
  EXPECT_EQ(string_array(parse_json(R"(["tabs",1,null,"debug",["x"]])")),
            (std::vector<std::string>{"tabs", "debug"}));
  EXPECT_TRUE(string_array(parse_json(R"({"a":"b"})")).empty());
  EXPECT_TRUE(string_array(Json()).empty());
}

TEST(ChromeRecords, ErrorsCarryTheirMessageAndCode) {
  struct Case {
    ChromeError error;
    const char* message;
    std::int32_t code;
  } cases[] = {
      {ChromeError(ChromeErrorKind::NotConnected), "no Chrome extension is connected", -32010},
      {ChromeError(ChromeErrorKind::NotEnabled), "Chrome tools are not enabled for this session", -32011},
      {ChromeError(ChromeErrorKind::Rejected, "page is private"), "browser action rejected: page is private", -32012},
      {ChromeError(ChromeErrorKind::TimedOut), "Chrome extension did not respond in time", -32013},
      {ChromeError(ChromeErrorKind::Disconnected), "Chrome extension disconnected before responding", -32014},
      {ChromeError(ChromeErrorKind::Extension, "no tab 9"), "Chrome extension error: no tab 9", -32015},
  };
  for (const Case& c : cases) {
    EXPECT_STREQ(c.error.what(), c.message);
    EXPECT_EQ(c.error.jsonrpc_code(), c.code) << c.message;
  }
}

// ---------------------------------------------------------------------------
// The bridge

Json hello(const char* capabilities = R"(["tabs"])") {
  return parse_json(std::string(R"({"type":"hello","capabilities":)") + capabilities + "}");
}

Json result_frame(const std::string& id, const char* rest) {
  return parse_json(R"({"type":"command/result","id":")" + id + "\"" + rest + "}");
}

// A command's outcome: its result as JSON text, or its failure's message.
struct Outcome {
  std::string text;
  std::optional<ChromeErrorKind> kind;
};

Task<Outcome> outcome_of(std::shared_ptr<ChromeBridge> bridge, std::string type, Json params) {
  try {
    Json result = co_await bridge->dispatch(std::move(type), std::move(params));
    co_return Outcome{to_json_string(result), std::nullopt};
  } catch (const ChromeError& e) {
    co_return Outcome{e.what(), e.kind()};
  }
}

// The next frame in an outbox, as text.
Task<std::string> next_frame(kelvo_base::UnboundedReceiver<Json>& outbox) {
  std::optional<Json> frame = co_await kelvo_base::timeout(kForever, outbox.recv());
  co_return frame ? to_json_string(*frame) : "<closed>";
}

class ChromeBridgeTest : public ::testing::Test {
 protected:
  kelvo_base::Runtime runtime{kelvo_base::RuntimeOptions{.worker_threads = 2}};
  std::shared_ptr<ChromeBridge> bridge = std::make_shared<ChromeBridge>();
};

TEST_F(ChromeBridgeTest, DispatchNeedsAnEnabledBridgeWithAClient) {
  EXPECT_EQ(runtime.block_on(outcome_of(bridge, "tabs/list", Json::object())).kind, ChromeErrorKind::NotConnected);
  ClientRegistration client = bridge->register_client("127.0.0.1:5000", hello());
  bridge->set_enabled(false);
  EXPECT_EQ(runtime.block_on(outcome_of(bridge, "tabs/list", Json::object())).kind, ChromeErrorKind::NotEnabled);
  EXPECT_EQ(client.outbox.try_recv(), std::nullopt) << "nothing is sent while disabled";

  bridge->set_enabled(true);
  client.outbox = kelvo_base::unbounded_channel<Json>().second;  // the connection's writer is gone
  EXPECT_EQ(runtime.block_on(outcome_of(bridge, "tabs/list", Json::object())).kind, ChromeErrorKind::Disconnected);
}

TEST_F(ChromeBridgeTest, CommandsGoToTheFirstClientAndComeBackByRequestId) {
  runtime.block_on([](std::shared_ptr<ChromeBridge> bridge) -> Task<void> {
    ClientRegistration first = bridge->register_client("127.0.0.1:5000", hello());
    ClientRegistration second = bridge->register_client("127.0.0.1:5001", hello());

    auto closing = kelvo_base::spawn(
        outcome_of(bridge, "tab/close", parse_json(R"({"id":"x","type":"y","tabId":5})")));
    EXPECT_EQ(co_await next_frame(first.outbox), R"({"type":"tab/close","id":"rc-1","tabId":5})");
    bridge->ingest_frame(true, first.client_id, result_frame("rc-1", R"(,"ok":true,"result":{"closed":[5]})"));
    Outcome closed = co_await closing.join();
    EXPECT_EQ(closed.text, R"({"closed":[5]})");

    // The numbers keep growing when another client takes over.
    bridge->unregister_client(first.client_id);
    auto listing = kelvo_base::spawn(outcome_of(bridge, "tabs/list", Json::array({1})));
    EXPECT_EQ(co_await next_frame(second.outbox), R"({"type":"tabs/list","id":"rc-2"})");
    bridge->ingest_frame(true, second.client_id, result_frame("rc-2", R"(,"ok":true)"));
    EXPECT_EQ((co_await listing.join()).text, "null");
  }(bridge));
}

TEST_F(ChromeBridgeTest, FailuresReportedByTheExtension) {
  struct Case {
    const char* rest;
    const char* message;
  } cases[] = {
      {R"(,"ok":false)", "Chrome extension error: unknown extension error"},
      {R"(,"ok":false,"error":"no tab 9")", "Chrome extension error: no tab 9"},
      {R"(,"ok":"true","result":1)", "Chrome extension error: unknown extension error"},
      {R"(,"error":{"code":1})", "Chrome extension error: unknown extension error"},
  };
  ClientRegistration client = bridge->register_client("127.0.0.1:5000", hello());
  for (const Case& c : cases) {
    Outcome outcome = runtime.block_on([](std::shared_ptr<ChromeBridge> bridge, ClientRegistration& client,
                                          const char* rest) -> Task<Outcome> {
      auto command = kelvo_base::spawn(outcome_of(bridge, "tab/open", Json::object()));
      Json frame = *co_await kelvo_base::timeout(kForever, client.outbox.recv());
      bridge->ingest_frame(true, client.client_id, result_frame(std::string(frame.at("id").as_str().value()), rest));
      co_return co_await command.join();
    }(bridge, client, c.rest));
    EXPECT_EQ(outcome.text, c.message) << c.rest;
    EXPECT_EQ(outcome.kind, ChromeErrorKind::Extension) << c.rest;
  }
}

TEST_F(ChromeBridgeTest, ResultIsAcceptedOnlyFromTheConnectionTheCommandWentTo) {
  runtime.block_on([](std::shared_ptr<ChromeBridge> bridge) -> Task<void> {
    ClientRegistration target = bridge->register_client("127.0.0.1:5000", hello());
    ClientRegistration other = bridge->register_client("127.0.0.1:5001", hello());
    auto command = kelvo_base::spawn(outcome_of(bridge, "page/getText", Json::object()));
    EXPECT_EQ(co_await next_frame(target.outbox), R"({"type":"page/getText","id":"rc-1"})");

    bridge->ingest_frame(true, other.client_id, result_frame("rc-1", R"(,"ok":true,"result":"forged")"));
    // The same id on a connection that never said hello is not the target either.
    bridge->ingest_frame(false, target.client_id, result_frame("rc-1", R"(,"ok":true,"result":"forged")"));
    bridge->ingest_frame(true, target.client_id, result_frame("rc-99", R"(,"ok":true,"result":"stray")"));
    co_await kelvo_base::sleep(20ms);
    EXPECT_FALSE(command.is_finished()) << "a result from another connection must not complete the command";

    bridge->ingest_frame(true, target.client_id, result_frame("rc-1", R"(,"ok":true,"result":"page text")"));
    EXPECT_EQ((co_await command.join()).text, R"("page text")");
    // A second answer to a finished command is ignored.
    bridge->ingest_frame(true, target.client_id, result_frame("rc-1", R"(,"ok":true,"result":"again")"));
    EXPECT_EQ(other.outbox.try_recv(), std::nullopt);
  }(bridge));
}

TEST_F(ChromeBridgeTest, DisconnectFailsWaitingCommandsAtOnce) {
  runtime.block_on([](std::shared_ptr<ChromeBridge> bridge) -> Task<void> {
    ClientRegistration only = bridge->register_client("127.0.0.1:5000", hello());
    auto command = kelvo_base::spawn(outcome_of(bridge, "tabs/list", Json::object()));
    (void)co_await next_frame(only.outbox);
    bridge->unregister_client(only.client_id);
    Outcome outcome = co_await kelvo_base::timeout(kForever, command.join());
    EXPECT_EQ(outcome.kind, ChromeErrorKind::Extension);
    EXPECT_EQ(outcome.text, "Chrome extension error: extension disconnected");
    EXPECT_EQ(only.outbox.try_recv(), std::nullopt) << "no cancel frame for a command that was answered";

    // With other clients still there, the commands of the one that left
    // cannot be answered by anybody else either.
    ClientRegistration a = bridge->register_client("127.0.0.1:5001", hello());
    ClientRegistration b = bridge->register_client("127.0.0.1:5002", hello());
    auto orphan = kelvo_base::spawn(outcome_of(bridge, "tabs/list", Json::object()));
    (void)co_await next_frame(a.outbox);
    bridge->unregister_client(a.client_id);
    EXPECT_EQ((co_await kelvo_base::timeout(kForever, orphan.join())).text,
              "Chrome extension error: extension disconnected");
    EXPECT_EQ(bridge->status().client_count, 1u);
  }(bridge));
}

TEST_F(ChromeBridgeTest, TimedOutOrAbandonedCommandsAreCancelled) {
  auto quick = std::make_shared<ChromeBridge>(30ms);
  runtime.block_on([](std::shared_ptr<ChromeBridge> bridge) -> Task<void> {
    ClientRegistration client = bridge->register_client("127.0.0.1:5000", hello());
    Outcome outcome = co_await outcome_of(bridge, "page/snapshot", Json::object());
    EXPECT_EQ(outcome.kind, ChromeErrorKind::TimedOut);
    EXPECT_EQ(outcome.text, "Chrome extension did not respond in time");
    EXPECT_EQ(co_await next_frame(client.outbox), R"({"type":"page/snapshot","id":"rc-1"})");
    EXPECT_EQ(co_await next_frame(client.outbox), R"({"type":"command/cancel","targetId":"rc-1"})");
    EXPECT_EQ(client.outbox.try_recv(), std::nullopt) << "exactly one cancel frame";
  }(quick));

  // A caller that stops waiting withdraws its command the same way.
  runtime.block_on([](std::shared_ptr<ChromeBridge> bridge) -> Task<void> {
    ClientRegistration client = bridge->register_client("127.0.0.1:5000", hello());
    auto command = kelvo_base::spawn(outcome_of(bridge, "debug/attach", Json::object()));
    EXPECT_EQ(co_await next_frame(client.outbox), R"({"type":"debug/attach","id":"rc-1"})");
    command.abort();
    EXPECT_EQ(co_await next_frame(client.outbox), R"({"type":"command/cancel","targetId":"rc-1"})");
    // The late answer finds nothing to complete.
    bridge->ingest_frame(true, client.client_id, result_frame("rc-1", R"(,"ok":true)"));
  }(bridge));
}

TEST_F(ChromeBridgeTest, StatusFollowsTheFirstClientsFrames) {
  ClientRegistration first = bridge->register_client("127.0.0.1:5000", hello(R"(["tabs",3,"debug"])"));
  ClientRegistration second = bridge->register_client("10.0.0.2:6000", hello(R"(["other"])"));
  bridge->set_mode(ChromePermissionMode::Control);

  bridge->ingest_frame(true, first.client_id,
                       parse_json(R"({"type":"state","state":{"activeTab":{"id":4,"title":"Docs","active":true}}})"));
  ChromeStatus status = bridge->status();
  EXPECT_EQ(to_json_string(status),
            R"({"connected":true,"clientCount":2,"enabled":true,"capabilities":["tabs","debug"],"mode":"control",)"
            R"("activeTab":{"id":4,"windowId":null,"title":"Docs","url":null,"favIconUrl":null,"active":true},)"
            R"("browser":null,"lastError":null,"remoteAddr":"127.0.0.1:5000"})");

  struct Step {
    const char* frame;
    bool registered;
    std::optional<std::int64_t> tab_id;  // the active tab after the frame
    std::vector<std::string> capabilities;
  };
  const Step steps[] = {
      {R"({"type":"tab/updated","tab":{"id":9}})", true, 9, {"tabs", "debug"}},
      {R"({"type":"tab/updated","tab":{"id":"nine"}})", true, std::nullopt, {"tabs", "debug"}},
      {R"({"type":"tab/updated","tab":{"id":10}})", false, std::nullopt, {"tabs", "debug"}},
      {R"({"type":"tab/updated","tab":{"id":11}})", true, 11, {"tabs", "debug"}},
      {R"({"type":"state","state":{}})", true, std::nullopt, {"tabs", "debug"}},
      {R"({"type":"hello","capabilities":["recording"]})", true, std::nullopt, {"recording"}},
      {R"({"type":"hello"})", true, std::nullopt, {}},
      {R"({"type":7,"capabilities":["x"]})", true, std::nullopt, {}},
      {R"(["hello"])", true, std::nullopt, {}},
  };
  for (const Step& step : steps) {
    bridge->ingest_frame(step.registered, first.client_id, parse_json(step.frame));
    status = bridge->status();
    EXPECT_EQ(status.active_tab ? std::optional<std::int64_t>(status.active_tab->id) : std::nullopt, step.tab_id)
        << step.frame;
    EXPECT_EQ(status.capabilities, step.capabilities) << step.frame;
  }

  bridge->unregister_client(first.client_id);
  status = bridge->status();
  EXPECT_EQ(status.remote_addr, "10.0.0.2:6000");
  EXPECT_EQ(status.capabilities, std::vector<std::string>{"other"});
  bridge->unregister_client(second.client_id);
  ChromeStatus empty;
  empty.enabled = true;
  empty.mode = ChromePermissionMode::Control;
  EXPECT_EQ(bridge->status(), empty);
}

TEST(ChromeProcessBridge, OneSharedBridgeStartsEnabledInAssistMode) {
  EXPECT_EQ(bridge(), bridge());
  ChromeStatus status = bridge()->status();
  EXPECT_TRUE(status.enabled);
  EXPECT_EQ(status.mode, ChromePermissionMode::Assist);
}

}  // namespace
}  // namespace kelvo_api::chrome
