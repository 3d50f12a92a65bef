/*
 * Drives the media artifact store, the generation service on top of it and the tool on top of the
 * service, all on real files in a temporary directory. The service and the tool are configured
 * with the fixture's own root, so an artifact written through the store can be named as an input
 * to the service. Errors are compared by their text, which makes the wording of each message part
 * of what is pinned here. The fake provider answers every generation, so no network is needed.
 */
#include "kelvo_core/media_generation/artifact_store.hpp"

#include "kelvo_base/async/runtime.hpp"
#include "kelvo_core/media_generation.hpp"
#include "kelvo_core/media_generation/image_tool.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>

#include "kelvo_base/files.hpp"
#include "kelvo_base/uuid.hpp"
#include "kelvo_core/tests/error_text.hpp"

namespace kelvo_core::media_generation {
namespace {

using kelvo_api::media::MediaKind;
using kelvo_api::media::MediaPreviewStrategy;
using kelvo_core::testing::error_of;

// Each test gets its own root under the system's temporary directory. The constructor only
// computes the path and does not create the directory; the listing test needs that to see a store
// without a root.
class MediaStoreTest : public ::testing::Test {
 protected:
  MediaStoreTest() : root_(std::filesystem::temp_directory_path() / ("kelvo-media-" + kelvo_base::new_uuid_v4())) {}
  // The error_code overload keeps a failed removal from throwing out of the destructor, which
  // would end the whole test program.
  ~MediaStoreTest() override {
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
  // The payload is filler rather than a real image, so the declared MIME type and kind are all the
  // store has to go by. The default of 70 bytes reappears in the expected preview labels.
  kelvo_api::media::MediaArtifact write(std::string mime, MediaKind kind = MediaKind::Image, std::size_t size = 70) {
    GeneratedMediaWrite request;
    request.bytes = std::string(size, 'x');
    request.mime_type = std::move(mime);
    request.kind = kind;
    request.provider = "fake";
    request.prompt = "a cat";
    return store_.write_generated(request).first;
  }
  // Must stay declared before store_: members are initialised in declaration order, and store_ is
  // built from this path.
  std::filesystem::path root_;
  MediaArtifactStore store_{root_};
};

TEST_F(MediaStoreTest, WritesReadsAndPreviews) {
  const auto png = write("image/png");
  EXPECT_EQ(png.id.size(), 42u);
  EXPECT_EQ(std::filesystem::path(png.store_path), root_ / (png.id + ".png"));
  // No smaller copy is made for a PNG; the artifact serves as its own thumbnail, and the preview
  // then reports the Thumbnail strategy.
  EXPECT_EQ(png.thumbnail_path, png.store_path);
  EXPECT_TRUE(std::filesystem::exists(root_ / (png.id + ".json")));
  const auto preview = store_.preview(png.id);
  EXPECT_EQ(preview.strategy, MediaPreviewStrategy::Thumbnail);
  EXPECT_EQ(preview.fallback_label, "fake image/png (70 bytes)");
  EXPECT_EQ(store_.read(png.id, std::nullopt).second, std::string(70, 'x'));

  // The extension follows from an exact, case-sensitive match on the MIME type. A type without a
  // mapping, or a known one in capitals, is still stored, with .bin as its extension.
  EXPECT_EQ(std::filesystem::path(write("image/webp").store_path).extension(), ".bin");
  EXPECT_EQ(std::filesystem::path(write("IMAGE/PNG").store_path).extension(), ".bin");
  EXPECT_EQ(store_.preview(write("video/mp4", MediaKind::Video).id).strategy, MediaPreviewStrategy::MetadataOnly);

  // One byte over the default read limit of 10 * 1024 * 1024 = 10485760. Passing nullopt selects
  // that default, while an explicit limit of twice the size lets the same artifact through.
  const auto big = write("image/png", MediaKind::Image, 10485761);
  EXPECT_EQ(error_of([&] { store_.read(big.id, std::nullopt); }),
            "media artifact " + big.id + " is 10485761 bytes, over read limit 10485760");
  EXPECT_EQ(store_.read(big.id, 2 * 10485761).second.size(), 10485761u);
  EXPECT_NE(error_of([&] { store_.get("../x"); }).find("No such file or directory"), std::string::npos);
  EXPECT_EQ(prompt_hash("").size(), 16u);
}

TEST_F(MediaStoreTest, ListingDeletingAndConfinement) {
  EXPECT_TRUE(store_.list().empty());  // no root yet
  const auto a = write("image/png");
  const auto b = write("image/png");
  std::ofstream(root_ / "stray.txt") << "x";
  // Valid JSON but without the fields of a record, so listing has to warn on stderr and carry on
  // instead of throwing. Neither stray file may add to the two results.
  std::ofstream(root_ / "stray.json") << "{}";
  ::testing::internal::CaptureStderr();
  const auto listed = store_.list();
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("skipping unreadable media metadata"), std::string::npos);
  ASSERT_EQ(listed.size(), 2u);
  // Results come in ascending id order. The test does not assume that a sorts before b.
  EXPECT_LT(listed[0].id, listed[1].id);

