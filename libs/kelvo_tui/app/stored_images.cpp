/*
 * Turns image bytes from data URLs, files and the clipboard into files on disk. Data URLs are
 * decoded into a temporary folder owned by one StoredImages object, made on first use and deleted
 * with it. Files and clipboard bytes go through store_in_cache, which hashes them while writing a
 * temporary file and then moves that file into a folder named by the hash. An inline image headed
 * for the cache takes both routes: materialize writes it, cache_attachment copies it, and the
 * temporary folder goes away.
 */
#include "kelvo_tui/app/stored_images.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/rand.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <system_error>
#include <utility>
#include <vector>

#include "kelvo_api/media.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_base/files.hpp"
#include "kelvo_base/sha256.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_base/unique_fd.hpp"
#include "kelvo_config/loader.hpp"

namespace kelvo_tui::app {
namespace {

constexpr std::size_t kChunk = 32768;

struct Subtype {
  std::string_view subtype;
  std::string_view extension;
};
constexpr Subtype kSubtypes[] = {
    {"png", "png"},   {"gif", "gif"},   {"bmp", "bmp"},   {"jpeg", "jpg"},  {"webp", "webp"},
    {"tiff", "tiff"}, {"avif", "avif"}, {"heic", "heic"}, {"heif", "heif"}, {"svg+xml", "svg"},
};

// The error number comes in as an argument because building the message could overwrite errno.
// With "open" and ENOENT the text is: failed to open "/tmp/a": No such file or directory (os error
// 2).
[[noreturn]] void throw_os_error(std::string_view what, const std::filesystem::path& path, int error) {
  throw kelvo_base::Error("failed to " + std::string(what) + " \"" + path.string() +
                          "\": " + std::system_category().message(error) + " (os error " + std::to_string(error) + ")");
}

// URL-safe Base64 without padding: 43 characters, safe as a folder name.
std::string base64url_of(kelvo_base::Sha256Stream& digest) {
  const std::array<unsigned char, 32> bytes = digest.digest();
  return kelvo_base::base64url_encode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::string sha256_base64url(std::string_view bytes) {
  kelvo_base::Sha256Stream digest;
  digest.update(bytes);
  return base64url_of(digest);
}

// Six random bytes become six characters by remainder: byte 200 gives index 200 % 62 = 14, the
// letter O. The first eight letters come up slightly more often, but O_EXCL in TempFile, not the
// odds, settles that a name is new.
std::string random_suffix() {
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::array<unsigned char, 6> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    throw kelvo_base::Error("failed to draw random bytes for a temporary file name");
  }
  std::string out;
  for (unsigned char byte : bytes) out += kAlphabet[byte % kAlphabet.size()];
  return out;
}

// A new file ".tmpXXXXXX" in `folder`, removed again unless released.
class TempFile {
 public:
  explicit TempFile(const std::filesystem::path& folder) {
    for (int attempt = 0; attempt < 64; ++attempt) {
      std::filesystem::path candidate = folder / (".tmp" + random_suffix());
      int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd >= 0) {
        fd_ = kelvo_base::UniqueFd(fd);
        path_ = std::move(candidate);
        return;
      }
      if (errno != EEXIST) throw_os_error("create a temporary file in", folder, errno);
    }
    throw_os_error("create a temporary file in", folder, EEXIST);
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    fd_.reset();
    if (!path_.empty()) ::unlink(path_.c_str());
  }

