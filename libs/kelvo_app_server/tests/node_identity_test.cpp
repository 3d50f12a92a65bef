// The agent node's files: its TLS identity, the controller trust list and
// the one-time pairing tokens.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "kelvo_app_server/node/auth.hpp"
#include "kelvo_app_server/node/tls.hpp"
#include "kelvo_base/error.hpp"

namespace kelvo_app_server::agent_node {
namespace {

namespace fs = std::filesystem;
namespace client_tls = kelvo_app_client::agent_node::tls;

// A file that cannot be opened reads as an empty string, so a comparison with expected text fails
// instead of throwing.
std::string slurp(const fs::path& path) {
  std::ifstream in(path);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Returns the text of the exception, or an empty string when nothing was thrown; a missing error
// therefore shows up as a mismatch with the expected message.
std::string error_of(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// Gives each test a folder named after the process and the test, so parallel runs do not share
// files. Leftovers are removed first and the folder is not created: the code under test has to do
// that itself.
class NodeFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("kelvo-node-" + std::to_string(::getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
  }
  void TearDown() override { fs::remove_all(dir); }
  fs::path dir;
};

TEST_F(NodeFilesTest, IdentityIsKeptUntilAFileGoesMissing) {
  auto first = tls::load_or_generate_identity(dir / "id", "Kelvo Zinto");
  // A SHA-256 has 32 bytes, two hex digits each, hence 64 characters, in lower case.
  EXPECT_EQ(first.fingerprint.size(), 64u);
  EXPECT_EQ(first.fingerprint.find_first_not_of("0123456789abcdef"), std::string::npos);
  struct stat info {};
  ASSERT_EQ(::stat((dir / "id" / "node-key.pem").c_str(), &info), 0);
  // The mask drops the file type bits and leaves the permissions: read and write for the owner
  // only.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_NE(slurp(dir / "id" / "node-key.pem").find("BEGIN PRIVATE KEY"), std::string::npos);
  EXPECT_EQ(tls::load_or_generate_identity(dir / "id", "Kelvo Zinto").fingerprint, first.fingerprint);
  // Losing the key alone is enough for a whole new identity. The certificate on disk must be
  // replaced with it, which the check against its fingerprint below confirms.
  fs::remove(dir / "id" / "node-key.pem");
  auto second = tls::load_or_generate_identity(dir / "id", "Kelvo Zinto");
  EXPECT_NE(second.fingerprint, first.fingerprint);
  EXPECT_EQ(client_tls::fingerprint_from_pem(slurp(dir / "id" / "node-cert.pem")), second.fingerprint);
  // A damaged certificate is an error, never a silent new identity.
  std::ofstream(dir / "id" / "node-cert.pem") << "garbage";
  EXPECT_EQ(error_of([&] { tls::load_or_generate_identity(dir / "id", "x"); }), "PEM contains no certificate");
}

// Under umask 000 nobody else may read the key or write into the folders
// that hold the identity and the trust list; a key left wider is narrowed.
TEST_F(NodeFilesTest, IdentityAndTrustFilesArePrivateWhateverTheUmask) {
  // The umask belongs to the whole process. At 0 it removes no bits, so the modes seen below are
  // those the code asked for; the old value is put back at the end.
  const mode_t previous = ::umask(0);
  (void)tls::load_or_generate_identity(dir / "id", "Kelvo Zinto");
  // The enrolment is what writes trust.json, so its mode can be checked.
  auth::ControllerTrust::open(dir / "trust")->enroll(std::string(64, 'a'), "desk");
  auto mode_of = [](const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 0777;
  };
  EXPECT_EQ(mode_of(dir / "id"), 0700u);
  EXPECT_EQ(mode_of(dir / "id" / "node-key.pem"), 0600u);
  EXPECT_EQ(mode_of(dir / "trust"), 0700u);
  EXPECT_EQ(mode_of(dir / "trust" / "trust.json"), 0600u);
  // Widened by hand to 0644. The next load must bring it back to 0600 and keep the key's text, so
  // narrowing is not done by generating a new one.
  fs::permissions(dir / "id" / "node-key.pem", fs::perms(0644));
  const std::string key = slurp(dir / "id" / "node-key.pem");
  (void)tls::load_or_generate_identity(dir / "id", "Kelvo Zinto");
  EXPECT_EQ(mode_of(dir / "id" / "node-key.pem"), 0600u);
  EXPECT_EQ(slurp(dir / "id" / "node-key.pem"), key) << "the identity was replaced";
  ::umask(previous);
}

TEST_F(NodeFilesTest, GeneratedNamesAndPemReading) {
  // An address and a name with spaces are both accepted as names; the one with a letter outside
  // ASCII below is refused.
  EXPECT_NO_THROW(tls::generate_identity("10.1.2.3"));
  EXPECT_NO_THROW(tls::generate_identity("Kelvo Zinto client"));
  EXPECT_THROW(tls::generate_identity("K\u00f6lvo"), kelvo_base::Error);
  auto a = tls::generate_identity("a");
  auto b = tls::generate_identity("b");
  // A key section before the certificate is skipped; only the first of two
  // certificates counts.
  EXPECT_EQ(client_tls::fingerprint_from_pem(a.key_pem + a.cert_pem + b.cert_pem), a.fingerprint);
  EXPECT_EQ(error_of([&] { client_tls::first_cert_der(a.key_pem); }), "PEM contains no certificate");
  // The certificate is given in the key's place, so the PEM is readable but holds no key. The next
  // check leaves the key empty and expects the same message.
  EXPECT_EQ(error_of([&] { client_tls::check_credentials({a.cert_pem, a.cert_pem, a.fingerprint}); }),
            "PEM contains no private key");
  EXPECT_EQ(error_of([&] { client_tls::client_tls_config(a.fingerprint, client_tls::TlsIdentity{a.cert_pem, "", ""}); }),
            "PEM contains no private key");
  EXPECT_NO_THROW(tls::server_tls_config(a));
}

TEST_F(NodeFilesTest, TrustListEnrolsRevokesAndWritesItsFile) {
  auto trust = auth::ControllerTrust::open(dir);
  std::string fp(64, 'a');
  std::string other(64, 'b');
  EXPECT_FALSE(trust->is_trusted(fp));
  // One digit short, one too long, and the right length ending in "g", which is no hex digit.
  for (const std::string& bad : {std::string(63, 'a'), std::string(65, 'a'), std::string(63, 'a') + "g"}) {
    EXPECT_EQ(error_of([&] { trust->enroll(bad, "x"); }), "controller fingerprint must be a hex sha256") << bad;
  }
  trust->enroll(std::string(64, 'A'), "first");
  // The same fingerprint as the line before in lower case: the entry is replaced, not doubled, and
  // the later label wins.
  trust->enroll(fp, "Local desktop");
  EXPECT_TRUE(trust->is_trusted(fp));
  EXPECT_TRUE(trust->is_trusted(std::string(64, 'A')));
  EXPECT_EQ(trust->controllers().size(), 1u);
  // The exact text is fixed here: indented by two spaces, the fingerprint in lower case, no
  // newline at the end.
  EXPECT_EQ(slurp(dir / "trust.json"),
            "{\n  \"controllers\": {\n    \"" + fp + "\": \"Local desktop\"\n  },\n  \"revoked\": []\n}");
  // Revocation folds case too, so an upper-case revoke cannot miss.
  EXPECT_TRUE(trust->revoke(std::string(64, 'A')));
  // False because this controller was not enrolled, but the revocation is recorded all the same:
  // it appears in the file below and would block a later enrolment.
  EXPECT_FALSE(trust->revoke(other));
  EXPECT_FALSE(trust->is_trusted(fp));
  EXPECT_EQ(error_of([&] { trust->enroll(fp, "again"); }),
            "controller certificate was revoked; issue a new controller identity");
  EXPECT_EQ(slurp(dir / "trust.json"),
            "{\n  \"controllers\": {},\n  \"revoked\": [\n    \"" + fp + "\",\n    \"" + other + "\"\n  ]\n}");
  // Read afresh from disk, so the refusal comes from the file and not from memory.
  auto reopened = auth::ControllerTrust::open(dir);
  EXPECT_FALSE(reopened->is_trusted(fp));
  EXPECT_THROW(reopened->enroll(fp, "x"), kelvo_base::Error);
}

// Two holders of one "trust.json" stand for the running node and `kelvo
// agent-node trust revoke` in another process.
TEST_F(NodeFilesTest, ChangesMadeElsewhereAreSeenAndNeverWrittenOver) {
  auto node = auth::ControllerTrust::open(dir);
  std::string laptop(64, 'a');
  std::string phone(64, 'b');
  std::string tablet(64, 'c');
  node->enroll(laptop, "laptop");
  node->enroll(phone, "phone");

  auto command = auth::ControllerTrust::open(dir);
  // Written to the file by the second holder. The first one was told nothing and must notice it by
  // itself on its next question.
  EXPECT_TRUE(command->revoke(laptop));
  EXPECT_FALSE(node->is_trusted(laptop));  // the next handshake sees the file
  EXPECT_TRUE(node->is_trusted(phone));
  EXPECT_FALSE(node->refresh());           // nothing new since

  // The node's next change merges the file instead of writing its memory.
  node->enroll(tablet, "tablet");
  // Shows what the merge left on disk: phone and tablet trusted, laptop still revoked, hence two
  // controllers.
  auto reread = auth::ControllerTrust::open(dir);
  EXPECT_FALSE(reread->is_trusted(laptop));
  EXPECT_TRUE(reread->is_trusted(tablet));
  EXPECT_EQ(reread->controllers().size(), 2u);
  EXPECT_EQ(error_of([&] { node->enroll(laptop, "laptop"); }),
            "controller certificate was revoked; issue a new controller identity");

  // A file removed by hand forgets the controllers, never the revocations.
  fs::remove(dir / "trust.json");
  // A file that vanished counts as a change, so refresh reports true. The refusal of the laptop
  // afterwards comes from the revocations the node still holds in memory.
  EXPECT_TRUE(node->refresh());
  EXPECT_FALSE(node->is_trusted(phone));
  EXPECT_THROW(node->enroll(laptop, "laptop"), kelvo_base::Error);
}

TEST_F(NodeFilesTest, DamagedTrustFilesAreKeptAside) {
  fs::create_directories(dir);
  // "kept" says that the text counts as damaged and is moved aside: no JSON, a missing "revoked",
  // or a list where an object belongs. An unknown extra key is no damage, so the last file stays
  // in place.
  struct Case {
    const char* text;
    bool kept;
  } cases[] = {
      {"{not json", true},
      {R"({"controllers":{}})", true},
      {R"({"controllers":[],"revoked":[]})", true},
      {R"({"controllers":{},"revoked":[],"extra":1})", false},
  };
  int corrupt = 0;
  for (const auto& c : cases) {
    std::ofstream(dir / "trust.json") << c.text;
    // Opening a damaged file does not throw; it starts with an empty list.
    auto trust = auth::ControllerTrust::open(dir);
    EXPECT_EQ(trust->controllers().size(), 0u);
    if (c.kept) ++corrupt;
    EXPECT_EQ(fs::exists(dir / "trust.json"), !c.kept) << c.text;
  }
  // Each damaged file has its own copy; none was overwritten.
  EXPECT_EQ(slurp(dir / "trust.json.corrupt"), "{not json");
  EXPECT_EQ(slurp(dir / "trust.json.corrupt.1"), R"({"controllers":{}})");
  // Three damaged files give the names .corrupt, .corrupt.1 and .corrupt.2, so the last suffix is
  // one less than the count.
  EXPECT_TRUE(fs::exists(dir / ("trust.json.corrupt." + std::to_string(corrupt - 1))));
}

TEST(PairingTokens, RedeemOnceBeforeExpiry) {
  auth::PairingTokens tokens;
  auto minted = tokens.mint(std::chrono::seconds(60));
  EXPECT_EQ(minted.token.size(), 43u);
  // The hint is the first six characters and an ellipsis, and redeem returns it, so the token can
  // be named without being shown whole.
  EXPECT_EQ(minted.hint, minted.token.substr(0, 6) + "\u2026");
  EXPECT_EQ(tokens.redeem(minted.token), minted.hint);
  // A used token is remembered as used, which sets it apart from one that was never minted.
  EXPECT_EQ(error_of([&] { tokens.redeem(minted.token); }), "pairing token was already used");
  EXPECT_EQ(error_of([&] { tokens.redeem(""); }), "pairing token is not valid");

  auto timed = tokens.mint(std::chrono::seconds(10));
  // Taken after the mint, so not earlier than the token's own expiry; the extra second below puts
  // the attempt past it.
  auto expiry = kelvo_base::DateTime::now_utc().plus_nanoseconds(10'000'000'000);
  // Exactly at the expiry it is refused and stays usable for an earlier time.
  EXPECT_EQ(error_of([&] { tokens.redeem_at(timed.token, expiry.plus_nanoseconds(1'000'000'000)); }),
            "pairing token expired");
  // The refusal for expiry did not use the token up: with a time inside its ten seconds it is
  // still redeemed.
  EXPECT_EQ(tokens.redeem_at(timed.token, kelvo_base::DateTime::now_utc()), timed.hint);
}

}  // namespace
}  // namespace kelvo_app_server::agent_node
