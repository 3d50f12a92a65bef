#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <string>

#include "kelvo_config/config.hpp"
#include "kelvo_config/credential_env.hpp"

namespace kelvo_config::credential_env {
namespace {

bool listed(const std::vector<std::pair<std::string, std::string>>& env, const std::string& name) {
  return std::any_of(env.begin(), env.end(), [&](const auto& entry) { return entry.first == name; });
}

// Kelvo's key variables leave a command's environment, the user's others
// stay, and what a command is given on purpose is kept.
TEST(CredentialEnv, CommandsLoseKelvosKeysAndKeepTheRest) {
  // What a configuration names stays withheld for the whole process, and
  // other tests load configurations too (the documented keys name
  // GITHUB_TOKEN): the names here are this test's own, and the configured key
  // a new one each time the test runs in this process.
  static int runs = 0;
  const std::string local_key = "CREDENTIAL_ENV_TEST_LOCAL_KEY_" + std::to_string(++runs);
  const char* local = local_key.c_str();
  ::setenv("OPENAI_API_KEY", "o", 1);
  ::setenv(local, "l", 1);
  ::setenv("CREDENTIAL_ENV_TEST_NOTES", "n", 1);
  ::setenv("CREDENTIAL_ENV_TEST_USER_TOKEN", "g", 1);
  EXPECT_FALSE(is_withheld(local));
  // A configuration that names a key variable, deep in a table or a list.
  (void)parse_config_toml("[providers.local]\napi_key_env = \"" + local_key +
                          "\"\nproject_id_env = \"CREDENTIAL_ENV_TEST_NOTES\"\n");
  withhold_named_in("[[agent_nodes]]\ntoken_env = \"CREDENTIAL_ENV_TEST_NODE_TOKEN\"\n");
  withhold_named_in("not = [toml");
  EXPECT_TRUE(is_withheld(local));
  EXPECT_TRUE(is_withheld("CREDENTIAL_ENV_TEST_NODE_TOKEN"));
  EXPECT_TRUE(is_withheld("ANTHROPIC_API_KEY"));
  EXPECT_FALSE(is_withheld("CREDENTIAL_ENV_TEST_NOTES"));  // a project id is no secret
  EXPECT_FALSE(is_withheld("CREDENTIAL_ENV_TEST_USER_TOKEN"));

  const auto env = command_environment();
  EXPECT_FALSE(listed(env, "OPENAI_API_KEY"));
  EXPECT_FALSE(listed(env, local_key));
  EXPECT_TRUE(listed(env, "CREDENTIAL_ENV_TEST_NOTES"));
  EXPECT_TRUE(listed(env, "CREDENTIAL_ENV_TEST_USER_TOKEN"));

  kelvo_base::ProcessOptions options;
  const std::string user_token = "CREDENTIAL_ENV_TEST_USER_TOKEN";
  options.env = {{user_token, "set"}, {"OPENAI_API_KEY", "given"}};
  withhold_from(options);
  EXPECT_FALSE(options.inherit_env);
  EXPECT_EQ(std::count_if(options.env.begin(), options.env.end(), [&](const auto& e) { return e.first == user_token; }),
            1);
  EXPECT_NE(std::find(options.env.begin(), options.env.end(), std::pair<std::string, std::string>(user_token, "set")),
            options.env.end());
  EXPECT_NE(std::find(options.env.begin(), options.env.end(),
                      std::pair<std::string, std::string>("OPENAI_API_KEY", "given")),
            options.env.end());
  EXPECT_TRUE(listed(options.env, "CREDENTIAL_ENV_TEST_NOTES"));

  // Options that inherit nothing are theirs to fill.
  kelvo_base::ProcessOptions bare;
  bare.inherit_env = false;
  withhold_from(bare);
  EXPECT_TRUE(bare.env.empty());
  for (const char* name : {"OPENAI_API_KEY", local, "CREDENTIAL_ENV_TEST_NOTES", "CREDENTIAL_ENV_TEST_USER_TOKEN"}) {
    ::unsetenv(name);
  }
}

}  // namespace
}  // namespace kelvo_config::credential_env
