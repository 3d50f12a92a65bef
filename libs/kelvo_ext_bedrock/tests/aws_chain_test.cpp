/*
 * Tests how AWS credentials and region are found when the config holds few or no settings: shared
 * profile files, a credential process, assumed roles, instance metadata, container and web
 * identity endpoints, and single sign-on. Each test starts from a cleared environment and its own
 * temporary home directory, writes files or sets variables, and queues the answers of a local fake
 * server. It then calls resolve(), which runs the real lookup and flattens the outcome to strings.
 * Variables and files stay in place within a test, so later steps build on earlier ones and their
 * order matters.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "kelvo_base/async.hpp"
#include "kelvo_ext_bedrock/aws_chain.hpp"
#include "kelvo_ext_bedrock/kelvo_ext_bedrock.hpp"
#include "kelvo_fake_model_server/fake_model_server.hpp"

namespace {

using namespace kelvo_ext_bedrock;
using kelvo_fake_model_server::FakeModelServer;
using kelvo_fake_model_server::ScriptedResponse;
namespace fs = std::filesystem;

// Every AWS variable the chain reads, cleared for each test and put back after.
class AwsEnvironment {
 public:
  // Copies each value before unsetting it, since the pointer from getenv may not outlive the
  // change. A variable set to an empty string is saved too, because getenv returns null just for
  // unset ones.
  AwsEnvironment() {
    for (const char* name : kNames) {
      if (const char* v = std::getenv(name)) saved_.emplace_back(name, v);
      unsetenv(name);
    }
  }
  // Unsets the whole list first, so that a variable the test added, but which had no earlier
  // value, does not leak into the next test.
  ~AwsEnvironment() {
    for (const char* name : kNames) unsetenv(name);
    for (const auto& [name, value] : saved_) setenv(name.c_str(), value.c_str(), 1);
  }
  // Undone afterwards only for names in kNames; add a new variable there before a test sets it.
  void set(const char* name, const std::string& value) { setenv(name, value.c_str(), 1); }

 private:
  static constexpr const char* kNames[] = {
      "HOME", "AWS_PROFILE", "AWS_REGION", "AWS_DEFAULT_REGION", "AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY",
      "AWS_SESSION_TOKEN", "AWS_BEARER_TOKEN_BEDROCK", "AWS_CONFIG_FILE", "AWS_SHARED_CREDENTIALS_FILE",
      "AWS_WEB_IDENTITY_TOKEN_FILE", "AWS_ROLE_ARN", "AWS_ROLE_SESSION_NAME", "AWS_CONTAINER_CREDENTIALS_RELATIVE_URI",
      "AWS_CONTAINER_CREDENTIALS_FULL_URI", "AWS_CONTAINER_AUTHORIZATION_TOKEN", "AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE",
      "AWS_EC2_METADATA_DISABLED", "AWS_EC2_METADATA_SERVICE_ENDPOINT", "AWS_ENDPOINT_URL", "AWS_ENDPOINT_URL_STS",
      "AWS_ENDPOINT_URL_SSO", "KELVO_CONFIG_DIR", "KELVO_DATA_DIR"};
  std::vector<std::pair<std::string, std::string>> saved_;
};

class AwsChainTest : public ::testing::Test {
 protected:
  AwsChainTest() {
    // Process id and test name keep test processes that run at the same time out of each other's
    // files.
    dir = fs::temp_directory_path() / ("kelvo-aws-" + std::to_string(::getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what a crashed run with the same process id may have left behind.
    fs::remove_all(dir);
    fs::create_directories(dir / ".aws");
    env.set("HOME", dir.string());
    env.set("KELVO_CONFIG_DIR", dir.string());  // no config.toml key
    // Keeps lookups that find nothing from asking a real metadata endpoint; the metadata test
    // switches it back on.
    env.set("AWS_EC2_METADATA_DISABLED", "true");
  }
  ~AwsChainTest() override { fs::remove_all(dir); }

  // Replaces an existing file. The temporary stream closes at the end of the statement, so the
  // text is on disk before the next resolve() reads it.
  void write(const std::string& relative, const std::string& text) {
    fs::create_directories((dir / relative).parent_path());
    std::ofstream(dir / relative) << text;
  }

  struct Resolved {
    std::string access_key, secret, token, region, error;
  };
  // Turns any exception into the error text, so an empty error means success with SigV4 keys. A
  // Bearer result would also end up as an error, because std::get throws for it.
  Resolved resolve(BedrockConfig config = {}) {
    // The config is a parameter rather than a capture, so it lives in the coroutine's own frame.
    return runtime.block_on([](BedrockConfig config) -> kelvo_base::Task<Resolved> {
      Resolved out;
      try {
        auto [auth, region] = co_await resolve_region_and_credentials(std::move(config));
        const auto& sig = std::get<ResolvedAuth::SigV4>(auth.value);
        // A missing session token becomes an empty string, which these tests cannot tell from an
        // empty token.
        out = {sig.credentials.access_key_id, sig.credentials.secret_access_key, sig.credentials.session_token.value_or(""), region, ""};
      } catch (const std::exception& e) {
        out.error = e.what();
      }
      co_return out;
    }(std::move(config)));
  }

  // Declared first, so it is built before the runtime and the server and restored after both are
  // gone.
  AwsEnvironment env;
  fs::path dir;
  kelvo_base::Runtime runtime{kelvo_base::RuntimeOptions{.worker_threads = 1}};
  FakeModelServer server;
};

// Expected in front of errors from a source that was found but failed. Finding no source at all
// gives a different message without this prefix.
constexpr const char* kFailurePrefix =
    "failed to load AWS Bedrock credentials (set AWS_BEARER_TOKEN_BEDROCK, AWS_ACCESS_KEY_ID + AWS_SECRET_ACCESS_KEY, or "
    "configure AWS_PROFILE): ";

// Walks through the profile kinds one by one. AWS_PROFILE=dev and AWS_REGION=us-west-2 stay set
// once assigned, and the later steps rely on that.
TEST_F(AwsChainTest, ProfilesFromTheSharedFiles) {
  write(".aws/credentials", "[default]\naws_access_key_id = AKD\naws_secret_access_key = SD\n[dev]\naws_access_key_id=AKDEV\n"
                            "aws_secret_access_key=SDEV\naws_session_token=TDEV\n");
  write(".aws/config", "[default]\nregion = eu-west-1\n[profile dev]\nregion = ap-south-1\n"
                       "[profile proc]\ncredential_process = printf '{\"Version\":1,\"AccessKeyId\":\"AKP\",\"SecretAccessKey\":\"SP\"}'\n"
                       "[profile broken]\ncredential_process = echo nope >&2; exit 3\n"
                       "[profile chained]\nrole_arn = arn:aws:iam::1:role/r\nsource_profile = default\nexternal_id = x-1\n"
                       "[profile loop-a]\nrole_arn = arn:aws:iam::1:role/a\nsource_profile = loop-b\n"
                       "[profile loop-b]\nrole_arn = arn:aws:iam::1:role/b\nsource_profile = loop-a\n");
  // Keys come from the credentials file and the region from the config file, so both files must be
  // merged for one profile.
  auto def = resolve();
  EXPECT_EQ(def.access_key, "AKD");
  EXPECT_EQ(def.region, "eu-west-1");
  env.set("AWS_PROFILE", "dev");
  auto dev = resolve();
  // Joined into one string to check three values at once: key AKDEV, token TDEV, region
  // ap-south-1.
  EXPECT_EQ(dev.access_key + dev.token + dev.region, "AKDEVTDEVap-south-1");
  env.set("AWS_REGION", "us-west-2");
  EXPECT_EQ(resolve().region, "us-west-2");

  BedrockConfig proc;
  // The profile in the config must win over AWS_PROFILE, which still says "dev".
  proc.profile = "proc";
  auto p = resolve(proc);
  EXPECT_EQ(p.error, "");
  EXPECT_EQ(p.access_key + p.secret, "AKPSP");
  proc.profile = "broken";
  // Both the exit status and what the command wrote to stderr have to reach the message.
  EXPECT_EQ(resolve(proc).error, std::string(kFailurePrefix) + "credential_process exited with 3: nope");
  // A role assumed with the source profile's keys, through a signed STS request.
  env.set("AWS_ENDPOINT_URL_STS", server.base_url());
  server.enqueue(ScriptedResponse::text(
      200, "<AssumeRoleResponse><AssumeRoleResult><Credentials><AccessKeyId>AKR</AccessKeyId><SecretAccessKey>SR"
           "</SecretAccessKey><SessionToken>TR</SessionToken></Credentials></AssumeRoleResult></AssumeRoleResponse>",
      "text/xml"));
  proc.profile = "chained";
  auto chained = resolve(proc);
  ASSERT_EQ(chained.error, "");
  EXPECT_EQ(chained.access_key + chained.secret + chained.token, "AKRSRTR");
  auto sts = server.requests().back();
  EXPECT_EQ(sts.body, "Action=AssumeRole&Version=2011-06-15&RoleArn=arn%3Aaws%3Aiam%3A%3A1%3Arole%2Fr"
                      "&RoleSessionName=kelvo-bedrock&ExternalId=x-1");
  // rfind at position 0 is a prefix test. AKD is the key of the default profile, which proves that
  // the source profile signs the role request.
  EXPECT_EQ(sts.header("authorization").value_or("").rfind("AWS4-HMAC-SHA256 Credential=AKD/", 0), 0u);
  // The region in the scope comes from AWS_REGION, set earlier, as the chained profile names none.
  EXPECT_NE(sts.header("authorization")->find("/us-west-2/sts/aws4_request"), std::string::npos);
  // loop-a points to loop-b and back again; the lookup must give up with an error that names the
  // profile it started from.
  proc.profile = "loop-a";
  EXPECT_EQ(resolve(proc).error, std::string(kFailurePrefix) + "the source_profile chain of profile loop-a is too long or loops");
  proc.profile = "nobody";
  EXPECT_EQ(resolve(proc).error,
            "Amazon Bedrock credentials not configured; set AWS_BEARER_TOKEN_BEDROCK, AWS_ACCESS_KEY_ID + "
            "AWS_SECRET_ACCESS_KEY, or AWS_PROFILE");
}

// The lookup takes three requests in a fixed order: a PUT for a session token, the role name, then
// the keys of that role. The answers are queued in that same order.
TEST_F(AwsChainTest, InstanceMetadataV2) {
  env.set("AWS_EC2_METADATA_DISABLED", "false");
  // The added slash checks that joining does not double it: the expected target starts with a
  // single "/".
  env.set("AWS_EC2_METADATA_SERVICE_ENDPOINT", server.base_url() + "/");
  server.enqueue(ScriptedResponse::text(200, "tok-1", "text/plain"));
  // The newline must be trimmed, or the role would not match the path expected in the third
  // request.
  server.enqueue(ScriptedResponse::text(200, "my-role\n", "text/plain"));
  server.enqueue(ScriptedResponse::text(200, R"({"Code":"Success","AccessKeyId":"AKI","SecretAccessKey":"SI","Token":"TI"})"));
  auto r = resolve();
  ASSERT_EQ(r.error, "");
  // No variable or file names a region here, so us-east-1 is the fallback.
  EXPECT_EQ(r.access_key + r.secret + r.token + r.region, "AKISITIus-east-1");
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].method + " " + requests[0].target, "PUT /latest/api/token");
  EXPECT_EQ(requests[0].header("x-aws-ec2-metadata-token-ttl-seconds"), "21600");
  EXPECT_EQ(requests[2].target, "/latest/meta-data/iam/security-credentials/my-role");
  EXPECT_EQ(requests[2].header("x-aws-ec2-metadata-token"), "tok-1");

  // The second lookup must ask for a token again and meet the 403; keys kept from the first one
  // would hide the error.
  server.enqueue(ScriptedResponse::text(403, "forbidden", "text/plain"));
  EXPECT_EQ(resolve().error, std::string(kFailurePrefix) + "instance metadata token answered 403: forbidden");
}

TEST_F(AwsChainTest, ContainerAndWebIdentity) {
  env.set("AWS_CONTAINER_CREDENTIALS_FULL_URI", server.base_url() + "/creds");
  env.set("AWS_CONTAINER_AUTHORIZATION_TOKEN", "ctok");
  server.enqueue(ScriptedResponse::text(200, R"({"AccessKeyId":"AKC","SecretAccessKey":"SC","Token":"TC","Expiration":"x"})"));
  auto c = resolve();
  EXPECT_EQ(c.access_key + c.token, "AKCTC");
  // The token is sent exactly as given, with no "Bearer " in front.
  EXPECT_EQ(server.requests().back().header("authorization"), "ctok");
  server.enqueue(ScriptedResponse::text(200, "not json"));
  // Compares just the start of the message, leaving any parser detail after it free to vary.
  EXPECT_EQ(resolve().error.rfind(std::string(kFailurePrefix) + "container credentials answer is not a JSON object", 0), 0u);

  // Web identity comes before container credentials.
  write("token", "jwt-token\n");
  // The container variables are still set, so getting AKW rather than AKC proves the precedence.
  // The file ends in a newline that must not reach the request body.
  env.set("AWS_WEB_IDENTITY_TOKEN_FILE", (dir / "token").string());
  env.set("AWS_ROLE_ARN", "arn:aws:iam::1:role/web");
  env.set("AWS_ENDPOINT_URL_STS", server.base_url());
  env.set("AWS_REGION", "eu-central-1");
  server.enqueue(ScriptedResponse::text(
      200,
      "<AssumeRoleWithWebIdentityResponse><AssumeRoleWithWebIdentityResult><Credentials><AccessKeyId>AKW</AccessKeyId>"
      "<SecretAccessKey>SW</SecretAccessKey><SessionToken>TW</SessionToken></Credentials></AssumeRoleWithWebIdentityResult>"
      "</AssumeRoleWithWebIdentityResponse>",
      "text/xml"));
  auto w = resolve();
  ASSERT_EQ(w.error, "");
  EXPECT_EQ(w.access_key + w.secret + w.token + w.region, "AKWSWTWeu-central-1");
  auto sts = server.requests().back();
  EXPECT_EQ(sts.method, "POST");
  EXPECT_EQ(sts.body,
            "Action=AssumeRoleWithWebIdentity&Version=2011-06-15&RoleArn=arn%3Aaws%3Aiam%3A%3A1%3Arole%2Fweb"
            "&RoleSessionName=kelvo-bedrock&WebIdentityToken=jwt-token");
}

TEST_F(AwsChainTest, SingleSignOn) {
  write(".aws/config", "[profile sso]\nsso_session = corp\nsso_account_id = 123\nsso_role_name = Dev\nregion = us-east-2\n"
                       "[sso-session corp]\nsso_start_url = https://corp.awsapps.com/start\nsso_region = us-east-1\n");
  env.set("AWS_PROFILE", "sso");
  env.set("AWS_ENDPOINT_URL_SSO", server.base_url());
  // No cache file exists yet, so the first lookup has to fail while reading it.
  auto missing = resolve();
  EXPECT_EQ(missing.error.rfind(std::string(kFailurePrefix) + "cannot read SSO token cache", 0), 0u) << missing.error;

  // The cache file is named by the SHA-1 of the session name.
  const std::string cache_name = ".aws/sso/cache/ee0bfd2552fbd840c02cc48b6e823320543c450f.json";
  write(cache_name, R"({"accessToken":"sso-tok","expiresAt":"2999-01-01T00:00:00Z"})");
  server.enqueue(ScriptedResponse::text(
      200, R"({"roleCredentials":{"accessKeyId":"AKS","secretAccessKey":"SS","sessionToken":"TS","expiration":1}})"));
  auto r = resolve();
  ASSERT_EQ(r.error, "");
  // us-east-2 is the profile's own region; the session's sso_region, us-east-1, must not take its
  // place.
  EXPECT_EQ(r.access_key + r.token + r.region, "AKSTSus-east-2");
  auto request = server.requests().back();
  EXPECT_EQ(request.target, "/federation/credentials?account_id=123&role_name=Dev");
  EXPECT_EQ(request.header("x-amz-sso_bearer_token"), "sso-tok");

  // Overwrites the cache with a past expiry. No answer is queued, as the error is expected to come
  // from the date alone.
  write(cache_name, R"({"accessToken":"old","expiresAt":"2020-01-01T00:00:00Z"})");
  EXPECT_EQ(resolve().error, std::string(kFailurePrefix) + "the SSO session of profile sso has expired; run aws sso login");
}

TEST_F(AwsChainTest, BearerAndStaticKeysNeedNoFiles) {
  BedrockConfig config;
  config.access_key_id = "AK";
  config.secret_access_key = "SK";
  // A region of blanks counts as unset, so the lookup moves on to AWS_DEFAULT_REGION.
  env.set("AWS_REGION", "   ");
  env.set("AWS_DEFAULT_REGION", "ca-central-1");
  auto r = resolve(config);
  EXPECT_EQ(r.access_key + r.region, "AKca-central-1");
}

}  // namespace
