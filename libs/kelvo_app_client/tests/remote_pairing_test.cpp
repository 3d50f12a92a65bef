// Remote-access tokens, the pairing file and the pairing texts.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "kelvo_app_client/remote/pairing.hpp"
#include "kelvo_app_client/remote/pairing_ui.hpp"
#include "kelvo_app_client/remote/token.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_base/json.hpp"

namespace kelvo_app_client::remote {
namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& path) {
  std::ifstream in(path);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string base64url_decode(const std::string& text) {
  static const std::string kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  unsigned buffer = 0;
  int bits = 0;
  for (char c : text) {
    // Bytes already emitted are not cleared. They shift out at the top, which is well defined for
    // an unsigned value, and the 0xFF mask ignores them.
    buffer = (buffer << 6) | static_cast<unsigned>(kAlphabet.find(c));
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((buffer >> bits) & 0xFF));
    }
  }
  return out;
}

class PairingFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep tests that run at the same time out of each other's
    // directories.
    dir = fs::temp_directory_path() / ("kelvo-pairing-" + std::to_string(::getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears leftovers from an earlier run that had the same process id. The directory is not
    // created here, so a test that writes the file itself must create the parents first.
    fs::remove_all(dir);
    path = dir / "nested" / "remote-pairing.json";
  }
  void TearDown() override { fs::remove_all(dir); }
  fs::path dir;
  fs::path path;
};

