// The SSH transport without a network: the frame codec both ends share, the
// bootstrap's texts and decisions, SshCommand::open through a fake `lumo`
// that runs the "remote" scripts on this machine, and the remote relay over
// pipes with a scripted app client.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>
#include <thread>

#include "kelvo_app_client/remote/ws_codec.hpp"
#include "kelvo_app_client/remote_client_stdio.hpp"
#include "kelvo_base/async/notify.hpp"
#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/async/time.hpp"
#include "kelvo_base/files.hpp"
#include "kelvo_base/json_record.hpp"
#include "kelvo_base/testing/scratch.hpp"

namespace kelvo_app_client::remote_client_stdio {
namespace {

namespace fs = std::filesystem;
using kelvo_base::Json;
using kelvo_base::testing::ScopedEnv;
using kelvo_base::testing::TempDir;
using ws_codec::Decoder;
using ws_codec::Message;
using ws_codec::Role;

// Turns a throw into text that a test can compare. A body that returns normally gives "(no
// error)", so one string comparison covers both outcomes.
std::string error_of(const std::function<void()>& body) {
  try {
    body();
  } catch (const std::exception& error) {
    return error.what();
  }
  return "(no error)";
}

// ---- frames ----

TEST(SshFrames, MessagesOfEverySizeClassCrossFromClientToServerAndBack) {
  // The sizes stand on both sides of the WebSocket length forms: 125 is the last that fits the
  // 7-bit field, 126 and 65535 bound the 16-bit one, and 65536 is the first to need eight bytes.
  // The last two test one full fragment and a message split over three frames.
  for (std::size_t size : {std::size_t{0}, std::size_t{125}, std::size_t{126}, std::size_t{65535},
                           std::size_t{65536}, ws_codec::kFragmentBytes, ws_codec::kFragmentBytes * 2 + 1}) {
    std::string text(size, 'x');
    // The bytes at multiples of 97 depend on their position ('a' at 0, 't' at 97, 'm' at 194), so
    // a piece that is lost or put back in the wrong place shows in the comparison.
    for (std::size_t i = 0; i < size; i += 97) text[i] = static_cast<char>('a' + i % 26);
    for (Role sender : {Role::Client, Role::Server}) {
      // A decoder is built with the role of its own end, which is why it gets the role opposite to
      // the sender's.
      Decoder decoder(sender == Role::Client ? Role::Server : Role::Client);
      std::string bytes = ws_codec::encode_message(sender, text);
      // Byte-exact reassembly whatever the read boundaries.
      for (std::size_t offset = 0; offset < bytes.size(); offset += 70'001) decoder.feed(bytes.substr(offset, 70'001));
      // Even the empty text has a frame header, so size 0 must still give one message, with an
      // empty payload.
      auto message = decoder.next();
      ASSERT_TRUE(message) << size;
      EXPECT_EQ(message->kind, Message::Kind::Text);
      EXPECT_EQ(message->payload, text) << size;
      EXPECT_FALSE(decoder.next());
    }
  }
}

TEST(SshFrames, LongTextLeavesInMebibyteFragmentsOnlyTheLastFinal) {
  // Two full fragments and one byte is the smallest text that gives a first, a middle and a last
  // frame.
  std::string text(ws_codec::kFragmentBytes * 2 + 1, 'y');
  std::string bytes = ws_codec::encode_message(Role::Server, text);
  // Walk the frame headers (server frames are unmasked, 8-byte lengths here
  // except for the one-byte tail).
  std::vector<std::pair<int, std::uint64_t>> frames;  // (first byte, length)
  std::size_t at = 0;
  while (at < bytes.size()) {
    auto b0 = static_cast<unsigned char>(bytes[at]);
    // The mask drops the high bit of the second byte, which tells whether the payload is masked
    // and is no part of the length.
    auto b1 = static_cast<unsigned char>(bytes[at + 1]) & 0x7F;
    std::uint64_t length = b1;
    std::size_t header = 2;
    // A length field of 127 says that eight big-endian bytes hold the real length, so the payload
    // starts at byte 10. The two-byte form marked by 126 is not read here, as none of the three
    // frames has such a length.
    if (b1 == 127) {
      length = 0;
      for (int i = 0; i < 8; ++i) length = (length << 8) | static_cast<unsigned char>(bytes[at + 2 + i]);
      header = 10;
    }
    frames.emplace_back(b0, length);
    at += header + length;
  }
  ASSERT_EQ(frames.size(), 3u);
  // In the first byte 0x80 is the final bit and the low four bits are the opcode. So 0x01 is a
  // text frame that goes on, 0x00 a continuation that goes on, and 0x80 the continuation that ends
  // the message.
  EXPECT_EQ(frames[0], std::make_pair(0x01, std::uint64_t{ws_codec::kFragmentBytes}));
  EXPECT_EQ(frames[1], std::make_pair(0x00, std::uint64_t{ws_codec::kFragmentBytes}));
  EXPECT_EQ(frames[2], std::make_pair(0x80, std::uint64_t{1}));
  // A text of exactly one fragment is one frame with a 10-byte header; an empty closing frame
  // after it would make the total larger.
  EXPECT_EQ(ws_codec::encode_message(Role::Server, std::string(ws_codec::kFragmentBytes, 'z')).size(),
            ws_codec::kFragmentBytes + 10);
}

// A server holds a client's message to the request bound; a client takes its
// server's past it (a long reply's completed item: refused, it dropped the
// connection), as a header announcing it and as the message itself.
TEST(SshFrames, OnlyTheServerHoldsAMessageToTheRequestBound) {
  // One byte past the bound, the smallest text a server has to refuse.
  const std::string text(ws_codec::kDefaultMaxMessageBytes + 1, 'x');
  for (Role sender : {Role::Client, Role::Server}) {
    const Role receiver = sender == Role::Client ? Role::Server : Role::Client;
    const std::string bytes = ws_codec::encode_message(sender, text);
    Decoder decoder(receiver);
    // Feeding and taking run inside error_of because the refusal is a throw. ASSERT_TRUE returns
    // from the lambda alone, so the checks after it still run.
    const std::string error = error_of([&] {
      decoder.feed(bytes);
      auto message = decoder.next();
      ASSERT_TRUE(message);
      EXPECT_EQ(message->payload.size(), text.size());
    });
    if (receiver == Role::Server) {
      // 67108864 is 64 × 1024 × 1024, the bound in bytes as the error text gives it.
      EXPECT_NE(error.find("message over 67108864 bytes"), std::string::npos) << error;
    } else {
      EXPECT_EQ(error, "(no error)");
    }
  }
  // Dropping one byte brings the text to exactly the bound, which must still pass: the limit is
  // inclusive.
  Decoder exact(Role::Server);
  exact.feed(ws_codec::encode_message(Role::Client, std::string_view(text).substr(1)));
  ASSERT_TRUE(exact.next());
}

TEST(SshFrames, ControlFramesBetweenFragmentsComeOutFirst) {
  Decoder decoder(Role::Server);
  // "hello" is cut into "hel" and "lo" with a ping between. The text is complete at the third
  // frame and the ping at the second, so the ping is handed out first though the text began
  // earlier. The frames have different masks, and unmasking one fragment with its neighbour's
  // would spoil the word.
  decoder.feed(ws_codec::encode_frame(Role::Client, ws_codec::kText, false, "hel", 0x01020304));
  decoder.feed(ws_codec::encode_frame(Role::Client, ws_codec::kPing, true, "p", 0x0A0B0C0D));
  decoder.feed(ws_codec::encode_frame(Role::Client, ws_codec::kContinuation, true, "lo", 0xFFFFFFFF));
  auto ping = decoder.next();
  ASSERT_TRUE(ping);
  EXPECT_EQ(ping->kind, Message::Kind::Ping);
  EXPECT_EQ(ping->payload, "p");
  auto text = decoder.next();
  ASSERT_TRUE(text);
  EXPECT_EQ(text->payload, "hello");
}

TEST(SshFrames, ProtocolViolationsAreRefused) {
  struct Case {
    const char* name;
    Role decoder;
    std::string bytes;
    std::string message;
  };
  std::string oversized = ws_codec::encode_frame(Role::Server, ws_codec::kText, true, std::string(11, 'a'), 0);
  // Two cases are raw bytes. 0xC1 is the final bit, the first reserved bit and the text opcode;
  // 0x83 is the final bit with opcode 3, which WebSocket leaves undefined. The literal is split
  // before "a" because "\x01a" would be read as one hex escape, and the explicit sizes keep the
  // zero byte in the string.
  const Case cases[] = {
      {"unmasked to a server", Role::Server, ws_codec::encode_frame(Role::Server, ws_codec::kText, true, "a", 0),
       "unmasked frame from the client"},
      {"masked to a client", Role::Client, ws_codec::encode_frame(Role::Client, ws_codec::kText, true, "a", 7),
       "masked frame from the server"},
      {"reserved bit", Role::Client, std::string("\xC1\x01" "a", 3), "reserved bits set"},
      {"unknown opcode", Role::Client, std::string("\x83\x00", 2), "unknown opcode 3"},
      {"continuation first", Role::Client,
       ws_codec::encode_frame(Role::Server, ws_codec::kContinuation, true, "a", 0), "continuation frame"},
      {"fragmented ping", Role::Client, ws_codec::encode_frame(Role::Server, ws_codec::kPing, false, "a", 0),
       "fragmented control frame"},
      {"text not UTF-8", Role::Client, ws_codec::encode_frame(Role::Server, ws_codec::kText, true, "\xFF", 0),
       "not UTF-8"},
      {"over the limit", Role::Client, oversized, "message over 10 bytes"},
  };
  for (const Case& c : cases) {
    // The limit of 10 bytes is what makes the 11-byte frame fail. The other payloads have one byte
    // or none, so they fail for the reason they name.
    Decoder decoder(c.decoder, 10);
    std::string what = error_of([&] { decoder.feed(c.bytes); });
    EXPECT_NE(what.find(c.message), std::string::npos) << c.name << ": " << what;
  }
  // A huge announced length is refused from the header alone.
  Decoder decoder(Role::Client, 1024);
  // 0x81 starts a final text frame and 0x7F announces eight length bytes, here 0x0000000100000000,
  // or 4294967296 bytes against a limit of 1024. Just these ten bytes are fed, so a decoder that
  // waited for the payload would raise no error and the check would fail.
  std::string header("\x81\x7F\x00\x00\x00\x01\x00\x00\x00\x00", 10);
  EXPECT_NE(error_of([&] { decoder.feed(header); }).find("message over"), std::string::npos);
}

// ---- bootstrap texts ----

TEST(SshBootstrap, ShellQuotingAndTheLaunchLine) {
  // Inside single quotes a shell cannot escape a quote, so each one closes the string, adds \' and
  // opens the string again.
  EXPECT_EQ(shell("echo 'hi' there"), R"(sh -c 'echo '\''hi'\'' there')");
  Payload payload{std::string(64, 'a'), "/x.gz", true};
  SshCommand command{"app-server --ssh-attach --backend kelvo", std::nullopt, remote_shell::Lumo{"lm_1"}};
  // $HOME is left for the remote shell to expand, hence double quotes around the path and not
  // single ones.
  std::string plain = "KELVO_ZINTO_SERVER_BUILD=" + payload.build +
                      " exec \"$HOME/.local/share/kelvo/zinto-server/kelvo-" + payload.build +
                      "\" app-server --ssh-attach --backend kelvo";
  EXPECT_EQ(launch_line(command, payload), plain);
  command.cwd = "/srv/it's here";
  // The folder is joined on with &&, so a cd that fails stops the launch instead of starting the
  // server in the login folder.
  EXPECT_EQ(launch_line(command, payload), "cd '/srv/it'\\''s here' && " + plain);
}

TEST(SshBootstrap, PlatformProbeOutput) {
  struct Case {
    std::string output;
    std::string expected;  // key, or the error
  };
  // The marker line is found after a login banner and with a carriage return at its end. For
  // Linux, arm64 and amd64 count as other names of aarch64 and x86_64, while Darwin is matched as
  // reported: "Darwin arm64" is known and "Darwin aarch64" is not.
  const Case cases[] = {
      {"Welcome to the box\r\n\nKELVO_PLATFORM Linux arm64\n", "linux-aarch64"},
      {"\nKELVO_PLATFORM Linux x86_64\r\n", "linux-x86_64"},
      {"\nKELVO_PLATFORM Linux amd64\n", "linux-x86_64"},
      {"\nKELVO_PLATFORM Darwin arm64\n", "macos-aarch64"},
      {"\nKELVO_PLATFORM Darwin x86_64\n", "macos-x86_64"},
      {"\nKELVO_PLATFORM Darwin aarch64\n", "Unsupported Zinto SSH platform: Darwin aarch64"},
      {"\nKELVO_PLATFORM Linux armv7l\n", "Unsupported Zinto SSH platform: Linux armv7l"},
      {"no platform here\n", "Missing remote platform"},
  };
  for (const Case& c : cases) {
    std::string got;
    try {
      got = platform_from_probe(c.output);
    } catch (const std::exception& error) {
      got = error.what();
    }
    EXPECT_EQ(got, c.expected) << c.output;
  }
}

TEST(SshBootstrap, ManifestEntriesAndTheInstalledCheck) {
  const std::string good(64, 'b');
  struct Case {
    std::string manifest;
    std::string expected;  // the build, or the error
  };
  // Upper-case digits are accepted and kept as written. The two bad checksums fail for different
  // reasons: one has 63 digits, the other has the right length of 64 but ends in "g", which is not
  // a hex digit.
  const Case cases[] = {
      {R"({"linux-x86_64":{"sha256":")" + good + R"("}})", good},
      {R"({"linux-x86_64":{"sha256":")" + std::string(64, 'B') + R"("}})", std::string(64, 'B')},
      {R"({"macos-arm64":{"sha256":")" + good + R"("}})", "This Zinto bundle has no app-server for linux-x86_64"},
      {R"({"linux-x86_64":{"sha256":")" + std::string(63, 'b') + R"("}})", "Invalid Zinto server checksum"},
      {R"({"linux-x86_64":{"sha256":")" + std::string(63, 'b') + R"(g"}})", "Invalid Zinto server checksum"},
      {R"({"linux-x86_64":{}})", "manifest.json: the entry for linux-x86_64 has no sha256"},
      {R"([1])", "manifest.json is not a JSON object"},
  };
  for (const Case& c : cases) {
    std::string got;
    try {
      Payload payload = payload_from_manifest(c.manifest, "/bundle", "linux-x86_64");
      // This check and the next run just for manifests that parse; for the others the call above
      // throws and its text is compared below.
      EXPECT_EQ(payload.path, fs::path("/bundle/linux-x86_64.gz"));
      EXPECT_TRUE(payload.compressed);
      got = payload.build;
    } catch (const std::exception& error) {
      got = error.what();
    }
    EXPECT_EQ(got, c.expected) << c.manifest;
  }
  // The hash is compared as a whole after its marker: a banner before the line is allowed, one
  // extra character after the hash is not.
  EXPECT_TRUE(is_installed("motd\n\nKELVO_HASH " + good + "\n", good));
  EXPECT_FALSE(is_installed("\nKELVO_HASH " + std::string(64, 'c') + "\n", good));
  EXPECT_FALSE(is_installed("\nKELVO_HASH " + good + "x\n", good));
}

TEST(SshBootstrap, ResourcesFolder) {
  // Without an override the folder is derived from the executable: up from bin to /opt/zinto, then
  // down to Resources/zinto-servers.
  EXPECT_EQ(resources("/opt/zinto/bin/kelvo", std::nullopt), fs::path("/opt/zinto/Resources/zinto-servers"));
  EXPECT_EQ(resources("/opt/zinto/bin/kelvo", std::string("/bundle")), fs::path("/bundle"));
  // An empty value makes the manifest a path relative to the current folder.
  EXPECT_EQ(resources("/opt/zinto/bin/kelvo", std::string()) / "manifest.json", fs::path("manifest.json"));
  EXPECT_EQ(error_of([] { resources("/kelvo", std::nullopt); }), "Cannot locate Zinto resources");
}

// ---- open through a fake lumo ----

constexpr auto kTestLimit = std::chrono::seconds(30);

// HOME with a `lumo` that runs the quoted script here, as a login shell on
// the machine would, and a server-build folder holding `server` (a shell
// script) for this platform.
struct FakeRemote {
  // Members are made from top to bottom: `home` and `bundle` derive from `scratch`, and both
  // environment settings are in place before the constructor body runs. They go in reverse order,
  // so the settings end before the folder they point into.
  TempDir scratch;
  fs::path home = scratch.path() / "home";
  fs::path bundle = scratch.path() / "bundle";
  ScopedEnv home_env{"HOME", home.string()};
  ScopedEnv bundle_env{"KELVO_ZINTO_SERVER_DIR", bundle.string()};
  std::string build;

