/*
 * Has Pi write its HTML export into a fresh temporary folder, then reads the page back and returns
 * it. The folder object lives in the coroutine's frame, so it outlasts both the request and the
 * read, and is removed when the coroutine ends by return or by exception.
 */
#include "kelvo_ext_pi_backend/export.hpp"

#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_base/text.hpp"

namespace kelvo_ext_pi_backend {

using kelvo_base::Error;
using kelvo_base::Json;
using kelvo_base::Task;

namespace {

// A folder only this user can enter, removed with its content on the way
// out.
class PrivateDir {
 public:
  PrivateDir() {
    // mkdtemp overwrites the six X characters in place, so the pattern must be a writable string;
    // it holds the real folder name afterwards.
    std::string pattern = (std::filesystem::temp_directory_path() / "kelvo-pi-export-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      throw std::move(Error(kelvo_base::os_error_message(errno)).context("creating private Pi export directory"));
    }
    path_ = pattern;
  }
  ~PrivateDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  // A copy would remove the same folder a second time, possibly while the other owner still uses
  // it.
  PrivateDir(const PrivateDir&) = delete;
  PrivateDir& operator=(const PrivateDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

std::string read_page(const std::filesystem::path& path) {
  struct stat info {};
  // lstat does not follow links, so a symbolic link at this path fails the regular file test
  // below.
  if (::lstat(path.c_str(), &info) != 0) throw Error(kelvo_base::os_error_message(errno));
  if (!S_ISREG(info.st_mode)) throw Error("Pi did not create a regular HTML file");
  std::ifstream in(path, std::ios::binary);
  if (!in) throw Error(kelvo_base::os_error_message(errno));
  // One byte more than the limit is requested to tell a full page from an oversized one: 4194304
  // bytes pass, while a longer file fills 4194305 and is refused without reading the rest.
  std::string page(kMaxExportBytes + 1, '\0');
  in.read(page.data(), static_cast<std::streamsize>(page.size()));
  page.resize(static_cast<std::size_t>(in.gcount()));
  if (page.size() > kMaxExportBytes) throw Error("Pi HTML export exceeds 4 MiB");
  if (!kelvo_base::is_valid_utf8(page)) {
    throw std::move(Error("stream did not contain valid UTF-8").context("Pi HTML export is not UTF-8"));
  }
  return page;
}

}  // namespace

Task<std::string> export_page(Rpc& rpc) {
  PrivateDir dir;
  const std::filesystem::path output = dir.path() / "session.html";
  if (!kelvo_base::is_valid_utf8(output.string())) throw Error("path contains invalid UTF-8 characters");
  auto asking = rpc.request(Json{{"type", "export_html"}, {"outputPath", output.string()}});
  Json data = co_await std::move(asking);
  const std::string* path = string_member(data, "path");
  // The reported path is only compared, after normalizing both sides; the file read below is the
  // one asked for.
  if (!path || std::filesystem::path(*path).lexically_normal() != output.lexically_normal()) {
    throw Error("Pi returned an unexpected export path");
  }
  // File access blocks, so it runs outside the coroutine; the lambda takes its own copy of the
  // path.
  auto reading = kelvo_base::spawn_blocking([output] { return read_page(output); });
  std::string page = co_await std::move(reading);
  co_return page;
}

}  // namespace kelvo_ext_pi_backend
