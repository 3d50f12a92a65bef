// The hosted sandbox as a remote shell, against a loopback fake of its API:
// sandbox ids, the output event decoder, commands, the upload's checks, and
// a process whose output carries the greeting and frames while its input is
// posted back in base64.
#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>
#include <zlib.h>

#include <mutex>
#include <thread>

#include "kelvo_app_client/remote/compute.hpp"
#include "kelvo_app_client/remote/ws_codec.hpp"
#include "kelvo_app_client/remote_client.hpp"
#include "kelvo_app_client/remote_client_stdio.hpp"
#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/async/time.hpp"
#include "kelvo_base/files.hpp"
#include "kelvo_base/json_record.hpp"
#include "kelvo_base/testing/scratch.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_fake_model_server/fake_model_server.hpp"

namespace kelvo_app_client::remote_client_stdio::compute {
namespace {

using kelvo_base::Json;
using kelvo_fake_model_server::FakeModelServer;
using kelvo_fake_model_server::RecordedRequest;
using kelvo_fake_model_server::ScriptedResponse;

// Tests the sandbox shell from its pure helpers up to a whole process session over loopback HTTP.
// FakeService answers the API's paths from scripted values and records what it was sent, so a test
// can check both the result and the traffic. Most asynchronous cases go through outcome(), which
// runs a task to its end and folds a result or an exception into one string; the session tests use
// open_and_talk() on a runtime of their own. Scripted answers changed between requests are set
// under the service's mutex, which its request handler takes too. This id is part of every sandbox
// path the fake accepts.
constexpr const char* kSandbox = "0f8fad5b-d9cb-469f-a165-70867728950e";

// Gives the message of what the body throws. The fixed text for no exception makes a comparison
// with an expected message fail when nothing was thrown.
std::string failure_of(const std::function<void()>& body) {
  try {
    body();
  } catch (const std::exception& error) {
    return error.what();
  }
  return "(no error)";
}

TEST(ComputeShell, SandboxIdsAndTheLaunchWrapper) {
  EXPECT_TRUE(is_sandbox_id("0F8FAD5B-D9CB-469F-A165-70867728950E"));
  // In turn: one digit short, a letter that is not hexadecimal, the full 36 characters but with a
  // hyphen missing, and nothing at all.
  for (std::string_view bad : {"0f8fad5b-d9cb-469f-a165-70867728950", "0f8fad5b-d9cb-469f-a165-70867728950g",
                               "0f8fad5bd9cb-469f-a165-70867728950ee", ""}) {
    EXPECT_FALSE(is_sandbox_id(bad)) << bad;
    EXPECT_EQ(failure_of([&] { Compute::create(bad, {}); }), "Invalid ComputeSDK sandbox ID");
  }
  std::string wrapped = launch_wrapper("echo 'hi'");
  EXPECT_TRUE(wrapped.starts_with("exec python3 -u -c 'import base64,os,subprocess,sys\n")) << wrapped;
  // Each apostrophe of the command closes the quoted word, adds an apostrophe in double quotes and
  // opens the word again. As the command ends in an apostrophe, an empty quoted piece remains at
  // the end.
  EXPECT_TRUE(wrapped.ends_with(" 'echo '\"'\"'hi'\"'\"''")) << wrapped;
  // The wrapper script itself is 216 bytes, quoted in apostrophes.
  std::size_t start = std::string("exec python3 -u -c '").size();
  // The search finds the apostrophe that closes the script and the start of the next word, so the
  // distance from the opening quote is the script's length.
  EXPECT_EQ(wrapped.find("' 'echo", start) - start, 216u);
}

// The chunk passes through the JSON writer, so a newline in it travels as an escape and cannot end
// the data line early.
std::string stdout_event(std::string_view chunk) {
  return "event: stdout\ndata: " + kelvo_base::to_json_string(Json{{"chunk", Json(std::string(chunk))}}) + "\n\n";
}

TEST(ComputeShell, OutputEventsDecodeToTheProcessBytes) {
  std::string hello = kelvo_base::base64_encode("hello ");
  std::string world = kelvo_base::base64_encode("world");
  {
    // Two layers of splitting are tested together: the first event holds 3 of the 8 base64
    // characters of "hello ", the second the other 5, a newline and the whole of the next line.
    Events events;
    // A base64 line cut between chunks and between stream lines.
    std::string stream = stdout_event(hello.substr(0, 3)) + stdout_event(hello.substr(3) + "\n" + world + "\n");
    std::string out;
    // Seven bytes at a time cut through field names, JSON text and the blank lines between events,
    // so the decoder has to keep unfinished lines from one call to the next.
    for (std::size_t i = 0; i < stream.size(); i += 7) out += events.feed(std::string_view(stream).substr(i, 7));
    EXPECT_EQ(out, "hello world");
  }
  {
    Events events;
    // Data before any event line is parsed and ignored.
    EXPECT_EQ(events.feed("data: {\"chunk\":\"" + hello + "\\n\"}\n\nid: 3\n: comment\n\n"), "");
  }
  struct Case {
    std::string stream;
    // The expected message, or "(json)" where any error will do because the wording is the JSON
    // parser's own.
    std::string error;
  };
  // Stderr text is held until an exit or error event and then becomes the reason, cut to 500
  // characters (600 go in). The last two cases never end what they begin: 32,768 base64 characters
  // without a newline inside the chunk, and an event line of 6 + 8,388,608 bytes without its line
  // end. Both must be refused rather than collected further.
  const Case cases[] = {
      {"event: stderr\ndata: {\"chunk\":\"python3: not found\"}\n\nevent: exit\ndata: {\"chunk\":\"\"}\n",
       "Remote Kelvo stopped: python3: not found"},
      {"event: stderr\ndata: {\"chunk\":\"" + std::string(600, 'e') + "\"}\nevent: error\ndata: {}\n",
       "Remote Kelvo stopped: " + std::string(500, 'e')},
      {"event: stdout\ndata: \n", "(json)"},
      {"event: stdout\ndata: {\"chunk\":\"" + std::string(32'768, 'A') + "\"}\n", "Malformed ComputeSDK stdout"},
      {"data: " + std::string(8'388'608, ' '), "Oversized ComputeSDK event"},
  };
  for (const Case& c : cases) {
    // A decoder keeps state between calls, so each case gets a new one.
    Events events;
    std::string what = failure_of([&] { events.feed(c.stream); });
    if (c.error == "(json)") {
      EXPECT_NE(what, "(no error)");
    } else {
      EXPECT_EQ(what, c.error);
    }
  }
}

// The fake service: answers by path, and a process whose output stream is
// scripted.
struct FakeService {
  // Empty for the plain HTTP service. With TLS it is handed to the client as an extra root,
  // without which the test certificate would not be accepted.
  std::string ca_pem;
  FakeModelServer server;
  // Guards the scripted answers below, which the request handler reads while a test may be
  // replacing them.
  std::mutex mutex;
  std::vector<std::string> process_output;
  Json commands_answer = Json{{"exitCode", Json(0)}, {"stdout", Json("remote out")}};
  // Null until a test sets it; a test that installs a payload has to do so first.
  Json transfers_answer;

  FakeService() : FakeService(kelvo_fake_model_server::FakeServerOptions{}, "") {}
  explicit FakeService(const kelvo_fake_model_server::TestCertificates& tls)
      : FakeService(kelvo_fake_model_server::FakeServerOptions{tls.certificate_pem, tls.private_key_pem}, tls.ca_pem) {}
  FakeService(kelvo_fake_model_server::FakeServerOptions options, std::string ca)
      : ca_pem(std::move(ca)), server(std::move(options)) {
    // The handler keeps a pointer to this object and holds the lock for the whole answer, so a
    // test must not hold the mutex while it waits for a request.
    server.set_fallback([this](const RecordedRequest& request) {
      std::lock_guard lock(mutex);
      std::string base = std::string("/api/v1/sandboxes/") + kSandbox;
      // Uploads are taken before the path is checked, because the upload address lies outside the
      // sandbox's own paths.
      if (request.method == "PUT") return ScriptedResponse::text(200, "");
      if (!request.path().starts_with(base)) return ScriptedResponse::text(404, "{}");
      std::string path = request.path().substr(base.size());
      if (path == "/commands") return ScriptedResponse::text(200, kelvo_base::to_json_string(commands_answer));
      if (path == "/transfers") return ScriptedResponse::text(200, kelvo_base::to_json_string(transfers_answer));
      if (path == "/processes") return ScriptedResponse::text(200, R"({"process":{"jobId":"job-1"}})");
      // The output stream is given to a GET only; another method on this path falls through to the
      // 404 at the end.
      if (path == "/processes/job-1" && request.method == "GET") {
        return ScriptedResponse::event_stream(process_output).header("content-type", "text/event-stream").then_stall();
      }
      // Covers the posts whose answers carry nothing: a process's input and its kill, and the
      // completion of a transfer.
      if (path.starts_with("/processes/job-1/") || path.starts_with("/transfers/")) {
        return ScriptedResponse::text(200, "{}");
      }
      return ScriptedResponse::text(404, R"({"error":"no such route"})");
    });
  }
  // The key is handed over as a callback that owns its copy, so it can be called after this method
  // returned. Passing nullopt plays a user without a key.
  std::shared_ptr<const Compute> sandbox(std::optional<std::string> key = std::string("sekrit")) {
    ComputeOptions options;
    options.api = server.base_url();
    options.greeting = std::chrono::seconds(20);
    options.extra_root_certificates_pem = ca_pem;
    return Compute::create(kSandbox, [key] { return key; }, options);
  }
  // Matching by the end of the path keeps related routes apart: "/transfers" does not match
  // "/transfers/t-1/complete", so each can be counted alone.
  std::vector<RecordedRequest> requests_to(std::string_view suffix) const {
    std::vector<RecordedRequest> out;
    for (const RecordedRequest& request : server.requests()) {
      if (request.path().ends_with(suffix)) out.push_back(request);
    }
    return out;
  }
};

std::string outcome(kelvo_base::Task<std::string> task) {
  kelvo_base::Runtime runtime;
  // The task is a parameter of the lambda, not a capture: a parameter lives in the coroutine's
  // frame, while a capture would live in the temporary lambda object.
  return runtime.block_on([](kelvo_base::Task<std::string> inner) -> kelvo_base::Task<std::string> {
    try {
      // A hang turns into an error text after 30 seconds instead of blocking the whole test run.
      auto running = kelvo_base::timeout(std::chrono::seconds(30), std::move(inner));
      co_return co_await std::move(running);
    } catch (const std::exception& error) {
      co_return std::string("error: ") + error.what();
    }
  }(std::move(task)));
}

// The coroutine's frame owns the sandbox pointer and keeps the sandbox alive until its run has
// finished. The two helpers further down do the same.
kelvo_base::Task<std::string> run_script(std::shared_ptr<const Compute> sandbox, std::string script) {
  auto running = sandbox->run(std::move(script));
  co_return co_await std::move(running);
}

TEST(ComputeShell, CommandsCarryTheKeyAndReadTheExitCode) {
  FakeService service;
  EXPECT_EQ(outcome(run_script(service.sandbox(), "uname -s")), "remote out");
  auto sent = service.requests_to("/commands");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header("authorization"), "Bearer sekrit");
  // The script is sent as one quoted sh word, not as the bare text that was passed in.
  EXPECT_EQ(sent[0].json().at("command"), Json(shell("uname -s")));
  EXPECT_EQ(sent[0].json().at("timeoutMs"), Json(120000));

  struct Case {
    Json answer;
    std::string expected;
  };
  // Exit code 0 without any stdout field is an error. The code 0.0 counts as a failure, so the
  // number must be an integer; its stderr is trimmed to "boom". A failure without stderr leaves
  // nothing after the colon.
  const Case cases[] = {
      {Json{{"exitCode", Json(0)}}, "error: Missing sandbox output"},
      {Json{{"exitCode", Json(0.0)}, {"stderr", Json("  boom \n")}}, "error: Sandbox setup failed: boom"},
      {Json{{"exitCode", Json(2)}}, "error: Sandbox setup failed: "},
  };
  for (const Case& c : cases) {
    {
      // The lock ends with this block, before the request is made: the handler needs the same
      // mutex and would otherwise wait until the timeout.
      std::lock_guard lock(service.mutex);
      service.commands_answer = c.answer;
    }
    EXPECT_EQ(outcome(run_script(service.sandbox(), "true")), c.expected) << kelvo_base::to_json_string(c.answer);
  }
  // The count before and after shows that a missing key is noticed before anything is sent.
  std::size_t before = service.server.request_count();
  EXPECT_EQ(outcome(run_script(service.sandbox(std::nullopt), "true")),
            "error: Configure your ComputeSDK API key in Zinto");
  EXPECT_EQ(service.server.request_count(), before);
}

kelvo_base::Task<std::string> post_to(std::shared_ptr<const Compute> sandbox, std::string path) {
  auto posting = sandbox->post(std::move(path), Json::object());
  Json answer = co_await std::move(posting);
  co_return kelvo_base::to_json_string(answer);
}

kelvo_base::Task<std::string> install_from(std::shared_ptr<const Compute> sandbox, Payload payload) {
  auto installing = sandbox->install(payload, "true");
  co_await std::move(installing);
  co_return "installed";
}

TEST(ComputeShell, RefusedRequestsAndUploadsThatWouldLeaveHttps) {
  FakeService service;
  // The message names the path relative to the sandbox and the status with its reason phrase.
  EXPECT_EQ(outcome(post_to(service.sandbox(), "/nowhere")), "error: ComputeSDK /nowhere returned 404 Not Found");
  // The checks come before anything is uploaded.
  kelvo_base::testing::TempDir scratch;
  kelvo_base::write_file_atomic(scratch.path() / "server", "#!/bin/sh\n");
  Payload payload{std::string(64, 'a'), scratch.path() / "server", false};
  struct Case {
    Json answer;
    std::string expected;
  };
  // The first address is plain HTTP. The last is HTTPS on a port where a connection attempt would
  // give another error, so getting the transfer ID message shows that the ID is checked before
  // connecting.
  const Case cases[] = {
      {Json{{"uploadUrl", Json("http://127.0.0.1:1/put")}, {"transferId", Json("t")}},
       "error: Expected HTTPS upload URL"},
      {Json{{"transferId", Json("t")}}, "error: Missing ComputeSDK upload URL"},
      {Json{{"uploadUrl", Json("https://127.0.0.1:1/put")}}, "error: Missing ComputeSDK transfer ID"},
  };
  for (const Case& c : cases) {
    {
      std::lock_guard lock(service.mutex);
      service.transfers_answer = c.answer;
    }
    EXPECT_EQ(outcome(install_from(service.sandbox(), payload)), c.expected);
  }
  for (const RecordedRequest& request : service.server.requests()) EXPECT_NE(request.method, "PUT");
}

std::string gunzip(const std::string& data) {
  z_stream stream{};
  // Window bits of 15 + 16 make zlib expect a gzip header and trailer instead of its own format.
  EXPECT_EQ(inflateInit2(&stream, 15 + 16), Z_OK);
  // One MiB is the most this can unpack, as inflate is called a single time; longer data would not
  // reach the stream end and would fail the check below.
  std::string out(1 << 20, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(inflate(&stream, Z_FINISH), Z_STREAM_END);
  out.resize(stream.total_out);
  inflateEnd(&stream);
  return out;
}

TEST(ComputeShell, TheBuildIsUploadedAsATarEntryAndInstalledFromItsTransferFolder) {
  // The upload address must be HTTPS, so here the fake runs with a certificate, issued for the
  // host name "localhost".
  auto certificates = kelvo_fake_model_server::make_test_certificates({"localhost"});
  FakeService service(certificates);
  {
    std::lock_guard lock(service.mutex);
    // The address points back at the same fake but outside the sandbox path, so the upload is
    // recorded beside the API calls.
    service.transfers_answer = Json{{"uploadUrl", Json(service.server.base_url() + "/upload/signed")},
                                    {"transferId", Json("t-1")}};
    // An empty stdout still counts as output; leaving the field out would be an error.
    service.commands_answer = Json{{"exitCode", Json(0)}, {"stdout", Json("")}};
  }
  kelvo_base::testing::TempDir scratch;
  kelvo_base::write_file_atomic(scratch.path() / "server", "#!/bin/sh\necho server\n");
  Payload payload{std::string(64, 'a'), scratch.path() / "server", false};
  EXPECT_EQ(outcome(install_from(service.sandbox(), payload)), "installed");

  auto begun = service.requests_to("/transfers");
  ASSERT_EQ(begun.size(), 1u);
  std::string folder = begun[0].json().at("path").get_string();
  EXPECT_EQ(begun[0].json().at("direction"), Json("upload"));
  // The folder name ends in 32 characters after the fixed prefix, and the later checks reuse the
  // name that was actually sent.
  ASSERT_EQ(folder.size(), std::string("/tmp/kelvo-zinto-").size() + 32) << folder;
  auto uploads = service.requests_to("/upload/signed");
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].method, "PUT");
  EXPECT_EQ(uploads[0].header("content-type"), "application/gzip");
  // The upload address carries its own permission, so the API key has no place in that request.
  EXPECT_FALSE(uploads[0].header("authorization")) << "the key must not travel to the upload address";
  std::string tar = gunzip(uploads[0].raw_body);
  // A tar entry is a 512-byte header followed by content padded to 512 bytes: 1,024 for this small
  // file, with at least 512 more after it.
  ASSERT_GE(tar.size(), 1024u + 512u);
  // The entry's name is the first header field and is padded with zero bytes, so reading it as a C
  // string stops at its end.
  EXPECT_EQ(std::string(tar.c_str()), "payload");
  // The content starts right after the header; the script is 10 + 12 = 22 bytes long.
  EXPECT_EQ(tar.substr(512, 22), "#!/bin/sh\necho server\n");
  EXPECT_EQ(service.requests_to("/transfers/t-1/complete").size(), 1u);
  auto commands = service.requests_to("/commands");
  ASSERT_EQ(commands.size(), 1u);
  std::string command = commands[0].json().at("command").get_string();
  // The file goes first, since rmdir removes only an empty folder.
  EXPECT_NE(command.find("rm -f " + folder + "/payload; rmdir " + folder), std::string::npos) << command;
  EXPECT_NE(command.find(" < " + folder + "/payload"), std::string::npos) << command;
}

struct Opened {
  std::string first_text;
  std::string error;
};

// Reads one message, writes one and returns, which drops the stream. An exception is kept beside
// what was read before it, so a failed write does not hide the first message.
kelvo_base::Task<Opened> open_and_talk(std::shared_ptr<const Compute> sandbox) {
  Opened out;
  try {
    auto opening = sandbox->open("KELVO_ZINTO_SERVER_BUILD=x exec kelvo app-server --ssh-attach");
    auto stream = co_await std::move(opening);
    auto reading = stream->read_text();
    // A stream that ends before any message gives "(end)", which cannot be mistaken for an empty
    // message.
    out.first_text = (co_await std::move(reading)).value_or("(end)");
    auto writing = stream->write_text("ping");
    co_await std::move(writing);
  } catch (const std::exception& error) {
    out.error = error.what();
  }
  co_return out;
}

TEST(ComputeShell, AProcessGreetsStreamsFramesTakesInputAndIsStoppedWhenDropped) {
  FakeService service;
  std::string bytes = std::string(kGreeting) + ws_codec::encode_frame(ws_codec::Role::Server, ws_codec::kText, true,
                                                                      "hello", 0);
  // The cut after 10 bytes falls inside the 18-byte greeting. The second event brings its last 8
  // bytes together with the first frame, so whatever follows the greeting must be kept for the
  // reader.
  service.process_output = {stdout_event(kelvo_base::base64_encode(bytes.substr(0, 10)) + "\n"),
                            stdout_event(kelvo_base::base64_encode(bytes.substr(10)) + "\n")};
  kelvo_base::Runtime runtime;
  Opened opened = runtime.block_on(open_and_talk(service.sandbox()));
  ASSERT_EQ(opened.error, "");
  EXPECT_EQ(opened.first_text, "hello");
  auto started = service.requests_to("/processes");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].json().at("stdin"), Json(true));
  EXPECT_TRUE(started[0].json().at("command").get_string().starts_with("exec python3 -u -c "));
  auto input = service.requests_to("/stdin");
  ASSERT_EQ(input.size(), 1u);
  EXPECT_EQ(input[0].json().at("encoding"), Json("base64"));
  // The server role decodes what the client wrote, as the remote end would, so the posted input is
  // checked as a real frame.
  ws_codec::Decoder decoder(ws_codec::Role::Server);
  decoder.feed(kelvo_base::base64_decode(input[0].json().at("data").get_string()));
  auto message = decoder.next();
  ASSERT_TRUE(message);
  EXPECT_EQ(message->payload, "ping");
  // Dropping the stream stops the process.
  auto kills = service.requests_to("/kill");
  // The kill request may arrive after the stream has been dropped, so the test asks again every 10
  // ms, for about 10 seconds at most. The runtime declared above stays alive meanwhile.
  for (int i = 0; i < 1000 && kills.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    kills = service.requests_to("/kill");
  }
  ASSERT_EQ(kills.size(), 1u);
  EXPECT_EQ(kills[0].json().at("signal"), Json("SIGTERM"));
}

TEST(ComputeShell, AProcessThatStopsOrSaysSomethingElseFirstIsReported) {
  struct Case {
    std::vector<std::string> output;
    std::string error;
  };
  // In the first case the process ends before it greets, so its stderr is the reason given. In the
  // second it does write to stdout, but something other than the greeting.
  const Case cases[] = {
      {{"event: stderr\ndata: {\"chunk\":\"python3: not found\"}\n\n", "event: exit\ndata: {\"chunk\":\"\"}\n\n"},
       "Remote Kelvo stopped: python3: not found"},
      {{stdout_event(kelvo_base::base64_encode("Welcome!\n") + "\n")}, "Missing remote Kelvo greeting"},
  };
  for (const Case& c : cases) {
    // A new service for each case lets its output be set before any request can read it.
    FakeService service;
    service.process_output = c.output;
    kelvo_base::Runtime runtime;
    Opened opened = runtime.block_on(open_and_talk(service.sandbox()));
    EXPECT_EQ(opened.error, c.error);
  }
}

}  // namespace
}  // namespace kelvo_app_client::remote_client_stdio::compute