  // `manifest_sha` makes the manifest claim a checksum other than the real one, for the mismatch
  // case.
  explicit FakeRemote(const std::string& server, std::optional<std::string> manifest_sha = std::nullopt) {
    fs::create_directories(home / ".local/bin");
    fs::create_directories(bundle);
    // lumo --no-update ssh <machine> <script>
    write_script(home / ".local/bin/lumo", "#!/bin/sh\nexec sh -c \"$4\"\n");
    fs::path plain = scratch.path() / "server";
    write_script(plain, server);
    // The hash is taken from the plain script, before gzip, so it is the build that the installed
    // file's name carries.
    build = file_sha256(plain);
    std::string gz = (bundle / (local_platform() + ".gz")).string();
    // EXPECT_EQ and not ASSERT_EQ, because the latter returns from the enclosing function and
    // gtest does not allow that in a constructor.
    EXPECT_EQ(std::system(("gzip -c '" + plain.string() + "' > '" + gz + "'").c_str()), 0);
    kelvo_base::write_file_atomic(bundle / "manifest.json",
                                  R"({")" + local_platform() + R"(":{"sha256":")" + manifest_sha.value_or(build) +
                                      R"("}})");
  }
  static void write_script(const fs::path& path, const std::string& text) {
    kelvo_base::write_file_atomic(path, text);
    // The execute bit is needed here: without it the shell could start neither `lumo` nor the
    // server.
    fs::permissions(path, fs::perms::owner_all);
  }
  // Must stay the path that launch_line builds, or the checks on the installed file look in the
  // wrong place.
  fs::path installed() const { return home / ".local/share/kelvo/zinto-server" / ("kelvo-" + build); }
  SshCommand command() const { return SshCommand{"serve now", std::nullopt, remote_shell::Lumo{"lm_test"}}; }
};

