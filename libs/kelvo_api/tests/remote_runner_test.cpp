#include <gtest/gtest.h>

#include <string>

#include "kelvo_api/remote_runner.hpp"
#include "kelvo_base/json_record.hpp"

namespace kelvo_api::remote_runner {
namespace {

using kelvo_base::from_json_text;
using kelvo_base::to_json_string;

template <class T>
std::string read_error(const char* text) {
  try {
    (void)from_json_text<T>(text);
  } catch (const kelvo_base::JsonError& e) {
    return e.what();
  }
  return "";
}

TEST(RunnerRecords, DefaultsOfMissingKeysAreWrittenInFull) {
  ThreadRunnerBinding binding =
      from_json_text<ThreadRunnerBinding>(R"({"destination":{"id":"d1","provider_id":"docker"},"workspace":"/work"})");
  EXPECT_EQ(to_json_string(binding),
            R"({"destination":{"id":"d1","provider_id":"docker","config":null,)"
            R"("default_manifest":{"entries":[],"mounts":[]}},"workspace":"/work","read_roots":[]})");

  RunnerMount mount = from_json_text<RunnerMount>(R"({"name":"data","path":"/data","read_only":true})");
  EXPECT_EQ(mount.intent, (RunnerMountIntent{RunnerMountKind::ProviderNative, "", std::nullopt}));
  EXPECT_EQ(to_json_string(mount),
            R"({"name":"data","path":"/data","read_only":true,"intent":{"kind":"provider_native","uri":""}})");

  RunnerSessionState state =
      from_json_text<RunnerSessionState>(R"({"provider_id":"docker","session_id":"s","destination_id":"d1"})");
  EXPECT_EQ(to_json_string(state),
            R"({"provider_id":"docker","session_id":"s","destination_id":"d1","snapshot":null,"metadata":null})");
}

TEST(RunnerRecords, FullRecordsRoundTrip) {
  ThreadRunnerBinding binding;
  binding.destination.id = "d1";
  binding.destination.provider_id = "docker";
  binding.destination.config = kelvo_base::Json{{"image", "ubuntu"}};
  binding.destination.default_manifest.entries.push_back({"/host/src", "/work/src", true});
  binding.destination.default_manifest.mounts.push_back(
      {"bucket", "/mnt/b", false, {RunnerMountKind::S3, "s3://b", RunnerSecretRef{"aws"}}});
  binding.workspace = "/work";
  binding.read_roots = {"/opt/lib", "/usr/share"};
  const std::string written = to_json_string(binding);
  EXPECT_EQ(written,
            R"({"destination":{"id":"d1","provider_id":"docker","config":{"image":"ubuntu"},"default_manifest":{)"
            R"("entries":[{"source":"/host/src","target":"/work/src","writable":true}],)"
            R"("mounts":[{"name":"bucket","path":"/mnt/b","read_only":false,)"
            R"("intent":{"kind":"s3","uri":"s3://b","credentials":{"id":"aws"}}}]}},)"
            R"("workspace":"/work","read_roots":["/opt/lib","/usr/share"]})");
  EXPECT_EQ(from_json_text<ThreadRunnerBinding>(written), binding);

  RunnerSessionState state{"docker", "s", "d1", RunnerSnapshotRef{"docker", "snap", nullptr}, kelvo_base::Json(3)};
  EXPECT_EQ(from_json_text<RunnerSessionState>(to_json_string(state)), state);
}

TEST(RunnerRecords, ReaderRefusals) {
  struct Case {
    const char* name;
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"upper-case mount kind", R"({"kind":"S3","uri":""})",
       "unknown variant `S3`, expected one of `s3`, `gcs`, `r2`, `azure_blob`, `box_storage`, `provider_native`"},
      {"intent without uri", R"({"kind":"gcs"})", "missing field `uri`"},
  };
  for (const Case& c : cases) EXPECT_EQ(read_error<RunnerMountIntent>(c.text), c.error) << c.name;
  EXPECT_EQ(read_error<RunnerDestination>(R"({"id":"d1"})"), "missing field `provider_id`");
  EXPECT_EQ(read_error<ThreadRunnerBinding>(R"({"destination":{"id":"d","provider_id":"p"}})"),
            "missing field `workspace`");
  EXPECT_EQ(read_error<RunnerMount>(R"({"name":"n","path":"/p"})"), "missing field `read_only`");
  EXPECT_EQ(read_error<RunnerManifestEntry>(R"({"source":"/a","target":"/b"})"), "missing field `writable`");
}

TEST(RunnerRecords, PathThatIsNotUtf8CannotBeWritten) {
  ThreadRunnerBinding binding;
  binding.workspace = "/work";
  binding.read_roots = {"/ok", "/bad\xc3"};
  EXPECT_THROW((void)to_json_string(binding), kelvo_base::JsonError);
}

}  // namespace
}  // namespace kelvo_api::remote_runner
