/*
 * Checks the app server's method manifest, the JSON schema made from it, and the naming rule for
 * each method's parameter and result types. The count and the end entries are pinned, so adding or
 * removing a method means changing the numbers here too.
 */
#include "kelvo_protocol/methods.hpp"

#include <gtest/gtest.h>

#include <set>

namespace kelvo_protocol::methods {
namespace {

TEST(MethodManifest, SortedUniqueAndComplete) {
  auto manifest = app_server_manifest_json();
  const auto& methods = manifest.at("methods").get_array();
  // Asserted rather than expected, because front() and back() below need a non-empty array.
  ASSERT_EQ(methods.size(), 324u);
  EXPECT_EQ(methods.front().at("method"), kelvo_base::Json("agents/list"));
  EXPECT_EQ(methods.back().at("method"), kelvo_base::Json("workspace/update"));
  // A set drops duplicates, so a repeated name would leave fewer than 324 entries.
  std::set<std::string> names;
  for (const auto& m : methods) names.insert(m.at("method").get_string());
  EXPECT_EQ(names.size(), 324u);
  for (const auto& m : methods) {
    if (m.at("method") == kelvo_base::Json("turn/start")) {
      EXPECT_EQ(kelvo_base::to_json_string(m),
                R"({"method":"turn/start","paramsType":"TurnStartParams","resultType":"TurnStartResult","stability":"stable","featureGroup":"turns","idempotency":"nonIdempotent","sideEffect":"localState","notifications":["turn/progress"]})");
    }
    // One key fewer than the eight that turn/start writes above.
    if (m.at("method") == kelvo_base::Json("initialize")) {
      EXPECT_EQ(m.size(), 7u);
    }
    // The rule runs one way: a readOnly method must be idempotent, but an idempotent one may still
    // have side effects.
    if (m.at("sideEffect") == kelvo_base::Json("readOnly")) {
      EXPECT_EQ(m.at("idempotency"), kelvo_base::Json("idempotent"));
    }
  }
  auto schema = app_server_json_schema();
  const auto& names_enum = schema.at("properties").at("methods").at("items").at("properties").at("method").at("enum");
  ASSERT_EQ(names_enum.size(), 324u);
  EXPECT_EQ(names_enum[0], kelvo_base::Json("agents/list"));
  EXPECT_EQ(schema.at("title"), kelvo_base::Json("Kelvo App Server Manifest"));
}

// Slash, underscore and hyphen each start a new capitalised word, while capitals inside a word
// stay: turn/subagentTrace/read gives TurnSubagentTraceRead plus the suffix. Some pairs of method
// and suffix have names of their own, so vcs/status with Params gives VcsWorkspaceParams, but with
// Other it follows the rule.
TEST(MethodManifest, TypeNames) {
  struct Case {
    const char* method;
    const char* suffix;
    const char* name;
  } cases[] = {
      {"thread/start", "Params", "ThreadStartParams"},
      {"thread/set_service_tier", "Params", "ThreadSetServiceTierParams"},
      {"auth/kimi-code/login", "Params", "AuthKimiCodeLoginParams"},
      {"turn/subagentTrace/read", "Params", "TurnSubagentTraceReadParams"},
      {"search_index/status", "Result", "SearchIndexStatusResult"},
      {"vcs/status", "Params", "VcsWorkspaceParams"},
      {"vcs/status", "Other", "VcsStatusOther"},
      {"vcs/sync", "Params", "VcsSyncParams"},
      {"vcs/sync", "Result", "VcsOperationResult"},
      {"a1b/c", "", "A1bC"},
      {"", "Params", "Params"},
  };
  for (const auto& c : cases) EXPECT_EQ(method_type_name(c.method, c.suffix), c.name) << c.method;
}

}  // namespace
}  // namespace kelvo_protocol::methods