// The outcome of one open: the first text message, or the error.
std::string open_and_read(SshCommand command) {
  // Each call has its own runtime, so a second open in the same test meets the first one's files
  // on disk but no connection of it.
  kelvo_base::Runtime runtime;
  return runtime.block_on([](SshCommand cmd) -> kelvo_base::Task<std::string> {
    try {
      auto opening = open(std::move(cmd));
      // The limit holds for the opening and for the reading separately, so one call may take up to
      // twice 30 seconds. A timeout comes back as "error: ..." text like another failure.
      auto stream = co_await kelvo_base::timeout(kTestLimit, std::move(opening));
      auto reading = stream->read_text();
      auto text = co_await kelvo_base::timeout(kTestLimit, std::move(reading));
      co_return "text: " + text.value_or("(end)");
    } catch (const std::exception& error) {
      co_return std::string("error: ") + error.what();
    }
  }(std::move(command)));
}

// Greets after a banner, with a server text frame "hello" in the same write.
constexpr std::string_view kGreetingServer =
    "#!/bin/sh\n[ \"$1\" = --version ] && exit 0\n"
    "echo 'banner line'\nprintf 'kelvo-zinto-ssh/1\\n\\201\\005hello'\nexec cat >/dev/null\n";

TEST(SshOpen, InstallsOnceGreetsAfterABannerAndKeepsTheEarlyBytes) {
  // In the script \201\005 is octal for 0x81 and 5, a final unmasked text frame of five bytes, so
  // "hello" comes in the same write as the greeting line. Bytes read past that line must be kept
  // for the frame decoder, or the read would wait for a text that has already come.
  FakeRemote remote{std::string(kGreetingServer)};
  EXPECT_EQ(open_and_read(remote.command()), "text: hello");
  struct stat first {};
  ASSERT_EQ(::stat(remote.installed().c_str(), &first), 0);
  EXPECT_EQ(first.st_mode & 0777, 0700u);
  // The second open has to find the build by its hash. An upload that replaced the file would
  // leave it with another inode number.
  EXPECT_EQ(open_and_read(remote.command()), "text: hello");
  struct stat second {};
  ASSERT_EQ(::stat(remote.installed().c_str(), &second), 0);
  EXPECT_EQ(first.st_ino, second.st_ino) << "the second open uploaded again";
}