  // Metadata pointing outside the store is neither read nor removed.
  const auto outside = root_.parent_path() / ("kelvo-outside-" + kelvo_base::new_uuid_v4());
  std::ofstream(outside) << "secret";
  // Starting from a record the store wrote itself leaves the path as the only thing wrong with it.
  auto record = store_.get(b.id);
  record.store_path = outside.string();
  kelvo_base::write_file_atomic(root_ / (b.id + ".json"), kelvo_base::to_json_pretty(record));
  EXPECT_EQ(error_of([&] { store_.read(b.id, std::nullopt); }), "artifact path escapes artifact root");
  EXPECT_EQ(error_of([&] { store_.remove(b.id); }), "artifact path escapes artifact root");
  EXPECT_TRUE(std::filesystem::exists(outside));
  std::filesystem::remove(outside);

  // The path still points outside here, yet the ownership message is the one that comes out:
  // remove checks ownership before it checks the path.
  record.kelvo_owned = false;
  kelvo_base::write_file_atomic(root_ / (b.id + ".json"), kelvo_base::to_json_pretty(record));
  EXPECT_EQ(error_of([&] { store_.remove(b.id); }), "refusing to delete non-Kelvo-owned artifact " + b.id);

  // With the artifact file already gone, remove still has to delete the metadata and report true,
  // or a half-deleted artifact could never be cleared.
  std::filesystem::remove(a.store_path);
  EXPECT_TRUE(store_.remove(a.id));  // the metadata was still there
  EXPECT_NE(error_of([&] { store_.get(a.id); }), "no error");

