/*
 * Checks the contract between the host and an extension that runs as a child process:
 * configuration, manifest, handshake and the JSON records they exchange. A manifest is read from
 * JSON and checked by validate_manifest; initialize_params builds the host's opening message from
 * manifest, config and capability statuses, and validate_initialize_echo compares the child's
 * answer with the manifest and its text. Readers refuse malformed JSON, while rules on content
 * belong to validation. The tables of edits start from one valid sample, so a row differs from a
 * good case only by its own change.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "kelvo_api/process_extension.hpp"
#include "kelvo_api/process_extension_dispatch.hpp"
#include "kelvo_api/process_extension_protocol.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_base/testing/json_testing.hpp"

namespace kelvo_api::process_extension {
namespace {

using kelvo_base::from_json_text;
using kelvo_base::to_json_string;

using kelvo_base::testing::read_error;

// An empty result stands for no error, which lets one table hold valid and invalid rows. Only
// kelvo_base::Error is caught, so another kind of exception leaves the helper and fails the test.
std::string error_of(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const kelvo_base::Error& e) {
    return e.what();
  }
  return "";
}

// The manifest tables below are what the TOML reader yields for a manifest
// file: its tables as objects, its arrays of tables as arrays.
constexpr const char* kManifest = R"({
  "id": "acme-tools", "name": "Acme", "version": "1.2.0", "api_version": "0.1",
  "required_capabilities": ["network.acme"],
  "provides": [
    {"type": "inference_engine", "id": "acme"},
    {"type": "tool_provider", "id": "acme-tools", "tools": [
      {"name": "lookup", "description": "Look up", "parameters": {"type": "object", "properties": {}}}]}
  ]
})";

// Reading the text anew gives each caller its own manifest, so edits in one table row cannot reach
// the next. Tests rely on the order in provides: the engine at index 0, the tool provider at index
// 1.
ProcessExtensionManifest sample_manifest() { return from_json_text<ProcessExtensionManifest>(kManifest); }

TEST(ProcessExtensionConfig, DefaultsAndWrittenForm) {
  // These three keys are enough; the rest takes the defaults checked below. enabled defaults to
  // true, and an absent event filter becomes an empty one, which passes no event.
  auto config = from_json_text<ProcessExtensionConfig>(R"({"id":"acme","manifest":"acme.toml","command":"node"})");
  EXPECT_TRUE(config.enabled);
  EXPECT_TRUE(config.args.empty());
  EXPECT_TRUE(config.env.empty());
  EXPECT_EQ(config.cwd, std::nullopt);
  EXPECT_EQ(config.startup_timeout_ms, 10000u);
  EXPECT_TRUE(config.event_filter.kinds.empty());
  // An unset cwd is left out of the output, whereas the empty args, env and event_filter are
  // written.
  EXPECT_EQ(to_json_string(config),
            R"({"id":"acme","enabled":true,"manifest":"acme.toml","command":"node","args":[],"env":{},)"
            R"("startup_timeout_ms":10000,"event_filter":{"kinds":[]}})");

  config.cwd = "/work";
  // The pairs are given as B, A and come out as A, B: env is written in key order, so the output
  // does not depend on how it was filled.
  config.env = {{"B", "2"}, {"A", "1"}};
  EXPECT_EQ(to_json_string(config),
            R"({"id":"acme","enabled":true,"manifest":"acme.toml","command":"node","args":[],"cwd":"/work",)"
            R"("env":{"A":"1","B":"2"},"startup_timeout_ms":10000,"event_filter":{"kinds":[]}})");

  EXPECT_EQ(read_error<ProcessExtensionConfig>(R"({"id":"a","manifest":"m"})"), "missing field `command`");
  EXPECT_EQ(read_error<ProcessExtensionConfig>(R"({"id":"a","manifest":"m","command":"c","startup_timeout_ms":-1})"),
            "invalid value: integer `-1`, expected u64");
}

TEST(ProcessEventFilter, MatchesByPrefix) {
  struct Case {
    std::vector<std::string> kinds;
    const char* kind;
    bool passes;
  };
  // An entry matches when the kind starts with it, and one match is enough. The empty entry is a
  // prefix of everything, while an empty list passes nothing. There is no wildcard: a star matches
  // only a kind that begins with a star. An entry longer than the kind, such as turn.started.more
  // against turn.started, cannot match.
  const Case cases[] = {
      {{"turn."}, "turn.started", true},   {{"turn."}, "thread.created", false}, {{"turn"}, "turn.started", true},
      {{""}, "anything/at-all", true},     {{}, "turn.started", false},          {{"*"}, "turn.started", false},
      {{"*"}, "*x", true},                 {{"a", "skills/"}, "skills/invoked", true},
      {{"turn.started.more"}, "turn.started", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ProcessEventFilter{c.kinds}.matches(c.kind), c.passes) << c.kind;
  }
}

TEST(ProcessExtensionManifest, ReadsServicesAndLaunch) {
  ProcessExtensionManifest m = sample_manifest();
  ASSERT_EQ(m.provides.size(), 2u);
  // The conversion keeps only kind and id, so the tools of a tool_provider entry are not part of
  // the result.
  EXPECT_EQ(to_provided_service(m.provides[0]), (extension::ProvidedService{extension::ServiceKind::InferenceEngine, "acme"}));
  EXPECT_EQ(to_provided_service(m.provides[1]), (extension::ProvidedService{extension::ServiceKind::ToolProvider, "acme-tools"}));
  EXPECT_EQ(to_json_string(m.provides[0]), R"({"type":"inference_engine","id":"acme"})");
  EXPECT_EQ(m.launch, std::nullopt);

  auto with_launch = from_json_text<ProcessExtensionManifest>(
      R"({"id":"x","name":"X","version":"1","api_version":"*","provides":[{"type":"event_sink","id":"s"}],)"
      R"("launch":{"command":"./run"}})");
  ASSERT_TRUE(with_launch.launch.has_value());
  EXPECT_EQ(*with_launch.launch, (packages::PackageExtensionLaunch{"./run", {}, std::nullopt, {}, std::nullopt, {}}));
  EXPECT_TRUE(with_launch.required_capabilities.empty());

  // provides must be present, but an empty list passes the reader, as the launch case at the end
  // shows by failing on command instead. validate_manifest is what refuses a manifest with no
  // services.
  EXPECT_EQ(read_error<ProcessExtensionManifest>(R"({"id":"x","name":"X","version":"1","api_version":"*"})"),
            "missing field `provides`");
  EXPECT_EQ(read_error<ProcessExtensionManifest>(
                R"({"id":"x","name":"X","version":"1","api_version":"*","provides":[{"type":"webhook","id":"w"}]})"),
            "unknown variant `webhook`, expected one of `inference_engine`, `event_sink`, `subagent_dispatcher`, "
            "`task_executor`, `tool_provider`");
  EXPECT_EQ(read_error<ProcessExtensionManifest>(
                R"({"id":"x","name":"X","version":"1","api_version":"*","provides":[{"id":"w"}]})"),
            "missing field `type`");
  // Required keys depend on type: an event_sink reads with just an id, while a tool_provider also
  // needs tools.
  EXPECT_EQ(read_error<ProcessExtensionManifest>(
                R"({"id":"x","name":"X","version":"1","api_version":"*","provides":[{"type":"tool_provider","id":"t"}]})"),
            "missing field `tools`");
  EXPECT_EQ(read_error<ProcessExtensionManifest>(
                R"({"id":"x","name":"X","version":"1","api_version":"*","provides":[],"launch":{"args":[]}})"),
            "missing field `command`");
}

TEST(ProcessExtensionManifest, Validation) {
  using Edit = std::function<void(ProcessExtensionManifest&)>;
  // Returns a reference into the manifest so that an edit changes it in place. std::get throws
  // unless provides[1] still holds the tool provider.
  auto tools_of = [](ProcessExtensionManifest& m) -> std::vector<tools::ToolSpec>& {
    return std::get<service::ToolProvider>(m.provides[1]).tools;
  };
  auto tool = [](const char* name, kelvo_base::Json parameters) {
    return tools::ToolSpec{name, "d", std::move(parameters)};
  };
  const kelvo_base::Json object_schema{{"type", "object"}};
  struct Case {
    const char* name;
    Edit edit;
    const char* error;  // "" when valid
  };
  // The reserved prefix is looked for after trimming and without regard to case, but the message
  // quotes the id as given, hence the two blanks before Kelvo-Ext-MCP. api_version is a
  // requirement, not a plain version: the sample's 0.1 and the star both admit host 0.1.0. Tool
  // names must be unique within one provider only and are compared untrimmed, so lookup with a
  // trailing blank is another tool, though a name of blanks alone counts as empty. A parameter
  // schema needs type to be the string object; a list holding it is refused.
  const Case cases[] = {
      {"as given", [](auto&) {}, ""},
      {"blank id", [](auto& m) { m.id = "   "; }, "process extension manifest is missing an id"},
      {"reserved id", [](auto& m) { m.id = "kelvo-ext-mcp"; },
       "process extension kelvo-ext-mcp uses an id reserved for built-in extensions (ids starting with "
       "\"kelvo-ext-\"); give it an id of its own"},
      {"reserved id look-alike", [](auto& m) { m.id = " Kelvo-Ext-MCP"; },
       "process extension  Kelvo-Ext-MCP uses an id reserved for built-in extensions (ids starting with "
       "\"kelvo-ext-\"); give it an id of its own"},
      {"no services", [](auto& m) { m.provides.clear(); }, "process extension acme-tools declares no provided services"},
      {"api *", [](auto& m) { m.api_version = "*"; }, ""},
      {"api 0.2.0", [](auto& m) { m.api_version = "0.2.0"; },
       "process extension acme-tools requires extension API \"0.2.0\" but the host supports 0.1.0"},
      {"api with a leading v", [](auto& m) { m.api_version = "v0.1.0"; },
       "process extension acme-tools has invalid api_version \"v0.1.0\": unexpected character 'v' while parsing "
       "major version number"},
      // Unlike the general manifest, a version with build metadata is no
      // requirement here.
      {"api with build metadata", [](auto& m) { m.api_version = "0.1.0+b"; },
       "process extension acme-tools has invalid api_version \"0.1.0+b\": expected comma after version "
       "comparator, found '+'"},
      {"tool provider without tools", [&](auto& m) { tools_of(m).clear(); },
       "process extension acme-tools tool provider acme-tools declares no tools"},
      {"blank tool name", [&](auto& m) { tools_of(m).push_back(tool(" \t", object_schema)); },
       "process extension acme-tools tool provider acme-tools declares a tool with an empty name"},
      {"tool named twice", [&](auto& m) { tools_of(m).push_back(tool("lookup", object_schema)); },
       "process extension acme-tools tool provider acme-tools declares tool \"lookup\" more than once"},
      {"names differing by a trailing blank", [&](auto& m) { tools_of(m).push_back(tool("lookup ", object_schema)); },
       ""},
      {"same name in another provider",
       [&](auto& m) { m.provides.push_back(service::ToolProvider{"more", {tool("lookup", object_schema)}}); }, ""},
      {"empty schema", [&](auto& m) { tools_of(m).push_back(tool("b", kelvo_base::Json::object())); },
       "process extension acme-tools tool \"b\" parameters must be a JSON schema object (declare `type = "
       "\"object\"`)"},
      {"type as a list",
       [&](auto& m) { tools_of(m).push_back(tool("b", kelvo_base::Json{{"type", kelvo_base::Json::array({"object"})}})); },
       "process extension acme-tools tool \"b\" parameters must be a JSON schema object (declare `type = "
       "\"object\"`)"},
      {"schema as text", [&](auto& m) { tools_of(m).push_back(tool("b", "object")); },
       "process extension acme-tools tool \"b\" parameters must be a JSON schema object (declare `type = "
       "\"object\"`)"},
      {"other services are not looked into",
       [](auto& m) { m.provides.push_back(service::EventSink{""}); }, ""},
  };
  for (const Case& c : cases) {
    // Validation reports a problem by throwing, so a row should break a single rule; with two
    // broken, the message would depend on the order of the checks.
    ProcessExtensionManifest m = sample_manifest();
    c.edit(m);
    EXPECT_EQ(error_of([&] { validate_manifest(m); }), c.error) << c.name;
  }
  ProcessExtensionManifest reserved = sample_manifest();
  reserved.id = "kelvo-ext-git";
  // A reserved id has its own exception type besides the message checked above. It derives from
  // kelvo_base::Error, since error_of has to catch it in the table.
  EXPECT_THROW(validate_manifest(reserved), ReservedProcessExtensionId);
}

TEST(ProcessExtensionHandshake, ParamsGrantOnlyWhatWasGranted) {
  ProcessExtensionManifest m = sample_manifest();
  m.required_capabilities = {"network.acme", "secret.read.ACME_KEY", "process.spawn.shell"};
  auto config = from_json_text<ProcessExtensionConfig>(
      R"({"id":"acme","manifest":"m.toml","command":"node","event_filter":{"kinds":["turn."]}})");
  using capabilities::CapabilityDecision;
  // One status of each decision: only the Granted one may reach grantedCapabilities. Requested is
  // not enough, even though the manifest lists all three as required.
  std::vector<capabilities::CapabilityStatus> statuses = {
      {"network.acme", CapabilityDecision::Requested, std::nullopt},
      {"secret.read.ACME_KEY", CapabilityDecision::Granted, std::nullopt},
      {"process.spawn.shell", CapabilityDecision::Denied, std::nullopt},
  };
  // extensionId comes from the manifest's id, acme-tools, not from the config's acme. An unset cwd
  // is sent as a dot, and protocolVersion and apiVersion are two separate numbers.
  EXPECT_EQ(to_json_string(initialize_params(m, config, statuses)),
            R"({"protocolVersion":"0.2.0","apiVersion":"0.1.0","extensionId":"acme-tools","cwd":".",)"
            R"("grantedCapabilities":["secret.read.ACME_KEY"],"config":{},"eventFilter":{"kinds":["turn."]}})");
  config.cwd = "/srv/acme";
  // With no statuses nothing is granted: a requirement in the manifest does not grant itself.
  ProcessInitializeParams params = initialize_params(m, config, {});
  EXPECT_EQ(params.cwd, "/srv/acme");
  EXPECT_TRUE(params.granted_capabilities.empty());
}

TEST(ProcessExtensionHandshake, ChecksumIsFnv1a64InLowerHex) {
  // With no input the hash is its starting value, the 64-bit FNV offset basis. For the letter a,
  // that value is xored with 0x61 and multiplied by the FNV prime 0x100000001b3, keeping the low
  // 64 bits, which gives af63dc4c8601ec8c.
  EXPECT_EQ(manifest_checksum(""), "cbf29ce484222325");
  EXPECT_EQ(manifest_checksum("a"), "af63dc4c8601ec8c");
  EXPECT_EQ(manifest_checksum("foobar"), "85944171f73967e8");
  // The bytes are hashed as they are, without evening out line ends, so the same manifest saved
  // with CRLF gets another checksum.
  EXPECT_NE(manifest_checksum("id = \"x\"\n"), manifest_checksum("id = \"x\"\r\n"));
}

TEST(ProcessExtensionHandshake, EchoCheck) {
  const std::string text = "id = \"acme-tools\"\n";
  const std::string checksum = manifest_checksum(text);
  ProcessExtensionManifest m = sample_manifest();
  auto reply = [&] { return ProcessInitializeResult{"0.2.0", m.id, m.provides, checksum}; };
  using Edit = std::function<void(ProcessInitializeResult&)>;
  struct Case {
    const char* name;
    Edit edit;
    std::string error;
  };
  // The protocol version must match exactly, so 0.2 does not do for 0.2.0, and so must the
  // checksum, whose upper-case form fails. Services must come back in the same order with the same
  // details, but tool parameters are compared as JSON values, so key order inside them is free.
  // The last row breaks protocol and id together and expects only the protocol error.
  const Case cases[] = {
      {"a faithful echo", [](auto&) {}, ""},
      {"parameters compare as JSON values",
       [](auto& r) {
         std::get<service::ToolProvider>(r.services[1]).tools[0].parameters =
             kelvo_base::parse_json(R"({"properties":{},"type":"object"})");
       },
       ""},
      {"protocol 0.2", [](auto& r) { r.protocol_version = "0.2"; },
       "process extension acme-tools speaks protocol \"0.2\" but the host requires \"0.2.0\""},
      {"other id", [](auto& r) { r.extension_id = "acme"; },
       "process extension echoed id \"acme\" but the manifest declares \"acme-tools\""},
      {"services reordered", [](auto& r) { std::swap(r.services[0], r.services[1]); },
       "process extension acme-tools echoed services [ToolProvider { id: \"acme-tools\", tools: "
       "[{\"name\":\"lookup\",\"description\":\"Look up\",\"parameters\":{\"type\":\"object\",\"properties\":{}}}] }, "
       "InferenceEngine { id: \"acme\" }] but the manifest declares [InferenceEngine { id: \"acme\" }, ToolProvider "
       "{ id: \"acme-tools\", tools: [{\"name\":\"lookup\",\"description\":\"Look up\",\"parameters\":{\"type\":"
       "\"object\",\"properties\":{}}}] }]"},
      {"other tool description",
       [](auto& r) { std::get<service::ToolProvider>(r.services[1]).tools[0].description = "other"; }, "services"},
      {"upper-case checksum",
       [&](auto& r) {
         for (char& ch : r.manifest_checksum) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
       },
       "process extension acme-tools echoed manifest checksum \"" + kelvo_base::to_ascii_upper(checksum) +
           "\" but the configured manifest hashes to \"" + checksum +
           "\"; the child is running against a different manifest"},
      {"protocol checked first", [](auto& r) {
         r.protocol_version = "0.1.0";
         r.extension_id = "other";
       },
       "process extension acme-tools speaks protocol \"0.1.0\" but the host requires \"0.2.0\""},
  };
  for (const Case& c : cases) {
    ProcessInitializeResult r = reply();
    c.edit(r);
    std::string error = error_of([&] { validate_initialize_echo(m, text, r); });
    // The word services marks a row whose full message would be a long dump of both lists; rfind
    // at position 0 then checks only how the message starts.
    if (c.error == "services") {
      EXPECT_EQ(error.rfind("process extension acme-tools echoed services [", 0), 0u) << c.name << ": " << error;
    } else {
      EXPECT_EQ(error, c.error) << c.name;
    }
  }
  EXPECT_EQ(read_error<ProcessInitializeResult>(R"({"protocolVersion":"0.2.0","extensionId":"x","services":[]})"),
            "missing field `manifestChecksum`");
}

// ---------------------------------------------------------------------------
// Protocol records

TEST(ProcessExtensionProtocol, WrittenForms) {
  EXPECT_EQ(to_json_string(ProcessListModelsParams{"acme"}), R"({"engineId":"acme"})");
  EXPECT_EQ(to_json_string(ProcessToolCallParams{"p", "lookup", "call-1", "t", "u", kelvo_base::Json{{"q", 1}}}),
            R"({"providerId":"p","toolName":"lookup","callId":"call-1","threadId":"t","turnId":"u","arguments":{"q":1}})");

  // The three unset optionals are left out, but input is a JSON value and not an optional: the
  // final nullptr becomes null and is written.
  dispatch::ProcessTaskExecuteParams execute{"process", "e-1", "task", std::nullopt, std::nullopt, std::nullopt, nullptr};
  EXPECT_EQ(to_json_string(execute), R"({"executorId":"process","executionId":"e-1","taskId":"task","input":null})");
  execute.thread_id = "t";
  execute.workspace_root = "/w";
  EXPECT_EQ(to_json_string(execute),
            R"({"executorId":"process","executionId":"e-1","taskId":"task","threadId":"t","workspaceRoot":"/w","input":null})");
  EXPECT_EQ(to_json_string(dispatch::ProcessSubagentCancelParams{"d", "x", std::nullopt}),
            R"({"dispatcherId":"d","dispatchId":"x"})");
  EXPECT_EQ(to_json_string(dispatch::ProcessTaskCancelParams{"p", "e", "task cancelled by host"}),
            R"({"executorId":"p","executionId":"e","reason":"task cancelled by host"})");
}

TEST(ProcessExtensionProtocol, ReadersOfWhatTheChildSends) {
  struct Case {
    const char* name;
    // The rows read different record types, so each wraps its own read_error call, and the table
    // holds them all as functions that give a message.
    std::function<std::string()> read;
    const char* error;  // "" when it reads
  };
  // schemaVersion has to be a u32: -2 is an integer with a bad value, while 1.5 is already a wrong
  // type. Arrays are read by position, so the three elements of the tool result fill content,
  // isError and data. An event's type is matched by exact case and decides which other keys are
  // required: output needs both stream and chunk, while the detail of a status may be missing.
  const Case cases[] = {
      {"tool result without data", [] { return read_error<ProcessToolCallResult>(R"({"content":"ok","isError":false})"); }, ""},
      {"tool result without isError", [] { return read_error<ProcessToolCallResult>(R"({"content":"ok"})"); },
       "missing field `isError`"},
      {"tool result as an array", [] { return read_error<ProcessToolCallResult>(R"(["ok", true, {"n": 1}])"); }, ""},
      {"owned event", [] {
         return read_error<ProcessExtensionOwnedEvent>(
             R"({"extensionId":"x","eventKind":"k","schemaVersion":2,"payload":null})");
       }, ""},
      {"owned event without schemaVersion",
       [] { return read_error<ProcessExtensionOwnedEvent>(R"({"extensionId":"x","eventKind":"k","payload":1})"); },
       "missing field `schemaVersion`"},
      {"owned event with a negative schemaVersion", [] {
         return read_error<ProcessExtensionOwnedEvent>(
             R"({"extensionId":"x","eventKind":"k","schemaVersion":-2,"payload":1})");
       }, "invalid value: integer `-2`, expected u32"},
      {"owned event with a fractional schemaVersion", [] {
         return read_error<ProcessExtensionOwnedEvent>(
             R"({"extensionId":"x","eventKind":"k","schemaVersion":1.5,"payload":1})");
       }, "invalid type: floating point `1.5`, expected u32"},
      {"ack with a repeated key",
       [] { return read_error<ProcessStreamTurnAck>(R"({"streamId":"a","streamId":"b"})"); },
       "duplicate field `streamId`"},
      {"status without detail", [] {
         return read_error<dispatch::ProcessSubagentEventNotification>(
             R"({"dispatchId":"d","event":{"type":"status","status":"running"}})");
       }, ""},
      {"status without status", [] {
         return read_error<dispatch::ProcessSubagentEventNotification>(R"({"dispatchId":"d","event":{"type":"status"}})");
       }, "missing field `status`"},
      {"event without type", [] {
         return read_error<dispatch::ProcessSubagentEventNotification>(R"({"dispatchId":"d","event":{"error":"x"}})");
       }, "missing field `type`"},
      {"type in another case", [] {
         return read_error<dispatch::ProcessSubagentEventNotification>(
             R"({"dispatchId":"d","event":{"type":"Failed","error":"x"}})");
       }, "unknown variant `Failed`, expected one of `status`, `completed`, `failed`"},
      {"task output", [] {
         return read_error<dispatch::ProcessTaskEventNotification>(
             R"({"executionId":"e","event":{"type":"output","stream":"stderr","chunk":"oops"}})");
       }, ""},
      {"task output without chunk", [] {
         return read_error<dispatch::ProcessTaskEventNotification>(
             R"({"executionId":"e","event":{"type":"output","stream":"stdout"}})");
       }, "missing field `chunk`"},
      {"task output without stream", [] {
         return read_error<dispatch::ProcessTaskEventNotification>(
             R"({"executionId":"e","event":{"type":"output","chunk":"x"}})");
       }, "missing field `stream`"},
      {"task failed", [] {
         return read_error<dispatch::ProcessTaskEventNotification>(R"({"executionId":"e","event":{"type":"failed","error":"boom"}})");
       }, ""},
      {"ack as an array", [] { return read_error<dispatch::ProcessTaskExecuteAck>(R"(["e-1"])"); }, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(c.read(), c.error) << c.name;

  // detail comes before type, so the reader must keep the event's keys until it knows the type.
  // The unknown key extra is ignored.
  auto status = from_json_text<dispatch::ProcessSubagentEventNotification>(
      R"({"dispatchId":"d","event":{"detail":"half","type":"status","status":"running","extra":1}})");
  EXPECT_EQ(status.event, (dispatch::ProcessSubagentEvent{dispatch::subagent_event::Status{"running", "half"}}));
  auto result = from_json_text<ProcessToolCallResult>(R"({"content":"ok","isError":true})");
  // data was left out and reads as JSON null, not as an error, while isError has no such default.
  EXPECT_TRUE(result.data.is_null());
  EXPECT_TRUE(result.is_error);
}

}  // namespace
}  // namespace kelvo_api::process_extension