TEST(SshOpen, FailuresBeforeTheGreetingNameTheirCause) {
  {
    // The C++ \r puts a real carriage return in the script, so the line is not exactly the
    // greeting and does not count as one. Of the two lines on standard error the last is reported.
    FakeRemote remote{"#!/bin/sh\n[ \"$1\" = --version ] && exit 0\necho 'kelvo-zinto-ssh/1\r'\n"
                      "echo 'first' >&2\necho 'Workspace daemon failed' >&2\nexit 3\n"};
    EXPECT_EQ(open_and_read(remote.command()), "error: SSH connection failed: Workspace daemon failed");
  }
  {
    // A server that ends without a greeting and without a word leaves the reason after the colon
    // empty.
    FakeRemote remote{"#!/bin/sh\nexit 0\n"};
    EXPECT_EQ(open_and_read(remote.command()), "error: SSH connection failed: ");
  }
  {
    // 64 times "e" is a well-formed checksum, so the manifest itself is accepted and the mismatch
    // comes out during the installation.
    FakeRemote remote{std::string(kGreetingServer), std::string(64, 'e')};
    EXPECT_EQ(open_and_read(remote.command()),
              "error: SSH app-server installation failed: Zinto server checksum mismatch");
  }
  {
    // A build that cannot run "--version" is never installed.
    FakeRemote remote{"#!/bin/sh\necho 'broken build' >&2\nexit 1\n"};
    EXPECT_EQ(open_and_read(remote.command()), "error: SSH app-server installation failed: broken build");
    EXPECT_FALSE(fs::exists(remote.installed()));
  }
  {
    FakeRemote remote{std::string(kGreetingServer)};
    fs::remove(remote.bundle / "manifest.json");
    fs::create_directories(remote.bundle);
    // No manifest: the "kelvo" beside the running test program is looked for.
    std::string got = open_and_read(remote.command());
    // The message goes on with a path that depends on where the tests run, so just its start is
    // compared.
    EXPECT_TRUE(got.starts_with("error: Build the kelvo CLI beside Zinto (")) << got;
  }
}

