/*
 * Checks how images reach the disk: StoredImages writes data URLs into a folder that lives as long
 * as the object, while the stored_images functions copy files, clipboard data and inline images
 * into a cache under the configuration folder. Both name things by SHA-256, but over different
 * input: the file name of an inline image hashes its Base64 text, and a cache folder hashes the
 * bytes stored in it. Equal content therefore leads to the same path again. The tests also fix
 * what is refused, and that no temporary files stay behind.
 */
#include "kelvo_tui/app/stored_images.hpp"

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "kelvo_base/files.hpp"
#include "kelvo_base/testing/errors.hpp"
#include "kelvo_base/testing/scratch.hpp"
#include "kelvo_base/text.hpp"

namespace kelvo_tui::app {
namespace {

namespace fs = std::filesystem;
using kelvo_base::testing::error_of;
using kelvo_base::testing::mode_of;
using kelvo_base::testing::TempDir;

// The one-pixel PNG's header bytes, as pasted images begin.
constexpr std::string_view kPayload = "iVBORw0KGgo=";
// SHA-256 of kPayload's text in URL-safe Base64, computed with openssl(1).
constexpr std::string_view kPayloadHash = "kp4I1Zf-rlZM6YADxKR_9SOaW5NoHRhu2jqYceW2JkQ";

// Works out the expected name of a cache folder apart from the code under test. The buffer fits
// the largest digest, and size receives the bytes really written, 32 for SHA-256, so only those
// are encoded.
std::string digest_of(std::string_view bytes) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), out, &size, EVP_sha256(), nullptr);
  return kelvo_base::base64url_encode(std::string_view(reinterpret_cast<const char*>(out), size));
}

// A directory iterator gives entries in no fixed order, so the names are sorted to compare with a
// fixed list. It throws when the folder does not exist.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(StoredImages, MaterializesOnceUnderTheHashOfThePayloadText) {
  // Declared outside the inner block so that the path is still known after the store has been
  // destroyed.
  fs::path folder;
  {
    StoredImages images;
    const std::string url = "data:image/png;base64," + std::string(kPayload);
    auto path = images.materialize(url);
    ASSERT_TRUE(path);
    // The hash covers the Base64 text as it stands in the URL, not the decoded bytes.
    EXPECT_EQ(path->filename(), "image-" + std::string(kPayloadHash) + ".png");
    EXPECT_EQ(kelvo_base::read_file(*path), kelvo_base::base64_decode(kPayload));
    ASSERT_TRUE(images.folder());
    folder = *images.folder();
    EXPECT_EQ(path->parent_path(), folder);
    // Open to the owner only.
    EXPECT_EQ(mode_of(folder), 0700u);

    // A stored file is returned as it is, without decoding again.
    kelvo_base::write_file_atomic(*path, "kept");
    EXPECT_EQ(images.materialize(url), path);
    // The file holds "kept", which no decoding of the URL would give, so the second call cannot
    // have written it again.
    EXPECT_EQ(kelvo_base::read_file(*path), "kept");
    EXPECT_EQ(names_in(folder).size(), 1u) << "no temporary file is left beside it";
  }
  EXPECT_FALSE(fs::exists(folder)) << "the folder goes with the store";
}

TEST(StoredImages, SubtypesAndRefusals) {
  struct Case {
    std::string url;
    std::optional<std::string> extension;  // none: no image
  };
  const std::string p(kPayload);
  // The extension comes from a table and need not equal the subtype: jpeg becomes jpg and svg+xml
  // becomes svg. The Base64 must be strict as well. In "AAB=" three characters carry 18 bits for
  // two bytes, and the two left over, the low bits of "B", are 01 where zeros are required.
  const Case cases[] = {
      {"data:image/jpeg;base64," + p, "jpg"},
      {"data:image/svg+xml;base64," + p, "svg"},
      {"data:image/gif;base64," + p, "gif"},
      {"data:image/heif;base64," + p, "heif"},
      {"data:image/xpm;base64," + p, std::nullopt},          // not in the table
      {"data:image/PNG;base64," + p, std::nullopt},          // subtypes are exact
      {"data:image/png;charset=x;base64," + p, std::nullopt},
      {"data:image/png," + p, std::nullopt},                 // no ";base64,"
      {"data:text/png;base64," + p, std::nullopt},
      {"data:image/", std::nullopt},
      {"data:image/png;base64,iVBORw0KGgo", std::nullopt},   // padding missing
      {"data:image/png;base64,AAB=", std::nullopt},          // stray trailing bits
      {"data:image/png;base64,iVBO Rw0KGgo=", std::nullopt}, // white space
  };
  // One store serves every case. The accepted URLs share a payload and so a hash, and their files
  // differ only by extension.
  StoredImages images;
  for (const Case& c : cases) {
    auto path = images.materialize(c.url);
    if (!c.extension) {
      // A refused URL gives an empty result, not an exception.
      EXPECT_FALSE(path) << c.url;
      continue;
    }
    ASSERT_TRUE(path) << c.url;
    EXPECT_EQ(path->extension(), "." + *c.extension) << c.url;
    EXPECT_EQ(kelvo_base::read_file(*path), kelvo_base::base64_decode(kPayload)) << c.url;
  }
}

