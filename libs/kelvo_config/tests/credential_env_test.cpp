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
  ::setenv("OPENAI_API_KEY", "o", 1);
  ::setenv("CREDENTIAL_ENV_TEST_LOCAL_KEY", "l", 1);
  ::setenv("CREDENTIAL_ENV_TEST_NOTES", "n", 1);
  ::setenv("GITHUB_TOKEN", "g", 1);
  EXPECT_FALSE(is_withheld("CREDENTIAL_ENV_TEST_LOCAL_KEY"));
  // A configuration that names a key variable, deep in a table or a list.
  (void)parse_config_toml("[providers.local]\napi_key_env = \"CREDENTIAL_ENV_TEST_LOCAL_KEY\"\n"
                          "project_id_env = \"CREDENTIAL_ENV_TEST_NOTES\"\n");
  withhold_named_in("[[agent_nodes]]\ntoken_env = \"CREDENTIAL_ENV_TEST_NODE_TOKEN\"\n");
  withhold_named_in("not = [toml");
  EXPECT_TRUE(is_withheld("CREDENTIAL_ENV_TEST_LOCAL_KEY"));
  EXPECT_TRUE(is_withheld("CREDENTIAL_ENV_TEST_NODE_TOKEN"));
  EXPECT_TRUE(is_withheld("ANTHROPIC_API_KEY"));
  EXPECT_FALSE(is_withheld("CREDENTIAL_ENV_TEST_NOTES"));  // a project id is no secret
  EXPECT_FALSE(is_withheld("GITHUB_TOKEN"));

  const auto env = command_environment();
  EXPECT_FALSE(listed(env, "OPENAI_API_KEY"));
  EXPECT_FALSE(listed(env, "CREDENTIAL_ENV_TEST_LOCAL_KEY"));
  EXPECT_TRUE(listed(env, "CREDENTIAL_ENV_TEST_NOTES"));
  EXPECT_TRUE(listed(env, "GITHUB_TOKEN"));

  kelvo_base::ProcessOptions options;
  options.env = {{"GITHUB_TOKEN", "set"}, {"OPENAI_API_KEY", "given"}};
  withhold_from(options);
  EXPECT_FALSE(options.inherit_env);
  EXPECT_EQ(std::count_if(options.env.begin(), options.env.end(), [](const auto& e) { return e.first == "GITHUB_TOKEN"; }),
            1);
  EXPECT_NE(std::find(options.env.begin(), options.env.end(), std::pair<std::string, std::string>("GITHUB_TOKEN", "set")),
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
  for (const char* name : {"OPENAI_API_KEY", "CREDENTIAL_ENV_TEST_LOCAL_KEY", "CREDENTIAL_ENV_TEST_NOTES", "GITHUB_TOKEN"}) {
    ::unsetenv(name);
  }
}

}  // namespace
}  // namespace kelvo_config::credential_env