  const std::map<std::string, std::string> env = {{"KELVO_CONFIG_DIR", "/cfg"}};
  // Stands in for the process environment, so the test neither depends on the caller's variables
  // nor changes them.
  auto lookup = [&](std::string_view name) -> std::optional<std::string> {
    auto found = env.find(std::string(name));
    return found == env.end() ? std::nullopt : std::optional<std::string>(found->second);
  };
  EXPECT_EQ(default_media_artifact_dir(lookup), std::filesystem::path("/cfg/artifacts"));
  // When no variable resolves, the function throws rather than falling back to some default
  // directory.
  EXPECT_EQ(error_of([] { default_media_artifact_dir([](std::string_view) { return std::optional<std::string>(); }); }),
            "could not resolve Kelvo data directory for media artifacts");
}

TEST_F(MediaStoreTest, GenerationService) {
  kelvo_base::Runtime loop;
  RuntimeMediaGenerationConfig config;
  config.artifacts_dir = root_;
  // No provider is passed in, yet the service lists "fake", so it adds that one itself.
  MediaGenerationService service({}, config);
  EXPECT_EQ(service.provider_ids(), std::vector<std::string>{"fake"});
  auto generate = [&](kelvo_api::media::MediaGenerationRequest request) {
    return error_of([&] { loop.block_on(service.generate_image(std::move(request))); });
  };
  // One request is reused throughout. Each step undoes the previous defect before adding the next,
  // so the order of these assignments matters.
  kelvo_api::media::MediaGenerationRequest request;
  request.prompt = "  ";
  EXPECT_EQ(generate(request), "image generation requires a non-empty prompt");
  request.prompt = "a cat";
  request.count = 5;
  EXPECT_EQ(generate(request), "requested 5 outputs; configured limit is 1..=4");
  request.count = 0;
  EXPECT_EQ(generate(request), "requested 0 outputs; configured limit is 1..=4");
  request.count.reset();
  // The ids name nothing in the store, so getting the count message shows that the limit is
  // applied before any artifact is looked up. Repeated ids count separately.
  request.input_artifacts.assign(17, "media-x");
  EXPECT_EQ(generate(request), "requested 17 input images; configured limit is 16");
  request.input_artifacts.clear();
  request.action = kelvo_api::media::ImageGenerationAction::Edit;
  EXPECT_EQ(generate(request), "the edit action requires at least one input artifact or inline input image");
  request.action.reset();
  // A single installed provider is not chosen silently; the request or the configuration has to
  // name one. Comparing rfind(text, 0) with 0 tests for a prefix.
  EXPECT_EQ(generate(request).rfind("No default image provider.", 0), 0u);
  request.provider = "unknown";
  EXPECT_EQ(generate(request), "image provider \"unknown\" is not available; installed providers: fake");

  request.provider = "fake";
  request.count = 3;
  const auto response = loop.block_on(service.generate_image(request));
  ASSERT_EQ(response.outputs.size(), 3u);
  EXPECT_EQ(response.model, "fake-image");
  EXPECT_EQ(response.outputs[0].artifact.byte_size, 70u);
  EXPECT_EQ(response.outputs[0].artifact.generation->model, "fake-image");
  EXPECT_EQ(response.outputs[0].preview.fallback_label, "fake image/png (70 bytes)");

  // A stored video is no input image.
  const auto video = write("video/mp4", MediaKind::Video);
  request.count.reset();
  request.input_artifacts = {video.id};
  EXPECT_EQ(generate(request), "input artifact " + video.id + " is not an image");
}

TEST_F(MediaStoreTest, ImageTool) {
  kelvo_base::Runtime loop;
  RuntimeMediaGenerationConfig config;
  config.artifacts_dir = root_;
  auto service = std::make_shared<const MediaGenerationService>(
      std::vector<std::shared_ptr<kelvo_api::media::MediaGeneratorProvider>>{}, config);
  MediaGenerateImageTool tool(service);
  // Two separate calls must serialise to the same text, so the schema a model sees does not vary
  // between requests.
  EXPECT_EQ(kelvo_base::to_json_string(tool.spec().parameters), kelvo_base::to_json_string(tool.spec().parameters));
  EXPECT_EQ(tool.spec().parameters.at("additionalProperties"), kelvo_base::Json(false));

  kelvo_api::tools::ToolCall call;
  call.id = "c1";
  call.name = "media_generate_image";
  call.arguments = kelvo_base::Json{{"prompt", "a cat"}, {"provider", "fake"}, {"count", 2}};
  const auto result = loop.block_on(tool.execute(call, {}));
  EXPECT_FALSE(result.is_error);
  // The comparison stops at "media-" because the rest of each id differs from run to run.
  EXPECT_EQ(result.output.rfind("generated 2 image artifact(s) with fake/fake-image: media-", 0), 0u);
  EXPECT_EQ(result.data.at("mediaArtifacts").size(), 2u);
  EXPECT_EQ(result.data.at("mediaGeneration").at("outputs").size(), 2u);

  // Arguments of the wrong shape make execute throw; they do not come back as a result with
  // is_error set.
  call.arguments = kelvo_base::Json("draw");
  EXPECT_EQ(error_of([&] { loop.block_on(tool.execute(call, {})); }).rfind("invalid media_generate_image arguments: ", 0),
            0u);
}

}  // namespace
}  // namespace kelvo_core::media_generation