TEST(SshOpen, RemoteCommandFailuresReportTheirStandardError) {
  FakeRemote remote{std::string(kGreetingServer)};
  // Replaces the constructor's `lumo` with one that fails without running the script. The spaces
  // around its message are trimmed in the reported error.
  FakeRemote::write_script(remote.home / ".local/bin/lumo", "#!/bin/sh\necho '  no such machine  ' >&2\nexit 255\n");
  EXPECT_EQ(open_and_read(remote.command()), "error: Remote command failed: no such machine");
}

// ---- the relay ----

// An answer's text of a few fragments, escapes included.
const std::string& long_text() {
  static const std::string text = [] {
    std::string out;
    // 3u << 20 is 3145728 bytes, and the loop stops at the first line that reaches it. Quotes and
    // line ends need JSON escapes, and the two-byte é can fall across the edge of a frame.
    for (int i = 0; out.size() < 3u << 20; ++i) out += "line " + std::to_string(i) + " \"\u00e9\"\n";
    return out;
  }();
  return text;
}

// Answers every request with its method, a "wait" only once released, a
// "long" with long_text(); notifications on demand.
class ScriptedAppClient final : public AppClient {
 public:
  kelvo_base::BroadcastSender<JsonRpcNotification> notes{16};
  kelvo_api::events::EventSender events{16};
  std::atomic<int> requests{0};
  std::atomic<bool> released{false};
  kelvo_base::Notify release;

