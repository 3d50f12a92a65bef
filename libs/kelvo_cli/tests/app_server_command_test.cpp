// The app-server subcommand's option parsing and the schema subcommand.
#include <gtest/gtest.h>

#include <sstream>

#include "kelvo_base/error.hpp"
#include "kelvo_cli/app_server/app_server_command.hpp"
#include "kelvo_cli/app_server/schema_command.hpp"

namespace kelvo::app_server {
namespace {

std::string error_of(const std::vector<std::string>& args) {
  try {
    (void)parse_app_server_options(args);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "<none>";
}

TEST(AppServerOptions, ValuesAndErrors) {
  auto defaults = parse_app_server_options({});
  EXPECT_EQ(defaults.listen, "stdio://");
  EXPECT_FALSE(defaults.remote);
  // Both spellings, a separate word and `=`, go to the same option, and a repeated
  // --allowed-origin adds to the list in order. --remote alone replaces the stdio address.
  auto remote = parse_app_server_options({"--remote", "--print-qr=false", "--allowed-origin", "a", "--allowed-origin=b"});
  EXPECT_EQ(remote.listen, "ws://0.0.0.0:0");
  EXPECT_FALSE(remote.print_qr);
  EXPECT_EQ(remote.allowed_origins, (std::vector<std::string>{"a", "b"}));
  // The word after --listen is its value even when it looks like an option, so --remote is not
  // switched on by it.
  EXPECT_EQ(parse_app_server_options({"--listen", "--remote"}).listen, "--remote");
  // An address given outright wins over the one --remote brings.
  EXPECT_EQ(parse_app_server_options({"--remote", "--listen=stdio://"}).listen, "stdio://");
  EXPECT_EQ(parse_app_server_options({"--remote-token-ttl", "+30"}).remote_token_ttl_seconds, 30);

  struct Case {
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {{"--listen"}, "--listen requires a value"},
      {{"--auth-token="}, "--auth-token cannot be empty"},
      {{"--auth-token", "env:"}, "--auth-token env: is not set"},
      {{"--remote-token-ttl", "0"}, "--remote-token-ttl requires a positive second count"},
      {{"--remote-token-ttl", "-5"}, "--remote-token-ttl requires a positive second count"},
      {{"--remote-token-ttl", "30s"}, "--remote-token-ttl requires a positive second count"},
      {{"--remote-token-ttl="}, "--remote-token-ttl requires a positive second count"},
      {{"--remote-token-ttl"}, "--remote-token-ttl requires seconds"},
  };
  // A missing value and an empty one differ: "--remote-token-ttl" asks for seconds, while
  // "--remote-token-ttl=" fails as a count.
  for (const auto& c : cases) EXPECT_EQ(error_of(c.args), c.message) << c.args.front();
}

TEST(AppServerSchema, PrintsTheManifestOrRefuses) {
  std::ostringstream out;
  sdk_schema::run_app_server_schema_cli({}, out);
  // rfind with position 0 matches only at the start, so this pins the first keys, their order and
  // the indentation.
  EXPECT_EQ(out.str().rfind("{\n  \"schemaVersion\": 1,\n  \"unknownMethodsAllowed\": true,", 0), 0u);
  EXPECT_EQ(out.str().back(), '\n');
  std::ostringstream schema;
  sdk_schema::run_app_server_schema_cli({"--format=json-schema", "--format", "json-schema"}, schema);
  EXPECT_NE(schema.str().find("\"title\": \"Kelvo App Server Manifest\""), std::string::npos);
  struct Case {
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {{"--format", "MANIFEST"}, "--format requires manifest or json-schema"},
      {{"--format="}, "--format requires manifest or json-schema"},
      {{"--format"}, "--format requires manifest or json-schema"},
      {{"--output"}, "--output requires a path"},
      {{"--help"}, "usage: kelvo app-server schema --format manifest|json-schema [--output <path>]"},
      {{"--fromat"}, "unknown app-server schema argument: --fromat"},
  };
  for (const auto& c : cases) {
    std::ostringstream sink;
    try {
      sdk_schema::run_app_server_schema_cli(c.args, sink);
      ADD_FAILURE() << c.message;
    } catch (const kelvo_base::Error& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
    // A refusal leaves the output empty, and so does --help, whose usage text arrives as an Error.
    EXPECT_TRUE(sink.str().empty());
  }
}

}  // namespace
}  // namespace kelvo::app_server
