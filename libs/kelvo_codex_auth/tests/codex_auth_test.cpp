/*
 * Checks the sign-in's building blocks, the conversion of a token answer into Tokens, the store's
 * files and audit log, and the settings read from the environment. Tables of cases drive the pure
 * functions. The store tests share a fixture that works in a temporary directory, so they look at
 * real files, modes and audit lines. Tests that depend on environment variables set them through
 * scoped objects, whose nesting decides which value is in force at each check.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <vector>

#include "kelvo_base/async.hpp"
#include "kelvo_base/files.hpp"
#include "kelvo_base/testing/file_limit.hpp"
#include "kelvo_codex_auth/kelvo_codex_auth.hpp"
#include "test_support.hpp"

namespace kelvo_codex_auth {
namespace {

using ::testing::HasSubstr;
using testing::jwt;
using testing::mode_of;
using testing::TempDir;

TEST(CodexAuthBlocks, RandomStringsAndChallenge) {
  const std::string a = random_string(43);
  const std::string b = random_string(43);
  // 43 characters is the shortest verifier PKCE allows. With 66 possible symbols in each place,
  // two equal draws are practically impossible, so comparing them does not make the test flaky.
  EXPECT_EQ(a.size(), 43u);
  EXPECT_NE(a, b);
  EXPECT_EQ(a.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~"),
            std::string::npos);
  // SHA-256("abc") = ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad.
  EXPECT_EQ(code_challenge("abc"), "ungWv48Bz-pBQUDeXa4iI7ADYaOWF3qctBD_YfIAFa0");
  // A digest of 32 bytes takes 44 base64 characters, the last of them padding; dropping that one
  // leaves 43.
  const std::string challenge = code_challenge(a);
  EXPECT_EQ(challenge.size(), 43u);
  EXPECT_EQ(challenge.find('='), std::string::npos);
}

// The space in the state must become %20, and the colons and slashes of the redirect address are
// encoded as well. Comparing the whole text also pins the order of the parameters.
TEST(CodexAuthBlocks, AuthorizeUrlEncodesEveryValue) {
  EXPECT_EQ(authorize_url("http://localhost:1455/auth/callback", "ch", "st a"),
            "https://auth.openai.com/oauth/authorize?response_type=code&client_id=app_EMoamEEZ73f0CkXaXp7hrann"
            "&redirect_uri=http%3A%2F%2Flocalhost%3A1455%2Fauth%2Fcallback"
            "&scope=openid%20profile%20email%20offline_access%20api.connectors.read%20api.connectors.invoke"
            "&code_challenge=ch&code_challenge_method=S256&id_token_add_organizations=true"
            "&codex_cli_simplified_flow=true&state=st%20a&originator=kelvo");
}

TEST(CodexAuthBlocks, QueryParameters) {
  struct Case {
    std::string_view query, name;
    std::optional<std::string> want;
  };
  // Absent and empty are told apart: "code&x=1" gives an empty string, "state=xyz" gives none. The
  // first match decides even when it is unusable, so "code=%FF&code=ok" does not fall through to
  // "ok".
  const Case cases[] = {
      {"code=abc&state=xyz", "code", "abc"},
      {"code=abc&state=xyz", "state", "xyz"},
      {"code=a%20b", "code", "a b"},
      {"code=a+b", "code", "a+b"},
      {"code=1&code=2", "code", "1"},
      {"code&x=1", "code", ""},
      {"state=xyz", "code", std::nullopt},
      {"code=%FF&code=ok", "code", std::nullopt},  // not UTF-8: no later piece counts
      {"co%64e=x", "code", std::nullopt},          // keys are not decoded
  };
  for (const Case& c : cases) EXPECT_EQ(query_param(c.query, c.name), c.want) << c.query;
}

TEST(CodexAuthTokens, FromTokenResponse) {
  // The conversion reads the clock itself, so the expiry is bracketed between a reading taken
  // before it and one taken after it instead of being compared exactly.
  const std::int64_t before = now_millis();
  struct Case {
    std::int64_t expires_in;
    std::int64_t want_lifetime_ms;
  };
  // The lifetime arrives in seconds and is stored in milliseconds: 7200 becomes 7,200,000. Zero,
  // which is also what a missing field reads as, and negative values fall back to one hour.
  for (const Case c : {Case{0, 3'600'000}, Case{-5, 3'600'000}, Case{7200, 7'200'000}}) {
    TokenResponse r;
    r.access_token = " at ";
    r.expires_in = c.expires_in;
    const Tokens t = tokens_from_response(r);
    EXPECT_GE(t.expires, before + c.want_lifetime_ms);
    EXPECT_LE(t.expires, now_millis() + c.want_lifetime_ms);
    EXPECT_EQ(t.access, "at");
    EXPECT_EQ(t.type, "oauth");
  }
  // A token type in the answer is kept as sent; the "oauth" checked above is the default for an
  // empty one.
  TokenResponse bearer;
  bearer.access_token = "at";
  bearer.token_type = "Bearer";
  EXPECT_EQ(tokens_from_response(bearer).type, "Bearer");
  TokenResponse blank;
  // Blanks alone count as a missing token, so the check has to see the trimmed value.
  blank.access_token = "  ";
  try {
    (void)tokens_from_response(blank);
    FAIL();
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "codex token response missing access_token");
  }
}

TEST(CodexAuthTokens, AccountIdFromTheClaims) {
  struct Case {
    std::string id_token, access_token, account_id, want;
  };
  const std::string ns = std::string(kAuthClaim);
  // The rows pin where the id is looked for. An id token without an account claim leaves it to the
  // access token's nested claim; a top-level claim wins over the organizations; empty claims are
  // skipped, so the first organization's id is taken; when neither token decodes, the answer's own
  // account_id is used, trimmed; with nothing to find the id stays empty.
  const Case cases[] = {
      {jwt(R"({"email":"a@b"})"), jwt(R"({")" + ns + R"(":{"chatgpt_account_id":"acc-ns"}})"), "", "acc-ns"},
      {jwt(R"({"chatgpt_account_id":"top","organizations":[{"id":"org"}]})"), "", "", "top"},
      {jwt(R"({"chatgpt_account_id":"",")" + ns + R"(":{"chatgpt_account_id":""},"organizations":[{"id":"org-1"}]})"),
       "", "", "org-1"},
      {"nodot", "bad.!!!.x", " fallback ", "fallback"},
      {jwt(R"({"organizations":[]})"), "", "", ""},
  };
  for (const Case& c : cases) {
    TokenResponse r;
    // A blank access token would make the conversion throw, so rows without one use "at", which
    // has no dot and therefore carries no claims.
    r.access_token = c.access_token.empty() ? "at" : c.access_token;
    r.id_token = c.id_token;
    r.account_id = c.account_id;
    EXPECT_EQ(tokens_from_response(r).account_id, c.want) << c.id_token;
  }
}

TEST(CodexAuthTokens, RedactionAndExcerpts) {
  // The first value contains an escaped quote, at which the redaction must not stop. The second
  // occurrence has spaces around its colon, which must be matched and kept.
  std::string text = R"({"access_token":"se\"cret","next":"kept","x":1,"access_token" : "two"})";
  redact_json_string_field(text, "access_token");
  EXPECT_EQ(text, R"({"access_token":"[redacted]","next":"kept","x":1,"access_token" : "[redacted]"})");
  std::string other = R"({"a":"b"})";
  redact_json_string_field(other, "access_token");
  EXPECT_EQ(other, R"({"a":"b"})");

  const std::string longer(1500, 'x');
  EXPECT_EQ(redacted_body_excerpt(longer), std::string(1000, 'x') + " ...");
  // The request's own credentials go before the cut, so none is left half
  // shown at it; the rest of the text stays as received.
  const std::vector<std::string> secrets{"kvn_secret_key_1"};
  // The secret fills offsets 990 to 1005 and so straddles the cut at 1000. Replaced first, it
  // becomes the 10 characters of "<redacted>", which end exactly at 1000, and the cut then drops
  // just " tail".
  EXPECT_EQ(redacted_body_excerpt(std::string(990, 'x') + "kvn_secret_key_1 tail", secrets),
            std::string(990, 'x') + "<redacted> ...");
  // A short body is neither trimmed nor marked with " ...".
  EXPECT_EQ(redacted_body_excerpt(" got kvn_secret_key_1\n", secrets), " got <redacted>\n");
  // The body lacks its closing brace, so it cannot be parsed. Redaction must therefore work on the
  // raw text and not on parsed JSON.
  try {
    (void)parse_token_response(R"({"refresh_token":"r-secret","access_token":"a-secret")");
    FAIL();
  } catch (const std::exception& e) {
    const std::string message = e.what();
    EXPECT_THAT(message, ::testing::StartsWith("codex token response was not valid JSON: "));
    EXPECT_THAT(message, HasSubstr(R"(; body: {"refresh_token":"[redacted]","access_token":"[redacted]")"));
    // Both token values contain "secret", so one search covers the parser's part of the message as
    // well as the excerpt.
    EXPECT_EQ(message.find("secret"), std::string::npos);
  }
}

// The store's folder lies two levels below the temporary directory and is not created here, so a
// first save has to make both levels.
class CodexStoreTest : public ::testing::Test {
 protected:
  // One JSON record per line; a log that does not exist counts as no records.
  std::vector<kelvo_base::Json> audit() {
    std::vector<kelvo_base::Json> out;
    const auto text = kelvo_base::read_file_if_exists(store.audit_path());
    if (!text) return out;
    for (auto line : kelvo_base::split_lines(*text)) {
      if (!line.empty()) out.push_back(kelvo_base::parse_json(line));
    }
    return out;
  }
  // Expiry and account id are fixed, so two records built from the same strings compare equal.
  Tokens tokens(std::string refresh, std::string access) {
    Tokens t;
    t.refresh = std::move(refresh);
    t.access = std::move(access);
    t.expires = 42;
    t.account_id = "acc";
    return t;
  }
  // Must stay declared before store, whose initialiser reads temp.path().
  TempDir temp;
  Store store{temp.path() / "data" / "auth"};
};

TEST_F(CodexStoreTest, SaveWritesPrivateFilesAndAnAuditWithoutTokens) {
  store.save(tokens(" r1 ", "a1"));
  EXPECT_EQ(mode_of(store.dir()), 0700u);
  EXPECT_EQ(mode_of(store.path()), 0600u);
  EXPECT_EQ(mode_of(store.backup_path()), 0600u);
  EXPECT_EQ(mode_of(store.audit_path()), 0600u);
  const std::string text = kelvo_base::read_file(store.path());
  // The exact text pins the key order, the indentation and the final line feed; the blanks around
  // " r1 " are gone before anything is written.
  EXPECT_EQ(text,
            "{\n  \"type\": \"oauth\",\n  \"refresh\": \"r1\",\n  \"access\": \"a1\",\n  \"expires\": 42,\n"
            "  \"account_id\": \"acc\"\n}\n");
  EXPECT_EQ(kelvo_base::read_file(store.backup_path()), text);
  const auto records = audit();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].find("action")->get_string(), "save");
  EXPECT_TRUE(records[0].find("reason")->is_null());
  EXPECT_EQ(kelvo_base::read_file(store.audit_path()).find("r1"), std::string::npos);
  // No temporary file is left behind.
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(store.dir())) ++files;
  // The three are codex.json, its backup and the audit log.
  EXPECT_EQ(files, 3u);
  EXPECT_EQ(store.load(), tokens("r1", "a1"));
}

TEST_F(CodexStoreTest, SaveReplacesALinkInsteadOfWritingThroughIt) {
  std::filesystem::create_directories(store.dir());
  const auto victim = temp.path() / "victim";
  { std::ofstream(victim) << "keep"; }
  std::filesystem::create_symlink(victim, store.path());
  store.save(tokens("r", "a"));
  // Writing through the link would have changed the victim; the rename swaps the link itself for a
  // regular file.
  EXPECT_EQ(kelvo_base::read_file(victim), "keep");
  EXPECT_FALSE(std::filesystem::is_symlink(store.path()));
}

TEST_F(CodexStoreTest, LoadRestoresFromTheBackup) {
  store.save(tokens("r1", "a1"));
  struct Case {
    const char* primary;  // nullptr: removed
    std::string reason_prefix;
  };
  // "{}" is valid JSON but holds no token, so it counts as empty like a blank file. Text that does
  // not parse gives "primary_error:" followed by details, which is why just the start of the
  // reason is compared.
  const Case cases[] = {{nullptr, "primary_empty"}, {"  \n", "primary_empty"}, {"{}", "primary_empty"},
                        {"{oops", "primary_error:"}};
  for (const Case& c : cases) {
    // The load of the previous round has restored the file, so each round removes it before
    // setting up its own damage.
    std::filesystem::remove(store.path());
    if (c.primary != nullptr) std::ofstream(store.path()) << c.primary;
    EXPECT_TRUE(store.has_tokens());
    EXPECT_EQ(store.load(), tokens("r1", "a1"));
    // A file written by the plain stream above gets its mode from the umask; the restored one must
    // be private again.
    EXPECT_EQ(mode_of(store.path()), 0600u);
    const auto records = audit();
    EXPECT_EQ(records.back().find("action")->get_string(), "restore_backup");
    EXPECT_THAT(records.back().find("reason")->get_string(), ::testing::StartsWith(c.reason_prefix));
  }
  // has_tokens never writes.
  std::filesystem::remove(store.path());
  const std::size_t before = audit().size();
  EXPECT_TRUE(store.has_tokens());
  EXPECT_FALSE(std::filesystem::exists(store.path()));
  EXPECT_EQ(audit().size(), before);
  // A corrupt backup is the error.
  std::ofstream(store.backup_path()) << "[";
  // With the primary gone and the backup unreadable, load throws, whereas has_tokens answers
  // false.
  EXPECT_ANY_THROW((void)store.load());
  EXPECT_FALSE(store.has_tokens());
}

TEST_F(CodexStoreTest, ReadingTrimsTokensAndDefaultsMissingKeys) {
  std::filesystem::create_directories(store.dir());
  std::ofstream(store.path()) << R"({"refresh":"  r \n","access":" a ","account_id":" acc ","extra":1})";
  // Values are trimmed on reading too, not just on saving, and the unknown key "extra" is ignored.
  Tokens want;
  want.refresh = "r";
  want.access = "a";
  want.account_id = "acc";
  EXPECT_EQ(store.load(), want);  // "type" reads as "oauth", "expires" as 0
}

TEST_F(CodexStoreTest, DeleteAndStatus) {
  store.remove();  // nothing there: still audited
  ASSERT_EQ(audit().size(), 1u);
  EXPECT_EQ(audit()[0].find("action")->get_string(), "delete");
  EXPECT_EQ(store.load(), Tokens{});

  // This makes Store::make() choose the fixture's folder, so that status() and logout(), which
  // take no store, act on the same files.
  testing::ScopedEnv data("KELVO_DATA_DIR", (temp.path() / "data").string());
  EXPECT_EQ(Store::make().dir(), store.dir());
  store.save(tokens("", "access-only"));
  EXPECT_TRUE(store.has_tokens());
  kelvo_base::Runtime runtime;
  // An access token alone satisfies has_tokens but not status, which asks for a refresh token.
  EXPECT_FALSE(runtime.block_on(status()).has_value());
  store.save(tokens("r", "a"));
  EXPECT_EQ(runtime.block_on(status()), tokens("r", "a"));
  logout();
  EXPECT_FALSE(std::filesystem::exists(store.path()));
  EXPECT_FALSE(std::filesystem::exists(store.backup_path()));
}

// A record cut short by a full disk would have the next one glued to it;
// a crash's torn line is ended before the next record.
TEST_F(CodexStoreTest, AFailedAuditAppendLeavesTheLogAsItWas) {
  store.save(tokens("r", "a"));
  const std::string before = kelvo_base::read_file(store.audit_path());
  // The limit leaves room for 5 more bytes, fewer than a record needs, so the append fails part
  // way and has to be undone.
  const std::string error =
      kelvo_base::testing::error_past_file_size(before.size() + 5, [&] { store.remove(); });
  EXPECT_THAT(error, HasSubstr("append to " + store.audit_path().string()));
  EXPECT_EQ(kelvo_base::read_file(store.audit_path()), before);
  store.remove();
  // Two parsed records, the save and this delete, show that nothing of the failed append lies
  // between them.
  ASSERT_EQ(audit().size(), 2u);
  EXPECT_EQ(audit()[1].find("action")->get_string(), "delete");

  const std::string whole = kelvo_base::read_file(store.audit_path());
  std::ofstream(store.audit_path(), std::ios::app) << R"({"action":"sa)";
  store.remove();
  const std::string after = kelvo_base::read_file(store.audit_path());
  // Searching backwards from position 0 is a test for a prefix: the old log, the torn piece and
  // the line feed added after it must come first, unchanged.
  ASSERT_EQ(after.rfind(whole + R"({"action":"sa)" "\n", 0), 0u) << after;
  // The old log ends in a line feed, so a search from its size finds the feed that closes the torn
  // piece; the new record starts one character later.
  EXPECT_EQ(kelvo_base::parse_json(after.substr(after.find('\n', whole.size()) + 1)).find("action")->get_string(),
            "delete");
  EXPECT_EQ(mode_of(store.audit_path()), 0600u);
}

TEST(CodexStoreDir, ChosenFromTheEnvironment) {
  testing::ScopedEnv data("KELVO_DATA_DIR", std::nullopt);
  testing::ScopedEnv config("KELVO_CONFIG_DIR", "/cfg");
  testing::ScopedEnv home("HOME", "/home/u");
  EXPECT_EQ(Store::default_auth_dir(), std::filesystem::path("/cfg/auth"));
  {
    testing::ScopedEnv empty("KELVO_DATA_DIR", "");
    // Set but empty still counts as set: the result is the relative path "auth", not the one under
    // /cfg.
    EXPECT_EQ(Store::default_auth_dir(), std::filesystem::path("auth"));
  }
  // The inner scope has ended, so KELVO_DATA_DIR is unset again; hiding the second variable as
  // well leaves the home folder.
  testing::ScopedEnv no_config("KELVO_CONFIG_DIR", std::nullopt);
  EXPECT_EQ(Store::default_auth_dir(), std::filesystem::path("/home/u/.kelvo/auth"));
}

// The account service and the callback port can be pointed at a stand-in;
// the address must keep the code and verifier off plain text off the host.
TEST(CodexServiceSettings, FromTheEnvironment) {
  {
    testing::ScopedEnv unset("KELVO_CODEX_AUTH_URL", std::nullopt);
    testing::ScopedEnv no_port("KELVO_CODEX_AUTH_CALLBACK_PORT", std::nullopt);
    EXPECT_EQ(issuer_url(), kIssuer);
    // The default member initialiser calls issuer_url(), so each new LoginOptions sees the
    // environment of that moment.
    EXPECT_EQ(LoginOptions{}.issuer, kIssuer);
    EXPECT_EQ(callback_port(), kCallbackPort);
  }
  {
    testing::ScopedEnv blank("KELVO_CODEX_AUTH_URL", "  ");
    EXPECT_EQ(issuer_url(), kIssuer);
  }
  testing::ScopedEnv set("KELVO_CODEX_AUTH_URL", " https://auth.example.test/ ");
  EXPECT_EQ(LoginOptions{}.issuer, "https://auth.example.test");

  struct Case {
    std::string_view url;
    bool accepted;
  };
  const Case urls[] = {{"https://auth.example.test", true}, {"http://127.0.0.1:8123", true},
                       {"http://localhost/x", true},        {"http://[::1]:9", true},
                       {"http://auth.example.test", false},  {"http://127.0.0.1.evil.test", false},
                       {"ftp://127.0.0.1", false},           {"https://", false}};
  for (const Case& c : urls) {
    bool accepted = true;
    try {
      check_issuer_url(c.url);
    } catch (const std::exception& e) {
      accepted = false;
      EXPECT_THAT(e.what(), HasSubstr("must use https"));
    }
    EXPECT_EQ(accepted, c.accepted) << c.url;
  }

  struct PortCase {
    const char* text;
    std::optional<std::uint16_t> port;
  };
  // 65536 is one past the 16-bit range, and "12ab" must be refused as a whole instead of being
  // read as 12. An empty setting is an error here, unlike a blank issuer address, which falls back
  // to the default.
  const PortCase ports[] = {{"0", 0}, {" 8123 ", 8123}, {"65535", 65535}, {"65536", std::nullopt},
                            {"-1", std::nullopt}, {"12ab", std::nullopt}, {"", std::nullopt}};
  for (const PortCase& c : ports) {
    testing::ScopedEnv port("KELVO_CODEX_AUTH_CALLBACK_PORT", c.text);
    // Stays empty when callback_port throws, which is how the table marks a refused value.
    std::optional<std::uint16_t> got;
    try {
      got = callback_port();
    } catch (const std::exception& e) {
      EXPECT_THAT(e.what(), HasSubstr("KELVO_CODEX_AUTH_CALLBACK_PORT must be a port number")) << c.text;
    }
    EXPECT_EQ(got, c.port) << c.text;
  }
}

}  // namespace
}  // namespace kelvo_codex_auth
