/*
 * Checks the identity a command-line program goes by: its name, the login command built from a
 * template, and the auth folder, which falls back to the caller's path when the identity has none.
 * The identity is shared by the whole process and can be installed only before its first read.
 * That is why the test of a successful install runs in a child process, apart from the tests that
 * read the built-in one.
 */
#include "kelvo_api/cli_identity.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace kelvo_api::cli_identity {
namespace {

TEST(CliIdentity, BuiltInIdentityIsInForce) {
  const CliIdentity& identity = cli_identity();
  EXPECT_EQ(identity.program, "kelvo");
  EXPECT_EQ(identity.login_command, "kelvo auth login {provider}");
  EXPECT_EQ(identity.auth_dir, std::nullopt);
  // The same address twice shows that callers share one object instead of getting a copy per call.
  EXPECT_EQ(&identity, &cli_identity());
  EXPECT_EQ(identity, CliIdentity{});
}

TEST(CliIdentity, LoginCommandReplacesEveryPlaceholderOnce) {
  EXPECT_EQ(auth_login_command("supergrok"), "kelvo auth login supergrok");
  EXPECT_EQ(auth_login_command("codex"), "kelvo auth login codex");
  // An id that itself holds the placeholder is inserted, not expanded again.
  EXPECT_EQ(auth_login_command("{provider}"), "kelvo auth login {provider}");

  // The final `{provider` lacks its closing brace, so it is ordinary text and stays as it is.
  CliIdentity custom{"tool", "{provider}: tool login {provider} --as {provider", std::nullopt};
  EXPECT_EQ(auth_login_command(custom, "x{provider}"), "x{provider}: tool login x{provider} --as {provider");
  custom.login_command = "no placeholder";
  EXPECT_EQ(auth_login_command(custom, "x"), "no placeholder");
  custom.login_command = "{provider}{provider}";
  EXPECT_EQ(auth_login_command(custom, ""), "");
}

TEST(CliIdentity, AuthDirOrPrefersTheIdentitysFolder) {
  EXPECT_EQ(auth_dir_or("/home/u/.kelvo/auth"), std::filesystem::path("/home/u/.kelvo/auth"));
  CliIdentity custom;
  custom.auth_dir = "/etc/tool/auth";
  EXPECT_EQ(auth_dir_or(custom, "/default"), std::filesystem::path("/etc/tool/auth"));
}

TEST(CliIdentity, InstallFailsOnceTheIdentityWasRead) {
  (void)cli_identity();
  EXPECT_FALSE(install_cli_identity(CliIdentity{"other", "other login {provider}", std::nullopt}));
  EXPECT_EQ(cli_identity().program, "kelvo");
}

// A fresh process, so that nothing has read the identity yet.
TEST(CliIdentityDeathTest, InstalledIdentityIsUsedFromTheFirstRead) {
  // The threadsafe style starts the test binary anew for the child, whereas a plain fork would
  // inherit an identity already read by the parent.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        bool first = install_cli_identity(CliIdentity{"other", "other login {provider}", "/auth"});
        bool second = install_cli_identity(CliIdentity{});
        bool used = cli_identity().program == "other" && auth_login_command("p") == "other login p" &&
                    auth_dir_or("/d") == std::filesystem::path("/auth");
        std::exit(first && !second && used ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace kelvo_api::cli_identity
