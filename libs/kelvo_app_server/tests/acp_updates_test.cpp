// What the editor sees of a turn and of a stored thread, and what a prompt's
// content blocks become.
#include <gtest/gtest.h>

#include "kelvo_app_server/acp/updates.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_base/json_record.hpp"

namespace kelvo_app_server::acp {
namespace {

using kelvo_base::Json;
using kelvo_base::parse_json;
using kelvo_base::to_json_string;

std::string update_of(std::string method, std::string params) {
  kelvo_protocol::JsonRpcNotification note;
  note.method = std::move(method);
  note.params = parse_json(params);
  auto out = acp_session_update("s1", note);
  return out ? to_json_string(out->params) : "<none>";
}

TEST(AcpUpdates, ToolKindsFromNames) {
  // The odd cases fix the rules: "read_and_write" counts as a read, a "cua_" name is matched in
  // capitals too, and a bare "cua_" with nothing after it falls to execute.
  const std::pair<const char*, const char*> cases[] = {
      {"read_file", "read"},       {"apply_patch", "edit"},   {"delete_file", "delete"}, {"grep", "search"},
      {"shell", "execute"},        {"glob", "other"},         {"Bash", "other"},         {"cua_list_apps", "read"},
      {"cua_set_value", "execute"}, {"CUA_LIST_APPS", "read"}, {"read_and_write", "read"}, {"cua_", "execute"},
      {"run_command", "execute"},  {"execute_sql", "execute"},
  };
  for (const auto& [name, kind] : cases) EXPECT_EQ(tool_kind_for_name(name), kind) << name;
}

// A call's declared effect decides its kind; the name only fills in what the
// effect leaves open (a file change that deletes), or decides alone without one.
TEST(AcpUpdates, ToolKindsFromDeclaredEffects) {
  using kelvo_api::tools::ToolEffect;
  struct Case {
    const char* name;
    // Empty means that no effect was declared, which is not the same as a declared
    // ToolEffect::None. With None, "exec_command" is "other" even though its name suggests running
    // something.
    std::optional<ToolEffect> effect;
    const char* kind;
  };
  // Several names appear twice to show the effect winning. "write_stdin" is "edit" by name alone
  // but "execute" when it declares FeedsSessions, and "shell" turns from "execute" into "edit"
  // when it declares ChangesFiles.
  const Case cases[] = {
      {"run_tests", ToolEffect::RunsCommands, "execute"},  {"write_stdin", ToolEffect::FeedsSessions, "execute"},
      {"shell", ToolEffect::ChangesFiles, "edit"},         {"delete_file", ToolEffect::ChangesFiles, "delete"},
      {"exec_command", ToolEffect::None, "other"},         {"read_file", ToolEffect::None, "read"},
      {"run_tests", std::nullopt, "other"},                {"write_stdin", std::nullopt, "edit"},
      {"shell", std::nullopt, "execute"},
  };
  for (const Case& c : cases) EXPECT_EQ(tool_kind(c.name, c.effect), c.kind) << c.name;

  // The item's "effect" member reaches both updates of the call, and the
  // turn's end of a call left open keeps the kind it started with.
  const std::string item = R"({"type":"toolExecution","id":"i2","toolCallId":"c1","toolName":"run_tests",)"
                           R"("status":"inProgress","effect":"runs_commands"})";
  // "run_tests" would be "other" by its name, so "execute" can only come from the item's effect
  // member.
  const Json started = *tool_call_started(parse_json(item));
  EXPECT_EQ(started.at("kind"), Json("execute"));
  EXPECT_EQ(tool_call_completed(parse_json(item))->at("kind"), Json("execute"));
  OpenToolCalls calls;
  calls.track(started);
  // The tracker saw just the started update, which has no effect member, so the kind must have
  // been kept from it; working it out again from the title would give "other". at(0) throws on an
  // empty list instead of reading past its end.
  EXPECT_EQ(calls.take_unfinished().at(0).at("kind"), Json("execute"));
  // An effect this program does not know: the name decides.
  EXPECT_EQ(tool_call_completed(parse_json(R"({"type":"toolExecution","id":"i","toolCallId":"c","toolName":"shell",)"
                                           R"("status":"completed","effect":"teleports"})"))
                ->at("kind"),
            Json("execute"));
}

TEST(AcpUpdates, NotificationsBecomeSessionUpdates) {
  const std::pair<std::string, std::string> item_started_agent{
      "item/started", R"({"event":{"type":"itemStarted","item":{"type":"agentMessage","id":"i1","text":"hi"}}})"};
  // The item already has text, but its start sends nothing; the text reaches the editor through
  // the delta notifications below.
  EXPECT_EQ(update_of(item_started_agent.first, item_started_agent.second), "<none>");
  // The update is keyed by toolCallId "c1" and not by the item id "i2", so later updates and
  // permission questions can name the same call. The status is respelled from inProgress to
  // in_progress.
  EXPECT_EQ(update_of("item/started",
                      R"({"event":{"type":"itemStarted","item":{"type":"toolExecution","id":"i2","toolCallId":"c1",)"
                      R"("toolName":"shell","status":"inProgress","input":{"cmd":"ls"}}}})"),
            R"({"sessionId":"s1","update":{"sessionUpdate":"tool_call","toolCallId":"c1","title":"shell",)"
            R"("kind":"execute","status":"in_progress","rawInput":{"cmd":"ls"}}})");
  // "other" is the editor's default and left out of a tool_call.
  EXPECT_EQ(update_of("item/started",
                      R"({"event":{"type":"itemStarted","item":{"type":"toolExecution","id":"i2","toolCallId":"c1",)"
                      R"("toolName":"glob","status":"inProgress"}}})"),
            R"({"sessionId":"s1","update":{"sessionUpdate":"tool_call","toolCallId":"c1","title":"glob",)"
            R"("status":"in_progress"}})");
  // Completed without output, error or image: no "content" key at all.
  EXPECT_EQ(update_of("item/completed",
                      R"({"event":{"type":"itemCompleted","item":{"type":"toolExecution","id":"i2","toolCallId":"c1",)"
                      R"("toolName":"glob","status":"completed"}}})"),
            R"({"sessionId":"s1","update":{"sessionUpdate":"tool_call_update","toolCallId":"c1","kind":"other",)"
            R"("status":"completed","title":"glob"}})");
  // The spaces around the letter must survive, since the editor joins the chunks and trimming
  // would run words together. The item id becomes the messageId that ties the chunks to one
  // message.
  EXPECT_EQ(update_of("item/agentMessage/delta",
                      R"({"event":{"type":"itemDelta","itemId":"m1","delta":{"type":"agentMessageText","delta":" a "}}})"),
            R"({"sessionId":"s1","update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":" a "},)"
            R"("messageId":"m1"}})");
  EXPECT_EQ(update_of("item/reasoning/summaryTextDelta",
                      R"({"event":{"type":"itemDelta","itemId":"r1","delta":{"type":"reasoningSummaryText",)"
                      R"("delta":"think","summaryIndex":0}}})"),
            R"({"sessionId":"s1","update":{"sessionUpdate":"agent_thought_chunk","content":{"type":"text",)"
            R"("text":"think"},"messageId":"r1"}})");
  // The method is the same as in the case before, so the delta's type has to be looked at as well:
  // a new summary part has no text to show.
  EXPECT_EQ(update_of("item/reasoning/summaryTextDelta",
                      R"({"event":{"type":"itemDelta","itemId":"r1","delta":{"type":"reasoningSummaryPartAdded",)"
                      R"("summaryIndex":1}}})"),
            "<none>");
  // These params have no event wrapper, and the call id is in toolId. The update carries no
  // status, so a patch still being written does not change the state of its call.
  EXPECT_EQ(update_of("item/applyPatch/progress",
                      R"({"threadId":"t","turnId":"u","toolId":"p1","patch":"*** Begin","changes":[],"complete":false})"),
            R"({"sessionId":"s1","update":{"sessionUpdate":"tool_call_update","toolCallId":"p1",)"
            R"("rawInput":{"patch":"*** Begin"}}})");
  // The end of a turn is no session update; the editor learns of it from the answer to its prompt
  // request.
  EXPECT_EQ(update_of("turn/completed", R"({"threadId":"t","turn":{"id":"u"}})"), "<none>");
  // Params that are not an object are skipped quietly instead of throwing.
  EXPECT_EQ(update_of("item/agentMessage/delta", R"("not an object")"), "<none>");
}

TEST(AcpUpdates, CompletedToolShowsOutputErrorAndImageInOrder) {
  // A 1x1 PNG.
  const std::string png = "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==";
  // All three sources are filled at once to fix their order. The image is not part of the output:
  // it sits as a data URL inside the input, under "__view_image".
  Json item = parse_json(R"({"type":"toolExecution","id":"i","toolCallId":"c","toolName":"view_image",)"
                         R"("status":"failed","output":"out","error":"bad","input":{"__view_image":{"image_url":)"
                         R"("data:image/png;base64,)" + png + R"("}}})");
  Json update = *tool_call_completed(item);
  const Json& content = update.at("content");
  // This has to be an ASSERT, because the lines below index three entries.
  ASSERT_EQ(content.size(), 3u) << to_json_string(update);
  EXPECT_EQ(content[0].at("content").at("text"), Json("out"));
  EXPECT_EQ(content[1].at("content").at("text"), Json("bad"));
  // The data URL is taken apart: "image/png" goes to mimeType and the part after "base64," goes to
  // data, without the prefix.
  EXPECT_EQ(to_json_string(content[2]),
            R"({"type":"content","content":{"type":"image","data":")" + png + R"(","mimeType":"image/png"}})");
  // A failed call keeps its status although it also has output and an image.
  EXPECT_EQ(update.at("status"), Json("failed"));
}

// Only the calls that started and did not end are ended when the turn does,
// each once, in the order they started.
TEST(AcpUpdates, OnlyUnfinishedToolCallsAreEndedAsFailed) {
  OpenToolCalls calls;
  // Call "a" completes and is dropped. Call "b" gets an update without a status, which must not
  // count as its end. Call "c" gets nothing more, and the message chunk names no call and is
  // ignored. That leaves b and c.
  for (const char* update : {
           R"({"sessionUpdate":"tool_call","toolCallId":"a","title":"exec_command","status":"in_progress"})",
           R"({"sessionUpdate":"tool_call","toolCallId":"b","title":"read_file","status":"in_progress"})",
           R"({"sessionUpdate":"tool_call","toolCallId":"c","title":"glob","status":"in_progress"})",
           R"({"sessionUpdate":"tool_call_update","toolCallId":"b","rawInput":{"patch":"x"}})",
           R"({"sessionUpdate":"tool_call_update","toolCallId":"a","status":"completed"})",
           R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"hi"}})",
       }) {
    calls.track(parse_json(update));
  }
  std::vector<Json> ended = calls.take_unfinished();
  ASSERT_EQ(ended.size(), 2u);
  // The started update had no kind, so it is worked out from the title: "read_file" gives "read".
  // For "glob" the result is "other", which is written out here although a tool_call leaves it
  // out.
  EXPECT_EQ(to_json_string(ended[0]),
            R"({"sessionUpdate":"tool_call_update","toolCallId":"b","kind":"read","status":"failed","title":"read_file"})");
  EXPECT_EQ(to_json_string(ended[1]),
            R"({"sessionUpdate":"tool_call_update","toolCallId":"c","kind":"other","status":"failed","title":"glob"})");
  // Taking also empties the tracker, so asking twice at the end of a turn cannot fail the same
  // call twice.
  EXPECT_TRUE(calls.take_unfinished().empty());
}