// Gives each test its own configuration folder and a separate folder for source files, so one
// test's cached files cannot satisfy another.
class AttachmentCache : public ::testing::Test {
 protected:
  fs::path cache() const { return config_.path() / "desktop" / "attachments"; }
  // The lookup knows just this one variable, which places the cache below config_.
  kelvo_config::EnvLookup env() const { return kelvo_config::env_from_map({{"KELVO_CONFIG_DIR", config_.path().string()}}); }
  // The name may contain a folder, as in "a/shot.png", so two sources can have the same file name.
  fs::path source(const std::string& name, std::string_view bytes) {
    return kelvo_base::testing::write_below(sources_.path(), name, bytes);
  }
  // Only hash folders: every temporary file was removed.
  void expect_no_temporaries() {
    // Needs the cache folder to exist, so call it after something has been stored.
    for (const auto& name : names_in(cache())) EXPECT_FALSE(name.starts_with(".tmp")) << name;
  }

  TempDir config_;
  TempDir sources_;
};

TEST_F(AttachmentCache, SameBytesShareTheirHashFolder) {
  // Bigger than one 32 KiB chunk, so the digest spans several reads.
  std::string bytes;
  // 100000 bytes fill three chunks of 32768 (98304) and part of a fourth. The values step by 7 and
  // wrap, so every byte value occurs, zero included.
  for (int i = 0; i < 100000; ++i) bytes += static_cast<char>(i * 7);
  const fs::path first = source("a/shot.png", bytes);
  const fs::path again = source("b/shot.png", bytes);
  const fs::path renamed = source("c/other.png", bytes);

  const fs::path stored = stored_images::cache_attachment(first, env());
  EXPECT_EQ(stored, cache() / digest_of(bytes) / "shot.png");
  EXPECT_EQ(kelvo_base::read_file(stored), bytes);
  // Same bytes and same file name from another folder: the stored path is given again.
  EXPECT_EQ(stored_images::cache_attachment(again, env()), stored);
  const fs::path other = stored_images::cache_attachment(renamed, env());
  // Same bytes under another name: the file goes beside the first one in the same hash folder.
  EXPECT_EQ(other, stored.parent_path() / "other.png");
  EXPECT_EQ(names_in(stored.parent_path()), (std::vector<std::string>{"other.png", "shot.png"}));

  EXPECT_EQ(mode_of(config_.path() / "desktop"), 0700u);
  EXPECT_EQ(mode_of(cache()), 0700u);
  expect_no_temporaries();
}

TEST_F(AttachmentCache, RefusesWhatIsNotARegularFile) {
  fs::create_directories(sources_.path() / "folder");
  const fs::path missing = sources_.path() / "missing.png";
  EXPECT_EQ(error_of([&] { stored_images::cache_attachment("/", env()); }), "Missing attachment filename");
  // Both this path and "/" are existing folders, so the message shows that the name is checked
  // before the file type.
  EXPECT_EQ(error_of([&] { stored_images::cache_attachment(sources_.path() / "folder" / "..", env()); }),
            "Missing attachment filename");
  EXPECT_EQ(error_of([&] { stored_images::cache_attachment(sources_.path() / "folder", env()); }),
            "Expected a regular file");
  // Only part of the message is compared, since the system's error text comes with other words
  // around it.
  EXPECT_NE(error_of([&] { stored_images::cache_attachment(missing, env()); }).find("No such file or directory"),
            std::string::npos);
  EXPECT_FALSE(fs::exists(cache())) << "nothing is created for a refused file";
}

TEST_F(AttachmentCache, ClipboardImages) {
  const fs::path png = stored_images::cache_clipboard_image("png", "PNGDATA", env());
  EXPECT_EQ(png, cache() / digest_of("PNGDATA") / "Clipboard.png");
  EXPECT_EQ(kelvo_base::read_file(png), "PNGDATA");
  EXPECT_EQ(stored_images::cache_clipboard_image("png", "PNGDATA", env()), png);
  // An empty extension is accepted and leaves the name ending in a dot.
  EXPECT_EQ(stored_images::cache_clipboard_image("", "raw", env()).filename(), "Clipboard.");

  // The extension becomes part of a file name, so a space, a dot, a slash or a letter outside
  // ASCII is refused. "../x" would otherwise lead out of the hash folder.
  for (std::string_view bad : {"p g", "p.g", "../x", "png/", "\xc3\xa9"}) {
    EXPECT_EQ(error_of([&] { stored_images::cache_clipboard_image(bad, "PNGDATA", env()); }),
              "Invalid clipboard image")
        << bad;
  }
  // Empty data is refused with the same message as a bad extension.
  EXPECT_EQ(error_of([&] { stored_images::cache_clipboard_image("png", "", env()); }), "Invalid clipboard image");
  expect_no_temporaries();
}

TEST_F(AttachmentCache, InlineImagesAreCachedByTheirBytes) {
  const std::string url = "data:image/png;base64," + std::string(kPayload);
  auto cached = stored_images::cache_inline(url, env());
  ASSERT_TRUE(cached);
  const std::string bytes = kelvo_base::base64_decode(kPayload);
  // Two different hashes meet in one path: the folder's is over the decoded bytes, the file's over
  // the Base64 text.
  EXPECT_EQ(*cached, cache() / digest_of(bytes) / ("image-" + std::string(kPayloadHash) + ".png"));
  EXPECT_EQ(kelvo_base::read_file(*cached), bytes);
  // Text that is no valid image URL gives an empty result here, unlike the file and clipboard
  // calls, which throw.
  EXPECT_FALSE(stored_images::cache_inline("data:image/png;base64,AAB=", env()));
  EXPECT_FALSE(stored_images::cache_inline("not a url", env()));
}

}  // namespace
}  // namespace kelvo_tui::app
