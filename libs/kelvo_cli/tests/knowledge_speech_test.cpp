/*
 * Runs the knowledge and speech commands in-process against a fake app client and checks the
 * requests they send, the text they print and the error they end with. The helper run ties a
 * Command's callbacks to a CommandOutcome, drives the coroutine to its end and leaves the results
 * in that outcome. Answers have to be registered on the outcome's client before run is called,
 * because the command has finished by the time it returns. The table tests make a fresh outcome
 * per case, so counters and sent requests never carry over. Knowledge refusals are expected after
 * the client was asked for, speech refusals before.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_base/files.hpp"
#include "kelvo_base/testing/scratch.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_protocol/speech.hpp"
#include "kelvo_cli/commands/commands.hpp"
#include "support.hpp"

namespace {

using kelvo::commands::Command;
using kelvo::commands::Words;
using kelvo_base::Json;
using kelvo_cli_testing::FakeAppClient;

using Body = kelvo_base::Task<void> (*)(Command, Words);

// Standard input: none is a terminal.
struct CommandOutcome {
  std::string out;
  // Kept apart from out so that a test can show notices do not mix with the command's result.
  std::string err;
  std::string error;  // "" on success
  // Counts how often the command asked for its client, which shows whether a refusal came before
  // or after that step.
  int builds = 0;
  // Counts reads of standard input; a refusal with 0 here was decided from the words alone.
  int input_reads = 0;
  // Made together with the outcome, so a test can set answers before the run and look at the sent
  // requests after it.
  std::shared_ptr<FakeAppClient> client = std::make_shared<FakeAppClient>();
};

// Runs one command to completion. A kelvo_base::Error ends up as text in r.error, while an
// exception of another type passes through and fails the test. The callbacks hold r by reference,
// so r has to outlive the call. The default cwd is what makes "alpha" the project in the expected
// scopes.
void run(CommandOutcome& r, Body body, Words words, std::optional<std::string> input, std::string cwd = "/home/u/alpha") {
  Command c;
  // Hands out the client that already sits in the outcome instead of making one, so the answers
  // set beforehand are the ones the command meets.
  c.client = [&r]() -> kelvo_base::Task<std::shared_ptr<kelvo_app_client::AppClient>> {
    ++r.builds;
    co_return r.client;
  };
  c.io.out = [&r](std::string_view t) { r.out += t; };
  c.io.err = [&r](std::string_view t) { r.err += t; };
  c.io.cwd = [cwd] { return cwd; };
  // Returns a copy of the same input on every call, so a second read would not come back empty;
  // the counter is what reveals it. An empty optional plays the terminal, an empty string plays a
  // pipe with no bytes.
  c.io.input = [&r, input] {
    ++r.input_reads;
    return input;
  };
  kelvo_base::Runtime runtime({.worker_threads = 1});
  try {
    // Blocks until the command is done, and an error thrown inside the coroutine surfaces here.
    // The callbacks write to r without a lock, so r is only to be read after this call.
    runtime.block_on(body(std::move(c), std::move(words)));
  } catch (const kelvo_base::Error& error) {
    r.error = error.what();
  }
}

// Builds a document entry as the list and search answers carry it. The scope is a Json value
// because it has two shapes: the string "Global" or an object such as {"Project":"p"}. The slug
// repeats the id, and tags and links start out empty.
Json summary(const std::string& id, Json scope, const std::string& kind, const std::string& status,
             std::uint32_t revision, const std::string& title) {
  return Json{{"id", id},           {"scope", std::move(scope)}, {"kind", kind},
              {"slug", id},         {"title", title},            {"status", status},
              {"source", "user"},   {"tags", Json::array()},     {"links", Json::array()},
              {"revision", revision}, {"byteCount", 0},          {"preview", ""},
              {"createdAt", "2026-01-02T03:04:05Z"}, {"updatedAt", "2026-01-02T03:04:05Z"}};
}

// Builds a full document out of a summary by dropping the two fields that only the summary has and
// adding the hash and the body. The fixed title, kind, status, revision and scope are the source
// of the expected header "# Deploy (runbook, draft, rev 3, project:alpha)" and of "rev 3" after an
// update.
Json document(const std::string& id, Json tags, Json links, const std::string& body) {
  Json doc = summary(id, Json{{"Project", "alpha"}}, "runbook", "draft", 3, "Deploy");
  doc.get_object().shift_remove("byteCount");
  doc.get_object().shift_remove("preview");
  doc["tags"] = std::move(tags);
  doc["links"] = std::move(links);
  doc["contentHash"] = "h";
  doc["body"] = body;
  return doc;
}

// One entry of a document's links; the commands print it as "link: <type> <to>".
Json link(const std::string& type, const std::string& to) { return Json{{"type", type}, {"to", to}}; }

// The scope that follows from run's default folder /home/u/alpha when no --scope is given. It is
// compact JSON text so that it can be spliced into the expected parameters.
const char* const kScopeAlpha = R"({"Project":"alpha"})";

// Checks that a well-formed command sends exactly one request and prints its answer. Parameters
// are compared as text, so key order and the difference between a null and an absent key both
// count: list sends "kind":null when no kind is given, whereas update leaves an unset field out,
// which keeps that field as it is.
TEST(KnowledgeCli, RequestsAndOutput) {
  struct Case {
    // For a repeated option the first value wins where one value is wanted: "--kind wiki --kind
    // note" sends "wiki", and list sends only tag "a" of "a" and "b". Save collects its tags
    // instead and sends ["a","b"].
    Words words;
    std::optional<std::string> input;  // standard input; none: a terminal
    // Serves twice: as the key under which the answer is registered and as the method the request
    // has to carry.
    const char* method;
    std::optional<Json> result;
    // Scope words are turned into objects here. "project:project:x" loses both prefixes and gives
    // {"Project":"x"}, "project:" gives an empty project id, and "Global" with a capital is taken
    // as a project name because only the lower-case word means the global scope. A revision may
    // have a plus sign, so "+7" is sent as 7, and --revision with no value after it is sent as
    // null.
    std::string params;
    // The score 0.8125 lies exactly between two three-digit values and is expected as 0.812, not
    // 0.813. Times keep their own offset: "09:05:07.50+02:00" prints as "9:05:07.5 +02:00:00",
    // with the hour unpadded, trailing zeros of the fraction cut down to at least one digit, and
    // seconds added to the offset. An empty list prints nothing, and a document with an empty body
    // still gets its blank line and final newline.
    std::string out;
  } cases[] = {
      {{"list"}, std::nullopt, "knowledge/list", Json{{"documents", Json::array()}},
       std::string(R"({"scope":)") + kScopeAlpha + R"(,"kind":null,"tag":null,"status":null,"includeArchived":false,"limit":100})",
       ""},
      {{"list", "--scope", "global", "--kind", "wiki", "--kind", "note", "--tag", "a", "--tag", "b", "--status",
        "archived", "--include-archived", "--limit", "5"},
       std::nullopt, "knowledge/list",
       Json{{"documents", Json::array({summary("d1", "Global", "note", "active", 2, "First"),
                                       summary("d2", Json{{"Project", "p"}}, "wiki", "superseded", 0, "Second")})}},
       R"({"scope":"Global","kind":"wiki","tag":"a","status":"archived","includeArchived":true,"limit":100})",
       "d1\tnote\tactive\t[global] rev 2\tFirst\nd2\twiki\tsuperseded\t[project:p] rev 0\tSecond\n"},
      {{"list", "--scope", "project:project:x"}, std::nullopt, "knowledge/list", Json{{"documents", Json::array()}},
       R"({"scope":{"Project":"x"},"kind":null,"tag":null,"status":null,"includeArchived":false,"limit":100})", ""},
      {{"list", "--scope", "project:"}, std::nullopt, "knowledge/list", Json{{"documents", Json::array()}},
       R"({"scope":{"Project":""},"kind":null,"tag":null,"status":null,"includeArchived":false,"limit":100})", ""},
      {{"list", "--scope", "Global"}, std::nullopt, "knowledge/list", Json{{"documents", Json::array()}},
       R"({"scope":{"Project":"Global"},"kind":null,"tag":null,"status":null,"includeArchived":false,"limit":100})",
       ""},
      {{"read", "d1", "--revision", "+7"}, std::nullopt, "knowledge/read",
       Json{{"document", document("d1", Json::array({"ops", "prod"}),
                                  Json::array({link("supersedes", "d0"), link("relates_to", "d9")}), "Step one.")}},
       R"({"docId":"d1","revision":7})",
       "# Deploy (runbook, draft, rev 3, project:alpha)\ntags: ops, prod\nlink: supersedes d0\nlink: relates_to "
       "d9\n\nStep one.\n"},
      {{"read", "d1", "--revision"}, std::nullopt, "knowledge/read",
       Json{{"document", document("d1", Json::array(), Json::array(), "")}}, R"({"docId":"d1","revision":null})",
       "# Deploy (runbook, draft, rev 3, project:alpha)\n\n\n"},
      {{"read", "gone"}, std::nullopt, "knowledge/read", Json{{"document", Json()}},
       R"({"docId":"gone","revision":null})", "not found\n"},
      {{"search", "deploy", "--include-global", "--kind", "runbook"}, std::nullopt, "knowledge/search",
       Json{{"results",
             Json::array({Json{{"document", summary("d1", "Global", "runbook", "active", 1, "Deploy")},
                               {"score", 0.8125},
                               {"snippet", "how to deploy"},
                               {"citation", Json{{"docId", "d1"},
                                                 {"scopeId", "global"},
                                                 {"title", "Deploy"},
                                                 {"snippet", ""},
                                                 {"scoreMillis", 812}}}}})}},
       std::string(R"({"scope":)") + kScopeAlpha + R"(,"text":"deploy","kind":"runbook","limit":10,"includeGlobal":true})",
       "0.812\td1\trunbook\tDeploy\n\thow to deploy\n"},
      {{"save", "--kind", "decision", "--title", "Use X", "--tag", "a", "--tag", "b", "the body"}, std::nullopt,
       "knowledge/save", Json{{"document", document("d5", Json::array(), Json::array(), "")}},
       std::string(R"({"scope":)") + kScopeAlpha + R"(,"kind":"decision","title":"Use X","tags":["a","b"],"body":"the body"})",
       "d5\n"},
      // No body word: standard input, without its trailing white space.
      {{"save", "--kind", "note", "--title", "T", "--scope", "global"}, std::string("line one\nline two \n\n"),
       "knowledge/save", Json{{"document", document("d6", Json::array(), Json::array(), "")}},
       R"({"scope":"Global","kind":"note","title":"T","tags":[],"body":"line one\nline two"})", "d6\n"},
      {{"save", "--kind", "note", "--title", "T"}, std::string(""), "knowledge/save",
       Json{{"document", document("d7", Json::array(), Json::array(), "")}},
       std::string(R"({"scope":)") + kScopeAlpha + R"(,"kind":"note","title":"T","tags":[],"body":""})", "d7\n"},
      // A terminal leaves the body as it is; no --tag leaves the tags.
      {{"update", "d1", "--title", "New"}, std::nullopt, "knowledge/update",
       Json{{"document", document("d1", Json::array(), Json::array(), "")}}, R"({"docId":"d1","title":"New"})",
       "d1\trev 3\n"},
      {{"update", "d1", "--status", "active", "--tag", "x"}, std::string("piped\n"), "knowledge/update",
       Json{{"document", document("d1", Json::array(), Json::array(), "")}},
       R"({"docId":"d1","body":"piped","status":"active","tags":["x"]})", "d1\trev 3\n"},
      {{"update", "d1", "new body"}, std::nullopt, "knowledge/update",
       Json{{"document", document("d1", Json::array(), Json::array(), "")}}, R"({"docId":"d1","body":"new body"})",
       "d1\trev 3\n"},
      {{"delete", "d1"}, std::nullopt, "knowledge/delete", Json{{"archived", false}}, R"({"docId":"d1"})",
       "archived: false\n"},
      // A switch takes no value; other options take the next word.
      {{"link", "--type", "derived_from", "--remove", "a", "b"}, std::nullopt, "knowledge/links/set",
       Json{{"document", document("a", Json::array(), Json::array({link("duplicates", "c")}), "")}},
       R"({"from":"a","to":"b","type":"derived_from","remove":true})", "link: duplicates c\n"},
      {{"link", "a", "b", "--type", "relates_to"}, std::nullopt, "knowledge/links/set",
       Json{{"document", document("a", Json::array(), Json::array(), "")}},
       R"({"from":"a","to":"b","type":"relates_to","remove":false})", ""},
      {{"revisions", "d1"}, std::nullopt, "knowledge/revisions/list",
       Json{{"revisions", Json::array({Json{{"revision", 2}, {"contentHash", "abc"},
                                            {"createdAt", "2026-03-01T09:05:07.50+02:00"}},
                                       Json{{"revision", 1}, {"contentHash", "def"},
                                            {"createdAt", "2025-12-31T23:00:00-05:30"}}})}},
       R"({"docId":"d1"})",
       "rev 2\t2026-03-01 9:05:07.5 +02:00:00\tabc\nrev 1\t2025-12-31 23:00:00.0 -05:30:00\tdef\n"},
  };
  for (const Case& c : cases) {
    // Adds the command line to a failure message; without it, failures from different cases would
    // point at the same source line.
    SCOPED_TRACE(kelvo_base::join(c.words, " "));
    CommandOutcome r;
    if (c.result) r.client->set(c.method, *c.result);
    run(r, kelvo::commands::run_knowledge_cli, c.words, c.input);
    EXPECT_EQ(r.error, "");
    // Has to be an ASSERT, since the lines below index sent[0]. A failure here leaves the whole
    // test, so later cases do not run.
    ASSERT_EQ(r.client->sent.size(), 1u);
    EXPECT_EQ(r.client->sent[0].method, c.method);
    // Knowledge requests use the method name itself as their id, a JSON string; the speech
    // commands below use numbers.
    EXPECT_EQ(kelvo_base::to_json_string(r.client->sent[0].id), kelvo_base::to_json_string(Json(c.method)));
    EXPECT_EQ(r.client->params(0), c.params);
    EXPECT_EQ(r.out, c.out);
  }
}

// Covers commands that end in an error before any request goes out, and pins the exact wording
// together with the point at which the command gives up.
TEST(KnowledgeCli, RefusalsSendNothing) {
  // Given when the subcommand is missing or unknown. Names are case-sensitive, so "List" ends here
  // too.
  const std::string general =
      "usage: kelvo knowledge <list|read|search|save|update|delete|link|revisions>\n"
      "kelvo knowledge list [--scope project|global|project:<id>] [--kind KIND] [--tag TAG] [--status STATUS]\n"
      "kelvo knowledge read ID [--revision N]\n"
      "kelvo knowledge search TEXT [--scope ...] [--kind KIND] [--include-global]\n"
      "kelvo knowledge save --kind KIND --title TITLE [BODY] [--tag TAG]... [--scope ...] (body from arg or stdin)\n"
      "kelvo knowledge update ID [--title TITLE] [--status STATUS] [--tag TAG]... [BODY]\n"
      "kelvo knowledge delete ID\n"
      "kelvo knowledge link FROM TO --type relates_to|supersedes|derived_from|contradicts|duplicates [--remove]\n"
      "kelvo knowledge revisions ID";
  // Shared by the cases that lack a kind or a title; "--kind" as the last word has no value and
  // counts as lacking.
  const std::string save_usage = "usage: kelvo knowledge save --kind KIND --title TITLE [BODY]";
  struct Case {
    // In "read --revision 4 --json" the 4 is used up as the option's value and --json is skipped
    // as an option, so no word is left for the ID and the usage text appears. The revision has to
    // fit in 32 unsigned bits: 4294967296 is 2^32, the first value too large.
    Words words;
    std::optional<std::string> input;
    // A rejected word is quoted with its control characters escaped, so a tab inside a link type
    // shows up as a backslash and a t.
    std::string error;
    // Tells apart two stages of save. A missing kind or title is refused with piped input left
    // unread (0), while a missing body or bytes that are not UTF-8 can only be noticed after the
    // read (1).
    int input_reads;
  } cases[] = {
      {{}, std::nullopt, general, 0},
      {{"List"}, std::nullopt, general, 0},
      {{"read"}, std::nullopt, "usage: kelvo knowledge read ID [--revision N]", 0},
      {{"read", "--revision", "4", "--json"}, std::nullopt, "usage: kelvo knowledge read ID [--revision N]", 0},
      {{"read", "d", "--revision", "4294967296"}, std::nullopt, "number too large to fit in target type", 0},
      {{"read", "d", "--revision", "-1"}, std::nullopt, "invalid digit found in string", 0},
      {{"read", "d", "--revision", ""}, std::nullopt, "cannot parse integer from empty string", 0},
      {{"search", "--scope", "global"}, std::nullopt, "usage: kelvo knowledge search TEXT [--scope ...] [--include-global]", 0},
      {{"save", "--title", "T", "--kind"}, std::string("body"), save_usage, 0},
      {{"save", "--kind", "note"}, std::string("body"), save_usage, 0},
      {{"save", "--kind", "note", "--title", "T"}, std::nullopt,
       "missing body: pass it as an argument or pipe it on stdin", 1},
      {{"save", "--kind", "note", "--title", "T"}, std::string("\xff"), "stream did not contain valid UTF-8", 1},
      {{"update"}, std::nullopt, "usage: kelvo knowledge update ID [--title TITLE] [--status STATUS] [BODY]", 0},
      // Standard input is read before the status is checked.
      {{"update", "d", "--status", "gone"}, std::string("x"), "unknown status \"gone\"", 1},
      {{"list", "--status", "Active"}, std::nullopt, "unknown status \"Active\"", 0},
      {{"delete"}, std::nullopt, "usage: kelvo knowledge delete ID", 0},
      {{"revisions", "--remove"}, std::nullopt, "usage: kelvo knowledge revisions ID", 0},
      {{"link", "a", "--type", "relates_to"}, std::nullopt, "usage: kelvo knowledge link FROM TO --type TYPE [--remove]", 0},
      {{"link", "a", "b", "--type"}, std::nullopt, "usage: kelvo knowledge link FROM TO --type TYPE [--remove]", 0},
      {{"link", "a", "b", "--type", "see\talso"}, std::nullopt, "unknown link type \"see\\talso\"", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(kelvo_base::join(c.words, " "));
    CommandOutcome r;
    run(r, kelvo::commands::run_knowledge_cli, c.words, c.input);
    EXPECT_EQ(r.error, c.error);
    // The server comes first, so a broken configuration is reported ahead
    // of any usage text; nothing is sent for a refusal.
    EXPECT_EQ(r.builds, 1);
    EXPECT_TRUE(r.client->sent.empty());
    EXPECT_EQ(r.input_reads, c.input_reads);
  }
}

// Checks how the project name is derived from the folder, then how failed and malformed answers
// are reported.
TEST(KnowledgeCli, ScopeFollowsTheWorkingFolderAndAnswersAreChecked) {
  // The folder's last component names the project; the root has none.
  for (auto [cwd, scope] : {std::pair{"/", "project"}, std::pair{"/srv/web/", "web"}}) {
    CommandOutcome r;
    // An empty result list is enough, since only the scope in the request is of interest.
    r.client->set("knowledge/search", Json{{"results", Json::array()}});
    // The trailing slash of "/srv/web/" does not count as an empty last component, so the project
    // is "web". For "/" the name falls back to the literal "project".
    run(r, kelvo::commands::run_knowledge_cli, {"search", "x", "--scope", "project"}, std::nullopt, cwd);
    ASSERT_EQ(r.client->sent.size(), 1u);
    EXPECT_EQ(kelvo_base::to_json_string(r.client->sent[0].params->get_object().at("scope")),
              kelvo_base::to_json_string(Json{{"Project", scope}}));
  }
  // An error answer reads as message and code; a wrong answer as the
  // decoder's message; nothing is printed.
  CommandOutcome refused;
  // No answer is registered for knowledge/delete, so the client replies with the JSON-RPC error
  // for an unknown method.
  run(refused, kelvo::commands::run_knowledge_cli, {"delete", "d1"}, std::nullopt);
  EXPECT_EQ(refused.error, "Method not found (-32601)");
  CommandOutcome wrong;
  // A string where the command expects a boolean, to make decoding fail.
  wrong.client->set("knowledge/delete", Json{{"archived", "yes"}});
  run(wrong, kelvo::commands::run_knowledge_cli, {"delete", "d1"}, std::nullopt);
  // Only the presence of an error is checked, so the decoder may change its wording without
  // breaking this test.
  EXPECT_NE(wrong.error, "");
  EXPECT_EQ(wrong.out, "");
}

// ---------------------------------------------------------------------------
// speech

const std::string kSpeechUsage =
    "usage: kelvo speech providers [--json]\n"
    "       kelvo speech synthesis-providers [--json]\n"
    "       kelvo speech synthesize <text> [--provider <id>] [--model <id>] [--voice <id>] [--audio-format "
    "wav|pcm16] [--prompt <text>] [--output <path>] [--format json]\n"
    "       kelvo speech transcribe <audio-file|-> [--provider <id>] [--model <id>] [--language <code>] "
    "[--diarization] [--format text|json] [--to-thread <thread-id>]";

// Checks that speech commands settle their words, and open the audio file, before they ask for a
// client. A typing mistake is thus reported without any server being involved.
TEST(SpeechCli, RefusalsBuildNoServer) {
  // The text is joined from adjacent literals, where a space lost or doubled at a seam is easy to
  // overlook; the length pins it.
  EXPECT_EQ(kSpeechUsage.size(), 414u);
  // Asking a subcommand for help ends in an error holding only that subcommand's form, without the
  // indent it has in the full text.
  const std::string synth_usage =
      "usage: kelvo speech synthesize <text> [--provider <id>] [--model <id>] [--voice <id>] [--audio-format "
      "wav|pcm16] [--prompt <text>] [--output <path>] [--format json]";
  const std::string trans_usage =
      "usage: kelvo speech transcribe <audio-file|-> [--provider <id>] [--model <id>] [--language <code>] "
      "[--diarization] [--format text|json] [--to-thread <thread-id>]";
  struct Case {
    // A lone "-" means different things: synthesize rejects it as an unknown option, transcribe
    // takes it as standard input. Options also belong to one subcommand, so --diarization fails
    // for synthesize and --voice fails for transcribe.
    Words words;
    std::string error;
  } cases[] = {
      {{}, kSpeechUsage},
      {{"say", "hi"}, kSpeechUsage},
      {{"Providers"}, kSpeechUsage},
      {{"synthesize"}, "kelvo speech synthesize requires text"},
      {{"synthesize", "hello", "--format", "xml"}, "unsupported --format \"xml\"; expected text or json"},
      {{"synthesize", "hello", "-v"}, "unknown speech synthesize option \"-v\""},
      {{"synthesize", "-"}, "unknown speech synthesize option \"-\""},
      {{"synthesize", "a", "b"}, "speech synthesize accepts exactly one text argument"},
      {{"synthesize", "hello", "--model"}, "--model requires a value"},
      {{"synthesize", "hello", "--help"}, synth_usage},
      // The first failing word decides.
      {{"synthesize", "hello", "-v", "-h"}, "unknown speech synthesize option \"-v\""},
      {{"synthesize", "hi", "--diarization"}, "unknown speech synthesize option \"--diarization\""},
      {{"transcribe"}, "kelvo speech transcribe requires an audio file path or - for stdin"},
      {{"transcribe", "a.wav", "b.wav"}, "speech transcribe accepts exactly one audio input"},
      {{"transcribe", "a.wav", "--to-thread"}, "--to-thread requires a value"},
      {{"transcribe", "-h"}, trans_usage},
      {{"transcribe", "a.wav", "--voice", "v"}, "unknown speech transcribe option \"--voice\""},
      {{"transcribe", "/no/such/file.wav"}, "No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(kelvo_base::join(c.words, " "));
    CommandOutcome r;
    run(r, kelvo::commands::run_speech_cli, c.words, std::nullopt);
    // For the file that cannot be opened only this part of the message is required; the other
    // messages are compared whole.
    if (c.error == "No such file or directory") {
      EXPECT_NE(r.error.find(c.error), std::string::npos) << r.error;
    } else {
      EXPECT_EQ(r.error, c.error);
    }
    // Holds for the missing audio file as well, so the file is opened before the client is asked
    // for.
    EXPECT_EQ(r.builds, 0);
  }
}

// Checks the two provider listings as tab-separated rows and as JSON. The answers are built from
// the protocol types, and the expected JSON comes from the same values, so the two cannot drift
// apart.
TEST(SpeechCli, ProviderLists) {
  kelvo_protocol::SpeechProvidersListResult stt;
  stt.providers.resize(2);
  stt.providers[0].id = "whisper";
  stt.providers[0].name = "Whisper";
  stt.providers[0].authenticated = true;
  stt.providers[0].models.resize(2);
  stt.providers[0].models[0].id = "w1";
  stt.providers[0].models[1].id = "w2";
  // This provider gets no models and no authenticated flag, which covers the defaults: its row
  // reads auth=false and ends in a tab followed by an empty model column.
  stt.providers[1].id = "local";
  stt.providers[1].name = "Local";
  kelvo_protocol::SpeechSynthesisProvidersListResult tts;
  tts.providers.resize(1);
  tts.providers[0].id = "voice";
  tts.providers[0].name = "Voice";
  tts.providers[0].models.resize(1);
  tts.providers[0].models[0].id = "v1";
  struct Case {
    // "list" does the same as "providers" and "synthesizers" the same as "synthesis-providers". A
    // surplus word such as "extra" is ignored here, unlike in synthesize and transcribe.
    Words words;
    const char* method;
    std::string out;
  } cases[] = {
      {{"providers"}, "speech/providers/list", "whisper\tWhisper\tauth=true\tw1,w2\nlocal\tLocal\tauth=false\t\n"},
      {{"list", "extra", "--json"}, "speech/providers/list",
       kelvo_base::to_json_pretty(kelvo_base::to_json(stt)) + "\n"},
      {{"synthesizers"}, "speech/synthesis/providers/list", "voice\tVoice\tauth=false\tv1\n"},
      {{"synthesis-providers", "--json"}, "speech/synthesis/providers/list",
       kelvo_base::to_json_pretty(kelvo_base::to_json(tts)) + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(kelvo_base::join(c.words, " "));
    CommandOutcome r;
    // Both listings are answered in each case, so a command that asks for the wrong one gets a
    // valid reply and is caught by the method and output checks.
    r.client->set("speech/providers/list", kelvo_base::to_json(stt));
    r.client->set("speech/synthesis/providers/list", kelvo_base::to_json(tts));
    run(r, kelvo::commands::run_speech_cli, c.words, std::nullopt);
    EXPECT_EQ(r.error, "");
    ASSERT_EQ(r.client->sent.size(), 1u);
    EXPECT_EQ(r.client->sent[0].method, c.method);
    // Speech requests are numbered from 1 within a command; the turn that transcribe may start
    // carries 2.
    EXPECT_EQ(kelvo_base::to_json_string(r.client->sent[0].id), "1");
    EXPECT_EQ(r.client->params(0), "{}");
    EXPECT_EQ(r.out, c.out);
  }
}

// Builds a synthesis answer around raw bytes, encoding them as base64 because JSON strings cannot
// carry arbitrary bytes.
kelvo_protocol::SpeechSynthesizeResult synthesized(const std::string& bytes) {
  kelvo_protocol::SpeechSynthesizeResult result;
  result.provider = "voice";
  result.model = "v1";
  result.audio.bytes_base64 = kelvo_base::base64_encode(bytes);
  result.audio.mime_type = "audio/wav";
  return result;
}

// Checks the three ways out for the audio: base64 text on standard output, the whole answer as
// JSON, or decoded bytes in a file. JSON wins over --output: with both given, the answer is
// printed and no file appears.
TEST(SpeechCli, SynthesizePrintsOrWritesTheAudio) {
  kelvo_base::testing::TempDir dir;
  const std::string file = (dir.path() / "out.wav").string();
  // The length is passed because the bytes include a NUL, at which a plain literal would be cut
  // off after "RIFF". Together with 0xff it shows that the file is written byte for byte.
  const std::string audio("RIFF\0\x01\xff", 7);
  const Json answer = kelvo_base::to_json(synthesized(audio));
  struct Case {
    Words words;
    // Keys come in a fixed order and not in that of the command line, so provider and model
    // precede a text that was typed first. An empty text is a valid argument and is sent as "",
    // while options that were not given are left out.
    std::string params;
    std::string out;
    // Where this is true, standard output is expected to stay empty.
    bool writes;
  } cases[] = {
      // A valued option takes the next word whatever it looks like.
      {{"synthesize", "--voice", "--model", "hello"}, R"({"text":"hello","voice":"--model"})",
       kelvo_base::base64_encode(audio) + "\n", false},
      {{"synthesize", "", "--provider", "p", "--model", "m", "--audio-format", "pcm16", "--prompt", "calm",
        "--format", "text"},
       R"({"provider":"p","model":"m","text":"","audioFormat":"pcm16","prompt":"calm"})",
       kelvo_base::base64_encode(audio) + "\n", false},
      {{"synthesize", "hi", "--output", file, "--format", "json"}, R"({"text":"hi"})",
       kelvo_base::to_json_pretty(answer) + "\n", false},
      {{"synthesize", "hi", "--output", file}, R"({"text":"hi"})", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(kelvo_base::join(c.words, " "));
    // The path is shared by the cases, so a file left by an earlier one would spoil the existence
    // check below. Removing a file that is not there is no error.
    std::filesystem::remove(file);
    CommandOutcome r;
    r.client->set("speech/synthesize", answer);
    run(r, kelvo::commands::run_speech_cli, c.words, std::nullopt);
    EXPECT_EQ(r.error, "");
    ASSERT_EQ(r.client->sent.size(), 1u);
    EXPECT_EQ(r.client->sent[0].method, "speech/synthesize");
    EXPECT_EQ(kelvo_base::to_json_string(r.client->sent[0].id), "1");
    EXPECT_EQ(r.client->params(0), c.params);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(std::filesystem::exists(file), c.writes);
    if (c.writes) {
      EXPECT_EQ(kelvo_base::read_file(file), audio);
    }
  }
  // Audio that is not base64 is refused and nothing is written.
  std::filesystem::remove(file);
  CommandOutcome bad;
  kelvo_protocol::SpeechSynthesizeResult broken = synthesized("");
  // The percent sign is outside the base64 alphabet, so decoding has to fail; the other fields
  // stay valid to keep the failure down to the audio.
  broken.audio.bytes_base64 = "%%%";
  bad.client->set("speech/synthesize", kelvo_base::to_json(broken));
  // --output is needed here, as writing the file is what calls for the decoded bytes.
  run(bad, kelvo::commands::run_speech_cli, {"synthesize", "hi", "--output", file}, std::nullopt);
  EXPECT_NE(bad.error, "");
  EXPECT_FALSE(std::filesystem::exists(file));
}

// Follows transcribe from its audio source to the printed transcript and, with --to-thread, on to
// a second request that starts a turn.
TEST(SpeechCli, TranscribeSendsTheAudioAndMayStartATurn) {
  kelvo_base::testing::TempDir dir;
  // The upper-case extension checks that the type lookup ignores case while the file name is sent
  // as it was written.
  const std::string file = (dir.path() / "talk.MP3").string();
  // Three bytes encode to exactly four base64 characters, with no padding; the four bytes piped in
  // below need eight, two of them padding.
  kelvo_base::write_file_atomic(file, "ID3");
  // Returns a transcription answer already in JSON form, so the same call can supply both the
  // reply and the expected output.
  auto transcript = [](const std::string& text) {
    kelvo_protocol::SpeechTranscribeResult result;
    result.provider = "whisper";
    result.model = "w1";
    result.text = text;
    return kelvo_base::to_json(result);
  };
  {
    CommandOutcome r;
    r.client->set("speech/transcribe", transcript("hello there"));
    // Giving the switch twice has the same effect as giving it once.
    run(r, kelvo::commands::run_speech_cli, {"transcribe", file, "--diarization", "--diarization", "--language", "en"},
        std::nullopt);
    EXPECT_EQ(r.error, "");
    ASSERT_EQ(r.client->sent.size(), 1u);
    // Only the last component of the path is sent as the file name, not the temporary folder.
    EXPECT_EQ(r.client->params(0),
              R"({"audio":{"bytesBase64":"SUQz","mimeType":"audio/mpeg","filename":"talk.MP3"},"language":"en","diarization":true})");
    EXPECT_EQ(r.out, "hello there\n");
  }
  {
    // Standard input, no file name; the transcript becomes a turn's prompt.
    CommandOutcome r;
    // The white space around the words is deliberate: it has to reach the turn's prompt untouched,
    // because trimming serves only to decide whether the transcript is blank.
    r.client->set("speech/transcribe", transcript(" fix it \n"));
    r.client->set("turn/start", Json{{"turnId", "u7"}});
    run(r, kelvo::commands::run_speech_cli, {"transcribe", "-", "--format", "json", "--to-thread", "t1"},
        std::string("raw\x01"));
    EXPECT_EQ(r.error, "");
    ASSERT_EQ(r.client->sent.size(), 2u);
    // Without a file name there is no extension to judge by, so the type is the generic one. The
    // file name is sent as null, whereas the language that was not given is left out.
    EXPECT_EQ(r.client->params(0),
              R"({"audio":{"bytesBase64":"cmF3AQ==","mimeType":"application/octet-stream","filename":null},"diarization":false})");
    EXPECT_EQ(r.client->sent[1].method, "turn/start");
    EXPECT_EQ(kelvo_base::to_json_string(r.client->sent[1].id), "2");
    EXPECT_EQ(r.client->params(1), R"({"threadId":"t1","prompt":" fix it \n"})");
    EXPECT_EQ(r.out, kelvo_base::to_json_pretty(transcript(" fix it \n")) + "\n");
    // The notice goes to the error stream, which leaves standard output as pure JSON for a program
    // reading it.
    EXPECT_EQ(r.err, "started turn u7 on thread t1 from the transcript\n");
  }
  {
    // A blank transcript is printed, then refused; no turn starts.
    CommandOutcome r;
    r.client->set("speech/transcribe", transcript(" \n\t"));
    run(r, kelvo::commands::run_speech_cli, {"transcribe", file, "--to-thread", "t1"}, std::nullopt);
    EXPECT_EQ(r.error, "transcript is empty; not starting a turn on thread t1");
    // The text is printed as received, with one newline added, so the transcription is not lost
    // even though the command fails.
    EXPECT_EQ(r.out, " \n\t\n");
    EXPECT_EQ(r.client->sent.size(), 1u);
  }
  {
    CommandOutcome r;
    run(r, kelvo::commands::run_speech_cli, {"transcribe", "-"}, std::nullopt);
    EXPECT_EQ(r.error, "kelvo speech transcribe -: standard input is a terminal; pipe the audio in");
    // The terminal is noticed before the client is asked for, so the command neither waits for
    // typed audio nor starts a server.
    EXPECT_EQ(r.builds, 0);
  }
}

// Checks the mapping from file name to type. Only the last extension counts, and its case does
// not. A name such as ".wav" is all stem with no extension, so it gets the generic type, just like
// an extension that is not in the mapping.
TEST(SpeechCli, AudioMimeType) {
  for (auto [name, type] : {std::pair{"Song.MP3", "audio/mpeg"}, std::pair{"x.OGA", "audio/ogg"},
                            std::pair{"a/b.wav", "audio/wav"}, std::pair{"c.m4a", "audio/mp4"},
                            std::pair{"d.flac", "audio/flac"}, std::pair{"e.webm", "audio/webm"},
                            std::pair{"f.opus", "audio/opus"}, std::pair{"noext", "application/octet-stream"},
                            std::pair{".wav", "application/octet-stream"}, std::pair{"x.aac", "application/octet-stream"},
                            std::pair{"archive.tar", "application/octet-stream"}}) {
    EXPECT_EQ(kelvo::commands::audio_mime_type(name), type) << name;
  }
}

}  // namespace