TEST(AcpUpdates, StoredItemsReplayInOrder) {
  // Puts a newline after every update, so the expected strings show both the number and the order
  // of updates, and an empty string means there were none.
  auto replay = [](std::string item) {
    std::string out;
    for (const Json& update : replay_item(parse_json(item))) out += to_json_string(update) + "\n";
    return out;
  };
  // The empty text still gives a chunk of its own, before the image. An image known only by its
  // web address becomes a resource link, as there is no data to embed.
  EXPECT_EQ(replay(R"({"type":"userMessage","id":"u1","text":"","images":[{"image_url":"https://x/a.png"}]})"),
            R"({"sessionUpdate":"user_message_chunk","content":{"type":"text","text":""},"messageId":"u1"})"
            "\n"
            R"({"sessionUpdate":"user_message_chunk","content":{"type":"resource_link","name":"Image",)"
            R"("uri":"https://x/a.png"},"messageId":"u1"})"
            "\n");
  // The summary parts come before the content, and all are joined by newlines into a single chunk:
  // a, b, then c.
  EXPECT_EQ(replay(R"({"type":"reasoning","id":"r","summary":["a","b"],"content":["c"]})"),
            R"({"sessionUpdate":"agent_thought_chunk","content":{"type":"text","text":"a\nb\nc"},"messageId":"r"})"
            "\n");
  EXPECT_EQ(replay(R"({"type":"compaction","id":"k","summary":"short"})"),
            R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"short"},"messageId":"k"})"
            "\n");
  EXPECT_EQ(replay(R"({"type":"error","id":"e","message":"boom"})"),
            R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"boom"},"messageId":"e"})"
            "\n");
  // One stored call gives two updates, the start and then the outcome, so that the editor has a
  // call to attach the output to.
  std::string tool = replay(R"({"type":"toolExecution","id":"t","toolCallId":"c","toolName":"read_file",)"
                            R"("status":"completed","output":"x"})");
  EXPECT_EQ(tool.find(R"({"sessionUpdate":"tool_call",)"), 0u) << tool;
  // The newline in front makes this match only at the start of a later line, which proves the
  // order as well as the presence.
  EXPECT_NE(tool.find("\n{\"sessionUpdate\":\"tool_call_update\""), std::string::npos) << tool;
  EXPECT_EQ(replay(R"({"type":"raw","id":"w","payload":{}})"), "");
}

