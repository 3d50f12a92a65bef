#include "kelvo_api/memory.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kelvo_api/memory_store.hpp"
#include "kelvo_base/testing/json_testing.hpp"

namespace kelvo_api::memory {
namespace {

using kelvo_base::from_json_text;
using kelvo_base::to_json_string;

kelvo_base::DateTime at(const char* text) { return kelvo_base::parse_rfc3339(text); }

using kelvo_base::testing::read_error;

TEST(MemoryScope, FormsAndStableIds) {
  struct Case {
    MemoryScope scope;
    const char* json;
    const char* stable;
  };
  const Case cases[] = {
      {memory_scope::Global{}, R"("Global")", "global"},
      {memory_scope::User{"u1"}, R"({"User":"u1"})", "user:u1"},
      {memory_scope::User{""}, R"({"User":""})", "user:"},
      {memory_scope::Workspace{"/w"}, R"({"Workspace":"/w"})", "workspace:/w"},
      {memory_scope::Project{"p:q"}, R"({"Project":"p:q"})", "project:p:q"},
      {memory_scope::Thread{"t"}, R"({"Thread":"t"})", "thread:t"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(to_json_string(c.scope), c.json);
    EXPECT_EQ(from_json_text<MemoryScope>(c.json), c.scope) << c.json;
    EXPECT_EQ(stable_id(c.scope), c.stable);
  }
  EXPECT_EQ(from_json_text<MemoryScope>(R"({"Global":null})"), MemoryScope(memory_scope::Global{}));
}

TEST(MemoryScope, ReaderRefusals) {
  struct Case {
    const char* text;
    const char* expected;
  };
  const Case cases[] = {
      {R"("Project")", "invalid type: unit variant, expected newtype variant"},
      {R"("global")", "unknown variant `global`, expected one of `Global`, `User`, `Workspace`, `Project`, `Thread`"},
      {R"({"Global":"x"})", "invalid type: string \"x\", expected unit variant MemoryScope::Global"},
      {R"({"User":1})", "invalid type: integer `1`, expected a string"},
      {R"({"User":null})", "invalid type: null, expected a string"},
      {R"({"User":"a","Thread":"b"})", "invalid value: map, expected map with a single key"},
  };
  for (const Case& c : cases) EXPECT_EQ(read_error<MemoryScope>(c.text), c.expected) << c.text;
}

TEST(MemoryRecords, AbsentValuesAreWrittenAsNull) {
  MemoryRecord fresh{std::nullopt,
                     memory_scope::Workspace{"w"},
                     "likes tabs",
                     std::nullopt,
                     nullptr,
                     std::nullopt,
                     false,
                     at("2024-05-01T10:00:00Z"),
                     at("2024-05-01T10:00:00Z")};
  const char* fresh_json =
      R"({"id":null,"scope":{"Workspace":"w"},"text":"likes tabs","contentHash":null,"metadata":null,"usage":null,"deleted":false,"createdAt":"2024-05-01T10:00:00Z","updatedAt":"2024-05-01T10:00:00Z"})";
  EXPECT_EQ(to_json_string(fresh), fresh_json);
  EXPECT_EQ(
      from_json_text<MemoryRecord>(
          R"({"scope":{"Workspace":"w"},"text":"likes tabs","metadata":null,"createdAt":"2024-05-01T10:00:00Z","updatedAt":"2024-05-01T10:00:00Z"})"),
      fresh);

  EXPECT_EQ(to_json_string(MemoryUsageMetadata{0, std::nullopt}), R"({"useCount":0,"lastUsedAt":null})");

  MemorySearchResult hit{fresh, 0.9f, MemoryCitation{"m1", "workspace:w", "tabs", 900}};
  hit.record.id = "m1";
  hit.record.usage = MemoryUsageMetadata{3, at("2024-05-02T00:00:00Z")};
  hit.record.metadata = kelvo_base::parse_json(R"({"source":"chat"})");
  const std::string written = to_json_string(hit);
  EXPECT_NE(
      written.find(
          R"("score":0.9,"citation":{"memoryId":"m1","scopeId":"workspace:w","snippet":"tabs","scoreMillis":900})"),
      std::string::npos)
      << written;
  EXPECT_EQ(from_json_text<MemorySearchResult>(written), hit);
  const std::string uncited = to_json_string(MemorySearchResult{fresh, 1, std::nullopt});
  EXPECT_TRUE(uncited.ends_with(R"(},"score":1.0,"citation":null})")) << uncited;
}

TEST(MemoryRecords, ReaderRefusals) {
  struct Case {
    const char* name;
    std::string error;
    const char* expected;
  };
  const Case cases[] = {
      {"record without metadata",
       read_error<MemoryRecord>(
           R"({"scope":"Global","text":"x","createdAt":"2024-05-01T10:00:00Z","updatedAt":"2024-05-01T10:00:00Z"})"),
       "missing field `metadata`"},
      {"record without updatedAt",
       read_error<MemoryRecord>(R"({"scope":"Global","text":"x","metadata":{},"createdAt":"2024-05-01T10:00:00Z"})"),
       "missing field `updatedAt`"},
      {"usage without count", read_error<MemoryUsageMetadata>(R"({"lastUsedAt":null})"), "missing field `useCount`"},
      {"citation score beyond 32 bits",
       read_error<MemoryCitation>(R"({"memoryId":"m","scopeId":"global","snippet":"s","scoreMillis":4294967296})"),
       "invalid value: integer `4294967296`, expected u32"},
      {"provider without model", read_error<MemoryProviderSelection>(R"({"providerId":"p"})"), "missing field `model`"},
      {"repeated key", read_error<MemoryProviderSelection>(R"({"providerId":"p","model":"m","model":"n"})"),
       "duplicate field `model`"},
      {"array form", read_error<MemoryCitation>(R"(["m","global","s",5])"), ""},
  };
  for (const Case& c : cases) EXPECT_EQ(c.error, c.expected) << c.name;
}

TEST(MemoryEvents, PayloadsUseSnakeCaseKeys) {
  EXPECT_EQ(to_json_string(MemoryQueried{std::nullopt, "tabs", 2, at("2024-05-01T10:00:00Z")}),
            R"({"scope":null,"query":"tabs","result_count":2,"timestamp":"2024-05-01T10:00:00Z"})");
  EXPECT_EQ(to_json_string(MemoryDeleted{"m1", at("2024-05-01T10:00:00Z")}),
            R"({"memory_id":"m1","timestamp":"2024-05-01T10:00:00Z"})");
  EXPECT_EQ(
      to_json_string(MemoryRecallReady{"t", "u", {{"m", "global", "s", 1}}, at("2024-05-01T10:00:00Z")}),
      R"({"thread_id":"t","turn_id":"u","citations":[{"memoryId":"m","scopeId":"global","snippet":"s","scoreMillis":1}],"timestamp":"2024-05-01T10:00:00Z"})");
  EXPECT_EQ(
      to_json_string(MemoryReembedQueued{
          memory_scope::Thread{"t"}, {"openai", "text-embedding-3-small"}, at("2024-05-01T10:00:00Z")}),
      R"({"scope":{"Thread":"t"},"provider":{"providerId":"openai","model":"text-embedding-3-small"},"timestamp":"2024-05-01T10:00:00Z"})");
  EXPECT_EQ(to_json_string(MemoryObservationRecorded{"t", "u", "m", at("2024-05-01T10:00:00Z")}),
            R"({"thread_id":"t","turn_id":"u","memory_id":"m","timestamp":"2024-05-01T10:00:00Z"})");

  struct Case {
    const char* name;
    std::string error;
    const char* expected;
  };
  const Case cases[] = {
      {"camelCase memory id", read_error<MemoryDeleted>(R"({"memoryId":"m1","timestamp":"2024-05-01T10:00:00Z"})"),
       "missing field `memory_id`"},
      {"queried without scope reads none",
       read_error<MemoryQueried>(R"({"query":"q","result_count":0,"timestamp":"2024-05-01T10:00:00Z"})"), ""},
      {"queried without count",
       read_error<MemoryQueried>(R"({"scope":null,"query":"q","timestamp":"2024-05-01T10:00:00Z"})"),
       "missing field `result_count`"},
      {"saved without timestamp",
       read_error<MemorySaved>(
           R"({"memory":{"scope":"Global","text":"x","metadata":null,"createdAt":"2024-05-01T10:00:00Z","updatedAt":"2024-05-01T10:00:00Z"}})"),
       "missing field `timestamp`"},
      {"provider changed",
       read_error<MemoryProviderChanged>(
           R"({"provider":{"providerId":"p","model":"m"},"timestamp":"2024-05-01T10:00:00Z"})"),
       ""},
  };
  for (const Case& c : cases) EXPECT_EQ(c.error, c.expected) << c.name;
}

}  // namespace
}  // namespace kelvo_api::memory