  void write(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::write(fd_.get(), bytes.data(), bytes.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        throw_os_error("write", path_, errno);
      }
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  // Synced first: a content-addressed file is trusted once it has its name,
  // so a crash must not leave it torn.
  void close() {
    if (::fsync(fd_.get()) != 0) throw_os_error("sync", path_, errno);
    // Giving up the descriptor before closing keeps the destructor from closing the same number a
    // second time, even when this close reports an error.
    if (::close(fd_.release()) != 0) throw_os_error("close", path_, errno);
  }
  const std::filesystem::path& path() const { return path_; }
  void release() { path_.clear(); }

 private:
  kelvo_base::UniqueFd fd_;
  std::filesystem::path path_;
};

// Moves `from` to `to` unless `to` exists; false when it did.
bool move_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  // The check and the move are one step in the kernel, so of two processes storing the same file
  // one moves its copy and the other gets false.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno == EEXIST) return false;
  if (errno != EINVAL && errno != ENOSYS) throw_os_error("move a file to", to, errno);
  // A file system without RENAME_NOREPLACE: a hard link refuses to replace too.
  if (::link(from.c_str(), to.c_str()) != 0) {
    if (errno == EEXIST) return false;
    throw_os_error("move a file to", to, errno);
  }
  ::unlink(from.c_str());
  return true;
}

// Steps shared by attachments and clipboard images: stream the bytes into a
// temporary file of the cache while hashing them, then give the file its
// place under the hash. `read` fills a buffer and gives its size, 0 at end.
std::filesystem::path store_in_cache(const std::filesystem::path& cache_dir, const std::string& file_name,
                                     const std::function<std::size_t(char*, std::size_t)>& read) {
  kelvo_base::create_private_directories(cache_dir);
  // The temporary file sits in the cache itself because a rename or hard link cannot cross file
  // systems. If a later step throws, its destructor deletes the partial copy.
  TempFile temp(cache_dir);
  kelvo_base::Sha256Stream digest;
  std::vector<char> buffer(kChunk);
  for (;;) {
    const std::size_t n = read(buffer.data(), buffer.size());
    if (n == 0) break;
    std::string_view chunk(buffer.data(), n);
    digest.update(chunk);
    temp.write(chunk);
  }
  temp.close();
  // The hash is known only after the last byte, which is why the file starts under a temporary
  // name. Empty input still works: no chunk is read, and an empty file lands under the hash of
  // zero bytes.
  const std::filesystem::path folder = cache_dir / base64url_of(digest);
  kelvo_base::create_private_directories(folder);
  std::filesystem::path target = folder / file_name;
  // When the target already exists, the folder name says it has the same bytes, so temp is not
  // released and its destructor removes the extra copy. The path returned is the same either way.
  if (move_no_replace(temp.path(), target)) temp.release();
  return target;
}

// The last component that names something, as a file name; none for "/",
// "..", an empty path and the like.
std::optional<std::string> file_name_of(const std::filesystem::path& path) {
  std::optional<std::string> last;
  // The root is left out and empty or "." parts are skipped: "/a/b/" and "/a/b/." both give "b",
  // while "/a/.." ends on ".." and gives none.
  for (const auto& part : path.relative_path()) {
    const std::string text = part.string();
    if (text.empty() || text == ".") continue;
    last = text;
  }
  if (!last || *last == "..") return std::nullopt;
  return last;
}

// Refuses dots and slashes as well, so the extension cannot turn the cache file name into a path.
// An empty extension passes because the loop has nothing to reject.
bool is_plain_extension(std::string_view extension) {
  for (char c : extension) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum) return false;
  }
  return true;
}

}  // namespace

StoredImages::StoredImages(StoredImages&& other) noexcept : folder_(std::move(other.folder_)) {
  // A moved-from optional still holds a value, so without the reset the source's destructor would
  // still run a deletion on it.
  other.folder_.reset();
}

StoredImages& StoredImages::operator=(StoredImages&& other) noexcept {
  // Assigning an object to itself would otherwise delete its own folder, and with it the files
  // behind the paths handed out.
  if (this != &other) {
    remove_folder();
    folder_ = std::exchange(other.folder_, std::nullopt);
  }
  return *this;
}

StoredImages::~StoredImages() { remove_folder(); }

void StoredImages::remove_folder() noexcept {
  if (!folder_) return;
  std::error_code ignored;
  std::filesystem::remove_all(*folder_, ignored);
  folder_.reset();
}