  kelvo_base::Task<JsonRpcResponse> send_request(JsonRpcRequest request) override {
    // Counted before the wait, so a test sees the requests that are held as well as the answered
    // ones.
    ++requests;
    if (request.method == "wait") {
      // The wait is set up before the flag is read. The other way round, a release between the two
      // steps would be missed and the request would hang.
      auto woken = release.notified();
      if (!released.load()) co_await std::move(woken);
    }
    JsonRpcResponse response;
    response.id = request.id;
    response.result = Json{{"method", Json(request.method)}};
    // 256u << 10 is 262144 bytes of padding in one answer.
    if (request.method == "pad") response.result = Json{{"pad", Json(std::string(256u << 10, 'p'))}};
    if (request.method == "long") response.result = Json{{"text", Json(long_text())}, {"list", Json::array({1.5})}};
    co_return response;
  }
  std::unique_ptr<AppEventReceiver> subscribe_events() override {
    return std::make_unique<BroadcastEventReceiver>(kelvo_api::events::EventReceiver::subscribe(events));
  }
  std::unique_ptr<AppNotificationReceiver> subscribe_notifications() override {
    return std::make_unique<BroadcastNotificationReceiver>(notes.subscribe());
  }
};

// The desktop's end of the relay's pipes.
struct RelayPeer {
  int to_relay = -1;    // the relay's standard input
  int from_relay = -1;  // its standard output
  std::string pending;
  Decoder decoder{Role::Client};

