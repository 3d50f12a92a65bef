// A temporary folder for one test, removed with everything in it afterwards.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace kelvo_ext_jsonl_thread_store::testing {

// Creates a uniquely named folder on construction and deletes its whole tree on destruction;
// copying is off, since the first copy destroyed would remove the folder the other still uses.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kelvo-store-XXXXXX").string();
    // mkdtemp overwrites the XXXXXX in place, so path_ must be taken from the buffer after the
    // call.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace kelvo_ext_jsonl_thread_store::testing