std::optional<std::filesystem::path> StoredImages::materialize(std::string_view data_url) {
  static constexpr std::string_view kImage = "image/";
  const auto parts = kelvo_api::media::parse_data_url(data_url);
  if (!parts || !parts->media_type.starts_with(kImage)) return std::nullopt;
  const std::string_view subtype = parts->media_type.substr(kImage.size());
  const std::string_view payload = parts->base64;
  std::string_view extension;
  // The match is exact: image/jpg has no entry, so extension stays empty and the URL is refused
  // before anything touches the disk.
  for (const Subtype& entry : kSubtypes) {
    if (entry.subtype == subtype) extension = entry.extension;
  }
  if (extension.empty()) return std::nullopt;

  try {
    if (!folder_) {
      std::error_code error;
      std::filesystem::path base = std::filesystem::temp_directory_path(error);
      if (error) return std::nullopt;
      std::string pattern = (base / "kelvo-images-XXXXXX").string();
      if (::mkdtemp(pattern.data()) == nullptr) return std::nullopt;  // mode 0700
      folder_ = std::filesystem::path(pattern);
    }
    // Hashing the Base64 text rather than the decoded bytes lets a repeated image return from the
    // exists check below without decoding.
    std::filesystem::path target = *folder_ / ("image-" + sha256_base64url(payload) + "." + std::string(extension));
    std::error_code error;
    if (std::filesystem::exists(target, error)) return target;
    std::optional<std::string> bytes = kelvo_base::try_base64_decode(payload);
    if (!bytes) return std::nullopt;
    // The folder dies with the store: no need to survive a power loss.
    kelvo_base::write_file_atomic(target, *bytes, 0600, kelvo_base::FileSync::Unsynced);
    return target;
  } catch (const std::exception&) {
    // an image that cannot be stored is not shown
    return std::nullopt;
  }
}

namespace stored_images {

std::filesystem::path attachment_cache_dir(const kelvo_config::EnvLookup& env) {
  return kelvo_config::config_dir(env) / "desktop" / "attachments";
}

std::optional<std::filesystem::path> cache_inline(std::string_view data_url, const kelvo_config::EnvLookup& env) {
  std::optional<std::filesystem::path> cached;
  {
    // The inner scope matters: the store must outlive the copy, and its folder is deleted at the
    // closing brace. The returned path points into the cache and stays valid.
    StoredImages store;
    std::optional<std::filesystem::path> materialized = store.materialize(data_url);
    if (!materialized) return std::nullopt;
    try {
      cached = cache_attachment(*materialized, env);
    } catch (const std::exception&) {
      // an image that cannot be cached is not shown
      return std::nullopt;
    }
  }
  return cached;
}

std::filesystem::path cache_attachment(const std::filesystem::path& path, const kelvo_config::EnvLookup& env) {
  std::optional<std::string> name = file_name_of(path);
  if (!name) throw kelvo_base::Error("Missing attachment filename");
  struct stat info {};
  // stat follows links, so a symbolic link to a regular file is accepted and stored under the
  // link's own name. Testing before the open matters too: opening a named pipe for reading would
  // wait for a writer.
  if (::stat(path.c_str(), &info) != 0) throw_os_error("read the metadata of", path, errno);
  if (!S_ISREG(info.st_mode)) throw kelvo_base::Error("Expected a regular file");
  int raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (raw < 0) throw_os_error("open", path, errno);
  kelvo_base::UniqueFd source(raw);
  return store_in_cache(attachment_cache_dir(env), *name, [&](char* buffer, std::size_t size) -> std::size_t {
    for (;;) {
      const ssize_t n = ::read(source.get(), buffer, size);
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) throw_os_error("read", path, errno);
    }
  });
}

std::filesystem::path cache_clipboard_image(std::string_view extension, std::string_view bytes,
                                            const kelvo_config::EnvLookup& env) {
  if (bytes.empty() || !is_plain_extension(extension)) throw kelvo_base::Error("Invalid clipboard image");
  std::string_view rest = bytes;
  return store_in_cache(attachment_cache_dir(env), "Clipboard." + std::string(extension),
                        [&](char* buffer, std::size_t size) -> std::size_t {
                          // Hands out the bytes piece by piece and then 0: 70000 bytes arrive as
                          // 32768, 32768 and 4464.
                          const std::size_t n = std::min(size, rest.size());
                          std::memcpy(buffer, rest.data(), n);
                          rest.remove_prefix(n);
                          return n;
                        });
}

}  // namespace stored_images
}  // namespace kelvo_tui::app