  // The descriptor blocks while the pipe is full, so a test that has to go on in that case writes
  // to it without this method.
  void send(std::string_view text) const {
    std::string bytes = ws_codec::encode_message(Role::Client, text);
    ASSERT_EQ(::write(to_relay, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  // Exactly `n` bytes (or fewer at the end); waits at most 20 s.
  std::string read_raw(std::size_t n) {
    // Bytes read past `n` stay in `pending` for next_message, since the greeting and the first
    // frame may arrive in one read.
    while (pending.size() < n && fill()) {
    }
    std::string out = pending.substr(0, n);
    pending.erase(0, out.size());
    return out;
  }
  std::optional<Json> next_message() {
    for (;;) {
      if (!pending.empty()) {
        decoder.feed(pending);
        pending.clear();
      }
      // A message the decoder already holds is returned before another read, so of two answers
      // that came together the second costs no wait.
      if (auto message = decoder.next()) return kelvo_base::parse_json(message->payload);
      if (!fill()) return std::nullopt;
    }
  }
  bool fill() {
    pollfd p{from_relay, POLLIN, 0};
    // A timeout, the end of the output and a read error all give false, which callers take as
    // "nothing more comes".
    if (::poll(&p, 1, 20'000) <= 0) return false;
    char buffer[65536];
    ssize_t n = ::read(from_relay, buffer, sizeof buffer);
    if (n <= 0) return false;
    pending.append(buffer, static_cast<std::size_t>(n));
    return true;
  }
};

TEST(SshRelay, GreetsAnswersInfoItselfForwardsTheRestAndEndsOnANonRequest) {
  int input[2];
  int output[2];
  ASSERT_EQ(::pipe2(input, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(output, O_CLOEXEC), 0);
  auto client = std::make_shared<ScriptedAppClient>();
  Json info{{"cwd", Json("/srv/project")}, {"branch", Json()}};
  kelvo_base::Runtime runtime;
  // The relay works on input[0] and output[1]; the test talks through the other two ends.
  auto serving = kelvo_base::spawn(runtime, serve(client, info, input[0], output[1]));

  RelayPeer peer;
  peer.to_relay = input[1];
  peer.from_relay = output[0];
  // The greeting is plain text ahead of the first frame, so it is read raw and kept away from the
  // decoder.
  EXPECT_EQ(peer.read_raw(kGreeting.size()), kGreeting);
  peer.send(R"({"jsonrpc":"2.0","id":7,"method":"desktop/sshInfo"})");
  auto answer = peer.next_message();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->at("jsonrpc"), Json("2.0"));
  EXPECT_EQ(answer->at("id"), Json(7));
  EXPECT_EQ(answer->at("result"), info);
  // Without an id the relay still answers this method, with a null id.
  peer.send(R"({"jsonrpc":"2.0","method":"desktop/sshInfo"})");
  answer = peer.next_message();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->at("id"), Json());
  // Two info requests have been answered and the client has counted none, so neither was
  // forwarded.
  EXPECT_EQ(client->requests.load(), 0);

  peer.send(R"({"jsonrpc":"2.0","id":"a","method":"thread/list"})");
  answer = peer.next_message();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->at("id"), Json("a"));
  EXPECT_EQ(answer->at("result").at("method"), Json("thread/list"));

  JsonRpcNotification note;
  note.method = "turn/completed";
  note.params = Json{{"threadId", Json("t1")}};
  client->notes.send(note);
  answer = peer.next_message();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->at("method"), Json("turn/completed"));

  peer.send("not json at all");
  // Joined before the poll, so whatever the relay would write is in the pipe by then and a look
  // with timeout 0 is enough.
  serving.join_blocking();
  pollfd ready{output[0], POLLIN, 0};
  EXPECT_EQ(::poll(&ready, 1, 0), 0) << "the relay answered a text that is not a request";
  // The relay's input thread ends at the end of its input; its descriptor is
  // left to it.
  for (int fd : {input[1], output[0], output[1]}) ::close(fd);
}

// A relay over pipes to a scripted client, its greeting read.
struct Relay {
  // -1 marks an end that is not open, and the destructor skips it. A test that closes an end early
  // puts -1 back, so it is not closed twice.
  int input[2] = {-1, -1};
  int output[2] = {-1, -1};
  std::shared_ptr<ScriptedAppClient> client = std::make_shared<ScriptedAppClient>();
  kelvo_base::Runtime runtime;
  kelvo_base::JoinHandle<void> serving;
  RelayPeer peer;
  bool greeted = false;

  Relay() {
    // A constructor cannot use ASSERT, so a failure leaves `greeted` false, which the tests check
    // first.
    if (::pipe2(input, O_CLOEXEC) != 0 || ::pipe2(output, O_CLOEXEC) != 0) return;
    serving = kelvo_base::spawn(runtime, serve(client, Json::object(), input[0], output[1]));
    peer.to_relay = input[1];
    peer.from_relay = output[0];
    greeted = peer.read_raw(kGreeting.size()) == kGreeting;
  }
  // The relay's input thread ends at the end of its input; its descriptor is
  // left to it.
  ~Relay() {
    for (int fd : {input[1], output[0], output[1]}) {
      if (fd >= 0) ::close(fd);
    }
  }
};

// A long answer leaves as it is made, as a text frame and continuation
// frames: the peer reads the codec's bytes, whole, and the answer after it.
TEST(SshRelay, ALongAnswerArrivesWholeInFragments) {
  Relay relay;
  ASSERT_TRUE(relay.greeted);
  auto& peer = relay.peer;
  peer.send(R"({"jsonrpc":"2.0","id":1,"method":"long"})");
  // Sent without waiting for the long answer: the second answer must come after the first and not
  // between its fragments.
  peer.send(R"({"jsonrpc":"2.0","id":2,"method":"thread/list"})");
  // A text frame that does not end the message.
  const std::string head = peer.read_raw(1);
  ASSERT_EQ(head.size(), 1u);
  EXPECT_EQ(static_cast<unsigned char>(head[0]), 0x01);
  // The byte taken for the check goes back to the decoder, which needs the frame header whole.
  peer.decoder.feed(head);
  JsonRpcResponse expected;
  expected.id = Json(1);
  expected.result = Json{{"text", Json(long_text())}, {"list", Json::array({1.5})}};
  std::vector<std::string> texts;
  while (texts.size() < 2) {
    while (auto message = peer.decoder.next()) texts.push_back(message->payload);
    if (texts.size() < 2) {
      ASSERT_TRUE(peer.fill());
      peer.decoder.feed(std::exchange(peer.pending, ""));
    }
  }
  // What arrives in fragments must equal, byte for byte, the text to_json_string makes of the same
  // response.
  EXPECT_EQ(texts[0], kelvo_base::to_json_string(expected));
  EXPECT_EQ(kelvo_base::parse_json(texts[1]).at("id"), Json(2));
  ::close(std::exchange(relay.input[1], -1));
  relay.serving.join_blocking();
}

// While the relay's requests in flight all wait, a peer that sends on is
// read no further ahead than a bound, and nothing it sent is lost.
TEST(SshRelay, InputIsReadAheadOnlySoFarWhileEveryRequestWaits) {
  Relay relay;
  ASSERT_TRUE(relay.greeted);
  auto& client = relay.client;
  auto& peer = relay.peer;
  const int to_relay = relay.input[1];
  for (int id = 0; id < 8; ++id) peer.send(R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"wait"})");

  // A ninth request, which waits for room, then 32 more of 1 MiB each,
  // written as far as the relay takes them.
  peer.send(R"({"jsonrpc":"2.0","id":8,"method":"next"})");
  std::string big;
  for (int id = 9; id < 41; ++id) {
    big += ws_codec::encode_message(Role::Client, R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
                                                      R"(,"method":"big","params":{"pad":")" +
                                                      std::string(1u << 20, 'p') + R"("}})");
  }
  ::fcntl(to_relay, F_SETFL, ::fcntl(to_relay, F_GETFL) | O_NONBLOCK);
  std::size_t written = 0;
  // Gives up after 20 refused writes in a row, about 200 ms without progress; an accepted write
  // starts the count again.
  for (int idle = 0; idle < 20 && written < big.size();) {
    const ssize_t n = ::write(to_relay, big.data() + written, big.size() - written);
    if (n > 0) {
      written += static_cast<std::size_t>(n);
      idle = 0;
    } else {
      ++idle;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  // 32 requests of a little over 1 MiB each were offered, and less than 4 MiB of them may be
  // taken, the pipe's own buffer included.
  EXPECT_LT(written, std::size_t{4} << 20) << "read ahead while every request waited";

  // The flag is set before the wake-up: requests already waiting are woken, and one that arrives
  // later sees the flag and does not wait.
  client->released = true;
  client->release.notify_waiters();
  ::fcntl(to_relay, F_SETFL, ::fcntl(to_relay, F_GETFL) & ~O_NONBLOCK);
  // The rest is written from a thread of its own because this one reads the answers. One thread
  // doing both could block on a full input pipe while the relay blocks on a full output pipe.
  std::thread rest([&] { (void)::write(to_relay, big.data() + written, big.size() - written); });
  std::vector<Json> ids;
  // Eight "wait", one "next" and 32 "big" requests make 41 answers.
  for (int i = 0; i < 41; ++i) {
    auto answer = peer.next_message();
    if (!answer) break;
    ids.push_back(answer->at("id"));
  }
  rest.join();
  std::string order;
  std::string expected;
  for (const Json& id : ids) order += kelvo_base::to_json_string(id) + " ";
  for (int id = 0; id < 41; ++id) expected += std::to_string(id) + " ";
  // Comparing the joined ids catches a lost, a doubled and a misplaced answer in one check.
  EXPECT_EQ(order, expected);
  peer.send("not json at all");
  relay.serving.join_blocking();
}


// A peer that sends on without reading its answers cannot make the relay
// keep them all: past KELVO_SSH_RELAY_MAX_HELD_BYTES the relay closes,
// saying why, once the output moves again.
TEST(SshRelay, AnswersAPeerDoesNotReadCloseTheRelayPastTheBound) {
  // Set before the relay is made, because `serve` starts in its constructor. Eight answers with
  // 262144 bytes of padding come to 2097152 bytes and so pass this bound.
  ScopedEnv bound{"KELVO_SSH_RELAY_MAX_HELD_BYTES", "2000000"};
  Relay relay;
  ASSERT_TRUE(relay.greeted);
  auto& client = relay.client;
  auto& peer = relay.peer;
  // 40 MiB of answers asked for, none read meanwhile.
  for (int id = 0; id < 160; ++id) peer.send(R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"pad"})");
  // Gives the requests up to 5 s (500 × 10 ms) to reach the client, with the output left unread
  // all the while.
  for (int i = 0; i < 500 && client->requests.load() < 160; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::optional<Message> closed;
  std::size_t answers = 0;
  for (;;) {
    while (auto message = peer.decoder.next()) {
      if (message->kind == Message::Kind::Close) closed = std::move(message);
      if (message->kind == Message::Kind::Text) ++answers;
    }
    if (closed || !peer.fill()) break;
    peer.decoder.feed(std::exchange(peer.pending, ""));
  }
  ASSERT_TRUE(closed) << answers << " answers and no close";
  // 0x03F0 is 1008, the WebSocket close code for a policy violation, sent as two big-endian bytes
  // ahead of the reason.
  EXPECT_EQ(closed->payload, std::string("\x03\xF0") + "too many answers wait behind an earlier request");
  // The close must cut the answers short; 160 of them would mean that the relay had kept them all.
  EXPECT_LT(answers, 160u);
  relay.serving.join_blocking();
}

}  // namespace
}  // namespace kelvo_app_client::remote_client_stdio