TEST(RemoteToken, ValidatesAndPreviewsByCharacters) {
  // The inner catch checks the message and rethrows, so that EXPECT_THROW can still check the
  // type.
  EXPECT_THROW(
      {
        try {
          token::RemoteToken("   ");
        } catch (const kelvo_base::Error& e) {
          EXPECT_STREQ(e.what(), "remote token cannot be empty");
          throw;
        }
      },
      kelvo_base::Error);
  // Only a blank token is refused; spaces around other text are kept as part of the value.
  EXPECT_EQ(token::RemoteToken(" x ").value(), " x ");
  EXPECT_EQ(token::RemoteToken("abcdefghij").preview(), "abcd...ghij");
  // A token shorter than four characters appears whole on both sides of the dots.
  EXPECT_EQ(token::RemoteToken("ab").preview(), "ab...ab");
  // Each accented letter takes two bytes in UTF-8, so cutting after four bytes would show two
  // letters instead of four.
  EXPECT_EQ(token::RemoteToken("\u00e9\u00e9\u00e9\u00e9xx\u00fc\u00fc\u00fc\u00fc").preview(),
            "\u00e9\u00e9\u00e9\u00e9...\u00fc\u00fc\u00fc\u00fc");
  auto generated = token::generate_remote_token_from_os();
  ASSERT_EQ(generated.value().size(), 43u);
  EXPECT_EQ(generated.value().find_first_not_of(
                "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  EXPECT_NE(generated.value(), token::generate_remote_token_from_os().value());
}

TEST_F(PairingFileTest, CreatesOnceRemembersPortsAndRotates) {
  // A missing file gives an empty result, not an exception.
  EXPECT_FALSE(pairing::read_from(path));
  auto created = pairing::load_or_create_at(path);
  EXPECT_EQ(created.token.size(), 43u);
  EXPECT_EQ(created.port, 0);
  // Compares the exact bytes: two-space indent, no final newline, and no host key while no host is
  // known.
  EXPECT_EQ(slurp(path), "{\n  \"token\": \"" + created.token + "\",\n  \"port\": 0\n}");
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  // The mask drops the file-type bits that st_mode also holds, leaving the permissions: read and
  // write for the owner alone.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // With a file already present, the second call returns the stored pairing and does not make a
  // new token.
  EXPECT_EQ(pairing::load_or_create_at(path), created);

  pairing::remember_port_at(path, 8765);
  EXPECT_EQ(pairing::read_from(path)->port, 8765);
  EXPECT_EQ(pairing::read_from(path)->token, created.token);
  auto rotated = pairing::rotate_at(path);
  EXPECT_NE(rotated.token, created.token);
  EXPECT_EQ(pairing::read_from(path)->port, 0);
}

TEST_F(PairingFileTest, TheHostIsKeptWithThePortAndOlderFilesStillRead) {
  fs::create_directories(path.parent_path());
  const struct {
    const char* text;
    std::uint16_t port;
    std::optional<std::string> host;
  } cases[] = {
      {R"({"token": "abc", "port": 9})", 9, std::nullopt},  // written before hosts were kept
      {R"({"token": "abc", "port": 9, "host": "0.0.0.0"})", 9, "0.0.0.0"},
      {R"({"token": "abc", "port": 9, "host": "[::]"})", 9, "[::]"},
      // A damaged host is dropped; the token and port still count.
      {R"({"token": "abc", "port": 9, "host": "evil/path?x"})", 9, std::nullopt},
      {R"({"token": "abc", "port": 9, "host": ""})", 9, std::nullopt},
      {R"({"token": "abc", "port": 9, "host": 7})", 9, std::nullopt},
  };
  for (const auto& c : cases) {
    // The temporary stream truncates the previous case's text and closes at the end of this
    // statement, so the file is complete before it is read.
    std::ofstream(path) << c.text;
    auto read = pairing::read_from(path);
    ASSERT_TRUE(read) << c.text;
    EXPECT_EQ(read->port, c.port) << c.text;
    EXPECT_EQ(read->host, c.host) << c.text;
  }

  pairing::write_to(path, {"abc", 0});
  pairing::remember_listener_at(path, 8765, "0.0.0.0");
  EXPECT_EQ(slurp(path), "{\n  \"token\": \"abc\",\n  \"port\": 8765,\n  \"host\": \"0.0.0.0\"\n}");
  // Remembering only the port keeps the host; rotating forgets both.
  pairing::remember_port_at(path, 8766);
  EXPECT_EQ(pairing::read_from(path)->host, "0.0.0.0");
  // An absent host means there is nothing new to record, so the stored one stays; it does not
  // erase it.
  pairing::remember_listener_at(path, 8766, std::nullopt);
  EXPECT_EQ(pairing::read_from(path)->host, "0.0.0.0");
  pairing::rotate_at(path);
  EXPECT_EQ(pairing::read_from(path)->host, std::nullopt);

  EXPECT_EQ(pairing::listen_host("ws://0.0.0.0:0"), "0.0.0.0");
  EXPECT_EQ(pairing::listen_host("ws://[::1]:9000"), "[::1]");
  EXPECT_EQ(pairing::listen_host("127.0.0.1:9000"), std::nullopt);
  EXPECT_EQ(pairing::listen_host("ws://host/x:9"), std::nullopt);
}

TEST_F(PairingFileTest, DamagedOrWideFilesAreReplacedOwnerOnly) {
  fs::create_directories(path.parent_path());
  // The token decides whether a file is readable: an empty or missing one makes the whole file
  // count as absent. A missing port reads as 0, and an unknown key is ignored.
  struct Case {
    const char* text;
    bool readable;
    std::uint16_t port;
  } cases[] = {
      {R"({"token": ""})", false, 0},
      {R"({"token": "abc"})", true, 0},
      {R"({"token": "abc", "port": 9, "extra": 1})", true, 9},
      {"{not json", false, 0},
      {R"({"port": 4})", false, 0},
  };
  for (const auto& c : cases) {
    std::ofstream(path) << c.text;
    auto read = pairing::read_from(path);
    EXPECT_EQ(read.has_value(), c.readable) << c.text;
    if (read) {
      EXPECT_EQ(read->port, c.port) << c.text;
    }
  }
  std::ofstream(path) << R"({"token": "abc", "port": 1})";
  // Widened explicitly, so the result does not depend on the umask or on the mode the file had
  // before. The port update that follows must narrow it to 0600 again.
  fs::permissions(path, fs::perms(0644));
  pairing::remember_port_at(path, 2);
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST(PairingTexts, DeepLinkWebUrlAndTerminalView) {
  // The absent third argument shows up in the decoded payload as "workspace":null.
  auto payload = pairing_ui::pairing_payload("ws://192.168.1.20:8765", "tok", std::nullopt);
  std::string link = pairing_ui::pairing_deep_link(payload);
  ASSERT_EQ(link.rfind("kelvo://connect?payload=", 0), 0u);
  // The prefix checked above is 24 characters long, so the encoded payload starts at that offset.
  EXPECT_EQ(base64url_decode(link.substr(24)),
            R"({"type":"kelvo.remote.v1","name":"Kelvo Tepo","url":"ws://192.168.1.20:8765",)"
            R"("headers":{"Authorization":"Bearer tok"},"subprotocols":["kelvo.remote.v1","bearer.tok"],)"
            R"("workspace":null})");
  std::string web = pairing_ui::pairing_web_url(8765, "tok");
  // The payload sits after '#'. Browsers do not send the fragment to the server, so the token
  // stays out of the HTTP request.
  const std::string prefix = "http://127.0.0.1:8765/pair#kelvo-pair=";
  ASSERT_EQ(web.rfind(prefix, 0), 0u);
  EXPECT_EQ(base64url_decode(web.substr(prefix.size())), R"({"endpoint":"ws://127.0.0.1:8765","token":"tok"})");

  // The view prints the token text it is given, here one that is already shortened. Only the
  // opening and the block from "urls:" to the link are compared, so the content between them can
  // change without breaking this test.
  std::string view = pairing_ui::render_terminal_pairing({"kelvo://x", {"ws://a:1", "ws://b:1"}, "abcd...wxyz"});
  EXPECT_EQ(view.rfind("Remote app-server listening\n\n", 0), 0u);
  EXPECT_NE(view.find("\nurls:\n  ws://a:1\n  ws://b:1\ntoken: abcd...wxyz\nconnect: kelvo://x\n"),
            std::string::npos)
      << view;
}

}  // namespace
}  // namespace kelvo_app_client::remote