TEST(AcpUpdates, PromptBlocksBecomeTurnInput) {
  std::vector<Json> prompt = {
      parse_json(R"({"type":"text","text":"hi","annotations":{"priority":1}})"),
      parse_json(R"({"type":"image","mimeType":"image/png","data":"aGk=","uri":"file:///x.png"})"),
      parse_json(R"({"type":"resource_link","name":"a.rs","uri":"file:///a.rs"})"),
      parse_json(R"({"type":"resource_link","name":"b","uri":"u","title":"T","mimeType":"text/plain"})"),
  };
  // The whole text is compared, so members that are not carried over, such as annotations and the
  // image's own uri, would show up. A link becomes plain text, with the title and MIME lines added
  // only when the block has them.
  std::string items = to_json_string(kelvo_base::to_json(prompt_blocks_to_turn_input(prompt)));
  EXPECT_EQ(items,
            R"([{"type":"text","text":"hi","path":null},)"
            R"({"type":"image","text":null,"path":null,"imageUrl":"data:image/png;base64,aGk="},)"
            R"({"type":"text","text":"Resource link: a.rs\nURI: file:///a.rs","path":null},)"
            R"({"type":"text","text":"Resource link: b\nURI: u\nTitle: T\nMIME type: text/plain","path":null}])");
  EXPECT_TRUE(prompt_blocks_to_turn_input({}).empty());
}

TEST(AcpUpdates, BadPromptBlocksFailWholeWithInvalidParams) {
  // The third case is the image data accepted in the test above without its final "=", so missing
  // padding is refused and not repaired. The two base64 cases pin just the prefix of the message.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"type":"image","mimeType":"image/svg+xml","data":"aGk="})", "Invalid params: unsupported image MIME type"},
      {R"({"type":"image","mimeType":"image/png","data":"not base64!"})", "Invalid params: "},
      {R"({"type":"image","mimeType":"image/png","data":"aGk"})", "Invalid params: "},
      {R"({"type":"audio","mimeType":"audio/wav","data":"aGk="})",
       "Invalid params: unsupported ACP prompt content type; Kelvo supports text, images and resource_link"},
      {R"({"type":"resource","resource":{"uri":"x","text":"y"}})",
       "Invalid params: unsupported ACP prompt content type; Kelvo supports text, images and resource_link"},
  };
  for (const auto& [block, message] : cases) {
    // A valid block goes first, so the test shows that one bad block fails the whole prompt
    // instead of letting the good part through.
    std::vector<Json> prompt = {parse_json(R"({"type":"text","text":"first"})"), parse_json(block)};
    try {
      prompt_blocks_to_turn_input(prompt);
      // Reached only when nothing was thrown; without it an accepted block would pass the test
      // unnoticed.
      ADD_FAILURE() << "accepted " << block;
    } catch (const AcpFailure& failure) {
      EXPECT_EQ(failure.error().code, -32602) << block;
      EXPECT_EQ(failure.error().message.rfind(message, 0), 0u) << failure.error().message;
      EXPECT_FALSE(failure.error().data.has_value());
    }
  }
}

}  // namespace
}  // namespace kelvo_app_server::acp
